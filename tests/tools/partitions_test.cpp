// Partitions by number in knview, knverify and knmount, on disk images built here (sfdisk,
// mke2fs -d, mkfs.vfat, fdisk, a BSD label and an Apple map written by hand) and split: the table against mmls's,
// each partition's bytes against its range and mmcat's, the ranges within a partition, the
// refusals (a number the table lacks, no table, a partition past the end of a cut image), a GPT
// without its backup header, a table whose read fails, and a mounted partition file checked by
// fsck and mounted by the kernel. Where the hosts are built without libtsk, --partition is
// refused naming it.
#include "support/faultfs.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kn_test::ProcessResult;
using kn_test::RunProcess;

namespace {

// The program's path is fixed when the tests are built, so they run that build and not whichever
// knview the PATH finds.
const std::string kKnview = KNVIEW_FILE;
// Tests that need a table read skip when this is false. The refusal test and the listing of
// mounted files run either way and choose what to expect by it.
constexpr bool kHaveLibtsk = KN_HOSTS_LIBTSK != 0;

// Looks through four fixed directories rather than the PATH, since tools such as sfdisk and mke2fs
// often lie in an sbin directory that a user's PATH lacks. The first executable match wins. An
// empty result means the tool is missing, which callers must test before they run it.
std::string FindProgram(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

// With -e the script stops at the first command that fails, and its status tells the caller. A
// pipeline counts only by its last command, so a failing printf ahead of sfdisk would go
// unnoticed. The script's relative names resolve in the directory given.
ProcessResult Shell(const std::string &script, const std::string &directory) {
    kn_test::ProcessOptions options;
    options.directory = directory;
    return RunProcess({"/bin/sh", "-ec", script}, options);
}

// One row of a partition table: as knview --info lists it, or as mmls does (number = its slot).
struct Row {
    int number;
    int64_t start, length;
    std::string description;
};

// Makes one line a row, the number included, so comparing two of these texts is stricter than
// comparing the rows with ==, and a failure prints readable tables.
std::string Shown(const std::vector<Row> &rows) {
    std::ostringstream text;
    for (const Row &row : rows)
        text << row.number << ": " << row.start << " +" << row.length << " '" << row.description
             << "'\n";
    return text.str();
}

// Leaves the number out on purpose: knview's is the partition's own number and mmls's is a slot in
// its listing, so the two differ for the same partition.
bool operator==(const Row &a, const Row &b) {
    return a.start == b.start && a.length == b.length && a.description == b.description;
}

// Drops the column padding that is left before a description once the fields ahead of it are read.
// Text of spaces alone, as for a GPT partition without a name, gives an empty string.
std::string TrimLeft(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first);
}

// The table under knview --info's segments: "number start end length segments description".
std::vector<Row> InfoTable(const std::string &out) {
    std::vector<Row> rows;
    std::istringstream lines(out);
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
        // The heading is told from the notes that also start with "partition ", such as "partition
        // 2 runs past the end of the set", by the word "description". Rows are taken only after
        // it.
        if (line.rfind("partition ", 0) == 0 && line.find("description") != std::string::npos) {
            in_table = true;
            continue;
        }
        // Once the heading is seen, every line that does not start with "partition " becomes a
        // row. Text of another kind printed below the table would therefore show up as a row of
        // zeros and fail the comparison.
        if (!in_table || line.rfind("partition ", 0) == 0)
            continue;
        std::istringstream fields(line);
        // Zeroed first, so a field that cannot be read stays 0 instead of holding an undefined
        // value.
        Row row{};
        int64_t end = 0;
        std::string segments, rest;
        // The end and the segments are read only to step over them, so a wrong end or segment
        // column passes here. Another test looks at whole lines of the listing for those.
        fields >> row.number >> row.start >> end >> row.length >> segments;
        // The description may hold spaces, as "Win95 FAT32 (0x0c)" does, so the rest of the line
        // is taken whole and not word by word.
        std::getline(fields, rest);
        row.description = TrimLeft(rest);
        rows.push_back(row);
    }
    return rows;
}

// mmls -a: "002:  000:000   0000002048   0000006143   0000004096   Linux (0x83)".
std::vector<Row> MmlsTable(const std::string &out) {
    std::vector<Row> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The length is tested first so that line[3] is within the line. A row has its colon
        // there, after a slot of three digits.
        if (line.size() < 5 || line[3] != ':' || line.find("Slot") != std::string::npos)
            continue;
        std::istringstream fields(line);
        Row row{};
        std::string slot, kind, rest;
        int64_t end = 0;
        fields >> slot >> kind >> row.start >> end >> row.length;
        // The conversion stops at the colon and reads in base ten in spite of the leading zeros:
        // "002:" gives 2. This is the number that mmcat takes.
        row.number = std::stoi(slot);
        std::getline(fields, rest);
        row.description = TrimLeft(rest);
        rows.push_back(row);
    }
    return rows;
}

