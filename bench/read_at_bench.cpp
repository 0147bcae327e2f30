// KNFileStreamReadAt against pread on one file of the same bytes, against the peers' positional
// reads on the same segment files, and from several threads on one handle.
#include "peers.h"
#include "stream_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kn_bench {
namespace {

Body StreamReadAt(std::shared_ptr<StreamData> data,
                  std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length,
                  std::vector<std::string> Copies::*segments = &Copies::seg900) {
    // The lambda copies the shared pointers, so the data and the positions outlive the function
    // that registers the benchmark. Opening and closing the stream stay outside the state loop and
    // are not timed.
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->copies.get().*segments);
        std::vector<unsigned char> buffer(length);
        for (auto _ : state) {
            uint64_t total = 0;
            for (int64_t p : *positions)
                total +=
                    static_cast<uint64_t>(KNFileStreamReadAt(stream, p, buffer.data(), length));
            benchmark::DoNotOptimize(buffer[0]);
            // The sum is checked once per iteration rather than after each read, which keeps the
            // timed loop short. For 1000 positions of 512 bytes it must be 512,000; a single read
            // that delivers 511 makes it 511,999 and marks the run as failed.
            if (total != positions->size() * length)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
        KNFileStreamClose(stream);
    };
}

Body PreadOneFile(std::shared_ptr<StreamData> data,
                  std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length) {
    // The baseline for a read with no segment lookup: the logical position is the file offset, so
    // each position costs one system call. The loop and the total check mirror StreamReadAt, so
    // that the two sides differ in the read call alone.
    return [=](benchmark::State &state) {
        const int fd = open(data->copies.get().whole.c_str(), O_RDONLY);
        if (fd < 0)
            Fail("cannot open " + data->copies.get().whole);
        std::vector<unsigned char> buffer(length);
        for (auto _ : state) {
            uint64_t total = 0;
            for (int64_t p : *positions)
                total += static_cast<uint64_t>(pread(fd, buffer.data(), length, p));
            benchmark::DoNotOptimize(buffer[0]);
            if (total != positions->size() * length)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
        close(fd);
    };
}

// What a caller would write over the same segment files: a descriptor per segment, the segment
// found by binary search over the segment starts, one pread per segment touched.
Body PreadSegments(std::shared_ptr<StreamData> data,
                   std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length) {
    return [=](benchmark::State &state) {
        const std::vector<std::string> &paths = data->copies.get().seg900;
        std::vector<int> descriptors;
        // A running sum of the file sizes, with one more entry than there are descriptors: segment
        // k covers starts[k] up to, but not including, starts[k + 1]. Files of 100, 100 and 50
        // bytes give 0, 100, 200, 250. The order of the paths therefore fixes the logical layout.
        std::vector<int64_t> starts = {0};
        for (const std::string &path : paths) {
            descriptors.push_back(open(path.c_str(), O_RDONLY));
            struct stat status;
            if (descriptors.back() < 0 || fstat(descriptors.back(), &status) != 0)
                Fail("cannot open " + path);
            starts.push_back(starts.back() + status.st_size);
        }
        std::vector<unsigned char> buffer(length);
        for (auto _ : state) {
            uint64_t total = 0;
            for (int64_t p : *positions) {
                // The first start above p, less one, is the segment holding p. With starts 0, 100,
                // 200, 250 and p = 100, upper_bound gives index 2 and k is 1. An empty segment
                // repeats a start and is passed over, because upper_bound skips all equal entries.
                // A p at the very end gives k equal to the number of descriptors, and the loop
                // below does not run.
                auto k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), p) -
                                             starts.begin() - 1);
                for (uint32_t done = 0; done < length && k < descriptors.size(); ++k) {
                    // A step ends at the request's end or the segment's end, whichever comes
                    // first. With segments of 1000 bytes, p = 900 and length 512, the first step
                    // takes 100 bytes at offset 900 of segment 0, and the second takes 412 at
                    // offset 0 of segment 1.
                    const auto step = static_cast<size_t>(
                        std::min<int64_t>(length - done, starts[k + 1] - (p + done)));
                    const ssize_t got =
                        pread(descriptors[k], buffer.data() + done, step, p + done - starts[k]);
                    // A short or failed pread abandons this position. Its missing bytes stay out
                    // of total, so the check after the loop reports them.
                    if (got != static_cast<ssize_t>(step))
                        break;
                    done += static_cast<uint32_t>(got);
                    total += static_cast<uint64_t>(got);
                }
            }
            benchmark::DoNotOptimize(buffer[0]);
            if (total != positions->size() * length)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(positions->size()));
        for (int fd : descriptors)
            close(fd);
    };
}

