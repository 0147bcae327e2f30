#include "KN_Tool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

// A set is walked name by name: the counter at the end of the path is stepped in place and the
// new name looked up. stat costs about 2.4 us a name here, a directory listing about 0.014 us a
// byte of directory (0.4 us an entry), so a large set is best looked up in one listing, but a
// small set in a crowded directory must not pay for listing all of it. The walk therefore asks
// stat until the names found have cost about what reading the whole listing would (the
// directory's size tells), and only then reads it: never much worse than the better way. The
// listing only ever confirms a name: one it does not hold as a plain entry (a link, an unknown
// type, a name it does not show at all) is asked of stat, so the answers are stat's wherever the
// listing is missing or partial.

namespace {

enum class Kind { kNone, kDigits, kLower, kUpper };

// One stat costs about as much as listing this many bytes of directory (180 measured here;
// rounded up, since once the listing is read each further name costs only a lookup in memory).
constexpr int64_t kListingBytesPerStat = 256;

bool IsOfKind(char c, Kind kind) {
    switch (kind) {
    case Kind::kDigits:
        return c >= '0' && c <= '9';
    case Kind::kLower:
        return c >= 'a' && c <= 'z';
    case Kind::kUpper:
        return c >= 'A' && c <= 'Z';
    case Kind::kNone:
        break;
    }
    return false;
}

Kind KindOf(char c) {
    for (const Kind kind : {Kind::kDigits, Kind::kLower, Kind::kUpper})
        if (IsOfKind(c, kind))
            return kind;
    return Kind::kNone;
}

// The counter: the run of one kind that ends the file name (the part after the last '/').
struct Counter {
    size_t start;  // where it begins in the path; the path's end is its end
    Kind kind;
};

Counter FindCounter(const std::string &path, size_t nameStart) {
    if (path.size() == nameStart)
        return {nameStart, Kind::kNone};
    const Kind kind = KindOf(path.back());
    size_t start = path.size();
    while (start > nameStart && IsOfKind(path[start - 1], kind))
        --start;
    return {start, kind};
}

// Steps the counter to the next name, with carry. Digits grow by one place past all nines;
// letters answer false past their last name (all z or all Z).
bool Advance(std::string &path, Counter counter) {
    const char first = counter.kind == Kind::kDigits  ? '0'
                       : counter.kind == Kind::kLower ? 'a'
                                                      : 'A';
    const char last = counter.kind == Kind::kDigits  ? '9'
                      : counter.kind == Kind::kLower ? 'z'
                                                     : 'Z';
    for (size_t i = path.size(); i > counter.start; --i) {
        char &c = path[i - 1];
        if (c != last) {
            ++c;
            return true;
        }
        c = first;
    }
    if (counter.kind != Kind::kDigits)
        return false;
    path.insert(counter.start, 1, '1');
    return true;
}

// A failure of the walk, with its errno.
struct Failure {
    int error;
};

// Whether stat finds path; throws for a failure that does not say the name is absent.
bool StatFinds(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
        return false;
    throw Failure{errno};
}

// The counters of the plain entries of the set's directory whose names are the set's stem
// followed by a counter of the set's kind, once read; nothing before.
class Listing {
public:
    Listing(const std::string &path, size_t nameStart, Counter counter)
        : directory_(nameStart == 0 ? "." : path.substr(0, nameStart)),
          stem_(path, nameStart, counter.start - nameStart), kind_(counter.kind) {}

    // How many names the walk finds by stat before reading the listing is worth its cost.
    size_t Threshold() const {
        struct stat status;
        if (stat(directory_.c_str(), &status) != 0 || status.st_size < 0)
            return SIZE_MAX;
        const int64_t names = status.st_size / kListingBytesPerStat;
        return names < static_cast<int64_t>(INT32_MAX) ? static_cast<size_t>(names) : SIZE_MAX;
    }

    bool Holds(const std::string &path, size_t counterStart) const {
        return complete_ && counters_.count(path.substr(counterStart)) != 0;
    }

    // Reads the whole listing, once; an unlistable directory or a failed listing holds nothing.
    void Read() {
        if (read_)
            return;
        read_ = true;
        DIR *dir = opendir(directory_.c_str());
        if (dir == nullptr)
            return;
        try {
            for (;;) {
                errno = 0;
                const dirent *entry = readdir(dir);
                if (entry == nullptr) {
                    complete_ = errno == 0;  // a listing that failed part-way is never trusted
                    break;
                }
                Keep(entry);
            }
        } catch (...) {
            closedir(dir);
            throw;
        }
        closedir(dir);
        if (!complete_)
            counters_.clear();
    }

private:
    void Keep(const dirent *entry) {
        // A link may dangle and an unknown type may be anything: stat decides those.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            return;
        const char *name = entry->d_name;
        if (std::strncmp(name, stem_.c_str(), stem_.size()) != 0)
            return;
        const char *counter = name + stem_.size();
        if (*counter == '\0')
            return;
        for (const char *c = counter; *c != '\0'; ++c)
            if (!IsOfKind(*c, kind_))
                return;
        counters_.insert(counter);
    }

    std::string directory_, stem_;
    Kind kind_;
    bool read_ = false, complete_ = false;
    std::unordered_set<std::string> counters_;
};

std::vector<std::string> WalkSet(const char *firstPath) {
    std::string path = firstPath;
    std::vector<std::string> set{path};
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const Counter counter = FindCounter(path, nameStart);
    if (counter.kind == Kind::kNone || !Advance(path, counter) || !StatFinds(path))
        return set;  // a set of one opens no listing
    Listing listing(path, nameStart, counter);
    const size_t listAfter = listing.Threshold();
    do {
        if (set.size() == static_cast<size_t>(INT32_MAX))
            throw Failure{EOVERFLOW};  // *count could not hold one more
        set.push_back(path);
        if (set.size() >= listAfter)
            listing.Read();
    } while (Advance(path, counter) && (listing.Holds(path, counter.start) || StatFinds(path)));
    return set;
}

void FreeStrings(char **array, size_t count) {
    for (size_t i = 0; i < count; ++i)
        std::free(array[i]);
    std::free(array);
}

// The set as the caller receives it, every block from calloc; NULL when memory runs out.
char **ToCArray(const std::vector<std::string> &set) {
    char **array = static_cast<char **>(std::calloc(set.size(), sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    for (size_t i = 0; i < set.size(); ++i) {
        array[i] = static_cast<char *>(std::calloc(set[i].size() + 1, 1));
        if (array[i] == nullptr) {
            FreeStrings(array, i);
            return nullptr;
        }
        std::memcpy(array[i], set[i].c_str(), set[i].size());
    }
    return array;
}

}  // namespace

extern "C" KN_API char **KNFindFileSegments(const char *firstPath, int32_t *count) noexcept {
    if (count != nullptr)
        *count = 0;
    if (firstPath == nullptr || count == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat status;
    if (stat(firstPath, &status) != 0)
        return nullptr;  // stat's errno
    try {
        const std::vector<std::string> set = WalkSet(firstPath);
        char **array = ToCArray(set);
        if (array == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        *count = static_cast<int32_t>(set.size());
        return array;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    } catch (const Failure &failure) {
        errno = failure.error;
    }
    return nullptr;
}
