#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/allocation_faults.h"
#include "support/faultfs.h"
#include "support/interpose.h"
#include "support/listing_faults.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Calls of the check planted or counted by interposing them (the library's stat, fstatat and
// read are stat64, fstatat64 and read on both ABIs):
// - g_statCalls counts the status lookups of paths while g_counting is set;
// - g_readInterrupts: that many reads in a row fail with EINTR first;
// - g_readFailure: every read fails with that errno, counted in g_readCalls;
// and the directory listing fails on request (support/listing_faults.h).
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_statCalls{0};
std::atomic<int> g_readInterrupts{0};
std::atomic<int> g_readFailure{0};  // while set, every read fails with this errno...
std::atomic<int> g_readCalls{0};    // ...and is counted
}  // namespace

extern "C" int stat64(const char *path, struct stat64 *status) noexcept {
    static const auto next = KN_TEST_NEXT(stat64);
    if (g_counting)
        ++g_statCalls;
    return next(path, status);
}

extern "C" int fstatat64(int dir, const char *path, struct stat64 *status, int flags) noexcept {
    static const auto next = KN_TEST_NEXT(fstatat64);
    if (g_counting)
        ++g_statCalls;
    return next(dir, path, status, flags);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
    static const auto next = KN_TEST_NEXT(read);
    if (g_readInterrupts > 0) {
        --g_readInterrupts;
        errno = EINTR;
        return -1;
    }
    if (g_readFailure != 0) {
        ++g_readCalls;
        errno = g_readFailure;
        return -1;
    }
    return next(fd, buffer, size);
}

namespace {

using kn_test::TempDir;

// Makes entries under root: "name->target" a symbolic link, "name|" a FIFO, "name=N" a file of
// N bytes, "name/" a directory, else a file of 8 bytes.
void Make(const std::string &root, const std::vector<std::string> &entries) {
    for (const std::string &entry : entries) {
        const size_t arrow = entry.find("->"), equals = entry.find('=');
        if (arrow != std::string::npos)
            ASSERT_EQ(symlink(entry.substr(arrow + 2).c_str(),
                              (root + "/" + entry.substr(0, arrow)).c_str()),
                      0)
                << entry;
        else if (entry.back() == '|')
            ASSERT_EQ(mkfifo((root + "/" + entry.substr(0, entry.size() - 1)).c_str(), 0644), 0);
        else if (entry.back() == '/')
            ASSERT_EQ(mkdir((root + "/" + entry).c_str(), 0755), 0) << entry;
        else if (equals != std::string::npos)
            kn_test::WriteFile(root + "/" + entry.substr(0, equals),
                               std::string(std::stoul(entry.substr(equals + 1)), 'x'));
        else
            kn_test::WriteFile(root + "/" + entry, "raw data");
    }
}

const char *KindName(int32_t kind) {
    switch (kind) {
    case KN_SEGMENT_GAP:
        return "gap";
    case KN_SEGMENT_NOT_FIRST:
        return "not-first";
    case KN_SEGMENT_SHORT:
        return "short";
    case KN_SEGMENT_ORDER:
        return "order";
    case KN_SEGMENT_CONTAINER:
        return "container";
    case KN_SEGMENT_STRAY:
        return "stray";
    }
    return "?";
}

// The problems as "kind index name count expected [format]", names relative to root.
std::vector<std::string> Describe(const KNSegmentProblem *problems, int32_t count,
                                  const std::string &root) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < count; ++i) {
        const KNSegmentProblem &p = problems[i];
        std::string name = p.name != nullptr ? p.name : "(null)";
        if (name.compare(0, root.size() + 1, root + "/") == 0)
            name = name.substr(root.size() + 1);
        std::string line = std::string(KindName(p.kind)) + " " + std::to_string(p.index) + " " +
                           name + " " + std::to_string(p.count) + " " + std::to_string(p.expected);
        if (p.format != nullptr)
            line += std::string(" ") + p.format;
        lines.push_back(line);
    }
    return lines;
}

