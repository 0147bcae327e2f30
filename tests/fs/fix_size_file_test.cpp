#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(CreateFixSizeFile, FillsWithExactlySizeBytesOfOne) {
    // Sizes around the boundaries of the blocks a writer would use.
    const uint64_t sizes[] = {0, 1, 5, 4095, 4096, 65535, 65536, 65537, 3 * 65536 + 7, 1 << 20};
    kn_test::TempDir dir;
    for (const uint64_t size : sizes) {
        const std::string path = dir / ("fill" + std::to_string(size));
        EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), size), 0);
        const std::string content = kn_test::ReadFile(path);
        EXPECT_EQ(content, std::string(size, '\x01')) << "size " << size;
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_GE(static_cast<uint64_t>(status.st_blocks) * 512, size) << "sparse at " << size;
    }
}

TEST(CreateFixSizeFile, ReplacesTheContentOfAnExistingFile) {
    struct Case {
        std::string before;
        uint64_t size;
    };
    const Case cases[] = {{"a longer existing content", 5}, {"abc", 0}, {"ab", 8}};
    kn_test::TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir / "existing";
        kn_test::WriteFile(path, c.before);
        EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), c.size), 0);
        EXPECT_EQ(kn_test::ReadFile(path), std::string(c.size, '\x01')) << c.before;
    }
}

TEST(CreateFixSizeFile, AnswersZeroWhenTheFileCannotBeCreated) {
    kn_test::TempDir dir;
    const std::string path = dir / "missing/file";
    EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), 5), 0);
    EXPECT_EQ(KNIsFileOrDirExists(path.c_str()), 0);
    EXPECT_EQ(KNCreateFixSizeFile(dir.path().c_str(), 5), 0);  // a directory is left alone
}

// Every write to /dev/full fails: a writer that went on after the first failure would still be
// writing the blocks of a size near 2^64.
TEST(CreateFixSizeFile, StopsOnceAWriteHasFailed) {
    if (KNIsFileOrDirExists("/dev/full") == 0)
        GTEST_SKIP() << "no /dev/full on this system";
    EXPECT_EQ(KNCreateFixSizeFile("/dev/full", UINT64_MAX), 0);
}

}  // namespace