// A BSD disk label at sector 1 of an image of `sectors` sectors: 'a' 4.2BSD at 1024, 'b' swap
// at 4096, 'c' the whole disk.
std::string BsdImage(int64_t sectors) {
    std::string image(static_cast<size_t>(sectors) * 512, '\0');
    unsigned char *label = reinterpret_cast<unsigned char *>(&image[512]);
    // Writes in little-endian order at an offset counted from the label and not from the image:
    // 512 becomes the bytes 00 02 00 00.
    auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            label[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    put32(0, 0x82564557);  // the magic, before and after the drive's data
    put32(40, 512);        // bytes a sector
    put32(132, 0x82564557);
    label[138] = 3;  // partitions
    // Each row is size, start, type: the size comes first, the reverse of the start and length in
    // the expected rows.
    const uint32_t parts[3][3] = {{2048, 1024, 7}, {1024, 4096, 1}, {uint32_t(sectors), 0, 0}};
    // The entries are 16 bytes each from offset 148, so 'b' has its size at 164, its start at 168
    // and its type at 176.
    for (int i = 0; i < 3; ++i) {
        put32(148 + 16 * i, parts[i][0]);
        put32(152 + 16 * i, parts[i][1]);
        label[160 + 16 * i] = static_cast<unsigned char>(parts[i][2]);
    }
    // The rest of the image is zeros, so without these marks a read from the wrong place could
    // equal the right one. Each lies at the first byte of its partition, 'a' at byte 524288.
    for (const auto &mark : {std::make_pair(1024, "BSD-A"), std::make_pair(4096, "BSD-B")})
        std::memcpy(&image[static_cast<size_t>(mark.first) * 512], mark.second, 5);
    return image;
}

// An Apple partition map of `sectors` sectors: the driver block, then three entries from sector
// 1 on (the map itself, an HFS partition at 1024 and a UNIX one at 4096), all in use.
std::string MacImage(int64_t sectors) {
    std::string image(static_cast<size_t>(sectors) * 512, '\0');
    // Big-endian, unlike the BSD label's, and counted from the start of the image: 3 becomes the
    // bytes 00 00 00 03.
    auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            image[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    image.replace(0, 2, "ER");
    // This is the high byte of a big-endian 16-bit number: 02 00 is 512.
    image[2] = 2;  // 512-byte blocks
    put32(4, uint32_t(sectors));
    const struct {
        uint32_t start, count;
        const char *name, *type;
    } entries[] = {{1, 3, "Apple", "Apple_partition_map"},
                   {1024, 2048, "untitled", "Apple_HFS"},
                   {4096, 1024, "unix", "Apple_UNIX_SVR2"}};
    for (size_t i = 0; i < 3; ++i) {
        // Entry 0 lies at byte 512, entry 1 at 1024 and entry 2 at 1536; sector 0 belongs to the
        // driver block.
        const size_t at = 512 * (i + 1);
        image.replace(at, 2, "PM");
        // Each entry repeats how many entries the map has, so this number must change along with
        // the list above.
        put32(at + 4, 3);
        put32(at + 8, entries[i].start);
        put32(at + 12, entries[i].count);
        // Replaces just as many bytes as the text has, so the image keeps its size and the zeros
        // that follow end the string. The name's field runs from 16 to 47 and the type's starts at
        // 48.
        image.replace(at + 16, std::strlen(entries[i].name), entries[i].name);
        image.replace(at + 48, std::strlen(entries[i].type), entries[i].type);
        put32(at + 88, 0x37);  // valid, allocated, in use, readable, writable
    }
    image.replace(1024 * 512, 5, "MAC-2");
    return image;
}

// The images, made once for the whole suite, each also split into parts of 1,000,000 bytes.
struct Disk {
    std::string whole;               // the image as one file
    std::vector<std::string> parts;  // its parts, NAME.000, NAME.001, ...
    // The whole image in memory. Expected bytes are cut from here, so they never pass through the
    // programs under test.
    std::string bytes;
    std::vector<Row> expected;  // the partitions the table holds, in the order of the disk
};

// The same place is given in different units: mke2fs takes its offset in bytes, 1048576 being
// sector 2048, while mkfs.vfat and dd count sectors of 512. Both file systems have 2048 blocks of
// 1024 bytes, which fills 4096 sectors. Each dd needs conv=notrunc, or the image would end right
// after the mark. The last loop also splits bsd.raw and mac.raw, which must be in the directory
// before the script starts.
const char kMakeImages[] = R"(
mkdir tree tree/docs
printf 'hello from a partition\n' > tree/hello.txt
head -c 200000 /dev/urandom > tree/docs/report.bin
# MBR: ext4, FAT32, an extended partition with four logical ones.
truncate -s 8M mbr.raw
printf 'label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=4096, type=c
start=10240, size=6144, type=5\nstart=10304, size=1024, type=83
start=11392, size=1024, type=82\nstart=12480, size=512, type=7
start=13056, size=512, type=83\n' | sfdisk -q mbr.raw
mke2fs -q -F -t ext4 -b 1024 -d tree -E offset=1048576 mbr.raw 2048
mkfs.vfat --offset 6144 mbr.raw 2048 >/dev/null
for mark in 10304:P5 11392:P6 12480:P7 13056:P8; do
    printf '%s' "${mark#*:}" | dd of=mbr.raw bs=512 seek=${mark%:*} conv=notrunc status=none
done
# GPT of 128 entries, 1, 2 and 5 used (3 and 4 empty), two of them named.
truncate -s 6M gpt.raw
printf 'label: gpt\ngpt.raw1 : start=2048, size=4096, type=L, name="root fs"
gpt.raw2 : start=6144, size=2048, type=U\ngpt.raw5 : start=8192, size=2048, type=S, name="swap"
' | sfdisk -q gpt.raw
mke2fs -q -F -t ext4 -b 1024 -d tree -E offset=1048576 gpt.raw 2048
printf 'G2' | dd of=gpt.raw bs=512 seek=6144 conv=notrunc status=none
printf 'G5' | dd of=gpt.raw bs=512 seek=8192 conv=notrunc status=none
# The same GPT without its backup header, the disk's last sector.
cp gpt.raw nobackup.raw
dd if=/dev/zero of=nobackup.raw bs=512 seek=12287 count=1 conv=notrunc status=none
# The same GPT without its primary header, sector 1.
cp gpt.raw noprimary.raw
dd if=/dev/zero of=noprimary.raw bs=512 seek=1 count=1 conv=notrunc status=none
# The MBR disk cut in its second partition: the logical ones are gone with the rest.
head -c 5000000 mbr.raw > cut.raw
# A bare file system: no table at all.
mke2fs -q -F -t ext4 -b 1024 -d tree bare.raw 3072
# A Sun label: its partitions end on cylinders of 512 sectors, at 5120 and 8192.
truncate -s 4M sun.raw
printf 's\nn\n1\n\n+1M\nn\n2\n\n+1M\nw\n' | fdisk -H 16 -S 32 sun.raw >/dev/null 2>&1
for image in mbr gpt nobackup noprimary cut bare sun bsd mac; do
    split -b 1000000 -d -a 3 $image.raw $image.raw.
done
)";

// Builds the images once before the first test and keeps them in static members that the tests
// only read. The derived fixture below is a suite of its own to GoogleTest, so the set-up and the
// tear-down run again for it.
class PartitionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A missing tool is only noted here, and the set-up ends before anything is made. SetUp
        // then turns the note into a skip of each test.
        for (const char *tool : {"sfdisk", "mke2fs", "mkfs.vfat", "fdisk", "split"}) {
            if (FindProgram(tool).empty()) {
                why_not_ = std::string("skipped: ") + tool +
                           " is missing (install fdisk, e2fsprogs and dosfstools)";
                return;
            }
        }
        dir_ = new kn_test::TempDir;
        // Written before the script runs, since its last loop splits them and would fail without
        // them. 8192 sectors make 4 MiB.
        kn_test::WriteFile(*dir_ / "bsd.raw", BsdImage(8192));
        kn_test::WriteFile(*dir_ / "mac.raw", MacImage(8192));
        const ProcessResult made = Shell(kMakeImages, dir_->path());
        // A script that fails skips the tests, with its error text as the reason, and does not
        // fail them.
        if (made.status != 0) {
            why_not_ = "the images could not be made: " + made.err;
            return;
        }
        // Written by hand in the order of the disk, not by number: 'c' of the BSD label is number
        // 3 but starts at 0, so it comes first. The extended partition of the DOS disk has no row,
        // which is why 3 is absent and the logical ones count from 5. The cut disk keeps its row 2
        // in full, although the image ends inside it.
        const std::map<std::string, std::vector<Row>> expected = {
            {"mbr",
             {{1, 2048, 4096, "Linux (0x83)"},
              {2, 6144, 4096, "Win95 FAT32 (0x0c)"},
              {5, 10304, 1024, "Linux (0x83)"},
              {6, 11392, 1024, "Linux Swap / Solaris x86 (0x82)"},
              {7, 12480, 512, "NTFS / exFAT (0x07)"},
              {8, 13056, 512, "Linux (0x83)"}}},
            {"gpt", {{1, 2048, 4096, "root fs"}, {2, 6144, 2048, ""}, {5, 8192, 2048, "swap"}}},
            {"nobackup",
             {{1, 2048, 4096, "root fs"}, {2, 6144, 2048, ""}, {5, 8192, 2048, "swap"}}},
            {"noprimary",
             {{1, 2048, 4096, "root fs"}, {2, 6144, 2048, ""}, {5, 8192, 2048, "swap"}}},
            {"cut", {{1, 2048, 4096, "Linux (0x83)"}, {2, 6144, 4096, "Win95 FAT32 (0x0c)"}}},
            {"bare", {}},
            {"sun",
             {{1, 0, 5120, "Unknown Type (0x0083)"}, {2, 5120, 3072, "Unknown Type (0x0082)"}}},
            {"bsd",
             {{3, 0, 8192, "Unused (0x00)"},
              {1, 1024, 2048, "4.2BSD (0x07)"},
              {2, 4096, 1024, "Swap (0x01)"}}},
            {"mac",
             {{1, 1, 3, "Apple_partition_map"},
              {2, 1024, 2048, "Apple_HFS"},
              {3, 4096, 1024, "Apple_UNIX_SVR2"}}},
        };
        for (const auto &[name, rows] : expected) {
            Disk &disk = disks_[name];
            disk.whole = *dir_ / (name + ".raw");
            disk.bytes = kn_test::ReadFile(disk.whole);
            disk.expected = rows;
            // Works out the names split has given, one for each 1,000,000 bytes begun: the 8388608
            // bytes of the DOS disk give nine, from .000 to .008.
            for (size_t at = 0, i = 0; at < disk.bytes.size(); at += 1000000, ++i) {
                char counter[8];
                std::snprintf(counter, sizeof counter, ".%03zu", i);
                disk.parts.push_back(disk.whole + counter);
            }
        }
    }

    // The members must be left empty, because the derived suite runs the set-up again: parts left
    // in the map would get the same names appended a second time, and an old reason would skip
    // tests whose images were made. Deleting is harmless if a tool was missing, as the pointer is
    // then still null.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        disks_.clear();
        why_not_.clear();
    }

    void SetUp() override {
        // A skip during SetUp keeps the test's body from running, so the tests may take the images
        // as made.
        if (!why_not_.empty())
            GTEST_SKIP() << why_not_;
    }

    // Uses at() so that a misspelt name throws instead of adding an empty disk, as [] would.
    static const Disk &Image(const std::string &name) { return disks_.at(name); }
    static std::string Path(const std::string &name) { return *dir_ / name; }

    // The bytes of a partition row of a disk.
    static std::string Range(const Disk &disk, const Row &row) {
        // A length past the end is cut short without an error: partition 2 of the cut disk would
        // give 1854272 bytes instead of 2097152. A start past the end throws.
        return disk.bytes.substr(static_cast<size_t>(row.start) * 512,
                                 static_cast<size_t>(row.length) * 512);
    }

    // Empty as long as the images are usable; otherwise the reason that each test gives for its
    // skip.
    static std::string why_not_;
    // A pointer, so that the directory is made and deleted with the suite and not with the
    // program's other static objects.
    static kn_test::TempDir *dir_;
    static std::map<std::string, Disk> disks_;
};

