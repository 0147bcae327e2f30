// knacquire driven as a process: sets written in every scheme and at thousands of segments,
// found whole and digested as openssl digests the source; unreadable sectors from a failing FUSE
// file and a loop device over it; a full disk, SIGKILL, SIGINT and SIGTERM, each resumed to the
// digests of an uninterrupted run; and the refusals that come before a byte is written.
#include "support/faultfs.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

using kn_test::ProcessControl;
using kn_test::ProcessResult;
using kn_test::RunProcess;
using kn_test::TempDir;

namespace {

const std::string kKnacquire = KNACQUIRE_FILE, kKnverify = KNVERIFY_FILE;

// A directory in memory (/dev/shm) where the machine has one: sets of many segments cost a sync
// each, which costs nothing there.
std::string MemoryBase() {
    return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "";
}

// length bytes that differ from place to place, so that a misplaced block shows.
std::string Bytes(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 7;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 23);
    }
    return bytes;
}

ProcessResult Knacquire(std::vector<std::string> args, const ProcessControl &control = {}) {
    args.insert(args.begin(), kKnacquire);
    return RunProcess(args, {}, control);
}

std::string Openssl(const std::string &algorithm, const std::string &path) {
    const ProcessResult result =
        RunProcess({"/usr/bin/openssl", "dgst", "-" + algorithm, "-r", path});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, result.out.find(' '));
}

// The digest that a line "ALGO  HEX  NAME (...)" of text gives, or "".
std::string DigestIn(const std::string &text, const std::string &algorithm) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(algorithm + "  ", 0) == 0)
            return line.substr(algorithm.size() + 2,
                               line.find(' ', algorithm.size() + 2) - algorithm.size() - 2);
    return "";
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The set that first begins, found by discovery and checked: its bytes, once every segment but
// the last is segmentSize bytes and the check finds nothing wrong. The names go to *names.
std::string ReadWholeSet(const std::string &first, int64_t segmentSize,
                         std::vector<std::string> *names = nullptr) {
    int32_t count = 0;
    char **paths = KNFindFileSegments(first.c_str(), &count);
    EXPECT_NE(paths, nullptr) << first;
    if (paths == nullptr)
        return "";
    KNSegmentProblem *problems = nullptr;
    int32_t problemCount = -1;
    EXPECT_EQ(KNCheckSegments(paths, count, nullptr, &problems, &problemCount), 0);
    EXPECT_EQ(problemCount, 0) << first;
    KNCallStdFree(problems);
    std::string bytes;
    for (int32_t i = 0; i < count; ++i) {
        const std::string part = kn_test::ReadFile(paths[i]);
        if (i + 1 < count) {
            EXPECT_EQ(static_cast<int64_t>(part.size()), segmentSize) << paths[i];
        }
        bytes += part;
        if (names != nullptr)
            names->push_back(paths[i]);
    }
    for (int32_t i = 0; i < count; ++i)
        KNCallStdFree(paths[i]);
    KNCallStdFree(paths);
    return bytes;
}

// The set is whole, its bytes are the source's, the digests knacquire printed and logged are
// openssl's of the source, and knverify finds the set as the log says.
void ExpectAcquired(const ProcessResult &result, const std::string &source,
                    const std::string &first, const std::string &log, int64_t segmentSize,
                    bool knverify = true) {
    EXPECT_EQ(ReadWholeSet(first, segmentSize), kn_test::ReadFile(source)) << first;
    const std::string text = kn_test::ReadFile(log);
    for (const std::string algorithm : {"md5", "sha256"}) {
        const std::string reference = Openssl(algorithm, source);
        EXPECT_EQ(DigestIn(result.out, algorithm), reference) << result.out;
        EXPECT_EQ(DigestIn(text, algorithm), reference) << text;
    }
    if (!knverify)
        return;
    const ProcessResult check = RunProcess({kKnverify, "--check", log, first});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(Contains(check.out, "md5: OK")) << check.out;
    EXPECT_TRUE(Contains(check.out, "sha256: OK")) << check.out;
}

}  // namespace

