// Runs every library benchmark beside its baseline, alternating the two over several rounds,
// and prints one table of median throughputs and their ratio against the goal.
//
//   kn_bench [--kn-rounds=N] [--kn-only=REGEX] [--kn-side=lib|base] [--kn-smoke]
//            [--kn-sweep=FILE] [--kn-portable=LIBRARY] [--benchmark_...]
//
// --kn-only keeps the comparisons whose id matches; --kn-side runs one side only (to profile
// it); --kn-smoke runs each benchmark once at a tiny size; --kn-sweep writes the
// sequential-read throughput per chunk size (stream and fread) to FILE instead of the table;
// --kn-portable adds rows for a build of the library without the glibc fast path
// (libKN_Tool.so of a -DKN_GLIBC_FAST_PATH=OFF build) against this one.
#include "bench.h"
#include "peers.h"

#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

namespace kn_bench {

// Registers comparisons, runs them in rounds and reports the figures. main takes its own flags out
// of argv, creates the scratch directory, lets each area fill the Suite, then runs one side of one
// comparison at a time into a Collector. A body's SetUnits value reaches the Collector as the
// "units" counter, is divided by the seconds per iteration and is stored under "<id>/lib" or
// "<id>/base". PrintTable and WriteSweep look the figures up again by those names, so
// registration, run filter and lookup must agree on them. The scratch directory goes after the
// last run, before the results are written.
void Suite::Add(Comparison comparison, Body library, Body baseline) {
    Register(comparison.id + "/lib", std::move(library), comparison.iterations, false);
    Register(comparison.id + "/base", std::move(baseline), comparison.iterations, false);
    comparisons_.push_back(std::move(comparison));
}

void Suite::AddTimed(Comparison comparison, Body library, Body baseline) {
    Register(comparison.id + "/lib", std::move(library), comparison.iterations, true);
    Register(comparison.id + "/base", std::move(baseline), comparison.iterations, true);
    // Moved last, since both names and the iteration count are read from it above.
    comparisons_.push_back(std::move(comparison));
}

void Suite::Register(const std::string &name, Body body, int64_t iterations, bool manualTime) {
    auto *registered = benchmark::RegisterBenchmark(name.c_str(), std::move(body));
    // The Collector converts back to seconds through the run's own time unit, so this choice does
    // not affect the throughputs.
    registered->Unit(benchmark::kMillisecond);
    // Wall time includes waiting for the disk or for a child process, which CPU time would miss.
    // With manual time the figure is what the body passes to SetIterationTime.
    if (manualTime)
        registered->UseManualTime();
    else
        registered->UseRealTime();
    // Tested first, so a smoke run does one iteration even where the comparison asks for a fixed
    // number.
    if (options_.smoke)
        registered->Iterations(1);
    else if (iterations > 0)
        registered->Iterations(iterations);
}

void SetUnits(benchmark::State &state, double unitsPerIteration) {
    // A plain counter without rate or averaging flags, so the Collector receives the number
    // exactly as the body gave it.
    state.counters["units"] = unitsPerIteration;
}

namespace {

// Keeps the throughput of every run, by benchmark name, in the order the rounds made them.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Aggregates, such as the mean that --benchmark_repetitions adds, would otherwise be
            // counted as further rounds.
            if (run.run_type != Run::RT_Iteration)
                continue;
            // The function name lacks suffixes such as "/iterations:3" or "/manual_time", so the
            // key stays "delete_dir/lib" and the lookups by id and side find it.
            const std::string &name = run.run_name.function_name;
            // A failed run adds no throughput and does not stop the others; it shows up in the
            // exit status.
            if (run.error_occurred) {
                std::cerr << name << ": " << run.error_message << "\n";
                ++failures;
                continue;
            }
            const auto units = run.counters.find("units");
            // The adjusted time is per iteration, in the run's unit: 250 ms / 1000 = 0.25 s. For a
            // 256 MiB file that makes 268,435,456 / 0.25 bytes per second, shown as 1,024 MiB/s
            // after unitScale.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Written as a negation so that NaN is rejected along with zero and negative times.
            if (units == run.counters.end() || !(seconds > 0)) {
                std::cerr << name << ": no work recorded\n";
                ++failures;
                continue;
            }
            throughputs[name].push_back(units->second.value / seconds);
        }
    }

    std::map<std::string, std::vector<double>> throughputs;
    int failures = 0;
};

