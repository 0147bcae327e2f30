// The stream against the peer libraries that read split raw images (libsmraw, The Sleuth Kit), on
// the same files: opening and closing many small segments, sequential reads, and random absolute
// moves each followed by a read. Every row is the stream against one peer.
#include "peers.h"
#include "stream_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace kn_bench {
namespace {

// Puts the stream beside each peer that Peers() lists, on the same files. The opening rows share
// one Lazy set of small segments and each takes the first few of it; the read rows share one
// StreamData object. A peer's read bodies open the image before timing starts and pass it to
// CheckPeer, so a peer that returns wrong bytes gives an error instead of a figure. One more row
// sets the largest opening against plain open, fstat and close.
constexpr size_t kSmallSegment = 4096;
// Both the size of the shared set and the largest count AddOpenRows asks for; First cannot supply
// more.
constexpr int kMostSegments = 10000;

// kMostSegments page-cached files of 4 KiB; a count of n opens the first n.
std::vector<std::string> WriteSmallSegments(const std::string &dir, bool sync) {
    const std::string sub = dir + "/small";
    mkdir(sub.c_str(), 0755);
    std::vector<std::string> paths;
    unsigned char bytes[kSmallSegment];
    for (int k = 0; k < kMostSegments; ++k) {
        paths.push_back(sub + "/" + std::to_string(k));
        // Each file continues the pattern where the previous one ended: file 2 starts at offset
        // 8192, so the set reads as one continuous image.
        FillPattern(bytes, static_cast<int64_t>(k * kSmallSegment), kSmallSegment);
        WriteFile(paths.back(), bytes, kSmallSegment);
    }
    // Flushes the new files now, so that their write-back does not run during the measurements. It
    // comes before the warming reads below.
    if (sync)
        ::sync();
    for (const std::string &path : paths)
        WarmFile(path);
    return paths;
}

using Segments = std::shared_ptr<Lazy<std::vector<std::string>>>;

// Copies the first `count` paths and makes the files on first use, so bodies call it before their
// timed loop. `count` must not exceed the size of the set.
std::vector<std::string> First(Segments segments, int count) {
    const std::vector<std::string> &all = segments->get();
    return {all.begin(), all.begin() + count};
}

Body StreamOpenClose(Segments segments, int count) {
    return [=](benchmark::State &state) {
        const std::vector<std::string> paths = First(segments, count);
        // The pointers refer to the strings in `paths`, which must stay alive and unchanged until
        // the loop is over.
        std::vector<const char *> pointers;
        for (const std::string &path : paths)
            pointers.push_back(path.c_str());
        for (auto _ : state) {
            FILES *stream = KNFileStreamOpen(pointers.data(), count, "rb");
            // The total shows that every segment was taken in: 900 segments must give 900 * 4096 =
            // 3,686,400 bytes.
            if (stream == nullptr || stream->totalSize != count * int64_t{kSmallSegment}) {
                state.SkipWithError("cannot open the segments");
                break;
            }
            KNFileStreamClose(stream);
        }
        SetUnits(state, count);
    };
}

Body PeerOpenClose(const Peer &peer, Segments segments, int count) {
    // Capturing by value copies the Peer itself, so the body does not depend on the caller's
    // reference when it runs later.
    return [=](benchmark::State &state) {
        const std::vector<std::string> paths = First(segments, count);
        for (auto _ : state) {
            // The opened image is a temporary that is destroyed at the end of this condition, so
            // the timed loop covers closing as well as opening.
            if (!peer.Open(paths)) {
                state.SkipWithError((peer.name + " cannot open the segments").c_str());
                break;
            }
        }
        SetUnits(state, count);
    };
}

// What opening costs at least: a descriptor and a size for every file, all held at once as a
// stream holds them, then every descriptor closed.
Body PlainOpenClose(Segments segments, int count) {
    return [=](benchmark::State &state) {
        const std::vector<std::string> paths = First(segments, count);
        // Allocated once outside the loop, so that the timing holds only the system calls and the
        // sums.
        std::vector<int> descriptors(paths.size());
        for (auto _ : state) {
            int64_t total = 0;
            // All files are opened before the first is closed; closing each at once would never
            // hold `count` descriptors together.
            for (size_t k = 0; k < paths.size(); ++k) {
                struct stat status;
                descriptors[k] = open(paths[k].c_str(), O_RDONLY);
                if (descriptors[k] >= 0 && fstat(descriptors[k], &status) == 0)
                    total += status.st_size;
            }
            for (int fd : descriptors)
                if (fd >= 0)
                    close(fd);
            // A file that could not be opened or measured adds nothing, so the total falls short
            // and the row is reported as failed.
            if (total != count * int64_t{kSmallSegment}) {
                state.SkipWithError("cannot open the segments");
                break;
            }
        }
        SetUnits(state, count);
    };
}

// For bodies that cannot go on without an image: failure ends the whole process, whereas
// PeerOpenClose only gives up its own row.
std::unique_ptr<PeerImage> OpenPeer(const Peer &peer, const std::vector<std::string> &paths) {
    std::unique_ptr<PeerImage> image = peer.Open(paths);
    if (!image)
        Fail(peer.name + " cannot open the segments");
    return image;
}

Body PeerSequential(const Peer &peer, std::shared_ptr<StreamData> data, uint32_t chunk) {
    return [=](benchmark::State &state) {
        const std::unique_ptr<PeerImage> image = OpenPeer(peer, data->copies.get().seg8);
        // Done before the loop, so the comparison of bytes costs no measured time.
        CheckPeer(state, peer, *image, data->total);
        unsigned char *buffer = data->Destination();
        for (auto _ : state) {
            // The previous iteration left the image at its end, where the next read would return
            // nothing.
            image->Rewind();
            int64_t total = 0;
            // Zero at the end and a negative result both stop the loop; an early stop shows up as
            // a total below data->total.
            for (int64_t got; (got = image->Read(buffer, chunk)) > 0;)
                total += got;
            benchmark::DoNotOptimize(buffer[0]);
            if (total != data->total)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(data->total));
    };
}

void AddOpenRows(Suite &suite, Segments segments) {
    const int64_t descriptors = DescriptorLimit();
    // A count that does not fit is left out with a message instead of failing. With a limit of
    // 1,024 the rows for 8 and 900 segments run (900 + 64 = 964), but the one for 10,000 needs
    // 10,064.
    for (const int count : {8, 900, kMostSegments}) {
        // Room for the benchmark's own descriptors beside the segments.
        if (descriptors < count + 64) {
            std::cerr << "kn_bench: leaving out the " << count << "-segment opening: only "
                      << descriptors << " descriptors (ulimit -Hn)\n";
            continue;
        }
        const std::string work = "open and close of " + WithCommas(count) + " segments of 4 KiB";
        const std::string id = "open_" + std::to_string(count);
        for (const Peer &peer : Peers())
            suite.Add({id + "_" + peer.name, work, "KNFileStreamOpen + KNFileStreamClose",
                       peer.open, "segments/s", 1, 1.00},
                      StreamOpenClose(segments, count), PeerOpenClose(peer, segments, count));
        // Does not involve a peer, so it is added once outside the loop over Peers() and exists
        // even when that list is empty.
        if (count == kMostSegments)
            suite.Add({id + "_plain", work, "KNFileStreamOpen + KNFileStreamClose",
                       "open + fstat of each, then close of each", "segments/s", 1, 0.90},
                      StreamOpenClose(segments, count), PlainOpenClose(segments, count));
    }
}

}  // namespace

