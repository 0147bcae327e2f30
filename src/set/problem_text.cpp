/*
 * Turns a KNSegmentProblem into one line of English. KNSegmentProblemText refuses a null problem
 * and hands TextOf to NewString; TextOf picks the sentence by kind and fills it with fragments
 * from the small helpers. The meaning of count depends on the kind: a number of parts, a size in
 * bytes or the index of a segment.
 */
#include "KN_Tool.h"

#include "common/new_string.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

// The words of the set check's problems, kept here once so that every host and binding shows
// the same line. Numbers are written by hand, never through printf's locale.

namespace {

std::string Quoted(const char *name) {
    // A null name shows as '', since building a std::string from a null pointer is undefined.
    return std::string("'") + (name != nullptr ? name : "") + "'";
}

std::string Number(int64_t value) {
    // The longest int64_t takes 20 characters with its sign, plus the terminator.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%" PRId64, value);
    return digits;
}

std::string Parts(int64_t count) {
    return Number(count) + (count == 1 ? " part" : " parts");
}

// "N bytes", with the binary unit beside it where the size is a whole number of it, or at
// least 1 MiB (one decimal, rounded half up).
std::string Size(int64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const std::string plain = Number(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Negative values leave here too, so the cast to unsigned below sees only positive ones.
    if (bytes < 1024)
        return plain;
    const auto magnitude = static_cast<uint64_t>(bytes);
    int unit = 0;
    // Finds the largest unit that fits at least once. The bound stops at EiB, which also keeps the
    // shift at 60 or less.
    while (unit + 1 < 6 && magnitude >> (10 * (unit + 2)) != 0)
        ++unit;
    const uint64_t scale = uint64_t{1} << (10 * (unit + 1));
    uint64_t whole = magnitude / scale;
    const uint64_t rest = magnitude % scale;
    if (rest == 0)
        return plain + " (" + Number(static_cast<int64_t>(whole)) + " " + units[unit] + ")";
    // 1536 bytes stays without a unit, while 2048 bytes has already returned with (2 KiB).
    if (unit == 0)
        return plain;
    uint64_t tenths = (rest * 10 + scale / 2) / scale;
    // Rounding can fill the last tenth: 2097151 bytes is 1 MiB and 10 tenths, shown as 2.0 MiB.
    if (tenths == 10) {
        ++whole;
        tenths = 0;
    }
    return plain + " (" + Number(static_cast<int64_t>(whole)) + "." +
           Number(static_cast<int64_t>(tenths)) + " " + units[unit] + ")";
}

const char *Article(const char *format) {
    // strchr also finds the terminator, so an empty format needs its own test to get "a".
    return format != nullptr && std::strchr("AEIOU", format[0]) != nullptr && format[0] != '\0'
               ? "an"
               : "a";
}

std::string TextOf(const KNSegmentProblem &problem) {
    const std::string name = Quoted(problem.name);
    switch (problem.kind) {
    case KN_SEGMENT_GAP:
        if (problem.count <= 0)
            return "the set is incomplete: " + name + " is missing";
        return "the set has a gap: " + name + " is missing, and " + Parts(problem.count) +
               (problem.count == 1 ? " follows it" : " follow it");
    case KN_SEGMENT_NOT_FIRST:
        return "the first name given is not the first part of its set: " + Parts(problem.count) +
               (problem.count == 1 ? " comes" : " come") + " before it, from " + name;
    case KN_SEGMENT_SHORT:
        return name + " is shorter than the first part: " + Size(problem.count) + ", not " +
               Size(problem.expected);
    case KN_SEGMENT_ORDER:
        // A negative count means there is no earlier segment to name, so the problem is one of
        // order, not a duplicate.
        if (problem.count >= 0)
            return name + " is given twice, as segments " + Number(problem.count) + " and " +
                   Number(problem.index);
        return name + " does not follow the name before it; the files are used in the order given";
    case KN_SEGMENT_CONTAINER: {
        const char *format = problem.format != nullptr ? problem.format : "unknown";
        return name + " begins as " + Article(format) + " " + format +
               " file, whose parts are not raw slices of the image: its bytes are used as they are";
    }
    case KN_SEGMENT_STRAY:
        // A negative count leaves the size out; zero is still shown, as 0 bytes.
        return name + " is not a part of the set: its name is not on the set's counter" +
               (problem.count >= 0 ? " (" + Size(problem.count) + ")" : std::string());
    default:
        return "a problem of kind " + Number(problem.kind) + " with " + name;
    }
}

}  // namespace

extern "C" KN_API char *KNSegmentProblemText(const KNSegmentProblem *problem) noexcept {
    if (problem == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return NewString([problem] { return TextOf(*problem); });
}
