#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stdout.h"
#include "support/process.h"
#include "support/descriptors.h"
#include "support/interpose.h"
#include "support/listing_faults.h"
#include "support/temp_dir.h"

// Local file systems always report entry types. To see what the walk does with DT_UNKNOWN, this
// binary interposes the listing: while the switch is on, entries whose names begin with
// "unknown" are reported without a type, as some network file systems do. While another switch
// is on, a directory whose name begins with "vanish" is removed just before the listing yields
// it, as if another process had removed it during the walk.
//
// The removals are interposed too: while the guard is up, any of them ends the process at once,
// before it removes anything. Tests that must remove nothing run in a child with the guard up.
namespace {
std::atomic<bool> g_hideTypes{false};
std::atomic<int> g_typesHidden{0};
std::atomic<bool> g_vanish{false};
std::atomic<int> g_vanished{0};
std::atomic<bool> g_guard{false};

// Ends the process before a removal can happen; the exit status names the call.
void Guard(const char *call) {
    if (!g_guard)
        return;
    const std::string line = std::string("guard: ") + call + " was called\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    }
    _exit(86);
}

// Sees each entry of the interposed listing (support/listing_faults.h).
void MisreportEntry(DIR *dir, struct dirent64 *entry) {
    if (g_hideTypes && std::string(entry->d_name).rfind("unknown", 0) == 0) {
        entry->d_type = DT_UNKNOWN;
        ++g_typesHidden;
    }
    if (g_vanish && std::string(entry->d_name).rfind("vanish", 0) == 0) {
        static const auto rmdirNext = KN_TEST_NEXT(rmdir);
        char link[64], parent[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
        const ssize_t length = readlink(link, parent, sizeof parent - 1);
        if (length > 0) {
            parent[length] = '\0';
            if (rmdirNext((std::string(parent) + "/" + entry->d_name).c_str()) == 0)
                ++g_vanished;
        }
    }
}

// Installed before any test runs.
const bool g_misreporting = (kn_test::g_listing.onEntry = MisreportEntry, true);

// While g_countWaits is set, every wait for a writable output that is given up (a poll with a
// timeout that answers 0) is counted.
std::atomic<bool> g_countWaits{false};
std::atomic<int> g_waitsGivenUp{0};

}  // namespace

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout) {
    static const auto next = KN_TEST_NEXT(poll);
    const int answered = next(fds, count, timeout);
    if (g_countWaits && timeout > 0 && answered == 0)
        ++g_waitsGivenUp;
    return answered;
}

extern "C" int unlinkat(int dirFd, const char *path, int flags) noexcept {
    Guard("unlinkat");
    static const auto next = KN_TEST_NEXT(unlinkat);
    return next(dirFd, path, flags);
}

extern "C" int unlink(const char *path) noexcept {
    Guard("unlink");
    static const auto next = KN_TEST_NEXT(unlink);
    return next(path);
}

extern "C" int rmdir(const char *path) noexcept {
    Guard("rmdir");
    static const auto next = KN_TEST_NEXT(rmdir);
    return next(path);
}

extern "C" int remove(const char *path) noexcept {
    Guard("remove");
    static const auto next = KN_TEST_NEXT(remove);
    return next(path);
}

extern "C" int renameat(int fromFd, const char *from, int toFd, const char *to) noexcept {
    Guard("renameat");
    static const auto next = KN_TEST_NEXT(renameat);
    return next(fromFd, from, toFd, to);
}

namespace {

using kn_test::TempDir;

bool Exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Makes the entries under root, in order: a name ending in "/" is a directory, any other a file.
void Build(const std::string &root, std::initializer_list<std::string> entries) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
    for (const std::string &entry : entries) {
        const std::string path = root + "/" + entry;
        if (entry.back() == '/')
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        else
            kn_test::WriteFile(path, entry);
    }
}