std::string PartitionsTest::why_not_;
kn_test::TempDir *PartitionsTest::dir_ = nullptr;
std::map<std::string, Disk> PartitionsTest::disks_;

// The disks whose tables are whole. Those cut, damaged or without a table have tests of their own,
// as they bring warnings or refusals.
const char *const kTables[] = {"mbr", "gpt", "sun", "bsd", "mac"};

TEST_F(PartitionsTest, InfoListsTheTableAsMmlsReadsIt) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    const std::string mmls = FindProgram("mmls");
    for (const char *name : kTables) {
        const Disk &disk = Image(name);
        // Only the first part is named; the program has to find the others by itself. The same
        // holds in the tests that follow.
        const ProcessResult info = RunProcess({kKnview, "--info", disk.parts[0]});
        ASSERT_EQ(info.status, 0) << name << ": " << info.err;
        EXPECT_EQ(info.err, "") << name;
        const std::vector<Row> listed = InfoTable(info.out);
        // This comparison is made on every machine and covers the numbers too. Without mmls only
        // the second one, further down, is left out.
        EXPECT_EQ(Shown(listed), Shown(disk.expected)) << name << ":\n" << info.out;
        if (mmls.empty())
            continue;
        const ProcessResult theirs = RunProcess({mmls, "-a", disk.whole});
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        // Compares start, length and description, and the order of the rows, but not the numbers.
        EXPECT_TRUE(MmlsTable(theirs.out) == listed)
            << name << ": mmls lists\n"
            << Shown(MmlsTable(theirs.out)) << "knview lists\n"
            << Shown(listed);
    }
}

