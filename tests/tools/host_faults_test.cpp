// Faults the hosts meet seldom, made to happen: every allocation of a host's own code failing in
// turn (the allocator shim preloaded, tests/support/allocation_faults.cpp), libcrypto without
// its algorithms, and window logs that cannot be written or read. A host that meets one says so
// in one line and exits with a failure status, or copes and gives its whole result; it never
// crashes and never passes a failure off as a result.
#include "support/faultfs.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using kn_test::ProcessResult;
using kn_test::RunProcess;

namespace {

std::string Bytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return bytes;
}

// Three parts "disk.raw.000" to "disk.raw.002" of 3000, 3000 and 1000 bytes, and parts.md5,
// md5sum's list of them.
[[maybe_unused]] std::vector<std::string> MakeSet(const kn_test::TempDir &dir) {
    std::vector<std::string> paths;
    const size_t sizes[] = {3000, 3000, 1000};
    for (unsigned i = 0; i < 3; ++i) {
        paths.push_back(dir / ("disk.raw.00" + std::to_string(i)));
        kn_test::WriteFile(paths.back(), Bytes(sizes[i], i));
    }
    kn_test::ProcessOptions options;
    options.directory = dir.path();
    const ProcessResult sums =
        RunProcess({"/usr/bin/md5sum", "disk.raw.000", "disk.raw.001", "disk.raw.002"}, options);
    EXPECT_EQ(sums.status, 0) << sums.err;
    kn_test::WriteFile(dir / "parts.md5", sums.out);
    return paths;
}

}  // namespace

// The sanitizers own the allocator of an instrumented host: the shim is not preloaded there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

// The environment that keeps what a coverage run preloads, after `library`.
std::string Preload(const std::string &library) {
    const char *preload = std::getenv("LD_PRELOAD");
    return "LD_PRELOAD=" + library +
           (preload != nullptr && *preload != '\0' ? std::string(":") + preload : "");
}

// text with every occurrence of directory written as "DIR".
std::string Relative(std::string text, const std::string &directory) {
    for (size_t at; (at = text.find(directory)) != std::string::npos;)
        text.replace(at, directory.size(), "DIR");
    return text;
}

struct Command {
    const char *what;
    // The command for run n, in a directory of its own (for what a run writes).
    std::function<std::vector<std::string>(const std::string &directory)> argv;
};

// Runs each command with allocation n of the host's own code failing, for n = 1, 2, ... until a
// run makes no more: a run whose allocation failed ends with a failure status and its last line
// on stderr naming the host, or gives the unfaulted run's whole output; a run whose allocation
// did not fail is the unfaulted run. Answers how many allocations were failed in all.
long SweepHostAllocations(const kn_test::TempDir &dir, const std::vector<Command> &commands) {
    long failed = 0;
    for (const Command &command : commands) {
        SCOPED_TRACE(command.what);
        kn_test::TempDir clean;
        const std::vector<std::string> cleanArgv = command.argv(clean.path());
        ProcessResult expected = RunProcess(cleanArgv);
        expected.out = Relative(expected.out, clean.path());
        EXPECT_EQ(expected.status, 0) << expected.err;
        const std::string host = cleanArgv[0].substr(cleanArgv[0].rfind('/') + 1) + ": ";
        for (long n = 1;; ++n) {
            kn_test::TempDir run;
            const std::string log = dir / "refused";
            unlink(log.c_str());
            kn_test::ProcessControl control;
            control.environment = {Preload(KN_ALLOCATION_FAULTS_FILE),
                                   "KN_FAIL_ALLOCATION=" + std::to_string(n),
                                   "KN_ALLOCATION_LOG=" + log};
            ProcessResult result = RunProcess(command.argv(run.path()), {}, control);
            result.out = Relative(result.out, run.path());
            const bool refused = access(log.c_str(), F_OK) == 0;
            const std::string what = "allocation " + std::to_string(n) + ": " + result.err;
            EXPECT_FALSE(result.signaled) << what;
            if (!refused) {
                EXPECT_EQ(result.status, expected.status) << what;
                EXPECT_EQ(result.out, expected.out) << what;
                break;
            }
            ++failed;
            if (result.status == 0) {  // coped: the whole result
                EXPECT_EQ(result.out, expected.out) << what;
            } else {
                if (result.err.empty()) {
                    ADD_FAILURE() << "failed without a word: " << what;
                    break;
                }
                const size_t last = result.err.rfind('\n', result.err.size() - 2);
                const std::string line =
                    result.err.substr(last == std::string::npos ? 0 : last + 1);
                EXPECT_EQ(line.rfind(host, 0), 0u) << what;
                EXPECT_EQ(result.err.back(), '\n') << what;
            }
            if (testing::Test::HasFailure() || n > 2000)
                break;
        }
    }
    std::printf("[ sweep    ] %ld allocations failed\n", failed);
    return failed;
}

}  // namespace

