// Renders what the library returns for test messages and comparisons. Plain C++, no gtest: the
// fuzz targets use it too.
#pragma once

#include "KN_Tool.h"

#include <string>

namespace kn_test {

// Takes a block the library returned and releases it; "(null)" stands for a null result.
inline std::string Take(char *block) {
    if (block == nullptr)
        return "(null)";
    std::string text(block);
    KNCallStdFree(block);
    return text;
}

// A C string for a message; "(null)" stands for a null pointer.
inline const char *Show(const char *text) {
    return text != nullptr ? text : "(null)";
}

// The bytes with every zero byte visible, for buffers that hold terminators.
inline std::string ShowBytes(const std::string &bytes) {
    std::string shown;
    for (char ch : bytes)
        shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return shown;
}

}  // namespace kn_test
