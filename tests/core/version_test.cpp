// The runtime version: what the loaded library says of itself, beside what the header said when
// this program was built.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "KN_Tool.h"

namespace {

TEST(Version, IsTheHeadersVersionAsMajorMinorPatch) {
    const char *version = KNGetVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, KN_TOOL_VERSION_STRING);
    const std::string fromMacros = std::to_string(KN_TOOL_VERSION_MAJOR) + "." +
                                   std::to_string(KN_TOOL_VERSION_MINOR) + "." +
                                   std::to_string(KN_TOOL_VERSION_PATCH);
    EXPECT_EQ(fromMacros, version);
    // A static string: the same block on every call, never to be released.
    EXPECT_EQ(KNGetVersion(), version);
}

// The shared object this process loaded is named libKN_Tool.so.<version> once its links are
// resolved: the version it reports is the one it was built and installed as.
TEST(Version, IsTheVersionOfTheLoadedLibraryFile) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&KNGetVersion), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    char *resolved = realpath(info.dli_fname, nullptr);
    ASSERT_NE(resolved, nullptr) << info.dli_fname;
    const std::string file = resolved;
    free(resolved);
    const std::string suffix = std::string("/libKN_Tool.so.") + KNGetVersion();
    ASSERT_GE(file.size(), suffix.size()) << file;
    EXPECT_EQ(file.substr(file.size() - suffix.size()), suffix) << file;
    char *built = realpath(KN_LIBRARY_FILE, nullptr);
    ASSERT_NE(built, nullptr) << KN_LIBRARY_FILE;
    EXPECT_EQ(file, built);
    free(built);
}

}  // namespace
