#include "KN_Tool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "listing.h"
#include "names.h"

// A set is walked name by name: the counter of the first name is stepped and each new name
// looked up. A lookup with stat costs a fixed amount a name, a directory listing an amount per
// byte of directory, so a large set is best looked up in one listing, but a small set in a
// crowded directory must not pay for listing all of it. The walk therefore asks stat until the
// names found have cost about what reading the whole listing would (the directory's size
// tells), and only then reads it: never much worse than the better way, and linear in the size
// of the set. The listing only ever confirms a name: one it does not hold as a plain entry (a
// link, an unknown type, a name it does not show at all) is asked of stat, so the answers are
// stat's wherever the listing is missing or partial.

namespace {

using kn_names::Name;

// One stat costs about as much as listing this many bytes of directory (rounded up, since once
// the listing is read each further name costs only a lookup in memory).
constexpr int64_t kListingBytesPerStat = 256;

// A failure of the walk, with its errno and the name whose look-up failed (empty for none).
struct Failure {
    int error;
    std::string path;
};

// Whether stat finds path; throws for a failure that does not say the name is absent.
bool StatFinds(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
        return false;
    throw Failure{errno, path};
}

// The counters of the plain entries of the set's directory that are members of the set, once
// read; nothing before.
class Listing {
public:
    explicit Listing(const Name &set) : set_(set), directory_(kn_names::DirectoryOf(set)) {}

    // How many names the walk finds by stat before reading the listing is worth its cost.
    size_t Threshold() const {
        struct stat status;
        if (stat(directory_.c_str(), &status) != 0 || status.st_size < 0)
            return SIZE_MAX;
        const int64_t names = status.st_size / kListingBytesPerStat;
        return names < static_cast<int64_t>(INT32_MAX) ? static_cast<size_t>(names) : SIZE_MAX;
    }

    bool Holds(const std::string &counter) const {
        return complete_ && counters_.count(counter) != 0;
    }

    // Reads the whole listing, once; an unlistable directory or a failed listing holds nothing.
    void Read() {
        if (read_)
            return;
        read_ = true;
        complete_ = kn_names::ReadListing(directory_, [this](const dirent *entry) { Keep(entry); });
        if (!complete_)
            counters_.clear();
    }

private:
    void Keep(const dirent *entry) {
        // A link may dangle and an unknown type may be anything: stat decides those.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            return;
        std::string_view counter;
        if (kn_names::CounterOf(set_, entry->d_name, &counter) && !counter.empty())
            counters_.emplace(counter);
    }

    const Name set_;  // a copy: the walk steps its own
    std::string directory_;
    bool read_ = false, complete_ = false;
    std::unordered_set<std::string> counters_;
};

// Walks the set on one reading of the first name, from its second member (found).
void Walk(Name name, std::vector<std::string> &set) {
    Listing listing(name);
    const size_t listAfter = listing.Threshold();
    std::string path = kn_names::PathOf(name);
    for (;;) {
        if (set.size() == static_cast<size_t>(INT32_MAX))
            throw Failure{EOVERFLOW, std::string()};  // *count could not hold one more
        set.push_back(path);
        if (set.size() >= listAfter)
            listing.Read();
        if (!kn_names::Step(name))
            return;
        path = kn_names::PathOf(name);
        if (!listing.Holds(name.counter) && !StatFinds(path))
            return;
    }
}

// The set follows the first reading of the first name whose next member exists; a first name
// that is not a regular file, or that no reading continues, is a set of one.
std::vector<std::string> WalkSet(const char *firstPath, const struct stat &first) {
    std::vector<std::string> set{firstPath};
    if (!S_ISREG(first.st_mode))
        return set;
    for (Name name : kn_names::Readings(set[0])) {
        if (kn_names::Step(name) && StatFinds(kn_names::PathOf(name))) {
            Walk(std::move(name), set);
            break;
        }
    }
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

// The name a failure concerns, when it concerns one.
struct Culprit {
    bool named = false;
    std::string path;
};

// Discovery; on failure *culprit (when not null) is the name the failure concerns.
char **FindSegments(const char *firstPath, int32_t *count, Culprit *culprit) {
    if (count != nullptr)
        *count = 0;
    if (firstPath == nullptr || count == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat status;
    if (stat(firstPath, &status) != 0) {
        const int failure = errno;
        if (culprit != nullptr)
            *culprit = Culprit{true, firstPath};
        errno = failure;
        return nullptr;  // stat's errno
    }
    try {
        const std::vector<std::string> set = WalkSet(firstPath, status);
        char **array = ToCArray(set);
        if (array == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        *count = static_cast<int32_t>(set.size());
        return array;
    } catch (const Failure &failure) {
        if (culprit != nullptr && !failure.path.empty())
            *culprit = Culprit{true, failure.path};
        errno = failure.error;
    }
    return nullptr;
}

}  // namespace

extern "C" KN_API char **KNFindFileSegments2(const char *firstPath, int32_t *count,
                                             char **failedPath) noexcept {
    if (failedPath != nullptr)
        *failedPath = nullptr;
    Culprit culprit;
    char **set = nullptr;
    try {
        set = FindSegments(firstPath, count, failedPath != nullptr ? &culprit : nullptr);
    } catch (const std::exception &) {  // std::bad_alloc
        culprit.named = false;
        errno = ENOMEM;
    }
    if (set == nullptr && failedPath != nullptr && culprit.named) {
        const int error = errno;
        *failedPath = strdup(culprit.path.c_str());
        errno = error;
    }
    return set;
}

extern "C" KN_API char **KNFindFileSegments(const char *firstPath, int32_t *count) noexcept {
    return KNFindFileSegments2(firstPath, count, nullptr);
}
