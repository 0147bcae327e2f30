// knverify driven as a process: digests against an independent implementation, expected digests
// from the command line and from each log format, window logs and the damage they locate, read
// errors, usage errors and the progress bar under a signal.
#include "support/process.h"
#include "support/faultfs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if KNVERIFY_TEST_XXHASH
#include <xxhash.h>
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

using kn_test::ProcessResult;
using kn_test::RunProcess;

namespace {

// Both paths are fixed at build time by macros. The library's path is used by one test alone,
// which copies program and library into a scratch directory so that a child with fewer rights can
// run them.
const std::string kKnverify = KNVERIFY_FILE, kLibrary = KN_LIBRARY_FILE;

// Parts written into a scratch directory as part.000, part.001, ...; whole() is their bytes
// in one file, for the reference digests.
class PartSet {
public:
    // Part names come from the index with three digits, so {"a", "bc"} gives part.000 and
    // part.001, and the file "whole" holds "abc". An empty string still counts as a part, which is
    // how the tests make empty segments. The file "whole" has no number, so knverify does not take
    // it for a segment: the segment counts the tests expect are those of the parts alone.
    explicit PartSet(const std::vector<std::string> &parts) {
        for (size_t i = 0; i < parts.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "part.%03zu", i);
            paths_.push_back(dir_ / name);
            kn_test::WriteFile(paths_.back(), parts[i]);
            bytes_ += parts[i];
        }
        kn_test::WriteFile(dir_ / "whole", bytes_);
    }
    // Needs a set of at least one part, since front() of an empty vector is undefined. Giving
    // knverify this one path is enough for it to find the parts that follow.
    const std::string &first() const { return paths_.front(); }
    const std::vector<std::string> &paths() const { return paths_; }
    std::string whole() const { return dir_ / "whole"; }
    const std::string &bytes() const { return bytes_; }
    // Lets tests put logs, lists and links beside the parts. The set's own name, as knverify
    // prints it for the image, is dir() / "part", the parts' common name without the number.
    const kn_test::TempDir &dir() const { return dir_; }

private:
    // Declared before the other members because the constructor builds each path from it, and
    // members are constructed in the order of declaration.
    kn_test::TempDir dir_;
    std::vector<std::string> paths_;
    std::string bytes_;
};

// The arguments are taken by value, so putting the program's path in front of them leaves the
// caller's vector as it was. Tests that need a working directory, another user or standard input
// call RunProcess themselves instead.
ProcessResult Knverify(std::vector<std::string> args) {
    args.insert(args.begin(), kKnverify);
    return RunProcess(args);
}

// The digest of a file by `openssl dgst`, in lower-case hex.
std::string OpensslDigest(const std::string &algorithm, const std::string &path) {
    // The keys are the names knverify uses, the values openssl's options, which differ for
    // blake2b-512 by a hyphen. A name without an entry makes at() throw and so fails the test.
    // xxh128 has none, because Reference handles it before coming here.
    static const std::map<std::string, std::string> flags = {
        {"md5", "-md5"},           {"sha1", "-sha1"},
        {"sha224", "-sha224"},     {"sha256", "-sha256"},
        {"sha384", "-sha384"},     {"sha512", "-sha512"},
        {"sha3-256", "-sha3-256"}, {"blake2b-512", "-blake2b512"}};
    const ProcessResult result =
        RunProcess({"/usr/bin/openssl", "dgst", flags.at(algorithm), "-r", path});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns a string. If openssl fails and prints nothing, find gives npos
    // and the result is an empty string, which then matches no real digest.
    EXPECT_EQ(result.status, 0) << result.err;
    // With -r openssl prints the digest first and the file name after a space, so the text up to
    // the first space is the whole digest, whatever the path contains.
    return result.out.substr(0, result.out.find(' '));
}

// Two routes to a digest that does not come from knverify: xxh128 is computed in this process over
// the bytes kept in memory, and the other names go to openssl over the file "whole". Both see the
// parts joined with nothing between them.
std::string Reference(const std::string &algorithm, const PartSet &set) {
#if KNVERIFY_TEST_XXHASH
    if (algorithm == "xxh128") {
        // The canonical form has a fixed byte order, most significant first, so the hex text is
        // the same on each host. Printing the native 128-bit value's memory would give reversed
        // digits on a little-endian machine.
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits(set.bytes().data(), set.bytes().size()));
        // Each byte gives its high four bits first: 0xa5 becomes 'a' and then '5'. The unsigned
        // char in the loop matters, since a negative value would index before the table.
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char byte : canonical.digest)
            hex += {digits[byte >> 4], digits[byte & 15]};
        return hex;
    }
#endif
    return OpensslDigest(algorithm, set.whole());
}

// The digest that `line` ("ALGO  HEX  NAME (...)") gives, or "" when it is no such line.
std::string DigestOf(const std::string &out, const std::string &algorithm) {
    std::istringstream lines(out);
    std::string line;
    // A digest line is told from a verdict by the two spaces after the name: "md5  HEX" matches,
    // "md5: OK" does not. For md5 the digest starts at 3 + 2 = 5, the next space is found at 37,
    // and 37 - 3 - 2 gives the 32 digits.
    while (std::getline(lines, line))
        if (line.rfind(algorithm + "  ", 0) == 0)
            return line.substr(algorithm.size() + 2,
                               line.find(' ', algorithm.size() + 2) - algorithm.size() - 2);
    return "";
}

// Reference must be able to answer for each name listed here, so xxh128 joins under the same macro
// that compiles its branch there. The names are spelled as knverify's -d takes them and as its
// output prints them.
std::vector<std::string> Algorithms() {
    std::vector<std::string> names = {"md5",    "sha1",   "sha224",   "sha256",
                                      "sha384", "sha512", "sha3-256", "blake2b-512"};
#if KNVERIFY_TEST_XXHASH
    names.push_back("xxh128");
#endif
    return names;
}

}  // namespace

// Each digest of an empty set, of "abc" and of 1 MiB of zeros across three parts, beside the
// reference of the same bytes in one file.
TEST(Knverify, DigestsMatchAnIndependentImplementation) {
    // The lengths are given to the string constructor because a literal full of zero bytes would
    // end at the first. 300000 + 500000 + 248576 = 1048576, and 300000 is no multiple of 64, so a
    // hash block spans the first two parts and a digest restarted at each part would come out
    // wrong. The first set has two segments and no bytes at all.
    const std::vector<std::vector<std::string>> sets = {
        {"", ""},
        {"a", "bc"},
        {std::string(300000, '\0'), std::string(500000, '\0'), std::string(248576, '\0')},
    };
    // Joined into one -d argument, "md5,sha1,...", with a comma before each name but the first.
    // One run then computes the digests together from the same read.
    std::string all;
    for (const std::string &name : Algorithms())
        all += (all.empty() ? "" : ",") + name;
    for (const auto &parts : sets) {
        const PartSet set(parts);
        const ProcessResult result = Knverify({"-d", all, set.first()});
        // A failed run would make each comparison below fail as well, so the test stops here with
        // the program's own message.
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        for (const std::string &name : Algorithms()) {
            // The newline is part of the expected text, so nothing may follow the byte count. A
            // search is used because the output holds one such line for each algorithm.
            const std::string line = name + "  " + Reference(name, set) + "  " + set.first() +
                                     " (" + std::to_string(parts.size()) + " segments, " +
                                     std::to_string(set.bytes().size()) + " bytes)\n";
            EXPECT_NE(result.out.find(line), std::string::npos)
                << name << " of " << set.bytes().size() << " bytes:\n"
                << result.out;
        }
    }
}

// The first case gives no -d and so pins the default pair and its order. Each output is compared
// whole, not searched, so an extra line or a changed space in a format fails the test.
TEST(Knverify, DefaultsToMd5AndSha256InEachFormat) {
    const PartSet set({"a", "bc"});
    const std::string md5 = Reference("md5", set), sha256 = Reference("sha256", set);
    const std::string name = set.first();
    // args go before the file name, and out is the complete standard output. In the expected texts
    // / binds tighter than +, so set.dir() / "part" is built as a path before the strings around
    // it are joined. With --single only part.000 is digested, and the sum line carries that file's
    // name instead of the image's.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{},
         "md5  " + md5 + "  " + name + " (2 segments, 3 bytes)\nsha256  " + sha256 + "  " + name +
             " (2 segments, 3 bytes)\n"},
        // A sum list names the image (the set's name beside its first part), as md5sum would.
        {{"--format", "sum", "-d", "sha256"}, sha256 + "  " + set.dir() / "part" + "\n"},
        {{"--json", "-d", "md5"},
         "{\n  \"name\": \"" + name + "\",\n  \"image\": \"" + set.dir() / "part" +
             "\",\n  \"segments\": 2,\n  \"offset\": 0,\n  \"bytes\": "
             "3,\n  \"range\": null,\n  \"digests\": {\"md5\": \"" +
             md5 + "\"},\n  \"checks\": [],\n  \"not_checked\": [],\n  \"match\": null\n}\n"},
        {{"--single", "-d", "md5", "--format=sum"},
         OpensslDigest("md5", set.paths()[0]) + "  " + name + "\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(name);
        const ProcessResult result = Knverify(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_EQ(result.out, c.out) << what;
        EXPECT_EQ(result.err, "") << what;
    }
}

