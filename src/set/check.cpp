#include "KN_Tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/syscall.h"
#include "listing.h"
#include "names.h"

// The check costs one listing of the set's directory, shared by the gap and the names before the
// first, plus, when the caller has no sizes, one status lookup a name against a descriptor of
// that directory (no walk of the directory part each time). The order is judged from the names
// alone.

namespace {

using kn_names::Name;

// Without a listing, names are looked for this many past the missing one (and past each one
// found), and as many before the first.
constexpr int kLookAhead = 64;

struct Problem {
    int32_t kind;
    int32_t index;
    std::string name;
    const char *format;
    int64_t count;
    int64_t expected;
};

// The directory of the first name: a descriptor to look its names up against.
class Directory {
public:
    explicit Directory(const char *firstPath) {
        const char *slash = std::strrchr(firstPath, '/');
        prefix_ = slash == nullptr
                      ? std::string_view()
                      : std::string_view(firstPath, static_cast<size_t>(slash - firstPath) + 1);
        const std::string path = prefix_.empty() ? std::string(".") : std::string(prefix_);
#ifdef O_PATH
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        fd_ = RetryInterrupted([&] { return open(path.c_str(), flags); });
    }
    ~Directory() {
        if (fd_ >= 0)
            close(fd_);
    }
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    // stat of path, against the descriptor when path lies in this directory.
    bool Stat(const char *path, struct stat *status) const {
        const size_t length = prefix_.size();
        if (fd_ >= 0 && std::string_view(path).substr(0, length) == prefix_ &&
            path[length] != '\0' && std::strchr(path + length, '/') == nullptr)
            return fstatat(fd_, path + length, status, 0) == 0;
        return stat(path, status) == 0;
    }

private:
    std::string_view prefix_;  // the directory part of the first name, its last '/' included
    int fd_ = -1;
};

bool StatFinds(const Directory &directory, const std::string &path) {
    struct stat status;
    return directory.Stat(path.c_str(), &status);
}

// ---- container -------------------------------------------------------------------------------

// How long the check waits for the first bytes of the first segment. A file system that never
// answers (a hung FUSE server, an NFS server gone) holds a read of a regular file however it was
// opened: O_NONBLOCK means nothing there. The read therefore runs on a thread of its own, and the
// check goes on without it once this has passed.
constexpr auto kStartPatience = std::chrono::seconds(1);

// Reads the first bytes of path, in the calling thread; fewer when it holds fewer or cannot be
// read.
size_t ReadStartHere(const char *path, unsigned char *start, size_t size) {
    const int fd = OpenForReadingUntouched(path, true);
    if (fd < 0)
        return 0;
    int failure = 0;
    const size_t got = ReadFull(fd, start, size, &failure);
    close(fd);
    return got;
}

// What the reading thread and the check share; the last of them to let go releases it, so a
// read that ends after the check gave up writes into memory that is still there. The count is
// kept by hand rather than by a shared_ptr: its control block is a polymorphic object, and a
// sanitizer that checks dynamic types needs a spare descriptor to do so, which a host that uses
// every descriptor it may have (a large set) does not hold.
struct StartRead {
    std::atomic<int> holders{1};
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string path;
    unsigned char bytes[8] = {};
    size_t got = 0;
};

void LetGo(StartRead *shared) {
    if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete shared;
}

// Starts the reading thread with every signal blocked in it, so that signals meant for the host
// reach the host's own threads. Throws std::system_error when no thread can be started.
std::thread StartReading(StartRead *shared) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    shared->holders.fetch_add(1, std::memory_order_relaxed);
    try {
        std::thread reader([shared] {
            unsigned char bytes[sizeof shared->bytes];
            const size_t got = ReadStartHere(shared->path.c_str(), bytes, sizeof bytes);
            {
                const std::lock_guard<std::mutex> lock(shared->mutex);
                std::memcpy(shared->bytes, bytes, got);
                shared->got = got;
                shared->finished = true;
                shared->done.notify_all();
            }
            LetGo(shared);
        });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return reader;
    } catch (...) {
        shared->holders.fetch_sub(1, std::memory_order_relaxed);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}

// Waits at most kStartPatience for the reading thread, then copies what it read: a read that
// answers in time is joined, so that the check leaves nothing behind; one that does not is left
// to finish on its own, with 0 bytes taken.
size_t AwaitStart(StartRead *shared, std::thread &reader, unsigned char *start, size_t size) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, kStartPatience, [shared] { return shared->finished; })) {
        lock.unlock();
        reader.detach();
        return 0;
    }
    const size_t got = std::min(shared->got, size);
    std::memcpy(start, shared->bytes, got);
    lock.unlock();
    reader.join();
    return got;
}

