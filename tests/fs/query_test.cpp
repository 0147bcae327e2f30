#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// The four answers about one path, compared as a whole so that a failing row shows them all.
struct Answers {
    int32_t exists;     // KNIsFileExists
    int32_t fileOrDir;  // KNIsFileOrDirExists
    int64_t size;       // KNGetFileSize
    int64_t size2;      // KNGetFileSize2

    bool operator==(const Answers &other) const {
        return exists == other.exists && fileOrDir == other.fileOrDir && size == other.size &&
               size2 == other.size2;
    }
};

std::ostream &operator<<(std::ostream &out, const Answers &a) {
    return out << "{exists " << a.exists << ", fileOrDir " << a.fileOrDir << ", size " << a.size
               << ", size2 " << a.size2 << "}";
}

Answers Ask(const std::string &path) {
    const char *p = path.c_str();
    return {KNIsFileExists(p), KNIsFileOrDirExists(p), KNGetFileSize(p), KNGetFileSize2(p)};
}

struct Case {
    std::string path;
    Answers expected;
};

// Runs the rows and describes each that does not hold; "" when all do.
std::string Mismatches(const Case *begin, const Case *end) {
    std::ostringstream report;
    for (const Case *c = begin; c != end; ++c) {
        const Answers actual = Ask(c->path);
        if (!(actual == c->expected))
            report << c->path << ": got " << actual << ", expected " << c->expected << "\n";
    }
    return report.str();
}

void MakeSparseFile(const std::string &path, int64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    close(fd);
}

TEST(FileQueries, AnswersForEachKindOfPath) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "empty", "");
    kn_test::WriteFile(dir / "data", "0123456789");
    ASSERT_EQ(symlink("data", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);

    const Case cases[] = {
        {dir / "empty", {1, 1, 0, 0}},       {dir / "data", {1, 1, 10, 10}},
        {dir / "link", {1, 1, 10, 10}},     // a link answers for its target
        {dir / "dangling", {0, 0, 0, -1}},  // ... so a dangling one is absent
        {dir / "missing", {0, 0, 0, -1}},    {"", {0, 0, 0, -1}},
        {dir / "data/below", {0, 0, 0, -1}},  // a file on the way
    };
    EXPECT_EQ(Mismatches(std::begin(cases), std::end(cases)), "");
}

// A directory opens for reading, but its end offset is a cookie of the file system (INT64_MAX
// on ext4), not a size: it answers 0 with EISDIR.
TEST(FileQueries, DirectoryExistsAndOpensForReading) {
    kn_test::TempDir dir;
    struct stat status;
    ASSERT_EQ(stat(dir.path().c_str(), &status), 0);
    EXPECT_EQ(KNIsFileOrDirExists(dir.path().c_str()), 1);
    EXPECT_EQ(KNIsFileExists(dir.path().c_str()), 1);
    errno = 0;
    EXPECT_EQ(KNGetFileSize(dir.path().c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(KNGetFileSize2(dir.path().c_str()), static_cast<int64_t>(status.st_size));
}

// A FIFO with no writer opens for reading at once, and cannot be positioned: neither query may
// wait for a writer. The child is killed if one does.
TEST(FileQueries, FifoWithoutWriterAnswersAtOnce) {
    kn_test::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        alarm(1);
        const int32_t exists = KNIsFileExists(fifo.c_str());
        errno = 0;
        const int64_t size = KNGetFileSize(fifo.c_str());
        const int error = errno;
        alarm(0);
        return "exists " + std::to_string(exists) + ", size " + std::to_string(size) + " " +
               std::strerror(error);
    });
    EXPECT_EQ(report, "exists 1, size 0 " + std::string(std::strerror(ESPIPE)));
    EXPECT_EQ(KNGetFileSize2(fifo.c_str()), 0);
}

// One call that fails, with its answer and errno.
struct Refusal {
    std::string what;
    std::function<int64_t()> call;
    int64_t answer;
    int error;
};

std::string Refusals(const std::vector<Refusal> &refusals) {
    std::ostringstream report;
    for (const Refusal &r : refusals) {
        errno = 0;
        const int64_t answer = r.call();
        const int error = errno;
        if (answer != r.answer || error != r.error)
            report << r.what << ": got " << answer << " (" << std::strerror(error) << "), expected "
                   << r.answer << " (" << std::strerror(r.error) << ")\n";
    }
    return report.str();
}