// Takes a copy because it sorts. An even count averages the middle two, so {4, 1, 3, 2} gives 2.5;
// an empty list gives NaN, which the table shows as "-".
double Median(std::vector<double> values) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// 2,500,000 calls/s becomes "2.5 M calls/s", 12345.6 becomes "12,346 calls/s" and 3.14159 becomes
// "3.14 calls/s". NaN has to be caught first, since it fails both comparisons and would be printed
// as a number.
std::string FormatRate(double value, const std::string &unit) {
    if (std::isnan(value))
        return "-";
    char text[64];
    if (value >= 1e6)
        std::snprintf(text, sizeof text, "%.3g M %s", value / 1e6, unit.c_str());
    else if (value >= 100)
        return WithCommas(std::llround(value)) + " " + unit;
    else
        std::snprintf(text, sizeof text, "%.3g %s", value, unit.c_str());
    return text;
}

std::string FormatFixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string MakeScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // afterwards holds the real name. An empty TMPDIR counts as unset.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kn_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        Fail("cannot create a scratch directory under " + pattern);
    return pattern;
}

void RemoveScratchDir(const std::string &dir) {
    // FTW_DEPTH visits the contents before their directory, which can only be removed once empty.
    // FTW_PHYS does not follow symbolic links, so the walk stays inside the tree. Returning 0
    // carries on after a file that cannot be removed.
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) {
            std::remove(path);
            return 0;
        },
        64, FTW_DEPTH | FTW_PHYS);
}

// Takes this program's own flags out of argv, leaving Google Benchmark's.
struct Flags {
    // TakeFlags raises anything below 1 to 1, including text that atoi reads as 0.
    int rounds = 5;
    std::string only = ".*";
    std::string sweepFile;
    std::string side;  // "lib" or "base": run only that side (for profiling)
    std::string portableLibrary;
    bool smoke = false;
};

// Compacts argv in place: argv[0] stays, foreign arguments move down over the removed ones, and
// *argc shrinks to match. `kept` never passes `i`, so no argument is overwritten before it is
// read.
Flags TakeFlags(int *argc, char **argv) {
    Flags flags;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        // Yields the text after the prefix, or an empty string if the prefix is absent. A flag
        // with nothing after "=" thus counts as foreign and stays in argv.
        auto value = [&](const char *prefix) {
            return arg.rfind(prefix, 0) == 0 ? arg.substr(std::strlen(prefix)) : std::string();
        };
        if (arg == "--kn-smoke")
            flags.smoke = true;
        else if (!value("--kn-rounds=").empty())
            flags.rounds = std::max(1, std::atoi(value("--kn-rounds=").c_str()));
        else if (!value("--kn-only=").empty())
            flags.only = value("--kn-only=");
        else if (!value("--kn-side=").empty())
            flags.side = value("--kn-side=");
        else if (!value("--kn-portable=").empty())
            flags.portableLibrary = value("--kn-portable=");
        else if (!value("--kn-sweep=").empty())
            flags.sweepFile = value("--kn-sweep=");
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return flags;
}

// The ratio of a row is the median of the per-round ratios: each round measures both sides
// within a second of each other, so a change of load between rounds cancels out.
double MedianRatio(const std::vector<double> &library, const std::vector<double> &baseline) {
    std::vector<double> ratios;
    // Entries are paired by position and surplus ones on the longer side are ignored. Library
    // {100, 50, 110} against base {100, 52, 100} gives 1.00, 0.96 and 1.10, so 1.00, although both
    // sides slowed down in the second round. With --kn-side one list is empty and the result is
    // NaN.
    for (size_t i = 0; i < library.size() && i < baseline.size(); ++i)
        ratios.push_back(library[i] / baseline[i]);
    return Median(ratios);
}

