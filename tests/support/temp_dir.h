// Scratch directories and small file helpers shared by the tests.
#pragma once

#include <string>

namespace kn_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    // A fresh directory under `under` instead (an empty string: as above).
    explicit TempDir(const std::string &under);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &bytes);
std::string ReadFile(const std::string &path);

// Removes a tree without following symbolic links; missing paths are fine.
void RemoveTree(const std::string &path);

}  // namespace kn_test