// `threads` threads on one handle read the positions, each into its own buffer, taking the next
// batch of positions as they go (as a server takes the next request), so that a thread the
// shared machine delays holds up no fixed share. The threads start and end inside every
// iteration, on both sides.
Body ThreadedReadAt(std::shared_ptr<StreamData> data,
                    std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length,
                    int threads) {
    return [=](benchmark::State &state) {
        FILES *stream = Open(data->copies.get().seg900);
        std::vector<std::unique_ptr<AlignedBuffer>> buffers;
        for (int t = 0; t < threads; ++t)
            buffers.push_back(std::make_unique<AlignedBuffer>(length));
        const size_t count = positions->size();
        constexpr size_t kBatch = 64;
        std::vector<uint64_t> delivered(static_cast<size_t>(threads) * 8);  // a cache line each
        for (auto _ : state) {
            // Declared inside the iteration so that the count restarts at 0 and every iteration
            // reads the whole list again.
            std::atomic<size_t> next{0};
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    // The lambda captures t by value because the loop goes on changing it while
                    // the thread runs. Everything else is captured by reference, which holds
                    // because all workers are joined before the iteration's locals go away.
                    uint64_t total = 0;
                    // fetch_add returns the value before the addition, so no two threads get the
                    // same batch. With 200 positions the batches start at 0, 64, 128 and 192, the
                    // last being cut to 8 positions by the min; the next claim yields 256 and ends
                    // that thread. The counter may run past count, since every thread makes one
                    // such final claim.
                    for (size_t from; (from = next.fetch_add(kBatch)) < count;)
                        for (size_t i = from; i < std::min(count, from + kBatch); ++i)
                            total += static_cast<uint64_t>(KNFileStreamReadAt(
                                stream, (*positions)[i], buffers[t]->data(), length));
                    delivered[t * 8] = total;
                });
            uint64_t total = 0;
            for (int t = 0; t < threads; ++t) {
                // Joining first makes the worker's write to its slot visible here, so delivered
                // needs no atomics.
                workers[t].join();
                total += delivered[t * 8];
            }
            if (total != count * length)
                state.SkipWithError("short read");
        }
        SetUnits(state, static_cast<double>(count));
        KNFileStreamClose(stream);
    };
}

}  // namespace

void AddReadAtBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    const auto data = SharedStreamData(options);

    const size_t smallReads = options.smoke ? 1000 : 200000;
    // One list of positions serves both sides of all the 512-byte rows below, so a difference
    // between two rows does not come from where the reads fall.
    const auto small = RandomPositions(smallReads, data->total, 512);
    const std::string smallWork = "512 B read at " +
                                  WithCommas(static_cast<long long>(smallReads)) +
                                  " random positions, 900 segments";
    suite.Add({"read_at_512_pread", smallWork, "KNFileStreamReadAt", "pread on one file", "reads/s",
               1, 0.95},
              StreamReadAt(data, small, 512), PreadOneFile(data, small, 512));
    suite.Add({"read_at_512_pread900", smallWork, "KNFileStreamReadAt",
               "pread on the same 900 files, hand-written", "reads/s", 1, 0.95},
              StreamReadAt(data, small, 512), PreadSegments(data, small, 512));
    // The same over 64 segments: what the number of files costs the kernel, for information.
    suite.Add({"read_at_512_pread_64",
               "512 B read at " + WithCommas(static_cast<long long>(smallReads)) +
                   " random positions, 64 segments",
               "KNFileStreamReadAt", "pread on one file", "reads/s", 1, kNoGoal},
              StreamReadAt(data, small, 512, &Copies::seg64), PreadOneFile(data, small, 512));
    // Adds one row per library in this build, and none when Peers is empty. The goal depends on
    // the name, so renaming the libsmraw entry in Peers would silently give it the 8.0 meant for
    // the others.
    for (const Peer &peer : Peers())
        suite.Add({"read_at_512_" + peer.name, smallWork, "KNFileStreamReadAt", peer.readAt,
                   "reads/s", 1, peer.name == "libsmraw" ? 1.5 : 8.0},
                  StreamReadAt(data, small, 512),
                  PeerRandom(peer, data, &Copies::seg900, small, 512));

    const size_t largeReads = options.smoke ? 100 : 10000;
    const auto large = RandomPositions(largeReads, data->total, 64 * 1024);
    const std::string largeWork = "64 KiB read at " +
                                  WithCommas(static_cast<long long>(largeReads)) +
                                  " random positions, 900 segments";
    suite.Add({"read_at_65536_pread", largeWork, "KNFileStreamReadAt", "pread on one file",
               "reads/s", 1, 0.90},
              StreamReadAt(data, large, 64 * 1024), PreadOneFile(data, large, 64 * 1024));
    suite.Add({"read_at_65536_pread900", largeWork, "KNFileStreamReadAt",
               "pread on the same 900 files, hand-written", "reads/s", 1, 0.90},
              StreamReadAt(data, large, 64 * 1024), PreadSegments(data, large, 64 * 1024));

    // The speed-up of T threads over one; T stops at the cores online.
    const auto cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const size_t pageReads = options.smoke ? 1000 : 200000;
    const auto pages = RandomPositions(pageReads, data->total, 4096);
    std::vector<int> counts;
    for (const int threads : {1, 2, 4, 8})
        if (threads <= cores)
            counts.push_back(threads);
    // Adds the core count itself when it falls between the fixed steps. With 6 cores the list 1,
    // 2, 4 gains 6; with 12 it already ends at 8 and stays as it is.
    if (counts.back() < std::min(8, cores))
        counts.push_back(std::min(8, cores));
    for (const int threads : counts) {
        // The goal grows with the threads: 4 threads must reach 3.0 times the rate of one. The row
        // for 1 thread compares the same work with itself and has the goal 0.75.
        suite.Add({"read_at_threads_" + std::to_string(threads),
                   "4 KiB read at " + WithCommas(static_cast<long long>(pageReads)) +
                       " random positions, 900 segments, one handle",
                   "KNFileStreamReadAt from " + std::to_string(threads) +
                       (threads == 1 ? " thread" : " threads"),
                   "the same from 1 thread", "reads/s", 1, 0.75 * threads},
                  ThreadedReadAt(data, pages, 4096, threads), ThreadedReadAt(data, pages, 4096, 1));
    }
}

}  // namespace kn_bench