TEST(HostFaults, EveryAllocationOfKnviewMayFail) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir);
    const long failed = SweepHostAllocations(
        dir, {
                 {"--info",
                  [&](const std::string &) -> std::vector<std::string> {
                      return {KNVIEW_FILE, "--info", parts[0]};
                  }},
                 {"a range as a hex dump",
                  [&](const std::string &) -> std::vector<std::string> {
                      return {KNVIEW_FILE, "--offset", "2990", "--length", "40", "--hex", parts[0]};
                  }},
                 {"names from a list",
                  [&](const std::string &run) -> std::vector<std::string> {
                      kn_test::WriteFile(run + "/list", parts[0] + "\n" + parts[1] + "\n");
                      return {KNVIEW_FILE, "--from", run + "/list"};
                  }},
             });
    EXPECT_GT(failed, 0);
}

#ifdef KNVERIFY_FILE
TEST(HostFaults, EveryAllocationOfKnverifyMayFail) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir);
    const std::string windows = dir / "windows.csv";
    ASSERT_EQ(
        RunProcess({KNVERIFY_FILE, "--window", "1K", "--window-log", windows, parts[0]}).status, 0);
    const long failed = SweepHostAllocations(
        dir, {
                 {"digests",
                  [&](const std::string &) -> std::vector<std::string> {
                      return {KNVERIFY_FILE, "-d", "md5,sha1", parts[0]};
                  }},
                 {"a list of the parts' digests",
                  [&](const std::string &) -> std::vector<std::string> {
                      return {KNVERIFY_FILE, "--check", dir / "parts.md5", parts[0]};
                  }},
                 {"a window log",
                  [&](const std::string &run) -> std::vector<std::string> {
                      return {KNVERIFY_FILE, "-d",           "md5",          "--window",
                              "1K",          "--window-log", run + "/w.csv", parts[0]};
                  }},
                 {"windows checked",
                  [&](const std::string &) -> std::vector<std::string> {
                      return {KNVERIFY_FILE, "--json", "--check-windows", windows, parts[0]};
                  }},
             });
    EXPECT_GT(failed, 0);
}
#endif

#ifdef KNACQUIRE_FILE
TEST(HostFaults, EveryAllocationOfKnacquireMayFail) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "source", Bytes(10000, 5));
    const long failed = SweepHostAllocations(
        dir, {
                 {"an acquisition",
                  [&](const std::string &run) -> std::vector<std::string> {
                      return {KNACQUIRE_FILE,   "-d", "md5", "--segment-size", "4K", dir / "source",
                              run + "/copy.000"};
                  }},
             });
    EXPECT_GT(failed, 0);
}
#endif

#endif  // neither sanitizer

#ifdef KNVERIFY_FILE

// libcrypto whose configuration loads no provider of digests: the digest that cannot be had is
// named, and nothing is read or written.
TEST(HostFaults, ADigestLibcryptoCannotProvideIsNamed) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir);
    kn_test::WriteFile(dir / "openssl.cnf", "openssl_conf = init\n"
                                            "[init]\n"
                                            "providers = providers\n"
                                            "[providers]\n"
                                            "null = null\n"
                                            "[null]\n"
                                            "activate = 1\n");
    kn_test::ProcessControl control;
    control.environment = {"OPENSSL_CONF=" + dir / "openssl.cnf"};
    struct Case {
        std::vector<std::string> argv;
        const char *created;  // what the run must not have made
    };
    std::vector<Case> cases = {
        {{KNVERIFY_FILE, "-d", "md5", "--window", "1K", "--window-log", dir / "w.csv", parts[0]},
         "w.csv"},
    };
