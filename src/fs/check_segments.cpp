/*
 * Checks the caller's arguments and clears both outputs, answering 0, or -1 with errno EINVAL,
 * without touching the file system.
 */
#include "KN_Tool.h"

#include <cerrno>

// Placeholder until the set check lands: reports no problem.
extern "C" KN_API int32_t KNCheckSegments(const char *const *paths, int32_t pathCount,
                                          const int64_t *sizes, KNSegmentProblem **problems,
                                          int32_t *problemCount) noexcept {
    (void)sizes;
    // Outputs are cleared before the arguments are judged, so even a refused call leaves null and
    // 0 in whichever was passed.
    if (problems != nullptr)
        *problems = nullptr;
    if (problemCount != nullptr)
        *problemCount = 0;
    if (paths == nullptr || pathCount < 1 || problems == nullptr || problemCount == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int32_t i = 0; i < pathCount; ++i)
        if (paths[i] == nullptr) {
            errno = EINVAL;
            return -1;
        }
    return 0;
}