// Reads the first bytes of path (at most 8), waiting at most kStartPatience for them; fewer
// when it holds fewer, cannot be read or does not answer in time. Where no thread can be
// started, the read is made here.
size_t ReadStart(const char *path, unsigned char *start, size_t size) {
    auto *shared = new StartRead;
    size = std::min(size, sizeof shared->bytes);
    size_t got = 0;
    try {
        shared->path = path;
        std::thread reader = StartReading(shared);
        got = AwaitStart(shared, reader, start, size);
    } catch (const std::system_error &) {
        got = ReadStartHere(path, start, size);
    } catch (...) {
        LetGo(shared);
        throw;
    }
    LetGo(shared);
    return got;
}

bool HasExtensionS01(const char *path) {
    const size_t length = std::strlen(path);
    return length >= 4 && path[length - 4] == '.' && (path[length - 3] | 0x20) == 's' &&
           path[length - 2] == '0' && path[length - 1] == '1';
}

// The format whose segment begins with start, or NULL for raw bytes.
const char *ContainerFormat(const char *path, const unsigned char *start, size_t size) {
    struct Signature {
        const char *bytes;
        size_t size;
        const char *format;
    };
    static const Signature signatures[] = {
        {"EVF\x09\x0d\x0a\xff\x00", 8, "EWF"},  // E01 (and SMART's .s01, told by its name)
        {"LVF\x09\x0d\x0a\xff\x00", 8, "EWF"},  // L01
        {"EVF2\x0d\x0a\x81\x00", 8, "EWF"},     // Ex01
        {"LEF2\x0d\x0a\x81\x00", 8, "EWF"},     // Lx01
        {"AFF10\x0d\x0a\x00", 8, "AFF"},
        {"KDMV", 4, "VMDK"},         // a sparse extent
        {"Rar!\x1a\x07", 6, "RAR"},  // RAR 1.5 to 4 and RAR 5 volumes
        {"PK\x07\x08", 4, "ZIP"},    // the first part of a split archive
    };
    for (const Signature &signature : signatures) {
        if (size < signature.size || std::memcmp(start, signature.bytes, signature.size) != 0)
            continue;
        if (signature.bytes[0] == 'E' && signature.bytes[3] == '\x09' && HasExtensionS01(path))
            return "SMART";
        return signature.format;
    }
    return nullptr;
}

void CheckContainer(const char *path, std::vector<Problem> &problems) {
    unsigned char start[8];
    const char *format = ContainerFormat(path, start, ReadStart(path, start, sizeof start));
    if (format != nullptr)
        problems.push_back({KN_SEGMENT_CONTAINER, 0, path, format, 0, 0});
}

// ---- order -----------------------------------------------------------------------------------

// Letters count only behind other text in the file name: names made of letters alone, such as
// "one" and "two", are no set when given by hand.
bool LettersAlone(const Name &name) {
    return name.scheme == kn_names::Scheme::kPlain && name.kind != kn_names::Kind::kDigits &&
           name.head.size() == kn_names::FileNameStart(name);
}

// Whether next, read as next, is out of order after previous: on one of previous's counters
// and not its next member. Names on no common counter are never out of order.
bool OutOfOrder(const std::vector<Name> &previous, const std::vector<Name> &next) {
    bool related = false;
    for (const Name &reading : previous) {
        Name stepped = reading;
        if (LettersAlone(reading) || !kn_names::Step(stepped))
            continue;
        for (const Name &candidate : next) {
            if (!kn_names::SameCounter(candidate, reading) ||
                (reading.kind != kn_names::Kind::kDigits &&
                 candidate.counter.size() != reading.counter.size()))
                continue;
            if (candidate.counter == stepped.counter)
                return false;
            related = true;
        }
    }
    return related;
}