// Checks paths (with sizes, or NULL) and describes what it finds; a failure is one line.
std::vector<std::string> Check(const std::vector<std::string> &paths, const std::string &root,
                               const int64_t *sizes = nullptr) {
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());
    KNSegmentProblem *problems = reinterpret_cast<KNSegmentProblem *>(1);
    int32_t count = -1;
    if (KNCheckSegments(pointers.data(), static_cast<int32_t>(pointers.size()), sizes, &problems,
                        &count) != 0)
        return {std::string("failed: ") + std::strerror(errno)};
    EXPECT_EQ(problems == nullptr, count == 0);
    std::vector<std::string> lines = Describe(problems, count, root);
    KNCallStdFree(problems);
    return lines;
}

// The set discovery finds from first.
std::vector<std::string> Find(const std::string &first) {
    int32_t count = 0;
    char **names = KNFindFileSegments(first.c_str(), &count);
    std::vector<std::string> set;
    for (int32_t i = 0; i < count; ++i) {
        set.push_back(names[i]);
        KNCallStdFree(names[i]);
    }
    KNCallStdFree(names);
    return set;
}

std::vector<std::string> Under(const std::string &root, const std::vector<std::string> &names) {
    std::vector<std::string> paths;
    for (const std::string &name : names)
        paths.push_back(root + "/" + name);
    return paths;
}

struct Case {
    const char *what;
    std::vector<std::string> entries;  // made in a fresh directory
    std::string first;                 // the set discovery finds from it is checked...
    std::vector<std::string> given;    // ...unless names are given by hand
    std::vector<std::string> problems;
};

