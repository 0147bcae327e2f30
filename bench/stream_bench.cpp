// The FILES stream against the C library on one file of the same bytes: sequential reads at
// several chunk sizes and random absolute moves each followed by a short read.
#include "bench.h"

#include "KN_Tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>

namespace kn_bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The bytes at positions [start, start + length) of the benchmark's data: a fixed
// pseudo-random pattern.
void FillPattern(unsigned char *dest, int64_t start, size_t length) {
    uint64_t word = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto position = static_cast<uint64_t>(start) + i;
        if (i == 0 || position % 8 == 0) {  // splitmix64 of the word's index
            word = position / 8 + 0x9E3779B97F4A7C15u;
            word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9u;
            word = (word ^ (word >> 27)) * 0x94D049BB133111EBu;
            word ^= word >> 31;
        }
        dest[i] = static_cast<unsigned char>(word >> (8 * (position % 8)));
    }
}

// The data's copies: one file, and the same bytes cut into 8, 64 and 900 segments.
struct Copies {
    std::string whole;
    std::vector<std::string> seg8, seg64, seg900;
};

void WriteAt(const std::string &path, const unsigned char *bytes, size_t length, int64_t offset) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, bytes, length, offset) != static_cast<ssize_t>(length))
        Fail("cannot write " + path);
    close(fd);
}

// Writes every copy 1 MiB of the data at a time, each range into every copy before the next
// range, so that the page cache holds all copies in memory obtained at the same moments (of two
// files written one after the other, one reads markedly faster than the other). Everything is
// then synced (except in a smoke run), so that no writeback runs beside the measurements, and
// read once.
Copies WriteCopies(const std::string &dir, int64_t total, bool segmentsForMoves, bool sync) {
    Copies copies;
    copies.whole = dir + "/whole";
    struct Cut {
        int count;
        std::vector<std::string> *paths;
    };
    std::vector<Cut> cuts = {{8, &copies.seg8}};
    if (segmentsForMoves)
        cuts.push_back({64, &copies.seg64}), cuts.push_back({900, &copies.seg900});
    std::vector<std::string> all = {copies.whole};
    for (const Cut &cut : cuts) {
        const std::string sub = dir + "/seg" + std::to_string(cut.count);
        mkdir(sub.c_str(), 0755);
        for (int k = 0; k < cut.count; ++k)
            cut.paths->push_back(sub + "/" + std::to_string(k));
        all.insert(all.end(), cut.paths->begin(), cut.paths->end());
    }
    for (const std::string &path : all) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            Fail("cannot create " + path);
        close(fd);
    }
    std::vector<unsigned char> chunk(1 << 20);
    for (int64_t start = 0; start < total; start += static_cast<int64_t>(chunk.size())) {
        const auto length = static_cast<size_t>(std::min<int64_t>(total - start, 1 << 20));
        FillPattern(chunk.data(), start, length);
        WriteAt(copies.whole, chunk.data(), length, start);
        for (const Cut &cut : cuts) {
            for (int k = 0; k < cut.count; ++k) {
                const int64_t from = total * k / cut.count, to = total * (k + 1) / cut.count;
                const int64_t begin = std::max(from, start),
                              end = std::min<int64_t>(to, start + length);
                if (begin < end)
                    WriteAt((*cut.paths)[k], chunk.data() + (begin - start),
                            static_cast<size_t>(end - begin), begin - from);
            }
        }
    }
    if (sync)
        ::sync();
    for (const std::string &path : all)
        WarmFile(path);
    return copies;
}

struct StreamData {
    int64_t total;
    Lazy<Copies> copies;
    // One destination for every side, touched once: no side reads into fresher pages.
    Lazy<std::shared_ptr<AlignedBuffer>> destination;
    unsigned char *Destination() { return destination.get()->data(); }
};

constexpr size_t kLargestChunk = 4 * 1024 * 1024;

std::shared_ptr<StreamData> MakeData(const Options &options) {
    const int64_t total = options.smoke ? 8 * 64 * 1024 : 256 * 1024 * 1024;
    const std::string dir = options.dir;
    const bool segmentsForMoves = !options.sweep, sync = !options.smoke;
    return std::make_shared<StreamData>(StreamData{
        total, Lazy<Copies>([=] { return WriteCopies(dir, total, segmentsForMoves, sync); }),
        Lazy<std::shared_ptr<AlignedBuffer>>([] {
            auto buffer = std::make_shared<AlignedBuffer>(kLargestChunk + 128);
            std::memset(buffer->data(), 0, kLargestChunk + 128);
            return buffer;
        })});
}

FILES *Open(const std::vector<std::string> &paths) {
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());
    FILES *stream = KNFileStreamOpen(pointers.data(), static_cast<int32_t>(pointers.size()), "rb");
    if (stream == nullptr)
        Fail("cannot open the segments");
    return stream;
}