// Whether path is name, compared in its parts.
bool Is(const Name &name, std::string_view path) {
    if (name.counter.empty())
        return path == name.firstName;
    const size_t head = name.head.size(), counter = name.counter.size();
    return path.size() == head + counter + name.tail.size() && path.substr(0, head) == name.head &&
           path.substr(head, counter) == name.counter && path.substr(head + counter) == name.tail;
}

// Whether candidate stands on reading's counter: the same scheme, head and tail, and for
// letters, which never widen, the same width.
bool OnCounter(const Name &reading, const Name &candidate) {
    return kn_names::SameCounter(candidate, reading) &&
           (reading.kind == kn_names::Kind::kDigits ||
            candidate.counter.size() == reading.counter.size());
}

bool AnyOnCounter(const Name &reading, const std::vector<Name> &readings) {
    return std::any_of(readings.begin(), readings.end(),
                       [&reading](const Name &candidate) { return OnCounter(reading, candidate); });
}

// The names of the list that are no part of the set. The set counts on the reading that most
// other names of the list stand on, among the readings of its first two names (a glob may sort
// a stray first: disk.log before disk.raw.000); the first name's wins a tie, and letters alone
// are no counter. A name that stands on no reading of it is a stray a glob or a hand took in.
// Where no other name stands on such a reading, the list is no set on a counter and nothing is a
// stray (the answer is empty).
std::vector<bool> FindStrays(const char *const *paths, int32_t pathCount) {
    std::vector<bool> strays;
    std::vector<std::vector<Name>> readings;
    readings.reserve(static_cast<size_t>(pathCount));
    for (int32_t i = 0; i < pathCount; ++i)
        readings.push_back(kn_names::Readings(paths[i]));
    const Name *counter = nullptr;
    int32_t most = 0;
    for (int32_t owner = 0; owner < std::min<int32_t>(pathCount, 2); ++owner) {
        for (const Name &reading : readings[static_cast<size_t>(owner)]) {
            if (LettersAlone(reading))
                continue;
            int32_t on = 0;
            for (int32_t i = 0; i < pathCount; ++i)
                on += i != owner && AnyOnCounter(reading, readings[static_cast<size_t>(i)]) ? 1 : 0;
            if (on > most) {
                most = on;
                counter = &reading;
            }
        }
    }
    if (counter == nullptr)
        return strays;
    strays.assign(static_cast<size_t>(pathCount), false);
    for (int32_t i = 0; i < pathCount; ++i)
        strays[static_cast<size_t>(i)] = !AnyOnCounter(*counter, readings[static_cast<size_t>(i)]);
    return strays;
}

// How a list counts on: the reading of the first name on which every later name that is part of
// the set is the next one, as discovery finds them, and that reading stepped to the last name;
// and which names are parts of the set (the others are strays), in order.
struct Counting {
    bool countsOn = false;
    Name first, last;
    std::vector<int32_t> parts;
};

// What a walk over the parts of a list found: whether they count on, and on which reading, and
// the parts that do not follow the part before them.
struct Walked {
    bool countsOn = false;
    Name first, last;
    std::vector<int32_t> outOfOrder;
};

// Walks the parts once, stepping the readings of the first part that it has followed so far; a
// pair that no such reading steps through is judged from both names' readings, between
// neighbours in the list only (a part after a stray is judged by nothing before it, as a stray
// is by nothing).
Walked WalkParts(const char *const *paths, const std::vector<int32_t> &parts) {
    const std::vector<Name> firsts = kn_names::Readings(paths[parts[0]]);
    std::vector<std::pair<size_t, Name>> followed;  // a reading of the first part, stepped on
    for (size_t k = 0; k < firsts.size(); ++k)
        followed.emplace_back(k, firsts[k]);
    Walked walked;
    bool countsOn = !firsts.empty();
    for (size_t part = 1; part < parts.size(); ++part) {
        const int32_t i = parts[part], previous = parts[part - 1];
        const auto misses = [path = std::string_view(paths[i])](std::pair<size_t, Name> &reading) {
            return !kn_names::Step(reading.second) || !Is(reading.second, path);
        };
        followed.erase(std::remove_if(followed.begin(), followed.end(), misses), followed.end());
        if (!followed.empty())
            continue;
        countsOn = false;
        std::vector<Name> next = kn_names::Readings(paths[i]);
        if (previous == i - 1 && OutOfOrder(kn_names::Readings(paths[previous]), next))
            walked.outOfOrder.push_back(i);
        for (Name &reading : next)
            followed.emplace_back(0, std::move(reading));
    }
    if (countsOn) {
        walked.countsOn = true;
        walked.first = firsts[followed.front().first];
        walked.last = followed.front().second;
    }
    return walked;
}

