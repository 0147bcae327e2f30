/*
 * Splits a path around its counter and moves or compares that counter, working on strings alone
 * and never on the file system. Readings offers the path to one parser per scheme, and each
 * appends a Name when the path fits. Step and StepBack then change the counter of such a Name in
 * place, and PathOf joins the pieces into a path again. CounterOf goes the other way, matching a
 * bare file name against a Name, and Before orders the counters it yields. An empty counter stands
 * for the first name of kDmg and kBin throughout, so code that reads a counter must deal with it
 * first.
 */
#include "names.h"

#include <algorithm>

namespace kn_names {
namespace {

// Compares character ranges directly, so neither the locale nor a char with a negative value
// changes the answer.
bool IsOfKind(char c, Kind kind) {
    switch (kind) {
    case Kind::kDigits:
        return c >= '0' && c <= '9';
    case Kind::kLower:
        return c >= 'a' && c <= 'z';
    case Kind::kUpper:
        return c >= 'A' && c <= 'Z';
    }
    return false;
}

// The empty text is refused by hand, because std::all_of answers true for an empty range.
bool AllOfKind(std::string_view text, Kind kind) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [kind](char c) { return IsOfKind(c, kind); });
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text ends with end (given in lower case), letters compared without case.
bool EndsWithNoCase(std::string_view text, std::string_view end) {
    // Without this test the subtraction below would wrap and substr would throw.
    if (text.size() < end.size())
        return false;
    const std::string_view last = text.substr(text.size() - end.size());
    return std::equal(last.begin(), last.end(), end.begin(),
                      [](char a, char b) { return Lower(a) == b; });
}

// Where the run of digits that ends at end begins (end itself when there is none), never
// before from.
size_t DigitsStart(const std::string &path, size_t end, size_t from) {
    size_t start = end;
    // The bound is tested first, so that path[start - 1] is never read at start 0.
    while (start > from && IsOfKind(path[start - 1], Kind::kDigits))
        --start;
    return start;
}

// Compares two runs of digits by value.
int CompareValues(std::string_view a, std::string_view b) {
    // With leading zeros gone the longer run is the larger value, and runs of equal length compare
    // as text: 007 against 10 becomes 7 against 10. A run of zeros becomes empty and so equals any
    // other zero. Nothing is converted to an integer, so long runs cannot overflow.
    const auto significant = [](std::string_view digits) {
        const size_t first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// The counter of the second member of a scheme whose first name has none.
std::string_view SecondCounter(Scheme scheme) {
    return scheme == Scheme::kDmg ? "002" : "2";
}

// Whether counter numbers a member of a scheme whose first name has none: the second's counter
// or one after it.
bool IsNumberedMember(Scheme scheme, std::string_view counter) {
    // Expects digits only. At the second counter's width the text order decides, which refuses 001
    // for kDmg and 1 for kBin. A wider counter must not start with a zero: 1000 is a member for
    // kDmg, 0002 is not, and a narrower one never is.
    const std::string_view second = SecondCounter(scheme);
    if (counter.size() == second.size())
        return counter >= second;
    return counter.size() > second.size() && counter[0] != '0';
}

// Valid only for kOfTotal, whose tail starts with "of": the tail of5 gives 5. The view points into
// name.tail and must not outlive it.
std::string_view Total(const Name &name) {
    return std::string_view(name.tail).substr(2);
}

// The counter is path[start, end), end excluded. firstName stays empty, and a scheme that has one
// fills it in afterwards.
Name Numbered(Scheme scheme, const std::string &path, size_t start, size_t end) {
    return Name{
        scheme,           Kind::kDigits, path.substr(0, start), path.substr(start, end - start),
        path.substr(end), std::string()};
}

// For disk-f001.vmdk, end is 9 and start is 6, giving head disk-f, counter 001 and tail .vmdk. At
// least one character must precede "-f", which is matched in lower case only, unlike the
// extension.
void ReadVmdkFlat(const std::string &path, size_t base, std::vector<Name> &out) {
    if (!EndsWithNoCase(path, ".vmdk"))
        return;
    const size_t end = path.size() - 5, start = DigitsStart(path, end, base);
    if (start < end && start >= base + 3 && path.compare(start - 2, 2, "-f") == 0)
        out.push_back(Numbered(Scheme::kVmdkFlat, path, start, end));
}

void ReadVob(const std::string &path, size_t base, std::vector<Name> &out) {
    const std::string_view name = std::string_view(path).substr(base);
    const auto digit = [&](size_t i) { return IsOfKind(name[i], Kind::kDigits); };
    // The length is tested first because the fixed positions after it rely on it. In VTS_01_1.VOB
    // the counter is the single digit at position 7.
    if (name.size() != 12 || !EndsWithNoCase(name.substr(0, 4), "vts_") || !digit(4) || !digit(5) ||
        name[6] != '_' || !digit(7) || !EndsWithNoCase(name, ".vob") || name[7] == '0')
        return;
    out.push_back(Numbered(Scheme::kVob, path, base + 7, base + 8));
}

void ReadIlook(const std::string &path, size_t base, std::vector<Name> &out) {
    if (!EndsWithNoCase(path, ".asb"))
        return;
    const size_t end = path.size() - 4, start = DigitsStart(path, end, base);
    if (start < end)
        out.push_back(Numbered(Scheme::kIlook, path, start, end));
}

// name.1of5 gives counter 1 and tail of5. The number must lie between 1 and the total, so
// name.6of5 gets no reading here and is left to ReadPlain, which takes the final 5 as its counter.
void ReadOfTotal(const std::string &path, size_t base, std::vector<Name> &out) {
    const size_t totalStart = DigitsStart(path, path.size(), base);
    if (totalStart == path.size() || totalStart < base + 3 ||
        path.compare(totalStart - 2, 2, "of") != 0)
        return;
    const size_t end = totalStart - 2, start = DigitsStart(path, end, base);
    const std::string_view number = std::string_view(path).substr(start, end - start);
    const std::string_view total = std::string_view(path).substr(totalStart);
    if (start < end && CompareValues(number, "0") > 0 && CompareValues(number, total) <= 0)
        out.push_back(Numbered(Scheme::kOfTotal, path, start, end));
}

void ReadDmg(const std::string &path, size_t base, std::vector<Name> &out) {
    if (EndsWithNoCase(path, ".dmgpart")) {
        const size_t end = path.size() - 8, start = DigitsStart(path, end, base);
        if (start < end && start >= base + 2 && path[start - 1] == '.' &&
            IsNumberedMember(Scheme::kDmg, std::string_view(path).substr(start, end - start))) {
            Name name = Numbered(Scheme::kDmg, path, start, end);
            // The first letter of the extension decides the case of the rebuilt first name:
            // disk.002.dmgpart leads back to disk.dmg, disk.002.DMGPART to disk.DMG.
            name.firstName = name.head + (path[end + 1] == 'D' ? "DMG" : "dmg");
            out.push_back(std::move(name));
        }
    } else if (EndsWithNoCase(path, ".dmg") && path.size() - base > 4) {
        const size_t dot = path.size() - 4;
        // The empty counter marks the first name; head and tail are already those of the later
        // parts, so Step only has to set the counter.
        out.push_back(Name{Scheme::kDmg, Kind::kDigits, path.substr(0, dot + 1), std::string(),
                           path[dot + 1] == 'D' ? ".DMGPART" : ".dmgpart", path});
    }
}

void ReadBin(const std::string &path, size_t base, std::vector<Name> &out) {
    if (!EndsWithNoCase(path, ".bin") || path.size() - base <= 4)
        return;
    const size_t dot = path.size() - 4;
    // name(2).bin gives head name(, counter 2, tail ).bin and first name name.bin. A number that
    // is no member's, as in name(1).bin, falls through and is read as a first name itself,
    // followed by name(1)(2).bin.
    if (path[dot - 1] == ')') {
        const size_t start = DigitsStart(path, dot - 1, base);
        if (start < dot - 1 && start >= base + 2 && path[start - 1] == '(' &&
            IsNumberedMember(Scheme::kBin, std::string_view(path).substr(start, dot - 1 - start))) {
            Name name = Numbered(Scheme::kBin, path, start, dot - 1);
            name.firstName = path.substr(0, start - 1) + path.substr(dot);
            out.push_back(std::move(name));
            return;
        }
    }
    out.push_back(Name{Scheme::kBin, Kind::kDigits, path.substr(0, dot) + "(", std::string(),
                       ")" + path.substr(dot), path});
}

void ReadPlain(const std::string &path, size_t base, std::vector<Name> &out) {
    // Covers an empty path too, on which back() would be undefined.
    if (path.size() == base)
        return;
    for (const Kind kind : {Kind::kDigits, Kind::kLower, Kind::kUpper}) {
        if (!IsOfKind(path.back(), kind))
            continue;
        size_t start = path.size();
        while (start > base && IsOfKind(path[start - 1], kind))
            --start;
        out.push_back(Name{Scheme::kPlain, kind, path.substr(0, start), path.substr(start),
                           std::string(), std::string()});
    }
}

// Steps a counter with carry. Digits grow by one place past all nines; letters answer false
// past their last name (all z or all Z).
bool Advance(std::string &counter, Kind kind) {
    const char first = kind == Kind::kDigits ? '0' : kind == Kind::kLower ? 'a' : 'A';
    const char last = kind == Kind::kDigits ? '9' : kind == Kind::kLower ? 'z' : 'Z';
    // Carries from the right: 099 becomes 100, az becomes ba. When every place wraps, 999 has
    // become 000 and gains a leading 1, while zz is left as aa with the answer false, so a caller
    // that must keep the old counter passes a copy.
    for (size_t i = counter.size(); i > 0; --i) {
        char &c = counter[i - 1];
        if (c != last) {
            ++c;
            return true;
        }
        c = first;
    }
    if (kind != Kind::kDigits)
        return false;
    counter.insert(counter.begin(), '1');
    return true;
}

// Steps a counter back with borrow, keeping its width; false at its first value (all zeros,
// all a or all A).
bool Retreat(std::string &counter, Kind kind) {
    const char first = kind == Kind::kDigits ? '0' : kind == Kind::kLower ? 'a' : 'A';
    const char last = kind == Kind::kDigits ? '9' : kind == Kind::kLower ? 'z' : 'Z';
    // Tested before anything changes, so a refused counter stays intact. It also ensures that the
    // loop finds a character to lower: 100 becomes 099.
    if (std::all_of(counter.begin(), counter.end(), [first](char c) { return c == first; }))
        return false;
    for (size_t i = counter.size(); i > 0; --i) {
        char &c = counter[i - 1];
        if (c != first) {
            --c;
            return true;
        }
        c = last;
    }
    return true;
}

}  // namespace

std::string PathOf(const Name &name) {
    return name.counter.empty() ? name.firstName : name.head + name.counter + name.tail;
}

size_t FileNameStart(const Name &name) {
    const size_t slash = name.head.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Counters are not compared, so name.bin and name(2).bin match: both have head name( and tail
// ).bin.
bool SameCounter(const Name &a, const Name &b) {
    return a.scheme == b.scheme && a.kind == b.kind && a.head == b.head && a.tail == b.tail;
}

// One path can have several readings: name.1of5 yields kOfTotal and then kPlain with counter 5.
// The order of the calls is the order of preference callers see.
std::vector<Name> Readings(const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::vector<Name> out;
    ReadVmdkFlat(path, base, out);
    ReadVob(path, base, out);
    ReadIlook(path, base, out);
    ReadOfTotal(path, base, out);
    ReadDmg(path, base, out);
    ReadBin(path, base, out);
    ReadPlain(path, base, out);
    return out;
}

bool Step(Name &name) {
    if (name.counter.empty()) {
        name.counter = SecondCounter(name.scheme);
        return true;
    }
    // Handled apart because Advance would widen 9 to 10, and this scheme has a single digit.
    if (name.scheme == Scheme::kVob) {
        if (name.counter == "9")
            return false;
        ++name.counter[0];
        return true;
    }
    // Works on a copy, since Advance may alter the counter and still fail, and the total is
    // checked only afterwards. At 5of5 the copy becomes 6, the answer is false and name keeps 5.
    std::string counter = name.counter;
    if (!Advance(counter, name.kind) ||
        (name.scheme == Scheme::kOfTotal && CompareValues(counter, Total(name)) > 0))
        return false;
    name.counter = std::move(counter);
    return true;
}

bool StepBack(Name &name) {
    if (name.counter.empty())
        return false;
    if ((name.scheme == Scheme::kDmg || name.scheme == Scheme::kBin) &&
        name.counter == SecondCounter(name.scheme)) {
        // Clearing the counter is enough, as Readings has already stored firstName in numbered
        // members of these schemes.
        name.counter.clear();
        return true;
    }
    std::string counter = name.counter;
    // kVob and kOfTotal start at 1, so reaching zero is refused; a kPlain counter may go from 001
    // to 000.
    if (!Retreat(counter, name.kind) ||
        ((name.scheme == Scheme::kVob || name.scheme == Scheme::kOfTotal) &&
         CompareValues(counter, "0") == 0))
        return false;
    name.counter = std::move(counter);
    return true;
}

bool CounterOf(const Name &set, std::string_view fileName, std::string_view *counter) {
    // firstName and head share their directory part, so the same offset strips it from both.
    if (!set.firstName.empty() &&
        fileName == std::string_view(set.firstName).substr(FileNameStart(set))) {
        *counter = std::string_view();
        return true;
    }
    const std::string_view head = std::string_view(set.head).substr(FileNameStart(set));
    const std::string_view tail = set.tail;
    // The "<=" leaves at least one character for the counter and keeps head and tail from
    // overlapping. Both are compared with case.
    if (fileName.size() <= head.size() + tail.size() || fileName.substr(0, head.size()) != head ||
        fileName.substr(fileName.size() - tail.size()) != tail)
        return false;
    const std::string_view middle =
        fileName.substr(head.size(), fileName.size() - head.size() - tail.size());
    // *counter is written only on success and points into fileName's characters. Width is not
    // checked for kPlain: on disk.001's counter, disk.2 is accepted with counter 2.
    if (!AllOfKind(middle, set.kind))
        return false;
    switch (set.scheme) {
    case Scheme::kVob:
        if (middle.size() != 1 || middle[0] == '0')
            return false;
        break;
    case Scheme::kOfTotal:
        if (CompareValues(middle, "0") <= 0 || CompareValues(middle, Total(set)) > 0)
            return false;
        break;
    case Scheme::kDmg:
    case Scheme::kBin:
        if (!IsNumberedMember(set.scheme, middle))
            return false;
        break;
    default:
        break;
    }
    *counter = middle;
    return true;
}

bool Before(const Name &set, std::string_view a, std::string_view b) {
    if (a == b || b.empty())
        return false;
    if (a.empty())
        return true;
    // At equal width text order is counting order. Letter counters never widen, so different
    // widths have no order there. For digits 999 comes before 1000, but 2 and 001 answer false
    // both ways, so false does not mean that a comes after b.
    if (set.kind != Kind::kDigits || a.size() == b.size())
        return a.size() == b.size() && a < b;
    // A run of digits grows only past all nines, to a one and zeros.
    return a.size() < b.size() && b[0] != '0';
}

}  // namespace kn_names