// Every path below root, relative to it and sorted; directories end in "/". Links are not
// followed. Empty for a missing root.
void Collect(const std::string &root, const std::string &relative, std::set<std::string> &out) {
    DIR *dir = opendir((root + "/" + relative).c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> subdirectories;
    for (const dirent *entry; (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status;
        const std::string path = relative + name;
        if (lstat((root + "/" + path).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            out.insert(path + "/");
            subdirectories.push_back(path + "/");
        } else {
            out.insert(path);
        }
    }
    closedir(dir);
    for (const std::string &subdirectory : subdirectories)
        Collect(root, subdirectory, out);
}

std::set<std::string> Remaining(const std::string &root) {
    std::set<std::string> out;
    Collect(root, "", out);
    return out;
}

// The names of a directory in the order its listing yields them.
std::vector<std::string> ListingOrder(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    for (const dirent *entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return names;
}

// The result and the standard output of one removal, as one string: "<result>\n<output>".
std::string Delete(const char *path) {
    int32_t result = 99;
    const std::string output = kn_test::CaptureStdout([&] { result = KNDeleteDir(path); });
    return std::to_string(result) + "\n" + output;
}

// The same for a removal that fails, with its errno: "-1 <errno text>\n<output>".
std::string DeleteFailing(const char *path) {
    int32_t result = 99;
    int error = 0;
    const std::string output = kn_test::CaptureStdout([&] {
        errno = 0;
        result = KNDeleteDir(path);
        error = errno;
    });
    return std::to_string(result) + " " + std::strerror(error) + "\n" + output;
}

std::string Refused(int error) {
    return "-1 " + std::string(std::strerror(error)) + "\n";
}

std::string Line(const std::string &path) {
    return "ERROR:delete file for " + path + " fail !\n";
}

// Hands a tree to the unprivileged user, so that its own permission bits are what matter.
void GiveAway(const std::string &path) {
    ASSERT_EQ(lchown(path.c_str(), kn_test::kUnprivilegedId, kn_test::kUnprivilegedId), 0);
    for (const std::string &relative : Remaining(path))
        ASSERT_EQ(lchown((path + "/" + relative).c_str(), kn_test::kUnprivilegedId,
                         kn_test::kUnprivilegedId),
                  0)
            << relative;
}

TEST(DeleteDir, NullEmptyFileAndMissingPaths) {
    TempDir dir;
    kn_test::WriteFile(dir / "file", "keep");
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    struct Case {
        const char *path;
        const char *outcome;
    };
    const std::string file = dir / "file", missing = dir / "missing", dangling = dir / "dangling",
                      below = dir / "missing/below";
    const Case cases[] = {
        {nullptr, "-1\n"},      {"", "-1\n"},
        {file.c_str(), "-1\n"}, {missing.c_str(), "0\n"},  // nothing there counts as removed
        {below.c_str(), "0\n"}, {dangling.c_str(), "0\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Delete(c.path), c.outcome) << (c.path ? c.path : "(null)");
    EXPECT_EQ(DeleteFailing(nullptr), Refused(EINVAL));
    EXPECT_EQ(DeleteFailing(""), Refused(EINVAL));
    EXPECT_EQ(DeleteFailing(file.c_str()), Refused(ENOTDIR));
    EXPECT_EQ(kn_test::ReadFile(file), "keep");
    EXPECT_TRUE(Exists(dangling));
}

// Runs KNDeleteDir(path) in a child with the guard up: "<result> <errno text>\n<output>", or
// how the child ended when the guard stopped a removal.
std::string DeleteGuarded(const std::string &path) {
    return kn_test::RunInChild([&] {
        std::string outcome;
        const std::string output = kn_test::CaptureStdout([&] {
            g_guard = true;
            errno = 0;
            const int32_t result = KNDeleteDir(path.c_str());
            const int error = errno;
            g_guard = false;
            outcome = std::to_string(result) + " " + std::strerror(error) + "\n";
        });
        return outcome + output;
    });
}

// Mounts, in a mount namespace of its own, a file system whose root has the inode that / has,
// and expects KNDeleteDir to empty it: only its mount point stays. Skips where no such file
// system can be made here.
void ExpectRemovableRootOfItsOwn(const TempDir &dir) {
    struct stat root;
    ASSERT_EQ(stat("/", &root), 0);
    const std::string image = dir / "fs.img", point = dir / "mnt";
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace of its own: ") + std::strerror(errno);
        // tmpfs numbers its root 1, ext2 to ext4 number theirs 2: one of them matches /.
        if (root.st_ino == 2) {
            if (kn_test::RunQuietly({"truncate", "-s", "4M", image}) != 0 ||
                kn_test::RunQuietly({"mkfs.ext2", "-q", "-F", image}) != 0)
                return "skip: mkfs.ext2 is not available";
            if (kn_test::RunQuietly({"mount", "-o", "loop", image, point}) != 0)
                return "skip: no loop mount can be made here";
        } else if (mount("kn_test", point.c_str(), "tmpfs", 0, nullptr) != 0) {
            return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        }
        struct stat mounted;
        if (stat(point.c_str(), &mounted) != 0 || mounted.st_ino != root.st_ino)
            return "skip: no file system here has a root of inode " + std::to_string(root.st_ino);
        kn_test::WriteFile(point + "/inside", "x");
        if (mkdir((point + "/sub").c_str(), 0755) != 0)
            return "mkdir failed";
        std::string outcome = Delete(point.c_str());
        for (const std::string &entry : Remaining(point))
            outcome += entry + " ";
        return outcome;
    });
    if (report.rfind("skip: ", 0) == 0)
        std::printf("[ note     ] root of its own not tried: %s\n", report.c_str() + 6);
    else
        EXPECT_EQ(report, "0\n");
}

// The root directory is refused however the path names it, links resolved, and nothing is
// removed: the guard ends the child at the first removal the call would make.
TEST(DeleteDir, RefusesTheRootDirectory) {
    TempDir dir;
    Build(dir / "scratch", {"f"});
    ASSERT_EQ(DeleteGuarded(dir / "scratch"),
              "child ended abnormally (status " + std::to_string(86 << 8) + ")\n")
        << "the guard does not stop a removal";
    ASSERT_TRUE(Exists(dir / "scratch/f"));

    ASSERT_EQ(symlink("/", (dir / "root").c_str()), 0);
    ASSERT_EQ(symlink((dir / "root").c_str(), (dir / "root2").c_str()), 0);
    const std::string paths[] = {
        "/",
        "//",
        "/.",
        "/./",
        "/..",
        dir / "root",
        dir / "root2/",
        "/proc/self/root",
        dir.path() + "/../../../../../../../../../../..",
    };
    for (const std::string &path : paths)
        EXPECT_EQ(DeleteGuarded(path), Refused(EPERM)) << path;
    // The root is told by its device and inode together: another file system's root has the
    // inode of / (2 on ext4) and is no root.
    ASSERT_NO_FATAL_FAILURE(ExpectRemovableRootOfItsOwn(dir));
    // A directory that is merely reached through the root stays removable.
    Build(dir / "tree", {"f", "a/", "a/g"});
    const std::string name = dir.path().substr(dir.path().rfind('/') + 1);
    EXPECT_EQ(Delete((dir.path() + "/../" + name + "/tree").c_str()), "0\n");
    EXPECT_FALSE(Exists(dir / "tree"));
}

// A subdirectory removed by someone else between its listing and its turn is no failure.
TEST(DeleteDir, SubdirectoryThatVanishesDuringTheWalkIsNoFailure) {
    TempDir dir;
    Build(dir / "tree", {"f", "vanish_a/", "b/", "b/vanish_c/", "b/g"});
    g_vanished = 0;
    g_vanish = true;
    const std::string outcome = Delete((dir / "tree").c_str());
    g_vanish = false;
    EXPECT_EQ(g_vanished.load(), 2) << "the listing was not interposed";
    EXPECT_EQ(outcome, "0\n");
    EXPECT_FALSE(Exists(dir / "tree"));
}

TEST(DeleteDir, RemovesWholeTrees) {
    struct Case {
        std::initializer_list<std::string> entries;
        const char *suffix;  // appended to the starting path
    };
    const Case cases[] = {
        {{}, ""},
        {{"f", "a/", "a/g", "a/b/", "a/b/h", "a/b/c/", "a/b/c/i", "e/"}, ""},
        {{"f", "a/", "a/g", "a/b/", "a/b/h"}, "/"},
        {{".hidden", "..x", "a b/", "a b/ c", "x/", "x/y/", "x/y/z/"}, ""},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string root = dir / "tree";
        Build(root, c.entries);
        EXPECT_EQ(Delete((root + c.suffix).c_str()), "0\n") << c.suffix;
        EXPECT_FALSE(Exists(root));
    }
}

TEST(DeleteDir, RemovesLinksInsideTheTreeWithoutFollowingThem) {
    TempDir dir;
    Build(dir / "outside", {"kept", "sub/", "sub/kept"});
    Build(dir / "tree", {"f", "a/"});
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/kept").c_str(), (dir / "tree/a/filelink").c_str()), 0);
    EXPECT_EQ(Delete((dir / "tree").c_str()), "0\n");
    EXPECT_FALSE(Exists(dir / "tree"));
    EXPECT_EQ(Remaining(dir / "outside"), (std::set<std::string>{"kept", "sub/", "sub/kept"}));
}

TEST(DeleteDir, StartingLinkIsFollowedAndStays) {
    TempDir dir;
    Build(dir / "target", {"f", "a/", "a/g"});
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    for (const char *suffix : {"", "/"}) {
        EXPECT_EQ(Delete((dir / "link" + suffix).c_str()), "0\n");
        EXPECT_TRUE(Exists(dir / "link"));
        EXPECT_TRUE(Exists(dir / "target"));
        EXPECT_EQ(Remaining(dir / "target"), std::set<std::string>{});
    }
}

// An entry without a listed type is removed as remove() would: an empty directory goes, a full
// one stays and so keeps the directories above it; that is no failure.
TEST(DeleteDir, EntriesOfUnknownTypeAreRemovedAsFiles) {
    TempDir dir;
    Build(dir / "tree",
          {"unknown_file", "unknown_empty/", "unknown_full/", "unknown_full/f", "a/",
           "a/unknown_empty/", "a/g", "b/", "b/unknown_full/", "b/unknown_full/unknown_empty/"});
    g_typesHidden = 0;
    g_hideTypes = true;
    const std::string outcome = Delete((dir / "tree").c_str());
    g_hideTypes = false;
    ASSERT_GT(g_typesHidden.load(), 0) << "the listing was not interposed";
    EXPECT_EQ(outcome, "0\n");
    EXPECT_EQ(Remaining(dir / "tree"),
              (std::set<std::string>{"unknown_full/", "unknown_full/f", "b/", "b/unknown_full/",
                                     "b/unknown_full/unknown_empty/"}));
}

// S/b/c cannot be listed: the walk stops there with one line for c and one for b, deepest
// first. What the listings of S and S/b yielded before b and c is gone, the rest stays.
TEST(DeleteDir, UnlistableSubdirectoryStopsTheWalkWithALinePerLevel) {
    for (const char *suffix : {"", "/"}) {
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string root = dir / "S";
        Build(root, {"f1", "f2", "a/", "a/x", "b/", "b/g1", "b/g2", "b/d/", "b/d/y", "b/c/",
                     "b/c/h", "z/", "z/w"});
        GiveAway(root);
        ASSERT_EQ(chmod((root + "/b/c").c_str(), 0300), 0);  // search and write, no listing

        std::set<std::string> expected = Remaining(root);
        const auto dropTakenBefore = [&](const std::string &parent, const std::string &stop) {
            for (const std::string &name : ListingOrder(root + "/" + parent)) {
                if (name == stop)
                    break;
                const std::string taken = parent + name;
                for (auto it = expected.begin(); it != expected.end();)
                    it = (*it == taken || it->rfind(taken + "/", 0) == 0) ? expected.erase(it)
                                                                          : std::next(it);
            }
        };
        dropTakenBefore("", "b");
        dropTakenBefore("b/", "c");

        const std::string start = root + suffix;
        const std::string outcome =
            kn_test::RunUnprivileged([&] { return DeleteFailing(start.c_str()); });
        EXPECT_EQ(outcome, Refused(EACCES) + Line(start + "/b/c") + Line(start + "/b")) << suffix;
        EXPECT_EQ(Remaining(root), expected) << suffix;
    }
}

// A tree whose deepest level, kDepth levels of 250-byte names below root, cannot be listed: the
// lines of its failed walk are longer than PIPE_BUF from the 17th level on (the path is built
// level by level, below what one system call could name). The tree belongs to the unprivileged
// user, for whom the permission bites; *levels gets root and each level's path.
void BuildDeepUnlistableTree(const std::string &root, int depth, std::vector<std::string> *levels) {
    const std::string name(250, 'n');
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(lchown(root.c_str(), kn_test::kUnprivilegedId, kn_test::kUnprivilegedId), 0);
    *levels = {root};
    int parent = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    for (int level = 1; level <= depth; ++level) {
        levels->push_back(levels->back() + "/" + name);
        ASSERT_EQ(mkdirat(parent, name.c_str(), 0755), 0) << level;
        ASSERT_EQ(fchownat(parent, name.c_str(), kn_test::kUnprivilegedId, kn_test::kUnprivilegedId,
                           AT_SYMLINK_NOFOLLOW),
                  0);
        const int child = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(parent);
        parent = child;
        ASSERT_GE(parent, 0) << level;
    }
    ASSERT_EQ(fchmod(parent, 0300), 0);  // search and write, no listing
    close(parent);
}

// The tree above, kDepth levels deep, in a scratch directory the unprivileged user may enter.
struct DeepUnlistableTree {
    static constexpr int kDepth = 20;
    TempDir dir;
    std::string root = dir / "S";
    std::vector<std::string> levels;

    void Build() {
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_NO_FATAL_FAILURE(BuildDeepUnlistableTree(root, kDepth, &levels));
    }
};

// Lines longer than PIPE_BUF go out whole, in pieces the output takes at once.
TEST(DeleteDir, LinesLongerThanPipeBufGoOutWhole) {
    DeepUnlistableTree tree;
    ASSERT_NO_FATAL_FAILURE(tree.Build());
    const std::string &root = tree.root;
    const std::vector<std::string> &levels = tree.levels;
    ASSERT_GT(levels.back().size(), 5000u);

    std::string expected = Refused(EACCES);
    for (int depth = DeepUnlistableTree::kDepth; depth >= 1; --depth)
        expected += Line(levels[static_cast<size_t>(depth)]);
    const std::string outcome =
        kn_test::RunUnprivileged([&] { return DeleteFailing(root.c_str()); });
    EXPECT_EQ(outcome.size(), expected.size());
    EXPECT_TRUE(outcome == expected) << "the lines differ";
    // Root lists what nobody could not: the tree goes with the directory.
    EXPECT_EQ(KNDeleteDir(root.c_str()), 0);
    EXPECT_FALSE(Exists(root));
}

// Into a full pipe that nobody drains, those long lines wait for the output once, for its
// bound, and the lines after it go only as far as it takes them at once: one wait is given up
// in all, never one a line (or a piece of one).
TEST(DeleteDir, LongLinesIntoAnUndrainedPipeWaitOnce) {
    DeepUnlistableTree tree;
    ASSERT_NO_FATAL_FAILURE(tree.Build());
    const std::string &root = tree.root;
    for (const bool nonBlocking : {false, true}) {
        const std::string report = kn_test::RunUnprivileged([&]() -> std::string {
            int out[2];
            if (pipe(out) != 0 || fcntl(out[1], F_SETPIPE_SZ, 4096) < 0)
                return "no pipe of one page";
            fcntl(out[1], F_SETFL, O_NONBLOCK);
            while (write(out[1], "full", 4) > 0) {
            }
            if (!nonBlocking)
                fcntl(out[1], F_SETFL, 0);
            std::fflush(stdout);
            dup2(out[1], STDOUT_FILENO);
            alarm(60);  // ends the child, should the call never return
            g_countWaits = true;
            errno = 0;
            const int32_t result = KNDeleteDir(root.c_str());
            const int error = errno;
            g_countWaits = false;
            alarm(0);
            return std::to_string(result) + " " + std::strerror(error) + ", " +
                   std::to_string(g_waitsGivenUp.load()) + " wait given up";
        });
        EXPECT_EQ(report, "-1 " + std::string(std::strerror(EACCES)) + ", 1 wait given up")
            << "non-blocking " << nonBlocking;
    }
    EXPECT_EQ(KNDeleteDir(root.c_str()), 0);
}

TEST(DeleteDir, UnlistableStartIsRefusedSilently) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string root = dir / "S";
    Build(root, {"f", "a/", "a/g"});
    GiveAway(root);
    ASSERT_EQ(chmod(root.c_str(), 0300), 0);
    EXPECT_EQ(kn_test::RunUnprivileged([&] { return DeleteFailing(root.c_str()); }),
              Refused(EACCES));
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(Remaining(root), (std::set<std::string>{"f", "a/", "a/g"}));
}

// A file that cannot be removed keeps the directories above it; the call still answers 0.
TEST(DeleteDir, UnremovableFileIsNotReported) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string root = dir / "S";
    Build(root, {"f", "a/", "a/g", "keep/", "keep/locked", "keep/open/", "keep/open/h"});
    GiveAway(root);
    ASSERT_EQ(chmod((root + "/keep").c_str(), 0555), 0);
    EXPECT_EQ(kn_test::RunUnprivileged([&] { return Delete(root.c_str()); }), "0\n");
    EXPECT_EQ(Remaining(root), (std::set<std::string>{"keep/", "keep/locked", "keep/open/"}));
}

// The walk holds one descriptor per level. With F descriptors free, levels 0 to F - 1 open and
// the directory F levels down fails: F lines, from that directory up to the first level, and
// every descriptor of the walk closed again.
TEST(DeleteDir, TreeDeeperThanTheDescriptorLimit) {
    constexpr int kFree = 12;
    TempDir dir;
    const std::string root = dir / "S";
    std::string deepest = root;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::vector<std::string> levels{root};
    for (int depth = 1; depth <= 30; ++depth) {
        deepest += "/d";
        ASSERT_EQ(mkdir(deepest.c_str(), 0755), 0);
        levels.push_back(deepest);
    }
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        int result = 99, before = -1, after = -2, error = 0;
        const std::string output = kn_test::CaptureStdout([&] {
            if (!kn_test::TakeAllDescriptorsBut(kFree))
                return;
            before = kn_test::OpenDescriptors();
            result = KNDeleteDir(root.c_str());
            error = errno;
            after = kn_test::OpenDescriptors();
        });
        return std::to_string(result) + " " + std::strerror(error) +
               (before == after ? " same\n" : " changed\n") + output;
    });
    std::string expected = "-1 " + std::string(std::strerror(EMFILE)) + " same\n";
    for (int depth = kFree; depth >= 1; --depth)
        expected += Line(levels[static_cast<size_t>(depth)]);
    EXPECT_EQ(report, expected);
    EXPECT_TRUE(Exists(deepest));
}

