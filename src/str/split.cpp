#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The number of non-empty pieces between occurrences of the byte d: the bytes other than d
// that follow a d or start the text. Sixteen bytes at a time where the target has SSE2.
size_t CountPieces(std::string_view text, char d) {
    size_t pieces = 0, i = 0;
    bool afterDelimiter = true;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(d);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + i));
        const auto delimiters =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
        const unsigned starts =
            ~delimiters & ((delimiters << 1) | (afterDelimiter ? 1u : 0u)) & 0xFFFFu;
        pieces += static_cast<size_t>(__builtin_popcount(starts));
        afterDelimiter = (delimiters & 0x8000u) != 0;
    }
#endif
    for (; i < text.size(); ++i) {
        pieces += text[i] != d && afterDelimiter;
        afterDelimiter = text[i] == d;
    }
    return pieces;
}

// Where delim next occurs in text at or after `from`, or npos. A one-byte delimiter is looked
// for byte by byte (pieces are short: a call per piece would cost more); for a longer one,
// candidates for its first byte are found with memchr.
size_t FindDelimiter(std::string_view text, std::string_view delim, size_t from) {
    if (delim.size() == 1) {
        for (size_t i = from; i < text.size(); ++i)
            if (text[i] == delim[0])
                return i;
        return std::string_view::npos;
    }
    const char *const end = text.data() + text.size();
    const char *at = text.data() + from;
    while (static_cast<size_t>(end - at) >= delim.size()) {
        const auto *first = static_cast<const char *>(
            std::memchr(at, delim[0], static_cast<size_t>(end - at) - delim.size() + 1));
        if (first == nullptr)
            break;
        if (std::memcmp(first + 1, delim.data() + 1, delim.size() - 1) == 0)
            return static_cast<size_t>(first - text.data());
        at = first + 1;
    }
    return std::string_view::npos;
}

// Hands every non-empty piece of text between matches of delim to `piece` (start, length), in
// order. After a match the search resumes one byte past where the match began, not past its
// end: the rest of a longer delimiter stays at the head of the next piece. An empty delim
// matches everywhere, so every piece is empty.
template <typename Piece>
bool SplitCpp(std::string_view text, std::string_view delim, Piece piece) {
    if (delim.empty())
        return true;
    size_t start = 0;
    for (size_t match = FindDelimiter(text, delim, 0); match != std::string_view::npos;
         match = FindDelimiter(text, delim, start)) {
        if (start < match && !piece(start, match - start))
            return false;
        start = match + 1;
    }
    return start >= text.size() || piece(start, text.size() - start);
}

void FreeTokens(char **array, size_t filled) {
    for (size_t i = 0; i < filled; ++i)
        std::free(array[i]);
    std::free(array);
}

}  // namespace

// Two passes over the text: the first counts the pieces, so that the array is obtained once at
// its final size; the second copies each piece into a block of its own.
extern "C" KN_API char **KNSplit(const char *str, const char *delim, int32_t *count) noexcept {
    if (count == nullptr)
        return nullptr;
    *count = 0;
    if (str == nullptr || delim == nullptr)
        return nullptr;
    const std::string_view text(str), separator(delim);
    size_t pieces = 0;
    if (separator.size() == 1)
        pieces = CountPieces(text, separator[0]);
    else
        SplitCpp(text, separator, [&pieces](size_t, size_t) { return ++pieces, true; });
    // More pieces than the count can hold (only on a text of gigabytes) is a failure too.
    if (pieces == 0 || pieces > static_cast<size_t>(INT32_MAX))
        return nullptr;

    char **array = static_cast<char **>(std::calloc(pieces, sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    size_t filled = 0;
    const bool complete = SplitCpp(text, separator, [&](size_t start, size_t length) {
        char *token = static_cast<char *>(std::calloc(length + 1, 1));
        if (token == nullptr)
            return false;
        std::memcpy(token, str + start, length);
        array[filled++] = token;
        return true;
    });
    if (!complete) {
        FreeTokens(array, filled);
        return nullptr;
    }
    *count = static_cast<int32_t>(pieces);
    return array;
}
