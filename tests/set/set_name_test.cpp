// The name of a set and the words of its problems: both are made from names and numbers alone,
// so tables of cases cover them.
#include "KN_Tool.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cerrno>
#include <string>

namespace {

using kn_test::Take;

// Each row pairs a first segment's path with the set name expected from it. The directory is
// dropped, and the separator goes with the counter: "/cases/7/disk.raw.000" gives "disk.raw",
// while "disk.raw.ab" stays whole because its letters are not at their first value. A counter is
// also kept when removing it would leave nothing or only dots, as with "aa", "001" and "..1".
TEST(SegmentSetName, OfEverySchemeAndNamesWithoutACounter) {
    const struct {
        // Letter case carries through to the result, even where a scheme rewrites the name:
        // "D.002.DMGPART" gives "D.DMG".
        const char *first;
        const char *name;
    } cases[] = {
        // a counter ends the name: digits, and letters at their first value
        {"disk.raw.000", "disk.raw"},
        {"disk.raw.001", "disk.raw"},
        {"disk.raw.aa", "disk.raw"},
        {"DISK.RAW.AA", "DISK.RAW"},
        {"xaa", "x"},
        {"xaaa", "x"},
        {"disk_001", "disk"},
        {"disk-01", "disk"},
        {"image001", "image"},
        {"img.1", "img"},
        {"/cases/7/disk.raw.000", "disk.raw"},
        {"dir.001/disk.000", "disk"},
        // letters that are no counter, and names with none
        {"evidence.dd", "evidence.dd"},
        {"disk.raw", "disk.raw"},
        {"disk.raw.ab", "disk.raw.ab"},
        {"pizza", "pizza"},
        {"disk.", "disk."},
        {"001", "001"},
        {".000", ".000"},
        {"..1", "..1"},
        {"aa", "aa"},
        // the other schemes
        {"disk-f001.vmdk", "disk-flat.vmdk"},
        {"Disk-f001.VMDK", "Disk-flat.VMDK"},
        {"VTS_01_1.VOB", "VTS_01"},
        {"vts_02_1.vob", "vts_02"},
        {"VTS_01_0.VOB", "VTS_01_0.VOB"},  // the menu: no title
        {"case001.asb", "case.asb"},
        {"case_001.asb", "case.asb"},
        {"name.1of5", "name"},
        {"name.01of12", "name"},
        {"disk.dmg", "disk.dmg"},
        {"D.DMG", "D.DMG"},
        {"disk.002.dmgpart", "disk.dmg"},
        {"D.002.DMGPART", "D.DMG"},
        {"disk.bin", "disk.bin"},
        {"disk(2).bin", "disk.bin"},
        // evidence formats name their first segment by the extension
        {"x.E01", "x"},
        {"x.e01", "x"},
        {"case.Ex01", "case"},
        {"logical.L01", "logical"},
        {"logical.Lx01", "logical"},
        {"smart.s01", "smart"},
        {"smart.S01", "smart"},
        {".E01", ".E"},  // a hidden file: the plain counter
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(KNSegmentSetName(c.first)), c.name) << c.first;
}

TEST(SegmentSetName, RefusesWhatNamesNoFile) {
    // The cast gives the braced list a single element type; a bare nullptr beside string literals
    // would not let it be deduced. "dir/" and "/" are refused because nothing follows their last
    // slash.
    for (const char *path : {static_cast<const char *>(nullptr), "", "dir/", "/"}) {
        // Cleared on each pass, so an EINVAL left by the previous path cannot satisfy the check
        // below.
        errno = 0;
        EXPECT_EQ(KNSegmentSetName(path), nullptr) << (path != nullptr ? path : "(null)");
        EXPECT_EQ(errno, EINVAL);
    }
}

// Returns a std::string so that tests compare contents, not pointers. It takes a reference, so a
// braced temporary will do, but a null problem has to go to KNSegmentProblemText directly.
std::string Text(const KNSegmentProblem &problem) {
    return Take(KNSegmentProblemText(&problem));
}

// Besides the named kinds, the table pins two fallbacks: an unknown kind, 9, still yields a line
// with its number, and a null name is printed as ''.
TEST(SegmentProblemText, OneLineForEveryKind) {
    char name[] = "disk.005", format[] = "EWF";
    const struct {
        // The last two numbers change meaning with the kind: parts after a gap, parts before the
        // first name, the short size and the first part's size, the earlier index of a duplicate,
        // or a stray file's size. In the ORDER and STRAY rows, -1 means there is no such number
        // and selects other wording.
        KNSegmentProblem problem;
        // Whole sentences are compared, so plurals and rounding count. 1101005 / 1048576 is just
        // over 1.05 and rounds to 1.1 MiB; 2147483647 is one byte under 2 GiB and reads 2.0, while
        // an exact 10485760 reads plain 10 MiB. 1536 bytes gets no larger unit, but 2048 does.
        const char *text;
    } cases[] = {
        {{KN_SEGMENT_GAP, 5, name, nullptr, 24, 0},
         "the set has a gap: 'disk.005' is missing, and 24 parts follow it"},
        {{KN_SEGMENT_GAP, 5, name, nullptr, 1, 0},
         "the set has a gap: 'disk.005' is missing, and 1 part follows it"},
        {{KN_SEGMENT_GAP, 2, name, nullptr, 0, 0}, "the set is incomplete: 'disk.005' is missing"},
        {{KN_SEGMENT_NOT_FIRST, 0, name, nullptr, 5, 0},
         "the first name given is not the first part of its set: 5 parts come before it, from "
         "'disk.005'"},
        {{KN_SEGMENT_NOT_FIRST, 0, name, nullptr, 1, 0},
         "the first name given is not the first part of its set: 1 part comes before it, from "
         "'disk.005'"},
        {{KN_SEGMENT_SHORT, 3, name, nullptr, 5242880, 10485760},
         "'disk.005' is shorter than the first part: 5242880 bytes (5 MiB), not 10485760 bytes "
         "(10 MiB)"},
        {{KN_SEGMENT_SHORT, 3, name, nullptr, 1, 1000},
         "'disk.005' is shorter than the first part: 1 byte, not 1000 bytes"},
        {{KN_SEGMENT_SHORT, 3, name, nullptr, 1536, 3145728},
         "'disk.005' is shorter than the first part: 1536 bytes, not 3145728 bytes (3 MiB)"},
        {{KN_SEGMENT_SHORT, 3, name, nullptr, 2048, 1610612736},
         "'disk.005' is shorter than the first part: 2048 bytes (2 KiB), not 1610612736 bytes "
         "(1.5 GiB)"},
        {{KN_SEGMENT_SHORT, 3, name, nullptr, 1101005, 2147483647},
         "'disk.005' is shorter than the first part: 1101005 bytes (1.1 MiB), not 2147483647 "
         "bytes (2.0 GiB)"},
        {{KN_SEGMENT_SHORT, 3, name, nullptr, 0, INT64_MAX},
         "'disk.005' is shorter than the first part: 0 bytes, not 9223372036854775807 bytes "
         "(8.0 EiB)"},
        {{KN_SEGMENT_ORDER, 2, name, nullptr, 0, 0},
         "'disk.005' is given twice, as segments 0 and 2"},
        {{KN_SEGMENT_ORDER, 2, name, nullptr, -1, 0},
         "'disk.005' does not follow the name before it; the files are used in the order given"},
        {{KN_SEGMENT_CONTAINER, 0, name, format, 0, 0},
         "'disk.005' begins as an EWF file, whose parts are not raw slices of the image: its "
         "bytes are used as they are"},
        {{KN_SEGMENT_STRAY, 7, name, nullptr, 232, 10485760},
         "'disk.005' is not a part of the set: its name is not on the set's counter (232 bytes)"},
        {{KN_SEGMENT_STRAY, 7, name, nullptr, -1, 10485760},
         "'disk.005' is not a part of the set: its name is not on the set's counter"},
        {{9, 1, name, nullptr, 0, 0}, "a problem of kind 9 with 'disk.005'"},
        {{KN_SEGMENT_GAP, 1, nullptr, nullptr, 0, 0}, "the set is incomplete: '' is missing"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Text(c.problem), c.text);
}

// The newline and escape sequence in this name must come out unchanged between the quotes.
TEST(SegmentProblemText, ArticlesAndNamesAsTheyAre) {
    char name[] = "a\nb\x1b[0m.001";
    const struct {
        const char *format;
        const char *article;
    } formats[] = {{"EWF", "an"}, {"SMART", "a"}, {"AFF", "an"},
                   {"VMDK", "a"}, {"RAR", "a"},   {"ZIP", "a"}};
    for (const auto &f : formats) {
        // The problem only points at this buffer, so it has to live until Text returns; 16 bytes
        // hold the longest format here with its terminator.
        char format[16];
        std::snprintf(format, sizeof format, "%s", f.format);
        const std::string text = Text({KN_SEGMENT_CONTAINER, 0, name, format, 0, 0});
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the sentence is covered by the table in OneLineForEveryKind.
        EXPECT_EQ(text.rfind(std::string("'") + name + "' begins as " + f.article + " " + f.format +
                                 " file,",
                             0),
                  0u)
            << text;
    }
}

// The decimals are written by hand: a locale with a decimal comma, where one is installed,
// changes nothing.
TEST(SegmentProblemText, SameInEveryLocale) {
    char name[] = "p";
    // 1572864 is 1.5 * 1048576, so the text contains a decimal point that a locale could alter.
    const KNSegmentProblem problem = {KN_SEGMENT_SHORT, 1, name, nullptr, 1572864, 3145728};
    const std::string expected =
        "'p' is shorter than the first part: 1572864 bytes (1.5 MiB), not 3145728 bytes (3 MiB)";
    // Checked before any switch, so a mismatch inside the loop points to the locale.
    EXPECT_EQ(Text(problem), expected);
    const char *previous = std::setlocale(LC_ALL, nullptr);
    // Copied because later setlocale calls may overwrite the string that the query returned.
    const std::string saved = previous != nullptr ? previous : "C";
    for (const char *locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        // A locale that is not installed returns null and leaves the current one in place, so it
        // is skipped.
        if (std::setlocale(LC_ALL, locale) != nullptr) {
            EXPECT_EQ(Text(problem), expected) << locale;
        }
    }
    // The locale belongs to the whole process, so it is put back for later tests. The loop uses
    // EXPECT_EQ, which does not return early, so a mismatch still reaches this line.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(SegmentProblemText, RefusesANullProblem) {
    errno = 0;
    EXPECT_EQ(KNSegmentProblemText(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
