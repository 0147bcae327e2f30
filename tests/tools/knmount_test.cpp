// knmount driven as a process: the mounted file's bytes, name and attributes, parallel readers,
// a real file system image, read errors, refused writes, the ways a mount ends, and the errors
// it reports before mounting.
#include "support/faultfs.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kn_test::FuseServer;
using kn_test::ProcessResult;
using kn_test::RunProcess;

namespace {

// KNMOUNT_FILE is a macro that must expand to a string, the path of the program under test. The
// tests start that program as a separate process, so they see just its exit status, its output and
// the mount, not its internals.
const std::string kKnmount = KNMOUNT_FILE;

// The generator is seeded with a fixed number, so the same size and seed give the same bytes in
// every run and a failure can be repeated. Each byte is the low eight bits of one output, which
// makes a short result a prefix of a longer one with the same seed.
std::string RandomBytes(size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// An image of known bytes split into segments named disk.raw.000, disk.raw.001, ...
class SplitImage {
public:
    // Cuts the bytes in order, one file per entry of sizes. An entry of 0 makes an empty file. The
    // sizes must not add up to more than bytes holds: substr would cut the last file short while
    // resize would pad bytes_ with zeros, and the two would no longer agree.
    SplitImage(const std::string &bytes, const std::vector<size_t> &sizes,
               const std::string &prefix = "disk.raw.")
        : bytes_(bytes) {
        size_t at = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            char counter[32];
            // The counter has at least three digits, so index 0 gives disk.raw.000 and index 12
            // gives disk.raw.012.
            std::snprintf(counter, sizeof counter, "%03zu", i);
            paths_.push_back(dir_ / (prefix + counter));
            kn_test::WriteFile(paths_.back(), bytes_.substr(at, sizes[i]));
            at += sizes[i];
        }
        // Drops the bytes that no segment took, so that bytes() is exactly the concatenation. With
        // 900000 bytes and sizes 300000, 0, 70001, 1, 500000 and 4096, the sum is 874098 and the
        // last 25902 bytes go.
        bytes_.resize(at);
    }

    const std::vector<std::string> &paths() const { return paths_; }
    const std::string &bytes() const { return bytes_; }
    const kn_test::TempDir &dir() const { return dir_; }

    // The concatenation as one file, for cmp.
    std::string Whole() const {
        // The file lies beside the segments. Its name has no counter and does not begin with the
        // prefix, so it does not look like another part of the set.
        const std::string path = dir_ / "whole";
        kn_test::WriteFile(path, bytes_);
        return path;
    }

    // knmount in the foreground over every segment, with `options` before them.
    std::vector<std::string> Command(const std::vector<std::string> &options = {}) const {
        // The command ends with the segments and has no mount point. FuseServer takes it in that
        // form, while the tests that start knmount through RunProcess append the mount point
        // themselves.
        std::vector<std::string> argv{kKnmount, "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), paths_.begin(), paths_.end());
        return argv;
    }

private:
    kn_test::TempDir dir_;
    std::string bytes_;
    std::vector<std::string> paths_;
};

// One pread of a whole range: its bytes, or the errno of the failure.
struct Got {
    // On success error is 0 and bytes has count bytes, which may be fewer than were asked for. On
    // failure count is -1 and bytes is empty. A failed open is reported in the same way as a
    // failed pread.
    ssize_t count;
    int error;
    std::string bytes;
};

// Makes a single pread and does not loop, so a short count reaches the caller as it is. Tests can
// then tell a read that stops at the end of the file from one that fails.
Got ReadAt(const std::string &path, off_t offset, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {-1, errno, {}};
    std::string buffer(size, '\0');
    const ssize_t count = pread(fd, buffer.data(), size, offset);
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    close(fd);
    buffer.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return {count, count < 0 ? error : 0, buffer};
}

// Includes "." and "..", and sorts the names because readdir promises no order. A directory that
// cannot be opened gives an empty list, which differs from an empty directory, where the two dot
// entries remain.
std::vector<std::string> DirectoryEntries(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir))
        names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class KnmountTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the TEST_F cases below need no
    // check of their own for FUSE. The help and version test uses plain TEST because it mounts
    // nothing.
    void SetUp() override { KN_SKIP_WITHOUT_FUSE(); }
};

TEST_F(KnmountTest, ServesTheConcatenationAsOneReadOnlyFile) {
    // The sizes include an empty segment and a segment of one byte, so that a read has to step
    // over the first and take a single byte from the second.
    const SplitImage image(RandomBytes(900000), {300000, 0, 70001, 1, 500000, 4096});
    struct timespec times[2] = {{1500000000, 0}, {1600000000, 250}};
    // Segment 3, neither the first nor the last, gets the newest modification time, 250
    // nanoseconds past 1600000000. The others get 1400000000 below. The mounted file must show the
    // newest time of the set, so taking it from a fixed segment would fail.
    ASSERT_EQ(utimensat(AT_FDCWD, image.paths()[3].c_str(), times, 0), 0);  // the newest
    times[1].tv_sec = 1400000000;
    for (size_t i : {0, 1, 2, 4, 5})
        ASSERT_EQ(utimensat(AT_FDCWD, image.paths()[i].c_str(), times, 0), 0);

    FuseServer mount(image.Command());
    const std::string file = mount.File("disk.raw");
    EXPECT_EQ(DirectoryEntries(mount.path()), (std::vector<std::string>{".", "..", "disk.raw"}));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, S_IFREG | 0444);
    EXPECT_EQ(static_cast<size_t>(status.st_size), image.bytes().size());
    EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 250);
    const ProcessResult cmp = RunProcess({"/usr/bin/cmp", image.Whole(), file});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    // The range runs from 299990 to 380010 and touches five segments: 10 bytes of segment 0, none
    // of the empty segment 1, all 70001 of segment 2, the one byte of segment 3 and 10008 of
    // segment 4. ReadAt makes one pread, so a short read at a boundary would show.
    EXPECT_EQ(ReadAt(file, 299990, 80020).bytes, image.bytes().substr(299990, 80020));
    const size_t total = image.bytes().size();
    EXPECT_EQ(ReadAt(file, static_cast<off_t>(total - 1000), 5000).bytes,
              image.bytes().substr(total - 1000));  // short only at the end
    // A read that starts exactly at the end gives 0 bytes, the ordinary end of file, and not an
    // error.
    EXPECT_EQ(ReadAt(file, static_cast<off_t>(total), 10).count, 0);
}