#ifdef KNACQUIRE_FILE
    cases.push_back({{KNACQUIRE_FILE, "-d", "md5", parts[0], dir / "copy.000"}, "copy.000"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const ProcessResult result = RunProcess(c.argv, {}, control);
        const std::string host = c.argv[0].substr(c.argv[0].rfind('/') + 1);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(host + ": libcrypto does not provide md5: ", 0), 0u)
            << result.err;
        EXPECT_NE(access((dir / c.created).c_str(), F_OK), 0) << c.created;
    }
}

// A window log that cannot be written (a full device) or read (a directory, a row cut short, a
// digest that is no hex): named, with the reason, and no verdict given.
TEST(HostFaults, AWindowLogThatCannotBeWrittenOrReadIsNamed) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir);
    const std::string log = dir / "windows.csv";
    ASSERT_EQ(
        RunProcess({KNVERIFY_FILE, "-d", "md5", "--window", "1K", "--window-log", log, parts[0]})
            .status,
        0);
    const std::string rows = kn_test::ReadFile(log);
    kn_test::WriteFile(dir / "cut.csv", rows.substr(0, rows.find('\n') + 20));
    kn_test::WriteFile(dir / "nohex.csv", "start,end,md5\n0,1024,zz\n");
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--window", "1K", "--window-log", "/dev/full"},
         1,
         "knverify: cannot write the window log '/dev/full': No space left on device\n"},
        {{"--check-windows", dir / "directory"},
         1,
         "knverify: cannot read '" + dir / "directory" + "': Is a directory\n"},
        {{"--check-windows", dir / "cut.csv"},
         2,
         "knverify: " + dir / "cut.csv" +
             ":2: not a window row (start,end and one digest per column)\n"},
        {{"--check-windows", dir / "nohex.csv"},
         2,
         "knverify: " + dir / "nohex.csv" +
             ":2: not a window row (start,end and one digest per column)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {KNVERIFY_FILE, "-d", "md5"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(parts[0]);
        const ProcessResult result = RunProcess(argv);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out.find(" OK"), std::string::npos) << result.out;
    }
}

#endif  // KNVERIFY_FILE

#ifdef KNACQUIRE_FILE

namespace {

// A tmpfs of `size` mounted (or, again, resized) on path; "" or why it cannot be.
std::string MountTmpfs(const std::string &path, const std::string &size, bool again = false) {
    const std::string options = "size=" + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", again ? MS_REMOUNT : 0, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return "";
}

}  // namespace

// A log that fills its disk while the segments have room: named, and the run fails.
TEST(HostFaults, KnacquireFailsWhenItsLogCannotBeWritten) {
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: mounting a small tmpfs needs root (CI runs as root)";
    kn_test::TempDir dir;
    kn_test::MountPoint tiny;
    ASSERT_EQ(MountTmpfs(tiny.path(), "8k"), "");
    kn_test::WriteFile(dir / "source", Bytes(1000000, 6));
    const std::string log = tiny.path() + "/copy.log";
    const ProcessResult result = RunProcess(
        {KNACQUIRE_FILE, "--log", log, "--segment-size", "4K", dir / "source", dir / "copy.000"});
    umount2(tiny.path().c_str(), MNT_DETACH);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(
        result.err.find("knacquire: cannot write the log '" + log + "': No space left on device\n"),
        std::string::npos)
        << result.err;
}