// While the walk runs, another thread keeps moving a subdirectory away and putting a link to a
// directory outside the tree in its place. Whatever the interleaving, nothing outside is touched.
TEST(DeleteDir, SubdirectorySwappedForALinkNeverLeadsOutside) {
    TempDir dir;
    const std::string outside = dir / "outside";
    Build(outside, {"o1", "o2", "o3", "inner/", "inner/o4", "inner/o5"});
    const std::set<std::string> outsideBefore = Remaining(outside);

    for (int round = 0; round < 200; ++round) {
        const std::string root = dir / ("tree" + std::to_string(round));
        const std::string held = dir / ("held" + std::to_string(round));
        Build(root, {"f1", "f2", "f3", "f4", "sub/", "sub/s1", "sub/s2", "sub/deeper/",
                     "sub/deeper/s3", "g/", "g/g1"});
        ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
        const std::string sub = root + "/sub", away = held + "/sub";

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                if (rename(sub.c_str(), away.c_str()) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                symlink(outside.c_str(), sub.c_str());
                std::this_thread::yield();
                unlink(sub.c_str());
                rename(away.c_str(), sub.c_str());
            }
        });
        const std::string outcome = Delete(root.c_str());
        stop = true;
        swapper.join();

        // Refusing to enter the link is the one failure the swap may cause.
        EXPECT_TRUE(outcome == "0\n" || outcome == "-1\n" + Line(sub)) << outcome;
        ASSERT_EQ(Remaining(outside), outsideBefore) << "round " << round;
    }
}

