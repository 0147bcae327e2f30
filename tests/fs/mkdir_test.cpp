/*
 * Checks KNMkdir through its answer, the errno it leaves and what is then on disk. Success is 0
 * and a directory whose mode follows the process umask; failure is -1 with errno telling the
 * cause.
 */
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

TEST(Mkdir, CreatesWith0755LessTheCreationMask) {
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    // The expected mode is 0755 with the mask's bits cleared: 0257 takes away the owner's write
    // and all of group and other, leaving 0500.
    const Case cases[] = {{0, 0755}, {022, 0755}, {077, 0700}, {0257, 0500}};
    kn_test::TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir / ("made" + std::to_string(c.umask));
        const mode_t previous = umask(c.umask);
        const int32_t result = KNMkdir(path.c_str());
        // The umask belongs to the whole process, so it is put back before any ASSERT can leave
        // the test.
        umask(previous);
        ASSERT_EQ(result, 0) << path;
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << path;
        EXPECT_EQ(status.st_mode & 07777, c.expected) << "umask " << std::oct << c.umask;
    }
}

TEST(Mkdir, FailsWithTheErrorOfMkdir) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "file", "x");
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {dir.path(), EEXIST},           // an existing directory
        {dir / "file", EEXIST},         // an existing file
        {dir / "missing/new", ENOENT},  // only the last component is created
        {"", ENOENT},
    };
    for (const Case &c : cases) {
        // Two rows in turn expect EEXIST; without the reset, a value left by the first could pass
        // for the second.
        errno = 0;
        EXPECT_EQ(KNMkdir(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    EXPECT_EQ(KNIsFileOrDirExists((dir / "missing").c_str()), 0);

    errno = 0;
    EXPECT_EQ(KNMkdir(nullptr), -1);
    EXPECT_EQ(errno, EFAULT);  // what mkdir itself answers for a null path

    // Root may write anywhere: the unprivileged user meets a directory it cannot write.
    const std::string closed = dir / "new";
    EXPECT_EQ(kn_test::RunUnprivileged([&]() -> std::string {
                  errno = 0;
                  const int32_t result = KNMkdir(closed.c_str());
                  return result == -1 && errno == EACCES ? "" : "no EACCES";
              }),
              "");
}

}  // namespace
