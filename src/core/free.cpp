/*
 * Releases a malloc-family block with the library's own std::free; null does nothing.
 */
#include "KN_Tool.h"

#include <cstdlib>

extern "C" KN_API void KNCallStdFree(void *block) noexcept {
    std::free(block);
}
