// The directory listing of the whole test process, interposed: a test binary that links
// kn_listing_faults (tests/CMakeLists.txt) gets a readdir64 (what readdir is on both ABIs, with
// 64-bit file offsets) that answers as the switches below say, and otherwise as the C library
// does. Listings fail or misreport seldom on a local file system; these switches make them do so
// on request. A test that sets a switch sets it back before it ends.
#pragma once

#include <dirent.h>

#include <atomic>

namespace kn_test {

struct ListingFaults {
    // -1: the listing never fails; N >= 0: after N more entries, every call fails with EIO.
    std::atomic<int> failAfter{-1};
    // The calls that reached the listing (not failed), counted always: a test resets it.
    std::atomic<int> calls{0};
    // Entries whose names begin with this prefix are left out, as a file system that answers
    // look-ups of names it does not list would; null: none.
    std::atomic<const char *> hiddenPrefix{nullptr};
    // Sees each entry before the caller does, and may change it or act on the directory; null:
    // none.
    std::atomic<void (*)(DIR *, struct dirent64 *)> onEntry{nullptr};
};

// The switches of the interposed listing.
extern ListingFaults g_listing;

}  // namespace kn_test
