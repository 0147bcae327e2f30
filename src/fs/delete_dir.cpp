#include "KN_Tool.h"

#include "common/syscall.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

// The walk holds one listing per level, from the starting directory down, and reaches every
// entry through its parent's descriptor. Below the starting directory no name is ever resolved
// through a symbolic link, so swapping a subdirectory for a link while the walk runs cannot lead
// it outside the tree. It keeps its own stack rather than recursing, so that a tree as deep as
// the descriptor limit allows cannot exhaust the thread's stack.

namespace {

struct Level {
    DIR *dir;
    size_t pathLength;  // this directory's path is the first pathLength bytes of the walk's path
    size_t nameOffset;  // where its own name starts in that path (0 for the starting directory)
};

// Whether the walk may start in the directory opened: not when it is the root, however the
// path named it ("/", "//", "/tmp/..", a link to "/"), which is the same object as "/" (what
// rm's --preserve-root asks), nor when that cannot be told. false with errno set.
bool MayWalk(DIR *dir) {
    struct stat opened, root;
    if (fstat(dirfd(dir), &opened) != 0 || stat("/", &root) != 0)
        return false;
    if (opened.st_dev == root.st_dev && opened.st_ino == root.st_ino) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool IsDotOrDotDot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

DIR *OpenSubdirectory(int parentFd, const char *name) {
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return dir;
}

// What remove() does, relative to the parent: unlink, and rmdir when the entry is a directory.
void RemoveEntry(int parentFd, const char *name) {
    if (unlinkat(parentFd, name, 0) != 0 && errno == EISDIR)
        unlinkat(parentFd, name, AT_REMOVEDIR);
}

// How long the error lines wait for an output that takes no byte before they give it up.
constexpr int kOutputPatienceMs = 1000;

// Writes the error lines of one failed walk to the descriptor of stdout. Nothing here may kill
// or stop the host: SIGPIPE is blocked in this thread while the lines are written, and one
// that the writing raised is consumed before the old mask returns (one that was pending before
// stays pending). A line the output refuses (EPIPE, a closed descriptor) is dropped; an output
// that takes no byte for kOutputPatienceMs is given up, and later lines go only as far as it
// takes them at once. Nothing here allocates, since memory may be what ran out.
class FailureLines {
public:
    FailureLines() {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        masked_ = pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask_) == 0;
    }
    ~FailureLines() {
        if (!masked_)
            return;
        const int error = errno;
        if (broken_ && !wasPending_) {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            const timespec now = {0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        errno = error;
    }
    FailureLines(const FailureLines &) = delete;
    FailureLines &operator=(const FailureLines &) = delete;

    // Written to the descriptor itself, never through the C stream: stdio drops what it holds
    // when a write is interrupted. What the host left in the stream goes first, so the order
    // holds; the line goes in one call where the output takes it whole.
    void Print(const std::string &path) {
        if (first_) {
            first_ = false;
            fd_ = fileno(stdout);
            // What the host left in the stream must not be passed by the lines: when it cannot
            // go out (a full pipe nobody drains, a closed one), neither can they.
            if (fd_ >= 0 && __fpending(stdout) != 0 &&
                (!WaitWritable(fd_, patienceMs_) || std::fflush(stdout) != 0)) {
                broken_ = errno == EPIPE;
                fd_ = -1;
            }
        }
        if (fd_ < 0)
            return;
        static const char head[] = "ERROR:delete file for ", tail[] = " fail !\n";
        iovec parts[] = {{const_cast<char *>(head), sizeof head - 1},
                         {const_cast<char *>(path.data()), path.size()},
                         {const_cast<char *>(tail), sizeof tail - 1}};
        int failure = 0;
        if (!WriteFull(fd_, parts, 3, &failure, patienceMs_)) {
            if (failure == EAGAIN)
                patienceMs_ = 0;
            broken_ = broken_ || failure == EPIPE;
        }
    }

private:
    int fd_ = -1;
    bool first_ = true;
    int patienceMs_ = kOutputPatienceMs;
    bool broken_ = false;  // a write met a closed pipe, which raises SIGPIPE
    bool wasPending_ = false;
    bool masked_ = false;
    sigset_t oldMask_;
};

// Ends a failed walk. Each open level is closed deepest first and named in a line, except the
// starting directory; when the failure was that the subdirectory now in path could not be
// listed, that subdirectory is named first. errno stays the failure's.
int32_t Abandon(std::vector<Level> &levels, std::string &path, bool subdirectoryFailed) {
    const int error = errno;
    FailureLines lines;
    if (subdirectoryFailed)
        lines.Print(path);
    while (!levels.empty()) {
        const Level level = levels.back();
        levels.pop_back();
        closedir(level.dir);
        if (!levels.empty()) {
            path.resize(level.pathLength);  // shrinking never allocates
            lines.Print(path);
        }
    }
    errno = error;
    return -1;
}

int32_t Walk(const char *start, std::vector<Level> &levels, std::string &path) {
    for (;;) {
        const Level level = levels.back();
        const dirent *entry = readdir(level.dir);
        if (entry == nullptr) {  // listing exhausted: the directory itself goes last
            closedir(level.dir);
            levels.pop_back();
            if (levels.empty()) {
                rmdir(start);
                return 0;
            }
            path.resize(level.pathLength);
            unlinkat(dirfd(levels.back().dir), path.c_str() + level.nameOffset, AT_REMOVEDIR);
            continue;
        }
        if (IsDotOrDotDot(entry->d_name))
            continue;
        // Only a listed directory is entered; anything else, DT_UNKNOWN included, goes as a file.
        if (entry->d_type != DT_DIR) {
            RemoveEntry(dirfd(level.dir), entry->d_name);
            continue;
        }
        try {
            path.resize(level.pathLength);
            path += '/';
            path += entry->d_name;
            // Room for the new level before its directory is opened: once it is open, the
            // push_back below cannot throw and leave its descriptor without an owner.
            levels.reserve(levels.size() + 1);
        } catch (const std::exception &) {
            errno = ENOMEM;
            return Abandon(levels, path, false);
        }
        DIR *subdirectory = OpenSubdirectory(dirfd(level.dir), entry->d_name);
        if (subdirectory == nullptr) {
            if (errno == ENOENT)  // vanished before its turn: nothing left to remove
                continue;
            return Abandon(levels, path, true);
        }
        levels.push_back({subdirectory, path.size(), level.pathLength + 1});
    }
}

}  // namespace

extern "C" KN_API int32_t KNDeleteDir(const char *path) noexcept {
    if (KNIsStrNullOrEmpty(path)) {
        errno = EINVAL;
        return -1;
    }
    DIR *start = opendir(path);  // the starting path alone is followed when it is a link
    if (start == nullptr)
        return errno == ENOENT ? 0 : -1;
    if (!MayWalk(start)) {
        const int error = errno;
        closedir(start);
        errno = error;
        return -1;
    }
    std::vector<Level> levels;
    std::string walkPath;
    try {
        walkPath = path;
        levels.reserve(16);
        levels.push_back({start, walkPath.size(), 0});
    } catch (const std::exception &) {
        closedir(start);
        errno = ENOMEM;
        return -1;
    }
    return Walk(path, levels, walkPath);
}
