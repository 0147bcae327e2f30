/*
 * Runs a FUSE server as a child process on a scratch directory and takes it down again, polling
 * for each state change against a deadline. The FuseServer constructor starts the process, then
 * waits until the mount table lists its directory or the process ends. Stop unmounts first, so
 * that the server can leave by itself, and kills it only when that takes over 5 s.
 */
#include "support/faultfs.h"

#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kn_test {

std::string FuseUnavailable() {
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

// CMake defines one of the two for this file (tests/support/faultfs.cmake).
const char *FaultFsProgram() {
#ifdef KN_FAULTFS_FILE
    return KN_FAULTFS_FILE;
#else
    return nullptr;
#endif
}

std::string FaultFsUnavailable() {
#ifdef KN_FAULTFS_MISSING
    return KN_FAULTFS_MISSING;
#else
    return FuseUnavailable();
#endif
}

bool IsMounted(const std::string &path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string id, parent, device, root, point, rest;
    while (mounts >> id >> parent >> device >> root >> point) {
        if (point == path)
            return true;
        // The fields after the mount point vary in number; dropping them starts the next pass on a
        // new line.
        std::getline(mounts, rest);
    }
    return false;
}

bool WaitFor(const std::function<bool()> &condition, double seconds,
             std::chrono::microseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

void Unmount(const std::string &path) {
    if (!IsMounted(path))
        return;
    if (RunQuietly({"fusermount3", "-u", path}) != 0 ||
        !WaitFor([&] { return !IsMounted(path); }, 2))
        RunQuietly({"fusermount3", "-uz", path});
}

MountPoint::MountPoint() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kn_mount.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

MountPoint::~MountPoint() {
    Unmount(path_);
    rmdir(path_.c_str());
}

FuseServer::FuseServer(std::vector<std::string> argv, std::chrono::microseconds pause) {
    argv.push_back(point_.path());
    pid_ = StartProcess(argv);
    bool mounted = false;
    if (!WaitFor([&] { return (mounted = IsMounted(point_.path())) || Exited(); }, 10, pause)) {
        // A throwing constructor never reaches ~FuseServer, so the process is stopped here; point_
        // is already built and still removes its directory.
        Stop();
        throw std::runtime_error(argv[0] + " did not mount within 10 s");
    }
    // The wait ended by exit, so Exited has set status_ and there is no process to stop.
    if (!mounted)
        throw std::runtime_error(argv[0] + " ended without mounting, status " +
                                 std::to_string(status_));
}

FuseServer::~FuseServer() {
    Stop();
}

int FuseServer::WaitForExit(double seconds) {
    return WaitFor([&] { return Exited(); }, seconds) ? status_ : -1;
}

bool FuseServer::Exited() {
    if (pid_ < 0)
        return true;
    const int status = ExitStatus(pid_, false);
    if (status < 0)
        return false;
    status_ = status;
    pid_ = -1;
    return true;
}

void FuseServer::Stop() {
    Unmount(point_.path());
    if (!WaitFor([&] { return Exited(); }, 5)) {
        // Exited just answered false, so pid_ is not -1, with which kill would signal every
        // process it may reach.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

namespace {

std::vector<std::string> FaultFsArguments(const std::string &backing,
                                          const std::vector<std::string> &options) {
    if (FaultFsProgram() == nullptr)
        throw std::runtime_error(FaultFsUnavailable());
    std::vector<std::string> args{FaultFsProgram()};
    args.insert(args.end(), options.begin(), options.end());
    // FuseServer appends the mount point after this: {"--errno=5"} becomes program, --errno=5,
    // backing, mount point, the order in which kn_faultfs tells the two directories apart.
    args.push_back(backing);
    return args;
}

}  // namespace

FaultFs::FaultFs(const std::string &backing, const std::vector<std::string> &options)
    : FuseServer(FaultFsArguments(backing, options)) {}

}  // namespace kn_test
