// The set writer: what it writes discovery finds whole and the set check finds nothing wrong
// with, in every scheme and at any count; it never overwrites; its failures keep a durable
// prefix; a stopped set is resumed.
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "set/writer_support.h"
#include "support/temp_dir.h"

using kn_test::TempDir;
using kn_test::writer::Bytes;
using kn_test::writer::ExpectWholeSet;
using kn_test::writer::Names;
using kn_test::writer::Status;
using kn_test::writer::WriteAll;

namespace {

struct SchemeCase {
    const char *first;
    int64_t segmentSize;
    size_t length;
    std::vector<std::string> names;  // every name, in order
};

TEST(SetWriter, EachSchemeRoundTrips) {
    const SchemeCase cases[] = {
        {"disk.raw.000",
         16,
         100,
         {"disk.raw.000", "disk.raw.001", "disk.raw.002", "disk.raw.003", "disk.raw.004",
          "disk.raw.005", "disk.raw.006"}},
        {"disk.001", 10, 30, {"disk.001", "disk.002", "disk.003"}},  // no empty fourth
        {"disk.aa", 1, 3, {"disk.aa", "disk.ab", "disk.ac"}},
        {"disk.raw.ay", 2, 7, {"disk.raw.ay", "disk.raw.az", "disk.raw.ba", "disk.raw.bb"}},
        {"xaa", 3, 10, {"xaa", "xab", "xac", "xad"}},
        {"DISK.AY", 1, 3, {"DISK.AY", "DISK.AZ", "DISK.BA"}},
        {"disk.998", 1, 4, {"disk.998", "disk.999", "disk.1000", "disk.1001"}},
        {"img.8", 1, 3, {"img.8", "img.9", "img.10"}},
        {"disk-f001.vmdk", 5, 12, {"disk-f001.vmdk", "disk-f002.vmdk", "disk-f003.vmdk"}},
        {"VTS_01_1.VOB", 4, 9, {"VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_3.VOB"}},
        {"case001.asb", 4, 5, {"case001.asb", "case002.asb"}},
        {"disk.dmg", 5, 12, {"disk.dmg", "disk.002.dmgpart", "disk.003.dmgpart"}},
        {"disk.bin", 5, 6, {"disk.bin", "disk(2).bin"}},
        {"one.000", 64, 64, {"one.000"}},
        {"empty.000", 64, 0, {"empty.000"}},
    };
    for (const SchemeCase &c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        const std::string data = Bytes(c.length, 7);
        const KNSetWriterStatus status = WriteAll(dir / c.first, c.segmentSize, data, 3);
        EXPECT_EQ(status.error, 0) << std::strerror(status.error);
        EXPECT_EQ(status.written, static_cast<int64_t>(c.length));
        EXPECT_EQ(status.durable, static_cast<int64_t>(c.length));
        EXPECT_EQ(status.segmentCount, static_cast<int32_t>(c.names.size()));
        EXPECT_EQ(status.failedIndex, -1);
        std::vector<std::string> expected;
        for (const std::string &name : c.names)
            expected.push_back(dir / name);
        EXPECT_EQ(ExpectWholeSet(dir / c.first, data, c.segmentSize), expected);
    }
}

// Letters never widen and a DVD title has nine parts: the byte that needs one more name fails,
// everything before it durable, and no name is made up.
TEST(SetWriter, NamesRunOutWithERANGE) {
    const struct {
        const char *first;
        int32_t names;
    } cases[] = {{"disk.zy", 2}, {"zzy", 2}, {"DISK.Z", 1}, {"VTS_01_8.VOB", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        KNSetWriter *writer = KNSetWriterCreate((dir / c.first).c_str(), 1, nullptr);
        ASSERT_NE(writer, nullptr);
        const std::string data = Bytes(static_cast<size_t>(c.names) + 1, 1);
        errno = 0;
        EXPECT_EQ(KNSetWriterWrite(writer, data.data(), static_cast<uint32_t>(data.size())), -1);
        EXPECT_EQ(errno, ERANGE);
        const KNSetWriterStatus status = Status(writer);
        EXPECT_EQ(status.error, ERANGE);
        EXPECT_EQ(status.failedIndex, c.names);
        EXPECT_EQ(status.written, c.names);
        EXPECT_EQ(status.durable, c.names);
        errno = 0;
        EXPECT_EQ(KNSetWriterSegmentName(writer, c.names), nullptr);
        EXPECT_EQ(errno, ERANGE);
        EXPECT_EQ(KNSetWriterClose(writer, nullptr), -1);
        EXPECT_EQ(errno, ERANGE);
        ExpectWholeSet(dir / c.first, data.substr(0, static_cast<size_t>(c.names)), 1);
    }
}

// Past 999 the digits widen, as discovery expects; each segment is closed before the next is
// made, so the descriptor limit plays no part.
TEST(SetWriter, ThousandsOfSegmentsAreFoundWhole) {
    for (const int64_t size : {int64_t{1}, int64_t{16}}) {
        TempDir dir(kn_test::writer::MemoryBase());
        const std::string data = Bytes(static_cast<size_t>(1099 * size + 1), 3);
        const KNSetWriterStatus status = WriteAll(dir / "disk.000", size, data, 4096);
        ASSERT_EQ(status.error, 0);
        EXPECT_EQ(status.segmentCount, 1100);
        const std::vector<std::string> names = ExpectWholeSet(dir / "disk.000", data, size);
        ASSERT_EQ(names.size(), 1100u);
        EXPECT_EQ(names[999], dir / "disk.999");
        EXPECT_EQ(names[1000], dir / "disk.1000");
    }
}

TEST(SetWriter, TwentyThousandSegments) {
    TempDir dir(kn_test::writer::MemoryBase());
    const std::string data = Bytes(20500, 5);
    const KNSetWriterStatus status = WriteAll(dir / "x.0000", 1, data, 1 << 16);
    ASSERT_EQ(status.error, 0);
    EXPECT_EQ(status.segmentCount, 20500);
    const std::vector<std::string> names = ExpectWholeSet(dir / "x.0000", data, 1);
    ASSERT_EQ(names.size(), 20500u);
    EXPECT_EQ(names.back(), dir / "x.20499");
    EXPECT_EQ(names[10000], dir / "x.10000");
}

TEST(SetWriter, SegmentNamesAheadAndBehind) {
    TempDir dir;
    KNSetWriter *writer = KNSetWriterCreate((dir / "disk.998").c_str(), 4, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::vector<std::string> expected = {dir / "disk.998", dir / "disk.999",
                                               dir / "disk.1000", dir / "disk.1001"};
    EXPECT_EQ(Names(writer, 4), expected);
    EXPECT_EQ(Names(writer, 2), std::vector<std::string>(expected.begin(), expected.begin() + 2));
    char *third = KNSetWriterSegmentName(writer, 2);
    EXPECT_STREQ(third, expected[2].c_str());
    KNCallStdFree(third);
    errno = 0;
    EXPECT_EQ(KNSetWriterSegmentName(writer, -1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(KNSetWriterClose(writer, nullptr), 0);
}

}  // namespace
