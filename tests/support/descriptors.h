// Counting the process's open descriptors, to prove that a function leaves none behind.
#pragma once

#include <dirent.h>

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

}  // namespace kn_test
