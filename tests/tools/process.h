// Runs a program as a child process and collects what it writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kn_test {

struct ProcessResult {
    int status;       // the exit status, or 128 + the signal that ended the child
    std::string out;  // standard output
    std::string err;  // standard error (the terminal's output for RunWithTerminal)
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
    // A descriptor the child gets as its standard output instead of the pipe (result.out then
    // stays empty); -1 for the pipe.
    int outputFd = -1;
    // Entries "NAME=value" added to the child's environment, replacing any of the same name.
    std::vector<std::string> environment;
};

// argv[0] is the program's path. Standard input is /dev/null; LD_LIBRARY_PATH is removed from
// the child's environment, so that it finds its libraries only through its own RUNPATH.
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

}  // namespace kn_test
