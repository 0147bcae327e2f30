// Drives a stream over a layout and a sequence of operations, both coded in the input, and checks
// every result, field and delivered byte against the plain model.
#include "KN_Tool.h"
#include "stream/stream_model.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Segment files are made once: the layout picks from them, the same file may stand several times.
const int64_t kPoolSizes[] = {0, 1, 2, 3, 5, 64, 100, 255, 4096, 70000};
constexpr size_t kPoolCount = sizeof kPoolSizes / sizeof kPoolSizes[0];

// The value depends on both file and offset, modulo 256. Neighbouring bytes differ by 13 and two
// pool files differ at every shared offset, so a read from the wrong segment or one byte off shows
// up in the comparison.
unsigned char PoolByte(size_t file, int64_t offset) {
    return static_cast<unsigned char>(file * 29 + static_cast<uint64_t>(offset) * 13 + 3);
}

// Holds the segment files on disk and the same bytes in memory; index i means the same file in
// paths, contents and kPoolSizes.
struct Pool {
    std::string dir;
    std::vector<std::string> paths;
    std::vector<std::string> contents;

    Pool() {
        char pattern[] = "/tmp/kn_fuzz_stream.XXXXXX";
        // mkdtemp writes the final name into pattern, so dir must be copied after the call.
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        dir = pattern;
        for (size_t i = 0; i < kPoolCount; ++i) {
            std::string bytes;
            for (int64_t o = 0; o < kPoolSizes[i]; ++o)
                bytes.push_back(static_cast<char>(PoolByte(i, o)));
            paths.push_back(dir + "/segment" + std::to_string(i));
            FILE *file = std::fopen(paths.back().c_str(), "wb");
            if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
                std::abort();
            std::fclose(file);
            contents.push_back(bytes);
        }
    }
    // The files go first, because rmdir removes only an empty directory.
    ~Pool() {
        for (const std::string &path : paths)
            unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

const Pool &ThePool() {
    // Built on the first call and kept for later inputs, so the files are not written again for
    // each one.
    static const Pool pool;
    return pool;
}

void Check(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "stream differs from the model: %s\n", what);
        std::abort();
    }
}

void CheckState(const kn_test::Model &model, const FILES *stream) {
    const std::string mismatch = kn_test::Mismatch(model, stream);
    Check(mismatch.empty(), mismatch.c_str());
}

// Applies one decoded operation to the stream and the model alike and compares the results; the
// caller then compares the full state.
void RunOperation(FuzzedDataProvider &input, kn_test::Model &model, FILES *stream,
                  std::vector<char> &buffer) {
    const int op = input.ConsumeIntegralInRange(0, 6);
    // Drawn for every operation, even those that move nothing; the last case uses its lowest bit
    // to choose between unlocking and rewinding.
    const auto offset = input.ConsumeIntegral<int64_t>();
    switch (op) {
    case 0:
    case 1:
    case 2: {
        // Operations 0 and 1 give origins 0 and 2, while 2 tries an arbitrary origin.
        const int32_t origin = op == 2 ? input.ConsumeIntegral<int32_t>() : op * 2;
        const int32_t expected = model.Seek(offset, origin);
        Check(KNFileStreamSeek(stream, offset, origin) == expected, "seek result");
        break;
    }
    case 3: {
        const auto itemSize = input.ConsumeIntegralInRange<uint32_t>(0, 8);
        const auto itemCount = input.ConsumeIntegralInRange<uint32_t>(0, 100000);
        // Varies the alignment of the destination. The 64 spare bytes in buffer make room for the
        // largest shift.
        const size_t shift = input.ConsumeIntegralInRange<size_t>(0, 63);
        // At most 8 * 100000 = 800000, so the product does not wrap here.
        const uint32_t wanted = itemSize * itemCount;
        if (buffer.size() < wanted + 64)
            buffer.resize(wanted + 64);
        std::string expected;
        const uint32_t count = model.Read(wanted, &expected);
        Check(KNFileStreamRead(buffer.data() + shift, itemSize, itemCount, stream) == count,
              "read count");
        Check(std::string(buffer.data() + shift, count) == expected, "read bytes");
        break;
    }
    case 4: {
        const int32_t expected = model.LockSeek(offset, 0);
        Check(KNFileStreamLockSeek(stream, offset, 0) == expected, "lock seek result");
        break;
    }
    case 5:
        KNFileStreamLockStartOffset(stream);
        model.LockStartOffset();
        break;
    default:
        if (offset & 1) {
            KNFileStreamUnlockStartOffset(stream);
            model.UnlockStartOffset();
        } else {
            KNFileStreamRewind(stream);
            model.Rewind();
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Pool &pool = ThePool();
    FuzzedDataProvider input(data, size);
    kn_test::Model model;
    std::vector<const char *> paths;
    const int segments = input.ConsumeIntegralInRange(1, 8);
    for (int i = 0; i < segments; ++i) {
        const auto pick = input.ConsumeIntegralInRange<size_t>(0, kPoolCount - 1);
        // These pointers stay valid because the pool outlives the call and its paths no longer
        // change.
        paths.push_back(pool.paths[pick].c_str());
        // The model gets the same layout as the stream: the sizes in order and the contents joined
        // end to end.
        model.sizes.push_back(kPoolSizes[pick]);
        model.bytes += pool.contents[pick];
    }
    FILES *stream = KNFileStreamOpen(paths.data(), segments, "rb");
    Check(stream != nullptr, "open");
    std::vector<char> buffer;
    // Each round draws at least the operation, so the input runs out and the loop ends. Checking
    // after each one stops at the first operation that makes the two differ.
    while (input.remaining_bytes() > 0) {
        RunOperation(input, model, stream, buffer);
        CheckState(model, stream);
    }
    KNFileStreamClose(stream);
    return 0;
}
