/*
 * Makes scratch directories with mkdtemp and removes each tree when its TempDir dies, in two
 * stages: OpenUp gives the owner access to the directories, then RemoveEntry deletes. Failed
 * creation throws, while removal ignores errors.
 */
#include "support/temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kn_test {

TempDir::TempDir() : TempDir(std::string()) {}

TempDir::TempDir(const std::string &under) {
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string base = !under.empty() ? under : tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string pattern = base + "/kn_test.XXXXXX";
    // mkdtemp overwrites the X's in place, so it gets a writable, terminated copy and pattern
    // stays intact for the message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

static int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// Tests may leave unlistable directories behind; open them up before the walk.
static int OpenUp(const char *path, const struct stat *status, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR)
        chmod(path, status->st_mode | S_IRWXU);
    return 0;
}

void RemoveTree(const std::string &path) {
    // nftw reports an unreadable directory without descending into it, so what it holds shows only
    // in the pass after its chmod.
    for (int pass = 0; pass < 4; ++pass)  // each pass reaches one more level of closed ones
        nftw(path.c_str(), OpenUp, 16, FTW_PHYS);
    // FTW_DEPTH hands over the contents before their directory, which rmdir needs empty.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace kn_test
