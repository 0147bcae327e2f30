// The set writer beside a plain write and fsync of one file, as dd conv=fsync writes: the same
// bytes in 1 MiB pieces from memory, into 2, 16 and 2,000 segments, in alternating rounds; and
// what each leaves in the page cache (the output's resident pages, measured with mincore while
// it is written and after).
//   kn_writer_bench [--mib N] [--rounds N] [--dir DIR]
#include "KN_Tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Times the same bytes going through the set writer and into one plain file, prints a table of
// median rates, then reports how much of each output stays in the page cache. Writer and PlainFile
// both present their target as a Sink, so Fill drives either with one loop: write piece by piece,
// sample residency if asked, close. The rounds in main delete the output after each run and swap
// the order of the two sides. A failed create, write or close ends the process through Die.
constexpr size_t kPiece = 1 << 20;

struct Options {
    int64_t bytes = int64_t{4096} << 20;
    int rounds = 3;
    std::string dir = ".";
};

double Seconds(const std::function<void()> &run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints the text of errno, so it has to be called straight after the failing call, before
// something else changes errno.
[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "kn_writer_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// The bytes of path resident in the page cache.
int64_t Resident(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    // An empty file is answered here because mmap refuses a length of 0. A file that cannot be
    // opened also counts as 0.
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size == 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    // The mapped pages are never touched, so measuring does not itself pull the file into the
    // cache. The mapping outlives the descriptor, which can be closed at once.
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return 0;
    const long page = sysconf(_SC_PAGESIZE);
    // One byte per page, rounded up: with 4096-byte pages, a file of 4097 bytes needs (4097 +
    // 4095) / 4096 = 2.
    std::vector<unsigned char> pages((size + static_cast<size_t>(page) - 1) /
                                     static_cast<size_t>(page));
    int64_t resident = 0;
    // mincore reports residency in the lowest bit of each byte. Whole pages are added, so the
    // result can exceed the file size by part of a page.
    if (mincore(map, size, pages.data()) == 0)
        for (const unsigned char p : pages)
            resident += (p & 1) != 0 ? page : 0;
    munmap(map, size);
    return resident;
}

// Fill calls close once, after the last write, and asks for files only while the sink is still
// open.
struct Sink {
    std::function<void(const char *, size_t)> write;
    std::function<void()> close;
    std::function<std::vector<std::string>()> files;
};

Sink Writer(const std::string &first, int64_t segmentSize) {
    KNSetWriter *writer = KNSetWriterCreate(first.c_str(), segmentSize, nullptr);
    if (writer == nullptr)
        Die(first);
    return Sink{[writer](const char *bytes, size_t length) {
                    // The narrowing to 32 bits loses nothing, because Fill passes at most kPiece
                    // bytes per call.
                    if (KNSetWriterWrite(writer, bytes, static_cast<uint32_t>(length)) != 0)
                        Die("KNSetWriterWrite");
                },
                [writer] {
                    if (KNSetWriterClose(writer, nullptr) != 0)
                        Die("KNSetWriterClose");
                },
                [writer] {
                    KNSetWriterStatus status;
                    KNSetWriterGetStatus(writer, &status);
                    std::vector<std::string> names;
                    for (int32_t i = 0; i < status.segmentCount; ++i) {
                        char *name = KNSetWriterSegmentName(writer, i);
                        // The vector takes its own copy of the name before the library's string is
                        // released.
                        names.push_back(name);
                        KNCallStdFree(name);
                    }
                    return names;
                }};
}

Sink PlainFile(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Die(path);
    return Sink{[fd](const char *bytes, size_t length) {
                    // write may accept only part of a piece, so pointer and length move on by what
                    // it took until nothing is left.
                    while (length > 0) {
                        const ssize_t wrote = write(fd, bytes, length);
                        if (wrote <= 0)
                            Die("write");
                        bytes += wrote;
                        length -= static_cast<size_t>(wrote);
                    }
                },
                [fd] {
                    // fsync comes first, so the measured time includes flushing the data and not
                    // just filling the page cache.
                    if (fsync(fd) != 0 || close(fd) != 0)
                        Die("fsync");
                },
                [path] { return std::vector<std::string>{path}; }};
}

// Writes `bytes` into the sink; with `sample`, the output's peak residency, measured every
// 256 MiB, goes to *peak.
void Fill(Sink sink, const std::vector<char> &piece, int64_t bytes, int64_t *peak) {
    // The last piece is cut to what remains. A null peak turns sampling off, as in the timed
    // rounds, where its cost would distort the rates.
    for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(kPiece)) {
        sink.write(piece.data(), static_cast<size_t>(std::min<int64_t>(kPiece, bytes - done)));
        // True when the bytes written reach a multiple of 256 MiB, first at done = 255 MiB, since
        // 255 + 1 = 256. A smaller total is never sampled and leaves *peak as the caller set it.
        if (peak != nullptr && (done + static_cast<int64_t>(kPiece)) % (int64_t{256} << 20) == 0) {
            int64_t resident = 0;
            for (const std::string &file : sink.files())
                resident += Resident(file);
            *peak = std::max(*peak, resident);
        }
    }
    sink.close();
}

void Remove(const std::vector<std::string> &files) {
    for (const std::string &file : files)
        unlink(file.c_str());
}

// Finds the segments again on disk from the first name, because the writer was reachable only
// through the Sink given to Fill.
std::vector<std::string> SetFiles(const std::string &first) {
    int32_t count = 0;
    char **names = KNFindFileSegments(first.c_str(), &count);
    std::vector<std::string> files;
    for (int32_t i = 0; i < count; ++i) {
        files.push_back(names[i]);
        KNCallStdFree(names[i]);
    }
    KNCallStdFree(names);
    return files;
}

// Sorts its own copy, leaving the caller's order alone. It needs at least one value; for an even
// count it gives the upper middle one, index 2 of 4.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Options Parse(int argc, char **argv) {
    Options options;
    // Arguments are read as pairs, so a last name without a value is ignored and an unknown name
    // is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--mib")
            options.bytes = std::atoll(argv[i + 1]) << 20;
        else if (name == "--rounds")
            options.rounds = std::atoi(argv[i + 1]);
        else if (name == "--dir")
            options.dir = argv[i + 1];
    }
    return options;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = Parse(argc, argv);
    std::vector<char> piece(kPiece);
    // Filled once, before any timing; every write of both sides then reuses this piece.
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::string first = options.dir + "/kn_writer_bench.000";
    const std::string plain = options.dir + "/kn_writer_bench.raw";
    const double mib = static_cast<double>(options.bytes) / (1 << 20);
    std::printf("| Work | Writer | Baseline | Ratio |\n|---|---|---|---|\n");
    for (const int64_t segments : {int64_t{2}, int64_t{16}, int64_t{2000}}) {
        // Rounded up so that the requested number of segments can hold everything. 4096 MiB over
        // 2,000 segments gives 2,147,484 bytes each; rounding down would leave 1,296 bytes for one
        // more segment.
        const int64_t segmentSize = (options.bytes + segments - 1) / segments;
        std::vector<double> writer, baseline, ratios;
        for (int round = 0; round < options.rounds; ++round) {
            double w = 0, b = 0;
            const auto runWriter = [&] {
                // Creating the writer, writing and closing are all timed; finding and deleting the
                // files is not.
                w = Seconds(
                    [&] { Fill(Writer(first, segmentSize), piece, options.bytes, nullptr); });
                Remove(SetFiles(first));
            };
            const auto runPlain = [&] {
                b = Seconds([&] { Fill(PlainFile(plain), piece, options.bytes, nullptr); });
                Remove({plain});
            };
            // Even rounds start with the writer and odd ones with the plain file, so neither side
            // always runs first.
            if (round % 2 == 0) {
                runWriter();
                runPlain();
            } else {
                runPlain();
                runWriter();
            }
            writer.push_back(mib / w);
            baseline.push_back(mib / b);
            // Time over time is the writer's rate over the baseline's: 2 s against 3 s gives 1.50.
            // The table shows the median of these per-round ratios, which can differ from the
            // ratio of the two median rates.
            ratios.push_back(b / w);
        }
        std::printf("| %.0f MiB into %lld segments | %.0f MiB/s | %.0f MiB/s | %.2f |\n", mib,
                    static_cast<long long>(segments), Median(writer), Median(baseline),
                    Median(ratios));
        // Shows each row as soon as it is ready, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    int64_t writerPeak = 0, plainPeak = 0;
    // A separate, untimed pass with two segments, since sampling would slow a timed one.
    Fill(Writer(first, (options.bytes + 1) / 2), piece, options.bytes, &writerPeak);
    int64_t writerAfter = 0;
    // Residency is read after the close but before the removal, while the names still lead to the
    // files.
    for (const std::string &file : SetFiles(first))
        writerAfter += Resident(file);
    Remove(SetFiles(first));
    Fill(PlainFile(plain), piece, options.bytes, &plainPeak);
    const int64_t plainAfter = Resident(plain);
    Remove({plain});
    std::printf("\npage cache held by the output while writing %.0f MiB (peak) and after: writer "
                "%.1f / %.1f MiB, write+fsync %.1f / %.1f MiB\n",
                mib, writerPeak / 1048576.0, writerAfter / 1048576.0, plainPeak / 1048576.0,
                plainAfter / 1048576.0);
    return 0;
}