TEST_F(KnmountTest, FindsTheSetFromItsFirstName) {
    const SplitImage image(RandomBytes(40000), {10000, 10000, 10000, 10000});
    const std::string first = image.paths()[0];
    struct Case {
        std::vector<std::string> options;
        std::string name;
        size_t size;
    };
    // Only the first segment is passed, so a size of 40000 shows that knmount found the other
    // three, and 10000 shows that --single stopped it from looking. The table also covers both
    // spellings, "--name value" and "--name=value".
    const Case cases[] = {
        {{}, "disk.raw", 40000},
        {{"--single"}, "disk.raw", 10000},
        {{"--name", "evidence.dd"}, "evidence.dd", 40000},
        {{"--name=x", "--single"}, "x", 10000},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{kKnmount, "-f"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(first);
        FuseServer mount(argv);
        const std::string what = ::testing::PrintToString(c.options);
        EXPECT_EQ(kn_test::ReadFile(mount.File(c.name)), image.bytes().substr(0, c.size)) << what;
    }
}

TEST_F(KnmountTest, EightReadersAtRandomOffsetsAtOnce) {
    // The boundaries lie at 1000000, 1004095, 1004096 and 2000000. One read can therefore cross
    // several segments: 4098 bytes from 999999 take 1 byte of segment 0, all 4095 of segment 1,
    // the single byte of segment 2 and 1 byte of segment 3.
    const SplitImage image(RandomBytes(3000000, 7), {1000000, 4095, 1, 995904, 1000000});
    FuseServer mount(image.Command());
    const std::string file = mount.File("disk.raw");
    const std::string &bytes = image.bytes();
    std::vector<pid_t> readers;
    for (unsigned reader = 0; reader < 8; ++reader) {
        // The readers are processes, each with its own open file. A child inherits the expected
        // bytes through fork and needs no channel back but its exit status. All eight are started
        // before the first is waited for, so that their reads overlap.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Seeding with the reader's number gives each reader its own sequence of offsets, the
            // same in every run.
            std::mt19937 random(reader);
            const int fd = open(file.c_str(), O_RDONLY);
            std::string buffer(200000, '\0');
            for (int i = 0; fd >= 0 && i < 300; ++i) {
                const size_t offset = random() % bytes.size();
                const size_t length = 1 + random() % buffer.size();
                // Clips the expected length at the end of the file. A read of 200000 bytes at
                // offset 2999900 must return 100, and a read that ends before the end of the file
                // must return its full length in one call.
                const size_t expected = std::min(length, bytes.size() - offset);
                if (pread(fd, buffer.data(), length, static_cast<off_t>(offset)) !=
                        static_cast<ssize_t>(expected) ||
                    std::memcmp(buffer.data(), bytes.data() + offset, expected) != 0)
                    _exit(1);
            }
            // The child leaves through _exit, which runs no destructors and no exit handlers.
            // Otherwise its copies of the mount and the image would be torn down while the parent
            // still uses them. Status 1 means a wrong length or wrong bytes, and 2 means that the
            // file could not be opened.
            _exit(fd >= 0 ? 0 : 2);
        }
        readers.push_back(pid);
    }
    for (const pid_t pid : readers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << pid;
    }
}

