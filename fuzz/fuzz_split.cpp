// KNSplit against a plain reading of its rule: the non-empty pieces between matches, the search
// resuming one byte past where each match began.
#include "KN_Tool.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Reference(const std::string &text, const std::string &delim) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find(delim); at != std::string::npos; at = text.find(delim, start)) {
        if (start < at)
            pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string delim = input.ConsumeRandomLengthString(6);
    std::string text = input.ConsumeRemainingBytesAsString();
    delim = delim.c_str();  // the C strings end at their first zero byte
    text = text.c_str();
    const std::vector<std::string> expected = Reference(text, delim);
    int32_t count = -1;
    char **tokens = KNSplit(text.c_str(), delim.c_str(), &count);
    if (count != static_cast<int32_t>(expected.size()) || (tokens == nullptr) != expected.empty())
        std::abort();
    for (int32_t i = 0; i < count; ++i) {
        if (expected[static_cast<size_t>(i)] != tokens[i])
            std::abort();
        KNCallStdFree(tokens[i]);
    }
    KNCallStdFree(tokens);
    return 0;
}
