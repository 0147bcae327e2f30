#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

extern char **environ;

namespace kn_test {
namespace {

// Everything the child needs, built before the fork so that the child only calls what is safe
// after a fork in a threaded process: open, dup2, close, chdir, the id and limit calls, exec.
struct Command {
    std::vector<std::string> storage, extra;
    // Both arrays point into storage and extra or at the parent's environ strings, so a Command is
    // used where it was built: a copy's pointers would still lead to the first one's strings.
    std::vector<char *> argv, envp;

    explicit Command(const std::vector<std::string> &args,
                     const std::vector<std::string> &added = {})
        : storage(args), extra(added) {
        for (std::string &arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (char **entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0 && !Replaced(*entry))
                envp.push_back(*entry);
        for (std::string &entry : extra)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    // Compares up to and including the '=', so that only the whole name matches: an added "TZ=UTC"
    // compares three characters and replaces "TZ=..." but not "TZDIR=...". Each added entry must
    // contain its '='.
    bool Replaced(const char *entry) const {
        for (const std::string &added : extra)
            if (std::strncmp(entry, added.c_str(), added.find('=') + 1) == 0)
                return true;
        return false;
    }
};

// How a child is set up between the fork and the exec.
struct Setup {
    int fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2: -1 for /dev/null, kClosed, or a
                                // descriptor (kKeep leaves the parent's)
    const char *directory = nullptr;
    bool drop = false;
    rlim_t softFileLimit = 0, hardFileLimit = 0;
};

constexpr int kClosed = -2, kKeep = -3;

[[noreturn]] void BecomeChild(Command &command, const Setup &setup) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        _exit(125);
    int wanted[3];
    for (int fd = 0; fd < 3; ++fd)  // above 2 first, so that a dup2 cannot clobber a source
        wanted[fd] = setup.fds[fd] >= 0 ? fcntl(setup.fds[fd], F_DUPFD_CLOEXEC, 3) : setup.fds[fd];
    for (int fd = 0; fd < 3; ++fd) {
        if (wanted[fd] == kKeep)
            continue;
        if (wanted[fd] == kClosed)
            close(fd);
        else if (dup2(wanted[fd] >= 0 ? wanted[fd] : null, fd) < 0)
            _exit(125);
    }
    if (setup.directory != nullptr && chdir(setup.directory) != 0)
        _exit(125);
    if (setup.drop && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                       setuid(kUnprivilegedId) != 0))
        _exit(125);
    if (setup.softFileLimit != 0) {
        const struct rlimit limit = {setup.softFileLimit, setup.hardFileLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(125);
    }
    // Started as CTest starts a test: the signals a test sends or makes happen at their default
    // handling and none blocked, whatever the test runner inherited (a job started in the
    // background of a script ignores SIGINT and SIGQUIT, Python ignores SIGPIPE and passes that
    // on to what it runs, and a host keeps a signal its caller ignores: a test that stops one
    // with SIGINT would wait for ever, one that closes its pipe would see EPIPE).
    for (const int signalNumber : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(command.argv[0], command.argv.data(), command.envp.data());
    _exit(126);
}

pid_t Launch(Command &command, const Setup &setup) {
    std::fflush(stdout);  // nothing buffered in the parent may be written twice
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        BecomeChild(command, setup);
    return pid;
}

// Writes to the child's input, which it may have closed already (a host that stops reading
// early): the write's EPIPE is then the answer, never a SIGPIPE that would end the test.
ssize_t WriteInput(int fd, const char *data, size_t size) {
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

// Reads the output pipes (-1 for none) until the child has closed them, writing input to inFd.
void Drain(int outFd, int errFd, int inFd, const std::string &input, ProcessResult &result,
           const std::function<void()> &onFirstOutput) {
    struct pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    size_t written = 0;
    if (inFd >= 0 && input.empty()) {
        close(inFd);
        fds[2].fd = -1;
    }
    int open = (outFd >= 0) + (errFd >= 0) + (fds[2].fd >= 0);
    bool held = static_cast<bool>(onFirstOutput);
    while (open > 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n =
                (fds[2].revents & POLLOUT) != 0
                    ? WriteInput(fds[2].fd, input.data() + written, input.size() - written)
                    : -1;
            if (n > 0)
                written += static_cast<size_t>(n);
            if (written == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                close(fds[2].fd);
                fds[2].fd = -1;
                --open;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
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

bool Has(const std::vector<int> &list, int fd) {
    return std::find(list.begin(), list.end(), fd) != list.end();
}

}  // namespace

// Reaps the child, so its status can be had only once; a failed waitpid gives -1 as well. Signal 9
// gives 128 + 9 = 137, which a program may also return by itself: signaled tells the two apart and
// is left untouched on -1.
int ExitStatus(pid_t pid, bool wait, bool *signaled) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != pid)
        return -1;
    if (signaled != nullptr)
        *signaled = !WIFEXITED(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult RunProcess(const std::vector<std::string> &argv, const ProcessOptions &options,
                         const ProcessControl &control) {
    Command command(argv, control.environment);
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    // Without close-on-exec the child would keep the write end of its own input pipe and never see
    // that input end.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (control.hasInput && pipe2(in, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    // A blocking write of more than the pipe holds would stop the parent in Drain while the child
    // waits for its output to be read.
    if (in[1] >= 0)
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    Setup setup;
    setup.fds[0] = Has(control.closed, 0) ? kClosed : in[0];
    setup.fds[1] = Has(control.closed, 1)  ? kClosed
                   : control.outputFd >= 0 ? control.outputFd
                                           : out[1];
    setup.fds[2] = Has(control.closed, 2) ? kClosed : err[1];
    setup.directory = options.directory.empty() ? nullptr : options.directory.c_str();
    setup.drop = options.asNobody && geteuid() == 0;
    setup.softFileLimit = static_cast<rlim_t>(control.softFileLimit);
    setup.hardFileLimit = static_cast<rlim_t>(control.hardFileLimit);
    const pid_t pid = Launch(command, setup);
    // The parent's own write ends have to go before Drain, which would otherwise wait forever for
    // the end of the output.
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0)
        close(in[0]);
    ProcessResult result;
    Drain(out[0], err[0], in[1], control.input, result, control.onFirstOutput);
    result.status = ExitStatus(pid, true, &result.signaled);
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
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        Setup setup;
        setup.fds[1] = outFd;
        setup.fds[2] = kKeep;  // the terminal
        BecomeChild(command, setup);
    }
    ProcessResult result;
    bool acted = !act;
    // The terminal reports EIO once the child and everything it started have closed it.
    for (;;) {
        // The search covers all the text so far, so a cue split between two reads is found. An
        // empty cue is found in the empty text, before the first read. If the terminal closes
        // without the cue, act never runs.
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
    result.status = ExitStatus(pid, true, &result.signaled);
    return result;
}

}  // namespace

ProcessResult RunWithTerminal(const std::vector<std::string> &argv) {
    return RunOnTerminal(argv, -1, "", {});
}

ProcessResult RunWithTerminalUntil(const std::vector<std::string> &argv, const std::string &cue,
                                   const std::function<void(pid_t, int &)> &act) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ProcessResult result;
    try {
        // The parent's write end is needed until the fork; dropped before act, it cannot keep the
        // pipe from ending when the child does. The -1 keeps the cleanup below from closing it
        // twice.
        result = RunOnTerminal(argv, out[1], cue, [&](pid_t pid) {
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

pid_t StartProcess(const std::vector<std::string> &argv) {
    Command command(argv);
    Setup setup;
    setup.fds[1] = setup.fds[2] = kKeep;
    return Launch(command, setup);
}

int RunQuietly(const std::vector<std::string> &args) {
    // The program is looked up in PATH here, before the fork.
    std::string path = args.at(0);
    if (path.find('/') == std::string::npos) {
        const char *search = std::getenv("PATH");
        std::string dirs = search != nullptr ? search : "/usr/bin:/bin";
        path.clear();
        // With "/usr/bin:/bin" the first round takes characters 0 to 7 and moves start to 9; the
        // second finds no colon, is clipped to the size 13, and start 14 ends the loop.
        for (size_t start = 0; start <= dirs.size();) {
            const size_t colon = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, colon - start) + "/" + args[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
            start = colon + 1;
        }
        if (path.empty())
            return -1;
    }
    std::vector<std::string> argv = args;
    argv[0] = path;
    Command command(argv);
    const pid_t pid = Launch(command, Setup{});
    const int status = ExitStatus(pid);
    return status >= 0 && status < 128 ? status : -1;
}

std::string RunInChild(const std::function<std::string()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    int channel[2];
    if (pipe(channel) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(channel[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception &error) {
            report = std::string("exception: ") + error.what();
        }
        std::fflush(stdout);
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = write(channel[1], report.data() + done, report.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);  // no atexit handlers, no gtest teardown in the child
    }
    // Unless this copy is closed, the read below never meets the end of the pipe. The report is
    // read before the wait because one larger than the pipe holds would keep the child from
    // exiting.
    close(channel[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "waitpid failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended abnormally (status " + std::to_string(status) + ")\n" + report;
    return report;
}

std::string RunUnprivileged(const std::function<std::string()> &body) {
    // The ids change only in the forked copy, so the test process stays root for what follows.
    return RunInChild([&]() -> std::string {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                               setuid(kUnprivilegedId) != 0))
            return "cannot drop to uid/gid 65534";
        if (geteuid() == 0)
            return "still root after dropping privileges";
        return body();
    });
}

}  // namespace kn_test
