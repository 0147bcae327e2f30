// The FILES stream against the C library on one file of the same bytes: sequential reads at
// several chunk sizes and random absolute moves each followed by a short read.
#include "stream_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>

namespace kn_bench {
namespace {

Body FreadSequential(std::shared_ptr<StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        FILE *file = std::fopen(data->copies.get().whole.c_str(), "rb");
        if (file == nullptr)
            Fail("cannot open " + data->copies.get().whole);
        unsigned char *buffer = data->Destination();
        for (auto _ : state) {
            // Without this, the second iteration would start at the end of the file and deliver
            // nothing. rewind also clears the end-of-file mark that the last fread of the previous
            // iteration set.
            std::rewind(file);
            int64_t total = 0;
            // fread returns 0 both at the end and on an error, so the loop cannot tell them apart;
            // the comparison with data->total does. A file of 1000 bytes in chunks of 64 takes 15
            // full reads, one of 40, and a last one that returns 0.
            for (size_t got; (got = std::fread(buffer, 1, chunk, file)) > 0;)
                total += static_cast<int64_t>(got);
            benchmark::DoNotOptimize(buffer[0]);
            if (total != data->total)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(data->total));
        std::fclose(file);
    };
}

// One file read start to end by its descriptor in chunks of `chunk` bytes, each one read(2) into
// a 64-byte-aligned destination.
Body ReadSequential(std::shared_ptr<StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        const int fd = open(data->copies.get().whole.c_str(), O_RDONLY);
        if (fd < 0)
            Fail("cannot open " + data->copies.get().whole);
        unsigned char *buffer = data->Destination();
        for (auto _ : state) {
            // The descriptor keeps its offset between iterations, so each one has to go back to
            // the start before reading.
            lseek(fd, 0, SEEK_SET);
            int64_t total = 0;
            // got is signed so that the -1 of a failed read ends the loop like the 0 at the end of
            // the file, instead of counting as a huge length. Bytes missed that way show up in the
            // total below.
            for (ssize_t got; (got = read(fd, buffer, chunk)) > 0;)
                total += got;
            benchmark::DoNotOptimize(buffer[0]);
            if (total != data->total)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(data->total));
        close(fd);
    };
}

// Shared by the positions, the stream's reads and the fread side, so both sides move the same
// number of bytes per position. The row titles spell out 512 B themselves and have to follow a
// change here.
constexpr uint32_t kRandomRead = 512;

Body FreadRandom(std::shared_ptr<StreamData> data,
                 std::shared_ptr<const std::vector<int64_t>> positions) {
    return [=](benchmark::State &state) {
        FILE *file = std::fopen(data->copies.get().whole.c_str(), "rb");
        if (file == nullptr)
            Fail("cannot open " + data->copies.get().whole);
        unsigned char buffer[kRandomRead];
        for (auto _ : state) {
            uint64_t total = 0;
            for (int64_t p : *positions) {
                // Every read is preceded by an absolute move, so the order of the positions
                // matters: stdio may serve a read from its buffer when the next position lies
                // close to the last.
                fseeko(file, p, SEEK_SET);
                total += std::fread(buffer, 1, kRandomRead, file);
            }
            benchmark::DoNotOptimize(buffer[0]);
            if (total != positions->size() * kRandomRead)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
        std::fclose(file);
    };
}

}  // namespace

void AddStreamBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    const auto data = SharedStreamData(options);

    // A sweep replaces the ordinary rows instead of adding to them, hence the early return. The
    // chunk grows fourfold from 64 to 256, 1024 and so on, with kLargestChunk included if a step
    // lands on it exactly, and is also stored in the row as a number.
    if (options.sweep) {
        for (uint32_t chunk = 64; chunk <= kLargestChunk; chunk *= 4)
            suite.Add({"sweep_" + std::to_string(chunk),
                       "sequential read, " + ChunkName(chunk) + " chunks", "KNFileStreamRead",
                       "fread", "MiB/s", kMiB, 0, static_cast<double>(chunk)},
                      StreamSequential(data, chunk, 0), FreadSequential(data, chunk));
        return;
    }

    // This text is only a label and is not derived from data, so it has to be kept in step with
    // the segments that SharedStreamData provides.
    const std::string size = options.smoke ? "8 x 64 KiB" : "8 x 32 MiB";
    for (uint32_t chunk : {64u, 4096u, 1024u * 1024u})
        suite.Add({"read_seq_" + std::to_string(chunk),
                   "sequential read of " + size + " segments, " + ChunkName(chunk) +
                       " chunks, aligned buffer",
                   "KNFileStreamRead", "fread of one file", "MiB/s", kMiB, 0.95},
                  StreamSequential(data, chunk, 0), FreadSequential(data, chunk));
    // The two sides differ on purpose: the stream reads into a buffer 16 bytes off alignment,
    // while the baseline calls read(2) with an aligned one. The goal is accordingly lower than in
    // the aligned rows, 0.80 against 0.95.
    suite.Add({"read_seq_unaligned",
               "sequential read of " + size + " segments, 1 MiB chunks, buffer 16 B off alignment",
               "KNFileStreamRead", "read(2) of one file, aligned buffer", "MiB/s", kMiB, 0.80},
              StreamSequential(data, 1024 * 1024, 16), ReadSequential(data, 1024 * 1024));

    // The rows for 64 and 900 segments use the same positions and the same baseline, so what
    // separates their results is the number of segments.
    const auto positions = RandomPositions(options.smoke ? 1000 : 200000, data->total, kRandomRead);
    const std::string reads = WithCommas(static_cast<long long>(positions->size()));
    suite.Add(
        {"read_random_64",
         "absolute move + 512 B read at " + reads + " random positions, 64 segments",
         "KNFileStreamSeek + KNFileStreamRead", "fseeko + fread on one file", "reads/s", 1, 0.90},
        StreamRandom(data, &Copies::seg64, positions, kRandomRead), FreadRandom(data, positions));
    suite.Add(
        {"read_random_900",
         "absolute move + 512 B read at " + reads + " random positions, 900 segments",
         "KNFileStreamSeek + KNFileStreamRead", "fseeko + fread on one file", "reads/s", 1, 0.90},
        StreamRandom(data, &Copies::seg900, positions, kRandomRead), FreadRandom(data, positions));
}

}  // namespace kn_bench
