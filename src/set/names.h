// How segment names count: the naming schemes that discovery walks and the set check examines.
// Never installed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kn_names {

enum class Kind { kDigits, kLower, kUpper };

enum class Scheme {
    kPlain,     // a counter ends the file name: disk.001, xaa
    kVmdkFlat,  // disk-f001.vmdk
    kVob,       // VTS_01_1.VOB (VTS_01_0.VOB is the menu, outside the title)
    kIlook,     // name001.asb
    kOfTotal,   // name.1of5, the total in the name
    kDmg,       // disk.dmg, then disk.002.dmgpart
    kBin,       // name.bin, then name(2).bin
};

// A name read as a member of a set: head + counter + tail, or firstName for the member of a
// scheme whose first name carries no counter (counter empty then).
struct Name {
    Scheme scheme;
    Kind kind;
    std::string head;       // the path before the counter, directory part included
    std::string counter;    // digits or letters of one case; empty for a first name without one
    std::string tail;       // what follows the counter
    std::string firstName;  // the counterless first name of kDmg and kBin, else empty
};

// The path of name.
std::string PathOf(const Name &name);
// Where the file name begins in name's head (after its last '/').
size_t FileNameStart(const Name &name);
// Whether both name the same counter: the same scheme, kind, head and tail.
bool SameCounter(const Name &a, const Name &b);

// The ways path reads as a member of a set, the most specific scheme first and the plain counter
// last; empty when its file name holds no counter at all.
std::vector<Name> Readings(const std::string &path);

// Steps name to the next member of its set, in place; false past the set's last name.
bool Step(Name &name);

// Steps name back to the member before it, in place, its counter keeping its width; false at
// the set's first name.
bool StepBack(Name &name);

// The counter that the directory entry fileName holds on set's counter, when fileName is a
// member of set's directory there; its counter is then in *counter (empty for the first name
// without one).
bool CounterOf(const Name &set, std::string_view fileName, std::string_view *counter);

// Whether, on set's counter, the member with counter a comes before the one with counter b.
bool Before(const Name &set, std::string_view a, std::string_view b);

}  // namespace kn_names