// The whole stream in chunks of `chunk` bytes, into a buffer `shift` bytes past 64-byte alignment.
Body StreamSequential(std::shared_ptr<StreamData> data, uint32_t chunk, size_t shift) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->copies.get().seg8);
        unsigned char *buffer = data->Destination() + shift;
        for (auto _ : state) {
            KNFileStreamSeek(stream, 0, SEEK_SET);
            int64_t total = 0;
            for (uint32_t got; (got = KNFileStreamRead(buffer, 1, chunk, stream)) > 0;)
                total += got;
            benchmark::DoNotOptimize(buffer[0]);
            if (total != data->total)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(data->total));
        KNFileStreamClose(stream);
    };
}

Body FreadSequential(std::shared_ptr<StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        FILE *file = std::fopen(data->copies.get().whole.c_str(), "rb");
        if (file == nullptr)
            Fail("cannot open " + data->copies.get().whole);
        unsigned char *buffer = data->Destination();
        for (auto _ : state) {
            std::rewind(file);
            int64_t total = 0;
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

Body ReadSequential(std::shared_ptr<StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        const int fd = open(data->copies.get().whole.c_str(), O_RDONLY);
        if (fd < 0)
            Fail("cannot open " + data->copies.get().whole);
        unsigned char *buffer = data->Destination();
        for (auto _ : state) {
            lseek(fd, 0, SEEK_SET);
            int64_t total = 0;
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

constexpr uint32_t kRandomRead = 512;

std::shared_ptr<const std::vector<int64_t>> RandomPositions(const Options &options, int64_t total) {
    auto positions = std::make_shared<std::vector<int64_t>>(options.smoke ? 1000 : 200000);
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> pick(1, total - kRandomRead);
    for (int64_t &p : *positions)
        p = pick(random);
    return positions;
}

Body StreamRandom(std::shared_ptr<StreamData> data, std::vector<std::string> Copies::*segments,
                  std::shared_ptr<const std::vector<int64_t>> positions) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->copies.get().*segments);
        unsigned char buffer[kRandomRead];
        for (auto _ : state) {
            uint64_t total = 0;
            for (int64_t p : *positions) {
                KNFileStreamSeek(stream, p, SEEK_SET);
                total += KNFileStreamRead(buffer, 1, kRandomRead, stream);
            }
            benchmark::DoNotOptimize(buffer[0]);
            if (total != positions->size() * kRandomRead)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
        KNFileStreamClose(stream);
    };
}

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

std::string ChunkName(uint32_t chunk) {
    if (chunk >= 1024 * 1024)
        return std::to_string(chunk / (1024 * 1024)) + " MiB";
    if (chunk >= 1024)
        return std::to_string(chunk / 1024) + " KiB";
    return std::to_string(chunk) + " B";
}

}  // namespace

void AddStreamBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    const auto data = MakeData(options);

    if (options.sweep) {
        for (uint32_t chunk = 64; chunk <= kLargestChunk; chunk *= 4)
            suite.Add({"sweep_" + std::to_string(chunk),
                       "sequential read, " + ChunkName(chunk) + " chunks", "KNFileStreamRead",
                       "fread", "MiB/s", kMiB, 0, static_cast<double>(chunk)},
                      StreamSequential(data, chunk, 0), FreadSequential(data, chunk));
        return;
    }

    const std::string size = options.smoke ? "8 x 64 KiB" : "8 x 32 MiB";
    for (uint32_t chunk : {64u, 4096u, 1024u * 1024u})
        suite.Add({"read_seq_" + std::to_string(chunk),
                   "sequential read of " + size + " segments, " + ChunkName(chunk) +
                       " chunks, aligned buffer",
                   "KNFileStreamRead", "fread of one file", "MiB/s", kMiB, 0.95},
                  StreamSequential(data, chunk, 0), FreadSequential(data, chunk));
    suite.Add({"read_seq_unaligned",
               "sequential read of " + size + " segments, 1 MiB chunks, buffer 16 B off alignment",
               "KNFileStreamRead", "read(2) of one file, aligned buffer", "MiB/s", kMiB, 0.80},
              StreamSequential(data, 1024 * 1024, 16), ReadSequential(data, 1024 * 1024));

    const auto positions = RandomPositions(options, data->total);
    const std::string reads = WithCommas(static_cast<long long>(positions->size()));
    suite.Add({"read_random_64",
               "absolute move + 512 B read at " + reads + " random positions, 64 segments",
               "KNFileStreamSeek + KNFileStreamRead", "fseeko + fread on one file", "reads/s", 1,
               0.90},
              StreamRandom(data, &Copies::seg64, positions), FreadRandom(data, positions));
    suite.Add({"read_random_900",
               "absolute move + 512 B read at " + reads + " random positions, 900 segments",
               "KNFileStreamSeek + KNFileStreamRead", "fseeko + fread on one file", "reads/s", 1,
               0.90},
              StreamRandom(data, &Copies::seg900, positions), FreadRandom(data, positions));
}

}  // namespace kn_bench
