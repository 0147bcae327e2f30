// FUSE mounts for tests: kn_faultfs, which mirrors a directory read-only and makes chosen reads
// fail, and the waiting and unmounting any FUSE mount in a test needs.
//
//   KN_SKIP_WITHOUT_FAULTFS();                        // skips, saying why, where FUSE is missing
//   kn_test::FaultFs fs(dir.path(), {"--errno=5", "--from=1000"});
//   int fd = open(fs.File("segment0").c_str(), O_RDONLY);   // read() reaching 1000 fails: EIO
//
// A target that includes this header is declared with kn_use_faultfs(target) in CMake.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kn_test {

// Why FUSE mounts cannot run here, or "" when they can.
inline std::string FuseUnavailable() {
    if (access("/dev/fuse", F_OK) != 0)
        return "/dev/fuse is absent";
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    close(fd);
    if (access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0)
        return "fusermount3 is absent (install fuse3)";
    return "";
}

// The path of kn_faultfs, or nullptr where it is not built.
inline const char *FaultFsProgram() {
#ifdef KN_FAULTFS_FILE
    return KN_FAULTFS_FILE;
#else
    return nullptr;
#endif
}

// As FuseUnavailable, and also when kn_faultfs is not built.
inline std::string FaultFsUnavailable() {
#ifdef KN_FAULTFS_MISSING
    return KN_FAULTFS_MISSING;
#else
    return FuseUnavailable();
#endif
}

// Answers whether a file system is mounted at path (an absolute path without spaces).
inline bool IsMounted(const std::string &path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string id, parent, device, root, point, rest;
    while (mounts >> id >> parent >> device >> root >> point) {
        if (point == path)
            return true;
        std::getline(mounts, rest);
    }
    return false;
}

// Polls until the condition holds, every `pause`; answers false when `seconds` pass first.
inline bool WaitFor(const std::function<bool()> &condition, double seconds = 10,
                    std::chrono::microseconds pause = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// Unmounts path, lazily as a last resort, so that a failed test leaves no mount behind.
inline void Unmount(const std::string &path) {
    if (!IsMounted(path))
        return;
    if (RunQuietly({"fusermount3", "-u", path}) != 0 ||
        !WaitFor([&] { return !IsMounted(path); }, 2))
        RunQuietly({"fusermount3", "-uz", path});
}

// An empty scratch directory to mount on, removed on destruction (after any unmount).
class MountPoint {
public:
    MountPoint() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kn_mount.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~MountPoint() {
        Unmount(path_);
        rmdir(path_.c_str());
    }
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
                        std::chrono::microseconds pause = std::chrono::milliseconds(5)) {
        argv.push_back(point_.path());
        pid_ = StartProcess(argv);
        bool mounted = false;
        if (!WaitFor([&] { return (mounted = IsMounted(point_.path())) || Exited(); }, 10, pause)) {
            Stop();
            throw std::runtime_error(argv[0] + " did not mount within 10 s");
        }
        if (!mounted)
            throw std::runtime_error(argv[0] + " ended without mounting, status " +
                                     std::to_string(status_));
    }
    ~FuseServer() { Stop(); }
    FuseServer(const FuseServer &) = delete;
    FuseServer &operator=(const FuseServer &) = delete;

    const std::string &path() const { return point_.path(); }
    std::string File(const std::string &name) const { return point_.path() + "/" + name; }
    pid_t pid() const { return pid_; }

    // Waits for the server to end (after an unmount or a signal) and answers its exit status, or
    // 128 + the signal that ended it; -1 when it still runs after `seconds`.
    int WaitForExit(double seconds = 10) {
        return WaitFor([&] { return Exited(); }, seconds) ? status_ : -1;
    }

private:
    bool Exited() {
        if (pid_ < 0)
            return true;
        const int status = ExitStatus(pid_, false);
        if (status < 0)
            return false;
        status_ = status;
        pid_ = -1;
        return true;
    }

    void Stop() {
        Unmount(point_.path());
        if (!WaitFor([&] { return Exited(); }, 5)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    MountPoint point_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// kn_faultfs mounted over `backing` (see tests/support/faultfs.c for the options).
class FaultFs : public FuseServer {
public:
    explicit FaultFs(const std::string &backing, const std::vector<std::string> &options = {})
        : FuseServer(Arguments(backing, options)) {}

private:
    static std::vector<std::string> Arguments(const std::string &backing,
                                              const std::vector<std::string> &options) {
        if (FaultFsProgram() == nullptr)
            throw std::runtime_error(FaultFsUnavailable());
        std::vector<std::string> args{FaultFsProgram()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(backing);
        return args;
    }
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
