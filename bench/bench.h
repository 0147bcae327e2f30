// What the benchmark files share: the run's options, the list of comparisons the table shows,
// and helpers for scratch data.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kn_bench {

struct Options {
    bool smoke = false;           // tiny sizes, one iteration each: proves every benchmark runs
    bool sweep = false;           // the chunk-size sweep behind the plot instead of the table
    std::string dir;              // scratch directory for the benchmarks' files
    std::string portableLibrary;  // another build of the library, without the glibc fast path
};

// The goal of a row that only informs.
constexpr double kNoGoal = -1;

// One row of the table: a library benchmark and its baseline, registered under
// "<id>/lib" and "<id>/base". Throughput is `units` per iteration over wall time.
struct Comparison {
    std::string id;
    std::string work;        // what the row measures
    std::string library;     // the library's side, in a few words
    std::string baseline;    // what a user would otherwise write
    std::string unit;        // unit of the throughput columns
    double unitScale;        // work units per displayed unit (2^20 for MiB/s)
    double goal;             // lowest acceptable ratio library / baseline, or kNoGoal
    double x = 0;            // the swept parameter (chunk size) of a sweep point
    int64_t iterations = 0;  // fixed iterations per run (for costly setups); 0: automatic
};

using Body = std::function<void(benchmark::State &)>;

class Suite {
public:
    explicit Suite(Options options) : options_(std::move(options)) {}
    const Options &options() const { return options_; }

    // Registers both sides of a comparison; each body reports its work with SetUnits.
    void Add(Comparison comparison, Body library, Body baseline);
    // The same, for bodies that time each iteration themselves (SetIterationTime).
    void AddTimed(Comparison comparison, Body library, Body baseline);
    const std::vector<Comparison> &comparisons() const { return comparisons_; }

private:
    void Register(const std::string &name, Body body, int64_t iterations, bool manualTime);
    Options options_;
    std::vector<Comparison> comparisons_;
};

// Records the work units one iteration performs (bytes, files, calls...).
void SetUnits(benchmark::State &state, double unitsPerIteration);

// Each area adds its comparisons; the scratch data it needs is made here, before any run.
void AddStreamBenchmarks(Suite &suite);
void AddCoreBenchmarks(Suite &suite);
void AddFsBenchmarks(Suite &suite);
void AddStrBenchmarks(Suite &suite);
void AddPeerBenchmarks(Suite &suite);
void AddReadAtBenchmarks(Suite &suite);
// Nothing unless Options::portableLibrary names a build to compare with.
void AddPortableBenchmarks(Suite &suite);

// ---- helpers ----------------------------------------------------------------------------------

// Scratch data made on first use, so that a run limited to some comparisons makes only theirs.
template <typename T>
class Lazy {
public:
    explicit Lazy(std::function<T()> make) : make_(std::move(make)) {}
    const T &get() {
        if (!value_)
            value_ = std::make_unique<T>(make_());
        return *value_;
    }

private:
    std::function<T()> make_;
    std::unique_ptr<T> value_;
};

// Memory aligned to 64 bytes, released with the object.
class AlignedBuffer {
public:
    explicit AlignedBuffer(size_t size);
    unsigned char *data() { return data_.get(); }

private:
    struct Free {
        void operator()(unsigned char *p) const;
    };
    std::unique_ptr<unsigned char, Free> data_;
};

void WriteFile(const std::string &path, const unsigned char *bytes, size_t length);
// Reads a file once so that its pages stand in the page cache.
void WarmFile(const std::string &path);
// 20000 as "20,000".
std::string WithCommas(long long value);
// Raises the soft limit on open descriptors to the hard one (a stream holds one per segment).
void RaiseDescriptorLimit();
// The soft limit on open descriptors.
int64_t DescriptorLimit();
// Stops the process with a message; for setup failures.
[[noreturn]] void Fail(const std::string &what);

}  // namespace kn_bench
