// Runs a program as a child process and collects what it writes.
#pragma once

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

// argv[0] is the program's path. Standard input is /dev/null; LD_LIBRARY_PATH is removed from
// the child's environment, so that it finds its libraries only through its own RUNPATH.
ProcessResult RunProcess(const std::vector<std::string> &argv, const ProcessOptions &options = {});

// As RunProcess, with standard error on a pseudo-terminal and standard output on /dev/null.
ProcessResult RunWithTerminal(const std::vector<std::string> &argv);

}  // namespace kn_test