// Every query, for each way it can fail.
std::vector<Refusal> AllQueries(const std::string &label, const char *path, int error) {
    return {{"KNIsFileExists " + label, [=] { return KNIsFileExists(path); }, 0, error},
            {"KNIsFileOrDirExists " + label, [=] { return KNIsFileOrDirExists(path); }, 0, error},
            {"KNGetFileSize " + label, [=] { return KNGetFileSize(path); }, 0, error},
            {"KNGetFileSize2 " + label, [=] { return KNGetFileSize2(path); }, -1, error}};
}

std::vector<Refusal> Joined(std::vector<std::vector<Refusal>> groups) {
    std::vector<Refusal> all;
    for (auto &group : groups)
        all.insert(all.end(), group.begin(), group.end());
    return all;
}

TEST(FileQueries, ErrnoOfEachRefusal) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "file", "12345");
    const std::string missing = dir / "missing", below = dir / "file/below", socketPath = dir / "s";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    const char *sock = socketPath.c_str();
    const std::vector<Refusal> refusals = Joined({
        AllQueries("missing", missing.c_str(), ENOENT),
        AllQueries("file on the way", below.c_str(), ENOTDIR),
        AllQueries("null", nullptr, EINVAL),
        {{"KNIsFileExists socket", [=] { return KNIsFileExists(sock); }, 0, ENXIO},
         {"KNGetFileSize socket", [=] { return KNGetFileSize(sock); }, 0, ENXIO}},
    });
    EXPECT_EQ(Refusals(refusals), "");
    close(listener);

    // A size is no failure: errno stays as it was, so a host that clears it first can tell an
    // empty file from one that could not be measured.
    errno = 0;
    EXPECT_EQ(KNGetFileSize((dir / "file").c_str()), 5);
    kn_test::WriteFile(dir / "empty", "");
    EXPECT_EQ(KNGetFileSize((dir / "empty").c_str()), 0);
    EXPECT_EQ(errno, 0);
}

// Sizes that do not fit 31 or 32 bits, in sparse files, directly and through a link.
TEST(FileQueries, SizesBeyondThirtyTwoBits) {
    kn_test::TempDir dir;
    const int64_t sizes[] = {(int64_t{1} << 31) + 1, (int64_t{1} << 32) + 3, int64_t{5} << 30};
    for (const int64_t size : sizes) {
        const std::string path = dir / ("sparse" + std::to_string(size));
        MakeSparseFile(path, size);
        const std::string link = path + ".link";
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        const Case cases[] = {{path, {1, 1, size, size}}, {link, {1, 1, size, size}}};
        EXPECT_EQ(Mismatches(std::begin(cases), std::end(cases)), "");
        unlink(path.c_str());
    }
}

// Read permission matters to KNIsFileExists and KNGetFileSize only; search permission on the way
// matters to all four.
TEST(FileQueries, WithoutPermissions) {
    kn_test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string secret = dir / "secret", closed = dir / "closed";
    const std::string report = kn_test::RunUnprivileged([&]() -> std::string {
        kn_test::WriteFile(secret, "1234567");
        kn_test::WriteFile(dir / "readable", "123");
        if (mkdir(closed.c_str(), 0700) != 0)
            return "mkdir failed";
        kn_test::WriteFile(closed + "/inner", "12345");
        if (chmod(secret.c_str(), 0200) != 0 || chmod(closed.c_str(), 0600) != 0)
            return "chmod failed";
        const Case cases[] = {
            {secret, {0, 1, 0, 7}},
            {dir / "readable", {1, 1, 3, 3}},
            {closed + "/inner", {0, 0, 0, -1}},
        };
        const std::string inner = closed + "/inner";
        const std::vector<Refusal> refusals = Joined({
            AllQueries("behind a closed directory", inner.c_str(), EACCES),
            {{"KNIsFileExists unreadable", [&] { return KNIsFileExists(secret.c_str()); }, 0,
              EACCES},
             {"KNGetFileSize unreadable", [&] { return KNGetFileSize(secret.c_str()); }, 0,
              EACCES}},
        });
        return Mismatches(std::begin(cases), std::end(cases)) + Refusals(refusals);
    });
    EXPECT_EQ(report, "");
}

}  // namespace