// --offset and --length take knview's units: one partition of a disk image.
TEST(Knverify, DigestsARangeGivenInSectors) {
    // The i / 251 term shifts the pattern as it goes on, so it does not simply repeat every 256
    // bytes. A range taken from a wrong position therefore holds other bytes and gives another
    // digest.
    std::string bytes;
    for (int i = 0; i < 9000; ++i)
        bytes.push_back(static_cast<char>(i * 7 + i / 251));
    // The range asked for lies inside the first part, yet the expected line still says 2 segments:
    // the count is the set's, not the range's.
    const PartSet set({bytes.substr(0, 4000), bytes.substr(4000)});
    // The same range worked out by hand: 2s is 2 * 512 = 1024, and 0x664 is 1636, which is 3 * 512
    // + 100. So the range ends at 1024 + 1636 = 2660, as the output says.
    const PartSet slice({bytes.substr(1024, 3 * 512 + 100)});
    const ProcessResult result =
        Knverify({"--offset", "2s", "--length", "0x664", "-d", "sha256", set.first()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "sha256  " + Reference("sha256", slice) + "  " + set.first() +
                              " (2 segments, bytes 1024 to 2660)\n");
    // A negative offset counts back from the end: 9000 - 100 = 8900. Without --length the range
    // runs to the end of the stream, here across the last 100 bytes.
    const ProcessResult tail = Knverify({"--offset", "-100", "-d", "md5", set.first()});
    EXPECT_EQ(DigestOf(tail.out, "md5"), Reference("md5", PartSet({bytes.substr(8900)})));
}

namespace {

// An empty out or err is found in any text, so it checks nothing about that stream. The loop adds
// one stricter rule of its own: with status 2 standard output must be empty.
struct CheckCase {
    std::vector<std::string> args;  // "MD5" and "SHA256" stand for the right digests
    int status;
    std::string out, err;  // lines that standard output and standard error must contain
};

std::string Substitute(std::string text, const std::string &md5, const std::string &sha256) {
    // Each pass replaces one placeholder until none is left. This ends because the digests are
    // lower-case hex and can never contain "MD5" or "SHA256" again.
    for (size_t at; (at = text.find("MD5")) != std::string::npos;)
        text.replace(at, 3, md5);
    for (size_t at; (at = text.find("SHA256")) != std::string::npos;)
        text.replace(at, 6, sha256);
    return text;
}

}  // namespace

// Separates the two ways an expectation can go wrong: a well-formed digest that does not match
// ends with status 1 after the verdicts, while one that cannot be parsed ends with status 2 before
// anything is printed.
TEST(Knverify, ChecksTheDigestsItIsGiven) {
    const PartSet set({"hello ", "world"});
    const std::string md5 = Reference("md5", set), sha256 = Reference("sha256", set);
    // 64 digits is the right length for sha256, so this passes the format check and fails only in
    // the comparison. "abc" for md5, by contrast, is refused for its length.
    const std::string wrong(64, 'a');
    // In the second case both the algorithm's name and the last two digits change case, and the
    // message gives them in lower case, so letter case plays no part in the comparison. Verdicts
    // come in the order of the --expect options: sha256 first where it was given first.
    const CheckCase cases[] = {
        {{"--expect", "md5:MD5"}, 0, "md5: OK\n", ""},
        {{"--expect", "mD5:" + md5.substr(0, 30) + "AB"},
         1,
         "md5: FAILED, expected " + md5.substr(0, 30) + "ab (--expect)\n",
         "knverify: 1 of 1 digests do not match: md5\n"},
        {{"--expect", "sha256:SHA256", "--expect", "md5:MD5"}, 0, "sha256: OK\nmd5: OK\n", ""},
        {{"--expect", "sha256:" + wrong, "--expect", "md5:MD5"},
         1,
         "sha256: FAILED",
         "do not match: sha256\n"},
        // Only what is asked is computed: the expectation names the digest.
        {{"--expect", "sha256:SHA256"}, 0, "sha256  SHA256  ", ""},
        {{"--expect", "md5:abc"}, 2, "", "knverify: --expect: md5 takes 32 hex digits, not 'abc'"},
        {{"--expect", "crc32:00000000"}, 2, "", "knverify: --expect: 'crc32:00000000' is not"},
        {{"--expect", "md5"}, 2, "", "knverify: --expect: 'md5' is not"},
    };
    for (const CheckCase &c : cases) {
        std::vector<std::string> args;
        for (const std::string &arg : c.args)
            args.push_back(Substitute(arg, md5, sha256));
        args.push_back(set.first());
        const ProcessResult result = Knverify(args);
        const std::string what = ::testing::PrintToString(args);
        EXPECT_EQ(result.status, c.status) << what << result.err;
        EXPECT_NE(result.out.find(Substitute(c.out, md5, sha256)), std::string::npos)
            << what << ": " << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << what << ": " << result.err;
        // A request knverify cannot use must be noticed before any digest goes to standard output,
        // so that a caller who reads only that stream gets nothing to mistake for a result.
        if (c.status == 2) {
            EXPECT_EQ(result.out, "") << what;
        }
    }
}

// Each log format --check reads, with the right digests and with one digit changed.
TEST(Knverify, ChecksEachLogFormat) {
    // Joined, the two parts are 13 + 4 = 17 bytes, the size that several of the logs below quote.
    const PartSet set({"the acquired ", "data"});
    const std::string md5 = Reference("md5", set), sha1 = Reference("sha1", set),
                      sha256 = Reference("sha256", set);
    // The verdicts in checked follow the order in which the log gives the digests. No -d is
    // passed, so what is computed comes from the log alone.
    struct Case {
        const char *format;
        std::string log;
        std::string checked;  // the verdict lines for the right digests
    } cases[] = {
        {"md5sum", md5 + "  image.dd\n", "md5: OK\n"},
        {"sha256sum binary", sha256 + " *image.dd\n", "sha256: OK\n"},
        {"tagged", "SHA1 (image.dd) = " + sha1 + "\n", "sha1: OK\n"},
        {"openssl dgst", "MD5(image.dd)= " + md5 + "\nSHA2-256(image.dd)= " + sha256 + "\n",
         "md5: OK\nsha256: OK\n"},
        {"knverify", "md5  " + md5 + "  part.000 (2 segments, 17 bytes)\n", "md5: OK\n"},
        {"FTK Imager",
         "Created By AccessData FTK Imager 4.7.1.2\r\n\r\n[Computed Hashes]\r\n MD5 checksum:    " +
             md5 + "\r\n SHA1 checksum:   " + sha1 +
             "\r\n\r\nImage Verification Results:\r\n MD5 checksum:    " + md5 +
             " : verified\r\n SHA1 checksum:   " + sha1 + " : verified\r\n",
         "md5: OK\nsha1: OK\n"},
        {"ewfacquire",
         "ewfacquire 20140608\n\nWritten:\t17 B in 0 second(s).\n\nMD5 hash calculated over "
         "data:\t\t" +
             md5 + "\nSHA1 hash calculated over data:\t\t" + sha1 + "\n",
         "md5: OK\nsha1: OK\n"},
        {"smrawverify",
         "MD5 hash calculated over data:\t\t" + md5 + "\nSHA1 hash calculated over data:\t\t" +
             sha1 + "\nSHA256 hash calculated over data:\t" + sha256 + "\n",
         "md5: OK\nsha1: OK\nsha256: OK\n"},
        {"dc3dd",
         "dc3dd 7.2.646 started at 2026-12-25 06:00:00 +0000\ncompiled options:\ncommand line: "
         "dc3dd if=/dev/sdb hash=md5 hash=sha1 log=acq.log\n\ninput results for device "
         "`/dev/sdb':\n   1 sectors in\n   0 bad sectors replaced by zeros\n   " +
             md5 + " (md5)\n   " + sha1 +
             " (sha1)\n\noutput results for file `image.dd':\n   1 "
             "sectors out\n   [ok] " +
             md5 + " (md5)\n   [ok] " + sha1 +
             " (sha1)\n\ndc3dd completed at 2026-12-25 06:00:01 "
             "+0000\n",
         "md5: OK\nsha1: OK\n"},
    };
    for (const Case &c : cases) {
        // The file "log" is written twice for each case, first as the tool would write it and then
        // damaged, so the second run differs from the first in the digests only.
        kn_test::WriteFile(set.dir() / "log", c.log);
        ProcessResult result = Knverify({"--check", set.dir() / "log", set.first()});
        EXPECT_EQ(result.status, 0) << c.format << result.err;
        EXPECT_NE(result.out.find(c.checked), std::string::npos) << c.format << ": " << result.out;
        // One digest changed: every occurrence of the first hex digit of md5, sha1 or sha256.
        std::string damaged = c.log;
        // Digests of different lengths are handled alike: a first digit of '0' becomes '1' and any
        // other becomes '0', so the digest keeps its length and still parses. The altered copy no
        // longer matches the search, which ends the loop. Each occurrence has to change, because a
        // log that states a digest twice would otherwise contradict itself and end with status 2
        // instead of the mismatch's 1.
        for (const std::string *digest : {&md5, &sha1, &sha256}) {
            for (size_t at; (at = damaged.find(*digest)) != std::string::npos;)
                damaged[at] = damaged[at] == '0' ? '1' : '0';
        }
        kn_test::WriteFile(set.dir() / "log", damaged);
        result = Knverify({"--check", set.dir() / "log", set.first()});
        EXPECT_EQ(result.status, 1) << c.format;
        EXPECT_NE(result.out.find(": FAILED, expected "), std::string::npos) << c.format;
        EXPECT_NE(result.err.find(" do not match: "), std::string::npos) << c.format;
    }
}

// A check file is of use only if it leaves one digest per algorithm for the set. When lines for
// several files disagree, the name decides, and without a fitting name knverify stops with status
// 2 rather than pick one.
TEST(Knverify, RefusesACheckFileItCannotUse) {
    const PartSet set({"abc"});
    const std::string md5 = Reference("md5", set);
    const std::string other(32, 'e');
    // An empty message checks the status alone. The two cases that pass also show that the
    // directory in a line is ignored: "/elsewhere/part.000" names the segment as well as
    // "part.000" does.
    struct Case {
        std::string log;
        int status;
        std::string message;
    } cases[] = {
        {"no digest here\n", 2, "holds no digest line that knverify reads"},
        // Several files' digests: the set's own is taken, by its name or its base name.
        {other + "  other.dd\n" + md5 + "  part.000\n", 0, ""},
        {other + "  other.dd\n" + md5 + "  /elsewhere/part.000\n", 0, ""},
        {other + "  other.dd\n" + md5 + "  another.dd\n", 2,
         "holds different md5 digests, and none names '" + set.dir() / "part" +
             "' or one of its segments"},
    };
    for (const Case &c : cases) {
        kn_test::WriteFile(set.dir() / "log", c.log);
        const ProcessResult result = Knverify({"--check", set.dir() / "log", set.first()});
        EXPECT_EQ(result.status, c.status) << c.log << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A file that cannot be opened gives status 1, unlike one that opens but holds nothing usable,
    // which gives 2. The message is compared whole and carries the system's own text.
    const ProcessResult missing = Knverify({"--check", set.dir() / "none", set.first()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "knverify: cannot read '" + set.dir() / "none" + "': No such file or directory\n");
    EXPECT_EQ(missing.out, "");
}

namespace {

// 40,000 patterned bytes in parts of 15,000, 0, 15,000 and 10,000.
std::string Pattern(size_t size) {
    // Multiplying by the odd number 131 makes 256 neighbouring bytes differ from one another, and
    // i / 997 moves the pattern on every 997 bytes: byte 1 is 131, byte 997 is 48. Neighbouring
    // windows so hold different data. The same size gives the same bytes each time, and tests rely
    // on that to rebuild the data for a comparison.
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>(i * 131 + i / 997));
    return bytes;
}

}  // namespace

// The window log: its header, one row per window (the last shorter), each row's digests those
// of its bytes. The sets hold an empty part, read as it is with --allow-short.
TEST(Knverify, WritesTheDigestsOfEachWindow) {
    // 40000 bytes in windows of 8192 make five rows, the last from 32768 to 40000. The second
    // window, 8192 to 16384, runs over the end of part.000 at 15000 and over the empty part behind
    // it.
    const std::string bytes = Pattern(40000);
    const PartSet set(
        {bytes.substr(0, 15000), "", bytes.substr(15000, 15000), bytes.substr(30000)});
    const std::string log = set.dir() / "windows.csv";
    // The digests are asked for as sha1,md5, not in their usual order, so the header and the
    // columns must follow -d and not a fixed order of the program's own.
    const ProcessResult result = Knverify(
        {"--allow-short", "--window", "8K", "--window-log", log, "-d", "sha1,md5", set.first()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(DigestOf(result.out, "sha1"), "");
    std::istringstream rows(kn_test::ReadFile(log));
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    EXPECT_EQ(row, "start,end,sha1,md5");
    // Each row must begin where the one before it ended, since start is carried over and never
    // read from the log. A log that stops too early leaves start below 40000 and fails the check
    // after the loop.
    int64_t start = 0;
    while (std::getline(rows, row)) {
        const int64_t end = std::min<int64_t>(start + 8192, 40000);
        const PartSet window({bytes.substr(start, end - start)});
        EXPECT_EQ(row, std::to_string(start) + "," + std::to_string(end) + "," +
                           Reference("sha1", window) + "," + Reference("md5", window));
        start = end;
    }
    EXPECT_EQ(start, 40000);
}

// A changed byte is found by --check-windows: its window, with the segment and the offsets it
// spans; a window across a boundary names both segments.
TEST(Knverify, LocatesAChangedByteByItsWindow) {
    // With 4096-byte windows 40000 bytes make ten, numbered 0 to 9, the last from 36864 to 40000.
    // The log is written without -d and so holds md5 and sha256, the two names in the messages
    // expected below.
    const std::string bytes = Pattern(40000);
    const PartSet set(
        {bytes.substr(0, 15000), "", bytes.substr(15000, 15000), bytes.substr(30000)});
    const std::string log = set.dir() / "windows.csv";
    ASSERT_EQ(
        Knverify({"--allow-short", "--window", "4K", "--window-log", log, set.first()}).status, 0);
    ProcessResult result = Knverify({"--allow-short", "--check-windows", log, set.first()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("windows: OK, all 10 match '" + log + "'\n"), std::string::npos)
        << result.out;

    // Byte 20000 lies in window 20000 / 4096 = 4, from 16384 to 20480. part.002 begins at stream
    // position 15000, since part.001 is empty, so its offsets are 1384 to 5480. Window 3 spans
    // 12288 to 16384 and names segments 0 and 2; the empty segment 1 contributes no bytes and is
    // not named.
    struct Case {
        int64_t changed;  // stream position of the changed byte
        std::string line;
    } cases[] = {
        {20000, "window 4 (bytes 16384 to 20480) differs in md5, sha256: in '" + set.paths()[2] +
                    "' (segment 2) from offset 1384 to 5480\n"},
        {13000, "window 3 (bytes 12288 to 16384) differs in md5, sha256: in '" + set.paths()[0] +
                    "' (segment 0) from offset 12288 to 15000 and in '" + set.paths()[2] +
                    "' (segment 2) from offset 0 to 1384\n"},
        {39999, "window 9 (bytes 36864 to 40000) differs in md5, sha256: in '" + set.paths()[3] +
                    "' (segment 3) from offset 6864 to 10000\n"},
    };
    for (const Case &c : cases) {
        std::string damaged = bytes;
        // Flipping one bit always changes the byte, whatever its value, and keeps the length, so
        // one window differs and no position moves.
        damaged[static_cast<size_t>(c.changed)] ^= 0x20;
        const PartSet copy(
            {damaged.substr(0, 15000), "", damaged.substr(15000, 15000), damaged.substr(30000)});
        result = Knverify({"--allow-short", "--check-windows", log, copy.first()});
        EXPECT_EQ(result.status, 1) << c.changed;
        // The log names the set it came from; the damaged copy lies elsewhere.
        std::string line = c.line;
        // The expected text was written with the paths of the original set, while the copy reports
        // its own. Each path is swapped for the one with the same index; the copy's directory is
        // another, so a replaced path is not found again and the loop ends.
        for (size_t i = 0; i < set.paths().size(); ++i)
            for (size_t at; (at = line.find(set.paths()[i])) != std::string::npos;)
                line.replace(at, set.paths()[i].size(), copy.paths()[i]);
        EXPECT_NE(result.out.find(line), std::string::npos) << c.changed << ": " << result.out;
        EXPECT_NE(result.out.find("windows: FAILED, 1 of 10 differ from '"), std::string::npos);
        EXPECT_NE(result.err.find("knverify: 1 of 10 windows differ from '"), std::string::npos);
    }

    // Data shorter or longer than the log.
    const PartSet shorter({bytes.substr(0, 15000), "", bytes.substr(15000, 15000)});
    result = Knverify({"--allow-short", "--check-windows", log, shorter.first()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("window 7 (bytes 28672 to 30000) ends at 32768 in the log"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("windows 8 to 9 of the log (bytes 32768 to 40000) lie past the end "
                              "of the data\n"),
              std::string::npos)
        << result.out;
    // The two parts hold 40000 and 5000 bytes. Window 9 now fills up to 40960 where the log
    // stopped at 40000, and what is left, 40960 to 45000, becomes a window 10 that the log lacks.
    // In part.001 that is offset 960 to 5000.
    const PartSet longer({bytes, std::string(5000, 'x')});
    result = Knverify({"--check-windows", log, longer.first()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("window 9 (bytes 36864 to 40960) ends at 40000 in the log"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("window 10 (bytes 40960 to 45000) is not in the log: in '" +
                              longer.paths()[1] + "' (segment 1) from offset 960 to 5000\n"),
              std::string::npos)
        << result.out;
}

// Each text breaks one rule of the log: a header with known digest names, at least one window,
// digests of the right length, and windows that join without a gap or an overlap. The message must
// point at the row where the rule is broken.
TEST(Knverify, RefusesAWindowLogItCannotRead) {
    const PartSet set({"abc"});
    const std::string log = set.dir() / "log.csv";
    const std::string md5 = std::string(32, '0');
    // The number between the colons counts the file's rows from 1, and an empty file gives 0
    // because no row was read. In the last case the windows end at 2 and 4, so the third must
    // start at 4, not 3; it is the file's fourth row, after the header.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", ":0: not a window log"},
        {"start,end\n0,3\n", ":1: not a window log"},
        {"start,end,crc32\n", ":1: not a window log"},
        {"start,end,md5\n", ":1: the window log holds no window"},
        {"start,end,md5\n0,3," + md5.substr(1) + "\n", ":2: not a window row"},
        {"start,end,md5\n0,2," + md5 + "\n2,4," + md5 + "\n3,4," + md5 + "\n",
         ":4: this window does not follow the one before it"},
    };
    for (const Case &c : cases) {
        kn_test::WriteFile(log, c.text);
        const ProcessResult result = Knverify({"--check-windows", log, set.first()});
        EXPECT_EQ(result.status, 2) << c.text;
        EXPECT_NE(result.err.find("knverify: " + log + c.message), std::string::npos)
            << c.text << ": " << result.err;
    }
}

// A segment whose reads fail with EIO from some offset on: knverify names the segment and the
// position, and prints no digest; the window log holds only the windows read whole.
TEST(Knverify, PrintsNoDigestWhenAReadFails) {
    KN_SKIP_WITHOUT_FAULTFS();
    // Error 5 is EIO on Linux. part.001, with 300000 bytes, is the only part that reaches offset
    // 200000, so reads can fail there and nowhere else. part.000 is read in full first, which puts
    // the start of the failing part at stream position 100000.
    const PartSet set({std::string(100000, 'a'), std::string(300000, 'b'), "c"});
    kn_test::FaultFs fs(set.dir().path(), {"--errno=5", "--from=200000"});
    const std::string log = set.dir() / "windows.csv";  // outside the mount, which is read-only
    for (const bool windows : {false, true}) {
        std::vector<std::string> args{fs.File("part.000")};
        // The options go in front of the file name that args already holds. The first pass runs
        // without them, to show that the message about the failed read does not depend on a window
        // log.
        if (windows)
            args.insert(args.begin(), {"--window", "64K", "--window-log", log});
        const ProcessResult result = Knverify(args);
        EXPECT_EQ(result.status, 1) << windows;
        EXPECT_EQ(result.out, "") << windows;
        const std::string head =
            "knverify: read failed in '" + fs.File("part.001") + "' (segment 1) at offset ";
        // An ASSERT, because the next step cuts the message at the length of this text and would
        // parse nonsense if it began in another way.
        ASSERT_EQ(result.err.rfind(head, 0), 0u) << result.err;
        // The offset is read out of the message, since it depends on where the failing read began:
        // at most 200000, and less if the read started before the bad place. stoll stops at the
        // comma after the digits.
        const int64_t offset = std::stoll(result.err.substr(head.size()));
        EXPECT_LE(offset, 200000) << result.err;
        EXPECT_NE(result.err.find(", stream position " + std::to_string(100000 + offset) +
                                  ": Input/output error; no digest is printed\n"),
                  std::string::npos)
            << result.err;
        if (windows) {
            const std::string rows = kn_test::ReadFile(log);
            const size_t count = static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n'));
            // The header row is taken off the count. Only windows that ended before the failing
            // position are logged: with an offset of 200000 that is (100000 + 200000) / 65536 = 4
            // whole windows, and the fifth, cut short, is left out.
            EXPECT_EQ(count - 1, static_cast<size_t>((100000 + offset) / 65536)) << rows;
            EXPECT_NE(result.err.find("the window log '" + log + "' holds the " +
                                      std::to_string(count - 1) + " windows read whole before it"),
                      std::string::npos)
                << result.err;
        }
    }
}

// Checks each refusal for its status, its message and an empty standard output. The set has 6
// bytes, which gives the limits quoted in two of the messages: offsets from -6 to 6, and 6 - 2 = 4
// bytes left after position 2.
TEST(Knverify, RefusesBadRequestsWithAMessage) {
    const PartSet set({"abc", "def"});
    // The words FILE, SECOND and MISSING in args stand for the first part, the second part and a
    // path that does not exist. They are replaced only where they are the whole argument.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-d", "md6", "FILE"}, 2, "knverify: --digest: unknown digest 'md6'"},
        {{"-d", "", "FILE"}, 2, "knverify: --digest needs at least one digest name"},
        {{"--format", "xml", "FILE"}, 2, "knverify: --format: 'xml' is none of text, sum and json"},
        // A sum list holds one digest, or md5sum -c would read the others as md5 lines.
        {{"--format=sum", "FILE"}, 2, "knverify: --format=sum lists one digest"},
        {{"--format=sum", "-d", "md5,sha1", "FILE"}, 2, "knverify: --format=sum lists one digest"},
        {{"-", "FILE"}, 2, "knverify: '-' (standard input) goes alone"},
        {{"--check", "-", "-"}, 2, "--check and the data cannot both read standard input"},
        {{"--offset", "-5", "-"}, 2, "standard input does not know"},
        {{"--window", "1M", "FILE"}, 2, "knverify: --window and --window-log go together"},
        {{"--window", "0", "--window-log", "x", "FILE"}, 2, "--window must be at least 1 byte"},
        {{"--check-windows", "x", "--window", "1K", "--window-log", "y", "FILE"},
         2,
         "--check-windows takes the window size from its log"},
        {{"--length", "-1", "FILE"}, 2, "knverify: --length must not be negative"},
        {{"--offset", "1x", "FILE"}, 2, "knverify: --offset: '1x' is not a number"},
        {{}, 2, "knverify: no FILE given"},
        {{"--offset", "7", "FILE"},
         1,
         "knverify: offset 7 lies outside the stream (6 bytes: offsets run from -6 to 6)"},
        {{"--offset", "2", "--length", "5", "FILE"},
         1,
         "knverify: --length 5 runs past the end of the stream: 4 bytes from position 2 are "
         "left"},
        {{"FILE", "MISSING"}, 1, "No such file or directory"},
        {{"--check", "-", "FILE"},
         2,
         "knverify: 'standard input' holds no digest line that knverify reads"},
        {{"--check", "-", "--from", "-"}, 2, "--check and --from cannot both read standard input"},
        // Never a segment as the window log: it would be truncated.
        {{"--window", "1K", "--window-log", "SECOND", "FILE"},
         2,
         "knverify: the window log '" + set.paths()[1] + "' is segment 1 of the set ('" +
             set.paths()[1] + "'); knverify never writes over the data"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args;
        for (const std::string &arg : c.args)
            args.push_back(arg == "FILE"      ? set.first()
                           : arg == "SECOND"  ? set.paths()[1]
                           : arg == "MISSING" ? set.dir() / "missing"
                                              : arg);
        const ProcessResult result = Knverify(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << what << ": " << result.err;
        EXPECT_EQ(result.out, "") << what;
    }
    // The last case named this segment as the window log. Opening it for writing would have
    // emptied it, so its content proves that the refusal came before the open.
    EXPECT_EQ(kn_test::ReadFile(set.paths()[1]), "def");
}

// Looks for each word somewhere in the help text, so an option that is added without being
// described is noticed only if it is added to this list too. "130" is the exit status after
// SIGINT, which the test of the progress bar checks.
TEST(Knverify, HelpDescribesEveryOption) {
    const ProcessResult result = Knverify({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("Usage: knverify", 0), 0u);
    for (const char *option :
         {"--digest",    "--expect", "--check",       "--window", "--window-log", "--check-windows",
          "--offset",    "--length", "--sector-size", "--format", "--json",       "--single",
          "--from",      "-0",       "--allow-gaps",  "--strict", "--version",    "xxh128",
          "blake2b-512", "130"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

// SIGINT while the bar stands: its line is ended, and knverify exits with status 130. knverify is held in a write of its window log to a FIFO that nobody reads.
TEST(Knverify, EndsTheBarsLineOnSigint) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back until the call it interrupts returns, and the write
    // to the FIFO nobody reads never does.
    GTEST_SKIP() << "ThreadSanitizer defers the signal past the blocked write";
#endif
    // truncate extends the empty file to 70 MiB without writing any data. In windows of 512 bytes
    // that is 143360 log rows, far more than a FIFO buffers, so knverify is sure to be stopped in
    // a write with most of the work still ahead.
    kn_test::TempDir dir;
    const std::string part = dir / "big.000", fifo = dir / "windows";
    kn_test::WriteFile(part, "");
    ASSERT_EQ(truncate(part.c_str(), int64_t{70} << 20), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until it has a reader, so this end must be open before
    // knverify starts. O_NONBLOCK lets the reading end open at once although no writer exists yet.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // held open, never read
    ASSERT_GE(reader, 0);
    // The signal is tied to the text "knverify [", with which the bar begins, and not to a delay.
    // An interrupt sent before the bar stands would leave no line to be ended and would test
    // nothing.
    const ProcessResult result =
        kn_test::RunWithTerminalUntil({kKnverify, "--window", "512", "--window-log", fifo, part},
                                      "knverify [", [](pid_t pid, int &) { kill(pid, SIGINT); });
    // Closed only after the child has ended. With no reader left its blocked write would fail with
    // a broken pipe, and the run would end for a reason other than SIGINT.
    close(reader);
    // 130 is 128 + 2, the shell's way of writing death by SIGINT, but here it must be an ordinary
    // exit status. signaled being false shows that knverify handled the signal and left by itself,
    // which it needs to do to finish the bar's line.
    EXPECT_EQ(result.status, 130);
    EXPECT_FALSE(result.signaled);
    ASSERT_FALSE(result.err.empty());
    // The bar is redrawn in place with a carriage return, so its output begins with one. The only
    // newline must be the very last character: none between two redraws, and no second one at the
    // end. front() and back() need a non-empty string, hence the ASSERT before them.
    EXPECT_EQ(result.err.front(), '\r');
    EXPECT_EQ(result.err.back(), '\n') << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// The same 70 MiB file without any hindrance, so the bar runs to its end. The final state must
// show 100% and the full size, and a text with " left" must have appeared at some time before it.
// As with an interrupted run, the whole bar stays on one line.
TEST(Knverify, DrawsProgressOnATerminal) {
    kn_test::TempDir dir;
    const std::string part = dir / "big.000";
    kn_test::WriteFile(part, "");
    ASSERT_EQ(truncate(part.c_str(), int64_t{70} << 20), 0);
    const ProcessResult result = kn_test::RunWithTerminal({kKnverify, "-d", "md5", part});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.front(), '\r');
    EXPECT_NE(result.err.find("100% 70 of 70 MiB, "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" MiB/s, in 0:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" left"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// The set is checked before anything is read: a gap is an error, --allow-gaps digests the parts
// before it with a warning, --strict stops at a warning; --from takes the names from a list.
TEST(Knverify, ChecksTheSetBeforeReadingIt) {
    const PartSet set({"aaaa", "bbbb", "cc", "dddd"});
    const std::string before = Reference("md5", PartSet({"aaaa", "bbbb"}));
    // Renaming part.002 leaves part.000, part.001 and part.003, which makes a gap with one part
    // after it. Its bytes stay reachable as "moved", so the lists below can still name them.
    ASSERT_EQ(rename(set.paths()[2].c_str(), (set.dir() / "moved").c_str()), 0);
    const std::string gap =
        "the set has a gap: '" + set.paths()[2] + "' is missing, and 1 part follows it";
    kn_test::WriteFile(set.dir() / "list", set.paths()[0] + "\n" + set.dir() / "moved" + "\n");
    // The same two names, divided by a zero byte for -0 and with none after the last.
    // std::string(1, '\0') is needed because the literal "\0" would append nothing.
    kn_test::WriteFile(set.dir() / "list0",
                       set.paths()[0] + std::string(1, '\0') + set.dir() / "moved");
    // A list is taken as it stands, so the data is "aaaa" followed by "cc", and "moved" needs no
    // number in its name. The sum line still says "part", a name that comes from the first file
    // listed.
    const std::string listed = Reference("md5", PartSet({"aaaa", "cc"}));
    // Unlike in most tables here, out and err are compared whole, so an empty err means that no
    // warning may appear. "FIRST" stands for the path of part.000.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"FIRST"}, 1, "", "knverify: " + gap + " (--allow-gaps uses the 2 before it)\n"},
        {{"--allow-gaps", "FIRST"},
         0,
         before + "  " + set.dir() / "part" + "\n",
         "knverify: warning: " + gap + "; using the 2 parts before it\n"},
        {{"--allow-gaps", "--strict", "FIRST"},
         1,
         "",
         "knverify: warning: " + gap +
             "; using the 2 parts before it\nknverify: stopped by --strict: 1 warning about the "
             "set\n"},
        {{"--from", set.dir() / "list"}, 0, listed + "  " + set.dir() / "part" + "\n", ""},
        {{"--from", set.dir() / "list0", "-0"}, 0, listed + "  " + set.dir() / "part" + "\n", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"-d", "md5", "--format=sum"};
        for (const std::string &arg : c.args)
            args.push_back(arg == "FIRST" ? set.first() : arg);
        const ProcessResult result = Knverify(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_EQ(result.out, c.out) << what;
        EXPECT_EQ(result.err, c.err) << what;
    }
}

// Files its user may not read; the child runs as nobody, since root reads anything.
TEST(Knverify, NamesTheFileItMayNotRead) {
    const PartSet set({"abc", "def"});
    // The child has to reach the program without any rights to the build directory, so the program
    // and its library are copied here, and 0755 on the files and on the directory opens them to
    // other users.
    const std::string copy = set.dir() / "knverify", library = set.dir() / "libKN_Tool.so.1";
    for (const auto &[from, to] : {std::pair{kKnverify, copy}, std::pair{kLibrary, library}}) {
        kn_test::WriteFile(to, kn_test::ReadFile(from));
        ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(set.dir().path().c_str(), 0755), 0);
    kn_test::WriteFile(set.dir() / "log", Reference("md5", set) + "  part\n");
    // Mode 0 takes the log and the second part away from other users but leaves part.000 readable.
    // In the case with --check both are closed and the message names the log, so the check file is
    // read before the segments are opened.
    ASSERT_EQ(chmod((set.dir() / "log").c_str(), 0), 0);
    ASSERT_EQ(chmod(set.paths()[1].c_str(), 0), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{set.first()}, "knverify: cannot open '" + set.paths()[1] + "': Permission denied\n"},
        {{"--check", set.dir() / "log", set.first()},
         "knverify: cannot read '" + set.dir() / "log" + "': Permission denied\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{copy};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The first field is the working directory, left empty here, and the true after it asks
        // for the child to run with fewer rights. Without it a test run as root would read the
        // closed files and see no error.
        const ProcessResult result = RunProcess(args, {"", true});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    // The same command succeeds once both modes are 0644, which shows that the refusals above came
    // from the permissions and not from the copied program or library.
    ASSERT_EQ(chmod(set.paths()[1].c_str(), 0644), 0);
    ASSERT_EQ(chmod((set.dir() / "log").c_str(), 0644), 0);
    const ProcessResult result =
        RunProcess({copy, "--check", set.dir() / "log", set.first()}, {"", true});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("md5: OK\n"), std::string::npos);
}

namespace {

// Python's hashlib over the same bytes: "start,end,DIGEST..." for each window of [offset,
// offset + length), the last one shorter, then "whole,DIGEST..." for the range.
std::string HashlibWindows(const std::string &path, int64_t offset, int64_t length, int64_t window,
                           const std::string &digests) {
    // Windows are cut from the range, but their printed positions are the stream's: offset 7,
    // length 10 and window 4 give 7,11 then 11,15 then 15,17. Two digest names are translated to
    // those hashlib knows, and blake2b without a size gives 512 bits. The rows have the form of a
    // window log without its header, so they can be compared as text.
    static const char script[] = R"(
import hashlib, sys
path, offset, length, window, names = sys.argv[1:]
offset, length, window = int(offset), int(length), int(window)
names = [{'sha3-256': 'sha3_256', 'blake2b-512': 'blake2b'}.get(n, n) for n in names.split(',')]
data = open(path, 'rb').read()[offset:offset + length]
for start in range(0, len(data), window):
    part = data[start:start + window]
    print('%d,%d,%s' % (offset + start, offset + start + len(part),
                        ','.join(hashlib.new(n, part).hexdigest() for n in names)))
print('whole,' + ','.join(hashlib.new(n, data).hexdigest() for n in names))
)";
    const ProcessResult result =
        RunProcess({"/usr/bin/python3", "-c", script, path, std::to_string(offset),
                    std::to_string(length), std::to_string(window), digests});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

}  // namespace

// The window log of every shape of window: smaller than a read, a read's size, just over it (a
// last short window that ends in the same read as the full one before it), several reads, and
// more reads than the reader's ring holds; each row and the range's digest against hashlib, and
// --check-windows reads the log back.
TEST(Knverify, WindowsOfEverySizeMatchHashlib) {
    // The windows are chosen around 1 MiB. A window of mib + 1 over mib + 11 bytes leaves a last
    // one of 10 bytes, and a window of 3 over 20000 bytes makes 6667 rows, the last of 2 bytes.
    // Changing the program's read size would leave these tests correct but they would no longer
    // meet the edges they were chosen for.
    const int64_t mib = int64_t{1} << 20;
    struct Case {
        int64_t window, offset, length;
        std::string digests;
    } cases[] = {
        {mib + 1, 0, mib + 11, "md5"},
        {mib + 1, 5, 2 * mib + 7, "md5,sha1"},
        {mib, 0, mib + 1, "md5"},
        {mib - 1, 3, 3 * mib, "sha1"},
        {2 * mib + 1, 0, 6 * mib + 5, "md5"},
        {3 * mib / 2, 1000, 9 * mib + 333, "md5,sha1,sha256"},  // 10 reads: the ring wraps
        {100, 7, 4 * mib + 50, "md5,sha256"},                   // reads of 4096 windows, wrapped
        {3, 1, 20000, "md5"},
        {5000, 0, 4999, "sha1"},  // one window, shorter than asked
    };
    // The furthest range ends at 1000 + 9 MiB + 333, inside these 9 MiB + 2000 bytes, so no case
    // runs past the data. The cut at 4 MiB + 17 falls on no multiple of 1 MiB, and several ranges
    // cross it.
    const std::string bytes = Pattern(static_cast<size_t>(9 * mib + 2000));
    const PartSet set({bytes.substr(0, static_cast<size_t>(4 * mib + 17)),
                       bytes.substr(static_cast<size_t>(4 * mib + 17))});
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.window) + " from " + std::to_string(c.offset) +
                                 " for " + std::to_string(c.length);
        const std::string log = set.dir() / "windows.csv";
        const ProcessResult result =
            Knverify({"--window", std::to_string(c.window), "--window-log", log, "--offset",
                      std::to_string(c.offset), "--length", std::to_string(c.length), "-d",
                      c.digests, set.first()});
        ASSERT_EQ(result.status, 0) << what << ": " << result.err;
        const std::string expected =
            HashlibWindows(set.whole(), c.offset, c.length, c.window, c.digests);
        const std::string rows = kn_test::ReadFile(log);
        // The part of hashlib's output before "whole," is exactly the rows expected, so with the
        // header in front the log is compared in full, its final newline included.
        EXPECT_EQ(rows,
                  "start,end," + c.digests + "\n" + expected.substr(0, expected.rfind("whole,")))
            << what;
        // The 6 skips "whole,", which leaves the digests of the range divided by commas, in the
        // order of c.digests.
        std::istringstream whole(expected.substr(expected.rfind("whole,") + 6));
        for (std::string digest; std::getline(whole, digest, ',');) {
            // The newline that Python prints stays attached to the last digest and is cut off
            // here. For the others find_last_not_of gives the last character, and nothing is
            // erased.
            digest.erase(digest.find_last_not_of('\n') + 1);
            EXPECT_NE(result.out.find("  " + digest + "  "), std::string::npos)
                << what << ": " << result.out;
        }
        // Neither the offset nor the digest names are given: both come from the log. The length is
        // needed, because otherwise the data would run on to the end of the set and go past the
        // last logged window.
        const ProcessResult check =
            Knverify({"--check-windows", log, "--length", std::to_string(c.length), set.first()});
        EXPECT_EQ(check.status, 0) << what << ": " << check.out << check.err;
        EXPECT_NE(check.out.find("windows: OK, all "), std::string::npos) << what << check.out;
    }
}

// Windows of a range begin at its offset and keep the stream's positions; --check-windows takes
// the range from its log, and refuses another offset.
TEST(Knverify, WindowsOfARangeKeepTheStreamsPositions) {
    const std::string bytes = Pattern(20000);
    const PartSet set({bytes.substr(0, 12000), bytes.substr(12000)});
    const std::string log = set.dir() / "windows.csv";
    // 9000 bytes from position 1000 end at 10000. The windows therefore end at 1000 + 4096 = 5096,
    // at 9192 and, with only 808 bytes left, at 10000.
    ProcessResult result = Knverify({"--offset", "1000", "--length", "9000", "--window", "4K",
                                     "--window-log", log, "-d", "md5", set.first()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream rows(kn_test::ReadFile(log));
    std::vector<std::string> ranges;
    // Cuts each row at its second comma, which leaves "start,end" and drops the digest. The header
    // goes through the same cut and so appears as the first entry.
    for (std::string row; std::getline(rows, row);)
        ranges.push_back(row.substr(0, row.find(',', row.find(',') + 1)));
    EXPECT_EQ(ranges,
              (std::vector<std::string>{"start,end", "1000,5096", "5096,9192", "9192,10000"}));
    // Without --length the data goes on to 20000, so the third window is read as 9192 to 13288
    // where the log stops at 10000. Only the end is at issue; the offset 1000 was taken from the
    // log.
    result = Knverify({"--check-windows", log, set.first()});
    EXPECT_EQ(result.status, 1) << result.err;  // the log's range ends at 10000, the set's later
    EXPECT_NE(result.out.find("window 2 (bytes 9192 to 13288) ends at 10000 in the log"),
              std::string::npos)
        << result.out;
    result = Knverify({"--check-windows", log, "--length", "9000", set.first()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("windows: OK, all 3 match '"), std::string::npos) << result.out;
    // An offset that contradicts the log is a usage error with status 2, not a mismatch: windows
    // from 0 and windows from 1000 share no boundaries that could be compared.
    result = Knverify({"--check-windows", log, "--offset", "0", set.first()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("begin at position 1000, not at the offset 0"), std::string::npos)
        << result.err;
}

namespace {

// The md5sum line of bytes under a name.
std::string Md5Line(const std::string &bytes, const std::string &name) {
    // The bytes go through a set of one part to reach the reference digest, and the name is free
    // text. A test can thus give the digest of any bytes under any name, wrong ones included.
    return Reference("md5", PartSet({bytes})) + "  " + name + "\n";
}

// False both for a program that is not installed and for one this user may not run. The caller
// then skips the tool instead of failing.
bool HaveTool(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A list of the parts' digests checks each part against its own line and names the one that
// changed; a line of the image (the set's name) is the whole set's; parts without a line are
// said in one line. The parts' digests come in the same read as the whole's.
TEST(Knverify, ChecksEachSegmentAgainstItsOwnLine) {
    // Three parts of 10000 bytes each, so the digest of part i is that of the 10000 bytes from i *
    // 10000, and the lists can be written without reading the files back.
    const std::string bytes = Pattern(30000);
    const PartSet set({bytes.substr(0, 10000), bytes.substr(10000, 10000), bytes.substr(20000)});
    std::string parts;
    for (size_t i = 0; i < 3; ++i)
        parts += Md5Line(bytes.substr(i * 10000, 10000), "part.00" + std::to_string(i));
    const std::string whole = Md5Line(bytes, "part");
    // The damaged bytes have the same length as the part they replace, 1 + 9999 = 10000, so the
    // sizes agree and only a digest can tell. An empty damaged leaves part.001 as it is. The
    // expected lines are searched for one by one, so their order is not checked.
    struct Case {
        std::string list, damaged;  // the list; the bytes of part.001 or "" to keep them
        int status;
        std::vector<std::string> lines;  // lines standard output holds
    } cases[] = {
        {parts, "", 0, {"part.000: md5 OK\n", "part.001: md5 OK\n", "part.002: md5 OK\n"}},
        {parts + whole, "", 0, {"md5: OK\n", "part.001: md5 OK\n"}},
        {parts + whole,
         "x" + bytes.substr(10001, 9999),
         1,
         {"md5: FAILED", "part.000: md5 OK\n", "part.001: md5 FAILED, expected ",
          "part.002: md5 OK\n"}},
        {whole, "", 0, {"md5: OK\n"}},
        {Md5Line(bytes.substr(10000, 10000), "/elsewhere/part.001"),
         "",
         0,
         {"part.001: md5 OK\n", "md5: no line in '"}},
    };
    for (const Case &c : cases) {
        if (!c.damaged.empty())
            kn_test::WriteFile(set.paths()[1], c.damaged);
        kn_test::WriteFile(set.dir() / "parts.md5", c.list);
        // Run inside the directory with bare names, so the messages show "part.001" and
        // 'parts.md5' without the scratch path.
        const ProcessResult result =
            RunProcess({kKnverify, "--check", "parts.md5", "part.000"}, {set.dir().path()});
        EXPECT_EQ(result.status, c.status) << c.list << result.err;
        for (const std::string &line : c.lines)
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
        // With the whole image's line in the list as well, the summary on standard error must
        // still name the segment that changed and not just the algorithm.
        if (c.status == 1) {
            EXPECT_NE(result.err.find("md5 of 'part.001'"), std::string::npos) << result.err;
        }
        // Puts the original part back after each case, because the next one starts from an intact
        // set.
        kn_test::WriteFile(set.paths()[1], bytes.substr(10000, 10000));
    }
    // Uses the list that the last case left behind, which has a line for part.001 only. Adding a
    // case after that one would change what this run and the JSON run below see.
    const ProcessResult partial =
        RunProcess({kKnverify, "--check", "parts.md5", "part.000"}, {set.dir().path()});
    EXPECT_NE(partial.out.find("md5: no line in 'parts.md5' for 'part.000', 'part.002' (2 of 3 "
                               "segments)\n"),
              std::string::npos)
        << partial.out;
    // JSON names them too: a reader of "match" alone would take the set as checked whole.
    const ProcessResult json =
        RunProcess({kKnverify, "--json", "--check", "parts.md5", "part.000"}, {set.dir().path()});
    EXPECT_NE(json.out.find("\"segments_not_checked\": [\n    {\"digest\": \"md5\", \"segment\": "
                            "0, \"file\": \"part.000\"},\n    {\"digest\": \"md5\", \"segment\": "
                            "2, \"file\": \"part.002\"}\n  ]"),
              std::string::npos)
        << json.out;
}

// A stray a glob sorted before the parts (disk.log before disk.raw.000) does not name the
// image: the set's first part does, so the image's line is checked (and fails, the stray's
// bytes being in the data), and the sum list names the image.
TEST(Knverify, NamesTheImageFromTheFirstPartPastAStray) {
    // part.log is passed first and its few bytes stand at the head of the data, so the image's
    // digest cannot match and status 1 is right. That the line is compared at all, instead of
    // being reported as naming nothing, shows that the image was called "part" after part.000.
    const std::string bytes = Pattern(20000);
    const PartSet set({bytes.substr(0, 10000), bytes.substr(10000)});
    kn_test::WriteFile(set.dir() / "part.log", "a log\n");
    kn_test::WriteFile(set.dir() / "whole.md5", Md5Line(bytes, "part"));
    const std::vector<std::string> files{"part.log", "part.000", "part.001"};
    std::vector<std::string> check{kKnverify, "--check", "whole.md5"};
    check.insert(check.end(), files.begin(), files.end());
    const ProcessResult checked = RunProcess(check, {set.dir().path()});
    EXPECT_EQ(checked.status, 1) << checked.err;
    EXPECT_NE(checked.out.find("md5: FAILED, expected "), std::string::npos) << checked.out;
    std::vector<std::string> sum{kKnverify, "--format=sum", "-d", "md5"};
    sum.insert(sum.end(), files.begin(), files.end());
    const ProcessResult listed = RunProcess(sum, {set.dir().path()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Everything from the first two spaces on is compared, which leaves out the digest and keeps
    // the name and the newline. A name taken from the stray would not be "part".
    EXPECT_EQ(listed.out.substr(listed.out.find("  ")), "  part\n") << listed.out;
}

// With --strict, segments that no line checks are data nothing checked, as a digest of -d that
// the file lacks is: status 1. A line of the whole image checks them all.
TEST(Knverify, StrictFailsOnSegmentsThatNoLineChecks) {
    const std::string bytes = Pattern(30000);
    const PartSet set({bytes.substr(0, 10000), bytes.substr(10000, 10000), bytes.substr(20000)});
    std::string parts[3];
    for (size_t i = 0; i < 3; ++i)
        parts[i] = Md5Line(bytes.substr(i * 10000, 10000), "part.00" + std::to_string(i));
    const std::string whole = Md5Line(bytes, "part");
    const std::string sha1 = Reference("sha1", set) + "  part\n";
    // digests holds extra options placed before the file. Where the list has a line for the whole
    // image, segments without a line of their own do not count as unchecked, since the image's
    // digest covers their bytes; the same list without that line fails.
    struct Case {
        std::string list;
        std::vector<std::string> digests;
        int status;
        std::string err;
    } cases[] = {
        {parts[0] + parts[1] + parts[2], {}, 0, ""},
        {parts[0] + parts[2], {}, 1, "knverify: stopped by --strict: 1 segment is not checked\n"},
        {parts[0], {}, 1, "knverify: stopped by --strict: 2 segments are not checked\n"},
        {parts[0] + whole, {}, 0, ""},
        // sha1 checks the whole image, md5 only one part: the md5 of two parts is unchecked.
        {parts[0] + sha1,
         {"-d", "md5,sha1"},
         1,
         "knverify: stopped by --strict: 2 segments are not checked\n"},
    };
    for (const Case &c : cases) {
        kn_test::WriteFile(set.dir() / "parts.md5", c.list);
        std::vector<std::string> args{kKnverify, "--strict", "--check", "parts.md5"};
        args.insert(args.end(), c.digests.begin(), c.digests.end());
        args.push_back("part.000");
        const ProcessResult result = RunProcess(args, {set.dir().path()});
        EXPECT_EQ(result.status, c.status) << c.list << result.err;
        EXPECT_EQ(result.err, c.err) << c.list;
        // No verdict may have failed in any case, so a status of 1 can come from --strict alone
        // and not from a wrong digest.
        EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
    }
}

// Lines that could describe more than one thing, or give one thing different digests, stop
// with status 2 and are listed; --name says what the image is called.
TEST(Knverify, ListsTheLinesItCannotChooseAmong) {
    const PartSet set({"abc", "def"});
    // 32 times 'e' has the length of an md5 digest and is not the one of this set, so a line with
    // it parses and then either loses to a better line or fails the check.
    const std::string md5 = Reference("md5", set), other(32, 'e');
    // What stops knverify is a disagreement, not the number of lines. Two unknown names with the
    // same digest leave only one value, which is taken for the image's and fails with status 1;
    // with two different values it cannot choose and ends with status 2. A name that fits the set,
    // or --name, settles the choice.
    struct Case {
        std::vector<std::string> args;
        std::string list;
        int status;
        std::string err;
    } cases[] = {
        {{}, other + "  part\n" + md5 + "  part\n", 2, "gives the image different md5 digests"},
        {{}, other + "  a.dd\n" + md5 + "  b.dd\n", 2, "holds different md5 digests, and none"},
        {{"--name", "b.dd"}, other + "  a.dd\n" + md5 + "  b.dd\n", 0, ""},
        // The image by the set's name (what knmount calls it), beside another file's line.
        {{}, other + "  a.dd\n" + md5 + "  part\n", 0, ""},
        {{}, other + "  a.dd\n" + md5 + "  /elsewhere/part\n", 0, ""},
        {{}, other + "  a.dd\n" + other + "  b.dd\n", 1, "do not match"},
        {{},
         "MD5 hash stored in file:\t\t" + other + "\nMD5 hash calculated over data:\t\t" + md5 +
             "\n",
         2,
         "gives the image different md5 digests"},
    };
    for (const Case &c : cases) {
        kn_test::WriteFile(set.dir() / "list", c.list);
        std::vector<std::string> args{kKnverify, "--check", set.dir() / "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(set.first());
        const ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.status, c.status) << c.list << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.status == 2) {
            // Each candidate on a line of its own, with its line number.
            EXPECT_NE(result.err.find(":1: md5 "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(":2: md5 "), std::string::npos) << result.err;
            // With no digest chosen there is nothing to compare, so standard output stays empty
            // and the candidates go to standard error.
            EXPECT_EQ(result.out, "");
        }
    }
}

// Every digest of -d is checked or said not to be; --strict makes that a failure. ewfverify's
// "Additional hash values", ewfinfo's digests, FTK's verified line and dc3dd's [ok] line alone.
TEST(Knverify, NamesEachDigestItDoesNotCheck) {
    const PartSet set({"the acquired ", "data"});
    const std::string md5 = Reference("md5", set), sha1 = Reference("sha1", set);
    // The digests of -d are added to those in the log: with -d sha1 the md5 in the log is still
    // checked. An algorithm that is asked for and has no line is reported as not checked, which
    // leaves status 0 unless --strict is given.
    struct Case {
        std::string log;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;
    } cases[] = {
        {"MD5 hash stored in file:\t\t" + md5 + "\nMD5 hash calculated over data:\t\t" + md5 +
             "\n\nAdditional hash values:\nSHA1:\t" + sha1 + "\n",
         {"-d", "sha1"},
         0,
         {"md5: OK\n", "sha1: OK\n"}},
        {"Digest hash information\n\tMD5:\t\t\t" + md5 + "\n\tSHA1:\t\t\t" + sha1 + "\n",
         {"-d", "sha1"},
         0,
         {"md5: OK\n", "sha1: OK\n"}},
        {"MD5 hash calculated over data:\t\t" + md5 + "\n",
         {"-d", "sha1,sha256"},
         0,
         {"md5: OK\n", "sha1: not checked, '", "sha256: not checked, '"}},
        {"MD5 hash calculated over data:\t\t" + md5 + "\n",
         {"-d", "sha1", "--strict"},
         1,
         {"md5: OK\n", "sha1: not checked, '"}},
        {" MD5 checksum:    " + md5 + " : verified\r\n", {}, 0, {"md5: OK\n"}},
        {"   [ok] " + md5 + " (md5)\n", {}, 0, {"md5: OK\n"}},
        // A bare md5sum line is md5 when xxh128, of the same length, is asked beside md5.
        {md5 + "  part\n", {"-d", "md5,sha1"}, 0, {"md5: OK\n", "sha1: not checked"}},
    };
    for (const Case &c : cases) {
        kn_test::WriteFile(set.dir() / "log", c.log);
        std::vector<std::string> args{kKnverify, "--check", set.dir() / "log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(set.first());
        const ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.status, c.status) << c.log << result.err;
        for (const std::string &line : c.out)
            EXPECT_NE(result.out.find(line), std::string::npos) << line << ":\n" << result.out;
    }
#if KNVERIFY_TEST_XXHASH
    // Both digests have 32 hex digits, so the length of a bare line cannot tell them apart. It has
    // to be read as md5, and xxh128 must be reported as not checked instead of being compared with
    // an md5 value.
    kn_test::WriteFile(set.dir() / "log", md5 + "  part\n");
    const ProcessResult both =
        Knverify({"-d", "md5,xxh128", "--check", set.dir() / "log", set.first()});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("md5: OK\n"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("xxh128: not checked"), std::string::npos) << both.out;
#endif
}

// --format=sum is what md5sum -c reads, names with a backslash or a newline escaped as coreutils
// escapes them; knverify reads its own sum list and JSON back; a range says so everywhere.
TEST(Knverify, ReadsItsOwnOutputBack) {
    // The escaped names hold one backslash and one newline character. Either would break a plain
    // list, where a line ends at the newline.
    for (const std::string base : {"disk.raw", "back\\slash.raw", "new\nline.raw"}) {
        kn_test::TempDir dir;
        kn_test::WriteFile(dir / (base + ".000"), "first part ");
        kn_test::WriteFile(dir / (base + ".001"), "second part");
        // md5sum -c opens the file that the list names, and the sum list names the image, not a
        // part. So the image has to exist here with the joined bytes of both parts.
        kn_test::WriteFile(dir / base, "first part second part");
        const ProcessResult sum =
            RunProcess({kKnverify, "-d", "md5", "--format=sum", base + ".000"}, {dir.path()});
        ASSERT_EQ(sum.status, 0) << sum.err;
        kn_test::WriteFile(dir / "list", sum.out);
        // A leading backslash is the mark in coreutils' format that the name on the line is
        // escaped. The name disk.raw needs none, and nothing is asserted for it here.
        if (base.find_first_of("\\\n") != std::string::npos) {
            EXPECT_EQ(sum.out[0], '\\') << sum.out;
        }
        const ProcessResult md5sum = RunProcess({"/usr/bin/md5sum", "-c", "list"}, {dir.path()});
        EXPECT_EQ(md5sum.status, 0) << sum.out << md5sum.out << md5sum.err;
        // md5sum's own lists of the parts, plain and tagged, escaped alike: each part's line.
        for (const bool tag : {false, true}) {
            std::vector<std::string> md5sum{"/usr/bin/md5sum", base + ".000", base + ".001"};
            if (tag)
                md5sum.insert(md5sum.begin() + 1, "--tag");
            const ProcessResult parts = RunProcess(md5sum, {dir.path()});
            kn_test::WriteFile(dir / "list", parts.out);
            const ProcessResult back =
                RunProcess({kKnverify, "--check", "list", base + ".000"}, {dir.path()});
            EXPECT_EQ(back.status, 0) << tag << parts.out << back.err;
            EXPECT_NE(back.out.find(": md5 OK\n"), std::string::npos) << tag << back.out;
            // Both parts are in md5sum's list, so a "no line" message would mean that an escaped
            // name was not turned back into the real one and its line was lost.
            EXPECT_EQ(back.out.find("no line"), std::string::npos) << tag << back.out;
        }
        // The file "list" is overwritten with each format's output, then given back to --check,
        // which must tell the format from the content. Text names the first part and the sum list
        // the image, and both must count as the whole set.
        for (const std::string format : {"--format=text", "--format=sum", "--json"}) {
            const ProcessResult written =
                RunProcess({kKnverify, "-d", "md5", format, base + ".000"}, {dir.path()});
            kn_test::WriteFile(dir / "list", written.out);
            const ProcessResult back =
                RunProcess({kKnverify, "--check", "list", base + ".000"}, {dir.path()});
            EXPECT_EQ(back.status, 0) << format << written.out << back.err;
            EXPECT_NE(back.out.find("md5: OK\n"), std::string::npos) << format << back.out;
        }
    }
    // Positions 5 to 13 take "56789" from the first part and "abc" from the second, so the range
    // crosses the boundary at 10.
    const PartSet set({"0123456789", "abcdefghij"});
    const std::string slice = Reference("md5", PartSet({"56789abc"}));
    struct Case {
        std::string format, range;
    } cases[] = {
        {"--format=text", " (2 segments, bytes 5 to 13)\n"},
        {"--format=sum", slice + "  " + set.dir() / "part" + " (bytes 5 to 13)\n"},
        {"--json", "\"range\": \"bytes 5 to 13\""},
    };
    for (const Case &c : cases) {
        const ProcessResult range =
            Knverify({"-d", "md5", c.format, "--offset", "5", "--length", "8", set.first()});
        EXPECT_NE(range.out.find(c.range), std::string::npos) << range.out;
        kn_test::WriteFile(set.dir() / "list", range.out);
        // The range's digest checks that range, and is never taken for the whole set's.
        const ProcessResult same = Knverify(
            {"--check", set.dir() / "list", "--offset", "5", "--length", "8", set.first()});
        EXPECT_EQ(same.status, 0) << c.format << same.err;
        // The digest is right, but for 8 bytes and not for 20. Comparing it would report damage
        // where there is none, so knverify refuses with status 2 and says which options give the
        // range back.
        const ProcessResult whole = Knverify({"--check", set.dir() / "list", set.first()});
        EXPECT_EQ(whole.status, 2) << c.format << whole.out;
        EXPECT_NE(whole.err.find("digest them with --offset 5 --length 8"), std::string::npos)
            << whole.err;
    }
}

// Standard input is digested as md5sum digests it, windows too; --name names it for a check.
TEST(Knverify, DigestsStandardInput) {
    const std::string bytes = Pattern(300000);
    const PartSet one({bytes});
    // hasInput is set together with the text, and the same control object is passed to each run
    // below, so each of them gets all 300000 bytes from the start.
    kn_test::ProcessControl input;
    input.hasInput = true;
    input.input = bytes;
    ProcessResult result = RunProcess({kKnverify, "-d", "md5", "-"}, {}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "md5  " + Reference("md5", one) + "  - (standard input, 300000 bytes)\n");
    kn_test::WriteFile(one.dir() / "list", Md5Line(bytes, "image.dd"));
    result = RunProcess({kKnverify, "--check", one.dir() / "list", "--name", "image.dd", "-"}, {},
                        input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("md5: OK\n"), std::string::npos) << result.out;
    const std::string log = one.dir() / "windows.csv";
    result = RunProcess({kKnverify, "--window", "64K", "--window-log", log, "-d", "sha1", "-"}, {},
                        input);
    ASSERT_EQ(result.status, 0) << result.err;
    // The rows are the part of hashlib's output before "whole,". 300000 bytes in windows of 65536
    // make five, the last from 262144 to 300000, the same five that the check afterwards counts.
    EXPECT_EQ(
        kn_test::ReadFile(log),
        "start,end,sha1\n" +
            HashlibWindows(one.whole(), 0, 300000, 65536, "sha1")
                .substr(0, HashlibWindows(one.whole(), 0, 300000, 65536, "sha1").rfind("whole,")));
    result = RunProcess({kKnverify, "--check-windows", log, "-"}, {}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("windows: OK, all 5 match '"), std::string::npos) << result.out;
    // A range of it: bytes passed over to its offset; one that standard input does not reach.
    struct Case {
        std::string offset, length;
        int status;
        std::string text;
    } cases[] = {
        {"1000", "5000", 0,
         "md5  " + Reference("md5", PartSet({bytes.substr(1000, 5000)})) +
             "  - (standard input, bytes 1000 to 6000)\n"},
        {"400000", "1", 1,
         "knverify: --offset 400000 lies past the end of standard input (300000 "
         "bytes); no digest is printed\n"},
        {"0", "300001", 1,
         "knverify: cannot read standard input at byte 300000: it ends before "
         "the --length asked for; no digest is printed\n"},
    };
    for (const Case &c : cases) {
        result = RunProcess(
            {kKnverify, "-d", "md5", "--offset", c.offset, "--length", c.length, "-"}, {}, input);
        EXPECT_EQ(result.status, c.status) << c.offset << result.err;
        EXPECT_EQ(c.status == 0 ? result.out : result.err, c.text) << c.offset;
    }
}

// A window log or a check file that is a segment by another name is refused before anything is
// written or read: the same name, a hard link, a symbolic link, a /proc/self/fd alias.
TEST(Knverify, RefusesALogThatIsASegment) {
    const PartSet set({"abc", "def"});
    const std::string second = set.paths()[1];
    // A hard link and a symbolic link have names that do not resemble the segment's, so comparing
    // paths would miss them. What they share with it is the file itself.
    ASSERT_EQ(link(second.c_str(), (set.dir() / "hard").c_str()), 0);
    ASSERT_EQ(symlink(second.c_str(), (set.dir() / "soft").c_str()), 0);
    for (const std::string &alias : {second, set.dir() / "hard", set.dir() / "soft"}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--window", "1K", "--window-log", alias},
              std::vector<std::string>{"--check", alias},
              std::vector<std::string>{"--check-windows", alias}}) {
            if (args[0] == "--check-windows")
                kn_test::WriteFile(second, "def");  // no window log: refused either way
            std::vector<std::string> argv{kKnverify};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back(set.first());
            const ProcessResult result = RunProcess(argv);
            EXPECT_EQ(result.status, 2) << alias << args[0];
            // For --check-windows only the status is checked, because the segment's text "def" is
            // no window log either, and both reasons end with status 2.
            if (args[0] != "--check-windows") {
                EXPECT_NE(result.err.find("is segment 1 of the set"), std::string::npos)
                    << result.err;
            }
        }
    }
    // Through /proc/self/fd: the shell opens the segment on descriptor 7 for knverify.
    const ProcessResult result =
        RunProcess({"/bin/sh", "-c",
                    "exec 7<>\"$1\"; exec \"$0\" --window 1K --window-log /proc/self/fd/7 \"$2\"",
                    kKnverify, second, set.first()});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("is segment 1 of the set"), std::string::npos) << result.err;
    EXPECT_EQ(kn_test::ReadFile(second), "def");
}

// Lines over 64 KiB are no list's and no log's: refused at once, however long the file.
TEST(Knverify, RefusesALineOverSixtyFourKiB) {
    // 70000 characters are more than 65536, and in long.csv the header is sound, so the complaint
    // must name its second row.
    const PartSet set({"abc"});
    kn_test::WriteFile(set.dir() / "long", std::string(70000, 'a') + "\n");
    kn_test::WriteFile(set.dir() / "long.csv",
                       "start,end,md5\n0,3," + std::string(70000, '0') + "\n");
    // /dev/zero gives bytes without end and never a newline, so these two cases finish only if
    // reading stops at the limit instead of collecting the line first.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--check", "/dev/zero"}, "/dev/zero:1: a line of more than 64 KiB"},
        {{"--check", set.dir() / "long"}, "long:1: a line of more than 64 KiB"},
        {{"--check-windows", "/dev/zero"}, "/dev/zero:1: a line of more than 64 KiB"},
        {{"--check-windows", set.dir() / "long.csv"}, "long.csv:2: a line of more than 64 KiB"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(set.first());
        const ProcessResult result = Knverify(args);
        EXPECT_EQ(result.status, 2) << c.args[1] << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

// With --allow-gaps the data ends early by choice: the windows past its end are said, and not
// counted among those that differ.
TEST(Knverify, CountsOnlyTheWindowsItCompares) {
    // Four parts of 10000 bytes and windows of 5000 give two windows to each part, eight in all.
    // Since windows and parts end together, a missing part takes whole windows away and leaves
    // none cut short.
    const std::string bytes = Pattern(40000);
    const PartSet set({bytes.substr(0, 10000), bytes.substr(10000, 10000),
                       bytes.substr(20000, 10000), bytes.substr(30000)});
    const std::string log = set.dir() / "windows.csv";
    ASSERT_EQ(Knverify({"--window", "5000", "--window-log", log, set.first()}).status, 0);
    ASSERT_EQ(rename(set.paths()[2].c_str(), (set.dir() / "moved").c_str()), 0);
    // Without part.002 and with --allow-gaps the data is the first 20000 bytes: four windows are
    // compared, and the four from 20000 on are only mentioned. The status stays 0.
    ProcessResult result = Knverify({"--check-windows", log, "--allow-gaps", set.first()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("windows: OK, all 4 compared match '" + log +
                              "'; 4 more of the log lie past the end of the data\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find(" differ"), std::string::npos) << result.out;
    ASSERT_EQ(rename((set.dir() / "moved").c_str(), set.paths()[2].c_str()), 0);
    // With part.002 back and part.003 emptied, no gap is seen but the data ends at 30000. Six
    // windows match and two are missing without --allow-gaps, so this time the run fails although
    // no compared window differs.
    ASSERT_EQ(truncate(set.paths()[3].c_str(), 0), 0);
    result = Knverify({"--check-windows", log, set.first()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("windows: FAILED, all 6 compared match"), std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("2 of its windows lie past its end"), std::string::npos)
        << result.err;
}

// A window log with a short window before its last is refused; a window whose last byte is the
// first of a segment names both segments.
TEST(Knverify, WindowsAtTheEdgesOfSegments) {
    const PartSet set({"abcd", "efgh"});
    const std::string md5(32, '0'), log = set.dir() / "log.csv";
    // The windows are 3, 2 and 3 bytes long and join without a gap. A window shorter than the
    // first may only be the last one, and that is known to be broken when another row follows, so
    // the message points at the file's fourth row.
    kn_test::WriteFile(log, "start,end,md5\n0,3," + md5 + "\n3,5," + md5 + "\n5,8," + md5 + "\n");
    ProcessResult result = Knverify({"--check-windows", log, set.first()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(":4: this window does not follow"), std::string::npos) << result.err;
    // A window of 5 bytes covers "abcd" and the "e" that begins part.001. The file log.csv is
    // replaced by a real log here, which holds the default md5 and sha256.
    ASSERT_EQ(Knverify({"--window", "5", "--window-log", log, set.first()}).status, 0);
    // Changes only the first byte of the second part, stream position 4, the last byte of window
    // 0. The message must then give offset 0 to 4 in segment 0 and 0 to 1 in segment 1.
    kn_test::WriteFile(set.paths()[1], "Efgh");
    result = Knverify({"--check-windows", log, set.first()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("window 0 (bytes 0 to 5) differs in md5, sha256: in '" +
                              set.paths()[0] + "' (segment 0) from offset 0 to 4 and in '" +
                              set.paths()[1] + "' (segment 1) from offset 0 to 1\n"),
              std::string::npos)
        << result.out;
}

// --check against the logs that the real tools write, of this very image, split four ways.
TEST(Knverify, ChecksTheLogsOfTheRealTools) {
    kn_test::TempDir dir;
    std::string bytes = Pattern(3 * 512 * 1000);
    kn_test::WriteFile(dir / "disk.raw", bytes);
    // Three numeric digits starting at 000 give disk.raw.000, disk.raw.001 and so on, 512000 bytes
    // each, which is a whole number of 512-byte sectors. Without these files none of the runs
    // below can work, hence the ASSERT.
    ASSERT_EQ(
        RunProcess({"/usr/bin/split", "-d", "-a", "3", "-b", "512000", "disk.raw", "disk.raw."},
                   {dir.path()})
            .status,
        0);
    // The order of the tools matters: img.E01 is written by the ewfacquire entry and read by the
    // three entries after it. Each program is run in the scratch directory, so the file names in
    // args and log are relative to it.
    struct Tool {
        std::string program;
        std::vector<std::string> args;  // run in the directory
        std::string log;                // the log it writes; "" for its standard output
        std::string checked;            // verdicts the intact set must have
    } tools[] = {
        {"/usr/bin/md5sum",
         {"disk.raw.000", "disk.raw.001", "disk.raw.002", "disk.raw"},
         "",
         "md5: OK\ndisk.raw.000: md5 OK\ndisk.raw.001: md5 OK\ndisk.raw.002: md5 OK\n"},
        {"/usr/bin/sha256sum",
         {"disk.raw.000", "disk.raw.001", "disk.raw.002"},
         "",
         "disk.raw.001: sha256 OK\n"},
        {"/usr/bin/ewfacquire",
         {"-u", "-q", "-d", "sha1,sha256", "-t", "img", "-l", "acquire.log", "disk.raw"},
         "acquire.log",
         "md5: OK\nsha1: OK\nsha256: OK\n"},
        // Without -d, ewfverify gives the stored sha1 under "Additional hash values".
        {"/usr/bin/ewfverify", {"-q", "-l", "verify.log", "img.E01"}, "verify.log", "sha1: OK\n"},
        {"/usr/bin/ewfinfo", {"img.E01"}, "", "md5: OK\nsha1: OK\n"},
        {"/usr/bin/ewfexport",
         {"-u", "-q", "-f", "raw", "-d", "sha1", "-t", "export", "-l", "export.log", "img.E01"},
         "export.log",
         "md5: OK\nsha1: OK\n"},
        {"/usr/bin/smrawverify",
         {"-q", "-d", "sha1", "-l", "smraw.log", "disk.raw.000"},
         "smraw.log",
         "md5: OK\nsha1: OK\n"},
    };
    for (const Tool &tool : tools) {
        if (!HaveTool(tool.program)) {
            std::printf("skipped %s: not installed (ewf-tools, libsmraw-utils)\n",
                        tool.program.c_str());
            continue;
        }
        std::vector<std::string> argv{tool.program};
        argv.insert(argv.end(), tool.args.begin(), tool.args.end());
        const ProcessResult ran = RunProcess(argv, {dir.path()});
        ASSERT_EQ(ran.status, 0) << tool.program << ran.err;
        // A tool with no log of its own reports on standard output, which is saved as tool.log so
        // that --check reads both kinds in the same way.
        const std::string log = tool.log.empty() ? "tool.log" : tool.log;
        if (tool.log.empty())
            kn_test::WriteFile(dir / log, ran.out);
        // The intact run comes first, as it needs the parts as split made them. The damaged run
        // flips one bit at offset 1000 of part.001, stream position 513000, and keeps the size, so
        // only the digests can show it.
        for (const bool damaged : {false, true}) {
            if (damaged) {
                std::string changed = bytes.substr(512000, 512000);
                changed[1000] ^= 1;
                kn_test::WriteFile(dir / "disk.raw.001", changed);
            }
            const ProcessResult result = RunProcess(
                {kKnverify, "-d", "md5,sha1", "--check", log, "disk.raw.000"}, {dir.path()});
            EXPECT_EQ(result.status, damaged ? 1 : 0) << tool.program << ":\n"
                                                      << result.out << result.err;
            if (!damaged) {
                EXPECT_NE(result.out.find(tool.checked), std::string::npos) << tool.program << ":\n"
                                                                            << result.out;
            }
            // The damaged set must give no ": OK" verdict, and the intact one no "FAILED".
            // Programs with "sum" in their names are let off, and for them the next check asks
            // that the damaged run names disk.raw.001.
            EXPECT_EQ(result.out.find(damaged ? ": OK\n" : "FAILED") == std::string::npos ||
                          tool.program.find("sum") != std::string::npos,
                      true)
                << tool.program << result.out;
            if (damaged && tool.program.find("sum") != std::string::npos) {
                EXPECT_NE(result.out.find("disk.raw.001: "), std::string::npos) << result.out;
            }
        }
        // Restores the part for the next tool, since some of them read the parts themselves and
        // would otherwise log digests of the changed data.
        kn_test::WriteFile(dir / "disk.raw.001", bytes.substr(512000, 512000));
    }
}

// A window log that is the evidence device through another node made for it (mknod) is refused:
// the device's number is compared, not the nodes'. Needs root and a loop device.
TEST(Knverify, RefusesALogThatIsTheDeviceByAnotherNode) {
    kn_test::TempDir dir;
    const std::string image = dir / "image", alias = dir / "alias";
    kn_test::WriteFile(image, Pattern(1 << 20));
    // losetup picks a free loop device, attaches the image to it and prints the device's path,
    // which is the first line of its output. The path is needed again to detach it.
    const ProcessResult attached = RunProcess({"/usr/sbin/losetup", "-f", "--show", image});
    if (geteuid() != 0 || attached.status != 0)
        GTEST_SKIP() << "no loop device to attach (needs root and losetup): " << attached.err;
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    struct stat status;
    ASSERT_EQ(stat(device.c_str(), &status), 0);
    // Makes a second block node with the same device number. The two nodes are different files in
    // different directories, so neither their paths nor their inodes show that a write to one
    // lands in the other.
    ASSERT_EQ(mknod(alias.c_str(), S_IFBLK | 0600, status.st_rdev), 0);
    const ProcessResult result =
        Knverify({"--window", "64K", "--window-log", alias, "-d", "md5", device});
    RunProcess({"/usr/sbin/losetup", "-d", device});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("the window log '" + alias + "' is segment 0 of the set"),
              std::string::npos)
        << result.err;
    // Pattern gives the same bytes on each call, so this compares the image with its first state:
    // had the window log been written through the alias, its rows would stand in these bytes.
    EXPECT_EQ(kn_test::ReadFile(image), Pattern(1 << 20));
}
