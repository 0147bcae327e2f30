/*
 * Runs a child program to its end and gathers its exit status and output, over pipes or on a
 * pseudo-terminal. Arguments and environment are laid out before the fork; the child then only
 * rearranges descriptors, applies its settings and execs. The parent reads until the child's side
 * is closed and only then waits for it, so a child with much to write can't block on a full pipe
 * while the parent waits. Callbacks run inside that reading loop, and nothing is drained while
 * they run.
 */
#include "tools/process.h"
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace kn_test {
namespace {

// Everything the child needs, built before the fork so the child only calls dup2 and exec.
struct Command {
    // Own the text that argv and envp point into, so neither may be changed once the constructor
    // is done.
    std::vector<std::string> storage, extra;
    std::vector<char *> argv, envp;

    explicit Command(const std::vector<std::string> &args,
                     const std::vector<std::string> &added = {})
        : storage(args), extra(added) {
        for (std::string &arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Inherited entries are borrowed from environ, not copied. Those that an added entry
        // replaces are left out, so the child sees one value for the name.
        for (char **entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0 && !Replaced(*entry))
                envp.push_back(*entry);
        for (std::string &entry : extra)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    // Compares the name with its '=' included: for an added "A=1" the length is 2, so "A=0"
    // matches and "AB=0" does not.
    bool Replaced(const char *entry) const {
        for (const std::string &added : extra) {
            const size_t name = added.find('=') + 1;
            if (std::strncmp(entry, added.c_str(), name) == 0)
                return true;
        }
        return false;
    }

    [[noreturn]] void Exec() {
        // execve searches no PATH, and a relative argv[0] is resolved after any chdir the child
        // has made.
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }
};

// Folds both endings into one number as a shell does: exit 3 gives 3, death by signal 9 gives 137.
int StatusOf(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads both pipes until the child has closed them.
void Drain(int outFd, int errFd, ProcessResult &result,
           const std::function<void()> &onFirstOutput) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool held = static_cast<bool>(onFirstOutput);
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup sets revents though only POLLIN was asked for, which is how the end of a
            // pipe gets to the read below. poll skips negative descriptors, so a closed pipe stays
            // quiet.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // Called before the first read, while the output is still in the pipe. The end of the
            // pipe counts too, so a child that prints nothing also sets it off.
            if (i == 0 && held) {
                held = false;
                onFirstOutput();
            }
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string> &argv, const ProcessOptions &options,
                         const ProcessControl &control) {
    Command command(argv, control.environment);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const bool drop = options.asNobody && geteuid() == 0;
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        const int output = control.outputFd >= 0 ? control.outputFd : out[1];
        // dup2 clears close-on-exec on the copies, so these survive the exec while the pipes'
        // original descriptors vanish.
        if (null < 0 || dup2(null, 0) < 0 || dup2(output, 1) < 0 || dup2(err[1], 2) < 0)
            _exit(125);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(125);
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                     setuid(kUnprivilegedId) != 0))
            _exit(125);
        if (control.softFileLimit != 0) {
            const struct rlimit limit = {static_cast<rlim_t>(control.softFileLimit),
                                         static_cast<rlim_t>(control.hardFileLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(125);
        }
        command.Exec();
    }
    // Without closing these, the parent would itself hold the write ends open and Drain would
    // never see the end.
    close(out[1]);
    close(err[1]);
    ProcessResult result{0, {}, {}};
    Drain(out[0], err[0], result, control.onFirstOutput);
    result.status = StatusOf(pid);
    return result;
}

namespace {

// Runs the child on a pseudo-terminal with standard output on outFd (/dev/null when -1); once
// the terminal has shown cue (at once for an empty one), act runs.
ProcessResult RunOnTerminal(const std::vector<std::string> &argv, int outFd, const std::string &cue,
                            const std::function<void(pid_t)> &act) {
    Command command(argv);
    int terminal = -1;
    struct termios raw {};
    cfmakeraw(&raw);  // the bytes as written: no "\n" turned into "\r\n"
    const pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(outFd >= 0 ? outFd : null, 1) < 0)
            _exit(125);
        command.Exec();
    }
    ProcessResult result{0, {}, {}};
    // With no act there is nothing to wait for, so the cue is never looked for.
    bool acted = !act;
    // The terminal reports EIO once the child and everything it started have closed it.
    for (;;) {
        // Searches all the text so far, so a cue split between two reads is still found. An empty
        // cue matches before the first read.
        if (!acted && result.err.find(cue) != std::string::npos) {
            acted = true;
            act(pid);
        }
        char buffer[4096];
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got > 0)
            result.err.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(terminal);
    result.status = StatusOf(pid);
    return result;
}

}  // namespace

ProcessResult RunWithTerminal(const std::vector<std::string> &argv) {
    return RunOnTerminal(argv, -1, "", {});
}

// Standard output goes to a pipe that only act can read; what the terminal showed comes back in
// err. act gets the read end by reference, and if it closes it, it must set it to -1 so that it
// isn't closed again here.
ProcessResult RunWithTerminalUntil(const std::vector<std::string> &argv, const std::string &cue,
                                   const std::function<void(pid_t, int &)> &act) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ProcessResult result;
    try {
        result = RunOnTerminal(argv, out[1], cue, [&](pid_t pid) {
            // With this end gone, act can read to the end of the child's output instead of waiting
            // on its own process.
            close(out[1]);  // the child holds its own copy
            out[1] = -1;
            act(pid, out[0]);
        });
    } catch (...) {
        for (int fd : out)
            if (fd >= 0)
                close(fd);
        throw;
    }
    for (int fd : out)
        if (fd >= 0)
            close(fd);
    return result;
}

}  // namespace kn_test
