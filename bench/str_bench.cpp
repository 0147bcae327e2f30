// The splitting helpers against GLib (a baseline only): KNSplit against g_strsplit and
// g_strfreev, KNSplitForArgv against g_shell_parse_argv.
#include "bench.h"

#include "KN_Tool.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace kn_bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Words of 1 to 10 lowercase letters joined by commas: no empty piece, so both sides agree.
struct Words {
    std::string text;
    // The number of pieces a correct split returns, one more than the commas in a text that is not
    // empty. Both split benchmarks check against it.
    int32_t count = 0;
};

// The seed is fixed, and the values come straight from the generator by modulo, so every run
// splits the same text. The size is tested before a word is added, so the text can exceed it by up
// to 10 bytes: one byte short of the limit, a comma and a ten-letter word still go in.
Words MakeWords(size_t size) {
    Words words;
    std::mt19937 random(3);
    while (words.text.size() < size) {
        if (!words.text.empty())
            words.text += ',';
        for (int n = 1 + static_cast<int>(random() % 10); n > 0; --n)
            words.text += static_cast<char>('a' + random() % 26);
        ++words.count;
    }
    return words;
}

Body LibrarySplit(std::shared_ptr<Lazy<Words>> lazy) {
    return [=](benchmark::State &state) {
        // Fetched before the loop so that generating the text, if it has not happened yet, is not
        // timed.
        const Words *words = &lazy->get();
        for (auto _ : state) {
            int32_t count = 0;
            char **tokens = KNSplit(words->text.c_str(), ",", &count);
            if (tokens == nullptr || count != words->count) {
                state.SkipWithError("wrong token count");
                break;
            }
            // The tokens and the array are separate allocations, and the tokens must go first
            // because the array holds their addresses. The release is inside the timed loop, to
            // match g_strfreev on the other side.
            for (int32_t i = 0; i < count; ++i)
                KNCallStdFree(tokens[i]);
            KNCallStdFree(tokens);
        }
        SetUnits(state, static_cast<double>(words->text.size()));
    };
}

Body GlibSplit(std::shared_ptr<Lazy<Words>> lazy) {
    return [=](benchmark::State &state) {
        const Words *words = &lazy->get();
        for (auto _ : state) {
            gchar **tokens = g_strsplit(words->text.c_str(), ",", -1);
            // g_strsplit returns no count but ends its array with a null pointer. For 3 words,
            // tokens[2] must be set and tokens[3] null. The result is taken before g_strfreev,
            // after which the array may not be read.
            const bool right =
                tokens[words->count - 1] != nullptr && tokens[words->count] == nullptr;
            g_strfreev(tokens);
            if (!right) {
                state.SkipWithError("wrong token count");
                break;
            }
        }
        SetUnits(state, static_cast<double>(words->text.size()));
    };
}

// Options, plain arguments and quoted ones with spaces, each followed by a space, up to 4 KiB.
std::string MakeCommandLine() {
    const char *pieces[] = {
        "-o", "--level=3", "\"my dir/file name.txt\"",          "input_file_0123.dat",
        "-v", "\"a b c\"", "/usr/local/share/data/archive.tar", "--"};
    std::string line;
    // The loop stops adding once the line reaches 4056 bytes. The longest piece has 33 characters
    // and a space follows it, so the line ends at 4089 bytes at most, below 4 KiB, and no piece is
    // cut.
    for (size_t i = 0; line.size() < 4096 - 40; ++i)
        line += std::string(pieces[i % (sizeof pieces / sizeof *pieces)]) + ' ';
    return line;
}

int32_t CountWithLibrary(const std::string &line) {
    std::string copy = line;
    // One slot per character and one more is ample, since a line cannot hold more arguments than
    // characters.
    std::vector<char *> argv(line.size() + 1);
    return KNSplitForArgv(copy.data(), argv.data(), 0);
}

int32_t CountWithGlib(const std::string &line) {
    gint argc = 0;
    gchar **argv = nullptr;
    // A parse failure gives -1, which no argument count can equal. On success argc is a separate
    // integer and stays valid after the array is freed.
    if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr))
        return -1;
    g_strfreev(argv);
    return argc;
}

Body LibraryArgv(std::string line, int32_t expected) {
    return [=](benchmark::State &state) {
        std::vector<char> work(line.size() + 1);
        std::vector<char *> argv(line.size() + 1);
        for (auto _ : state) {
            // Each iteration needs the uncut line again, so the copy has to be timed too; the
            // extra byte carries the terminating zero.
            std::memcpy(work.data(), line.c_str(), line.size() + 1);  // the line is cut in place
            if (KNSplitForArgv(work.data(), argv.data(), 0) != expected) {
                state.SkipWithError("wrong argument count");
                break;
            }
            benchmark::DoNotOptimize(argv.data());
        }
        SetUnits(state, static_cast<double>(line.size()));
    };
}

Body GlibArgv(std::string line, int32_t expected) {
    return [=](benchmark::State &state) {
        for (auto _ : state) {
            gint argc = 0;
            gchar **argv = nullptr;
            if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr) || argc != expected) {
                state.SkipWithError("wrong argument count");
                break;
            }
            g_strfreev(argv);
        }
        SetUnits(state, static_cast<double>(line.size()));
    };
}

}  // namespace

void AddStrBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    const size_t size = options.smoke ? 16 * 1024 : 16 * 1024 * 1024;
    const auto words = std::make_shared<Lazy<Words>>([size] { return MakeWords(size); });
    suite.Add({"split",
               std::string("split of ") + (options.smoke ? "16 KiB" : "16 MiB") +
                   " of comma-separated words, tokens released",
               "KNSplit", "g_strsplit + g_strfreev", "MiB/s", kMiB, 1.0},
              LibrarySplit(words), GlibSplit(words));

    const std::string line = MakeCommandLine();
    // The count is worked out once, and GLib must agree with it before either benchmark is added.
    // Both bodies then check against this one number, so the timings compare splits with the same
    // result.
    const int32_t expected = CountWithLibrary(line);
    if (expected != CountWithGlib(line))
        Fail("the command line splits differently in the library and in GLib");
    suite.Add({"split_argv",
               "command line of 4 KiB split into arguments (copy of the line included)",
               "KNSplitForArgv", "g_shell_parse_argv + g_strfreev", "MiB/s", kMiB, 3.0},
              LibraryArgv(line, expected), GlibArgv(line, expected));
}

}  // namespace kn_bench
