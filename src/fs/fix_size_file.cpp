#include "KN_Tool.h"

#include <cstring>
#include <exception>
#include <fstream>

extern "C" KN_API int32_t KNCreateFixSizeFile(const char *path, uint64_t size) noexcept {
    if (path == nullptr)
        return 0;
    try {
        std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
        char block[64 * 1024];
        std::memset(block, 0x01, sizeof block);
        // Stop at the first failed write: a full disk would otherwise keep the loop busy for
        // every remaining block of a size that may reach 2^64.
        for (uint64_t left = size; left > 0 && out;) {
            const uint64_t chunk = left < sizeof block ? left : sizeof block;
            out.write(block, static_cast<std::streamsize>(chunk));
            left -= chunk;
        }
    } catch (const std::exception &) {  // the stream's buffer could not be allocated
    }
    return 0;
}