// The segments each partition spans: parts of 1,000,000 bytes.
TEST_F(PartitionsTest, InfoNamesTheSegmentsOfEachPartition) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    const ProcessResult info = RunProcess({kKnview, "--info", Image("mbr").parts[0]});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\nDOS Partition Table, 512-byte sectors\n"), std::string::npos)
        << info.out;
    // Segments count from 0, as the names of the parts do. Partition 1 runs from byte 1048576 to
    // 3145727 and so lies in 1-3; partition 6 runs from 5832704 to 6356991, in 5-6. The spaces
    // after the last column are part of the match, so "6" cannot pass for the start of a longer
    // range.
    for (const char *row : {"        1            2048            6143            4096  1-3    ",
                            "        6           11392           12415            1024  5-6    ",
                            "        8           13056           13567             512  6      "})
        EXPECT_NE(info.out.find(row), std::string::npos) << row << "\n" << info.out;
}

TEST_F(PartitionsTest, EachPartitionIsItsRangeOfTheImage) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    const std::string mmls = FindProgram("mmls"), mmcat = FindProgram("mmcat");
    for (const char *name : kTables) {
        const Disk &disk = Image(name);
        const std::vector<Row> slots =
            mmls.empty() ? std::vector<Row>{} : MmlsTable(RunProcess({mmls, "-a", disk.whole}).out);
        for (size_t i = 0; i < disk.expected.size(); ++i) {
            const Row &row = disk.expected[i];
            const std::string number = std::to_string(row.number);
            const ProcessResult got = RunProcess({kKnview, "--partition", number, disk.parts[0]});
            ASSERT_EQ(got.status, 0) << name << " " << number << ": " << got.err;
            // Compared as a truth value, so that a mismatch prints the partition's name and not
            // megabytes of binary data.
            EXPECT_TRUE(got.out == Range(disk, row)) << name << " partition " << number;
            // Row i is paired with slot i, which holds because both lists are in the order of the
            // disk. The slot's own number goes to mmcat, as it is not the partition's.
            if (i < slots.size() && !mmcat.empty()) {
                const ProcessResult theirs =
                    RunProcess({mmcat, disk.whole, std::to_string(slots[i].number)});
                EXPECT_TRUE(theirs.out == got.out)
                    << name << " partition " << number << " against mmcat " << slots[i].number;
            }
        }
    }
}

