#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/allocation_faults.h"
#include "support/interpose.h"
#include "support/listing_faults.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Faults the file system seldom gives on request, planted by interposing the calls discovery
// makes (the library's stat and readdir are stat64 and readdir64 on both ABIs):
// - g_statFails: stat of a path ending in that name fails with EIO;
// and the listing fails, hides entries or is counted on request (support/listing_faults.h).
namespace {
std::atomic<const char *> g_statFails{nullptr};

bool EndsWith(const char *text, const char *end) {
    const size_t length = std::strlen(text), endLength = std::strlen(end);
    return length >= endLength && std::strcmp(text + length - endLength, end) == 0;
}
}  // namespace

extern "C" int stat64(const char *path, struct stat64 *status) noexcept {
    static const auto next = KN_TEST_NEXT(stat64);
    const char *failing = g_statFails;
    if (failing != nullptr && EndsWith(path, failing)) {
        errno = EIO;
        return -1;
    }
    return next(path, status);
}

namespace {

using kn_test::TempDir;

// Makes entries under root: "name/" a directory, "name->target" a symbolic link, else a file.
void Make(const std::string &root, const std::vector<std::string> &entries) {
    for (const std::string &entry : entries) {
        const size_t arrow = entry.find("->");
        if (arrow != std::string::npos)
            ASSERT_EQ(symlink(entry.substr(arrow + 2).c_str(),
                              (root + "/" + entry.substr(0, arrow)).c_str()),
                      0)
                << entry;
        else if (entry.back() == '/')
            ASSERT_EQ(mkdir((root + "/" + entry).c_str(), 0755), 0) << entry;
        else
            kn_test::WriteFile(root + "/" + entry, entry);
    }
}

// The set found from path, with every string released; the count must match the array.
std::vector<std::string> Find(const std::string &path) {
    int32_t count = -1;
    char **names = KNFindFileSegments(path.c_str(), &count);
    std::vector<std::string> set;
    for (int32_t i = 0; i < count; ++i) {
        set.push_back(names[i]);
        KNCallStdFree(names[i]);
    }
    KNCallStdFree(names);
    EXPECT_EQ(names == nullptr, count == 0) << path;
    return set;
}

// The set as paths under root.
std::vector<std::string> Under(const std::string &root, const std::vector<std::string> &names) {
    std::vector<std::string> paths;
    for (const std::string &name : names)
        paths.push_back(root + "/" + name);
    return paths;
}

std::vector<std::string> Numbered(const std::string &stem, int first, int last) {
    std::vector<std::string> names;
    for (int i = first; i <= last; ++i)
        names.push_back(stem + std::to_string(i));
    return names;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char *what;
    std::vector<std::string> entries;  // made in a fresh directory
    std::string first;
    std::vector<std::string> set;
};

TEST(FindFileSegments, NamingRule) {
    const Case cases[] = {
        {"digits keep their width",
         {"disk.000", "disk.001", "disk.002", "disk.3", "disk.0003"},
         "disk.000",
         {"disk.000", "disk.001", "disk.002"}},
        {"the set begins at the name given",
         {"disk.000", "disk.001", "disk.002"},
         "disk.001",
         {"disk.001", "disk.002"}},
        {"digits grow past all nines",
         {"disk.998", "disk.999", "disk.1000", "disk.1001", "disk.0999"},
         "disk.998",
         {"disk.998", "disk.999", "disk.1000", "disk.1001"}},
        {"one digit grows to two, in numeric order", Numbered("img.", 1, 12), "img.1",
         Numbered("img.", 1, 12)},
        {"a carry that does not grow",
         {"a.098", "a.099", "a.100", "a.0100"},
         "a.098",
         {"a.098", "a.099", "a.100"}},
        {"letters carry", {"xay", "xaz", "xba", "xbb"}, "xay", {"xay", "xaz", "xba", "xbb"}},
        {"letters keep their width and end past the last name",
         {"disk.zy", "disk.zz", "disk.aaa", "disk.zza", "disk.z"},
         "disk.zy",
         {"disk.zy", "disk.zz"}},
        {"a name of letters alone is all counter",
         {"xzy", "xzz", "yaa", "xzza"},
         "xzy",
         {"xzy", "xzz", "yaa"}},
        {"upper case",
         {"DISK.AY", "DISK.AZ", "DISK.BA", "DISK.ba", "disk.ba"},
         "DISK.AY",
         {"DISK.AY", "DISK.AZ", "DISK.BA"}},
        {"the letters stop at the other case",
         {"partAy", "partAz", "partBa", "parta"},
         "partAy",
         {"partAy", "partAz"}},
        {"letters after digits", {"v2a", "v2b", "v3a", "v2ba"}, "v2a", {"v2a", "v2b"}},
        {"a gap ends the set",
         {"disk.001", "disk.002", "disk.004", "disk.005"},
         "disk.001",
         {"disk.001", "disk.002"}},
        {"a name without a counter is a set of one",
         {"data-", "data-1", "data.", "datb-"},
         "data-",
         {"data-"}},
        {"the directory part is never examined",
         {"dir.001/", "dir.002/", "dir.001/image", "dir.002/image"},
         "dir.001/image",
         {"dir.001/image"}},
        {"links are followed",
         {"t.1", "t.2->t.1", "t.3", "t.4->missing", "t.5"},
         "t.1",
         {"t.1", "t.2", "t.3"}},
        {"any type counts", {"d.1", "d.2/", "d.3"}, "d.1", {"d.1", "d.2", "d.3"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Make(dir.path(), c.entries);
        EXPECT_EQ(Find(dir / c.first), Under(dir.path(), c.set)) << c.what;
    }
}

// The naming schemes beside the plain counter: a counter before a known extension, a total in
// the name, and a first name without a counter followed by counted ones.
TEST(FindFileSegments, NamingSchemes) {
    const Case cases[] = {
        {"VMware flat extents",
         {"disk-f001.vmdk", "disk-f002.vmdk", "disk-f003.vmdk", "disk-f005.vmdk", "disk.vmdk"},
         "disk-f001.vmdk",
         {"disk-f001.vmdk", "disk-f002.vmdk", "disk-f003.vmdk"}},
        {"a DVD title starts past its menu",
         {"VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_3.VOB", "VTS_02_1.VOB"},
         "VTS_01_1.VOB",
         {"VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_3.VOB"}},
        {"the menu is read alone",
         {"VTS_01_0.VOB", "VTS_01_1.VOB"},
         "VTS_01_0.VOB",
         {"VTS_01_0.VOB"}},
        {"a DVD title ends at its ninth part",
         {"vts_03_8.vob", "vts_03_9.vob"},
         "vts_03_8.vob",
         {"vts_03_8.vob", "vts_03_9.vob"}},
        {"iLook",
         {"case001.asb", "case002.asb", "case003.asb"},
         "case001.asb",
         {"case001.asb", "case002.asb", "case003.asb"}},
        {"N of M ends at M",
         {"img.1of3", "img.2of3", "img.3of3", "img.4of3", "img.1of4"},
         "img.1of3",
         {"img.1of3", "img.2of3", "img.3of3"}},
        {"N of M grows past nine",
         {"p.8of12", "p.9of12", "p.10of12"},
         "p.8of12",
         {"p.8of12", "p.9of12", "p.10of12"}},
        {"a disk image and its parts",
         {"disk.dmg", "disk.002.dmgpart", "disk.003.dmgpart", "disk.001.dmgpart"},
         "disk.dmg",
         {"disk.dmg", "disk.002.dmgpart", "disk.003.dmgpart"}},
        {"a part of a disk image",
         {"disk.dmg", "disk.002.dmgpart", "disk.003.dmgpart"},
         "disk.002.dmgpart",
         {"disk.002.dmgpart", "disk.003.dmgpart"}},
        {"a part numbered before the second is no part",
         {"disk.001.dmgpart", "disk.002.dmgpart", "name(1).bin", "name(2).bin"},
         "disk.001.dmgpart",
         {"disk.001.dmgpart"}},
        {"a .bin and its numbered copies",
         {"name.bin", "name(2).bin", "name(3).bin", "name(1).bin", "name(5).bin"},
         "name.bin",
         {"name.bin", "name(2).bin", "name(3).bin"}},
        {"a .bin alone keeps the plain counter",
         {"name.bin", "name.bio"},
         "name.bin",
         {"name.bin", "name.bio"}},
        {"a .7z cut in parts is a plain counter",
         {"disk.7z.001", "disk.7z.002"},
         "disk.7z.001",
         {"disk.7z.001", "disk.7z.002"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Make(dir.path(), c.entries);
        EXPECT_EQ(Find(dir / c.first), Under(dir.path(), c.set)) << c.what;
    }
}

// A first name that is not a regular file is a set of one: a device, a FIFO, a directory.
TEST(FindFileSegments, FirstNameNotARegularFile) {
    TempDir dir;
    Make(dir.path(), {"d.1/", "d.2", "d.3"});
    ASSERT_EQ(mkfifo((dir / "p.1").c_str(), 0644), 0);
    Make(dir.path(), {"p.2"});
    EXPECT_EQ(Find(dir / "d.1"), Under(dir.path(), {"d.1"}));
    EXPECT_EQ(Find(dir / "p.1"), Under(dir.path(), {"p.1"}));
    EXPECT_EQ(Find("/dev/null"), std::vector<std::string>{"/dev/null"});
    struct stat status;
    if (stat("/dev/loop0", &status) == 0 && S_ISBLK(status.st_mode)) {
        EXPECT_EQ(Find("/dev/loop0"), std::vector<std::string>{"/dev/loop0"});
    }
}

// A link loop as a later name ends the set there, and so does a dangling link past the point
// where the walk reads the directory's listing instead of asking stat.
TEST(FindFileSegments, LinksThatLeadNowhereEndTheSet) {
    TempDir dir;
    Make(dir.path(), {"loop.1", "loop.2", "loop.3->loop.3", "loop.4"});
    EXPECT_EQ(Find(dir / "loop.1"), Under(dir.path(), {"loop.1", "loop.2"}));

    TempDir large;
    const std::vector<std::string> names = Numbered("n.", 100, 349);
    Make(large.path(), Joined(names, {"n.350->missing", "n.351", "n.352"}));
    kn_test::g_listing.calls = 0;
    EXPECT_EQ(Find(large / "n.100"), Under(large.path(), names));
    EXPECT_GT(kn_test::g_listing.calls, 0) << "the listing was not read";
}

// Paths come back as given: relative, with "." and doubled slashes.
TEST(FindFileSegments, PathsKeepTheirForm) {
    TempDir dir;
    Make(dir.path(), {"s.1", "s.2"});
    EXPECT_EQ(Find(dir.path() + "//./s.1"),
              (std::vector<std::string>{dir.path() + "//./s.1", dir.path() + "//./s.2"}));
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(Find("s.1"), (std::vector<std::string>{"s.1", "s.2"}));
    ASSERT_EQ(chdir(here), 0);
}

TEST(FindFileSegments, LargeSetInOrder) {
    TempDir dir;
    const std::vector<std::string> names = Joined(Numbered("n.", 1, 3000), {"n.3002", "n.03"});
    Make(dir.path(), names);
    EXPECT_EQ(Find(dir / "n.1"), Under(dir.path(), Numbered("n.", 1, 3000)));
}

// The listing, read once a set outgrows what stat can look up as cheaply, only ever saves
// lookups: names it leaves out, or a listing that fails part-way, give the same set.
TEST(FindFileSegments, ListingThatMissesNamesOrFails) {
    TempDir dir;
    const std::vector<std::string> names = Numbered("seg.", 100, 399);
    Make(dir.path(), names);
    kn_test::g_listing.hiddenPrefix = "seg.2";
    EXPECT_EQ(Find(dir / "seg.100"), Under(dir.path(), names)) << "listing that hides names";
    kn_test::g_listing.hiddenPrefix = nullptr;
    kn_test::g_listing.failAfter = 20;
    EXPECT_EQ(Find(dir / "seg.100"), Under(dir.path(), names)) << "listing that fails";
    EXPECT_EQ(kn_test::g_listing.failAfter, 0) << "the listing was not read";
    kn_test::g_listing.failAfter = -1;
}

// A directory that can be searched but not listed gives the same set; one that cannot be
// searched answers EACCES. Root ignores permissions, so the walk runs as an unprivileged user.
TEST(FindFileSegments, WithoutPermissions) {
    TempDir dir;
    const std::vector<std::string> names = Numbered("u.", 10, 60);
    Make(dir.path(), Joined(names, {"closed/", "closed/c.1"}));
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0700), 0);
    const std::string report = kn_test::RunUnprivileged([&]() -> std::string {
        if (opendir(dir.path().c_str()) != nullptr)
            return "the directory can be listed";
        int32_t closedCount = -1;
        errno = 0;
        if (KNFindFileSegments((dir / "closed/c.1").c_str(), &closedCount) != nullptr ||
            errno != EACCES || closedCount != 0)
            return "no EACCES behind a closed directory: " + std::string(std::strerror(errno));
        int32_t count = 0;
        char **set = KNFindFileSegments((dir / "u.10").c_str(), &count);
        std::string wrong;
        for (int32_t i = 0; i < count; ++i) {
            if (set[i] != dir / names[static_cast<size_t>(i)])
                wrong += std::string(set[i]) + " ";
            KNCallStdFree(set[i]);
        }
        KNCallStdFree(set);
        if (count != static_cast<int32_t>(names.size()))
            return "found " + std::to_string(count) + " names";
        return wrong;
    });
    EXPECT_EQ(report, "");
}

struct Failure {
    const char *what;
    std::string path;
    bool nullCount;
    int error;
    std::string failedPath;  // what KNFindFileSegments2 names, "" for none
};

// Both entry points fail alike; the later one also names the path whose look-up failed.
TEST(FindFileSegments, Failures) {
    TempDir dir;
    Make(dir.path(), {"f.1", "f.2", "eio.1", "eio.2", "eio.3", "loop->loop"});
    const std::string tooLong = dir / (std::string(300, 'n') + ".1");
    const Failure failures[] = {
        {"missing first name", dir / "missing.001", false, ENOENT, dir / "missing.001"},
        {"empty path", "", false, ENOENT, ""},
        {"a file on the way", dir / "f.1/x.001", false, ENOTDIR, dir / "f.1/x.001"},
        {"a link loop", dir / "loop", false, ELOOP, dir / "loop"},
        {"a name too long", tooLong, false, ENAMETOOLONG, tooLong},
        {"a later name that cannot be looked up", dir / "eio.1", false, EIO, dir / "eio.2"},
        {"null count", dir / "f.1", true, EINVAL, ""},
    };
    g_statFails = "/eio.2";
    for (const Failure &f : failures) {
        for (const bool second : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (second ? ", KNFindFileSegments2" : ""));
            int32_t count = -1;
            int32_t *counted = f.nullCount ? nullptr : &count;
            char sentinel = 0;
            char *failed = &sentinel;
            errno = 0;
            char **set = second ? KNFindFileSegments2(f.path.c_str(), counted, &failed)
                                : KNFindFileSegments(f.path.c_str(), counted);
            EXPECT_EQ(set, nullptr);
            EXPECT_EQ(errno, f.error);
            EXPECT_EQ(count, f.nullCount ? -1 : 0);
            if (!second)
                continue;
            // The first name is named as given, even the empty one.
            const bool names = f.error != EINVAL;
            EXPECT_EQ(failed != nullptr, names);
            if (failed != nullptr && failed != &sentinel) {
                EXPECT_EQ(std::string(failed), f.failedPath);
            }
            if (failed != &sentinel)
                KNCallStdFree(failed);
        }
    }
    g_statFails = nullptr;

    int32_t count = -1;
    errno = 0;
    EXPECT_EQ(KNFindFileSegments(nullptr, &count), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(count, 0);
    errno = 0;
    EXPECT_EQ(KNFindFileSegments(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    char *failed = reinterpret_cast<char *>(&count);
    EXPECT_EQ(KNFindFileSegments2(nullptr, &count, &failed), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(failed, nullptr);
    // A null failedPath is allowed, and a success leaves NULL there.
    g_statFails = "/eio.2";
    errno = 0;
    EXPECT_EQ(KNFindFileSegments2((dir / "eio.1").c_str(), &count, nullptr), nullptr);
    EXPECT_EQ(errno, EIO);
    g_statFails = nullptr;
    failed = reinterpret_cast<char *>(&count);
    char **set = KNFindFileSegments2((dir / "f.1").c_str(), &count, &failed);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(failed, nullptr);
    for (int32_t i = 0; i < count; ++i)
        KNCallStdFree(set[i]);
    KNCallStdFree(set);
}

// Each of the result's allocations fails in turn: NULL, ENOMEM, count 0, and (under ASan)
// nothing leaked.
TEST(FindFileSegments, NullWhenMemoryCannotBeObtained) {
    TempDir dir;
    Make(dir.path(), {"m.1", "m.2", "m.3"});
    const std::string first = dir / "m.1";
    bool reachedTheEnd = false;
    for (int skip = 0; !reachedTheEnd; ++skip) {
        kn_test::CallocFailure failure(skip);
        int32_t count = -1;
        errno = 0;
        char **set = KNFindFileSegments(first.c_str(), &count);
        if (!failure.Triggered()) {
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(count, 3);
            for (int32_t i = 0; i < count; ++i)
                KNCallStdFree(set[i]);
            KNCallStdFree(set);
            EXPECT_EQ(skip, 4) << "one array and three strings";
            reachedTheEnd = true;
            continue;
        }
        EXPECT_EQ(set, nullptr) << skip;
        EXPECT_EQ(count, 0) << skip;
        EXPECT_EQ(errno, ENOMEM) << skip;
    }
}

}  // namespace
