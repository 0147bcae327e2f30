// What the set writer's files share: the reading a writer follows and the search for names of
// its counter that already exist. Never installed.
#pragma once

#include <string>

#include "names.h"

namespace kn_writer {

// The reading a writer follows for firstPath, the one discovery tries first: false when the
// name has none, or when its first reading gives the set's total (name.1of5), which a writer
// cannot know before the end.
bool ReadingOf(const std::string &firstPath, kn_names::Name *reading);

// A name of first's counter that exists in its directory before first or after last (both on
// that counter, last not before first), or "" when there is none. The directory is listed once;
// one that cannot be listed, or whose listing fails part-way, is searched by lstat among the
// names near first and last instead, as the set check does. Any entry counts, a dangling link
// or a directory included: creating over it would fail.
std::string ExistingNameOutside(const kn_names::Name &first, const kn_names::Name &last);

}  // namespace kn_writer
