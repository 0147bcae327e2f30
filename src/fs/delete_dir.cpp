#include "KN_Tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Writes every byte, retrying interrupted and partial writes (a full pipe takes a line
// piecemeal) and waiting while a non-blocking descriptor is full.
void WriteAll(int fd, iovec *parts, int count) {
    while (count > 0) {
        const ssize_t wrote = writev(fd, parts, count);
        if (wrote < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready = {fd, POLLOUT, 0};
                poll(&ready, 1, -1);
            } else if (errno != EINTR) {
                return;  // the output is gone (closed, full disk): nothing to tell it
            }
            continue;
        }
        size_t left = static_cast<size_t>(wrote);
        for (; count > 0 && left >= parts->iov_len; ++parts, --count)
            left -= parts->iov_len;
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// Written to the descriptor itself, never through the C stream: stdio drops what it holds when
// a write is interrupted. What the host left in the stream goes first, so the order holds. The
// line is written in one call where the output takes it whole; nothing here allocates, since
// memory may be what ran out. errno is kept for the caller.
void PrintFailure(const std::string &path) {
    const int error = errno;
    std::fflush(stdout);
    static const char head[] = "ERROR:delete file for ", tail[] = " fail !\n";
    iovec parts[] = {{const_cast<char *>(head), sizeof head - 1},
                     {const_cast<char *>(path.data()), path.size()},
                     {const_cast<char *>(tail), sizeof tail - 1}};
    const int fd = fileno(stdout);
    if (fd >= 0)
        WriteAll(fd, parts, 3);
    errno = error;
}

// Ends a failed walk. Each open level is closed deepest first and named in a line, except the
// starting directory; when the failure was that the subdirectory now in path could not be
// listed, that subdirectory is named first. errno stays the failure's.
int32_t Abandon(std::vector<Level> &levels, std::string &path, bool subdirectoryFailed) {
    const int error = errno;
    if (subdirectoryFailed)
        PrintFailure(path);
    while (!levels.empty()) {
        const Level level = levels.back();
        levels.pop_back();
        closedir(level.dir);
        if (!levels.empty()) {
            path.resize(level.pathLength);  // shrinking never allocates
            PrintFailure(path);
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
