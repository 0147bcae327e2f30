/*
 * Interposes readdir64 and bends its answers by g_listing's switches, in this order: failure,
 * count, hiding, then the entry hook.
 */
#include "support/listing_faults.h"

#include "support/interpose.h"

#include <cerrno>
#include <cstring>

namespace kn_test {
ListingFaults g_listing;
}  // namespace kn_test

namespace {

bool Hidden(const struct dirent64 *entry) {
    const char *prefix = kn_test::g_listing.hiddenPrefix;
    return prefix != nullptr && std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" struct dirent64 *readdir64(DIR *dir) {
    static const auto next = KN_TEST_NEXT(readdir64);
    kn_test::ListingFaults &faults = kn_test::g_listing;
    if (faults.failAfter == 0) {
        errno = EIO;
        return nullptr;
    }
    // From 2, two calls pass and the third fails; the value then stays at 0, so later calls fail
    // too.
    if (faults.failAfter > 0)
        --faults.failAfter;
    ++faults.calls;
    struct dirent64 *entry = next(dir);
    while (entry != nullptr && Hidden(entry))
        entry = next(dir);
    // Loaded once, so that the pointer tested is the pointer called.
    void (*const onEntry)(DIR *, struct dirent64 *) = faults.onEntry;
    if (entry != nullptr && onEntry != nullptr)
        onEntry(dir, entry);
    return entry;
}
