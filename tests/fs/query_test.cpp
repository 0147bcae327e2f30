#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>

#include "support/child_process.h"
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

TEST(FileQueries, DirectoryExistsAndOpensForReading) {
    kn_test::TempDir dir;
    struct stat status;
    ASSERT_EQ(stat(dir.path().c_str(), &status), 0);
    EXPECT_EQ(KNIsFileOrDirExists(dir.path().c_str()), 1);
    EXPECT_EQ(KNIsFileExists(dir.path().c_str()), 1);  // fopen "r" opens a readable directory
    EXPECT_EQ(KNGetFileSize2(dir.path().c_str()), static_cast<int64_t>(status.st_size));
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
        return Mismatches(std::begin(cases), std::end(cases));
    });
    EXPECT_EQ(report, "");
}

}  // namespace
