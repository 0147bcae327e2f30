// The data every stream benchmark reads, shared by the stream, peer and positional-read files: a
// fixed pseudo-random pattern, as one file and cut into segment files, written on first use.
#pragma once

#include "bench.h"

#include "KN_Tool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kn_bench {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;

// The bytes at positions [start, start + length) of the data.
void FillPattern(unsigned char *dest, int64_t start, size_t length);

// The data's copies: one file, and the same bytes cut into 8, 64 and 900 segments.
struct Copies {
    std::string whole;
    std::vector<std::string> seg8, seg64, seg900;
};

struct StreamData {
    int64_t total;
    Lazy<Copies> copies;
    // One destination for every side, touched once: no side reads into fresher pages.
    Lazy<std::shared_ptr<AlignedBuffer>> destination;
    unsigned char *Destination() { return destination.get()->data(); }
};

// The run's one copy of the data (256 MiB; 512 KiB in a smoke run).
std::shared_ptr<StreamData> SharedStreamData(const Options &options);

// The stream's entry points that the sequential and random bodies call: by default those of the
// library this binary links, or those of another build of it loaded beside.
struct StreamApi {
    decltype(&KNFileStreamOpen) open = KNFileStreamOpen;
    decltype(&KNFileStreamClose) close = KNFileStreamClose;
    decltype(&KNFileStreamSeek) seek = KNFileStreamSeek;
    decltype(&KNFileStreamRead) read = KNFileStreamRead;
};

// Opens the segments as a stream; stops the run when that fails.
FILES *Open(const std::vector<std::string> &paths, const StreamApi &api = StreamApi());

// `count` positions drawn uniformly from [1, total - length], the same for every run.
std::shared_ptr<const std::vector<int64_t>> RandomPositions(size_t count, int64_t total,
                                                            uint32_t length);

// KNFileStreamRead of the whole stream over the 8 segments in chunks of `chunk` bytes, into a
// buffer `shift` bytes past 64-byte alignment.
Body StreamSequential(std::shared_ptr<StreamData> data, uint32_t chunk, size_t shift,
                      StreamApi api = StreamApi());

// An absolute KNFileStreamSeek and a KNFileStreamRead of `length` bytes at every position.
Body StreamRandom(std::shared_ptr<StreamData> data, std::vector<std::string> Copies::*segments,
                  std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length,
                  StreamApi api = StreamApi());

// 4096 as "4 KiB".
std::string ChunkName(uint32_t chunk);

// Random reads of `length` bytes at `positions` through a peer (peers.h), over one cut of the
// data's copies: the peers' side of the random-read rows.
struct Peer;
Body PeerRandom(const Peer &peer, std::shared_ptr<StreamData> data,
                std::vector<std::string> Copies::*segments,
                std::shared_ptr<const std::vector<int64_t>> positions, uint32_t length);

}  // namespace kn_bench
