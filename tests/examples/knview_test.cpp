// knview driven as a process: ranges, hex dumps, the segment list, errors, where it finds the
// library, and the progress bar.
#include "examples/process.h"
#include "stream/segments.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

using kn_test::ProcessResult;
using kn_test::RunProcess;
using kn_test::Segments;

namespace {

// The path comes from a macro that the build must define as a string literal. Being a std::string,
// it can stand as argv[0] in the braced argument lists below.
const std::string kKnview = KNVIEW_FILE;

// The arguments of a case; "SEGMENTS" stands for the paths of the three segments.
std::vector<std::string> Command(const Segments &segments, const std::vector<std::string> &args) {
    // RunProcess takes argv[0] as the program to start, so the path goes in before any argument of
    // the case.
    std::vector<std::string> argv{kKnview};
    for (const std::string &arg : args) {
        // The word is replaced where it stands, so a case can put the files before an option, as
        // {"SEGMENTS", "--offset"} does to leave that option last and without its value. It must
        // be the whole argument: "SEGMENTS" inside a longer one is passed on as it is.
        if (arg == "SEGMENTS")
            argv.insert(argv.end(), segments.paths().begin(), segments.paths().end());
        else
            argv.push_back(arg);
    }
    return argv;
}

// The mode is set by a separate chmod, which the umask does not reduce. A failed ASSERT here
// returns from this function alone; the calling test records the failure but goes on.
void CopyFile(const std::string &from, const std::string &to, mode_t mode) {
    kn_test::WriteFile(to, kn_test::ReadFile(from));
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

struct RangeCase {
    std::vector<std::string> args;
    // The position counts from the start of the joined stream even when --lock and --start move
    // the origin of --offset.
    int64_t position, length;  // the bytes of the stream that must come out
};

// The stream has 250 bytes, with borders at 100 and 200. A negative offset counts from the end:
// -51 gives 250 - 51 = 199, and two bytes from there cross the second border. With --lock it
// counts from the start offset instead: 150 + 60 = 210, and --start=-100 is itself 250 - 100 =
// 150, so offset 10 gives 160. A length past the end is cut, so 240 with 100 yields 10 bytes, and
// an offset equal to the size is valid and yields none.
const RangeCase rangeCases[] = {
    {{"SEGMENTS"}, 0, 250},
    {{"--offset", "95", "--length", "10", "SEGMENTS"}, 95, 10},
    {{"--offset=95", "--length=10", "SEGMENTS"}, 95, 10},
    {{"--offset", "+5", "--length", "2", "SEGMENTS"}, 5, 2},
    {{"--offset", "-10", "SEGMENTS"}, 240, 10},
    {{"--offset", "-51", "--length", "2", "SEGMENTS"}, 199, 2},
    {{"--offset", "-250", "--length", "3", "SEGMENTS"}, 0, 3},
    {{"--offset", "250", "SEGMENTS"}, 250, 0},
    {{"--offset", "240", "--length", "100", "SEGMENTS"}, 240, 10},
    {{"--length", "0", "SEGMENTS"}, 0, 0},
    {{"--lock", "--start", "150", "--offset", "60", "--length", "5", "SEGMENTS"}, 210, 5},
    {{"--lock", "--start", "150", "--offset", "-150", "--length", "5", "SEGMENTS"}, 0, 5},
    {{"--lock", "--start=-100", "--offset", "10", "--length", "5", "SEGMENTS"}, 160, 5},
    {{"--lock", "--start", "150", "--offset", "100", "SEGMENTS"}, 250, 0},
    {{"--lock", "--offset", "7", "--length", "3", "SEGMENTS"}, 7, 3},
};

}  // namespace

TEST(Knview, CopiesTheRequestedRange) {
    Segments segments({100, 100, 50});
    for (const RangeCase &c : rangeCases) {
        const ProcessResult result = RunProcess(Command(segments, c.args));
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 0) << what << result.err;
        // Comparing inside EXPECT_TRUE keeps the segments' bytes out of the failure message, which
        // shows only the arguments.
        EXPECT_TRUE(result.out == segments.Bytes(c.position, c.length)) << what;
        EXPECT_EQ(result.err, "") << what;
    }
}

TEST(Knview, TakesFilesAfterDoubleDashLiterally) {
    Segments segments({10});
    // The name has to begin with the dash to be mistaken for an option. A full path begins with a
    // slash, so the file is named relative to its directory, which the child gets as its working
    // directory.
    ASSERT_EQ(rename(segments.paths()[0].c_str(), (segments.dir() / "-seg").c_str()), 0);
    const ProcessResult result =
        RunProcess({kKnview, "--offset", "2", "--", "-seg"}, {segments.dir().path(), false});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, segments.Bytes(2, 8));
}

