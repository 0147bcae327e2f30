// The tests' one way to run things in a child process:
// - RunProcess runs a program and collects what it writes (RunWithTerminal and
//   RunWithTerminalUntil with standard error on a pseudo-terminal);
// - StartProcess starts one to run beside the test (a FUSE server), RunQuietly runs one for its
//   exit status alone;
// - RunInChild and RunUnprivileged run test code in a forked child, the second as uid/gid 65534.
// CI runs as root, which ignores permissions: checks that need a permission to bite run as
// nobody instead (ProcessOptions::asNobody, RunUnprivileged).
// Every program is started with SIGINT, SIGQUIT, SIGTERM, SIGHUP and SIGPIPE at their default
// handling and no signal blocked, whatever the test inherited, as CTest starts a test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kn_test {

constexpr uid_t kUnprivilegedId = 65534;

struct ProcessResult {
    int status;             // the exit status, or 128 + the signal that ended the child
    std::string out;        // standard output
    std::string err;        // standard error (the terminal's output for RunWithTerminal)
    bool signaled = false;  // a signal ended the child (status is then 128 + its number)
};

struct ProcessOptions {
    std::string directory;  // working directory of the child; empty for the current one
    bool asNobody = false;  // when running as root, the child drops to uid and gid 65534
};

// Less common controls of a child, apart so that ProcessOptions stays short to write.
struct ProcessControl {
    // The child's soft and hard limits of open files (RLIMIT_NOFILE), set before the exec;
    // 0 keeps the limits it inherits.
    uint64_t softFileLimit = 0, hardFileLimit = 0;
    // Runs once, when the first bytes of standard output have arrived: the child has started
    // writing and is held there, since nothing reads the pipe until this returns.
    std::function<void()> onFirstOutput;
    // Standard input: these bytes through a pipe when hasInput, else /dev/null.
    bool hasInput = false;
    std::string input;
    // Standard descriptors (0, 1 or 2) the child starts with closed; its output on a closed one
    // is not collected.
    std::vector<int> closed;
    // A descriptor the child gets as its standard output instead of the pipe (result.out then
    // stays empty); -1 for the pipe.
    int outputFd = -1;
    // Entries "NAME=value" added to the child's environment, replacing any of the same name.
    std::vector<std::string> environment;
};

// argv[0] is the program's path. LD_LIBRARY_PATH is removed from the child's environment, so
// that it finds its libraries only through its own RUNPATH.
ProcessResult RunProcess(const std::vector<std::string> &argv, const ProcessOptions &options = {},
                         const ProcessControl &control = {});

// As RunProcess, with standard error on a pseudo-terminal and standard output on /dev/null.
ProcessResult RunWithTerminal(const std::vector<std::string> &argv);

// As RunWithTerminal, except that standard output is a pipe that nobody reads, so the child
// stops in its first large write. Once the terminal has shown `cue`, act(pid, outputFd) runs
// (it may signal the child or close the pipe; a closed pipe gives -1); then the terminal is
// read to its end. result.out stays empty.
ProcessResult RunWithTerminalUntil(const std::vector<std::string> &argv, const std::string &cue,
                                   const std::function<void(pid_t, int &)> &act);

// Starts argv (argv[0] a path) beside the test, with standard input on /dev/null and its output
// the test's. Throws when it cannot start. The caller waits for it (ExitStatus).
pid_t StartProcess(const std::vector<std::string> &argv);

// The exit status of the child pid, or 128 + the signal that ended it; waits when `wait`, else
// answers -1 while it runs.
// `signaled`, when given, tells whether a signal ended it.
int ExitStatus(pid_t pid, bool wait = true, bool *signaled = nullptr);

// Runs a program found in PATH with its output discarded and answers its exit status (-1 when
// it could not run or died of a signal).
int RunQuietly(const std::vector<std::string> &argv);

// Runs body in a forked child and returns its report: "" when every check held, else what went
// wrong, or how the child died. The body must not use gtest assertions (they would report in
// the child).
std::string RunInChild(const std::function<std::string()> &body);

// As RunInChild, in a child that, when started as root, has dropped to uid/gid 65534 first.
std::string RunUnprivileged(const std::function<std::string()> &body);

}  // namespace kn_test