volatile sig_atomic_t g_alarms = 0;

void CountAlarm(int) {
    g_alarms = g_alarms + 1;
}

// Runs KNDeleteDir(root) in a child with `free` descriptors left, whose standard output is a
// pipe of one page that a slow reader drains, while SIGALRM, caught without SA_RESTART, fires
// every 100 us: writes into the full pipe are interrupted (and, on a non-blocking pipe, refused
// with EAGAIN). Returns what the reader got, then how the child ended when it did not end well.
std::string DeleteIntoASlowPipe(const std::string &root, int free, bool nonBlocking) {
    int out[2];
    if (pipe(out) != 0 || fcntl(out[1], F_SETPIPE_SZ, 4096) < 0)
        return "no pipe of one page";
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        if (nonBlocking)
            fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
        struct sigaction action = {};
        action.sa_handler = CountAlarm;  // no SA_RESTART
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        if (!kn_test::TakeAllDescriptorsBut(free))
            _exit(3);
        const itimerval every = {{0, 100}, {0, 100}}, off = {};
        setitimer(ITIMER_REAL, &every, nullptr);
        const int32_t result = KNDeleteDir(root.c_str());
        setitimer(ITIMER_REAL, &off, nullptr);
        _exit(result != -1 ? 1 : g_alarms == 0 ? 2 : 0);
    }
    close(out[1]);
    std::string output;
    char chunk[512];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        output.append(chunk, static_cast<size_t>(got));
        usleep(500);
    }
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "child ended with status " + std::to_string(status) + "\n";
    return output;
}