struct RangeCase {
    std::vector<std::string> options;  // after --partition 5 of the MBR disk (1024 sectors)
    int64_t offset, length;            // within the partition; length -1 for a refusal
    // Also decides the status: an empty text expects 0, any other expects 1.
    const char *error;
};

// The partition has 524288 bytes. A negative offset counts from its end, so -1K starts at 523264.
// An offset of 512K is the end itself and gives nothing without an error, while 513K, which is
// 525312, is refused. The last case does both: from 523776 only 512 of the 1024 bytes asked for
// are left, so these are written and the status is still 1.
const RangeCase rangeCases[] = {
    {{"--offset", "1s", "--length", "100"}, 512, 100, ""},
    {{"--offset", "-1K"}, 1024 * 512 - 1024, 1024, ""},
    {{"--length", "2s"}, 0, 1024, ""},
    {{"--offset", "512K"}, 512 * 1024, 0, ""},
    {{"--offset", "513K"},
     0,
     -1,
     "knview: offset 525312 lies outside partition 5 (524288 bytes: offsets run from -524288 to "
     "524288)\n"},
    {{"--offset", "-1s", "--length", "1K"},
     1024 * 512 - 512,
     512,
     "knview: --length 1024 runs past the end of partition 5: it gave 512 bytes from offset "
     "523776 in it\n"},
};

TEST_F(PartitionsTest, OffsetAndLengthCountWithinThePartition) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    const Disk &disk = Image("mbr");
    // The third row is partition 5, since the rows go by their place on the disk.
    const std::string partition = Range(disk, disk.expected[2]);
    for (const RangeCase &c : rangeCases) {
        std::vector<std::string> argv{kKnview, "--partition", "5"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(disk.parts[0]);
        const ProcessResult got = RunProcess(argv);
        // Takes the first two options as the label, so every case needs at least two.
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        EXPECT_EQ(got.err, c.error);
        EXPECT_EQ(got.status, *c.error != '\0' ? 1 : 0);
        // For a refusal, marked by a length of -1, the output is not looked at, only the message
        // and the status.
        if (c.length >= 0) {
            EXPECT_TRUE(got.out == partition.substr(static_cast<size_t>(c.offset),
                                                    static_cast<size_t>(c.length)));
        }
    }
    // The hex dump's column is the position in the stream.
    const ProcessResult hex =
        RunProcess({kKnview, "--partition", "5", "--hex", "--length", "16", disk.parts[0]});
    // The column starts at 0x508000, which is 5275648 or sector 10304 times 512: the place in the
    // whole image, not in the partition. The bytes 50 35 are the mark "P5" put there by the
    // script.
    EXPECT_EQ(hex.out, "00508000  50 35 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
                       "|P5..............|\n");
}

struct RefusalCase {
    const char *image;
    std::vector<std::string> options;
    int status;
    // Without the program's name, which the test puts in front, so one text serves both programs.
    const char *error;
};

// Number 3 is the extended partition, which is in the table but is not offered; 4 of the GPT is an
// empty entry. The cut image has 5000000 bytes, or 9765 whole sectors, so its last is 9764, while
// partition 2 ends at 6144 + 4096 - 1 = 10239. The GPT's second partition has no name, hence the
// bare "2: ,".
const RefusalCase refusalCases[] = {
    {"mbr",
     {"--partition", "3"},
     1,
     "no partition 3 in the set; its DOS Partition Table holds 1: Linux (0x83), 2: Win95 FAT32 "
     "(0x0c), 5: Linux (0x83), 6: Linux Swap / Solaris x86 (0x82), 7: NTFS / exFAT (0x07), 8: "
     "Linux (0x83)\n"},
    {"gpt",
     {"--partition", "4"},
     1,
     "no partition 4 in the set; its GUID Partition Table (EFI) holds 1: root fs, 2: , 5: swap\n"},
    {"cut",
     {"--partition", "2"},
     1,
     "partition 2 runs past the end of the set: it ends at sector 10239, but the set ends at "
     "sector 9764; its DOS Partition Table holds 1: Linux (0x83), 2: Win95 FAT32 (0x0c) (past "
     "the end)\n"},
    {"cut",
     {"--partition", "5"},
     1,
     "no partition 5 in the set; its DOS Partition Table holds 1: Linux (0x83), 2: Win95 FAT32 "
     "(0x0c) (past the end)\n"},
    {"bare",
     {"--partition", "1"},
     1,
     "no partition 1 in the set: the set has no partition table (DOS, GPT, BSD, Sun or Mac)\n"},
};

