/*
 * Answers the header's version string as it stood when the library was compiled.
 */
#include "KN_Tool.h"

extern "C" KN_API const char *KNGetVersion(void) noexcept {
    return KN_TOOL_VERSION_STRING;
}