TEST(Knview, HexDumpShowsStreamPositions) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "a", "The first segment.\n");
    kn_test::WriteFile(dir / "b", "Then the second one,\n");
    kn_test::WriteFile(dir / "c", "and the last.\n");
    // The segments hold 19, 21 and 14 bytes. Thirty bytes from 15 are the last 4 of the first, all
    // 21 of the second and 5 of the third, which makes one full row of 16 at 0x0f and one of 14 at
    // 0x1f. Newlines appear as dots in the text column.
    const ProcessResult result = RunProcess(
        {kKnview, "--offset", "15", "--length", "30", "--hex", dir / "a", dir / "b", dir / "c"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "0000000f  6e 74 2e 0a 54 68 65 6e  20 74 68 65 20 73 65 63  |nt..Then the sec|\n"
              "0000001f  6f 6e 64 20 6f 6e 65 2c  0a 61 6e 64 20 74        |ond one,.and t|\n");
    // With --lock the left column still counts from the start of the stream.
    Segments segments({100, 100, 50});
    // The start offset 10 and the offset -3 give position 7, the "st" of "first", and the row is
    // labelled 7 rather than -3.
    const ProcessResult locked = RunProcess({kKnview, "--lock", "--start", "10", "--offset", "-3",
                                             "--length", "2", "--hex", dir / "a"});
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, "00000007  73 74                                             |st|\n");
}