// Does not skip without libtsk: every case then expects the one message that names the missing
// library, with the same status of 1.
TEST_F(PartitionsTest, RefusesWhatTheTableDoesNotHold) {
    for (const char *program : {"knview", "knverify"}) {
#ifndef KNVERIFY_FILE
        // Without a knverify in the build its round is passed over, and knview's still runs.
        if (std::string(program) == "knverify")
            continue;
        const std::string path = kKnview;
#else
        const std::string path = std::string(program) == "knview" ? kKnview : KNVERIFY_FILE;
#endif
        for (const RefusalCase &c : refusalCases) {
            std::vector<std::string> argv{path};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            argv.push_back(Image(c.image).parts[0]);
            const ProcessResult got = RunProcess(argv);
            SCOPED_TRACE(std::string(program) + " " + c.image + " " + c.options[1]);
            EXPECT_EQ(got.status, c.status);
            // A refusal must come before any data is written, so a pipe never receives part of a
            // wrong answer.
            EXPECT_TRUE(got.out.empty());
            if (kHaveLibtsk)
                EXPECT_EQ(got.err, std::string(program) + ": " + c.error);
            else
                EXPECT_EQ(got.err, std::string(program) +
                                       ": --partition needs The Sleuth Kit's libtsk, which this " +
                                       program +
                                       " was built without (install libtsk-dev and build "
                                       "again)\n");
        }
    }
}

// Runs with or without libtsk and expects the same message, so the number has to be judged before
// the library is asked for. Status 2 marks wrong usage, against 1 for a number that is well formed
// but not in the table.
TEST_F(PartitionsTest, RefusesABadNumberAsAUsageError) {
    const std::string first = Image("mbr").parts[0];
    // "1s" is there because --offset does take the sector suffix, and the last number because it
    // does not fit in 32 bits.
    for (const char *text : {"0", "-1", "x", "1s", "", "99999999999"}) {
        const ProcessResult got = RunProcess({kKnview, "--partition", text, first});
        EXPECT_EQ(got.status, 2) << text;
        EXPECT_EQ(got.err, std::string("knview: --partition: '") + text +
                               "' is not a partition number (1, 2, ... as --info lists them)\n"
                               "Try 'knview --help'.\n");
    }
    // Neither option goes together with --partition, even though the number itself is a valid one.
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--info", "--partition", "1"},
          std::vector<std::string>{"--lock", "--partition", "1"}}) {
        std::vector<std::string> argv{kKnview};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(first);
        EXPECT_EQ(RunProcess(argv).status, 2) << options[0];
    }
}

TEST_F(PartitionsTest, AGptWithoutOneOfItsHeadersIsReadFromTheOther) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    const Disk &disk = Image("nobackup");
    const std::string warning = "knview: warning: the GPT's backup header at sector 12287 is "
                                "missing: the primary one is used\n";
    const ProcessResult got = RunProcess({kKnview, "--partition", "5", disk.parts[0]});
    // The loss of a header is a warning and no failure: the status stays 0, the bytes are complete
    // and the warning goes to the error output, where it cannot mix with the data.
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, warning);
    EXPECT_TRUE(got.out == Range(disk, disk.expected[2]));
    const ProcessResult info = RunProcess({kKnview, "--info", disk.parts[0]});
    EXPECT_EQ(info.err, warning);
    EXPECT_EQ(Shown(InfoTable(info.out)), Shown(disk.expected));
    // The sound disk says nothing.
    EXPECT_EQ(RunProcess({kKnview, "--partition", "5", Image("gpt").parts[0]}).err, "");
    // Without its primary header, the DOS table that guards the GPT is all that libtsk finds at
    // first: the GPT is read from its backup instead, saying so.
    const Disk &cut = Image("noprimary");
    const ProcessResult backup = RunProcess({kKnview, "--partition", "5", cut.parts[0]});
    EXPECT_EQ(backup.status, 0);
    EXPECT_EQ(backup.err,
              "knview: warning: the GPT's primary header is damaged: the backup one is used\n");
    // Here cut stands for the disk without its primary header, not for the image cut short; its
    // third row is partition 5.
    EXPECT_TRUE(backup.out == Range(cut, cut.expected[2]));
    EXPECT_EQ(Shown(InfoTable(RunProcess({kKnview, "--info", cut.parts[0]}).out)),
              Shown(cut.expected));
}

