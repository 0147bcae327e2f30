// The FILES stream against the C library on one file of the same bytes: sequential reads at
// several chunk sizes and random absolute moves each followed by a short read.
#include "bench.h"

#include "KN_Tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace kn_bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// One file and the same bytes cut into 8, 64 and 900 segments.
struct StreamData {
    int64_t total = 0;
    std::string whole;
    std::vector<std::string> seg8, seg64, seg900;
};

std::vector<std::string> Cut(const std::string &dir, const unsigned char *bytes, int64_t total, int count) {
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> paths;
    int64_t start = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t end = total * (i + 1) / count;
        paths.push_back(dir + "/" + std::to_string(i));
        WriteFile(paths.back(), bytes + start, static_cast<size_t>(end - start));
        start = end;
    }
    for (const std::string &path : paths)
        WarmFile(path);
    return paths;
}

std::shared_ptr<const StreamData> MakeData(const Options &options) {
    auto data = std::make_shared<StreamData>();
    data->total = options.smoke ? 8 * 64 * 1024 : 256 * 1024 * 1024;
    std::vector<unsigned char> bytes(static_cast<size_t>(data->total));
    std::mt19937_64 random(6);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    data->whole = options.dir + "/whole";
    WriteFile(data->whole, bytes.data(), bytes.size());
    WarmFile(data->whole);
    data->seg8 = Cut(options.dir + "/seg8", bytes.data(), data->total, 8);
    if (!options.sweep) {
        data->seg64 = Cut(options.dir + "/seg64", bytes.data(), data->total, 64);
        data->seg900 = Cut(options.dir + "/seg900", bytes.data(), data->total, 900);
    }
    return data;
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
Body StreamSequential(std::shared_ptr<const StreamData> data, uint32_t chunk, size_t shift) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->seg8);
        AlignedBuffer storage(chunk + 64);
        unsigned char *buffer = storage.data() + shift;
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

Body FreadSequential(std::shared_ptr<const StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        FILE *file = std::fopen(data->whole.c_str(), "rb");
        if (file == nullptr)
            Fail("cannot open " + data->whole);
        AlignedBuffer buffer(chunk);
        for (auto _ : state) {
            std::rewind(file);
            int64_t total = 0;
            for (size_t got; (got = std::fread(buffer.data(), 1, chunk, file)) > 0;)
                total += static_cast<int64_t>(got);
            benchmark::DoNotOptimize(buffer.data()[0]);
            if (total != data->total)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(data->total));
        std::fclose(file);
    };
}

Body ReadSequential(std::shared_ptr<const StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        const int fd = open(data->whole.c_str(), O_RDONLY);
        if (fd < 0)
            Fail("cannot open " + data->whole);
        AlignedBuffer buffer(chunk);
        for (auto _ : state) {
            lseek(fd, 0, SEEK_SET);
            int64_t total = 0;
            for (ssize_t got; (got = read(fd, buffer.data(), chunk)) > 0;)
                total += got;
            benchmark::DoNotOptimize(buffer.data()[0]);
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

Body StreamRandom(std::vector<std::string> paths, std::shared_ptr<const std::vector<int64_t>> positions) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(paths);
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

Body FreadRandom(std::string path, std::shared_ptr<const std::vector<int64_t>> positions) {
    return [=](benchmark::State &state) {
        FILE *file = std::fopen(path.c_str(), "rb");
        if (file == nullptr)
            Fail("cannot open " + path);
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
        for (uint32_t chunk = 64; chunk <= 4u * 1024 * 1024; chunk *= 4)
            suite.Add({"sweep_" + std::to_string(chunk), "sequential read, " + ChunkName(chunk) + " chunks",
                       "KNFileStreamRead", "fread", "MiB/s", kMiB, 0, static_cast<double>(chunk)},
                      StreamSequential(data, chunk, 0), FreadSequential(data, chunk));
        return;
    }

    const std::string size = options.smoke ? "8 x 64 KiB" : "8 x 32 MiB";
    for (uint32_t chunk : {64u, 4096u, 1024u * 1024u})
        suite.Add({"read_seq_" + std::to_string(chunk),
                   "sequential read of " + size + " segments, " + ChunkName(chunk) + " chunks, aligned buffer",
                   "KNFileStreamRead", "fread of one file", "MiB/s", kMiB, 0.95},
                  StreamSequential(data, chunk, 0), FreadSequential(data, chunk));
    suite.Add({"read_seq_unaligned", "sequential read of " + size + " segments, 1 MiB chunks, buffer 16 B off alignment",
               "KNFileStreamRead", "read(2) of one file, aligned buffer", "MiB/s", kMiB, 0.80},
              StreamSequential(data, 1024 * 1024, 16), ReadSequential(data, 1024 * 1024));

    const auto positions = RandomPositions(options, data->total);
    const std::string reads = options.smoke ? "1,000" : "200,000";
    suite.Add({"read_random_64", "absolute move + 512 B read at " + reads + " random positions, 64 segments",
               "KNFileStreamSeek + KNFileStreamRead", "fseeko + fread on one file", "reads/s", 1, 0.90},
              StreamRandom(data->seg64, positions), FreadRandom(data->whole, positions));
    suite.Add({"read_random_900", "absolute move + 512 B read at " + reads + " random positions, 900 segments",
               "KNFileStreamSeek + KNFileStreamRead", "fseeko + fread on one file", "reads/s", 1, 0.90},
              StreamRandom(data->seg900, positions), FreadRandom(data->whole, positions));
}

}  // namespace kn_bench