// Letters that run out (aa to zz: 676 segments of one byte for a source of 700): the run stops
// there, naming the segment and the byte, every segment before it on disk; resumed with a source
// of another size, it refuses to go on.
TEST(HostFaults, KnacquireStopsWhereTheNamesRunOutAndKnowsItsSource) {
    // In memory where there is a tmpfs for it: each segment is made durable before the next.
    struct stat shm;
    kn_test::TempDir dir(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "");
    kn_test::WriteFile(dir / "source", Bytes(700, 9));
    const ProcessResult stopped = RunProcess({KNACQUIRE_FILE, "-d", "md5", "--scheme", "aa",
                                              "--segment-size", "1", dir / "source", dir / "x"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "knacquire: the set's names run out at segment 676 (byte 676): a larger "
                           "--segment-size or another scheme takes the whole source; the 676 bytes "
                           "before it are on disk\n");
    std::string bytes;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            bytes += kn_test::ReadFile(dir / (std::string("x.") + a + b));
    EXPECT_TRUE(bytes == Bytes(700, 9).substr(0, 676));
    const std::string log = kn_test::ReadFile(dir / "x.log");
    EXPECT_NE(log.find("\nDurable: 676 bytes\n"), std::string::npos) << log;

    kn_test::WriteFile(dir / "other", Bytes(600, 9));
    const ProcessResult resumed =
        RunProcess({KNACQUIRE_FILE, "--resume", dir / "x.log", dir / "other"});
    EXPECT_EQ(resumed.status, 1);
    EXPECT_EQ(resumed.err, "knacquire: the source '" + dir / "other" +
                               "' holds 600 bytes, not 700 as when the run began: it is not the "
                               "same source\n");
}

// A first name that the log must escape (a backslash, a tab, a control byte, UTF-8): stopped by
// a full disk, the run is resumed from its log by that name, and the set it ends with is the
// source.
TEST(HostFaults, KnacquireResumesASetWhoseNamesTheLogEscapes) {
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: mounting a small tmpfs needs root (CI runs as root)";
    kn_test::TempDir dir;
    kn_test::MountPoint small;
    ASSERT_EQ(MountTmpfs(small.path(), "300k"), "");
    kn_test::WriteFile(dir / "source", Bytes(1000000, 7));
    const std::string stem = small.path() + "/a\\b\tc\x01\xc3\xa9";
    const ProcessResult full = RunProcess(
        {KNACQUIRE_FILE, "-d", "md5", "--segment-size", "64K", dir / "source", stem + ".000"});
    EXPECT_EQ(full.status, 1) << full.err;
    ASSERT_EQ(MountTmpfs(small.path(), "4m", true), "");
    const ProcessResult resumed = RunProcess({KNACQUIRE_FILE, "--resume", stem + ".log"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    const ProcessResult checked =
        RunProcess({KNVERIFY_FILE, "--check", stem + ".log", stem + ".000"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    std::string bytes;
    for (int i = 0; i < 16; ++i) {
        char counter[16];
        std::snprintf(counter, sizeof counter, ".%03d", i);
        bytes += kn_test::ReadFile(stem + counter);
    }
    EXPECT_TRUE(bytes == Bytes(1000000, 7));
    umount2(small.path().c_str(), MNT_DETACH);
}

#endif  // KNACQUIRE_FILE

#ifdef KNMOUNT_FILE

// What FUSE lacks, in a mount namespace of the child's own: a /dev/fuse whose device has no
// driver, and, for a user other than root, no fusermount3 to mount with. Each is named with what
// to do, before anything is mounted.
TEST(HostFaults, KnmountSaysWhatFuseLacks) {
    if (RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}).status != 0)
        GTEST_SKIP() << "skipped: no private mount namespace here to change /dev/fuse in";
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "disk.000", Bytes(1000, 8));
    kn_test::WriteFile(dir / "no-program", "");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The user must reach the program wherever the build lies (a clone in a private temporary
    // directory, say): knmount runs from a copy beside its library, which it finds at $ORIGIN.
    const std::filesystem::path built(KNMOUNT_FILE);
    const std::string knmount = dir / "knmount";
    std::filesystem::copy_file(built, knmount);
    std::filesystem::copy_file(std::filesystem::canonical(built.parent_path() / "libKN_Tool.so.1"),
                               dir / "libKN_Tool.so.1");
    kn_test::MountPoint point;
    struct Case {
        const char *what;
        std::string setUp;  // shell commands run as root in the namespace, before knmount
        std::string user;   // what knmount runs under
        const char *message;
    };
    const Case cases[] = {
        {"a device without a driver", "mount -t tmpfs none /dev && mknod /dev/fuse c 240 0", "",
         "knmount: /dev/fuse has no driver: load the fuse kernel module (modprobe fuse)\n"},
        {"no fusermount3",
         "for f in /usr/bin/fusermount3 /bin/fusermount3; do [ ! -e \"$f\" ] || mount --bind '" +
             dir / "no-program" + "' \"$f\" || exit 99; done",
         "setpriv --reuid=65534 --regid=65534 --clear-groups env PATH=/nonexistent",
         "knmount: fusermount3 is missing: install the fuse3 package (apt-get install fuse3)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult result =
            RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        c.setUp + " && exec " + c.user + " \"$0\" \"$@\"", knmount,
                        dir / "disk.000", point.path()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_FALSE(kn_test::IsMounted(point.path()));
    }
}

#endif  // KNMOUNT_FILE
