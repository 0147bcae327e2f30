// The set writer: what it writes discovery finds whole and the set check finds nothing wrong
// with, in every scheme and at any count; it never overwrites; its failures keep a durable
// prefix; a stopped set is resumed.
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>

#include "set/writer_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

using kn_test::TempDir;
using kn_test::writer::Bytes;
using kn_test::writer::ExpectWholeSet;
using kn_test::writer::Names;
using kn_test::writer::Status;
using kn_test::writer::WriteAll;

namespace {

// The number of names follows from the other two fields: length / segmentSize rounded up, and one
// name when length is 0, because creating the set already makes its first segment. 100 bytes in
// segments of 16 need 7 names; 30 bytes in segments of 10 need exactly 3.
struct SchemeCase {
    const char *first;
    int64_t segmentSize;
    size_t length;
    std::vector<std::string> names;  // every name, in order
};

// The first count names of two letters after head, from aa (or AA) on.
std::vector<std::string> Letters(const std::string &head, char a, int count) {
    std::vector<std::string> names;
    // The first letter moves on once in 26 names and the second cycles: i = 25 gives az and i = 26
    // gives ba. This holds for counts up to 676 (26 * 26); past that the first letter would leave
    // the alphabet.
    for (int i = 0; i < count; ++i)
        names.push_back(head + static_cast<char>(a + i / 26) + static_cast<char>(a + i % 26));
    return names;
}

TEST(SetWriter, EachSchemeRoundTrips) {
    const SchemeCase cases[] = {
        {"disk.raw.000",
         16,
         100,
         {"disk.raw.000", "disk.raw.001", "disk.raw.002", "disk.raw.003", "disk.raw.004",
          "disk.raw.005", "disk.raw.006"}},
        {"disk.001", 10, 30, {"disk.001", "disk.002", "disk.003"}},  // no empty fourth
        {"disk.aa", 1, 3, {"disk.aa", "disk.ab", "disk.ac"}},
        {"disk.raw.aa", 1, 28, Letters("disk.raw.", 'a', 28)},  // az carries to ba
        {"xaa", 3, 10, {"xaa", "xab", "xac", "xad"}},
        {"DISK.AA", 1, 27, Letters("DISK.", 'A', 27)},
        {"disk.998", 1, 4, {"disk.998", "disk.999", "disk.1000", "disk.1001"}},
        {"img.8", 1, 3, {"img.8", "img.9", "img.10"}},
        {"disk-f001.vmdk", 5, 12, {"disk-f001.vmdk", "disk-f002.vmdk", "disk-f003.vmdk"}},
        {"VTS_01_1.VOB", 4, 9, {"VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_3.VOB"}},
        {"case001.asb", 4, 5, {"case001.asb", "case002.asb"}},
        {"disk.dmg", 5, 12, {"disk.dmg", "disk.002.dmgpart", "disk.003.dmgpart"}},
        {"disk.bin", 5, 6, {"disk.bin", "disk(2).bin"}},
        {"one.000", 64, 64, {"one.000"}},
        {"empty.000", 64, 0, {"empty.000"}},
    };
    for (const SchemeCase &c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        const std::string data = Bytes(c.length, 7);
        // Pieces of 3 bytes do not line up with most of the segment sizes, so single writes have
        // to be split. With segments of 16, the sixth piece holds bytes 15 to 17 and ends in the
        // second segment. For the length of 0 no write happens at all, only the create and the
        // close.
        const KNSetWriterStatus status = WriteAll(dir / c.first, c.segmentSize, data, 3);
        EXPECT_EQ(status.error, 0) << std::strerror(status.error);
        EXPECT_EQ(status.written, static_cast<int64_t>(c.length));
        EXPECT_EQ(status.durable, static_cast<int64_t>(c.length));
        EXPECT_EQ(status.segmentCount, static_cast<int32_t>(c.names.size()));
        EXPECT_EQ(status.failedIndex, -1);
        // Discovery answers full paths, so the short names of the table get the directory put
        // before them. Comparing the two vectors whole also proves the order and the count.
        std::vector<std::string> expected;
        for (const std::string &name : c.names)
            expected.push_back(dir / name);
        EXPECT_EQ(ExpectWholeSet(dir / c.first, data, c.segmentSize), expected);
    }
}

// Letters never widen and a DVD title has nine parts: the byte that needs one more name fails,
// everything before it durable, and no name is made up.
TEST(SetWriter, NamesRunOutWithERANGE) {
    // Segments of one byte make the number of names equal to the number of bytes that fit. From
    // xaa the leading letter can still move through x, y and z, which gives 3 * 676 = 2028 names
    // up to zzz; from VTS_01_8.VOB only the parts 8 and 9 are left.
    const struct {
        const char *first;
        int32_t names;
    } cases[] = {
        {"disk.aa", 26 * 26}, {"xaa", 3 * 26 * 26}, {"DISK.AA", 26 * 26}, {"VTS_01_8.VOB", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir(kn_test::writer::MemoryBase());
        KNSetWriter *writer = KNSetWriterCreate((dir / c.first).c_str(), 1, nullptr);
        ASSERT_NE(writer, nullptr);
        const std::string data = Bytes(static_cast<size_t>(c.names) + 1, 1);
        errno = 0;
        // One call carries the whole data, so it fails on its last byte after having stored the
        // others. A result of -1 therefore does not mean that nothing was written; the status
        // tells how far the call came.
        EXPECT_EQ(KNSetWriterWrite(writer, data.data(), static_cast<uint32_t>(data.size())), -1);
        EXPECT_EQ(errno, ERANGE);
        const KNSetWriterStatus status = Status(writer);
        EXPECT_EQ(status.error, ERANGE);
        // Indexes count from 0, so the index that failed is one past the last name that exists. It
        // equals the written and durable counts here just because each segment holds one byte.
        EXPECT_EQ(status.failedIndex, c.names);
        EXPECT_EQ(status.written, c.names);
        EXPECT_EQ(status.durable, c.names);
        // errno still holds ERANGE from the failed write. Clearing it shows that the request for a
        // name sets the error itself.
        errno = 0;
        EXPECT_EQ(KNSetWriterSegmentName(writer, c.names), nullptr);
        EXPECT_EQ(errno, ERANGE);
        // The close repeats the failure the writer kept, even though each byte it had accepted is
        // durable. A caller that looks at nothing but the close still learns that the set is
        // incomplete.
        EXPECT_EQ(KNSetWriterClose(writer, nullptr), -1);
        EXPECT_EQ(errno, ERANGE);
        ExpectWholeSet(dir / c.first, data.substr(0, static_cast<size_t>(c.names)), 1);
    }
}

// Past 999 the digits widen, as discovery expects; each segment is closed before the next is
// made, so the descriptor limit plays no part.
TEST(SetWriter, ThousandsOfSegmentsAreFoundWhole) {
    for (const int64_t size : {int64_t{1}, int64_t{16}}) {
        TempDir dir(kn_test::writer::MemoryBase());
        // The length gives 1099 full segments and a last one of a single byte: 1100 bytes for size
        // 1, 17585 bytes for size 16. In the first case the set is written by one call, which has
        // to go through all 1100 segments itself.
        const std::string data = Bytes(static_cast<size_t>(1099 * size + 1), 3);
        const KNSetWriterStatus status = WriteAll(dir / "disk.000", size, data, 4096);
        ASSERT_EQ(status.error, 0);
        EXPECT_EQ(status.segmentCount, 1100);
        const std::vector<std::string> names = ExpectWholeSet(dir / "disk.000", data, size);
        // An assertion rather than an expectation, because the lines below index up to 1000 and
        // would read past the end of a shorter list.
        ASSERT_EQ(names.size(), 1100u);
        EXPECT_EQ(names[999], dir / "disk.999");
        EXPECT_EQ(names[1000], dir / "disk.1000");
    }
}

TEST(SetWriter, TwentyThousandSegments) {
    TempDir dir(kn_test::writer::MemoryBase());
    const std::string data = Bytes(20500, 5);
    // The piece size of 65536 is larger than the data, so a single write makes all 20500 segments.
    // The counter starts with four digits and widens after x.9999, so x.10000 is the name at index
    // 10000 and the last name is x.20499.
    const KNSetWriterStatus status = WriteAll(dir / "x.0000", 1, data, 1 << 16);
    ASSERT_EQ(status.error, 0);
    EXPECT_EQ(status.segmentCount, 20500);
    const std::vector<std::string> names = ExpectWholeSet(dir / "x.0000", data, 1);
    ASSERT_EQ(names.size(), 20500u);
    EXPECT_EQ(names.back(), dir / "x.20499");
    EXPECT_EQ(names[10000], dir / "x.10000");
}

TEST(SetWriter, SegmentNamesAheadAndBehind) {
    TempDir dir;
    KNSetWriter *writer = KNSetWriterCreate((dir / "disk.998").c_str(), 4, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::vector<std::string> expected = {dir / "disk.998", dir / "disk.999",
                                               dir / "disk.1000", dir / "disk.1001"};
    // Nothing has been written yet, so the names past the first come from the counter and not from
    // files on disk. Asking again for fewer names must give the same beginning: a request does not
    // move the writer on.
    EXPECT_EQ(Names(writer, 4), expected);
    EXPECT_EQ(Names(writer, 2), std::vector<std::string>(expected.begin(), expected.begin() + 2));
    char *third = KNSetWriterSegmentName(writer, 2);
    EXPECT_STREQ(third, expected[2].c_str());
    KNCallStdFree(third);
    errno = 0;
    // A negative index is a wrong argument and gives EINVAL, unlike an index past the last
    // possible name, which gives ERANGE. Neither is kept by the writer as a failure of the set, as
    // the successful close below shows for this one.
    EXPECT_EQ(KNSetWriterSegmentName(writer, -1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(KNSetWriterClose(writer, nullptr), 0);
}

// Every file of dir with its bytes, to show that a refusal changed nothing.
std::map<std::string, std::string> Snapshot(const TempDir &dir) {
    std::map<std::string, std::string> files;
    DIR *listing = opendir(dir.path().c_str());
    if (listing == nullptr)
        return files;
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat status;
        // lstat looks at a link itself. With stat, a dangling link would fail and drop out of the
        // snapshot, and its removal by the code under test would go unnoticed.
        if (name == "." || name == ".." || lstat((dir / name).c_str(), &status) != 0)
            continue;
        // Links and directories get a fixed marker in place of contents, so for them the
        // comparison covers the name and the fact that it is still not a regular file.
        files[name] = S_ISREG(status.st_mode) ? kn_test::ReadFile(dir / name) : "(not a file)";
    }
    closedir(listing);
    return files;
}

// What a refused opening answers: NULL, errno, and the name it concerns ("" for none).
struct Refusal {
    int error;
    std::string failed;
};

// Call this directly after the opening, with no other call between, because it reads errno. It
// takes over both results: the name is copied and then freed, and a writer that should not have
// been made is closed, so the caller must not use either pointer afterwards.
Refusal Refused(KNSetWriter *writer, char *failed, const TempDir &dir) {
    // errno is copied before anything else here, since the expectation, the close and the free
    // below may all change it.
    Refusal refusal{errno, failed != nullptr ? failed : ""};
    EXPECT_EQ(writer, nullptr);
    if (writer != nullptr)
        KNSetWriterClose(writer, nullptr);
    KNCallStdFree(failed);
    const std::string prefix = dir.path() + "/";
    // The temporary directory is not known when the tables are written, so its path is taken off
    // and a case can simply say disk.005. An empty name, or one outside the directory, does not
    // match the prefix and stays as it is.
    if (refusal.failed.compare(0, prefix.size(), prefix) == 0)
        refusal.failed = refusal.failed.substr(prefix.size());
    return refusal;
}

struct CreateCase {
    const char *what;
    const char *first;
    int64_t segmentSize;
    // Runs on the fresh directory before the snapshot is taken, so what it plants belongs to the
    // state that a refusal has to preserve.
    std::function<void(const TempDir &)> before;
    int error;
    const char *failed;  // "" for no name
};

TEST(SetWriter, CreateRefusesWhatWouldCollideOrCannotBeASet) {
    const auto plant = [](std::vector<const char *> names) {
        // The list is captured by copy because the parameter is gone by the time the returned
        // function runs. The pointers in it stay valid, as they point to string literals.
        return [names](const TempDir &dir) {
            for (const char *name : names)
                kn_test::WriteFile(dir / name, "evidence");
        };
    };
    const auto nothing = [](const TempDir &) {};
    // A collision gives EEXIST and the name in the way; with both disk.731 and disk.900 present,
    // the lower one is expected. A name or size that cannot begin a set gives EINVAL and no name.
    // Letter counters have to start at aa, so disk.ab is refused, while numbers may start
    // anywhere: disk.001 is refused here because disk.000 exists, not for its own number.
    const CreateCase cases[] = {
        {"the first name exists", "disk.000", 4, plant({"disk.000"}), EEXIST, "disk.000"},
        {"a later name exists", "disk.000", 4, plant({"disk.005"}), EEXIST, "disk.005"},
        {"a far later name", "disk.000", 4, plant({"disk.731", "disk.900"}), EEXIST, "disk.731"},
        {"a widened later name", "disk.000", 4, plant({"disk.1000"}), EEXIST, "disk.1000"},
        {"an earlier name exists", "disk.001", 4, plant({"disk.000"}), EEXIST, "disk.000"},
        {"a later letter", "disk.aa", 4, plant({"disk.ac"}), EEXIST, "disk.ac"},
        {"split's next", "xaa", 4, plant({"xab"}), EEXIST, "xab"},
        {"a later dmg part", "disk.dmg", 4, plant({"disk.004.dmgpart"}), EEXIST,
         "disk.004.dmgpart"},
        {"a dangling link", "disk.000", 4,
         [](const TempDir &dir) { ASSERT_EQ(symlink("nowhere", (dir / "disk.002").c_str()), 0); },
         EEXIST, "disk.002"},
        {"a directory as the first name", "disk.000", 4,
         [](const TempDir &dir) { ASSERT_EQ(mkdir((dir / "disk.000").c_str(), 0755), 0); }, EEXIST,
         "disk.000"},
        {"no counter", "disk-", 4, nothing, EINVAL, ""},
        {"letters cannot start", "disk.", 4, nothing, EINVAL, ""},
        {"the total in the name", "disk.1of5", 4, nothing, EINVAL, ""},
        {"letters that are a word", "disk.raw", 4, nothing, EINVAL, ""},
        {"a word that is the whole name", "image", 4, nothing, EINVAL, ""},
        {"letters that are a short word", "disk.dd", 4, nothing, EINVAL, ""},
        {"a letter counter past its start", "disk.ab", 4, nothing, EINVAL, ""},
        {"split's letters past their start", "xab", 4, nothing, EINVAL, ""},
        {"one letter", "disk.a", 4, nothing, EINVAL, ""},
        {"a segment size of 0", "disk.000", 0, nothing, EINVAL, ""},
        {"a negative segment size", "disk.000", -4096, nothing, EINVAL, ""},
        {"a missing directory", "none/disk.000", 4, nothing, ENOENT, "none/disk.000"},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.before(dir);
        const auto before = Snapshot(dir);
        // With NULL as the start value, a call that left the pointer alone would look the same as
        // one that stored NULL for "no name".
        char *failed = reinterpret_cast<char *>(&dir);  // must be overwritten
        errno = 0;
        KNSetWriter *writer = KNSetWriterCreate((dir / c.first).c_str(), c.segmentSize, &failed);
        const Refusal refusal = Refused(writer, failed, dir);
        EXPECT_EQ(refusal.error, c.error) << std::strerror(refusal.error);
        EXPECT_EQ(refusal.failed, c.failed);
        EXPECT_EQ(Snapshot(dir), before) << "a refusal changed the directory";
    }
}

// Names that are no part of the set are left alone: another counter, other letters far from
// split's, a file of notes.
TEST(SetWriter, CreateIgnoresNamesOffTheCounter) {
    // What counts is whether the counter can ever reach a name. From disk.raw.000 it goes through
    // 999 to 1000, so 0000 and 00 are never produced, whereas disk.1000 does collide in the test
    // above. In the same way disk.AB differs in case, and disk.a and disk.aaa in the number of
    // letters.
    const struct {
        const char *first;
        std::vector<const char *> others;
    } cases[] = {
        {"disk.raw.000",
         {"disk.raw.info", "disk.raw", "disk.raw.0000", "disk.raw.00", "other.001"}},
        {"xaa", {"img", "zip", "xa", "xaaa", "x.001"}},
        {"disk.aa", {"disk.AB", "disk.a", "disk.aaa", "disk.001"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        for (const char *other : c.others)
            kn_test::WriteFile(dir / other, "other");
        const std::string data = Bytes(10, 2);
        ASSERT_EQ(WriteAll(dir / c.first, 4, data, 10).error, 0);
        // 10 bytes in segments of 4 make three segments. Discovery must answer exactly those, so
        // the neighbours are ignored when reading the set as well as when creating it.
        EXPECT_EQ(ExpectWholeSet(dir / c.first, data, 4).size(), 3u);
        for (const char *other : c.others)
            EXPECT_EQ(kn_test::ReadFile(dir / other), "other");
    }
}

TEST(SetWriter, CreateWithoutPermissionIsRefused) {
    TempDir dir;
    // Mode 0555 still lets the directory be listed and entered but not changed, so the refusal
    // comes from making the file and not from looking for collisions.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    const std::string first = dir / "disk.000";
    // Root is not bound by permission bits, so the creation has to run without privileges for the
    // mode to matter. The result comes back as text, empty for success, and is judged outside.
    const std::string report = kn_test::RunUnprivileged([&first]() -> std::string {
        char *failed = nullptr;
        errno = 0;
        KNSetWriter *writer = KNSetWriterCreate(first.c_str(), 4, &failed);
        // Saved at once, because building the string and freeing the name may change errno.
        const int error = errno;
        const std::string name = failed != nullptr ? failed : "";
        KNCallStdFree(failed);
        if (writer != nullptr)
            return "created without write permission";
        if (error != EACCES)
            return std::string("errno ") + std::strerror(error);
        return name == first ? "" : "failed path " + name;
    });
    // Write permission returns before the directory goes out of scope, since entries cannot be
    // removed from a directory that its user may not write to.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(report, "");
}

// A name that appears once the set has begun stops the write there, naming it, and is left
// as it was; the failure stays.
TEST(SetWriter, ANameThatAppearsLaterStopsTheWrite) {
    TempDir dir;
    KNSetWriter *writer = KNSetWriterCreate((dir / "disk.000").c_str(), 4, nullptr);
    ASSERT_NE(writer, nullptr);
    // Planted after the create, which would otherwise refuse the set at once with EEXIST.
    kn_test::WriteFile(dir / "disk.002", "evidence");
    const std::string data = Bytes(12, 4);
    errno = 0;
    // The 12 bytes need three segments of 4. The first two are filled, then making disk.002 fails,
    // so the call returns -1 with 8 bytes written and durable.
    EXPECT_EQ(KNSetWriterWrite(writer, data.data(), 12), -1);
    EXPECT_EQ(errno, EEXIST);
    KNSetWriterStatus status = Status(writer);
    EXPECT_EQ(status.written, 8);
    EXPECT_EQ(status.durable, 8);
    // The count covers the segments the writer made itself, disk.000 and disk.001. The file in the
    // way is not one of them, and its index, 2, is reported as the failed one.
    EXPECT_EQ(status.segmentCount, 2);
    EXPECT_EQ(status.failedIndex, 2);
    EXPECT_EQ(status.error, EEXIST);
    char *name = KNSetWriterSegmentName(writer, status.failedIndex);
    EXPECT_EQ(std::string(name != nullptr ? name : ""), dir / "disk.002");
    KNCallStdFree(name);
    errno = 0;
    // One byte is enough to show that the failure is kept: later writes and syncs answer the first
    // error again and do not retry the name.
    EXPECT_EQ(KNSetWriterWrite(writer, data.data(), 1), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(KNSetWriterSync(writer), -1);
    EXPECT_EQ(errno, EEXIST);
    // The status still holds 8 and 2 from the earlier call. Clearing it makes the values checked
    // below come from the close.
    std::memset(&status, 0, sizeof status);
    errno = 0;
    EXPECT_EQ(KNSetWriterClose(writer, &status), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(status.durable, 8);
    EXPECT_EQ(status.failedIndex, 2);
    EXPECT_EQ(kn_test::ReadFile(dir / "disk.002"), "evidence");
    EXPECT_EQ(kn_test::ReadFile(dir / "disk.000") + kn_test::ReadFile(dir / "disk.001"),
              data.substr(0, 8));
}

TEST(SetWriter, NullArgumentsAreRefusedAndNotKept) {
    TempDir dir;
    KNSetWriterStatus status;
    // The functions return either a number or a pointer. Each entry turns its result into -1 for a
    // refusal, so that one loop can judge them together.
    const struct {
        const char *what;
        std::function<int32_t()> call;
    } nulls[] = {
        {"write to no writer", [] { return KNSetWriterWrite(nullptr, "x", 1); }},
        {"sync no writer", [] { return KNSetWriterSync(nullptr); }},
        {"close no writer", [&] { return KNSetWriterClose(nullptr, &status); }},
        {"status of no writer", [&] { return KNSetWriterGetStatus(nullptr, &status); }},
        {"create from no name",
         [] { return KNSetWriterCreate(nullptr, 1, nullptr) == nullptr ? -1 : 0; }},
        {"resume no name",
         [] { return KNSetWriterResume(nullptr, 1, 0, nullptr) == nullptr ? -1 : 0; }},
        {"no writer's name", [] { return KNSetWriterSegmentName(nullptr, 0) == nullptr ? -1 : 0; }},
        {"first name of no base",
         [] { return KNSetWriterFirstName(nullptr, "000") == nullptr ? -1 : 0; }},
        {"first name in no scheme",
         [] { return KNSetWriterFirstName("disk", nullptr) == nullptr ? -1 : 0; }},
    };
    for (const auto &n : nulls) {
        errno = 0;
        EXPECT_EQ(n.call(), -1) << n.what;
        EXPECT_EQ(errno, EINVAL) << n.what;
    }
    KNSetWriter *writer = KNSetWriterCreate((dir / "disk.000").c_str(), 4, nullptr);
    ASSERT_NE(writer, nullptr);
    errno = 0;
    // A null pointer is refused when bytes are asked for, but with a length of 0 it is accepted
    // further down. Such a refusal concerns the call and not the set, so unlike a failed write it
    // leaves the writer usable.
    EXPECT_EQ(KNSetWriterWrite(writer, nullptr, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(KNSetWriterGetStatus(writer, nullptr), -1);
    EXPECT_EQ(KNSetWriterWrite(writer, nullptr, 0), 0);
    EXPECT_EQ(KNSetWriterWrite(writer, "abcdef", 6), 0) << "a refused argument is not kept";
    EXPECT_EQ(Status(writer).error, 0);
    EXPECT_EQ(KNSetWriterClose(writer, &status), 0);
    // The refused call added nothing to the count: 6 bytes are the string alone, stored as abcd
    // and ef.
    EXPECT_EQ(status.written, 6);
    EXPECT_EQ(status.durable, 6);
    EXPECT_EQ(status.failedIndex, -1);
    ExpectWholeSet(dir / "disk.000", "abcdef", 4);
}

TEST(SetWriter, FirstNameInEachScheme) {
    // The numbered schemes and aa put a dot between base and counter, and 000 does not double one
    // that is already there. split appends aa directly, so x gives xaa. Only the exact scheme
    // words are accepted: 0000 and AA are refused, and so is a base that is empty or ends in a
    // slash, as it names no file.
    const struct {
        const char *base, *scheme, *first;  // first NULL: refused with EINVAL
    } cases[] = {
        {"disk.raw", "000", "disk.raw.000"},
        {"disk.raw", "001", "disk.raw.001"},
        {"disk.raw", "aa", "disk.raw.aa"},
        {"disk.raw.", "000", "disk.raw.000"},
        {"disk.raw.", "split", "disk.raw.aa"},
        {"x", "split", "xaa"},
        {"out/img", "split", "out/imgaa"},
        {"DISK", "split", "DISKaa"},
        {"disk1", "split", "disk1aa"},
        {"dir/disk", "000", "dir/disk.000"},
        {"disk.raw", "split", nullptr},
        {"disk.raw", "0000", nullptr},
        {"disk.raw", "AA", nullptr},
        {"", "000", nullptr},
        {"dir/", "000", nullptr},
        {"disk", "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.scheme);
        errno = 0;
        char *first = KNSetWriterFirstName(c.base, c.scheme);
        if (c.first == nullptr) {
            EXPECT_EQ(first, nullptr);
            EXPECT_EQ(errno, EINVAL);
        } else {
            EXPECT_STREQ(first, c.first);
        }
        KNCallStdFree(first);
    }
}

// ---- resuming --------------------------------------------------------------------------------

struct ResumeCase {
    const char *what;
    std::function<void(const TempDir &)> change;  // done to the stopped set first
    // The segment size given to the resume, which one case sets to 10 although the set was written
    // with 16, and the length to go on from.
    int64_t segmentSize, length;
    int error;           // 0: resumed
    const char *failed;  // the name a refusal concerns
};

// The stopped set: the first 50 of 100 bytes in segments of 16, disk.000 to disk.003 (2 bytes).
TEST(SetWriter, ResumeGoesOnFromADurableLengthOrRefuses) {
    const std::string data = Bytes(100, 9);
    const auto nothing = [](const TempDir &) {};
    const auto append = [](const char *name, const std::string &bytes) {
        // Captured by copy: bytes is a reference to an argument that no longer exists when the
        // returned function is run.
        return [=](const TempDir &dir) {
            kn_test::WriteFile(dir / name, kn_test::ReadFile(dir / name) + bytes);
        };
    };
    const auto cut = [](const char *name, off_t size) {
        return [=](const TempDir &dir) { ASSERT_EQ(truncate((dir / name).c_str(), size), 0); };
    };
    const auto remove = [](const char *name) {
        return [=](const TempDir &dir) { ASSERT_EQ(unlink((dir / name).c_str()), 0); };
    };
    // The segment to go on in is length / 16. 48 is a boundary and means disk.003, present or not.
    // 40 falls in disk.002, so disk.003 lies beyond it and blocks the resume. 60 needs 12 bytes in
    // disk.003, which has 2: ENODATA. For 70, disk.003 is first filled to 16, so the set ends at
    // 64 and disk.004 is missing: ENOENT. With segments of 10, the 16 bytes of disk.000 are too
    // many: EINVAL.
    const ResumeCase cases[] = {
        {"at the end", nothing, 16, 50, 0, ""},
        {"a tail past the length is cut", append("disk.003", "garbage"), 16, 50, 0, ""},
        {"at a boundary, its segment begun", nothing, 16, 48, 0, ""},
        {"at a boundary, its segment not made", remove("disk.003"), 16, 48, 0, ""},
        {"within the last segment", nothing, 16, 49, 0, ""},
        {"a later segment is never removed", nothing, 16, 40, EEXIST, "disk.003"},
        {"nor a name past the set", append("disk.009", "x"), 16, 50, EEXIST, "disk.009"},
        {"nor one before it", nothing, 16, 50, 0, ""},
        {"the last segment is too short", nothing, 16, 60, ENODATA, "disk.003"},
        {"its segment is missing", append("disk.003", std::string(14, 'x')), 16, 70, ENOENT,
         "disk.004"},
        {"an earlier one is short", cut("disk.001", 10), 16, 50, ENODATA, "disk.001"},
        {"an earlier one is missing", remove("disk.001"), 16, 50, ENOENT, "disk.001"},
        {"an earlier one is too long", append("disk.001", "x"), 16, 50, EINVAL, "disk.001"},
        {"another segment size", nothing, 10, 50, EINVAL, "disk.000"},
        {"a negative length", nothing, 16, -1, EINVAL, ""},
        {"a directory in the set",
         [](const TempDir &dir) {
             ASSERT_EQ(unlink((dir / "disk.001").c_str()), 0);
             ASSERT_EQ(mkdir((dir / "disk.001").c_str(), 0755), 0);
         },
         16, 50, EINVAL, "disk.001"},
    };
    for (const ResumeCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(WriteAll(dir / "disk.000", 16, data.substr(0, 50), 7).error, 0);
        c.change(dir);
        // Taken after the change, so a refused resume is compared with the damaged set it was
        // given. This shows that the checks come before any cut.
        const auto before = Snapshot(dir);
        char *failed = nullptr;
        errno = 0;
        KNSetWriter *writer =
            KNSetWriterResume((dir / "disk.000").c_str(), c.segmentSize, c.length, &failed);
        if (c.error != 0) {
            const Refusal refusal = Refused(writer, failed, dir);
            EXPECT_EQ(refusal.error, c.error) << std::strerror(refusal.error);
            EXPECT_EQ(refusal.failed, c.failed);
            EXPECT_EQ(Snapshot(dir), before) << "a refusal changed the set";
            continue;
        }
        ASSERT_NE(writer, nullptr) << std::strerror(errno) << " " << (failed ? failed : "");
        EXPECT_EQ(failed, nullptr);
        const KNSetWriterStatus status = Status(writer);
        // The counts of a resumed writer cover the whole set, including the bytes written before
        // it was opened, so they start at the given length and not at 0.
        EXPECT_EQ(status.written, c.length);
        EXPECT_EQ(status.durable, c.length);
        EXPECT_EQ(status.failedIndex, -1);
        // Goes on with the same data at the resumed position. The comparison of all 100 bytes
        // afterwards would show a tail that was not cut, a gap or a byte written twice.
        EXPECT_TRUE(kn_test::writer::WritePieces(writer, data, 5, static_cast<size_t>(c.length)));
        EXPECT_EQ(KNSetWriterClose(writer, nullptr), 0);
        ExpectWholeSet(dir / "disk.000", data, 16);
    }
}

// A length of 0 begins the set again in its first segment, or makes it.
TEST(SetWriter, ResumeAtZero) {
    for (const bool exists : {false, true}) {
        TempDir dir;
        // Three old bytes are left in the first segment. Where a create would refuse the existing
        // file, a resume at 0 cuts it to nothing and uses it.
        if (exists)
            kn_test::WriteFile(dir / "disk.aa", "old");
        KNSetWriter *writer = KNSetWriterResume((dir / "disk.aa").c_str(), 4, 0, nullptr);
        ASSERT_NE(writer, nullptr) << std::strerror(errno);
        EXPECT_EQ(Status(writer).segmentCount, 1);
        EXPECT_EQ(KNSetWriterWrite(writer, "0123456789", 10), 0);
        EXPECT_EQ(KNSetWriterClose(writer, nullptr), 0);
        ExpectWholeSet(dir / "disk.aa", "0123456789", 4);
    }
}

// The complete length of a set on disk: every segment before the last that exists.
TEST(SetWriter, CompleteLengthCountsTheSegmentsBeforeTheLast) {
    // The last segment may have been cut off while it was written, so it does not count even when
    // full: three segments of 16 give 32, not 48. Its size still matters in one way, since 17
    // bytes are more than a segment can hold and the set is refused.
    const struct {
        const char *what;
        std::vector<int64_t> sizes;  // of disk.000, disk.001, ...
        int64_t complete;            // -1: refused with `error`
        int error;
    } cases[] = {
        {"no set", {}, 0, 0},
        {"one segment", {10}, 0, 0},
        {"three, the last partial", {16, 16, 3}, 32, 0},
        {"three, the last empty", {16, 16, 0}, 32, 0},
        {"three, the last full", {16, 16, 16}, 32, 0},
        {"a short one before the last", {16, 9, 16}, -1, ENODATA},
        {"a long one", {16, 17}, -1, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The file name is built with one digit after disk.00, which is right for up to ten
        // segments.
        for (size_t i = 0; i < c.sizes.size(); ++i)
            kn_test::WriteFile(dir / ("disk.00" + std::to_string(i)),
                               std::string(static_cast<size_t>(c.sizes[i]), 'x'));
        errno = 0;
        EXPECT_EQ(KNSetWriterCompleteLength((dir / "disk.000").c_str(), 16), c.complete);
        if (c.complete < 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    errno = 0;
    EXPECT_EQ(KNSetWriterCompleteLength(nullptr, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(KNSetWriterCompleteLength("disk.000", 0), -1);
    EXPECT_EQ(KNSetWriterCompleteLength("disk-", 16), -1);
}

// Positions and sizes are 64-bit on both ABIs: a resumed segment goes on past 4 GiB, and the
// complete length counts segments of 8 GiB (sparse files, so nothing large is written).
TEST(SetWriter, PositionsPastFourGiB) {
    TempDir dir;
    // The position lies past 4 GiB but still inside the first segment of 8 GiB. Cut to 32 bits it
    // would become 1 GiB + 5, and the status, the file size and the bytes read back would all show
    // it.
    const int64_t gib = int64_t{1} << 30, segmentSize = 8 * gib, at = 5 * gib + 5;
    const std::string first = dir / "disk.000";
    kn_test::WriteFile(first, "");
    // Extending the file leaves a hole that reads as zeros. The 100 bytes beyond the position are
    // there to be cut by the resume: without the cut the final size would be at + 100 and not at +
    // 6.
    ASSERT_EQ(truncate(first.c_str(), static_cast<off_t>(at + 100)), 0);
    KNSetWriter *writer = KNSetWriterResume(first.c_str(), segmentSize, at, nullptr);
    ASSERT_NE(writer, nullptr) << std::strerror(errno);
    EXPECT_EQ(Status(writer).written, at);
    EXPECT_EQ(KNSetWriterWrite(writer, "abcdef", 6), 0);
    KNSetWriterStatus status;
    EXPECT_EQ(KNSetWriterClose(writer, &status), 0);
    EXPECT_EQ(status.durable, at + 6);
    struct stat on;
    ASSERT_EQ(stat(first.c_str(), &on), 0);
    EXPECT_EQ(static_cast<int64_t>(on.st_size), at + 6);
    const int fd = open(first.c_str(), O_RDONLY);
    char bytes[6] = {};
    EXPECT_EQ(pread(fd, bytes, 6, static_cast<off_t>(at)), 6);
    close(fd);
    EXPECT_EQ(std::string(bytes, 6), "abcdef");
    // The first segment is stretched to its full 8 GiB, and a second one is added because a
    // segment counts as complete only when another follows it.
    ASSERT_EQ(truncate(first.c_str(), static_cast<off_t>(segmentSize)), 0);
    kn_test::WriteFile(dir / "disk.001", "x");
    EXPECT_EQ(KNSetWriterCompleteLength(first.c_str(), segmentSize), segmentSize);
}

// One segment is open at a time: a set of many more segments than the descriptor limit is
// written, in a child whose limit is a few descriptors above those it already holds.
TEST(SetWriter, WritesFarMoreSegmentsThanTheDescriptorLimit) {
    TempDir dir(kn_test::writer::MemoryBase());
    const std::string first = dir / "disk.000";
    const std::string data = Bytes(3000, 21);
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        int highest = 0;
        // Finds the highest descriptor already open, since the limit applies to descriptor numbers
        // and not to how many are in use.
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return "getrlimit failed";
        // The limit is one above the highest number allowed, so new descriptors can go up to
        // highest + 3. If the highest is 2, that leaves 3, 4 and 5, plus any gaps below. A writer
        // that kept its segments open would run out after a few of the 3000.
        limit.rlim_cur = static_cast<rlim_t>(highest + 4);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return "setrlimit failed";
        KNSetWriter *writer = KNSetWriterCreate(first.c_str(), 1, nullptr);
        if (writer == nullptr)
            return std::string("create: ") + std::strerror(errno);
        if (!kn_test::writer::WritePieces(writer, data, 100))
            return std::string("write: ") + std::strerror(errno);
        return KNSetWriterClose(writer, nullptr) == 0 ? "" : "close failed";
    });
    EXPECT_EQ(report, "");
    // The set is read back outside the child, where the lowered limit does not apply and failed
    // expectations count for this test.
    ExpectWholeSet(first, data, 1);
}

}  // namespace
