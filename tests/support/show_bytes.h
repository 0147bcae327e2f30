// Renders bytes with every zero byte visible, for messages about buffers that hold terminators.
#pragma once

#include <string>

namespace kn_test {

inline std::string ShowBytes(const std::string &bytes) {
    std::string shown;
    for (char ch : bytes)
        shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return shown;
}

}  // namespace kn_test
