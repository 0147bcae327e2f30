#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/faultfs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

TEST(CreateFixSizeFile, FillsWithExactlySizeBytesOfOne) {
    // Sizes around the boundaries of the blocks a writer would use.
    const uint64_t sizes[] = {0,
                              1,
                              5,
                              4095,
                              4096,
                              65535,
                              65536,
                              65537,
                              3 * 65536 + 7,
                              (1 << 20) - 1,
                              1 << 20,
                              (1 << 20) + 1,
                              (2 << 20) + 65536 + 3};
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
}

// Root ignores permissions: an unwritable file is tried as an unprivileged user. It stays as it
// was, and the answer is still 0.
TEST(CreateFixSizeFile, AnswersZeroForAFileThatCannotBeWritten) {
    kn_test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "locked";
    kn_test::WriteFile(path, "keep");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(kn_test::RunUnprivileged([&]() -> std::string {
                  const int32_t result = KNCreateFixSizeFile(path.c_str(), 5);
                  return result == 0 ? "" : "answered " + std::to_string(result);
              }),
              "");
    EXPECT_EQ(kn_test::ReadFile(path), "keep");
}

// Anything that exists and is not a regular file is refused at once, untouched: a FIFO, with
// or without a reader, would hold the call or take the bytes; a device would have them written
// into it. A link is followed to what it names.
TEST(CreateFixSizeFile, RefusesWhatIsNotARegularFile) {
    kn_test::TempDir dir;
    const std::string fifo = dir / "fifo", sub = dir / "sub", link = dir / "link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    // A reader on the FIFO: a writer would then be let in and would fill it.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {fifo, EINVAL}, {link, EINVAL}, {sub, EISDIR}, {"/dev/null", EINVAL}, {"/dev/full", EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(KNCreateFixSizeFile(c.path.c_str(), 10), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0);  // no writer came, and nothing is left in the FIFO
    close(reader);
    // Without a reader, the call neither waits nor creates anything in its place.
    errno = 0;
    EXPECT_EQ(KNCreateFixSizeFile(fifo.c_str(), 10), -1);
    EXPECT_EQ(errno, EINVAL);
    struct stat status;
    ASSERT_EQ(stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// A reader waiting in its open of the FIFO is left waiting: opening the FIFO to write, even to
// find out what it is, would let that reader in, to an empty FIFO or to the bytes. The reader
// is a child that reports the first byte it reads: only the test's own "X" is right.
TEST(CreateFixSizeFile, LeavesAReaderThatWaitsInOpenWaiting) {
    kn_test::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        alarm(30);
        const int fd = open(fifo.c_str(), O_RDONLY);
        char byte = 0;
        _exit(fd >= 0 && read(fd, &byte, 1) == 1 && byte == 'X' ? 0 : 1);
    }
    // The child sleeps once it waits in its open. A writer that came would wake it at once (its
    // state is then R): it reads the end of an empty FIFO and exits (Z) without sleeping again.
    const std::string stat = "/proc/" + std::to_string(reader) + "/stat";
    const auto state = [&stat] {
        const std::string fields = kn_test::ReadFile(stat);
        const size_t close = fields.rfind(')');
        return close != std::string::npos && close + 2 < fields.size() ? fields[close + 2] : '?';
    };
    ASSERT_TRUE(kn_test::WaitFor([&] { return state() == 'S'; }));
    errno = 0;
    EXPECT_EQ(KNCreateFixSizeFile(fifo.c_str(), 10), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(kn_test::WaitFor([&] {
        const char now = state();
        return now == 'S' || now == 'Z';
    }));
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(writer, 0) << "the reader had left its open: " << std::strerror(errno);
    if (writer >= 0) {
        EXPECT_EQ(write(writer, "X", 1), 1);
        close(writer);
    } else {
        kill(reader, SIGKILL);
    }
    EXPECT_EQ(kn_test::ExitStatus(reader), writer >= 0 ? 0 : 128 + SIGKILL)
        << "the reader was let in before the test's byte";
}

// A file size limit makes every write past it fail (EFBIG): a writer that went on after the
// first failure would still be writing the blocks of a size near 2^64.
TEST(CreateFixSizeFile, StopsOnceAWriteHasFailed) {
    kn_test::TempDir dir;
    const std::string path = dir / "limited";
    constexpr rlim_t kLimit = 100000;
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return "cannot set the file size limit";
        const int32_t result = KNCreateFixSizeFile(path.c_str(), UINT64_MAX);
        return result == 0 ? "" : "answered " + std::to_string(result);
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(kn_test::ReadFile(path), std::string(kLimit, '\x01'));
}

// The call needs little stack: a host may call it on a thread with a small one.
TEST(CreateFixSizeFile, RunsOnASmallThreadStack) {
    kn_test::TempDir dir;
    const std::string path = dir / "small_stack";
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 32 * 1024), 0);
    struct Call {
        const char *path;
        int32_t result;
    } call = {path.c_str(), 99};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void *argument) -> void * {
                      auto *c = static_cast<Call *>(argument);
                      c->result = KNCreateFixSizeFile(c->path, 200000);
                      return nullptr;
                  },
                  &call),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(kn_test::ReadFile(path), std::string(200000, '\x01'));
}

}  // namespace