// A list that counts on holds no stray and no name twice, which is what discovery finds, so the
// names' readings are made only for a list that does not: its strays are set aside and the
// parts walked again without them.
Counting CheckOrder(const char *const *paths, int32_t pathCount, std::vector<Problem> &problems) {
    Counting counting;
    for (int32_t i = 0; i < pathCount; ++i)
        counting.parts.push_back(i);
    Walked walked = WalkParts(paths, counting.parts);
    if (!walked.countsOn) {
        const std::vector<bool> strays = FindStrays(paths, pathCount);
        if (!strays.empty() && std::find(strays.begin(), strays.end(), true) != strays.end()) {
            counting.parts.clear();
            for (int32_t i = 0; i < pathCount; ++i) {
                if (strays[static_cast<size_t>(i)])
                    problems.push_back({KN_SEGMENT_STRAY, i, paths[i], nullptr, -1, 0});
                else
                    counting.parts.push_back(i);
            }
            walked = WalkParts(paths, counting.parts);
        }
    }
    counting.countsOn = walked.countsOn;
    counting.first = walked.first;
    counting.last = walked.last;
    if (counting.countsOn && counting.parts.size() == static_cast<size_t>(pathCount))
        return counting;
    std::unordered_map<std::string_view, int32_t> seen;
    seen.reserve(static_cast<size_t>(pathCount));
    auto late = walked.outOfOrder.begin();
    for (int32_t i = 0; i < pathCount; ++i) {
        const auto given = seen.emplace(paths[i], i);
        const bool follows = late == walked.outOfOrder.end() || *late != i;
        if (!follows)
            ++late;
        if (!given.second)
            problems.push_back({KN_SEGMENT_ORDER, i, paths[i], nullptr, given.first->second, 0});
        else if (!follows)
            problems.push_back({KN_SEGMENT_ORDER, i, paths[i], nullptr, -1, 0});
    }
    return counting;
}

// ---- short part ------------------------------------------------------------------------------

// The size of part i: the caller's, or its status's when it is a regular file; -1 unknown.
int64_t SizeOf(const char *const *paths, const int64_t *given, int32_t i,
               const Directory &directory) {
    if (given != nullptr)
        return given[i];
    struct stat status;
    if (directory.Stat(paths[i], &status) && S_ISREG(status.st_mode))
        return static_cast<int64_t>(status.st_size);
    return -1;
}

// Every part but the last is as long as the first at least. A stray is no part, so the part
// before it may be the set's last; the stray is told with its size instead (SizeStrays).
void CheckSizes(const char *const *paths, const int64_t *given, int64_t firstSize,
                const std::vector<int32_t> &parts, const Directory &directory,
                std::vector<Problem> &problems) {
    for (size_t part = 1; part + 1 < parts.size(); ++part) {
        const int32_t i = parts[part];
        const int64_t size = SizeOf(paths, given, i, directory);
        if (size >= 0 && size < firstSize)
            problems.push_back({KN_SEGMENT_SHORT, i, paths[i], nullptr, size, firstSize});
    }
}

// A stray is told with its size beside the first part's.
void SizeStrays(const char *const *paths, const int64_t *given, int64_t firstSize,
                const Directory &directory, std::vector<Problem> &problems) {
    for (Problem &problem : problems) {
        if (problem.kind != KN_SEGMENT_STRAY)
            continue;
        problem.count = SizeOf(paths, given, problem.index, directory);
        problem.expected = firstSize;
    }
}

// ---- gap and names before the first ----------------------------------------------------------

// What the directory holds on the set's counter around the list.
struct Around {
    bool missingExists = false;  // the name past the last is there after all
    int64_t after = 0;           // names past the missing one
    int64_t before = 0;          // names before the first
    std::string earliest;        // the counter of the earliest of them
};