// A cut image lists the partition that runs past its end, saying so, and a disk without a
// table lists the segments alone.
TEST_F(PartitionsTest, InfoOfACutImageAndOfADiskWithoutATable) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    const ProcessResult cut = RunProcess({kKnview, "--info", Image("cut").parts[0]});
    EXPECT_EQ(cut.status, 0) << cut.err;
    // The newline at the front of the text makes it match only at the start of a line.
    EXPECT_NE(cut.out.find("\npartition 2 runs past the end of the set: it ends at sector "
                           "10239, but the set ends at sector 9764\n"),
              std::string::npos)
        << cut.out;
    // Lists the partition at its full length from the table, not at what is left of it. The note
    // about its end starts with "partition ", so InfoTable passes over it.
    EXPECT_EQ(Shown(InfoTable(cut.out)), Shown(Image("cut").expected));
    const ProcessResult bare = RunProcess({kKnview, "--info", Image("bare").parts[0]});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.err, "");
    // The word may not occur anywhere in the output, which rules out an empty table's heading as
    // well as any row.
    EXPECT_EQ(bare.out.find("partition"), std::string::npos) << bare.out;
}

// The parts 5 and on sit behind a file system whose reads fail from byte 200,000 of every file:
// the first extended table, at position 5242880, lies in part 5 at 242880.
TEST_F(PartitionsTest, ATableWhoseReadFailsNamesTheSegment) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knview is built without libtsk";
    KN_SKIP_WITHOUT_FAULTFS();
    kn_test::TempDir backing;
    const Disk &disk = Image("mbr");
    // Hard links put the parts into the other directory without copying them, which needs both
    // directories on one file system. The fixed "00" suits up to ten parts, and this disk has
    // nine.
    for (size_t i = 0; i < disk.parts.size(); ++i)
        ASSERT_EQ(
            link(disk.parts[i].c_str(), (backing / ("mbr.raw.00" + std::to_string(i))).c_str()), 0);
    kn_test::FaultFs fs(backing.path(), {"--errno=5", "--from=200000"});
    // Partition 1 is asked for although the failing read belongs to the logical ones: the whole
    // table has to be read before any partition is given. Sector 0 lies below byte 200,000 and can
    // still be read.
    const ProcessResult got = RunProcess({kKnview, "--partition", "1", fs.File("mbr.raw.000")});
    EXPECT_EQ(got.status, 1);
    // Finding the text at position 0 makes this a test of how the message starts. The stream
    // position that follows is left open; the next check takes the system's text for error 5.
    EXPECT_EQ(got.err.rfind("knview: cannot read the partition table: " + fs.File("mbr.raw.005") +
                                ": read failed near stream position ",
                            0),
              0u)
        << got.err;
    EXPECT_NE(got.err.find(": Input/output error\n"), std::string::npos) << got.err;
    EXPECT_TRUE(got.out.empty());
}

#ifdef KNVERIFY_FILE
TEST_F(PartitionsTest, KnverifyDigestsOnePartition) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knverify is built without libtsk";
    const Disk &disk = Image("gpt");
    const Row &row = disk.expected[1];
    kn_test::TempDir work;
    kn_test::WriteFile(work / "p2", Range(disk, row));
    // The digest to expect comes from sha256sum over bytes cut from the image, so knverify is not
    // checked against itself.
    const ProcessResult expected = RunProcess({"/usr/bin/sha256sum", work / "p2"});
    ASSERT_EQ(expected.status, 0);
    // A SHA-256 digest is 32 bytes, or 64 hex digits; the file's name comes after them.
    const std::string hex = expected.out.substr(0, 64);
    const ProcessResult got = RunProcess({KNVERIFY_FILE, "--partition", "2", "-d", "sha256",
                                          "--expect", "sha256:" + hex, disk.parts[0]});
    EXPECT_EQ(got.status, 0) << got.err;
    // Partition 2 starts at 6144 * 512 = 3145728 and has 1048576 bytes. The end shown, 4194304, is
    // the first byte after it.
    EXPECT_NE(got.out.find("sha256  " + hex + "  " + disk.parts[0] +
                           " (7 segments, partition 2, bytes 3145728 to 4194304)\n"),
              std::string::npos)
        << got.out;
    const ProcessResult json =
        RunProcess({KNVERIFY_FILE, "--partition", "2", "--offset", "1K", "--json", disk.parts[0]});
    EXPECT_EQ(json.status, 0) << json.err;
    // The option counts within the partition but the report counts within the whole set: 3145728 +
    // 1024 = 3146752, with 1048576 - 1024 = 1047552 bytes left.
    EXPECT_NE(json.out.find("\"offset\": 3146752,\n  \"bytes\": 1047552,\n  \"partition\": 2,"),
              std::string::npos)
        << json.out;
}
#endif

#ifdef KNMOUNT_FILE
class PartitionFilesTest : public PartitionsTest {
protected:
    void SetUp() override {
        PartitionsTest::SetUp();
        // A skip in the base's SetUp returns only from that function, so without this test the
        // set-up would go on here.
        if (IsSkipped())
            return;
        KN_SKIP_WITHOUT_FUSE();
    }
};

