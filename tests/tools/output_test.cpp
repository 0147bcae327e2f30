// The hosts' output writer (tools/common/output.h) called directly: the blocks it picks for what
// it writes to, the kernel's copy from a file's position, its end, and the blocks of an ext4
// file allocated ahead of the copy and given back.
#include "common/output.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

namespace {

// A descriptor closed on destruction.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) { EXPECT_GE(fd, 0); }
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    return bytes;
}

int64_t Blocks(int fd) {
    struct stat status;
    EXPECT_EQ(fstat(fd, &status), 0);
    return static_cast<int64_t>(status.st_blocks) * 512;
}

}  // namespace

TEST(Output, SizesItsBlocksForWhatItWritesTo) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "file", "");
    struct Case {
        const char *what;
        int fd;
        size_t block;
        int file, copy;
    };
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const Fd reader(pipeFds[0]), writer(pipeFds[1]);
    const Fd null(open("/dev/null", O_WRONLY)), file(open((dir / "file").c_str(), O_WRONLY)),
        appending(open((dir / "file").c_str(), O_WRONLY | O_APPEND)),
        readOnly(open((dir / "file").c_str(), O_RDONLY));
    const Case cases[] = {
        {"/dev/null", null.get(), KN_OUTPUT_STREAM_BLOCK, 0, 0},
        {"a regular file", file.get(), KN_OUTPUT_FILE_BLOCK, 1, 1},
        {"a file open for appending", appending.get(), KN_OUTPUT_FILE_BLOCK, 1, 0},
        {"a file open for reading", readOnly.get(), KN_OUTPUT_FILE_BLOCK, 1, 0},
    };
    for (const Case &c : cases) {
        struct kn_output out;
        kn_output_open(&out, c.fd);
        EXPECT_EQ(out.block, c.block) << c.what;
        EXPECT_EQ(out.file, c.file) << c.what;
#ifdef KN_HAVE_COPY_FILE_RANGE
        EXPECT_EQ(out.copy, c.copy) << c.what;
#endif
    }
    // A pipe grows (root's pipes always may), and its blocks with it.
    ASSERT_LT(fcntl(writer.get(), F_GETPIPE_SZ), KN_OUTPUT_PIPE_SIZE);
    struct kn_output out;
    kn_output_open(&out, writer.get());
    const int size = fcntl(writer.get(), F_GETPIPE_SZ);
    if (geteuid() == 0) {
        EXPECT_GE(size, KN_OUTPUT_PIPE_SIZE);
    }
    EXPECT_EQ(out.block,
              size >= KN_OUTPUT_PIPE_SIZE ? KN_OUTPUT_PIPE_BLOCK : KN_OUTPUT_STREAM_BLOCK);
    EXPECT_EQ(out.copy, 0);
}

#ifdef KN_HAVE_COPY_FILE_RANGE

// The copy writes at the output's position, from the input's offset, and leaves the input's own
// position alone; writes go on after it.
TEST(Output, CopiesFromAnOffsetToTheFilesPosition) {
    kn_test::TempDir dir;
    const std::string bytes = Pattern(300000);
    kn_test::WriteFile(dir / "in", bytes);
    kn_test::WriteFile(dir / "out", "head");
    const Fd in(open((dir / "in").c_str(), O_RDONLY)), outFd(open((dir / "out").c_str(), O_WRONLY));
    ASSERT_EQ(lseek(outFd.get(), 0, SEEK_END), 4);
    struct kn_output out;
    kn_output_open(&out, outFd.get());
    ASSERT_EQ(out.copy, 1);
    int64_t offset = 1000, copied = 0;
    while (copied < 200000) {
        const int64_t got = kn_output_copy(&out, in.get(), &offset, 200000 - copied);
        ASSERT_GT(got, 0);
        copied += got;
    }
    EXPECT_EQ(offset, 201000);
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 0);
    ASSERT_EQ(kn_output_write(&out, "tail", 4), 0);
    kn_output_close(&out);
    EXPECT_TRUE(kn_test::ReadFile(dir / "out") == "head" + bytes.substr(1000, 200000) + "tail");
}

// An input that ends before the count asked for: the copy gives what there is, then 0, and is
// off from then on.
TEST(Output, StopsCopyingWhereItsInputEnds) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "in", Pattern(5000));
    kn_test::WriteFile(dir / "out", "");
    const Fd in(open((dir / "in").c_str(), O_RDONLY)), outFd(open((dir / "out").c_str(), O_WRONLY));
    struct kn_output out;
    kn_output_open(&out, outFd.get());
    int64_t offset = 0, copied = 0, got;
    while ((got = kn_output_copy(&out, in.get(), &offset, 8000 - copied)) > 0)
        copied += got;
    EXPECT_EQ(copied, 5000);
    EXPECT_EQ(out.copy, 0);
    EXPECT_EQ(kn_output_copy(&out, in.get(), &offset, 100), 0);
    kn_output_close(&out);
}

// On ext4 the copy allocates the file's blocks a window ahead of itself; the size never shows
// them, and closing gives back those past the end.
TEST(Output, GivesBackTheBlocksAllocatedAheadOfTheCopy) {
    kn_test::TempDir dir;
    struct statfs system;
    ASSERT_EQ(statfs(dir.path().c_str(), &system), 0);
    if (system.f_type != 0xEF53)
        GTEST_SKIP() << "blocks are allocated ahead on ext2, ext3 and ext4 only, and " << dir.path()
                     << " lies on another file system";
    const std::string bytes = Pattern(1 << 20);
    kn_test::WriteFile(dir / "in", bytes);
    kn_test::WriteFile(dir / "out", "");
    const Fd in(open((dir / "in").c_str(), O_RDONLY)), outFd(open((dir / "out").c_str(), O_WRONLY));
    struct kn_output out;
    kn_output_open(&out, outFd.get());
    kn_output_reserve(&out, int64_t{100} << 20);  // announced, then cut short
    int64_t offset = 0;
    ASSERT_EQ(kn_output_copy(&out, in.get(), &offset, 1 << 20), 1 << 20);
    EXPECT_GE(Blocks(outFd.get()), int64_t{16} << 20);
    struct stat status;
    ASSERT_EQ(fstat(outFd.get(), &status), 0);
    EXPECT_EQ(status.st_size, 1 << 20);
    kn_output_close(&out);
    EXPECT_LT(Blocks(outFd.get()), int64_t{2} << 20);
    EXPECT_TRUE(kn_test::ReadFile(dir / "out") == bytes);
}

#endif
