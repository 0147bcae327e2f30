// FUSE mounts for tests: kn_faultfs, which mirrors a directory read-only and makes chosen reads
// fail, and the waiting and unmounting any FUSE mount in a test needs.
//
//   KN_SKIP_WITHOUT_FAULTFS();                        // skips, saying why, where FUSE is missing
//   kn_test::FaultFs fs(dir.path(), {"--errno=5", "--from=1000"});
//   int fd = open(fs.File("segment0").c_str(), O_RDONLY);   // read() reaching 1000 fails: EIO
//
// A target that mounts kn_faultfs is declared with kn_use_faultfs(target) in CMake, so that the
// program is built before the target's tests run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kn_test {

// Why FUSE mounts cannot run here, or "" when they can.
std::string FuseUnavailable();

// The path of kn_faultfs, or nullptr where it is not built.
const char *FaultFsProgram();

// As FuseUnavailable, and also when kn_faultfs is not built.
std::string FaultFsUnavailable();

// Answers whether a file system is mounted at path (an absolute path without spaces).
bool IsMounted(const std::string &path);

// Polls until the condition holds, every `pause`; answers false when `seconds` pass first.
bool WaitFor(const std::function<bool()> &condition, double seconds = 10,
             std::chrono::microseconds pause = std::chrono::milliseconds(5));

// Unmounts path, lazily as a last resort, so that a failed test leaves no mount behind.
void Unmount(const std::string &path);

// An empty scratch directory to mount on, removed on destruction (after any unmount).
class MountPoint {
public:
    MountPoint();
    ~MountPoint();
    MountPoint(const MountPoint &) = delete;
    MountPoint &operator=(const MountPoint &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A FUSE server run in the foreground on a scratch mount point, from construction, which waits
// until the mount stands, to destruction, which unmounts it and waits for the process to end.
// argv is the program and its arguments; the mount point is appended. Construction throws when
// the server does not mount. SIGINT and SIGTERM reach the server with their default handling.
// `pause` is how often the mount is looked for: 0 returns as soon as the kernel lists it, before
// the server may have answered the kernel's first request.
class FuseServer {
public:
    explicit FuseServer(std::vector<std::string> argv,
                        std::chrono::microseconds pause = std::chrono::milliseconds(5));
    ~FuseServer();
    FuseServer(const FuseServer &) = delete;
    FuseServer &operator=(const FuseServer &) = delete;

    const std::string &path() const { return point_.path(); }
    std::string File(const std::string &name) const { return point_.path() + "/" + name; }
    pid_t pid() const { return pid_; }

    // Waits for the server to end (after an unmount or a signal) and answers its exit status, or
    // 128 + the signal that ended it; -1 when it still runs after `seconds`.
    int WaitForExit(double seconds = 10);

private:
    bool Exited();
    void Stop();

    MountPoint point_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// kn_faultfs mounted over `backing` (see tests/support/faultfs.c for the options).
class FaultFs : public FuseServer {
public:
    explicit FaultFs(const std::string &backing, const std::vector<std::string> &options = {});
};

}  // namespace kn_test

// Skips the running test, saying why, where kn_faultfs cannot mount.
#define KN_SKIP_WITHOUT_FAULTFS()                                                                  \
    do {                                                                                           \
        const std::string knFaultFsWhy = kn_test::FaultFsUnavailable();                            \
        if (!knFaultFsWhy.empty())                                                                 \
            GTEST_SKIP() << "skipped: " << knFaultFsWhy;                                           \
    } while (0)

// Skips the running test, saying why, where FUSE mounts cannot run.
#define KN_SKIP_WITHOUT_FUSE()                                                                     \
    do {                                                                                           \
        const std::string knFuseWhy = kn_test::FuseUnavailable();                                  \
        if (!knFuseWhy.empty())                                                                    \
            GTEST_SKIP() << "skipped: " << knFuseWhy;                                              \
    } while (0)
