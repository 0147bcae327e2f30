// Counting the process's open descriptors, and running short of them on purpose.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kn_test {

inline int OpenDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // not the listing's own
}

// For a child process only: lowers the descriptor limit to a little above what is open, then
// takes every descriptor still free but `spare`, which it never gives back. Taking them up to
// the limit keeps this exact where the limit is only emulated (as under valgrind). False when
// fewer than `spare` were free.
inline bool TakeAllDescriptorsBut(int spare) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + spare + 8);
    setrlimit(RLIMIT_NOFILE, &limit);
    int taken[1024], count = 0;
    for (int fd; count < 1024 && (fd = open("/dev/null", O_RDONLY)) >= 0;)
        taken[count++] = fd;
    if (count < spare)
        return false;
    for (int i = 0; i < spare; ++i)
        close(taken[--count]);
    return true;
}

}  // namespace kn_test
