// KNSplit against a plain reading of its rule: the non-empty pieces between matches, the search
// resuming one byte past where each match began.
#include "KN_Tool.h"
#include "str/split_reference.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string delim = input.ConsumeRandomLengthString(6);
    std::string text = input.ConsumeRemainingBytesAsString();
    delim = delim.c_str();  // the C strings end at their first zero byte
    text = text.c_str();
    const std::vector<std::string> expected = kn_test::SplitStepByStep(text, delim);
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