// A smoke run shows no goals: at its tiny sizes the figures mean nothing.
void PrintTable(const Suite &suite, const Collector &collector, int rounds, bool judged) {
    std::cout << "| Work | Library | Baseline | Library throughput | Baseline throughput | Ratio |"
              << (judged ? " Goal | Met |\n" : "\n") << "|---|---|---|---|---|---|"
              << (judged ? "---|---|\n" : "\n");
    // `runs` returns a reference, so the empty case needs an object that outlives the call.
    const std::vector<double> none;
    for (const Comparison &c : suite.comparisons()) {
        auto runs = [&](const char *side) -> const std::vector<double> & {
            const auto found = collector.throughputs.find(c.id + side);
            return found == collector.throughputs.end() ? none : found->second;
        };
        const std::vector<double> &lib = runs("/lib"), &base = runs("/base");
        if (lib.empty() && base.empty())
            continue;  // left out by --kn-only
        // The verdict uses the unrounded ratio: 0.946 against a goal of 0.95 prints as 0.95 and is
        // still "not met".
        const double ratio = MedianRatio(lib, base);
        std::cout << "| " << c.work << " | " << c.library << " | " << c.baseline << " | "
                  << FormatRate(Median(lib) / c.unitScale, c.unit) << " | "
                  << FormatRate(Median(base) / c.unitScale, c.unit) << " | "
                  << (std::isnan(ratio) ? "-" : FormatFixed(ratio, 2)) << " |";
        if (judged && c.goal == kNoGoal)
            std::cout << " - | - |";
        else if (judged)
            std::cout << " ≥ " << FormatFixed(c.goal, 2) << " | "
                      << (std::isnan(ratio) ? "-"
                          : ratio >= c.goal ? "met"
                                            : "not met")
                      << " |";
        std::cout << "\n";
    }
    std::cout << "\nThroughputs are medians of " << rounds
              << " rounds that alternate library and baseline; a ratio is the median of the "
                 "per-round ratios. "
              << sysconf(_SC_NPROCESSORS_ONLN) << " cores online (nproc).\n";
}

void WriteSweep(const Suite &suite, const Collector &collector, const std::string &path) {
    std::ofstream out(path);
    out << "# chunk_bytes stream_MiBps fread_MiBps\n";
    for (const Comparison &c : suite.comparisons()) {
        // A side without figures gives NaN, so its point keeps its line in the file instead of
        // shifting the columns.
        auto median = [&](const char *side) {
            const auto found = collector.throughputs.find(c.id + side);
            return found == collector.throughputs.end() ? NAN : Median(found->second) / c.unitScale;
        };
        out << static_cast<long long>(c.x) << " " << median("/lib") << " " << median("/base")
            << "\n";
    }
    // A failed open or write leaves the stream in a failed state, so one test after the loop
    // covers them.
    if (!out)
        Fail("cannot write " + path);
}

}  // namespace
}  // namespace kn_bench

int main(int argc, char **argv) {
    using namespace kn_bench;
    // Must precede Initialize and the check below it, which would reject this program's own flags
    // as unrecognized.
    Flags flags = TakeFlags(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    // Must come before the areas register: AddOpenRows reads the limit to decide which rows fit.
    RaiseDescriptorLimit();
    Options options;
    options.smoke = flags.smoke;
    options.sweep = !flags.sweepFile.empty();
    options.portableLibrary = flags.portableLibrary;
    // Made only once the arguments are accepted, so a mistyped flag leaves no directory behind.
    options.dir = MakeScratchDir();
    const int rounds = options.smoke ? 1 : flags.rounds;

    Collector collector;
    {
        Suite suite(options);
        AddStreamBenchmarks(suite);
        if (!options.sweep) {
            AddPortableBenchmarks(suite);
            AddReadAtBenchmarks(suite);
            AddPeerBenchmarks(suite);
            AddFsBenchmarks(suite);
            AddStrBenchmarks(suite);
            AddCoreBenchmarks(suite);
        }

        // regex_search accepts a match anywhere in the id: "segments" selects find_segments as
        // well as check_segments.
        const std::regex only(flags.only);
        for (int round = 0; round < rounds; ++round) {
            for (const Comparison &c : suite.comparisons()) {
                if (!std::regex_search(c.id, only))
                    continue;
                std::cerr << "round " << round + 1 << "/" << rounds << ": " << c.id << "\n";
                // Alternate which side goes first, so that neither always runs on a warmer cache.
                const bool libraryFirst = round % 2 == 0;
                // `side + 1` skips the slash to compare with --kn-side. The filter is anchored at
                // both ends: "^check_segments/lib(/|$)" allows suffixes such as "/real_time" but
                // does not match check_segments_sizes/lib.
                for (const char *side :
                     {libraryFirst ? "/lib" : "/base", libraryFirst ? "/base" : "/lib"})
                    if (flags.side.empty() || flags.side == side + 1)
                        benchmark::RunSpecifiedBenchmarks(&collector, "^" + c.id + side + "(/|$)");
            }
        }
        RemoveScratchDir(options.dir);

        if (options.sweep)
            WriteSweep(suite, collector, flags.sweepFile);
        else
            PrintTable(suite, collector, rounds, !options.smoke);
    }
    for (const std::string &peer : MissingPeers())
        std::cout << "Not built with " << peer << ": its rows are skipped.\n";
    if (options.smoke)
        std::cout << "Smoke run: one iteration at a tiny size; the figures mean nothing.\n";
    // Only failed runs change the exit status; a missed goal does not.
    return collector.failures == 0 ? 0 : 1;
}
