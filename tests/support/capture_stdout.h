// Captures what a piece of code writes to standard output, through the C stream and the
// descriptor alike.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace kn_test {

// Points descriptor 1 at a temporary file while body runs, then restores it and returns the
// collected bytes; an exception from body passes on after the same restoration.
inline std::string CaptureStdout(const std::function<void()> &body) {
    std::fflush(stdout);
    FILE *sink = std::tmpfile();
    if (sink == nullptr)
        throw std::runtime_error("tmpfile failed");
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) {
        std::fclose(sink);
        throw std::runtime_error("cannot redirect standard output");
    }
    const auto restore = [&] {
        // Must precede the dup2: text still buffered would otherwise reach the real output and be
        // missing from the result.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    };
    try {
        body();
    } catch (...) {
        restore();
        std::fclose(sink);
        throw;
    }
    restore();
    std::string text;
    // Writes through the duplicated descriptor moved the shared file offset to the end.
    std::rewind(sink);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;)
        text.append(buffer, n);
    std::fclose(sink);
    return text;
}

}  // namespace kn_test
