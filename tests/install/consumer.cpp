// The header from C++: declarations are extern "C" and noexcept, and a handle or a returned
// block fits a std::unique_ptr with the library's own release function.
#include <KN_Tool.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

static_assert(noexcept(KNFileStreamTell(nullptr)), "entry points are noexcept");
static_assert(std::is_same<decltype(KNFileStreamTell(nullptr)), int64_t>::value,
              "64-bit positions");

namespace {

struct CloseStream {
    void operator()(FILES *stream) const noexcept { KNFileStreamClose(stream); }
};
struct FreeBlock {
    void operator()(char *block) const noexcept { KNCallStdFree(block); }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const char *paths[] = {argv[1], argv[1]};
    std::unique_ptr<FILES, CloseStream> stream(KNFileStreamOpen(paths, 2, "rb"));
    std::unique_ptr<char, FreeBlock> joined(KNConcatStr("KN", "_Tool"));
    const bool ok = stream != nullptr && stream->totalSize == 2 * stream->fileSizes[0] &&
                    KNFileStreamSeek(stream.get(), stream->totalSize, 0) == 0 &&
                    KNFileStreamEOF(stream.get()) == 1 && joined != nullptr &&
                    std::strcmp(joined.get(), "KN_Tool") == 0;
    std::puts(ok ? "consumer.cpp: all checks passed" : "consumer.cpp: a check failed");
    return ok ? 0 : 1;
}
