#include "stream_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace kn_bench {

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

namespace {

void WriteAt(const std::string &path, const unsigned char *bytes, size_t length, int64_t offset) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, bytes, length, offset) != static_cast<ssize_t>(length))
        Fail("cannot write " + path);
    close(fd);
}

// Writes every copy 1 MiB at a time, the same range of each file (counted from the file's own
// start) into every copy before the next range, so that the page cache holds all copies in memory
// obtained at nearly the same moments (of two files written one after the other, one reads
// markedly faster than the other). Every write begins on a 1 MiB boundary of its file, as when a
// file is written start to end: writes that begin off such a boundary leave the file in smaller
// page-cache folios, which read markedly slower (by 15% at 64 KiB reads here). Everything is then
// synced (except in a smoke run), so that no writeback runs beside the measurements, and read
// once.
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
    struct Part {
        std::string path;
        int64_t from, to;  // the range of the data it holds
    };
    std::vector<Part> parts = {{copies.whole, 0, total}};
    for (const Cut &cut : cuts) {
        const std::string sub = dir + "/seg" + std::to_string(cut.count);
        mkdir(sub.c_str(), 0755);
        for (int k = 0; k < cut.count; ++k) {
            cut.paths->push_back(sub + "/" + std::to_string(k));
            parts.push_back(
                {cut.paths->back(), total * k / cut.count, total * (k + 1) / cut.count});
        }
    }
    for (const Part &part : parts) {
        const int fd = open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            Fail("cannot create " + part.path);
        close(fd);
    }
    constexpr int64_t kPiece = 1 << 20;
    std::vector<unsigned char> chunk(kPiece);
    for (int64_t offset = 0; offset < total; offset += kPiece) {
        for (const Part &part : parts) {
            const int64_t length = std::min(kPiece, part.to - part.from - offset);
            if (length <= 0)
                continue;
            FillPattern(chunk.data(), part.from + offset, static_cast<size_t>(length));
            WriteAt(part.path, chunk.data(), static_cast<size_t>(length), offset);
        }
    }
    if (sync)
        ::sync();
    for (const Part &part : parts)
        WarmFile(part.path);
    return copies;
}

}  // namespace

std::shared_ptr<StreamData> SharedStreamData(const Options &options) {
    static std::shared_ptr<StreamData> data;
    if (data)
        return data;
    const int64_t total = options.smoke ? 8 * 64 * 1024 : 256 * 1024 * 1024;
    const std::string dir = options.dir;
    const bool segmentsForMoves = !options.sweep, sync = !options.smoke;
    data = std::make_shared<StreamData>(StreamData{
        total, Lazy<Copies>([=] { return WriteCopies(dir, total, segmentsForMoves, sync); }),
        Lazy<std::shared_ptr<AlignedBuffer>>([] {
            auto buffer = std::make_shared<AlignedBuffer>(kLargestChunk + 128);
            std::memset(buffer->data(), 0, kLargestChunk + 128);
            return buffer;
        })});
    return data;
}

FILES *Open(const std::vector<std::string> &paths, const StreamApi &api) {
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());
    FILES *stream = api.open(pointers.data(), static_cast<int32_t>(pointers.size()), "rb");
    if (stream == nullptr)
        Fail("cannot open the segments");
    return stream;
}

std::shared_ptr<const std::vector<int64_t>> RandomPositions(size_t count, int64_t total,
                                                            uint32_t length) {
    auto positions = std::make_shared<std::vector<int64_t>>(count);
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> pick(1, total - length);
    for (int64_t &p : *positions)
        p = pick(random);
    return positions;
}

std::string ChunkName(uint32_t chunk) {
    if (chunk >= 1024 * 1024)
        return std::to_string(chunk / (1024 * 1024)) + " MiB";
    if (chunk >= 1024)
        return std::to_string(chunk / 1024) + " KiB";
    return std::to_string(chunk) + " B";
}

namespace {

// Marks the run failed when the stream does not deliver the data's bytes; the stream stands at 0
// again afterwards.
void CheckStream(benchmark::State &state, FILES *stream, const StreamApi &api) {
    unsigned char got[256], want[256];
    const int64_t position = stream->totalSize / 3;
    FillPattern(want, position, sizeof want);
    if (api.seek(stream, position, SEEK_SET) != 0 ||
        api.read(got, 1, sizeof got, stream) != sizeof got ||
        std::memcmp(got, want, sizeof got) != 0)
        state.SkipWithError("the stream reads other bytes than were written");
    api.seek(stream, 0, SEEK_SET);
}

}  // namespace

Body StreamSequential(std::shared_ptr<StreamData> data, uint32_t chunk, size_t shift,
                      StreamApi api) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->copies.get().seg8, api);
        CheckStream(state, stream, api);
        unsigned char *buffer = data->Destination() + shift;
        for (auto _ : state) {
            api.seek(stream, 0, SEEK_SET);
            int64_t total = 0;
            for (uint32_t got; (got = api.read(buffer, 1, chunk, stream)) > 0;)
                total += got;
            benchmark::DoNotOptimize(buffer[0]);
            if (total != data->total)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(data->total));
        api.close(stream);
    };
}

Body StreamRandom(std::shared_ptr<StreamData> data, std::vector<std::string> Copies::*segments,
                  std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length,
                  StreamApi api) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->copies.get().*segments, api);
        CheckStream(state, stream, api);
        std::vector<unsigned char> buffer(length);
        for (auto _ : state) {
            uint64_t total = 0;
            for (int64_t p : *positions) {
                api.seek(stream, p, SEEK_SET);
                total += api.read(buffer.data(), 1, length, stream);
            }
            benchmark::DoNotOptimize(buffer[0]);
            if (total != positions->size() * length)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
        api.close(stream);
    };
}

}  // namespace kn_bench
