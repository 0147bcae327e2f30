// kn_faultfs itself: it serves the backing files' bytes, and fails exactly the reads it is asked
// to, with the errno it is given, as the kernel reports them to read().
#include "support/faultfs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::string Pattern(size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>(i * 13 + 7));
    return bytes;
}

// One pread through the mount: the bytes, or the errno.
struct ReadResult {
    ssize_t got;
    int error;
    std::string bytes;
};

ReadResult ReadAt(const std::string &path, off_t offset, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {-1, errno, {}};
    std::string buffer(size, '\0');
    errno = 0;
    const ssize_t got = pread(fd, buffer.data(), size, offset);
    const int error = errno;
    close(fd);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return {got, got < 0 ? error : 0, buffer};
}

class FaultFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KN_SKIP_WITHOUT_FAULTFS();
        kn_test::WriteFile(dir_ / "data", bytes_);
    }

    kn_test::TempDir dir_;
    const std::string bytes_ = Pattern(5000);
};

TEST_F(FaultFsTest, MirrorsTheBackingFilesReadOnly) {
    kn_test::FaultFs fs(dir_.path());
    EXPECT_EQ(kn_test::ReadFile(fs.File("data")), bytes_);
    EXPECT_LT(open(fs.File("data").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_LT(open(fs.File("new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
}

struct FaultCase {
    std::vector<std::string> options;
    off_t offset;
    size_t size;
    int error;  // 0: the bytes come
};

const FaultCase faultCases[] = {
    {{"--errno=5", "--from=1000"}, 1000, 10, EIO},
    {{"--errno=5", "--from=1000"}, 990, 20, EIO},  // reaches 1000
    {{"--errno=5", "--from=1000"}, 0, 1000, 0},    // ends just before it
    {{"--errno=5", "--from=1000"}, 4000, 100, EIO},
    {{"--errno=4", "--from=0"}, 0, 1, EINTR},
    {{"--errno=61", "--from=2000"}, 2500, 10, ENODATA},
    {{"--from=0"}, 0, 100, 0},  // no errno: nothing fails
};

TEST_F(FaultFsTest, FailsTheReadsThatReachTheOffset) {
    for (const FaultCase &c : faultCases) {
        const std::string what = ::testing::PrintToString(c.options) + " at " +
                                 std::to_string(c.offset) + "+" + std::to_string(c.size);
        kn_test::FaultFs fs(dir_.path(), c.options);
        const ReadResult result = ReadAt(fs.File("data"), c.offset, c.size);
        if (c.error != 0) {
            EXPECT_EQ(result.got, -1) << what;
            EXPECT_EQ(result.error, c.error) << what;
        } else {
            EXPECT_EQ(result.bytes, bytes_.substr(static_cast<size_t>(c.offset), c.size)) << what;
        }
    }
}

TEST_F(FaultFsTest, FailsOnlyTheFirstReadsWithTimes) {
    kn_test::FaultFs fs(dir_.path(), {"--errno=5", "--from=100", "--times=2"});
    EXPECT_EQ(ReadAt(fs.File("data"), 0, 50).bytes, bytes_.substr(0, 50));  // not counted
    EXPECT_EQ(ReadAt(fs.File("data"), 100, 10).error, EIO);
    EXPECT_EQ(ReadAt(fs.File("data"), 200, 10).error, EIO);
    EXPECT_EQ(ReadAt(fs.File("data"), 100, 10).bytes, bytes_.substr(100, 10));
}

void Interrupted(int) {}

// A held read is answered only when its reader is interrupted, with EINTR; reads before the
// offset go on meanwhile.
TEST_F(FaultFsTest, HoldsTheReadsThatReachTheOffsetUntilInterrupted) {
    kn_test::TempDir marks;
    const std::string held = marks / "held";
    kn_test::FaultFs fs(dir_.path(), {"--hold=" + held, "--from=1000"});
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        struct sigaction action {};
        action.sa_handler = Interrupted;  // no SA_RESTART: the read returns
        sigaction(SIGUSR2, &action, nullptr);
        const ReadResult result = ReadAt(fs.File("data"), 900, 200);
        _exit(result.got == -1 && result.error == EINTR ? 0 : 1);
    }
    ASSERT_TRUE(kn_test::WaitFor([&] { return access(held.c_str(), F_OK) == 0; }));
    EXPECT_EQ(ReadAt(fs.File("data"), 0, 1000).bytes, bytes_.substr(0, 1000));
    int status = 0;
    EXPECT_EQ(waitpid(reader, &status, WNOHANG), 0);  // still held
    ASSERT_EQ(kill(reader, SIGUSR2), 0);
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FaultFsTest, UnmountsOnDestruction) {
    std::string path;
    {
        kn_test::FaultFs fs(dir_.path());
        path = fs.path();
        EXPECT_TRUE(kn_test::IsMounted(path));
    }
    EXPECT_FALSE(kn_test::IsMounted(path));
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // the scratch mount point is gone too
}

}  // namespace