// Whether the entry is there when stat is asked: a link may dangle, an unknown type be anything.
bool EntryExists(const dirent *entry, const Directory &directory, const std::string &head) {
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
        return true;
    const std::string path = head.substr(0, head.rfind('/') + 1) + entry->d_name;
    return StatFinds(directory, path);
}

// A counter of letters that is the whole file name (split's xaa) spans every name of its width
// and case, so "img" beside it is on the same counter: names near the set belong to it, names
// far off are other files. For such a counter the listing answers only what stat would, the
// names stepped to from the set until kLookAhead in a row are absent; any other counter has a
// head or tail of its own, and any name on it counts.
void Near(const Name &from, bool forward, const std::unordered_set<std::string> &listed,
          Around &around) {
    Name name = from;
    for (int absent = 0;
         absent < kLookAhead && (forward ? kn_names::Step(name) : kn_names::StepBack(name));) {
        if (listed.count(name.counter) == 0) {
            ++absent;
            continue;
        }
        absent = 0;
        if (forward) {
            ++around.after;
        } else {
            ++around.before;
            around.earliest = name.counter;
        }
    }
}

bool ListAround(const Name &set, const Name *missing, const Directory &directory, Around &around) {
    const bool nearOnly = set.kind != kn_names::Kind::kDigits &&
                          set.head.size() == kn_names::FileNameStart(set) && set.tail.empty();
    std::unordered_set<std::string> listedAfter, listedBefore;
    const auto keep = [&](const dirent *entry) {
        std::string_view counter;
        if (!kn_names::CounterOf(set, entry->d_name, &counter))
            return;
        const bool isMissing = missing != nullptr && counter == missing->counter;
        const bool isAfter = missing != nullptr && kn_names::Before(set, missing->counter, counter);
        const bool isBefore = kn_names::Before(set, counter, set.counter);
        if (!(isMissing || isAfter || isBefore) || !EntryExists(entry, directory, set.head))
            return;
        around.missingExists = around.missingExists || isMissing;
        if (nearOnly) {
            if (isAfter)
                listedAfter.emplace(counter);
            if (isBefore)
                listedBefore.emplace(counter);
            return;
        }
        around.after += isAfter ? 1 : 0;
        if (isBefore) {
            ++around.before;
            if (around.before == 1 || kn_names::Before(set, counter, around.earliest))
                around.earliest = std::string(counter);
        }
    };
    const bool complete = kn_names::ReadListing(kn_names::DirectoryOf(set), keep);
    if (!complete) {
        around = Around();
        return false;
    }
    if (nearOnly) {
        if (missing != nullptr && !around.missingExists)
            Near(*missing, true, listedAfter, around);
        Near(set, false, listedBefore, around);
    }
    return true;
}

// Without a listing: the names past the missing one asked of stat, until kLookAhead in a row
// are absent.
void LookAhead(const Name &missing, const Directory &directory, Around &around) {
    around.missingExists = StatFinds(directory, kn_names::PathOf(missing));
    if (around.missingExists)
        return;
    Name name = missing;
    for (int absent = 0; absent < kLookAhead && kn_names::Step(name);) {
        if (StatFinds(directory, kn_names::PathOf(name))) {
            ++around.after;
            absent = 0;
        } else {
            ++absent;
        }
    }
}

// Without a listing: the names before the first asked of stat, until kLookAhead in a row are
// absent.
void LookBehind(const Name &first, const Directory &directory, Around &around) {
    Name name = first;
    for (int absent = 0; absent < kLookAhead && kn_names::StepBack(name);) {
        if (StatFinds(directory, kn_names::PathOf(name))) {
            ++around.before;
            around.earliest = name.counter;
            absent = 0;
        } else {
            ++absent;
        }
    }
}

void CheckAround(int32_t pathCount, const Counting &counting, const Directory &directory,
                 std::vector<Problem> &problems) {
    if (!counting.countsOn)
        return;
    const Name *set = &counting.first;
    Name missing = counting.last;
    const bool hasMissing = kn_names::Step(missing);
    Around around;
    if (!ListAround(*set, hasMissing ? &missing : nullptr, directory, around)) {
        if (hasMissing)
            LookAhead(missing, directory, around);
        LookBehind(*set, directory, around);
    }
    if (hasMissing && !around.missingExists &&
        (around.after > 0 || set->scheme == kn_names::Scheme::kOfTotal))
        problems.push_back(
            {KN_SEGMENT_GAP, pathCount, kn_names::PathOf(missing), nullptr, around.after, 0});
    if (around.before > 0) {
        Name earliest = *set;
        earliest.counter = around.earliest;
        problems.push_back({KN_SEGMENT_NOT_FIRST, counting.parts[0], kn_names::PathOf(earliest),
                            nullptr, around.before, 0});
    }
}

