#include "KN_Tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>

extern "C" KN_API int32_t KNIsFileExists(const char *path) noexcept {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return 0;
    std::fclose(file);
    return 1;
}

extern "C" KN_API int32_t KNIsFileOrDirExists(const char *path) noexcept {
    return access(path, F_OK) == 0 ? 1 : 0;
}

extern "C" KN_API int64_t KNGetFileSize(const char *path) noexcept {
    try {
        std::ifstream in(path);
        in.seekg(0, std::ios::end);  // a stream that failed to open stays failed
        if (in.fail())               // failbit or badbit; the end-of-file flag does not matter
            return 0;
        const std::streamoff end = in.tellg();
        return end < 0 ? 0 : static_cast<int64_t>(end);  // -1 would read as a size
    } catch (const std::exception &) {  // the stream's buffer could not be allocated
        return 0;
    }
}

extern "C" KN_API int64_t KNGetFileSize2(const char *path) noexcept {
    struct stat status;
    if (stat(path, &status) != 0)
        return -1;
    return static_cast<int64_t>(status.st_size);
}
