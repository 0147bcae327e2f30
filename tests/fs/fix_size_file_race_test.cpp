// KNCreateFixSizeFile against what the system may answer between its look-up and its open: a
// name that turns into a FIFO, a device or a directory once stat has passed it, a regular file
// under a lease (the non-blocking open refused with EWOULDBLOCK), and a file that cannot be cut
// to length. The look-up, the open and ftruncate are interposed (the library's are stat64,
// open64 and ftruncate64 on both ABIs), and the writes counted.
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "support/descriptors.h"
#include "support/interpose.h"
#include "support/temp_dir.h"

namespace {

// - g_hidden: stat of exactly this path answers ENOENT, as if the name came only after it;
// - g_wouldBlock: that many non-blocking opens fail with EWOULDBLOCK, as a lease makes them;
// - g_truncateFails: ftruncate fails with EIO;
// - g_openFlags: the flags of every open while g_recording is set, in order.
std::atomic<const char *> g_hidden{nullptr};
std::atomic<int> g_wouldBlock{0};
std::atomic<bool> g_truncateFails{false};
std::atomic<bool> g_recording{false};
std::vector<int> g_openFlags;
std::vector<size_t> g_writeSizes;  // the bytes each writev call asked for while recording

}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec *parts, int count) {
    static const auto next = KN_TEST_NEXT(writev);
    if (g_recording) {
        size_t bytes = 0;
        for (int i = 0; i < count; ++i)
            bytes += parts[i].iov_len;
        g_writeSizes.push_back(bytes);
    }
    return next(fd, parts, count);
}

extern "C" int stat64(const char *path, struct stat64 *status) noexcept {
    static const auto next = KN_TEST_NEXT(stat64);
    const char *hidden = g_hidden;
    if (hidden != nullptr && std::strcmp(path, hidden) == 0) {
        errno = ENOENT;
        return -1;
    }
    return next(path, status);
}

extern "C" int open64(const char *path, int flags, ...) {
    static const auto next = KN_TEST_NEXT(open64);
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
    if (g_recording)
        g_openFlags.push_back(flags);
    if ((flags & O_NONBLOCK) != 0 && g_wouldBlock > 0) {
        --g_wouldBlock;
        errno = EWOULDBLOCK;
        return -1;
    }
    return next(path, flags, mode);
}

extern "C" int ftruncate64(int fd, off64_t length) noexcept {
    static const auto next = KN_TEST_NEXT(ftruncate64);
    if (g_truncateFails) {
        errno = EIO;
        return -1;
    }
    return next(fd, length);
}

namespace {

// Sets the faults for the scope of one call under test; clears them whatever happens.
class Faults {
public:
    Faults() {
        g_openFlags.clear();
        g_writeSizes.clear();
        g_recording = true;
    }
    ~Faults() {
        g_recording = false;
        g_hidden = nullptr;
        g_wouldBlock = 0;
        g_truncateFails = false;
    }
    Faults(const Faults &) = delete;
    Faults &operator=(const Faults &) = delete;
};

// A name that stat did not find but that the open finds to be something else than a regular
// file: refused with the errno of its kind, and nothing written into it.
TEST(CreateFixSizeFileRace, NameTurnsIntoAnotherKindAfterTheLookUp) {
    kn_test::TempDir dir;
    const std::string fifo = dir / "fifo";
    const std::string directory = dir / "dir";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string path;
        bool reader;  // a reader holds the FIFO open, so that the open itself succeeds
        int error;
    };
    const Case cases[] = {
        {"FIFO without a reader", fifo, false, EINVAL},
        {"FIFO with a reader", fifo, true, EINVAL},
        {"character device", "/dev/null", false, EINVAL},
        {"directory", directory, false, EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int reader = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(c.reader, reader >= 0);
        const int before = kn_test::OpenDescriptors();
        {
            Faults faults;
            g_hidden = c.path.c_str();
            errno = 0;
            EXPECT_EQ(KNCreateFixSizeFile(c.path.c_str(), 4096), -1);
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(kn_test::OpenDescriptors(), before) << "a descriptor left open";
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "bytes written into the FIFO";
            close(reader);
        }
        struct stat status;
        ASSERT_EQ(stat(c.path.c_str(), &status), 0);
        EXPECT_FALSE(S_ISREG(status.st_mode));
    }
}

// A lease refuses the non-blocking open; the file is then opened as usual (blocking until the
// lease is broken) and filled.
TEST(CreateFixSizeFileRace, OpensAgainWhenALeaseRefusesTheNonBlockingOpen) {
    kn_test::TempDir dir;
    const std::string path = dir / "leased";
    kn_test::WriteFile(path, "earlier content, longer than the new one");
    {
        Faults faults;
        g_wouldBlock = 1;
        EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), 7), 0);
        EXPECT_EQ(g_wouldBlock, 0);
        ASSERT_EQ(g_openFlags.size(), 2u);
        EXPECT_NE(g_openFlags[0] & O_NONBLOCK, 0);
        EXPECT_EQ(g_openFlags[1] & O_NONBLOCK, 0);
        EXPECT_NE(g_openFlags[1] & O_CREAT, 0);
    }
    EXPECT_EQ(kn_test::ReadFile(path), std::string(7, '\x01'));
}

// The same for a name that does not exist yet: it is created by the second open.
TEST(CreateFixSizeFileRace, CreatesTheFileWhenTheFirstOpenIsRefused) {
    kn_test::TempDir dir;
    const std::string path = dir / "new";
    {
        Faults faults;
        g_wouldBlock = 1;
        EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), 70000), 0);
    }
    EXPECT_EQ(kn_test::ReadFile(path), std::string(70000, '\x01'));
}

// The bytes go out 1 MiB a call, as a caller's own 1 MiB writes would, and the last call takes
// what is left.
TEST(CreateFixSizeFileRace, WritesOneMebibyteACall) {
    kn_test::TempDir dir;
    const std::string path = dir / "filled";
    constexpr size_t kMiB = 1024 * 1024;
    {
        Faults faults;
        EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), 3 * kMiB + 65537), 0);
        EXPECT_EQ(g_writeSizes, (std::vector<size_t>{kMiB, kMiB, kMiB, 65537}));
    }
    EXPECT_EQ(kn_test::ReadFile(path), std::string(3 * kMiB + 65537, '\x01'));
}

// A file that cannot be cut to length is left as it was, without a byte written, and its
// descriptor closed.
TEST(CreateFixSizeFileRace, LeavesTheFileWhenItCannotBeCut) {
    kn_test::TempDir dir;
    const std::string path = dir / "uncut";
    const std::string content = "content that must stay";
    kn_test::WriteFile(path, content);
    const int before = kn_test::OpenDescriptors();
    {
        Faults faults;
        g_truncateFails = true;
        EXPECT_EQ(KNCreateFixSizeFile(path.c_str(), 3), 0);
    }
    EXPECT_EQ(kn_test::OpenDescriptors(), before) << "a descriptor left open";
    EXPECT_EQ(kn_test::ReadFile(path), content);
}

}  // namespace