// `segments` is a pointer to a member of Copies and picks which cut of the data to open, so one
// body serves both the 64- and the 900-segment rows.
Body PeerRandom(const Peer &peer, std::shared_ptr<StreamData> data,
                std::vector<std::string> Copies::*segments,
                std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length) {
    return [=](benchmark::State &state) {
        const std::unique_ptr<PeerImage> image = OpenPeer(peer, data->copies.get().*segments);
        CheckPeer(state, peer, *image, data->total);
        std::vector<unsigned char> buffer(length);
        for (auto _ : state) {
            uint64_t total = 0;
            // A negative result wraps around when cast, which lowers the sum: -1 takes one byte
            // off. Errors and short reads therefore both miss the expected total.
            for (int64_t p : *positions)
                total += static_cast<uint64_t>(image->ReadAt(p, buffer.data(), length));
            benchmark::DoNotOptimize(buffer[0]);
            if (total != positions->size() * length)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
    };
}

// Compares 256 bytes at the start, at one third and at the very end with the generated pattern; a
// short read counts as a difference. `total` must be at least 256. For 524,288 bytes the positions
// are 0, 174,762 and 524,032.
void CheckPeer(benchmark::State &state, const Peer &peer, PeerImage &image, int64_t total) {
    unsigned char got[256], want[256];
    for (const int64_t position : {int64_t{0}, total / 3, total - int64_t{sizeof got}}) {
        FillPattern(want, position, sizeof want);
        if (image.ReadAt(position, got, sizeof got) != int64_t{sizeof got} ||
            std::memcmp(got, want, sizeof got) != 0)
            state.SkipWithError((peer.name + " reads other bytes than the stream").c_str());
    }
}

void AddPeerBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    const auto data = SharedStreamData(options);
    const std::string dir = options.dir;
    const bool sync = !options.smoke;
    // Registration only stores the recipe; the 10,000 files are written when the first opening
    // body runs, and not at all if --kn-only leaves those rows out.
    AddOpenRows(suite, std::make_shared<Lazy<std::vector<std::string>>>(
                           [=] { return WriteSmallSegments(dir, sync); }));

    const std::string size = options.smoke ? "8 x 64 KiB" : "8 x 32 MiB";
    for (const uint32_t chunk : {4096u, 1024u * 1024u})
        for (const Peer &peer : Peers())
            suite.Add({"peer_seq_" + std::to_string(chunk) + "_" + peer.name,
                       "sequential read of " + size + " segments, " + ChunkName(chunk) + " chunks",
                       "KNFileStreamRead", peer.read, "MiB/s", kMiB, 1.00},
                      StreamSequential(data, chunk, 0), PeerSequential(peer, data, chunk));

    // Ties the segment count shown in the id and the description to the member that holds those
    // paths, so the label and the data cannot drift apart.
    struct Cut {
        int count;
        std::vector<std::string> Copies::*segments;
    };
    for (const uint32_t length : {512u, 64u * 1024u}) {
        // Fewer reads at the larger length keep an iteration affordable: 200,000 reads of 512
        // bytes move 102,400,000 bytes, 10,000 of 64 KiB move 655,360,000.
        const size_t reads = options.smoke ? 100 : length <= 512 ? 200000 : 10000;
        // Drawn once per length and shared by both sides, both cuts and every peer, so all of them
        // make the same moves in the same order.
        const auto positions = RandomPositions(reads, data->total, length);
        for (const Cut cut : {Cut{64, &Copies::seg64}, Cut{900, &Copies::seg900}})
            for (const Peer &peer : Peers())
                suite.Add({"peer_random_" + std::to_string(length) + "_" +
                               std::to_string(cut.count) + "_" + peer.name,
                           "absolute move + " + ChunkName(length) + " read at " +
                               WithCommas(static_cast<long long>(reads)) + " random positions, " +
                               std::to_string(cut.count) + " segments",
                           "KNFileStreamSeek + KNFileStreamRead", peer.readAt, "reads/s", 1, 1.00},
                          StreamRandom(data, cut.segments, positions, length),
                          PeerRandom(peer, data, cut.segments, positions, length));
    }
}

}  // namespace kn_bench
