// KNSplitForArgv on any line: every stored pointer points into the line at a terminated
// argument, the count stays within the separators, only separators are written over (with zero
// bytes), and entries outside the stored range keep their values.
#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool holds) {
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const int32_t firstIndex = data[0] % 4;
    std::vector<char> original(data + 1, data + size);
    original.push_back('\0');
    const size_t length = std::strlen(original.data());
    size_t separators = 0;
    for (size_t i = 0; i < length; ++i)
        separators += original[i] == ' ' || original[i] == '"';

    std::vector<char> line = original;
    char sentinel;
    std::vector<char *> argv(static_cast<size_t>(firstIndex) + separators + 2, &sentinel);
    const int32_t count = KNSplitForArgv(line.data(), argv.data(), firstIndex);

    Check(count >= 0 && static_cast<size_t>(count) <= separators);
    for (size_t i = 0; i < argv.size(); ++i) {
        const bool stored =
            i >= static_cast<size_t>(firstIndex) && i < static_cast<size_t>(firstIndex + count);
        if (!stored) {
            Check(argv[i] == &sentinel);
            continue;
        }
        Check(argv[i] >= line.data() && argv[i] <= line.data() + length);
        Check(std::memchr(argv[i], '\0', static_cast<size_t>(line.data() + length + 1 - argv[i])));
        Check(std::strchr(argv[i], '"') == nullptr);
    }
    for (size_t i = 0; i <= length; ++i) {
        if (line[i] != original[i])
            Check(line[i] == '\0' && (original[i] == ' ' || original[i] == '"'));
    }
    return 0;
}
