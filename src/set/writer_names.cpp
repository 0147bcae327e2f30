#include "KN_Tool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "listing.h"
#include "names.h"
#include "writer.h"

// A writer refuses, before it writes a byte, a set whose names would meet files already there:
// a later name would stop the write half-way, and an earlier one would make the set look as if
// it began before its first name. The search mirrors the set check's, so that what the writer
// accepts the check finds nothing wrong with.

namespace {

using kn_names::Name;

// Without a listing, and for letters that are the whole file name, names are looked for this
// many past the last absent one, as the set check does.
constexpr int kLookAhead = 64;

// A counter of letters that is the whole file name (split's xaa) spans every name of its width
// and case ("img" beside xaa): only names near the set belong to it.
bool NearOnly(const Name &set) {
    return set.scheme == kn_names::Scheme::kPlain && set.kind != kn_names::Kind::kDigits &&
           set.head.size() == kn_names::FileNameStart(set) && set.tail.empty();
}

bool Exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The first name stepped to from `from`, forward or back, that `found` answers for, until
// kLookAhead in a row are absent; "" when there is none.
template <typename Found>
std::string Near(const Name &from, bool forward, Found found) {
    Name name = from;
    for (int absent = 0;
         absent < kLookAhead && (forward ? kn_names::Step(name) : kn_names::StepBack(name));) {
        if (found(name))
            return kn_names::PathOf(name);
        ++absent;
    }
    return std::string();
}

std::string ByLstat(const Name &first, const Name &last) {
    const auto exists = [](const Name &name) { return Exists(kn_names::PathOf(name)); };
    std::string after = Near(last, true, exists);
    return after.empty() ? Near(first, false, exists) : after;
}

// What one listing of the directory holds around the set, or false when it cannot be trusted.
struct Around {
    std::unordered_set<std::string> after, before;
};

bool List(const Name &first, const Name &last, Around &around) {
    return kn_names::ReadListing(kn_names::DirectoryOf(first), [&](const dirent *entry) {
        std::string_view counter;
        if (!kn_names::CounterOf(first, entry->d_name, &counter))
            return;
        if (kn_names::Before(first, last.counter, counter))
            around.after.emplace(counter);
        else if (kn_names::Before(first, counter, first.counter))
            around.before.emplace(counter);
    });
}

// The earliest of the counters on set's counter, as a path.
std::string Earliest(const Name &set, const std::unordered_set<std::string> &counters) {
    const std::string *earliest = nullptr;
    for (const std::string &counter : counters)
        if (earliest == nullptr || kn_names::Before(set, counter, *earliest))
            earliest = &counter;
    if (earliest == nullptr)
        return std::string();
    Name name = set;
    name.counter = *earliest;
    return kn_names::PathOf(name);
}

bool EndsInLowerAfterText(std::string_view fileName) {
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (fileName.empty() || !lower(fileName.back()))
        return false;
    for (const char c : fileName)
        if (!lower(c))
            return true;
    return false;
}

// The first name of base in scheme, or "" for a scheme that is unknown or refused.
std::string FirstName(const std::string &base, const std::string &scheme) {
    if (scheme == "split") {
        const std::string_view fileName = std::string_view(base).substr(base.rfind('/') + 1);
        return EndsInLowerAfterText(fileName) ? std::string() : base + "aa";
    }
    if (scheme != "000" && scheme != "001" && scheme != "aa")
        return std::string();
    return base + (base.back() == '.' ? "" : ".") + scheme;
}

// Whether a plain counter of letters is where a set of letters begins: all 'a' (disk.aa), or,
// when the whole file name is the counter (split's xaa, partaa), ending in "aa". Other letters
// read as a later member of a set, but most are a word: an image named disk.dd, disk.raw or
// image would go on as disk.de, disk.rax and imagf, names nobody asking for a set means. Digits
// may begin anywhere (a set can go on from disk.998).
bool BeginsASet(const Name &name) {
    if (name.kind == kn_names::Kind::kDigits)
        return true;
    const std::string &counter = name.counter;
    const char a = name.kind == kn_names::Kind::kLower ? 'a' : 'A';
    if (counter.find_first_not_of(a) == std::string::npos)
        return counter.size() >= 2;
    const bool wholeFileName =
        name.head.size() == kn_names::FileNameStart(name) && name.tail.empty();
    return wholeFileName && counter.size() > 2 && counter[counter.size() - 1] == a &&
           counter[counter.size() - 2] == a;
}

}  // namespace

namespace kn_writer {

bool ReadingOf(const std::string &firstPath, Name *reading) {
    std::vector<Name> readings = kn_names::Readings(firstPath);
    if (readings.empty() || readings.front().scheme == kn_names::Scheme::kOfTotal)
        return false;
    if (readings.front().scheme == kn_names::Scheme::kPlain && !BeginsASet(readings.front()))
        return false;
    *reading = std::move(readings.front());
    return true;
}

std::string ExistingNameOutside(const Name &first, const Name &last) {
    Around around;
    if (!List(first, last, around))
        return ByLstat(first, last);
    if (!NearOnly(first)) {
        const std::string after = Earliest(first, around.after);
        return after.empty() ? Earliest(first, around.before) : after;
    }
    const auto listed = [](const std::unordered_set<std::string> &counters) {
        return [&counters](const Name &name) { return counters.count(name.counter) != 0; };
    };
    const std::string after = Near(last, true, listed(around.after));
    return after.empty() ? Near(first, false, listed(around.before)) : after;
}

}  // namespace kn_writer

extern "C" KN_API char *KNSetWriterFirstName(const char *base, const char *scheme) noexcept {
    if (base == nullptr || scheme == nullptr || base[0] == '\0' ||
        base[std::strlen(base) - 1] == '/') {
        errno = EINVAL;
        return nullptr;
    }
    try {
        const std::string name = FirstName(base, scheme);
        Name reading;
        if (name.empty() || !kn_writer::ReadingOf(name, &reading)) {
            errno = EINVAL;
            return nullptr;
        }
        char *copy = static_cast<char *>(std::calloc(name.size() + 1, 1));
        if (copy == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        std::memcpy(copy, name.c_str(), name.size());
        return copy;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return nullptr;
}
