// The one way the set code reads a directory: every entry, once, with a listing that fails
// part-way told apart from a whole one. Never installed.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <new>
#include <string>

#include "names.h"

namespace kn_names {

// The directory that holds set's names: its head's directory part, or "." for none.
inline std::string DirectoryOf(const Name &set) {
    const size_t start = FileNameStart(set);
    return start == 0 ? std::string(".") : set.head.substr(0, start);
}

// Hands every entry of directory to keep(entry), in the listing's order, and answers whether
// the listing was read to its end: false for a directory that cannot be opened and for a
// listing that fails part-way, whose entries are then never to be trusted for what they left
// out. Throws std::bad_alloc when memory for the listing runs out, and passes on what keep
// throws, the directory closed either way.
template <typename Keep>
bool ReadListing(const std::string &directory, Keep keep) {
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr && errno == ENOMEM)
        throw std::bad_alloc();
    if (dir == nullptr)
        return false;
    bool complete = false;
    try {
        for (;;) {
            errno = 0;
            const dirent *entry = readdir(dir);
            if (entry == nullptr) {
                complete = errno == 0;
                break;
            }
            keep(entry);
        }
    } catch (...) {
        closedir(dir);
        throw;
    }
    closedir(dir);
    return complete;
}

}  // namespace kn_names
