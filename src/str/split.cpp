#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

// The non-empty pieces of text between matches of delim, as views into text. After a match the
// search resumes one byte past where the match began, not past its end: the rest of a longer
// delimiter stays at the head of the next piece. An empty delim matches everywhere, so every
// piece is empty.
std::vector<std::string_view> SplitCpp(std::string_view text, std::string_view delim) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (size_t match = text.find(delim); match != std::string_view::npos;
         match = text.find(delim, start)) {
        if (start < match)
            tokens.push_back(text.substr(start, match - start));
        start = match + 1;
    }
    if (start < text.size())
        tokens.push_back(text.substr(start));
    return tokens;
}

void FreeTokens(char **array, size_t filled) {
    for (size_t i = 0; i < filled; ++i)
        std::free(array[i]);
    std::free(array);
}

}  // namespace

extern "C" KN_API char **KNSplit(const char *str, const char *delim, int32_t *count) noexcept {
    if (count == nullptr)
        return nullptr;
    *count = 0;
    if (str == nullptr || delim == nullptr)
        return nullptr;
    std::vector<std::string_view> tokens;
    try {
        tokens = SplitCpp(str, delim);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // More pieces than the count can hold (only on a text of gigabytes) is a failure too.
    if (tokens.empty() || tokens.size() > static_cast<size_t>(INT32_MAX))
        return nullptr;

    char **array = static_cast<char **>(std::calloc(tokens.size(), sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    for (size_t i = 0; i < tokens.size(); ++i) {
        array[i] = static_cast<char *>(std::calloc(tokens[i].size() + 1, 1));
        if (array[i] == nullptr) {
            FreeTokens(array, i);
            return nullptr;
        }
        std::memcpy(array[i], tokens[i].data(), tokens[i].size());
    }
    *count = static_cast<int32_t>(tokens.size());
    return array;
}