// A tree deeper than the descriptor limit fails with one line per level, as above, now into a
// full pipe under signals: every line still arrives, whole and in order.
TEST(DeleteDir, LinesSurviveInterruptedWritesIntoAFullPipe) {
    constexpr int kFree = 30, kDepth = 36;
    TempDir dir;
    const std::string root = dir / "S", name(90, 'd');
    std::vector<std::string> levels{root};
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int depth = 1; depth <= kDepth; ++depth) {
        levels.push_back(levels.back() + "/" + name);
        ASSERT_EQ(mkdir(levels.back().c_str(), 0755), 0);
    }
    std::string expected;
    for (int depth = kFree; depth >= 1; --depth)
        expected += Line(levels[static_cast<size_t>(depth)]);
    for (const bool nonBlocking : {false, true}) {
        const std::string output = DeleteIntoASlowPipe(root, kFree, nonBlocking);
        EXPECT_EQ(output.size(), expected.size()) << "non-blocking " << nonBlocking;
        EXPECT_TRUE(output == expected) << "non-blocking " << nonBlocking << ": the lines differ";
    }
}

enum class Output { kClosedPipe, kFullPipe, kFullNonBlockingPipe };

struct HostCase {
    const char *name;
    Output output;
    bool hostText;        // the host left text in stdout's buffer
    bool sigpipePending;  // the host had SIGPIPE blocked, and one pending
};

