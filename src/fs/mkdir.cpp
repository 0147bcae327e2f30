#include "KN_Tool.h"

#include <sys/stat.h>

#include <cerrno>

extern "C" KN_API int32_t KNMkdir(const char *path) noexcept {
    if (path == nullptr) {
        errno = EFAULT;  // what the kernel answers for a null path
        return -1;
    }
    return mkdir(path, 0755);
}