// ---- the result ------------------------------------------------------------------------------

// The problems as one block: the array, then every string.
KNSegmentProblem *Pack(const std::vector<Problem> &problems) {
    size_t bytes = problems.size() * sizeof(KNSegmentProblem);
    for (const Problem &problem : problems) {
        const size_t strings = problem.name.size() + 1 +
                               (problem.format != nullptr ? std::strlen(problem.format) + 1 : 0);
        if (strings > SIZE_MAX - bytes)
            return nullptr;
        bytes += strings;
    }
    auto *array = static_cast<KNSegmentProblem *>(std::calloc(1, bytes));
    if (array == nullptr)
        return nullptr;
    char *text = reinterpret_cast<char *>(array + problems.size());
    const auto keep = [&text](const char *from, size_t size) {
        char *kept = text;
        std::memcpy(kept, from, size);
        text += size + 1;
        return kept;
    };
    for (size_t i = 0; i < problems.size(); ++i) {
        const Problem &problem = problems[i];
        KNSegmentProblem &out = array[i];
        out.kind = problem.kind;
        out.index = problem.index;
        out.name = keep(problem.name.c_str(), problem.name.size());
        out.format =
            problem.format != nullptr ? keep(problem.format, std::strlen(problem.format)) : nullptr;
        out.count = problem.count;
        out.expected = problem.expected;
    }
    return array;
}

std::vector<Problem> Check(const char *const *paths, int32_t pathCount, const int64_t *sizes) {
    std::vector<Problem> problems;
    const Directory directory(paths[0]);
    struct stat first;
    bool found = directory.Stat(paths[0], &first);
    if (found && (S_ISREG(first.st_mode) || S_ISBLK(first.st_mode)))
        CheckContainer(paths[0], problems);
    const Counting counting = CheckOrder(paths, pathCount, problems);
    // The first part is the first name but where a stray comes before it.
    const int32_t firstPart = counting.parts[0];
    if (firstPart != 0)
        found = directory.Stat(paths[firstPart], &first);
    // Anything but a regular file is read alone: there is no set around it to look at.
    const bool regular = found && S_ISREG(first.st_mode);
    const int64_t firstSize = sizes != nullptr ? sizes[firstPart]
                              : regular        ? static_cast<int64_t>(first.st_size)
                                               : -1;
    SizeStrays(paths, sizes, firstSize, directory, problems);
    if (regular) {
        CheckSizes(paths, sizes, firstSize, counting.parts, directory, problems);
        CheckAround(pathCount, counting, directory, problems);
    }
    std::stable_sort(problems.begin(), problems.end(), [](const Problem &a, const Problem &b) {
        return a.index != b.index ? a.index < b.index : a.kind < b.kind;
    });
    return problems;
}

}  // namespace

extern "C" KN_API int32_t KNCheckSegments(const char *const *paths, int32_t pathCount,
                                          const int64_t *sizes, KNSegmentProblem **problems,
                                          int32_t *problemCount) noexcept {
    if (problems != nullptr)
        *problems = nullptr;
    if (problemCount != nullptr)
        *problemCount = 0;
    if (paths == nullptr || pathCount < 1 || problems == nullptr || problemCount == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int32_t i = 0; i < pathCount; ++i)
        if (paths[i] == nullptr) {
            errno = EINVAL;
            return -1;
        }
    const int saved = errno;
    try {
        const std::vector<Problem> found = Check(paths, pathCount, sizes);
        if (found.size() > static_cast<size_t>(INT32_MAX)) {
            errno = EOVERFLOW;
            return -1;
        }
        if (found.empty()) {
            errno = saved;
            return 0;
        }
        KNSegmentProblem *array = Pack(found);
        if (array == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *problems = array;
        *problemCount = static_cast<int32_t>(found.size());
        errno = saved;
        return 0;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return -1;
}
