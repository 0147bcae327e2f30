#include "KN_Tool.h"

#include <cstring>

namespace {

char *NextSeparator(char *after) {
    return std::strpbrk(after + 1, " \"");
}

}  // namespace

// Every stored argument ends at a separator that is written over with a zero byte; `previous`
// is the last separator written over, and the next argument starts one byte past it.
extern "C" KN_API int32_t KNSplitForArgv(char *line, char **argv, int32_t firstIndex) noexcept {
    if (line == nullptr || argv == nullptr)
        return 0;
    char *s = std::strpbrk(line, " \"");
    if (s == nullptr)
        return 0;
    char *const last = line + std::strlen(line) - 1;  // the line holds s: it is not empty
    char **const out = argv + firstIndex;

    // The first argument is whatever precedes the first separator, empty or not; a line that
    // opens with a quote starts inside quotes.
    out[0] = line;
    int32_t count = 1;
    bool quoted = *s == '"';
    *s = '\0';
    char *previous = s;

    for (s = NextSeparator(s); s != nullptr; s = NextSeparator(s)) {
        if (s == last) {
            // The last byte ends a non-empty argument whatever the quoting.
            if (s - previous > 1) {
                *s = '\0';
                out[count++] = previous + 1;
            }
            return count;
        }
        if (s == previous + 1) {
            // No text since the last separator: nothing to store, but a quote here opens quoting.
            if (*s == '"' && !quoted)
                quoted = true;
            *s = '\0';
            previous = s;
        } else if (*s == '"' && quoted) {
            quoted = false;
            *s = '\0';
            out[count++] = previous + 1;
            previous = s;
        } else if (*s == ' ' && quoted) {
            continue;  // a space inside quotes belongs to the argument
        } else {
            // A quote right after text ends it like a space and does not open quoting.
            *s = '\0';
            out[count++] = previous + 1;
            previous = s;
        }
    }
    return count;
}
