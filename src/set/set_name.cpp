#include "KN_Tool.h"

#include "common/new_string.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "names.h"

// A set's name is its first name without the counter: what a host calls the whole image. It
// reads the name as discovery reads it, through the same schemes, so that the two never
// disagree about where a counter is.

namespace {

using kn_names::Name;
using kn_names::Scheme;

bool IsSeparator(char c) {
    return c == '.' || c == '_' || c == '-';
}

std::string WithoutSeparator(std::string head) {
    if (!head.empty() && IsSeparator(head.back()))
        head.pop_back();
    return head;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first segment of an evidence format (x.E01) is named by its extension, which counts on
// in a way of its own (E01 ... E99, EAA ...): the set's name is what comes before it.
bool IsEvidenceFirstSegment(std::string_view extension) {
    std::string upper(extension);
    std::transform(upper.begin(), upper.end(), upper.begin(), Upper);
    for (const char *first : {"E01", "EX01", "L01", "LX01", "S01"})
        if (upper == first)
            return true;
    return false;
}

// How many letters at the end of a counter of letters stand at their first value ("aa" of
// "xaa"): split's first piece ends in them, and other letters ("dd", "raw") are no counter.
size_t FirstLetters(const Name &name) {
    const char first = name.kind == kn_names::Kind::kLower ? 'a' : 'A';
    const size_t kept = name.counter.find_last_not_of(first);
    return kept == std::string::npos ? name.counter.size() : name.counter.size() - kept - 1;
}

// The name a reading gives the set, or "" when the reading has no counter to drop.
std::string NameOf(const Name &name) {
    switch (name.scheme) {
    case Scheme::kVmdkFlat:  // disk-f001.vmdk: the extents of disk-flat.vmdk
        return name.head.substr(0, name.head.size() - 2) + "-flat" + name.tail;
    case Scheme::kVob:  // VTS_01_1.VOB: title VTS_01
    case Scheme::kOfTotal:
        return WithoutSeparator(name.head);
    case Scheme::kIlook:
        return WithoutSeparator(name.head) + name.tail;
    case Scheme::kDmg:
    case Scheme::kBin:
        return name.firstName;
    case Scheme::kPlain:
        break;
    }
    if (name.kind == kn_names::Kind::kDigits)
        return WithoutSeparator(name.head);
    const size_t letters = FirstLetters(name);
    if (letters < 2)
        return std::string();
    return WithoutSeparator(name.head + name.counter.substr(0, name.counter.size() - letters));
}

bool OnlyDots(const std::string &name) {
    return name.find_first_not_of('.') == std::string::npos;
}

std::string SetNameOf(const std::string &fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot != std::string::npos && dot > 0 && IsEvidenceFirstSegment(fileName.substr(dot + 1)) &&
        !OnlyDots(fileName.substr(0, dot)))
        return fileName.substr(0, dot);
    for (const Name &reading : kn_names::Readings(fileName)) {
        const std::string name = NameOf(reading);
        if (name.empty())
            continue;
        return OnlyDots(name) ? fileName : name;
    }
    return fileName;
}

}  // namespace

extern "C" KN_API char *KNSegmentSetName(const char *firstPath) noexcept {
    if (firstPath == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const char *slash = std::strrchr(firstPath, '/');
    const char *fileName = slash == nullptr ? firstPath : slash + 1;
    if (*fileName == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    return NewString([fileName] { return SetNameOf(fileName); });
}
