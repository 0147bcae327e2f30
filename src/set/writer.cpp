#include "KN_Tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/syscall.h"
#include "names.h"
#include "writer.h"

// A segment goes through three states: created (empty), written (bytes in the page cache, sent
// to disk and dropped from the cache every kWindow bytes), complete (fdatasync of its data, an
// fsync of the directory for its name, then its pages dropped and its descriptor closed). Only
// then is the next one created, so the durable bytes are always a prefix of the data, and a
// segment that exists tells that every one before it is complete. The path
// of the current segment is built in a string reserved once, so that writing allocates nothing.

namespace {

using kn_names::Name;

// While a segment is written, its bytes are handed to the disk every kWindow bytes and the
// window before is waited for and dropped from the cache: at most about two windows of a
// writer's data are in the cache at a time, however large the set.
constexpr int64_t kWindow = 8 << 20;

// Room for the counter to widen in the reserved path: a counter grows by one digit per
// power of ten, and there are at most 2^31 - 1 segments.
constexpr size_t kCounterRoom = 32;

struct Failure {
    int error;
};

int SyncData(int fd) {
    return RetryInterrupted([fd] { return fdatasync(fd); });
}

// Makes the directory's entries durable.
int SyncDirectory(const std::string &directory) {
    const int fd = RetryInterrupted(
        [&] { return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    const int synced = RetryInterrupted([fd] { return fsync(fd); });
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

void DropFromCache(int fd, int64_t from, int64_t length) {
    posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

// sync_file_range only schedules and waits for writeback; a file system that has none to offer
// (it answers EINVAL, ESPIPE or ENOSYS) is left to the fdatasync that completes the segment.
bool WriteBack(int fd, int64_t from, int64_t length, unsigned int flags) {
    if (RetryInterrupted([&] {
            return sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(length), flags);
        }) == 0)
        return true;
    return errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP;
}

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

char *Copy(const std::string &text) {
    char *copy = static_cast<char *>(std::calloc(text.size() + 1, 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size());
    return copy;
}

}  // namespace

struct KNSetWriter {
    Name first;             // the reading followed, at the first name
    Name current;           // the name of segment segmentCount - 1
    std::string path;       // the path of current, in reserved room
    std::string directory;  // the set's directory, for its fsync
    int64_t segmentSize = 0;
    int fd = -1;          // the segment being written; -1 once the last one is complete
    int64_t offset = 0;   // bytes in the segment
    int64_t synced = 0;   // of them, durable
    int64_t flushed = 0;  // of them, handed to the disk
    int64_t dropped = 0;  // of them, written back and dropped from the cache
    bool named = false;   // its directory entry is durable
    int64_t written = 0;
    int64_t durable = 0;
    int32_t segmentCount = 0;
    int32_t failedIndex = -1;
    int error = 0;
    mutable Name asked;  // the last name KNSetWriterSegmentName stepped to
    mutable int32_t askedIndex = 0;

    KNSetWriter(const Name &reading, int64_t size)
        : first(reading), current(reading), directory(DirectoryOf(kn_names::PathOf(reading))),
          segmentSize(size), asked(reading) {
        path.reserve(current.head.size() + current.counter.size() + current.tail.size() +
                     current.firstName.size() + kCounterRoom);
        BuildPath();
    }

    void BuildPath() {
        if (current.counter.empty()) {
            path.assign(current.firstName);
            return;
        }
        path.assign(current.head);
        path.append(current.counter);
        path.append(current.tail);
    }

    // Keeps a failure; the durable count stays what it was.
    bool Fail(int failure, int32_t index) {
        error = failure;
        failedIndex = index;
        errno = failure;
        return false;
    }

    // After a failed write in the open segment: the bytes the file system took are made durable
    // if it still can; otherwise, as after a failed sync or writeback, they are cut back to
    // those that are. A sync is never tried again once one has failed: the kernel may have
    // dropped the pages it could not write, and a second fdatasync would answer 0 for them.
    // Bytes of a segment count only under a durable name (synced > 0 implies named).
    bool FailInSegment(int failure, bool dataLost) {
        if (!dataLost && SyncData(fd) == 0 && (named || SyncDirectory(directory) == 0)) {
            named = true;
            synced = offset;
            durable = written;
        } else {
            RetryInterrupted([&] { return ftruncate(fd, static_cast<off_t>(synced)); });
        }
        return Fail(failure, segmentCount - 1);
    }

    // Sends the bytes written since the last window to the disk, and drops the window before
    // once it is on its way, so that the cache and the dirty data stay bounded.
    bool Throttle() {
        if (offset - flushed < kWindow)
            return true;
        if (!WriteBack(fd, flushed, offset - flushed, SYNC_FILE_RANGE_WRITE))
            return FailInSegment(errno, true);
        if (flushed > dropped) {
            if (!WriteBack(fd, dropped, flushed - dropped,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER))
                return FailInSegment(errno, true);
            DropFromCache(fd, dropped, flushed - dropped);
            dropped = flushed;
        }
        flushed = offset;
        return true;
    }

    // The data first, then the directory entry of a segment not yet named durably: on a
    // journalling file system the data's sync commits the new entry too, so that the
    // directory's sync finds nothing left to do.
    bool Sync() {
        if (fd < 0 || (synced == offset && named))
            return true;
        if (synced != offset && SyncData(fd) != 0)
            return FailInSegment(errno, true);
        if (!named && SyncDirectory(directory) != 0)
            return FailInSegment(errno, true);  // durable data under a name that may not be
        named = true;
        synced = offset;
        durable = written;
        return true;
    }

    // Completes the open segment: durable, out of the cache, closed.
    bool Complete() {
        if (!Sync())
            return false;
        DropFromCache(fd, 0, 0);
        const int closed = close(fd);
        fd = -1;
        if (closed != 0 && errno != EINTR)
            return Fail(errno, segmentCount - 1);
        return true;
    }

    // Creates the segment at path as segment segmentCount. The first one's directory entry is
    // made durable at once, so that a set is refused or begun before a byte is written; a later
    // one's when its data is (Sync).
    bool Create() {
        const int created = RetryInterrupted(
            [&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (created < 0)
            return Fail(errno, segmentCount);
        if (segmentCount == 0 && SyncDirectory(directory) != 0) {
            // Ours (O_EXCL) and empty: a set that failed to begin leaves nothing.
            const int failure = errno;
            close(created);
            unlink(path.c_str());
            return Fail(failure, segmentCount);
        }
        fd = created;
        named = segmentCount == 0;
        ++segmentCount;
        offset = synced = flushed = dropped = 0;
        return true;
    }

    // Completes the segment and begins the next one.
    bool Next() {
        if (fd >= 0 && !Complete())
            return false;
        if (segmentCount == INT32_MAX)
            return Fail(EOVERFLOW, segmentCount);
        if (!kn_names::Step(current))
            return Fail(ERANGE, segmentCount);
        BuildPath();
        return Create();
    }

    bool Write(const unsigned char *bytes, size_t length) {
        while (length > 0) {
            if ((fd < 0 || offset == segmentSize) && !Next())
                return false;
            const size_t part = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(length), segmentSize - offset));
            if (written > INT64_MAX - static_cast<int64_t>(part))
                return Fail(EOVERFLOW, segmentCount - 1);
            iovec left = {const_cast<unsigned char *>(bytes), part};
            int failure = 0;
            const bool whole = WriteFull(fd, &left, 1, &failure);
            const size_t moved = whole ? part : part - left.iov_len;
            offset += static_cast<int64_t>(moved);
            written += static_cast<int64_t>(moved);
            if (!whole)
                return FailInSegment(failure, false);
            if (!Throttle())
                return false;
            bytes += part;
            length -= part;
        }
        return true;
    }

    void Status(KNSetWriterStatus *status) const {
        status->written = written;
        status->durable = durable;
        status->segmentCount = segmentCount;
        status->failedIndex = failedIndex;
        status->error = error;
    }
};

namespace {

void SetFailedPath(char **failedPath, const std::string &path) {
    if (failedPath != nullptr && !path.empty())
        *failedPath = Copy(path);
}

// The writer for firstPath, with no segment yet; throws Failure for a name a writer cannot
// follow.
KNSetWriter *NewWriter(const char *firstPath, int64_t segmentSize) {
    Name reading;
    if (!kn_writer::ReadingOf(firstPath, &reading))
        throw Failure{EINVAL};
    KNSetWriter *writer = new KNSetWriter(reading, segmentSize);
    return writer;
}

// Answers a failed opening: the writer released, errno and *failedPath set.
KNSetWriter *Refuse(KNSetWriter *writer, int error, const std::string &path, char **failedPath) {
    SetFailedPath(failedPath, path);  // path may be the writer's own
    if (writer != nullptr && writer->fd >= 0)
        close(writer->fd);
    delete writer;
    errno = error;
    return nullptr;
}

KNSetWriter *Create(const char *firstPath, int64_t segmentSize, char **failedPath) {
    KNSetWriter *writer = NewWriter(firstPath, segmentSize);
    try {
        const std::string existing = kn_writer::ExistingNameOutside(writer->first, writer->first);
        if (!existing.empty())
            return Refuse(writer, EEXIST, existing, failedPath);
    } catch (...) {
        delete writer;
        throw;
    }
    if (!writer->Create())
        return Refuse(writer, writer->error, writer->path, failedPath);
    return writer;
}

// The status of path, which must be a regular file of at least `least` bytes and at most
// `most`; throws the errno that says why it is not.
int64_t SegmentSize(const std::string &path, int64_t least, int64_t most) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        throw Failure{errno};
    if (!S_ISREG(status.st_mode) || status.st_size > most)
        throw Failure{EINVAL};
    if (status.st_size < least)
        throw Failure{ENODATA};
    return static_cast<int64_t>(status.st_size);
}

bool Exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Opens the existing segment at the writer's path, cut to `keep` bytes, durable, as segment
// segmentCount.
bool Reopen(KNSetWriter *writer, int64_t keep) {
    const int fd =
        RetryInterrupted([&] { return open(writer->path.c_str(), O_WRONLY | O_CLOEXEC); });
    if (fd < 0)
        return writer->Fail(errno, writer->segmentCount);
    writer->fd = fd;
    ++writer->segmentCount;
    writer->offset = writer->synced = writer->flushed = writer->dropped = keep;
    if (RetryInterrupted([&] { return ftruncate(fd, static_cast<off_t>(keep)); }) != 0 ||
        lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0 || SyncData(fd) != 0 ||
        SyncDirectory(writer->directory) != 0)
        return writer->Fail(errno, writer->segmentCount - 1);
    DropFromCache(fd, 0, 0);
    writer->named = true;
    return true;
}

// Walks the prefix of a resumed set: every segment before the one that holds the resume point
// must be full size. The writer's current name is then the last of them (the first name when
// there is none), and *next the name after it; false when the names run out there. Throws
// Failure, with the path concerned in *concerned.
bool WalkPrefix(KNSetWriter *writer, int64_t whole, Name *next, std::string *concerned) {
    *next = writer->current;
    for (int64_t index = 0; index < whole; ++index) {
        if (index > 0)
            writer->current = *next;
        writer->BuildPath();
        *concerned = writer->path;
        SegmentSize(writer->path, writer->segmentSize, writer->segmentSize);
        if (!kn_names::Step(*next))
            return index + 1 == whole ? false : throw Failure{ERANGE};
    }
    return true;
}

KNSetWriter *Resume(const char *firstPath, int64_t segmentSize, int64_t length, char **failedPath) {
    KNSetWriter *writer = NewWriter(firstPath, segmentSize);
    const int64_t whole = length / segmentSize, rest = length % segmentSize;
    if (whole >= INT32_MAX)
        return Refuse(writer, EOVERFLOW, std::string(), failedPath);
    std::string concerned;
    try {
        Name next;
        const bool named = WalkPrefix(writer, whole, &next, &concerned);
        if (!named && rest > 0)
            throw Failure{ERANGE};
        const std::string nextPath = named ? kn_names::PathOf(next) : std::string();
        concerned = nextPath.empty() ? concerned : nextPath;
        const bool holds = named && (rest > 0 || Exists(nextPath));
        if (holds)
            SegmentSize(nextPath, rest, segmentSize);
        const Name &last = holds || (named && whole == 0) ? next : writer->current;
        const std::string existing = kn_writer::ExistingNameOutside(writer->first, last);
        if (!existing.empty())
            return Refuse(writer, EEXIST, existing, failedPath);
        writer->segmentCount = static_cast<int32_t>(whole);
        writer->written = writer->durable = length;
        if (holds || whole == 0) {
            writer->current = next;
            writer->BuildPath();
            if (holds ? !Reopen(writer, rest) : !writer->Create())
                return Refuse(writer, writer->error, writer->path, failedPath);
        }
    } catch (const Failure &failure) {
        return Refuse(writer, failure.error, concerned, failedPath);
    } catch (...) {
        delete writer;
        throw;
    }
    return writer;
}

// The bytes of the segments before the last that exists; throws Failure.
int64_t CompleteLength(const char *firstPath, int64_t segmentSize) {
    Name name;
    if (!kn_writer::ReadingOf(firstPath, &name))
        throw Failure{EINVAL};
    int64_t complete = 0;
    std::string path = kn_names::PathOf(name);
    for (bool first = true; Exists(path); first = false) {
        if (!first && complete > INT64_MAX - segmentSize)
            throw Failure{EOVERFLOW};
        complete += first ? 0 : segmentSize;
        const int64_t size = SegmentSize(path, 0, segmentSize);
        if (!kn_names::Step(name))
            break;
        path = kn_names::PathOf(name);
        if (Exists(path) && size < segmentSize)
            throw Failure{ENODATA};
    }
    return complete;
}

}  // namespace

extern "C" KN_API KNSetWriter *KNSetWriterCreate(const char *firstPath, int64_t segmentSize,
                                                 char **failedPath) noexcept {
    if (failedPath != nullptr)
        *failedPath = nullptr;
    if (firstPath == nullptr || segmentSize < 1) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        return Create(firstPath, segmentSize, failedPath);
    } catch (const Failure &failure) {
        errno = failure.error;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return nullptr;
}

extern "C" KN_API KNSetWriter *KNSetWriterResume(const char *firstPath, int64_t segmentSize,
                                                 int64_t length, char **failedPath) noexcept {
    if (failedPath != nullptr)
        *failedPath = nullptr;
    if (firstPath == nullptr || segmentSize < 1 || length < 0) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        return Resume(firstPath, segmentSize, length, failedPath);
    } catch (const Failure &failure) {
        errno = failure.error;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return nullptr;
}

extern "C" KN_API int64_t KNSetWriterCompleteLength(const char *firstPath,
                                                    int64_t segmentSize) noexcept {
    if (firstPath == nullptr || segmentSize < 1) {
        errno = EINVAL;
        return -1;
    }
    try {
        return CompleteLength(firstPath, segmentSize);
    } catch (const Failure &failure) {
        errno = failure.error;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return -1;
}

extern "C" KN_API int32_t KNSetWriterWrite(KNSetWriter *writer, const void *buffer,
                                           uint32_t length) noexcept {
    if (writer == nullptr || (buffer == nullptr && length != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (writer->error != 0) {
        errno = writer->error;
        return -1;
    }
    try {
        return writer->Write(static_cast<const unsigned char *>(buffer), length) ? 0 : -1;
    } catch (const std::exception &) {  // std::bad_alloc of a counter too wide for its room
        writer->Fail(ENOMEM, writer->segmentCount);
    }
    return -1;
}

extern "C" KN_API int32_t KNSetWriterSync(KNSetWriter *writer) noexcept {
    if (writer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (writer->error != 0) {
        errno = writer->error;
        return -1;
    }
    return writer->Sync() ? 0 : -1;
}

extern "C" KN_API int32_t KNSetWriterClose(KNSetWriter *writer,
                                           KNSetWriterStatus *status) noexcept {
    if (writer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    bool done = writer->error == 0;
    if (done && writer->fd >= 0)
        done = writer->Complete();
    if (writer->fd >= 0)
        close(writer->fd);
    if (status != nullptr)
        writer->Status(status);
    const int error = writer->error;
    delete writer;
    if (!done)
        errno = error;
    return done ? 0 : -1;
}

extern "C" KN_API int32_t KNSetWriterGetStatus(const KNSetWriter *writer,
                                               KNSetWriterStatus *status) noexcept {
    if (writer == nullptr || status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    writer->Status(status);
    return 0;
}

extern "C" KN_API char *KNSetWriterSegmentName(const KNSetWriter *writer, int32_t index) noexcept {
    if (writer == nullptr || index < 0) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        if (index < writer->askedIndex) {
            writer->asked = writer->first;
            writer->askedIndex = 0;
        }
        for (; writer->askedIndex < index; ++writer->askedIndex) {
            if (!kn_names::Step(writer->asked)) {
                errno = ERANGE;
                return nullptr;
            }
        }
        char *name = Copy(kn_names::PathOf(writer->asked));
        if (name == nullptr)
            errno = ENOMEM;
        return name;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return nullptr;
}
