/*
 * Creates one directory, its mode 0755 narrowed by the umask.
 */
#include "KN_Tool.h"

#include <sys/stat.h>

extern "C" KN_API int32_t KNMkdir(const char *path) noexcept {
    return mkdir(path, 0755);
}
