// The peer libraries that read split raw images, as contenders beside the stream: libsmraw and
// The Sleuth Kit, each behind the same small interface. Linked into the benchmark binary only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kn_bench {

// An image of segment files opened by a peer; closed with the object.
class PeerImage {
public:
    virtual ~PeerImage() = default;
    // Up to `length` bytes at logical position `position`; the count delivered, -1 on error.
    virtual int64_t ReadAt(int64_t position, void *buffer, size_t length) = 0;
    // Up to `length` bytes from where the last sequential read ended (0 after Rewind).
    virtual int64_t Read(void *buffer, size_t length) = 0;
    virtual void Rewind() = 0;
};

struct Peer {
    std::string name;    // "libsmraw"
    std::string open;    // its open and close calls, for the table
    std::string readAt;  // its positional read call
    std::string read;    // its sequential read call
    // Opens the segments in order; nullptr when the peer refuses (its message on stderr).
    std::unique_ptr<PeerImage> (*Open)(const std::vector<std::string> &paths);
};

// libsmraw and The Sleuth Kit, those of them found when the benchmarks were configured.
const std::vector<Peer> &Peers();

// The peers left out of this build, each as "name (Debian package)"; their rows are skipped.
const std::vector<std::string> &MissingPeers();

// Marks the run failed when the image does not deliver the stream data's bytes (a wrong order, a
// missed segment).
void CheckPeer(benchmark::State &state, const Peer &peer, PeerImage &image, int64_t total);

}  // namespace kn_bench