// A dump longer than knview's read chunk: every line follows on from the one before, and the
// bytes read back from it are the stream's.
TEST(Knview, LongHexDumpIsContinuous) {
    // This is 2097189 bytes, so the last row is a partial one of 5. From position 5 the range
    // crosses the empty segment at 700000 and ends inside the third.
    const int64_t length = (1 << 20) * 2 + 37;
    Segments segments({700000, 0, 1500000, 100});
    const ProcessResult result = RunProcess(Command(
        segments, {"--hex", "--offset", "5", "--length", std::to_string(length), "SEGMENTS"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line, bytes;
    int64_t expected = 5;
    while (std::getline(lines, line)) {
        // Eight address digits, two spaces and one byte of two digits make 12 characters. A
        // shorter line would make the substr calls below throw or read a cut address.
        ASSERT_GE(line.size(), 12u);
        ASSERT_EQ(std::stoll(line.substr(0, 8), nullptr, 16), expected) << line;
        // The first bar opens the text column, since addresses and hex digits contain none. Later
        // bars may be data.
        const size_t bar = line.find('|');
        std::istringstream hex(line.substr(10, bar - 10));
        unsigned value;
        // Extraction skips white space of any width, so the double gap after the eighth byte and
        // the padding of a short last row need no special care.
        while (hex >> std::hex >> value)
            bytes.push_back(static_cast<char>(value));
        // The next row must start where the bytes read so far end, so a lost or repeated row fails
        // at the address check of the row after it.
        expected = 5 + static_cast<int64_t>(bytes.size());
    }
    // No row follows the last one to check its length, so the total is compared here.
    EXPECT_EQ(expected, 5 + length);
    EXPECT_TRUE(bytes == segments.Bytes(5, length));
}

TEST(Knview, InfoListsSegmentsAndTotal) {
    Segments segments({100, 0, 50});
    const ProcessResult result = RunProcess(Command(segments, {"--info", "SEGMENTS"}));
    EXPECT_EQ(result.status, 0) << result.err;
    // The empty segment keeps its own row and adds nothing to the positions, so segments 1 and 2
    // both start at 100.
    const auto &p = segments.paths();
    EXPECT_EQ(result.out, "segment           start            size  path\n"
                          "      0               0             100  " +
                              p[0] +
                              "\n"
                              "      1             100               0  " +
                              p[1] +
                              "\n"
                              "      2             100              50  " +
                              p[2] +
                              "\n"
                              "  total                             150\n");
}

TEST(Knview, HelpDescribesEveryOption) {
    for (const char *flag : {"--help", "-h"}) {
        const ProcessResult result = RunProcess({kKnview, flag});
        EXPECT_EQ(result.status, 0);
        // With a start position of 0, rfind can match only at the beginning of the output, which
        // makes this a prefix test.
        EXPECT_EQ(result.out.rfind("Usage: knview", 0), 0u) << result.out;
        for (const char *option : {"--offset", "--length", "--hex", "--lock", "--start", "--info"})
            EXPECT_NE(result.out.find(option), std::string::npos) << option;
        EXPECT_EQ(result.err, "");
    }
}

namespace {

struct ErrorCase {
    std::vector<std::string> args;
    // Status 2 is for a command line that is wrong whatever the files hold; status 1 is for one
    // that is well formed but does not fit the stream.
    int status;
    std::string message;  // a line that standard error must contain
};

// The limits are tested one step outside: 250 is accepted in rangeCases, 251 is refused here. With
// a start offset of 150 the same limits become -150 and 100, so 101 would reach 251 and -151 would
// reach -1. The smallest 64-bit number still parses, and so fails as an offset outside the stream
// with status 1, while twenty nines do not fit and fail with status 2.
const ErrorCase errorCases[] = {
    {{"--offset", "12x", "SEGMENTS"}, 2, "knview: --offset: '12x' is not a decimal number"},
    {{"--offset", "", "SEGMENTS"}, 2, "knview: --offset: '' is not a decimal number"},
    {{"--length", " 5", "SEGMENTS"}, 2, "knview: --length: ' 5' is not a decimal number"},
    {{"--start=0x10", "--lock", "SEGMENTS"}, 2, "knview: --start: '0x10' is not a decimal number"},
    {{"--offset", "99999999999999999999", "SEGMENTS"}, 2, "'99999999999999999999' is too large"},
    {{"--length", "-1", "SEGMENTS"}, 2, "knview: --length must not be negative"},
    {{"SEGMENTS", "--offset"}, 2, "knview: this option needs a value: --offset"},
    {{"--hex=yes", "SEGMENTS"}, 2, "knview: this option takes no value: --hex=yes"},
    {{"--frobnicate", "SEGMENTS"}, 2, "knview: unknown option: --frobnicate"},
    {{"-x", "SEGMENTS"}, 2, "knview: unknown option: -x"},
    {{}, 2, "knview: no FILE given"},
    {{"--offset", "5"}, 2, "knview: no FILE given"},
    {{"--start", "5", "SEGMENTS"}, 2, "knview: --start applies only with --lock"},
    {{"--info", "--offset", "5", "SEGMENTS"}, 2, "knview: --info reads nothing"},
    {{"--offset", "251", "SEGMENTS"},
     1,
     "knview: offset 251 lies outside the stream (250 bytes: offsets run from -250 to 250)"},
    {{"--offset", "-251", "SEGMENTS"}, 1, "knview: offset -251 lies outside the stream"},
    {{"--offset", "-9223372036854775808", "SEGMENTS"}, 1, "lies outside the stream"},
    {{"--lock", "--start", "251", "SEGMENTS"},
     1,
     "knview: start offset 251 lies outside the stream"},
    {{"--lock", "--start", "150", "--offset", "101", "SEGMENTS"},
     1,
     "knview: offset 101 from the start offset 150 lies outside the stream (offsets run from "
     "-150 to 100)"},
    {{"--lock", "--start", "150", "--offset", "-151", "SEGMENTS"},
     1,
     "knview: offset -151 from the start offset 150 lies outside the stream"},
};

}  // namespace

TEST(Knview, RefusesBadRequestsWithAMessage) {
    Segments segments({100, 100, 50});
    for (const ErrorCase &c : errorCases) {
        const ProcessResult result = RunProcess(Command(segments, c.args));
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << what;
        // The message is searched for as a substring, so a row may give only the telling part of
        // it.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << what << ": " << result.err;
        // A refused request must write no byte of the stream.
        EXPECT_EQ(result.out, "") << what;
    }
}

TEST(Knview, NamesTheFileItCannotRead) {
    Segments segments({10, 10});
    const std::string missing = segments.dir() / "missing";
    const std::string directory = segments.dir() / "sub";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const auto &p = segments.paths();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{kKnview, p[0], missing, p[1]},
         "knview: cannot open '" + missing + "': No such file or directory\n"},
        {{kKnview, "--info", p[0], directory}, "knview: '" + directory + "' is a directory\n"},
    };
    // In the first case the missing file stands between two readable ones, and standard output
    // must still be empty. So knview has to notice it before it copies the 10 bytes of the first
    // segment.
    for (const Case &c : cases) {
        const ProcessResult result = RunProcess(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
}

// A file its user may not read; the child runs as nobody, since root reads anything.
TEST(Knview, NamesTheFileItMayNotRead) {
    Segments segments({10});
    // The program and its library are copied next to the segment, so that the other user needs
    // access to this one directory only. They lie side by side because knview looks for the
    // library in its own directory.
    const std::string copy = segments.dir() / "knview",
                      library = segments.dir() / "libKN_Tool.so.1";
    CopyFile(kKnview, copy, 0755);
    CopyFile(KN_LIBRARY_FILE, library, 0755);
    // The other user needs search permission on the directory to reach the program, the library
    // and the segment.
    ASSERT_EQ(chmod(segments.dir().path().c_str(), 0755), 0);
    // Mode 0 denies the owner too, so the test also holds when it is not run as root and the child
    // keeps its user.
    ASSERT_EQ(chmod(segments.paths()[0].c_str(), 0), 0);
    ProcessResult result = RunProcess({copy, segments.paths()[0]}, {"", true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knview: cannot open '" + segments.paths()[0] + "': Permission denied\n");
    // Only the mode of the segment changes between the two runs. The success of the second shows
    // that the first failed for that reason and not because the copies could not be started.
    ASSERT_EQ(chmod(segments.paths()[0].c_str(), 0644), 0);
    result = RunProcess({copy, segments.paths()[0]}, {"", true});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, segments.Bytes(0, 10));
}

// knview finds the library in its own directory or in ../lib, wherever the two are moved, and
// nowhere else: alone, it does not start.
TEST(Knview, LoadsTheLibraryBesideItOrFromLib) {
    Segments segments({10, 5});
    const kn_test::TempDir place;
    // The three runs share these arguments and differ only in the program's path. Four bytes from
    // 8 take the last two of the first segment and the first two of the second, so a good run has
    // used both.
    const std::vector<std::string> args{
        "--offset", "8", "--length", "4", segments.paths()[0], segments.paths()[1]};
    auto run = [&](const std::string &program) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv);
    };

    ASSERT_EQ(mkdir((place / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((place / "lib").c_str(), 0755), 0);
    CopyFile(kKnview, place / "bin/knview", 0755);
    ProcessResult result = run(place / "bin/knview");
    // The dynamic loader ends the process with 127 before main runs when a needed library is not
    // found. This run must come before the library is copied to either place.
    EXPECT_EQ(result.status, 127);
    EXPECT_NE(result.err.find("libKN_Tool.so.1"), std::string::npos) << result.err;

    CopyFile(KN_LIBRARY_FILE, place / "lib/libKN_Tool.so.1", 0755);
    result = run(place / "bin/knview");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, segments.Bytes(8, 4));

    // The library moves first, while bin still has its old name. After both renames lib is empty
    // and the program's directory has a new path, so the last run can succeed only by looking
    // beside the program at its present place.
    ASSERT_EQ(
        rename((place / "lib/libKN_Tool.so.1").c_str(), (place / "bin/libKN_Tool.so.1").c_str()),
        0);
    ASSERT_EQ(rename((place / "bin").c_str(), (place / "elsewhere").c_str()), 0);
    result = run(place / "elsewhere/knview");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, segments.Bytes(8, 4));
}

namespace {

// Segments of 40 and 30 MiB without data blocks: 70 MiB of zeros, more than the bar's 64.
class LargeStream {
public:
    // The files are created empty first because truncate works only on existing ones; extending
    // them then gives zeros without writing any. The checks are EXPECT since a constructor cannot
    // use ASSERT, which returns a value expression.
    LargeStream() {
        for (const char *name : {"a", "b"}) {
            paths_.push_back(dir_ / name);
            kn_test::WriteFile(paths_.back(), "");
        }
        EXPECT_EQ(truncate(paths_[0].c_str(), int64_t{40} << 20), 0);
        EXPECT_EQ(truncate(paths_[1].c_str(), int64_t{30} << 20), 0);
    }
    // The arguments are taken by value and completed in place: the program in front, the two files
    // at the end.
    std::vector<std::string> Command(std::vector<std::string> args) const {
        args.insert(args.begin(), kKnview);
        args.insert(args.end(), paths_.begin(), paths_.end());
        return args;
    }

private:
    kn_test::TempDir dir_;
    std::vector<std::string> paths_;
};

}  // namespace

TEST(Knview, DrawsProgressOnATerminalBeyond64MiB) {
    LargeStream stream;
    ProcessResult result = kn_test::RunWithTerminal(stream.Command({}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.front(), '\r');
    const std::string last =
        "\rknview [########################################] 100% 70 of 70 MiB\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap, and
    // substr would throw.
    ASSERT_GE(result.err.size(), last.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
    // The 35 MiB mark lies inside the first segment of 40, so the percentage must be measured
    // against the whole request and not against the segment being read.
    EXPECT_NE(result.err.find(" 50% 35 of 70 MiB"), std::string::npos);

    // Exactly 64 MiB is not more than 64 MiB.
    result = kn_test::RunWithTerminal(stream.Command({"--length", std::to_string(64 << 20)}));
    EXPECT_EQ(result.status, 0);
    // The stream still has 70 MiB here, so the limit applies to the bytes requested and not to the
    // size of the stream.
    EXPECT_EQ(result.err, "");
}

TEST(Knview, DrawsNoProgressWhenStandardErrorIsNoTerminal) {
    LargeStream stream;
    const ProcessResult result = RunProcess(stream.Command({"--offset", "1"}));
    EXPECT_EQ(result.status, 0);
    // Starting at offset 1 leaves 73400319 bytes, still more than 64 MiB. The size alone would
    // call for a bar, and only the missing terminal keeps standard error empty.
    EXPECT_EQ(result.out.size(), (size_t{70} << 20) - 1);
    EXPECT_EQ(result.err, "");
}