TEST(CheckSegments, Problems) {
    const Case cases[] = {
        {"a whole set", {"disk.000", "disk.001", "disk.002"}, "disk.000", {}, {}},
        {"a missing middle part",
         {"disk.000", "disk.001", "disk.002", "disk.004", "disk.005"},
         "disk.000",
         {},
         {"gap 3 disk.003 2 0"}},
        {"several names missing in a row",
         {"d.01", "d.02", "d.07", "d.08", "d.09"},
         "d.01",
         {},
         {"gap 2 d.03 3 0"}},
        {"only names along the counter follow a gap",
         {"img.8", "img.9", "img.11", "img.011", "img.12x", "img.a"},
         "img.8",
         {},
         {"gap 2 img.10 1 0"}},
        {"a gap in letters", {"p.aa", "p.ab", "p.ad"}, "p.aa", {}, {"gap 2 p.ac 1 0"}},
        {"letters end at their last name", {"p.zy", "p.zz", "p.aaa"}, "p.zy", {}, {}},
        // split's xaa counts on the whole name: the file split beside it is no earlier part,
        // nor is a name of its width far past a gap.
        {"split's pieces beside the file split", {"img", "xaa", "xab", "xac"}, "xaa", {}, {}},
        {"split's pieces with a gap, far names aside",
         {"img", "xaa", "xab", "xad", "zip"},
         "xaa",
         {},
         {"gap 2 xac 1 0"}},
        {"letters after a head count however far",
         {"q.aa", "q.ab", "q.zz"},
         "q.aa",
         {},
         {"gap 2 q.ac 1 0"}},
        {"split's pieces after the first",
         {"img", "xaa", "xab"},
         "xab",
         {},
         {"not-first 0 xaa 1 0"}},
        {"a dangling link does not follow a gap", {"l.1", "l.2", "l.4->missing"}, "l.1", {}, {}},
        {"a link to a file does", {"k.1", "k.2", "k.4->k.1"}, "k.1", {}, {"gap 2 k.3 1 0"}},
        {"names before the first",
         {"disk.raw.000", "disk.raw.001", "disk.raw.002", "disk.raw.003"},
         "disk.raw.002",
         {},
         {"not-first 0 disk.raw.000 2 0"}},
        {"names before, with a gap among them",
         {"n.001", "n.003", "n.004"},
         "n.003",
         {},
         {"not-first 0 n.001 1 0"}},
        {"names before and a gap after, the gap last",
         {"g.1", "g.2", "g.3", "g.5"},
         "g.2",
         {},
         {"not-first 0 g.1 1 0", "gap 2 g.4 1 0"}},
        {"a short middle part",
         {"s.000=10", "s.001=10", "s.002=4", "s.003=10", "s.004=3"},
         "s.000",
         {},
         {"short 2 s.002 4 10"}},
        {"a longer part and a short last part are no problem",
         {"t.000=10", "t.001=12", "t.002=1"},
         "t.000",
         {},
         {}},
        {"a name by hand that does not follow",
         {"o.001", "o.002", "o.003"},
         "",
         {"o.001", "o.003", "o.002"},
         {"order 1 o.003 -1 0", "order 2 o.002 -1 0"}},
        {"a name given twice",
         {"w.001", "w.002"},
         "",
         {"w.001", "w.002", "w.001"},
         {"order 2 w.001 0 0"}},
        {"names on no common counter are in any order",
         {"a.img", "b.img", "one", "two", "z.001", "y.002"},
         "",
         {"b.img", "a.img", "two", "one", "z.001", "y.002"},
         {}},
        {"a counter of digits may grow", {"m.9", "m.10"}, "", {"m.9", "m.10"}, {}},
        {"a list out of order is judged by its order alone",
         {"v.1", "v.2", "v.3", "v.5", "v.9"},
         "",
         {"v.2", "v.3", "v.1"},
         {"order 2 v.1 -1 0"}},
        {"a list in order is judged as a set",
         {"y.1", "y.2", "y.3", "y.5"},
         "",
         {"y.2", "y.3"},
         {"not-first 0 y.1 1 0", "gap 2 y.4 1 0"}},
        {"a list by hand may stop short", {"h.1", "h.2", "h.3", "h.5"}, "", {"h.1", "h.2"}, {}},
        {"a later name on the counter before an earlier one",
         {"d/", "d/001", "d/002"},
         "",
         {"d/002", "d/001"},
         {"order 1 d/001 -1 0"}},
        {"letters of another width are another counter", {"p.ab", "p.b"}, "", {"p.ab", "p.b"}, {}},
        // A glob takes in a file beside the parts: it is named, and the sizes are judged on the
        // parts alone, so the genuine last part is not blamed for being short.
        {"a stray a glob took in after the parts",
         {"r.000=10", "r.001=10", "r.002=4", "r.info=3"},
         "",
         {"r.000", "r.001", "r.002", "r.info"},
         {"stray 3 r.info 3 10"}},
        {"a check file among the parts",
         {"c.000=10", "c.001=10", "c.002=7", "c.md5=40"},
         "",
         {"c.000", "c.001", "c.md5", "c.002"},
         {"stray 2 c.md5 40 10"}},
        {"the parts around a stray still count on, and a gap past them is found",
         {"g.000=10", "g.001=10", "notes=2", "g.003=10"},
         "",
         {"g.000", "notes", "g.001"},
         {"stray 1 notes 2 10", "gap 3 g.002 1 0"}},
        {"a short part beside a stray is still short",
         {"k.000=10", "k.001=3", "k.002=10", "k.txt=1"},
         "",
         {"k.000", "k.001", "k.002", "k.txt"},
         {"short 1 k.001 3 10", "stray 3 k.txt 1 10"}},
        {"a stray a glob sorted before the parts",
         {"q.log=3", "q.raw.000=10", "q.raw.001=10", "q.raw.002=4", "q.raw.004=10"},
         "",
         {"q.log", "q.raw.000", "q.raw.001", "q.raw.002"},
         {"stray 0 q.log 3 10", "gap 4 q.raw.003 1 0"}},
        {"parts after a stray sorted first, one of them short",
         {"n.log=3", "n.000=10", "n.001=2", "n.002=10"},
         "",
         {"n.log", "n.000", "n.001", "n.002"},
         {"stray 0 n.log 3 10", "short 2 n.001 2 10"}},
        {"a stray that cannot be found has no size",
         {"m.000=10", "m.001=10"},
         "",
         {"m.000", "m.001", "m.gone"},
         {"stray 2 m.gone -1 10"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Make(dir.path(), c.entries);
        const std::vector<std::string> paths =
            c.given.empty() ? Find(dir / c.first) : Under(dir.path(), c.given);
        EXPECT_EQ(Check(paths, dir.path()), c.problems) << c.what;
    }
}

// The check reads names in the naming schemes discovery walks.
TEST(CheckSegments, NamingSchemes) {
    const Case cases[] = {
        {"a gap in VMware flat extents",
         {"vm-f001.vmdk", "vm-f002.vmdk", "vm-f004.vmdk"},
         "vm-f001.vmdk",
         {},
         {"gap 2 vm-f003.vmdk 1 0"}},
        {"a DVD title past its menu is first",
         {"VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB"},
         "VTS_01_1.VOB",
         {},
         {}},
        {"a later part of a DVD title",
         {"VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_3.VOB"},
         "VTS_01_2.VOB",
         {},
         {"not-first 0 VTS_01_1.VOB 1 0"}},
        {"a gap in iLook parts",
         {"c001.asb", "c003.asb", "c004.asb"},
         "c001.asb",
         {},
         {"gap 1 c002.asb 2 0"}},
        {"a missing part of N of M is a gap with nothing after it",
         {"i.1of5", "i.2of5", "i.3of5"},
         "i.1of5",
         {},
         {"gap 3 i.4of5 0 0"}},
        {"and with parts after it",
         {"j.1of5", "j.2of5", "j.4of5", "j.5of5", "j.6of5"},
         "j.1of5",
         {},
         {"gap 2 j.3of5 2 0"}},
        {"a whole N of M", {"k.1of2", "k.2of2"}, "k.1of2", {}, {}},
        {"a gap in the parts of a disk image",
         {"d.dmg", "d.002.dmgpart", "d.004.dmgpart"},
         "d.dmg",
         {},
         {"gap 2 d.003.dmgpart 1 0"}},
        {"a gap right after the disk image",
         {"e.dmg", "e.003.dmgpart"},
         "e.dmg",
         {},
         {"gap 1 e.002.dmgpart 1 0"}},
        {"a part of a disk image is not first",
         {"f.dmg", "f.002.dmgpart", "f.003.dmgpart"},
         "f.003.dmgpart",
         {},
         {"not-first 0 f.dmg 2 0"}},
        {"a gap in numbered copies", {"n.bin", "n(3).bin"}, "n.bin", {}, {"gap 1 n(2).bin 1 0"}},
        {"a numbered copy is not first",
         {"m.bin", "m(2).bin", "m(3).bin"},
         "m(2).bin",
         {},
         {"not-first 0 m.bin 1 0"}},
        {"a disk image and its parts by hand, in order",
         {"g.dmg", "g.002.dmgpart", "g.003.dmgpart"},
         "",
         {"g.dmg", "g.002.dmgpart", "g.003.dmgpart"},
         {}},
        {"and out of order",
         {"h.dmg", "h.002.dmgpart", "h.003.dmgpart"},
         "",
         {"h.dmg", "h.003.dmgpart", "h.002.dmgpart"},
         {"order 1 h.003.dmgpart -1 0", "order 2 h.002.dmgpart -1 0"}},
        {"a disk image in upper case and its parts",
         {"D.DMG", "D.002.DMGPART", "D.004.DMGPART"},
         "D.DMG",
         {},
         {"gap 2 D.003.DMGPART 1 0"}},
        {"the last of N of M given first is not the first part",
         {"i.1of5", "i.2of5", "i.3of5", "i.4of5", "i.5of5"},
         "i.5of5",
         {},
         {"not-first 0 i.1of5 4 0"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Make(dir.path(), c.entries);
        const std::vector<std::string> paths =
            c.given.empty() ? Find(dir / c.first) : Under(dir.path(), c.given);
        EXPECT_EQ(Check(paths, dir.path()), c.problems) << c.what;
    }
}

// A list given by hand that stops before the end of what exists is no gap: the name past its
// last is there. One that stops at a missing name is.
TEST(CheckSegments, GapPastAListByHand) {
    TempDir dir;
    Make(dir.path(), {"h.1", "h.2", "h.4", "h.5"});
    EXPECT_EQ(Check(Under(dir.path(), {"h.1"}), dir.path()), std::vector<std::string>{});
    EXPECT_EQ(Check(Under(dir.path(), {"h.1", "h.2"}), dir.path()),
              std::vector<std::string>{"gap 2 h.3 2 0"});
}

// Sizes the caller gives are taken as they are, and no part's status is read for them; without
// them every part's status is read.
TEST(CheckSegments, SizesGivenOrRead) {
    TempDir dir;
    Make(dir.path(), {"z.000=8", "z.001=8", "z.002=8", "z.003=8", "z.004=8", "z.005=8"});
    const std::vector<std::string> paths = Find(dir / "z.000");
    ASSERT_EQ(paths.size(), 6U);
    const int64_t sizes[] = {8, 8, 2, 8, 8, 1};
    g_statCalls = 0;
    g_counting = true;
    const std::vector<std::string> given = Check(paths, dir.path(), sizes);
    const int withSizes = g_statCalls;
    g_statCalls = 0;
    const std::vector<std::string> read = Check(paths, dir.path());
    const int withoutSizes = g_statCalls;
    g_counting = false;
    EXPECT_EQ(given, std::vector<std::string>{"short 2 z.002 2 8"});
    EXPECT_EQ(read, std::vector<std::string>{});
    // The first part's size is the caller's too, not its status's.
    const int64_t longerFirst[] = {9, 8, 8, 8, 8, 8};
    EXPECT_EQ(Check(paths, dir.path(), longerFirst),
              (std::vector<std::string>{"short 1 z.001 8 9", "short 2 z.002 8 9",
                                        "short 3 z.003 8 9", "short 4 z.004 8 9"}));
    EXPECT_LE(withSizes, 1) << "the first name's type alone";
    EXPECT_GE(withoutSizes, 5) << "every part but the last";
}

// A name that cannot be found is not judged by its size: opening the set reports it.
TEST(CheckSegments, MissingNamesAreNotJudged) {
    TempDir dir;
    Make(dir.path(), {"q.000=8", "q.002=8"});
    EXPECT_EQ(Check(Under(dir.path(), {"q.000", "q.001", "q.002"}), dir.path()),
              std::vector<std::string>{});
    EXPECT_EQ(Check(Under(dir.path(), {"q.005", "q.006"}), dir.path()), std::vector<std::string>{});
}

struct Container {
    const char *name;
    std::string bytes;
    const char *format;  // or nullptr for raw bytes
};

TEST(CheckSegments, Containers) {
    const Container containers[] = {
        {"image.E01", std::string("EVF\x09\x0d\x0a\xff\x00\x01", 9), "EWF"},
        {"image.Ex01", std::string("EVF2\x0d\x0a\x81\x00\x01", 9), "EWF"},
        {"image.L01", std::string("LVF\x09\x0d\x0a\xff\x00\x01", 9), "EWF"},
        {"image.Lx01", std::string("LEF2\x0d\x0a\x81\x00", 8), "EWF"},
        {"image.s01", std::string("EVF\x09\x0d\x0a\xff\x00\x01", 9), "SMART"},
        {"IMAGE.S01", std::string("EVF\x09\x0d\x0a\xff\x00\x01", 9), "SMART"},
        {"image.aff", std::string("AFF10\x0d\x0a\x00rest", 12), "AFF"},
        {"disk.vmdk", std::string("KDMV\x01\x00\x00\x00", 8), "VMDK"},
        {"disk.part1.rar", std::string("Rar!\x1a\x07\x00", 7), "RAR"},
        {"disk.part01.rar", std::string("Rar!\x1a\x07\x01\x00", 8), "RAR"},
        {"disk.z01", std::string("PK\x07\x08PK\x03\x04", 8), "ZIP"},
        {"disk.7z.001", std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8), nullptr},
        {"disk.zip", std::string("PK\x03\x04", 4), nullptr},
        {"short.E01", std::string("EVF", 3), nullptr},
        {"empty.E01", std::string(), nullptr},
    };
    for (const Container &c : containers) {
        TempDir dir;
        kn_test::WriteFile(dir / c.name, c.bytes);
        const std::vector<std::string> expected =
            c.format == nullptr ? std::vector<std::string>{}
                                : std::vector<std::string>{"container 0 " + std::string(c.name) +
                                                           " 0 0 " + c.format};
        EXPECT_EQ(Check({dir / c.name}, dir.path()), expected) << c.name;
    }
}

// Reads interrupted by a signal are tried again.
TEST(CheckSegments, InterruptedReadOfTheFirstBytes) {
    TempDir dir;
    kn_test::WriteFile(dir / "x.E01", std::string("EVF\x09\x0d\x0a\xff\x00", 8));
    g_readInterrupts = 3;
    EXPECT_EQ(Check({dir / "x.E01"}, dir.path()),
              std::vector<std::string>{"container 0 x.E01 0 0 EWF"});
    EXPECT_EQ(g_readInterrupts, 0);
}

// A first segment whose bytes cannot be read holds no known container: the check answers what
// it finds otherwise, with one read, whatever the errno (EAGAIN is never waited on).
TEST(CheckSegments, FailedReadOfTheFirstBytes) {
    TempDir dir;
    kn_test::WriteFile(dir / "y.E01", std::string("EVF\x09\x0d\x0a\xff\x00", 8));
    Make(dir.path(), {"y.E03"});
    for (const int error : {EIO, EAGAIN, EACCES}) {
        g_readCalls = 0;
        g_readFailure = error;
        const std::vector<std::string> found = Check({dir / "y.E01"}, dir.path());
        g_readFailure = 0;
        EXPECT_EQ(found, std::vector<std::string>{"gap 1 y.E02 1 0"}) << std::strerror(error);
        EXPECT_EQ(g_readCalls, 1) << std::strerror(error);
    }
}

// A file system that holds the read of the first bytes (a hung FUSE server) does not hold the
// check: past its bound it answers without them, the first segment holding no container, and
// its thread is left in the read. The check runs in a child, which a held check would keep
// running; it is given far longer than the bound before that counts as held.
TEST(CheckSegments, AReadThatNeverAnswersDoesNotHoldTheCheck) {
    KN_SKIP_WITHOUT_FAULTFS();
    TempDir backing, marks;
    kn_test::WriteFile(backing / "x.E01", std::string("EVF\x09\x0d\x0a\xff\x00", 8));
    Make(backing.path(), {"x.E03"});
    const std::string held = marks / "held";
    kn_test::FaultFs fs(backing.path(), {"--hold=" + held, "--from=0"});
    const std::string first = fs.File("x.E01");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char *paths[] = {first.c_str()};
        KNSegmentProblem *problems = nullptr;
        int32_t count = 0;
        if (KNCheckSegments(paths, 1, nullptr, &problems, &count) != 0)
            _exit(2);
        const bool onlyTheGap = count == 1 && problems[0].kind == KN_SEGMENT_GAP;
        _exit(onlyTheGap ? 0 : 3);
    }
    int status = -1;
    const bool ended = kn_test::WaitFor(
        [&] {
            status = kn_test::ExitStatus(child, false);
            return status >= 0;
        },
        30);
    if (!ended) {
        kill(child, SIGKILL);
        kn_test::ExitStatus(child);
    }
    EXPECT_TRUE(ended) << "the check was held with the read";
    EXPECT_EQ(status, ended ? 0 : -1) << "2: the check failed, 3: not the gap alone";
    EXPECT_EQ(access(held.c_str(), F_OK), 0) << "the read never reached the file system";
}

// A first name that is not a regular file is read alone: discovery finds a set of one, the
// check looks for nothing around it, and reads no byte of a FIFO (which would lose it).
TEST(CheckSegments, DevicesAndFifosAreSetsOfOne) {
    TempDir dir;
    Make(dir.path(), {"f.001|", "f.002", "f.004", "e.000", "e.001|", "e.002"});
    EXPECT_EQ(Find(dir / "f.001"), Under(dir.path(), {"f.001"}));
    EXPECT_EQ(Check({dir / "f.001"}, dir.path()), std::vector<std::string>{});
    EXPECT_EQ(Find("/dev/null"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(Check({"/dev/null"}, dir.path()), std::vector<std::string>{});
    // Later in a set a FIFO counts like any name.
    EXPECT_EQ(Find(dir / "e.000"), Under(dir.path(), {"e.000", "e.001", "e.002"}));

    const int fifo = open((dir / "f.001").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const char signature[] = "EVF\x09\x0d\x0a\xff";
    ASSERT_EQ(write(fifo, signature, 8), 8);
    EXPECT_EQ(Check({dir / "f.001"}, dir.path()), std::vector<std::string>{});
    char back[8] = {};
    EXPECT_EQ(::read(fifo, back, 8), 8) << "the check took bytes from the FIFO";
    close(fifo);
}

// A block device as the first name is a set of one, and its first bytes are examined. Device
// nodes can be made only by root, on a file system that allows them.
TEST(CheckSegments, BlockDeviceIsASetOfOne) {
    TempDir dir;
    Make(dir.path(), {"blk.001", "blk.002"});
    ASSERT_EQ(unlink((dir / "blk.001").c_str()), 0);
    if (mknod((dir / "blk.001").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
        GTEST_SKIP() << "no block device node can be made here: " << std::strerror(errno);
    struct stat status;
    ASSERT_EQ(stat((dir / "blk.001").c_str(), &status), 0);
    ASSERT_TRUE(S_ISBLK(status.st_mode));
    EXPECT_EQ(Find(dir / "blk.001"), Under(dir.path(), {"blk.001"}));
    EXPECT_EQ(Check({dir / "blk.001"}, dir.path()), std::vector<std::string>{});
}

// Without read permission on the directory no listing can be made: a gap and earlier names are
// still found by stat, from the names around the list. Root ignores permissions, so this runs
// as another user.
TEST(CheckSegments, DirectoryThatCannotBeListed) {
    TempDir dir;
    // The names are looked for 64 past the missing one and past each one found: u.80 is too
    // far, as is xzz past xac; xal is near enough.
    Make(dir.path(), {"u.00", "u.01", "u.03", "u.04", "u.05", "u.07", "u.09", "u.80", "w.bin",
                      "w(2).bin", "w(3).bin", "w(5).bin", "xaa", "xab", "xal", "xzz"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string report = kn_test::RunUnprivileged([&]() -> std::string {
        if (opendir(dir.path().c_str()) != nullptr)
            return "the directory can be listed";
        std::string lines;
        for (const auto &list : {std::vector<std::string>{"u.03", "u.04", "u.05"},
                                 std::vector<std::string>{"w(2).bin", "w(3).bin"},
                                 std::vector<std::string>{"xaa", "xab"}}) {
            for (const std::string &line : Check(Under(dir.path(), list), dir.path()))
                lines += line + ";";
        }
        return lines;
    });
    EXPECT_EQ(report,
              "not-first 0 u.00 2 0;gap 3 u.06 2 0;not-first 0 w.bin 1 0;gap 2 w(4).bin 1 0;"
              "gap 2 xac 1 0;");
}

// A listing that fails part-way is never trusted for what it left out: the names around the set
// are then asked of stat, as in a directory that cannot be listed.
TEST(CheckSegments, ListingThatFailsPartWay) {
    TempDir dir;
    Make(dir.path(), {"v.00", "v.01", "v.02", "v.04", "v.05"});
    const std::vector<std::string> set = Find(dir / "v.01");
    kn_test::g_listing.failAfter = 2;
    const std::vector<std::string> found = Check(set, dir.path());
    EXPECT_EQ(kn_test::g_listing.failAfter, 0) << "the listing was not read";
    kn_test::g_listing.failAfter = -1;
    EXPECT_EQ(found, (std::vector<std::string>{"not-first 0 v.00 1 0", "gap 2 v.03 2 0"}));
}

TEST(CheckSegments, Refusals) {
    const char *one[] = {"a"};
    const char *withNull[] = {"a", nullptr};
    KNSegmentProblem *problems = reinterpret_cast<KNSegmentProblem *>(1);
    int32_t count = -1;
    struct Refusal {
        const char *const *paths;
        int32_t pathCount;
        bool nullProblems, nullCount;
    };
    const Refusal refusals[] = {
        {nullptr, 1, false, false}, {one, 0, false, false}, {withNull, 2, false, false},
        {one, 1, true, false},      {one, 1, false, true},
    };
    for (const Refusal &r : refusals) {
        problems = reinterpret_cast<KNSegmentProblem *>(1);
        count = -1;
        errno = 0;
        EXPECT_EQ(KNCheckSegments(r.paths, r.pathCount, nullptr,
                                  r.nullProblems ? nullptr : &problems,
                                  r.nullCount ? nullptr : &count),
                  -1);
        EXPECT_EQ(errno, EINVAL);
        if (!r.nullProblems) {
            EXPECT_EQ(problems, nullptr);
        }
        if (!r.nullCount) {
            EXPECT_EQ(count, 0);
        }
    }
}

// The answer is one block: with it failing, -1 and ENOMEM, and nothing leaked.
TEST(CheckSegments, OneBlockOrENOMEM) {
    TempDir dir;
    Make(dir.path(), {"r.2", "r.4"});
    kn_test::WriteFile(dir / "r.1", std::string("KDMV\x01\x00\x00\x00", 8));
    const std::vector<std::string> paths = Under(dir.path(), {"r.1", "r.2"});
    const char *pointers[] = {paths[0].c_str(), paths[1].c_str()};
    KNSegmentProblem *problems = nullptr;
    int32_t count = 0;
    // Each calloc of the calling thread fails in turn (the C library's own, for starting the
    // thread that reads the first bytes, among them): the answer is whole, or -1 with ENOMEM; the
    // block's own failure is one of them. The C library keeps what it allocated for the first
    // thread it started for the threads after it: that first start is made before, unfailed,
    // so that every run asks for the same blocks.
    ASSERT_EQ(KNCheckSegments(pointers, 2, nullptr, &problems, &count), 0);
    KNCallStdFree(problems);
    bool refusedTheBlock = false;
    for (int skip = 0;; ++skip) {
        kn_test::CallocFailure failure(skip);
        errno = 0;
        const int32_t result = KNCheckSegments(pointers, 2, nullptr, &problems, &count);
        if (!failure.Triggered()) {
            ASSERT_EQ(result, 0);
            KNCallStdFree(problems);
            break;
        }
        if (result == 0) {
            EXPECT_EQ(count, 2) << skip;
            KNCallStdFree(problems);
            continue;
        }
        refusedTheBlock = true;
        EXPECT_EQ(errno, ENOMEM) << skip;
        EXPECT_EQ(problems, nullptr) << skip;
        EXPECT_EQ(count, 0) << skip;
    }
    EXPECT_TRUE(refusedTheBlock);
    errno = 1234;
    ASSERT_EQ(KNCheckSegments(pointers, 2, nullptr, &problems, &count), 0);
    EXPECT_EQ(errno, 1234) << "errno is left alone on success";
    ASSERT_EQ(count, 2);
    EXPECT_EQ(problems[0].kind, KN_SEGMENT_CONTAINER);
    EXPECT_STREQ(problems[0].format, "VMDK");
    EXPECT_EQ(problems[1].kind, KN_SEGMENT_GAP);
    EXPECT_STREQ(problems[1].name, (dir / "r.3").c_str());
    EXPECT_EQ(problems[1].format, nullptr);
    KNCallStdFree(problems);  // the strings go with it
}

}  // namespace