// Searches fixed directories instead of PATH, because system tools often live in an sbin directory
// that an ordinary user's PATH leaves out. The first executable match wins, and an empty string
// means that none was found.
std::string FindProgram(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

TEST_F(KnmountTest, AnExt4ImageChecksAndReads) {
    const std::string mke2fs = FindProgram("mke2fs"), e2fsck = FindProgram("e2fsck"),
                      debugfs = FindProgram("debugfs");
    if (mke2fs.empty() || e2fsck.empty() || debugfs.empty())
        GTEST_SKIP() << "skipped: e2fsprogs is absent (mke2fs, e2fsck, debugfs)";
    kn_test::TempDir work;
    ASSERT_EQ(mkdir((work / "tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work / "tree/docs").c_str(), 0755), 0);
    const std::string report = RandomBytes(300000, 3);
    kn_test::WriteFile(work / "tree/docs/report.bin", report);
    kn_test::WriteFile(work / "tree/hello.txt", "hello from a split image\n");
    // With -d, mke2fs fills the file system from a directory as it creates it, so no mount and no
    // root are needed to put the files in. -F lets it work on a regular file instead of a block
    // device.
    const ProcessResult made = RunProcess({mke2fs, "-q", "-F", "-t", "ext4", "-b", "1024", "-d",
                                           work / "tree", work / "fs.img", "4M"});
    ASSERT_EQ(made.status, 0) << made.err;

    // Uneven parts, so that blocks and the superblock's copies straddle segment boundaries.
    const SplitImage image(kn_test::ReadFile(work / "fs.img"), {1000001, 1500000, 1000000, 694303});
    // The four sizes add up to exactly 4194304, the 4M given to mke2fs. An image of any other size
    // would be cut or padded by SplitImage, so the test stops here first. The first boundary,
    // 1000001, lies 577 bytes into a 1024-byte block.
    ASSERT_EQ(image.bytes().size(), 4u << 20);
    FuseServer mount(image.Command());
    const std::string file = mount.File("disk.raw");
    // -f forces a full check even though the file system is marked clean, and -n opens it
    // read-only and answers no to every question. The mounted file cannot be written, so a check
    // that tried to repair would fail for that reason alone.
    const ProcessResult check = RunProcess({e2fsck, "-fn", file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const ProcessResult cat = RunProcess({debugfs, "-R", "cat /docs/report.bin", file});
    EXPECT_EQ(cat.status, 0) << cat.err;
    // The comparison sits inside EXPECT_TRUE so that a failure prints a size and not 300000 random
    // bytes. Other large comparisons in these tests do the same.
    EXPECT_TRUE(cat.out == report) << "debugfs gave " << cat.out.size() << " bytes";
}

TEST_F(KnmountTest, ASegmentTruncatedAfterMountingGivesEIO) {
    const SplitImage image(RandomBytes(600000, 5), {200000, 200000, 200000});
    FuseServer mount(image.Command());
    const std::string file = mount.File("disk.raw");
    // Segment 1 holds stream positions 200000 to 399999. After the cut it still has those up to
    // 249999, so the read at 300000, which is offset 100000 in the segment, finds nothing there.
    ASSERT_EQ(truncate(image.paths()[1].c_str(), 50000), 0);

    const Got lost = ReadAt(file, 300000, 4096);
    EXPECT_EQ(lost.count, -1);
    EXPECT_EQ(lost.error, EIO);
    // Read to the end: whatever comes before the failure is the image's own bytes, never zeros.
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The loop ends on a failure or at the end of the file, and got tells which: it must be -1, so
    // a file that merely ended early does not pass.
    std::string delivered, buffer(65536, '\0');
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0)
        delivered.append(buffer, 0, static_cast<size_t>(got));
    const int error = errno;
    close(fd);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(error, EIO);
    // 250000 is the 200000 bytes of segment 0 plus the 50000 left in segment 1. Fewer may arrive,
    // because a request that reaches into the lost part can fail as a whole. What did arrive must
    // be a prefix of the image.
    EXPECT_LE(delivered.size(), 250000u);
    EXPECT_TRUE(delivered == image.bytes().substr(0, delivered.size()));
}

// Segments on kn_faultfs: an I/O error in a segment reaches the reader as EIO, and an
// interrupted segment read is retried.
TEST_F(KnmountTest, SegmentReadErrorsReachTheReaderAsEIO) {
    KN_SKIP_WITHOUT_FAULTFS();
    const SplitImage image(RandomBytes(300000, 9), {100000, 100000, 100000});
    struct Case {
        std::vector<std::string> faults;
        int error;  // of a read at 150000; 0: the bytes come
    };
    // Position 150000 is offset 50000 in the second segment, past both 40000 and 0, so the faults
    // apply to it. The second case uses an error other than EIO and still expects EIO at the
    // reader. The third limits the fault to three times, after which a retry gets the bytes.
    const Case cases[] = {
        {{"--errno=5", "--from=40000"}, EIO},
        {{"--errno=61", "--from=0"}, EIO},
        {{"--errno=4", "--from=0", "--times=3"}, 0},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.faults);
        // Declared before the FuseServer, so it is destroyed after it: knmount has to let go of
        // its segments before the file system that holds them is taken away.
        kn_test::FaultFs faulty(image.dir().path(), c.faults);
        std::vector<std::string> argv{kKnmount, "-f"};
        // Builds the command by hand because Command() would name the original files and pass by
        // the faults. The base name of each segment is looked up again on the fault file system,
        // which shows the same directory.
        for (const std::string &path : image.paths())
            argv.push_back(faulty.File(path.substr(path.rfind('/') + 1)));
        FuseServer mount(argv);
        const Got got = ReadAt(mount.File("disk.raw"), 150000, 10000);
        if (c.error != 0) {
            EXPECT_EQ(got.count, -1) << what;
            EXPECT_EQ(got.error, c.error) << what;
        } else {
            EXPECT_TRUE(got.bytes == image.bytes().substr(150000, 10000)) << what;
        }
    }
}

// In the foreground, a read that fails in a segment is named on standard error, one line with
// the segment, the offset in it, the stream position and the reason.
TEST_F(KnmountTest, NamesTheSegmentOfAFailedReadInTheForeground) {
    const SplitImage image(RandomBytes(600000, 5), {200000, 200000, 200000});
    kn_test::TempDir logs;
    const std::string log = logs / "stderr";
    // The shell takes the word after the script as $0, here knmount, and the rest as "$@". exec
    // replaces the shell with knmount, so the process that FuseServer started is knmount itself
    // and no shell stands between them.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + log + "'"};
    const std::vector<std::string> command = image.Command();
    argv.insert(argv.end(), command.begin(), command.end());
    {
        // The inner scope destroys the mount before the log is read.
        FuseServer mount(argv);
        ASSERT_EQ(truncate(image.paths()[1].c_str(), 50000), 0);
        // Position 262144 is offset 62144 in segment 1, which now ends at 50000.
        const Got lost = ReadAt(mount.File("disk.raw"), 262144, 4096);
        EXPECT_EQ(lost.count, -1);
        EXPECT_EQ(lost.error, EIO);
    }
    const std::string err = kn_test::ReadFile(log);
    const std::string head =
        "knmount: read failed in '" + image.paths()[1] + "' (segment 1) at offset ";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    long long offset = -1, position = -1;
    // sscanf returns the number of values it converted, so 2 means that both the offset and the
    // position were found in the expected wording.
    ASSERT_EQ(std::sscanf(err.c_str() + at + head.size(), "%lld, stream position %lld", &offset,
                          &position),
              2)
        << err;
    // The exact offset is not fixed, because the kernel may ask for a different range than the
    // reader did. Two things must hold for whichever offset is named: it differs from the stream
    // position by the 200000 bytes of segment 0, and it is not below the 50000 that remain.
    EXPECT_EQ(position - offset, 200000) << err;
    EXPECT_GE(offset, 50000) << err;  // where the shrunk segment has no byte
    EXPECT_NE(err.find(": the file is shorter than when it was opened; the reader gets EIO\n", at),
              std::string::npos)
        << err;
}

TEST_F(KnmountTest, RefusesEveryChange) {
    const SplitImage image(RandomBytes(1000), {600, 400});
    FuseServer mount(image.Command());
    const std::string file = mount.File("disk.raw"), fresh = mount.File("new");
    struct Case {
        const char *what;
        int result;
    };
    const struct timeval times[2] = {{0, 0}, {0, 0}};
    // The calls run while the array is being initialised, from top to bottom, and each result is
    // stored beside its description. The checks come after all of them, so one change that got
    // through would also show in the content and the listing compared below.
    const Case cases[] = {
        {"open for writing", open(file.c_str(), O_WRONLY)},
        {"open for reading and writing", open(file.c_str(), O_RDWR)},
        {"open with O_TRUNC", open(file.c_str(), O_RDONLY | O_TRUNC)},
        {"create", open(fresh.c_str(), O_WRONLY | O_CREAT, 0644)},
        {"truncate", truncate(file.c_str(), 10)},
        {"unlink", unlink(file.c_str())},
        {"rename", rename(file.c_str(), fresh.c_str())},
        {"mkdir", mkdir(fresh.c_str(), 0755)},
        {"symlink", symlink("disk.raw", fresh.c_str())},
        {"chmod", chmod(file.c_str(), 0644)},
        {"utimes", utimes(file.c_str(), times)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, -1) << c.what;
    }
    EXPECT_EQ(kn_test::ReadFile(file), image.bytes());
    EXPECT_EQ(DirectoryEntries(mount.path()), (std::vector<std::string>{".", "..", "disk.raw"}));
    // The errno of each, one at a time: FUSE's read-only conventions.
    errno = 0;
    EXPECT_EQ(open(file.c_str(), O_WRONLY), -1);
    EXPECT_TRUE(errno == EROFS || errno == EACCES) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(unlink(file.c_str()), -1);
    EXPECT_TRUE(errno == EROFS || errno == EACCES) << std::strerror(errno);
}

TEST_F(KnmountTest, OtherUsersReadOnlyWithAllowOther) {
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: needs root, to read as another user";
    const SplitImage image(RandomBytes(1000), {1000});
    // FUSE keeps users other than the one who mounted out of a mount unless allow_other is given.
    // Both sides are tested with the same image: first the refusal, then the access.
    for (const bool allowOther : {false, true}) {
        std::vector<std::string> options{"--single"};
        if (allowOther)
            options.insert(options.end(), {"-o", "allow_other"});
        FuseServer mount(image.Command(options));
        const std::string file = mount.File("disk.raw");
        const std::string expected = allowOther ? image.bytes() : "EACCES";
        // The function runs as another user and hands back a string, either the file's content or
        // the name of the error, so one comparison covers both outcomes. The file is opened once
        // first because that is where the refusal and its errno show.
        const std::string report = kn_test::RunUnprivileged([&]() -> std::string {
            const int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0)
                return errno == EACCES ? "EACCES" : std::strerror(errno);
            close(fd);
            return kn_test::ReadFile(file);
        });
        EXPECT_TRUE(report == expected) << "allow_other " << allowOther << ": " << report;
    }
}

TEST_F(KnmountTest, SigintAndSigtermUnmountInTheForeground) {
    const SplitImage image(RandomBytes(1000), {500, 500});
    for (const int signal : {SIGINT, SIGTERM}) {
        // Each signal gets a mount of its own, since the first signal ends the process. An exit
        // status of 0 is not enough by itself: the mount must be gone from the system too.
        FuseServer mount(image.Command());
        ASSERT_EQ(kill(mount.pid(), signal), 0);
        EXPECT_EQ(mount.WaitForExit(), 0) << strsignal(signal);
        EXPECT_FALSE(kn_test::IsMounted(mount.path())) << strsignal(signal);
    }
}

// A signal as soon as the mount is listed often comes before knmount has answered the kernel's
// first request: still a clean end.
TEST_F(KnmountTest, ASignalRightAfterMountingIsACleanEnd) {
    const SplitImage image(RandomBytes(1000), {500, 500});
    // The outcome depends on timing, so one round proves little. Twenty rounds alternate the
    // signals, SIGTERM in the even ones and SIGINT in the odd ones, ten of each.
    for (int round = 0; round < 20; ++round) {
        const int signal = round % 2 == 0 ? SIGTERM : SIGINT;
        FuseServer mount(image.Command(), std::chrono::microseconds(0));
        ASSERT_EQ(kill(mount.pid(), signal), 0);
        EXPECT_EQ(mount.WaitForExit(), 0) << strsignal(signal) << " in round " << round;
        EXPECT_FALSE(kn_test::IsMounted(mount.path()));
    }
}

// The children of this process named knmount: the daemons it left, as their subreaper.
std::vector<pid_t> Daemons() {
    // The first four fields of /proc/PID/stat are the process id, the command name in parentheses,
    // the state and the parent's id. Entries that are not processes have no such file or do not
    // match "(knmount)". The state is ignored, so a daemon that has ended but has not been waited
    // for is still counted.
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, comm, state, parent;
        if (stat >> pid >> comm >> state >> parent && comm == "(knmount)" &&
            std::atoi(parent.c_str()) == getpid())
            pids.push_back(std::atoi(pid.c_str()));
    }
    closedir(proc);
    return pids;
}

// Works only for children of this process, such as a forked reader or a daemon adopted through
// Subreaper. Returns the exit status, or 128 plus the signal number as a shell does, so SIGKILL
// gives 137.
int WaitForExit(pid_t pid) {
    int status = 0;
    const bool ended = kn_test::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        // The process did not end in time. It is killed and then waited for, so that it neither
        // keeps a mount busy nor stays behind to be counted by Daemons(). The -1 returned matches
        // no real exit status.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The daemon, orphaned when knmount returns, becomes this process's child, to be waited for.
struct Subreaper {
    // Must be in place before knmount is started. A daemon orphaned earlier would go to another
    // ancestor, and waitpid here could not wait for it. The destructor switches the setting off
    // again, so it does not outlive the test that needs it.
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Unmounts a background knmount's mount and waits for its daemon: 0 when both went well.
int UnmountDaemon(const std::string &point) {
    // The daemon's id is taken before the unmount, while it is known to be serving. Unless there
    // is exactly one daemon, its id would be a guess, so the mount is cleared as well as possible
    // and -1 is returned.
    const std::vector<pid_t> daemons = Daemons();
    if (daemons.size() != 1 || kn_test::RunQuietly({"fusermount3", "-u", point}) != 0) {
        kn_test::Unmount(point);
        return -1;
    }
    return WaitForExit(daemons[0]);
}

TEST_F(KnmountTest, GoesToTheBackgroundAndEndsWithItsMount) {
    const SplitImage image(RandomBytes(1000), {500, 500});
    Subreaper subreaper;
    const char *const ways[] = {"fusermount3 -u", "umount", "SIGTERM", "SIGINT"};
    for (const std::string way : ways) {
        if (way == "umount" && geteuid() != 0)
            continue;  // umount is root's
        kn_test::MountPoint point;
        std::vector<std::string> argv{kKnmount};
        argv.insert(argv.end(), image.paths().begin(), image.paths().end());
        argv.push_back(point.path());
        // RunProcess returns when the process it started exits, which without -f happens once the
        // daemon has taken over. The mount is checked right afterwards with no waiting, so knmount
        // may not return before the mount is ready.
        const ProcessResult started = RunProcess(argv);
        ASSERT_EQ(started.status, 0) << started.err;
        EXPECT_TRUE(kn_test::IsMounted(point.path())) << way;  // mounted before it returns
        EXPECT_EQ(kn_test::ReadFile(point.path() + "/disk.raw"), image.bytes());
        const std::vector<pid_t> daemons = Daemons();
        // Exactly one daemon is expected, which relies on the earlier rounds having waited for
        // theirs at the end of the loop.
        ASSERT_EQ(daemons.size(), 1u) << way;
        if (way == "fusermount3 -u")
            EXPECT_EQ(kn_test::RunQuietly({"fusermount3", "-u", point.path()}), 0);
        else if (way == "umount")
            EXPECT_EQ(kn_test::RunQuietly({"umount", point.path()}), 0);
        else
            EXPECT_EQ(kill(daemons[0], way == "SIGTERM" ? SIGTERM : SIGINT), 0);
        EXPECT_EQ(WaitForExit(daemons[0]), 0) << way;
        EXPECT_FALSE(kn_test::IsMounted(point.path())) << way;
    }
}

// A mount point named like an option is a mount point all the same, after "--".
TEST_F(KnmountTest, MountsOnADirectoryNamedLikeAnOption) {
    const SplitImage image(RandomBytes(3000), {1000, 2000});
    const std::string whole = image.Whole();
    Subreaper subreaper;
    for (const char *name : {"-d", "-f", "-s", "-h", "-V", "-oallow_other", "--help"}) {
        kn_test::TempDir dir;
        const std::string point = dir / name;
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        // The name is passed bare and relative to dir, so knmount really sees a word such as "-d".
        // A full path would begin with a slash and could not be taken for an option.
        const ProcessResult started =
            RunProcess({kKnmount, image.paths()[0], "--", name}, {dir.path()});
        ASSERT_EQ(started.status, 0) << name << ": " << started.err;
        ASSERT_TRUE(kn_test::IsMounted(point)) << name;
        const ProcessResult cmp = RunProcess({"/usr/bin/cmp", whole, point + "/disk.raw"});
        EXPECT_EQ(cmp.status, 0) << name << ": " << cmp.out << cmp.err;
        EXPECT_EQ(UnmountDaemon(point), 0) << name;
    }
}

// Closed descriptors 0, 1 or 2 are not taken by a segment, which going to the background would
// then replace with /dev/null.
TEST_F(KnmountTest, StartsWithAStandardDescriptorClosed) {
    const SplitImage image(RandomBytes(5000, 4), {2000, 2000, 1000});
    const std::string whole = image.Whole();
    Subreaper subreaper;
    for (const int fd : {0, 1, 2}) {
        kn_test::MountPoint point;
        // For descriptor 1 the script is exec "$0" "$@" 1>&-, which closes it just before knmount
        // starts. open returns the lowest free number, so without care in knmount the first file
        // it opened would become descriptor 1. Comparing all 5000 bytes shows whether a segment
        // was lost that way.
        const std::string script = "exec \"$0\" \"$@\" " + std::to_string(fd) + ">&-";
        const ProcessResult started =
            RunProcess({"/bin/sh", "-c", script, kKnmount, image.paths()[0], point.path()});
        ASSERT_EQ(started.status, 0) << "descriptor " << fd << " closed: " << started.err;
        const ProcessResult cmp = RunProcess({"/usr/bin/cmp", whole, point.path() + "/disk.raw"});
        EXPECT_EQ(cmp.status, 0) << "descriptor " << fd << " closed: " << cmp.out << cmp.err;
        EXPECT_EQ(UnmountDaemon(point.path()), 0) << "descriptor " << fd << " closed";
    }
}

// How many mounts stand at path.
int MountsAt(const std::string &path) {
    // The fifth field of a mountinfo line is the mount point. The fields after it vary in number,
    // so the rest of the line is read and dropped. The kernel writes a space in a path as \040, so
    // a path with a space would not match here.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string id, parent, device, root, point, rest;
    int count = 0;
    while (mounts >> id >> parent >> device >> root >> point) {
        count += point == path;
        std::getline(mounts, rest);
    }
    return count;
}

// A mount point that is a mount already is refused with the command that clears it: a FUSE mount
// whose server was killed (with the kernel still holding its attributes, or not), a live mount,
// and as root a mount of another kind.
TEST_F(KnmountTest, RefusesAMountPointThatIsAMountAlready) {
    const SplitImage image(RandomBytes(1000), {500, 500});
    struct Case {
        const char *what;
        std::string hint;  // after the mount point's path
    };
    const Case cases[] = {
        {"dead", "is a FUSE mount whose server has ended; clear it with 'fusermount3 -u "},
        {"dead, attributes held", "whose server has ended; clear it with 'fusermount3 -u "},
        {"live", "is a mount already (fuse.knmount); unmount it first with 'fusermount3 -u "},
        {"tmpfs", "is a mount already (tmpfs); unmount it first with 'umount "},
    };
    for (const Case &c : cases) {
        const std::string what = c.what;
        kn_test::MountPoint tmpfs;
        // Stays null in the tmpfs case. In the others it owns the mount under test until the end
        // of the round.
        std::unique_ptr<FuseServer> server;
        std::string point = tmpfs.path();
        if (what == "tmpfs") {
            if (geteuid() != 0 || kn_test::RunQuietly({"mount", "-t", "tmpfs", "kn", point}) != 0)
                continue;  // the FUSE cases stand without it
        } else {
            server = std::make_unique<FuseServer>(image.Command());
            point = server->path();
            struct stat status {};
            if (what == "dead, attributes held") {
                // Looking at the file before the server is killed leaves its attributes with the
                // kernel, so a later lookup may still be answered although no server is there. The
                // mount must be recognised as dead in that state too.
                ASSERT_EQ(stat((point + "/disk.raw").c_str(), &status), 0);
            }
            if (what != "live") {
                ASSERT_EQ(kill(server->pid(), SIGKILL), 0);
                // 128 + SIGKILL is 137. Waiting for the end makes sure the server is gone, with
                // its mount still in place, before knmount is run on the same point.
                EXPECT_EQ(server->WaitForExit(), 128 + SIGKILL);
            }
        }
        const ProcessResult result = RunProcess({kKnmount, image.paths()[0], point});
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_NE(result.err.find("knmount: mount point '" + point + "' "), std::string::npos)
            << what << ": " << result.err;
        EXPECT_NE(result.err.find(c.hint + point + "'\n"), std::string::npos)
            << what << ": " << result.err;
        // One mount means that knmount neither stacked a second one on top nor cleared the old one
        // by itself.
        EXPECT_EQ(MountsAt(point), 1) << what;  // nothing stacked on it
        if (what == "tmpfs")
            kn_test::RunQuietly({"umount", point});
    }
}

// The hint names the mount point as one word of the shell's, which reads it back as it is: a
// name with a space or a quote in it, here a link to a live mount and, as root, a tmpfs.
TEST_F(KnmountTest, QuotesTheMountPointInItsHints) {
    const SplitImage image(RandomBytes(1000), {500, 500});
    FuseServer live(image.Command());
    kn_test::TempDir dir;
    // The name holds both a quote and spaces, and it is a link, so the path given to knmount
    // differs from the one the kernel lists for the mount. The hint must repeat the path as it was
    // given.
    const std::string linked = dir / "it's a point";
    ASSERT_EQ(symlink(live.path().c_str(), linked.c_str()), 0);
    struct Case {
        std::string point, command;
    };
    std::vector<Case> cases{{linked, "fusermount3 -u"}};
    const std::string spaced = dir / "a b";
    ASSERT_EQ(mkdir(spaced.c_str(), 0755), 0);
    const bool tmpfs =
        geteuid() == 0 && kn_test::RunQuietly({"mount", "-t", "tmpfs", "kn", spaced}) == 0;
    if (tmpfs)
        cases.push_back({spaced, "umount"});
    for (const Case &c : cases) {
        const ProcessResult result = RunProcess({kKnmount, image.paths()[0], c.point});
        EXPECT_EQ(result.status, 1) << c.point;
        const std::string start = "unmount it first with '" + c.command + " ";
        const size_t at = result.err.find(start);
        ASSERT_NE(at, std::string::npos) << result.err;
        // The hint is the last thing printed and ends with a quote and a newline. The word is what
        // lies between the command and those two characters, hence the 2 taken off. The assertion
        // below confirms the ending.
        const std::string word =
            result.err.substr(at + start.size(), result.err.size() - at - start.size() - 2);
        ASSERT_EQ(result.err.substr(result.err.size() - 2), "'\n") << result.err;
        // A real shell reads the word back, and printf %s adds no newline, so the output is the
        // name itself. Left unquoted, the name "a b" would become two arguments and come out as
        // "ab".
        const ProcessResult read =
            RunProcess({"/bin/bash", "--norc", "--noprofile", "-c", "printf %s " + word});
        EXPECT_EQ(read.out, c.point) << word;
    }
    if (tmpfs)
        kn_test::RunQuietly({"umount", spaced});
}

// SIGTERM ends knmount even while a worker's read in a segment is held unanswered by the segment's
// file system. knmount's own end is the goal of a second; the bound here only keeps the test
// from hanging.
TEST_F(KnmountTest, SigtermEndsItWhileAReadIsStuck) {
    KN_SKIP_WITHOUT_FAULTFS();
    const SplitImage image(RandomBytes(300000, 12), {100000, 100000, 100000});
    // The string is both the label and the option. "-s" is passed as it is, while "-o" is given a
    // harmless fsname so that the command has the same form but keeps the default workers.
    for (const char *workers : {"-o", "-s"}) {  // the default workers, or one thread
        kn_test::TempDir marks;
        const std::string held = marks / "held";
        // The read at 80000 falls in segment 0 at the same offset, past the 60000 from which reads
        // are held. The marker file lies in a directory of its own, outside the one that the fault
        // file system shows.
        kn_test::FaultFs faulty(image.dir().path(), {"--hold=" + held, "--from=60000"});
        std::vector<std::string> argv{kKnmount, "-f"};
        if (std::string(workers) == "-o")
            argv.insert(argv.end(), {"-o", "fsname=stuck"});
        else
            argv.push_back(workers);
        for (const std::string &path : image.paths())
            argv.push_back(faulty.File(path.substr(path.rfind('/') + 1)));
        FuseServer mount(argv);
        const std::string file = mount.File("disk.raw");
        // The read blocks, so it is made in a child and the test stays free to send the signal.
        // The child exits with 0 only if all 4096 bytes came.
        const pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0)
            _exit(ReadAt(file, 80000, 4096).count == 4096 ? 0 : 1);
        // The signal must not be sent before the read is really stuck, or the test would show no
        // more than an ordinary end. The marker file says when that is so.
        ASSERT_TRUE(kn_test::WaitFor([&] { return access(held.c_str(), F_OK) == 0; }))
            << workers << ": no read was held";

        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(mount.pid(), SIGTERM), 0);
        const int status = mount.WaitForExit(10);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
        // The time taken is recorded with the test's results and not asserted, so a slow machine
        // does not fail the test.
        RecordProperty(std::string("seconds_to_end") + workers, std::to_string(took.count()));
        EXPECT_EQ(status, 0) << workers;
        EXPECT_FALSE(kn_test::IsMounted(mount.path())) << workers;
        EXPECT_EQ(WaitForExit(reader), 1) << workers;  // the read fails: the mount is gone
    }
}

// A device is a disk of its own: mounted alone, never as the first of /dev/loop0, loop1, ...
TEST_F(KnmountTest, MountsADeviceAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: setting up a loop device needs root";
    kn_test::TempDir dir;
    // 256 KiB is a whole number of 512-byte sectors. A loop device counts in sectors, so a backing
    // file with an odd tail would not appear in full.
    const std::string bytes = RandomBytes(256 * 1024, 13), backing = dir / "disk.img";
    kn_test::WriteFile(backing, bytes);
    const ProcessResult attached = RunProcess({FindProgram("losetup"), "-f", "--show", backing});
    if (attached.status != 0 || attached.out.empty())
        GTEST_SKIP() << "skipped: no loop device could be set up: " << attached.err;
    // losetup --show prints the name of the device it chose, followed by a newline, which is cut
    // off here.
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    // Declared before the mount, so it runs after the mount is destroyed. The device is then
    // detached once knmount no longer holds it, also when an assertion ends the test early.
    struct Detach {
        std::string device;
        ~Detach() { kn_test::RunQuietly({"losetup", "-d", device}); }
    } detach{device};
    FuseServer mount({kKnmount, "-f", device});
    const std::string name = device.substr(device.rfind('/') + 1);
    EXPECT_EQ(DirectoryEntries(mount.path()), (std::vector<std::string>{".", "..", name}));
    EXPECT_TRUE(kn_test::ReadFile(mount.File(name)) == bytes);
}

// The set is checked before anything is mounted: a gap stops knmount, with the part that is
// missing; other problems are warned about, and with --strict stop it too.
TEST_F(KnmountTest, ChecksTheSetBeforeMounting) {
    const SplitImage image(RandomBytes(4000, 14), {1000, 1000, 1000, 1000});
    const std::string dir = image.dir().path(), whole = image.Whole();
    const std::string first = image.paths()[0], second = image.paths()[1];
    struct Case {
        std::vector<std::string> args;  // FIRST, SECOND: the first two parts
        bool cut_third, cut_second;     // remove disk.raw.002, truncate disk.raw.001
        int status;                     // of the start: 0 mounted, else refused
        std::string message;            // in standard error
        size_t size;                    // of the mounted file
    };
    // The sizes follow from four parts of 1000 bytes. With the third part missing, the 2 before
    // the gap give 2000. Starting at the second part gives 3000. With the second part cut to 500,
    // the sum is 3500. Two names given explicitly are taken as they stand, in the order given, and
    // make 2000 with no further parts added.
    const Case cases[] = {
        {{"FIRST"},
         true,
         false,
         1,
         "knmount: the set has a gap: '" + dir +
             "/disk.raw.002' is missing, and 1 part follows "
             "it (--allow-gaps uses the 2 before it)\n",
         0},
        {{"--allow-gaps", "FIRST"},
         true,
         false,
         0,
         "knmount: warning: the set has a gap: '" + dir + "/disk.raw.002' is missing",
         2000},
        {{"--strict", "--allow-gaps", "FIRST"},
         true,
         false,
         1,
         "stopped by --strict: 1 warning",
         0},
        {{"SECOND"},
         false,
         false,
         0,
         "knmount: warning: the first name given is not the first part of its set: 1 part comes "
         "before it, from '" +
             first + "'",
         3000},
        {{"FIRST"},
         false,
         true,
         1,
         "knmount: '" + second +
             "' is shorter than the first part: 500 bytes, not 1000 bytes (--allow-short reads it "
             "as it is)\n",
         0},
        {{"--allow-short", "FIRST"},
         false,
         true,
         0,
         "knmount: warning: '" + second + "' is shorter than the first part",
         3500},
        {{"--strict", "--allow-short", "FIRST"},
         false,
         true,
         1,
         "knmount: stopped by --strict: 1 warning",
         0},
        {{"SECOND", "FIRST"},
         false,
         false,
         0,
         "knmount: warning: '" + first + "' does not follow the name before it",
         2000},
    };
    Subreaper subreaper;
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        // The third part is kept before it may be removed and is written back after the case. The
        // second is restored from bytes 1000 to 1999 of the image. The next case depends on a
        // whole set, so a new kind of damage needs its own repair at the end of the loop.
        const std::string third = image.paths()[2], saved = kn_test::ReadFile(third);
        ASSERT_EQ(c.cut_third ? unlink(third.c_str()) : 0, 0);
        ASSERT_EQ(c.cut_second ? truncate(second.c_str(), 500) : 0, 0);
        kn_test::MountPoint point;
        std::vector<std::string> argv{kKnmount};
        for (const std::string &arg : c.args)
            argv.push_back(arg == "FIRST" ? first : arg == "SECOND" ? second : arg);
        argv.push_back(point.path());
        const ProcessResult started = RunProcess(argv);
        EXPECT_EQ(started.status, c.status) << what << ": " << started.err;
        EXPECT_NE(started.err.find(c.message), std::string::npos) << what << ": " << started.err;
        // A refused start must leave nothing mounted, and a start with a warning must still mount.
        EXPECT_EQ(kn_test::IsMounted(point.path()), c.status == 0) << what;
        if (c.status == 0) {
            struct stat status {};
            EXPECT_EQ(stat((point.path() + "/disk.raw").c_str(), &status), 0) << what;
            EXPECT_EQ(static_cast<size_t>(status.st_size), c.size) << what;
            EXPECT_EQ(UnmountDaemon(point.path()), 0) << what;
        }
        if (c.cut_third)
            kn_test::WriteFile(third, saved);
        if (c.cut_second)
            kn_test::WriteFile(second, image.bytes().substr(1000, 1000));
    }
    (void)whole;
}

// --from takes the names from a list, here NUL-separated, for names that follow no counter.
TEST_F(KnmountTest, MountsTheNamesOfAList) {
    kn_test::TempDir dir;
    const std::string bytes = RandomBytes(3000, 15);
    // The names are out of alphabetical order and share no counter, so the bytes can only be right
    // if the order of the list is kept. One name contains a newline, which a list separated by
    // newlines could not carry.
    const std::vector<std::string> names{"zeta", "alpha\nline", "mid"};
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        kn_test::WriteFile(dir / names[i], bytes.substr(i * 1000, 1000));
        // '\0' is a single character, so one NUL byte is appended after the path. The string
        // literal "\0" would append nothing, because it ends at its first character.
        list += dir / names[i] + '\0';
    }
    kn_test::WriteFile(dir / "list", list);
    FuseServer mount({kKnmount, "-f", "-0", "--from", dir / "list", "--name", "image"});
    EXPECT_TRUE(kn_test::ReadFile(mount.File("image")) == bytes);
}

