// Runs test code in a forked child, optionally as an unprivileged user. CI runs as root, which
// ignores permissions; checks that need a permission to bite run as uid/gid 65534 instead.
// The body reports through its result: "" when every check held, else what went wrong. It must
// not use gtest assertions (they would report in the child).
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace kn_test {

constexpr uid_t kUnprivilegedId = 65534;

// Runs body in a forked child and returns its report, or a description of how the child died.
inline std::string RunInChild(const std::function<std::string()> &body) {
    std::fflush(stdout);  // nothing buffered in the parent may be written twice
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

// Runs body in a forked child that, when started as root, has dropped to uid/gid 65534 first.
inline std::string RunUnprivileged(const std::function<std::string()> &body) {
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
