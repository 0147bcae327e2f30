/*
 * Cuts and joins path strings as plain text, never asking the file system; a non-null result is a
 * heap block the caller must free.
 */
#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>

extern "C" KN_API char *KNGetFilePostfix(const char *name) noexcept {
    if (name == nullptr)
        return nullptr;
    // The dot stays in the result: "a.tar.gz" gives ".gz".
    const char *dot = std::strrchr(name, '.');
    return dot == nullptr ? nullptr : strdup(dot);
}

// A null piece reads as the empty string, as in KNConcatStr.
extern "C" KN_API char *KNConcatFilePath(const char *dir, const char *name) noexcept {
    if (dir == nullptr)
        return KNConcatStr("", name);
    const char *slash = std::strrchr(dir, '/');
    // A dir that ends in a slash gets no second one: "/a/" and "b" give "/a/b".
    if (slash == nullptr || slash[1] == '\0')
        return KNConcatStr(dir, name);
    char *withSlash = KNConcatStr(dir, "/");
    if (withSlash == nullptr)
        return nullptr;
    char *joined = KNConcatStr(withSlash, name);
    // The intermediate string is freed whether or not the second join worked.
    std::free(withSlash);
    return joined;
}

extern "C" KN_API char *KNGetRunDirectory(const char *path) noexcept {
    if (path == nullptr)
        path = "";
    const char *separator = nullptr;
    for (const char *c = path; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\')
            separator = c;
    if (separator == nullptr) {
        char *dot = static_cast<char *>(std::calloc(2, 1));
        if (dot != nullptr)
            dot[0] = '.';
        return dot;
    }
    // Everything up to and including the last separator, each backslash written as "/".
    const size_t length = static_cast<size_t>(separator - path) + 1;
    // The zeroed extra byte ends the string: "a\b/c" has length 4 here and gives "a/b/".
    char *directory = static_cast<char *>(std::calloc(length + 1, 1));
    if (directory == nullptr)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        directory[i] = path[i] == '\\' ? '/' : path[i];
    return directory;
}