// What the host sees of a failed walk whose lines cannot go out: a pipe nobody reads from any
// more, or a full one that nobody drains. It must live, get -1 with the walk's errno, find its
// signal mask as it was and SIGPIPE pending only when it was before.
std::string FailIntoOutput(const std::string &root, int free, const HostCase &c) {
    return kn_test::RunInChild([&]() -> std::string {
        int out[2];
        if (pipe(out) != 0 || fcntl(out[1], F_SETPIPE_SZ, 4096) < 0)
            return "no pipe of one page";
        if (c.output == Output::kClosedPipe) {
            close(out[0]);
        } else {
            fcntl(out[1], F_SETFL, O_NONBLOCK);
            while (write(out[1], "full", 4) > 0) {
            }
            if (c.output == Output::kFullPipe)
                fcntl(out[1], F_SETFL, 0);
        }
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(out[1], STDOUT_FILENO);
        signal(SIGPIPE, SIG_DFL);
        alarm(30);  // ends the child, should the call never return
        if (c.hostText)
            std::printf("text of the host");
        sigset_t pipeSignal, before, after, pending;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        if (c.sigpipePending) {
            sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
            raise(SIGPIPE);
        }
        sigprocmask(SIG_BLOCK, nullptr, &before);
        if (!kn_test::TakeAllDescriptorsBut(free))
            return "could not take the descriptors";
        errno = 0;
        const int32_t result = KNDeleteDir(root.c_str());
        const int error = errno;
        alarm(0);
        sigprocmask(SIG_BLOCK, nullptr, &after);
        sigpending(&pending);
        const bool stillPending = sigismember(&pending, SIGPIPE) == 1;
        // Whatever the host left stays its own; it goes nowhere now.
        dup2(saved, STDOUT_FILENO);
        std::string report = std::to_string(result) + " " + std::strerror(error);
        if (sigismember(&before, SIGPIPE) != sigismember(&after, SIGPIPE))
            report += ", the signal mask changed";
        if (stillPending != c.sigpipePending)
            report += stillPending ? ", SIGPIPE left pending" : ", the host's SIGPIPE consumed";
        if (c.sigpipePending) {
            const timespec now = {0, 0};
            sigtimedwait(&pipeSignal, nullptr, &now);
        }
        return report;
    });
}