TEST(Knacquire, RoundTripsInEveryScheme) {
    struct Case {
        std::vector<std::string> args;  // before SOURCE
        std::string operand, first, log;
    } cases[] = {
        {{}, "img.000", "img.000", "img.log"},
        {{}, "img.001", "img.001", "img.log"},
        {{}, "img.aa", "img.aa", "img.log"},
        {{}, "xaa", "xaa", "x.log"},
        {{"--scheme", "000"}, "img.raw", "img.raw.000", "img.raw.log"},
        {{"--scheme", "001"}, "img.raw", "img.raw.001", "img.raw.log"},
        {{"--scheme", "aa"}, "img.raw", "img.raw.aa", "img.raw.log"},
        {{"--scheme=split"}, "img.raw.", "img.raw.aa", "img.raw.log"},
        {{"--scheme", "split"}, "x", "xaa", "x.log"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        kn_test::WriteFile(dir / "source", Bytes(50000, 1));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--segment-size", "4K", dir / "source", dir / c.operand});
        const ProcessResult result = Knacquire(args);
        ASSERT_EQ(result.status, 0) << ::testing::PrintToString(args) << result.err;
        EXPECT_EQ(result.err, "");
        ExpectAcquired(result, dir / "source", dir / c.first, dir / c.log, 4096);
        EXPECT_TRUE(Exists(dir / (c.log.substr(0, c.log.size() - 4) + ".map"))) << c.first;
    }
}

// Past 999 segments the digits widen, past 20,000 too; every segment is in the log, and the
// set is read back from the disk one segment at a time, whatever the limit of open files
// (knverify, which opens them all, is left out past 20,000: the hard limit here may be lower).
TEST(Knacquire, WritesThousandsOfSegmentsWhole) {
    for (const int segments : {1100, 20100}) {
        TempDir dir(MemoryBase());
        kn_test::WriteFile(dir / "source", Bytes(static_cast<size_t>(segments) * 16 - 5, 2));
        const ProcessResult result =
            Knacquire({"--verify", "--segment-size", "16", dir / "source", dir / "disk.000"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> names;
        EXPECT_EQ(ReadWholeSet(dir / "disk.000", 16, &names), kn_test::ReadFile(dir / "source"));
        ASSERT_EQ(names.size(), static_cast<size_t>(segments));
        EXPECT_EQ(names[1000], dir / "disk.1000");
        const std::string log = kn_test::ReadFile(dir / "disk.log");
        EXPECT_TRUE(Contains(log, "Segment 1000: " + dir / "disk.1000, 16 bytes\n"));
        EXPECT_TRUE(Contains(log, "Segment " + std::to_string(segments - 1) + ": " + names.back() +
                                      ", 11 bytes\n"));
        ExpectAcquired(result, dir / "source", dir / "disk.000", dir / "disk.log", 16,
                       segments < 10000);
        EXPECT_TRUE(Contains(log, "Verification of the written set, read back from the disk: the "
                                  "same md5 and sha256\n"));
    }
}

TEST(Knacquire, ResplitsASetToAnotherSegmentSize) {
    TempDir dir;
    const std::string bytes = Bytes(30000, 3);
    kn_test::WriteFile(dir / "part.000", bytes.substr(0, 10000));
    kn_test::WriteFile(dir / "part.001", bytes.substr(10000, 10000));
    kn_test::WriteFile(dir / "part.002", bytes.substr(20000));
    kn_test::WriteFile(dir / "whole", bytes);
    const ProcessResult result =
        Knacquire({"--segment-size", "7000", dir / "part.000", dir / "new.000"});
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectAcquired(result, dir / "whole", dir / "new.000", dir / "new.log", 7000);
    EXPECT_TRUE(
        Contains(kn_test::ReadFile(dir / "new.log"), "Source type: segment set (3 segments)\n"));
}

// Standard input has no size: the set and the windows end where it ends.
TEST(Knacquire, ReadsStandardInputToItsEnd) {
    TempDir dir;
    const std::string bytes = Bytes(3 * 1048576 + 777, 4);
    kn_test::WriteFile(dir / "source", bytes);
    ProcessControl control;
    control.hasInput = true;
    control.input = bytes;
    const ProcessResult result =
        Knacquire({"--segment-size", "1M", "--window", "300000", "-", dir / "in.000"}, control);
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectAcquired(result, dir / "source", dir / "in.000", dir / "in.log", 1048576);
    const ProcessResult windows =
        RunProcess({kKnverify, "--check-windows", dir / "in.windows.csv", dir / "in.000"});
    EXPECT_EQ(windows.status, 0) << windows.out << windows.err;
    EXPECT_TRUE(Contains(windows.out, "windows: OK, all 11 match")) << windows.out;
}

TEST(Knacquire, VerifiesTheWrittenSetAndTheSource) {
    TempDir dir;
    kn_test::WriteFile(dir / "source", Bytes(200000, 5));
    const ProcessResult result =
        Knacquire({"--verify", "--verify-source", "--json", "--segment-size", "64K", dir / "source",
                   dir / "v.000"});
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectAcquired(result, dir / "source", dir / "v.000", dir / "v.log", 65536);
    const std::string log = kn_test::ReadFile(dir / "v.log");
    EXPECT_TRUE(Contains(log, "Verification of the written set, read back from the disk: the "
                              "same md5 and sha256\n"))
        << log;
    EXPECT_TRUE(Contains(log, "Second read of the source: the same md5 and sha256\n")) << log;
    const std::string json = kn_test::ReadFile(dir / "v.json");
    for (const std::string &part : std::vector<std::string>{
             "\"outcome\": \"complete\"", "\"verified\": true", "\"source_verified\": true",
             "\"bytes\": 200000", "\"md5\": \"" + Openssl("md5", dir / "source") + "\"",
             "{\"name\": \"" + dir / "v.003" + "\", \"size\": 3392}"})
        EXPECT_TRUE(Contains(json, part)) << part << "\n" << json;
}

namespace {

// A source whose sectors 5 and 6 and 1172 to 1174 cannot be read, on kn_faultfs.
const int64_t kBadSectors[] = {5, 6, 1172, 1173, 1174};
const char kBadRanges[] = "--bad=2560-3584,600064-601600";

std::string Zeroed(std::string bytes) {
    for (const int64_t sector : kBadSectors)
        bytes.replace(static_cast<size_t>(sector * 512), 512, 512, '\0');
    return bytes;
}

// The written image has zeros exactly in the bad sectors, which the log and the map list, and
// knverify finds it as the log says.
void ExpectBadSectors(const ProcessResult &result, const TempDir &dir, const std::string &bytes) {
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(Contains(result.err, "2560 bytes in 2 ranges could not be read and were written "
                                     "as zeros"))
        << result.err;
    kn_test::WriteFile(dir / "expected", Zeroed(bytes));
    EXPECT_EQ(ReadWholeSet(dir / "img.000", 262144), Zeroed(bytes));
    const std::string log = kn_test::ReadFile(dir / "img.log");
    EXPECT_TRUE(Contains(log, "Unreadable: 1024 bytes at byte 2560 (sectors 5 to 6), written as "
                              "zeros\n"))
        << log;
    EXPECT_TRUE(Contains(log, "Unreadable: 1536 bytes at byte 600064 (sectors 1172 to 1174), "
                              "written as zeros\n"))
        << log;
    EXPECT_EQ(DigestIn(log, "md5"), Openssl("md5", dir / "expected"));
    const std::string map = kn_test::ReadFile(dir / "img.map");
    EXPECT_TRUE(Contains(map, "\n0x00000A00  0x00000400  -\n")) << map;
    EXPECT_TRUE(Contains(map, "\n0x00092800  0x00000600  -\n")) << map;
    // GNU ddrescue's own reading of the map, where it is installed.
    const ProcessResult listed =
        RunProcess({"/usr/bin/ddrescuelog", "--list-blocks=-", "-b", "512", dir / "img.map"});
    if (listed.status == 0) {
        EXPECT_EQ(listed.out, "5\n6\n1172\n1173\n1174\n");
    }
    const ProcessResult check =
        RunProcess({kKnverify, "--check", dir / "img.log", dir / "img.000"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace

TEST(Knacquire, WritesUnreadableSectorsAsZerosAndListsEachRange) {
    KN_SKIP_WITHOUT_FAULTFS();
    TempDir backing, dir;
    const std::string bytes = Bytes(1048576 + 4096, 6);
    kn_test::WriteFile(backing / "disk", bytes);
    kn_test::FaultFs fs(backing.path(), {"--errno=5", kBadRanges});
    const ProcessResult result =
        Knacquire({"--retries", "1", "--segment-size", "256K", fs.File("disk"), dir / "img.000"});
    ExpectBadSectors(result, dir, bytes);
    const std::string log = kn_test::ReadFile(dir / "img.log");
    EXPECT_TRUE(Contains(log, "Retried: 1048576 bytes at byte 0 (Input/output error): 1 retries "
                              "failed, read sector by sector\n"))
        << log;
    // --allow-bad takes them: the same image, status 0.
    TempDir again;
    const ProcessResult allowed =
        Knacquire({"--allow-bad", "--segment-size", "256K", fs.File("disk"), again / "img.000"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(ReadWholeSet(again / "img.000", 262144), Zeroed(bytes));
}

// The same disk as a block device: its size and sector size come from the kernel, and each
// sector is asked of the device alone (O_DIRECT), not as part of a cached page.
TEST(Knacquire, ReadsAFailingBlockDevice) {
    KN_SKIP_WITHOUT_FAULTFS();
    TempDir backing, dir;
    const std::string bytes = Bytes(1048576 + 4096, 6);
    kn_test::WriteFile(backing / "disk", bytes);
    kn_test::FaultFs fs(backing.path(), {"--errno=5", kBadRanges});
    const ProcessResult attached =
        RunProcess({"/sbin/losetup", "--find", "--show", "--read-only", fs.File("disk")});
    if (attached.status != 0)
        GTEST_SKIP() << "skipped: losetup is not permitted here: " << attached.err;
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    const ProcessResult result = Knacquire({"--segment-size", "256K", device, dir / "img.000"});
    kn_test::RunQuietly({"losetup", "-d", device});
    ExpectBadSectors(result, dir, bytes);
    const std::string log = kn_test::ReadFile(dir / "img.log");
    EXPECT_TRUE(Contains(log, "Source type: block device\nSource size: 1052672 bytes (1.0 MiB)\n"
                              "Sector size: 512 bytes\n"))
        << log;
}

TEST(Knacquire, RefusesNamesThatExistBeforeWritingAByte) {
    struct Case {
        std::string existing;  // made before the run ("source" is the source itself)
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"img.001",
         {"source", "img.000"},
         "'DIR/img.001' exists; knacquire never writes over a file"},
        {"img.log",
         {"source", "img.000"},
         "'DIR/img.log' exists; knacquire never writes over a file"},
        {"img.map", {"source", "img.000"}, "'DIR/img.map' exists"},
        {"w.csv",
         {"--window", "1K", "--window-log", "w.csv", "source", "img.000"},
         "'DIR/w.csv' exists"},
        {"",
         {"--log", "source", "source", "img.000"},
         "'DIR/source' is the source; knacquire never writes over it"},
        {"", {"img.001", "img.000"}, "'DIR/img.001' is the source; knacquire never writes over it"},
        {"", {"--single", "img.001", "img.000"}, "'DIR/img.001' is the source"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        kn_test::WriteFile(dir / "source", Bytes(5000, 7));
        kn_test::WriteFile(dir / "img.001", "an older part");
        if (!c.existing.empty() && c.existing != "img.001")
            kn_test::WriteFile(dir / c.existing, "kept");
        std::vector<std::string> args;
        for (const std::string &arg : c.args)
            args.push_back(arg == "source" || arg.find('.') != std::string::npos ? dir / arg : arg);
        const ProcessResult result = Knacquire(args);
        std::string message = c.message;
        message.replace(message.find("DIR"), 3, dir.path());
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.args) << result.err;
        EXPECT_TRUE(Contains(result.err, "knacquire: " + message)) << result.err;
        EXPECT_FALSE(Exists(dir / "img.000")) << result.err;
        EXPECT_EQ(kn_test::ReadFile(dir / "img.001"), "an older part");
        if (!c.existing.empty() && c.existing != "img.001") {
            EXPECT_EQ(kn_test::ReadFile(dir / c.existing), "kept");
        }
        if (c.existing != "img.log") {
            EXPECT_FALSE(Exists(dir / "img.log")) << ::testing::PrintToString(c.args);
        }
    }
}

TEST(Knacquire, RefusesWhatTheCommandLineGetsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"source"}, "no FIRSTNAME given"},
        {{"source", "img.000", "more"}, "one operand too many"},
        {{"--segment-size", "0", "source", "img.000"}, "--segment-size must be at least 1 byte"},
        {{"-d", "md4", "source", "img.000"}, "--digest: unknown digest 'md4'"},
        {{"--window-log", "w", "source", "img.000"}, "--window-log goes with --window SIZE"},
        {{"-d", "none", "--verify", "source", "img.000"}, "--verify compares digests"},
        {{"--verify-source", "-", "img.000"}, "standard input cannot be read twice"},
        {{"--scheme", "zz", "source", "img"}, "--scheme: 'zz' is none of 000, 001, aa and split"},
        {{"--resume", "img.log", "--segment-size", "1M"}, "--resume takes the settings"},
        {{"source", "disk-"}, "'DIR/disk-' does not end in a counter"},
        {{"-d", "", "source", "img.000"}, "--digest needs at least one digest name, or none"},
        {{"--window", "0", "source", "img.000"}, "--window must be at least 1 byte"},
        {{"--retries", "1001", "source", "img.000"}, "--retries takes 0 to 1000"},
        {{"--resume", "img.log", "source", "more"}, "--resume takes at most one operand"},
        {{"-d", "none", "--window", "1K", "source", "img.000"}, "--window needs a digest (-d)"},
        {{"-d", "none", "--verify-source", "source", "img.000"},
         "--verify-source compares digests: it needs one (-d)"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        kn_test::WriteFile(dir / "source", "abc");
        std::vector<std::string> args;
        for (const std::string &arg : c.args)
            args.push_back(arg == "source" || arg == "img.000" || arg == "img" || arg == "disk-"
                               ? dir / arg
                               : arg);
        const ProcessResult result = Knacquire(args);
        std::string message = c.message;
        if (message.find("DIR") != std::string::npos)
            message.replace(message.find("DIR"), 3, dir.path());
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.args) << result.err;
        EXPECT_TRUE(Contains(result.err, message)) << result.err;
        EXPECT_FALSE(Exists(dir / "img.000"));
    }
}

namespace {

// The bytes of the set on disk as they are, whole or not, in the order of its names.
std::string BytesOnDisk(const std::string &dir, const std::string &prefix, int64_t segmentSize,
                        int64_t *complete) {
    std::string bytes;
    *complete = 0;
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%s.%03d", prefix.c_str(), i);
        if (!Exists(dir + name))
            break;
        const std::string part = kn_test::ReadFile(dir + name);
        *complete += static_cast<int64_t>(part.size()) == segmentSize;
        bytes += part;
    }
    return bytes;
}

int64_t DurableInLog(const std::string &log) {
    const size_t at = log.rfind("\nDurable: ");
    return at == std::string::npos ? -1 : std::stoll(log.substr(at + 10));
}

// Mounts a tmpfs of `size` on path (root only); "" or why it cannot.
std::string MountSmallTmpfs(const std::string &path, const std::string &size, bool again) {
    const std::string options = "size=" + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", again ? MS_REMOUNT : 0, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return "";
}

}  // namespace

// The disk fills in the middle of a segment: one line names it and the byte; everything before
// is on disk, and once there is room --resume ends with the digests of an uninterrupted run.
TEST(Knacquire, StopsOnAFullDiskAndResumesOnceThereIsRoom) {
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: mounting a small tmpfs needs root (CI runs as root)";
    TempDir dir;
    kn_test::MountPoint small;
    const std::string why = MountSmallTmpfs(small.path(), "1600k", false);
    ASSERT_EQ(why, "");
    const std::string bytes = Bytes(3 * 1048576 + 1000, 8);
    kn_test::WriteFile(dir / "source", bytes);
    const std::string first = small.path() + "/img.000", log = small.path() + "/img.log";
    const ProcessResult full =
        Knacquire({"--segment-size", "256K", "--json", dir / "source", first});
    EXPECT_EQ(full.status, 1) << full.err;
    const std::string text = kn_test::ReadFile(log);
    const int64_t durable = DurableInLog(text);
    ASSERT_GT(durable, 0) << text;
    const int64_t index = durable / 262144;
    char name[32];
    std::snprintf(name, sizeof name, "img.%03d", static_cast<int>(index));
    EXPECT_EQ(full.err, "knacquire: the destination is full: '" + small.path() + "/" + name +
                            "' (segment " + std::to_string(index) + ") took no more at its byte " +
                            std::to_string(durable % 262144) + ", byte " + std::to_string(durable) +
                            " of the image; the " + std::to_string(durable) +
                            " bytes before it are on disk; "
                            "'knacquire --resume " +
                            log + "' goes on from there\n");
    int64_t complete = 0;
    const std::string onDisk = BytesOnDisk(small.path(), "img", 262144, &complete);
    EXPECT_EQ(onDisk, bytes.substr(0, static_cast<size_t>(durable)));
    EXPECT_EQ(complete, index);
    EXPECT_TRUE(Contains(text, "Stopped at ")) << text;
    EXPECT_TRUE(Contains(text, ": the destination is full\n")) << text;
    EXPECT_TRUE(Contains(kn_test::ReadFile(small.path() + "/img.map"), "  ?\n"));

    ASSERT_EQ(MountSmallTmpfs(small.path(), "8m", true), "");
    const ProcessResult resumed = Knacquire({"--resume", log});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    ExpectAcquired(resumed, dir / "source", first, log, 262144);
    const std::string after = kn_test::ReadFile(log);
    EXPECT_TRUE(Contains(after, "Resumed at ")) << after;
    EXPECT_TRUE(Contains(after, ": from byte " + std::to_string(durable) + "\n")) << after;
    const std::string json = kn_test::ReadFile(small.path() + "/img.json");
    EXPECT_TRUE(Contains(json, "\"event\": \"stopped\"")) << json;
    EXPECT_TRUE(Contains(json, "\"event\": \"resumed\"")) << json;
    umount2(small.path().c_str(), MNT_DETACH);
}

namespace {

// Starts knacquire on a source whose reads from `offset` on are held, as by a hung disk, and
// answers its pid once a read is held: every block before it has gone to the writer.
pid_t StartHeld(const kn_test::FaultFs &fs, const std::string &mark, const std::string &first) {
    const pid_t pid = kn_test::StartProcess(
        {kKnacquire, "--segment-size", "512K", "--window", "64K", fs.File("disk"), first});
    EXPECT_TRUE(kn_test::WaitFor([&] { return Exists(mark); }, 20)) << "no read was held";
    return pid;
}

}  // namespace

// Killed at each point of a table, the run leaves a log that --resume goes on from, to the same
// set and digests as a run that was never stopped: before its first block is written, on a
// segment's boundary, inside a segment, and with all but the last block written.
TEST(Knacquire, ResumesAfterSigkillAtEachKillPoint) {
    KN_SKIP_WITHOUT_FAULTFS();
    TempDir backing;
    const std::string bytes = Bytes(4 * 1048576 + 3000, 9);
    kn_test::WriteFile(backing / "disk", bytes);
    for (const int64_t offset : {int64_t{100000}, int64_t{1048576},
                                 int64_t{2 * 1048576 + 512 * 1024 + 7}, int64_t{4 * 1048576}}) {
        TempDir dir, marks;
        const std::string mark = marks / "held";
        {
            kn_test::FaultFs fs(backing.path(),
                                {"--hold=" + mark, "--from=" + std::to_string(offset)});
            const pid_t pid = StartHeld(fs, mark, dir / "img.000");
            kill(pid, SIGKILL);
            EXPECT_EQ(kn_test::ExitStatus(pid), 128 + SIGKILL);
        }
        const ProcessResult resumed = Knacquire({"--resume", dir / "img.log", backing / "disk"});
        ASSERT_EQ(resumed.status, 0) << offset << ": " << resumed.err;
        ExpectAcquired(resumed, backing / "disk", dir / "img.000", dir / "img.log", 524288);
        const ProcessResult windows =
            RunProcess({kKnverify, "--check-windows", dir / "img.windows.csv", dir / "img.000"});
        EXPECT_EQ(windows.status, 0) << offset << ": " << windows.out << windows.err;
    }
}

// SIGINT and SIGTERM stop the run cleanly, even in a read that hangs: the log says so, and
// --resume goes on.
TEST(Knacquire, StopsCleanlyOnSigintAndSigterm) {
    KN_SKIP_WITHOUT_FAULTFS();
    TempDir backing;
    const std::string bytes = Bytes(3 * 1048576, 10);
    kn_test::WriteFile(backing / "disk", bytes);
    for (const int number : {SIGINT, SIGTERM}) {
        TempDir dir, marks;
        const std::string mark = marks / "held";
        const std::string name = number == SIGINT ? "SIGINT" : "SIGTERM";
        {
            kn_test::FaultFs fs(backing.path(), {"--hold=" + mark, "--from=2000000"});
            const pid_t pid = StartHeld(fs, mark, dir / "img.000");
            kill(pid, number);
            EXPECT_EQ(kn_test::ExitStatus(pid), 128 + number);
        }
        const std::string log = kn_test::ReadFile(dir / "img.log");
        EXPECT_TRUE(Contains(log, ": " + name + "\nDurable: 1048576 bytes\n")) << log;
        EXPECT_TRUE(Contains(log, "Interrupted at ")) << log;
        int64_t complete = 0;
        EXPECT_EQ(BytesOnDisk(dir.path(), "img", 524288, &complete), bytes.substr(0, 1048576));
        // As a crash leaves them: segments past the last byte the log vouches for, which the
        // resumed run removes and writes again.
        kn_test::WriteFile(dir / "img.002", "torn");
        kn_test::WriteFile(dir / "img.003", "torn");
        const ProcessResult resumed = Knacquire({"--resume", dir / "img.log", backing / "disk"});
        ASSERT_EQ(resumed.status, 0) << name << ": " << resumed.err;
        ExpectAcquired(resumed, backing / "disk", dir / "img.000", dir / "img.log", 524288);
        EXPECT_TRUE(Contains(kn_test::ReadFile(dir / "img.log"),
                             "\nRemoved: " + dir / "img.003" +
                                 ", 4 bytes written past the last byte the log has on disk; "
                                 "written again\n"));
    }
}

TEST(Knacquire, ShowsAProgressBarOnATerminal) {
    TempDir dir(MemoryBase());
    const int fd = open((dir / "source").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 80 << 20), 0);
    close(fd);
    const ProcessResult result =
        kn_test::RunWithTerminal({kKnacquire, "-d", "md5", dir / "source", dir / "img.000"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "\rknacquire [")) << result.err;
    EXPECT_TRUE(Contains(result.err, "100% 80 of 80 MiB, ")) << result.err;
    EXPECT_TRUE(Contains(result.err, "MiB/s")) << result.err;
}

// A run from a set goes on from the set: the source given again is its first part, and every
// part is read, as in the first run.
TEST(Knacquire, ResumesARunWhoseSourceIsASet) {
    KN_SKIP_WITHOUT_FAULTFS();
    TempDir backing, dir, marks;
    const size_t part = 1536 * 1024;
    const std::string bytes = Bytes(3 * part, 11);
    for (size_t i = 0; i < 3; ++i)
        kn_test::WriteFile(backing / ("part.00" + std::to_string(i)), bytes.substr(i * part, part));
    kn_test::WriteFile(dir / "whole", bytes);
    const std::string mark = marks / "held";
    {
        // Reads reaching 1200000 bytes into a part are held: the second block, which ends the
        // first part; the first block is written.
        kn_test::FaultFs fs(backing.path(), {"--hold=" + mark, "--from=1200000"});
        const pid_t pid = kn_test::StartProcess(
            {kKnacquire, "--segment-size", "768K", fs.File("part.000"), dir / "img.000"});
        ASSERT_TRUE(kn_test::WaitFor([&] { return Exists(mark); }, 20));
        kill(pid, SIGTERM);
        EXPECT_EQ(kn_test::ExitStatus(pid), 128 + SIGTERM);
    }
    EXPECT_TRUE(Contains(kn_test::ReadFile(dir / "img.log"), "\nDurable: 1048576 bytes\n"));
    const ProcessResult resumed = Knacquire({"--resume", dir / "img.log", backing / "part.000"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    ExpectAcquired(resumed, dir / "whole", dir / "img.000", dir / "img.log", 786432);
}
