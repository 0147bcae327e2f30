// The path strings on any input, against plain readings of their rules.
#include "KN_Tool.h"
#include "support/text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

using kn_test::Take;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Going through c_str() cuts each string at its first zero byte, so the expected results are
    // built from the same text the C functions see.
    const std::string first = input.ConsumeRandomLengthString(64).c_str();
    const std::string second = input.ConsumeRemainingBytesAsString().c_str();

    const size_t dot = first.rfind('.');
    char *suffix = KNGetFilePostfix(first.c_str());
    // The suffix must be null exactly when the name holds no dot.
    if ((suffix == nullptr) != (dot == std::string::npos))
        std::abort();
    if (suffix != nullptr && Take(suffix) != first.substr(dot))
        std::abort();

    const size_t slash = first.rfind('/');
    // A separator is expected for "data/in", but not for "data/in/" or "data".
    const bool between = slash != std::string::npos && slash + 1 < first.size();
    char *joined = KNConcatFilePath(first.c_str(), second.c_str());
    if (joined == nullptr || Take(joined) != first + (between ? "/" : "") + second)
        std::abort();  // no allocation fails here

    std::string directory = first;
    for (char &c : directory)
        c = c == '\\' ? '/' : c;
    const size_t last = directory.rfind('/');
    // The separator is kept: "C:\app\x" must give "C:/app/", and a path without one must give ".".
    directory = last == std::string::npos ? "." : directory.substr(0, last + 1);
    char *runDirectory = KNGetRunDirectory(first.c_str());
    if (runDirectory == nullptr || Take(runDirectory) != directory)
        std::abort();
    return 0;
}