// Keeps "." and ".." in the list and the order that ls gives. The status is not looked at: a
// directory that cannot be listed gives an empty list, which then fails the comparison.
std::vector<std::string> Entries(const std::string &path) {
    const ProcessResult listed = RunProcess({"/bin/ls", "-a", path});
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    std::string name;
    while (std::getline(lines, name))
        names.push_back(name);
    return names;
}

TEST_F(PartitionFilesTest, EachPartitionIsAFileBesideTheImage) {
    const Disk &disk = Image("mbr");
    kn_test::FuseServer mount({KNMOUNT_FILE, "-f", disk.parts[0]});
    std::vector<std::string> expected{".", "..", "mbr.raw"};
    // Without libtsk the mount is still expected to work, with the image as its only file. The
    // extended partition gets no file, as it has no row.
    for (const Row &row : kHaveLibtsk ? disk.expected : std::vector<Row>{})
        expected.push_back("mbr.raw.p" + std::to_string(row.number));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(mount.path()), expected);
    for (const Row &row : kHaveLibtsk ? disk.expected : std::vector<Row>{}) {
        const std::string file = mount.File("mbr.raw.p" + std::to_string(row.number));
        struct stat status;
        ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_size, row.length * 512);
        // Compares the type and all the permission bits at once: a regular file that everyone may
        // read and no one may write.
        EXPECT_EQ(status.st_mode, S_IFREG | 0444);
        EXPECT_TRUE(kn_test::ReadFile(file) == Range(disk, row)) << file;
    }
    EXPECT_TRUE(kn_test::ReadFile(mount.File("mbr.raw")) == disk.bytes);
}

TEST_F(PartitionFilesTest, APartitionFileChecksAndMounts) {
    if (!kHaveLibtsk)
        GTEST_SKIP() << "skipped: knmount is built without libtsk";
    const std::string fsck = FindProgram("fsck.ext4");
    if (fsck.empty())
        GTEST_SKIP() << "skipped: fsck.ext4 is missing (install e2fsprogs)";
    // The FAT32 partition of the DOS disk, and the ext4 partitions of both disks.
    const std::string fsck_vfat = FindProgram("fsck.vfat");
    // Without fsck.vfat the DOS disk is passed over altogether, its ext4 partition included; the
    // GPT disk is checked in any case.
    if (!fsck_vfat.empty()) {
        kn_test::FuseServer dos({KNMOUNT_FILE, "-f", Image("mbr").parts[0]});
        // The tenth character of the name is the partition's number, which picks the checker: ext4
        // for 1, FAT for 2. Both take -n, which only checks and changes nothing.
        for (const char *name : {"mbr.raw.p1", "mbr.raw.p2"}) {
            const ProcessResult check =
                RunProcess({name[9] == '1' ? fsck : fsck_vfat, "-n", dos.File(name)});
            EXPECT_EQ(check.status, 0) << name << ": " << check.out << check.err;
        }
    }
    // The name given replaces the image's own, so the partition's file is disk.raw.p1.
    kn_test::FuseServer mount({KNMOUNT_FILE, "-f", "--name", "disk.raw", Image("gpt").parts[0]});
    const std::string file = mount.File("disk.raw.p1");
    const ProcessResult check = RunProcess({fsck, "-n", file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The checks above have run by now and count if they failed; only the mount is left out.
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: a loop mount needs root";
    kn_test::TempDir target;
    const ProcessResult mounted =
        RunProcess({FindProgram("mount"), "-o", "ro,loop", file, target.path()});
    // Any failure of mount ends up as a skip, not only a missing loop device; its message is kept
    // in the reason.
    if (mounted.status != 0)
        GTEST_SKIP() << "skipped: the kernel gives no loop device here: " << mounted.err;
    // These checks go on after a mismatch, so the umount below is always reached. The files are
    // those mke2fs copied in from the tree directory.
    EXPECT_EQ(kn_test::ReadFile(target / "hello.txt"), "hello from a partition\n");
    EXPECT_EQ(kn_test::ReadFile(target / "docs/report.bin"),
              kn_test::ReadFile(Path("tree/docs/report.bin")));
    // Has to come before the end of the test, while the directory and the served file under the
    // mount still exist.
    EXPECT_EQ(RunProcess({FindProgram("umount"), target.path()}).status, 0);
}

TEST_F(PartitionFilesTest, NoPartitionsAndACutImage) {
    {
        // The inner block ends this mount before the next one starts.
        kn_test::FuseServer mount({KNMOUNT_FILE, "-f", "--no-partitions", Image("mbr").parts[0]});
        EXPECT_EQ(Entries(mount.path()), (std::vector<std::string>{".", "..", "mbr.raw"}));
    }
    if (!kHaveLibtsk)
        return;
    // The partition past the end is left out; the one before it is there.
    kn_test::FuseServer mount({KNMOUNT_FILE, "-f", Image("cut").parts[0]});
    // Differs from --info, which still lists partition 2 of this image with a note: a file could
    // not hold the length that the table gives.
    EXPECT_EQ(Entries(mount.path()),
              (std::vector<std::string>{".", "..", "cut.raw", "cut.raw.p1"}));
}
#endif

}  // namespace