TEST(DeleteDir, LinesThatCannotBeWrittenNeverKillOrStopTheHost) {
    constexpr int kFree = 4;
    TempDir dir;
    const std::string root = dir / "S";
    std::string level = root;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int depth = 1; depth <= 8; ++depth)
        ASSERT_EQ(mkdir((level += "/d").c_str(), 0755), 0);
    const HostCase cases[] = {
        {"closed pipe", Output::kClosedPipe, false, false},
        {"closed pipe, SIGPIPE pending before", Output::kClosedPipe, false, true},
        {"closed pipe, text of the host buffered", Output::kClosedPipe, true, false},
        {"full non-blocking pipe", Output::kFullNonBlockingPipe, false, false},
        {"full blocking pipe", Output::kFullPipe, false, false},
        {"full pipe, text of the host buffered", Output::kFullNonBlockingPipe, true, false},
    };
    for (const HostCase &c : cases)
        EXPECT_EQ(FailIntoOutput(root, kFree, c), "-1 " + std::string(std::strerror(EMFILE)))
            << c.name;
    EXPECT_TRUE(Exists(level));
}

// A file system mounted inside the tree is entered and emptied, as rm -rf does. Its mount point
// cannot be removed while mounted, so it stays, and with it the directories above it.
TEST(DeleteDir, EmptiesAFileSystemMountedInside) {
    TempDir dir;
    const std::string root = dir / "S";
    Build(root, {"f", "a/", "a/m/", "b/", "b/g"});
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        // A mount namespace of its own: the mount goes with the child, whatever happens.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace of its own: ") + std::strerror(errno);
        if (mount("kn_test", (root + "/a/m").c_str(), "tmpfs", 0, nullptr) != 0)
            return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        kn_test::WriteFile(root + "/a/m/inside", "x");
        if (mkdir((root + "/a/m/sub").c_str(), 0755) != 0)
            return "mkdir failed";
        kn_test::WriteFile(root + "/a/m/sub/deeper", "y");
        std::string outcome = Delete(root.c_str());
        for (const std::string &entry : Remaining(root))
            outcome += entry + " ";
        return outcome;
    });
    if (report.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "0\na/ a/m/ ");
}

}  // namespace