// A later part that cannot be opened or looked up is the one named.
TEST_F(KnmountTest, NamesTheLaterPartThatCannotBeOpened) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "d.000", "zero");
    // Opening a FIFO for reading normally blocks until a writer comes, so knmount must turn it
    // down without waiting. The part is first found from the name before it and then named
    // outright, and both ways must give the same message and nothing else.
    ASSERT_EQ(mkfifo((dir / "d.001").c_str(), 0644), 0);
    kn_test::MountPoint point;
    ProcessResult result = RunProcess({kKnmount, dir / "d.000", point.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knmount: cannot open '" + dir.path() +
                              "/d.001': neither a regular file nor a block device\n");
    result = RunProcess({kKnmount, dir / "d.000", dir / "d.001", point.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knmount: cannot open '" + dir.path() +
                              "/d.001': neither a regular file nor a block device\n");
    EXPECT_FALSE(kn_test::IsMounted(point.path()));

    if (geteuid() != 0)
        return;  // the rest drops to nobody, which root alone can
    // As nobody, m.002 is a link into a directory nobody may search: m.002 is named, although
    // m.000 is readable. knmount and the library are copied where nobody may run them.
    const std::string copy = dir / "knmount", library = dir / "libKN_Tool.so.1";
    kn_test::WriteFile(copy, kn_test::ReadFile(kKnmount));
    kn_test::WriteFile(library, kn_test::ReadFile(KN_LIBRARY_FILE));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ASSERT_EQ(chmod(library.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The directory belongs to root with mode 0700, so as nobody the link m.002 can be seen but
    // not followed. Parts stand before and after it, which shows that the message names the part
    // that failed and not the first or the last one.
    ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    kn_test::WriteFile(dir / "closed/target", "two");
    kn_test::WriteFile(dir / "m.000", "zero");
    kn_test::WriteFile(dir / "m.001", "one");
    ASSERT_EQ(symlink((dir / "closed/target").c_str(), (dir / "m.002").c_str()), 0);
    kn_test::WriteFile(dir / "m.003", "three");
    result = RunProcess({copy, dir / "m.000", dir / "mnt"}, {"", true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knmount: cannot open '" + dir.path() + "/m.002': Permission denied\n");
    EXPECT_FALSE(kn_test::IsMounted(dir / "mnt"));
}

TEST_F(KnmountTest, RaisesTheSoftDescriptorLimitForALargeSet) {
    const std::vector<size_t> sizes(300, 1000);
    const SplitImage image(RandomBytes(300000, 11), sizes);
    // -S lowers the soft limit alone and leaves the hard limit where it was, which gives knmount
    // room to raise it again. The 300 segments are far more than 64 descriptors allow.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -Sn 64 && exec \"$0\" \"$@\""};
    const std::vector<std::string> command = image.Command();
    argv.insert(argv.end(), command.begin(), command.end());
    FuseServer mount(argv);
    EXPECT_TRUE(kn_test::ReadFile(mount.File("disk.raw")) == image.bytes());
}

struct ErrorCase {
    // The placeholder words are replaced in the arguments and in the message alike. The message
    // need only occur somewhere in standard error, so some rows give just its distinctive part.
    std::vector<std::string> args;  // FIRST, SECOND: segments; MNT: a mount point; DIR: a directory
    int status;
    std::string message;
};

// Status 2 marks a command line that knmount itself rejects, and 1 marks a failure met later, with
// a file, the mount point or FUSE. One literal is split after \x9b because a hex escape takes in
// all the hex digits that follow, so "\x9b31m" in one piece would not mean the byte 9b and then
// 31m.
const ErrorCase errorCases[] = {
    {{}, 2, "knmount: no FILE and no MOUNTPOINT given\n"},
    {{"FIRST"}, 2, "knmount: no MOUNTPOINT given\n"},
    {{"--bogus", "FIRST", "MNT"}, 2, "knmount: unknown option: --bogus\n"},
    {{"--name", "a/b", "FIRST", "MNT"}, 2, "--name must be a file name without '/': a/b\n"},
    {{"--name"}, 2, "this option needs a value: --name\n"},
    {{"--single", "FIRST", "SECOND", "MNT"}, 2, "--single takes one FILE\n"},
    {{"FIRST", "SECOND", "DIR/missing"}, 1, "mount point 'DIR/missing' does not exist\n"},
    {{"FIRST", "SECOND"}, 1, "mount point 'SECOND' is not a directory\n"},
    {{"FIRST", "DIR/absent", "MNT"}, 1, "cannot open 'DIR/absent': No such file or directory\n"},
    {{"FIRST", "DIR", "MNT"}, 1, "cannot open 'DIR': Is a directory\n"},
    {{"--\x1b[31m\n", "FIRST", "MNT"}, 2, "knmount: unknown option: --\\x1b[31m\\n\n"},
    {{"--name", "a/\x1b[2J", "FIRST", "MNT"}, 2, "without '/': a/\\x1b[2J\n"},
    {{"FIRST", "DIR/\tmissing"}, 1, "mount point 'DIR/\\tmissing' does not exist\n"},
    {{"--from", "FIRST", "SECOND", "MNT"}, 2, "knmount: --from takes the place of FILE...\n"},
    {{"-0", "FIRST", "MNT"}, 2, "knmount: -0 applies only with --from\n"},
    {{"--from", "FIRST"}, 2, "knmount: no MOUNTPOINT given\n"},
    {{"-o", "no_such_option", "FIRST", "SECOND", "MNT"}, 1, "no_such_option"},
    // FUSE and fusermount3 would show an option raw: one that cannot be shown as it is never
    // reaches them.
    {{"-o", "fsname=x\x1b]0;TITLE\x07", "FIRST", "SECOND", "MNT"},
     2,
     "knmount: -o: 'fsname=x\\x1b]0;TITLE\\a' holds a control character or bytes that are not "
     "UTF-8\n"},
    {{"-o",
      "ro\x9b"
      "31m",
      "FIRST", "SECOND", "MNT"},
     2,
     "knmount: -o: 'ro\\x9b31m' holds"},
    {{"-o", "fsname=caf\xe9", "FIRST", "SECOND", "MNT"}, 2, "knmount: -o: 'fsname=caf\\xe9' holds"},
    // Refused only when the kernel's first request is answered: still before the exit status.
    {{"-o", "max_read=65536", "FIRST", "SECOND", "MNT"}, 1, "did not start the mount on 'MNT'"},
};

// Searches from the start again after each replacement, until nothing is left to replace. The
// replacement must therefore not contain the word it replaces, or the loop would not end.
std::string Substitute(std::string text, const std::string &from, const std::string &to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(KnmountTest, ReportsErrorsBeforeMounting) {
    const SplitImage image(RandomBytes(100), {50, 50});
    // One mount point serves all the rows, so each row must leave it unmounted for the next, as
    // checked at the end of the loop.
    kn_test::MountPoint point;
    for (const ErrorCase &c : errorCases) {
        std::vector<std::string> argv{kKnmount};
        // The order matters: a path put in by one step is searched by the later ones, so the
        // temporary paths must not contain the later placeholder words.
        const auto expand = [&](std::string text) {
            text = Substitute(text, "FIRST", image.paths()[0]);
            text = Substitute(text, "SECOND", image.paths()[1]);
            text = Substitute(text, "MNT", point.path());
            return Substitute(text, "DIR", image.dir().path());
        };
        for (const std::string &arg : c.args)
            argv.push_back(expand(arg));
        const ProcessResult result = RunProcess(argv);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_NE(result.err.find(expand(c.message)), std::string::npos) << what << result.err;
        EXPECT_FALSE(kn_test::IsMounted(point.path())) << what;
    }
}

TEST_F(KnmountTest, NamesTheDescriptorsASetNeedsBeyondTheHardLimit) {
    const SplitImage image(RandomBytes(100), std::vector<size_t>(100, 1));
    kn_test::MountPoint point;
    // ulimit -n without -S sets the hard limit as well, so knmount cannot raise it to hold 100
    // segments and has to give up before mounting.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", kKnmount};
    argv.insert(argv.end(), image.paths().begin(), image.paths().end());
    argv.push_back(point.path());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.status, 1);
    // The need counts the descriptors already open beside the segments and the mount's own.
    EXPECT_EQ(result.err.rfind("knmount: 100 segments need 1", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" open files, but the hard limit is 64; raise it with 'ulimit -n 1"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(kn_test::IsMounted(point.path()));
}

TEST_F(KnmountTest, SaysWhatIsMissingWithoutDevFuse) {
    // Tries the same namespace options on a command that does nothing, so that a missing privilege
    // leads to a skip and not to a failure. Private propagation keeps the tmpfs put over /dev
    // below from showing outside the child.
    if (RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}).status != 0)
        GTEST_SKIP() << "skipped: no private mount namespace here to hide /dev/fuse in";
    const SplitImage image(RandomBytes(100), {50, 50});
    kn_test::MountPoint point;
    // /dev hidden under an empty tmpfs, in a mount namespace of the child's own.
    const ProcessResult result =
        RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs none /dev && exec \"$0\" \"$@\"", kKnmount, image.paths()[0],
                    image.paths()[1], point.path()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("/dev/fuse is absent"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("modprobe fuse"), std::string::npos) << result.err;
}

TEST(Knmount, ShowsHelpAndVersions) {
    const ProcessResult help = RunProcess({kKnmount, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: knmount ", 0), 0u) << help.out;
    const ProcessResult version = RunProcess({kKnmount, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(std::string("knmount ") + KN_TOOL_VERSION_STRING + "\n", 0), 0u)
        << version.out;
    // The line has two versions: the one reported by the library at run time, through
    // KNGetVersion, and the one from the header at build time. They may differ with a shared
    // library. The leading and trailing newlines make the match cover a whole line.
    const std::string library = std::string("\nKN_Tool library ") + KNGetVersion() +
                                " (built with " + KN_TOOL_VERSION_STRING + ")\n";
    EXPECT_NE(version.out.find(library), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("FUSE library 3."), std::string::npos) << version.out;
}

// The mounted file is named as the library names the set the first name begins, in every
// naming scheme; a device keeps its own name (MountsADeviceAlone).
TEST_F(KnmountTest, NamesTheFileAsTheSet) {
    struct Case {
        std::vector<std::string> names;  // the set, its first name first
        std::string mounted;
        bool listed = false;  // every name given, not the first alone
    } cases[] = {
        {{"disk.raw.000", "disk.raw.001"}, "disk.raw"},
        {{"name.1of3", "name.2of3", "name.3of3"}, "name"},
        {{"disk-f001.vmdk", "disk-f002.vmdk"}, "disk-flat.vmdk"},
        {{"x.E01"}, "x"},
        {{"VTS_01_1.VOB", "VTS_01_2.VOB"}, "VTS_01"},
        {{"xaa", "xab"}, "x"},
        {{"img_07", "img_08"}, "img"},
        {{"evidence.dd"}, "evidence.dd"},
        {{"disk.bin", "disk(2).bin"}, "disk.bin"},
        // A stray a glob sorted first names nothing: the set's first part does.
        {{"disk.log", "disk.raw.000", "disk.raw.001"}, "disk.raw", true},
    };
    for (const Case &c : cases) {
        kn_test::TempDir dir;
        std::string bytes;
        for (const std::string &name : c.names) {
            // Each file contains its own name, so the mounted bytes tell which files were joined
            // and in what order: xaa and xab must read "xaaxab".
            kn_test::WriteFile(dir / name, name);
            bytes += name;
        }
        std::vector<std::string> args{kKnmount, "-f", "--allow-short", dir / c.names[0]};
        // The later names are passed only when listed is set. In the other cases knmount has to
        // find them from the first name. In the listed case the stray disk.log still gives its
        // bytes, ahead of the others, and only the name of the mounted file comes from the set.
        for (size_t i = 1; c.listed && i < c.names.size(); ++i)
            args.push_back(dir / c.names[i]);
        FuseServer mount(args);
        EXPECT_EQ(DirectoryEntries(mount.path()), (std::vector<std::string>{".", "..", c.mounted}))
            << c.names[0];
        EXPECT_EQ(kn_test::ReadFile(mount.File(c.mounted)), bytes) << c.names[0];
    }
}

}  // namespace
