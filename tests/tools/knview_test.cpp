// knview driven as a process: ranges, numbers, hex dumps, the segment set and its list, errors,
// where it finds the library, and the progress bar.
#include "support/process.h"
#include "stream/segments.h"
#include "support/faultfs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

using kn_test::ProcessResult;
using kn_test::RunProcess;
using kn_test::Segments;

namespace {

const std::string kKnview = KNVIEW_FILE;

// The arguments of a case; "SEGMENTS" stands for the paths of the three segments.
std::vector<std::string> Command(const Segments &segments, const std::vector<std::string> &args) {
    std::vector<std::string> argv{kKnview};
    for (const std::string &arg : args) {
        if (arg == "SEGMENTS")
            argv.insert(argv.end(), segments.paths().begin(), segments.paths().end());
        else
            argv.push_back(arg);
    }
    return argv;
}

void CopyFile(const std::string &from, const std::string &to, mode_t mode) {
    kn_test::WriteFile(to, kn_test::ReadFile(from));
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

struct RangeCase {
    std::vector<std::string> args;
    int64_t position, length;  // the bytes of the stream that must come out
};

const RangeCase rangeCases[] = {
    {{"SEGMENTS"}, 0, 250},
    {{"--offset", "95", "--length", "10", "SEGMENTS"}, 95, 10},
    {{"--offset=95", "--length=10", "SEGMENTS"}, 95, 10},
    {{"--offset", "+5", "--length", "2", "SEGMENTS"}, 5, 2},
    {{"--offset", "-10", "SEGMENTS"}, 240, 10},
    {{"--offset", "-51", "--length", "2", "SEGMENTS"}, 199, 2},
    {{"--offset", "-250", "--length", "3", "SEGMENTS"}, 0, 3},
    {{"--offset", "250", "SEGMENTS"}, 250, 0},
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
        EXPECT_TRUE(result.out == segments.Bytes(c.position, c.length)) << what;
        EXPECT_EQ(result.err, "") << what;
    }
}

TEST(Knview, TakesFilesAfterDoubleDashLiterally) {
    Segments segments({10});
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
    const ProcessResult result = RunProcess(
        {kKnview, "--offset", "15", "--length", "30", "--hex", dir / "a", dir / "b", dir / "c"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "0000000f  6e 74 2e 0a 54 68 65 6e  20 74 68 65 20 73 65 63  |nt..Then the sec|\n"
              "0000001f  6f 6e 64 20 6f 6e 65 2c  0a 61 6e 64 20 74        |ond one,.and t|\n");
    // With --lock the left column still counts from the start of the stream.
    const ProcessResult locked = RunProcess({kKnview, "--lock", "--start", "10", "--offset", "-3",
                                             "--length", "2", "--hex", dir / "a"});
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, "00000007  73 74                                             |st|\n");
}

// A dump longer than knview's read chunk: every line follows on from the one before, and the
// bytes read back from it are the stream's.
TEST(Knview, LongHexDumpIsContinuous) {
    const int64_t length = (1 << 20) * 2 + 37;
    Segments segments({700000, 0, 1500000, 100});
    const ProcessResult result = RunProcess(Command(
        segments, {"--hex", "--offset", "5", "--length", std::to_string(length), "SEGMENTS"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line, bytes;
    int64_t expected = 5;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 12u);
        ASSERT_EQ(std::stoll(line.substr(0, 8), nullptr, 16), expected) << line;
        const size_t bar = line.find('|');
        std::istringstream hex(line.substr(10, bar - 10));
        unsigned value;
        while (hex >> std::hex >> value)
            bytes.push_back(static_cast<char>(value));
        expected = 5 + static_cast<int64_t>(bytes.size());
    }
    EXPECT_EQ(expected, 5 + length);
    EXPECT_TRUE(bytes == segments.Bytes(5, length));
}

TEST(Knview, InfoListsSegmentsAndTotal) {
    Segments segments({100, 0, 50});
    const ProcessResult result = RunProcess(Command(segments, {"--info", "SEGMENTS"}));
    EXPECT_EQ(result.status, 0) << result.err;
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
        EXPECT_EQ(result.out.rfind("Usage: knview", 0), 0u) << result.out;
        for (const char *option : {"--offset", "--length", "--hex", "--lock", "--start", "--info",
                                   "--single", "--sector-size", "--version", "ulimit", "--from",
                                   "-0", "--allow-gaps", "--allow-short", "--strict"})
            EXPECT_NE(result.out.find(option), std::string::npos) << option;
        // What it does with a FIFO: the help says what NamesTheFileItCannotRead shows.
        EXPECT_NE(result.out.find("a FIFO, a socket or a character\ndevice is refused"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, "");
    }
}

namespace {

struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string message;  // a line that standard error must contain
};

const ErrorCase errorCases[] = {
    {{"--length", "-1", "SEGMENTS"}, 2, "knview: --length must not be negative"},
    {{"SEGMENTS", "--offset"}, 2, "knview: this option needs a value: --offset"},
    {{"--hex=yes", "SEGMENTS"}, 2, "knview: this option takes no value: --hex=yes"},
    {{"--frobnicate", "SEGMENTS"}, 2, "knview: unknown option: --frobnicate"},
    {{"-x", "SEGMENTS"}, 2, "knview: unknown option: -x"},
    {{"--\x1b[31m\n", "SEGMENTS"}, 2, "knview: unknown option: --\\x1b[31m\\n\n"},
    {{"--from", "list", "SEGMENTS"}, 2, "knview: --from takes the place of FILE...\n"},
    {{"-0", "SEGMENTS"}, 2, "knview: -0 applies only with --from\n"},
    {{"--single", "SEGMENTS"}, 2, "knview: --single takes one FILE\n"},
    {{"--strict=yes", "SEGMENTS"}, 2, "knview: this option takes no value: --strict=yes\n"},
    {{"SEGMENTS", "--from"}, 2, "knview: this option needs a value: --from\n"},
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
        EXPECT_NE(result.err.find(c.message), std::string::npos) << what << ": " << result.err;
        EXPECT_EQ(result.out, "") << what;
    }
}

TEST(Knview, NamesTheFileItCannotRead) {
    Segments segments({10, 10});
    const std::string missing = segments.dir() / "missing";
    const std::string directory = segments.dir() / "sub", fifo = segments.dir() / "fifo";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string loop = segments.dir() / "loop", socketPath = segments.dir() / "socket";
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const auto &p = segments.paths();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{kKnview, p[0], loop},
         "knview: cannot open '" + loop + "': Too many levels of symbolic links\n"},
        {{kKnview, p[0], p[1] + "/x"}, "knview: cannot open '" + p[1] + "/x': Not a directory\n"},
        {{kKnview, p[0], socketPath},
         "knview: cannot open '" + socketPath + "': No such device or address\n"},
        {{kKnview, p[0], missing, p[1]},
         "knview: cannot open '" + missing + "': No such file or directory\n"},
        {{kKnview, missing}, "knview: cannot open '" + missing + "': No such file or directory\n"},
        {{kKnview, "--info", p[0], directory},
         "knview: cannot open '" + directory + "': Is a directory\n"},
        // Neither waits for a writer or reads for ever.
        {{kKnview, p[0], fifo},
         "knview: cannot open '" + fifo + "': neither a regular file nor a block device\n"},
        {{kKnview, "/dev/zero"},
         "knview: cannot open '/dev/zero': neither a regular file nor a block device\n"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = RunProcess(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
    close(listener);
}

// A file its user may not read; the child runs as nobody, since root reads anything.
TEST(Knview, NamesTheFileItMayNotRead) {
    Segments segments({10});
    const std::string copy = segments.dir() / "knview",
                      library = segments.dir() / "libKN_Tool.so.1";
    CopyFile(kKnview, copy, 0755);
    CopyFile(KN_LIBRARY_FILE, library, 0755);
    ASSERT_EQ(chmod(segments.dir().path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(segments.paths()[0].c_str(), 0), 0);
    ProcessResult result = RunProcess({copy, segments.paths()[0]}, {"", true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knview: cannot open '" + segments.paths()[0] + "': Permission denied\n");
    // --info, which opens nothing, refuses it all the same.
    result = RunProcess({copy, "--info", segments.paths()[0]}, {"", true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knview: cannot open '" + segments.paths()[0] + "': Permission denied\n");
    EXPECT_EQ(result.out, "");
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
    EXPECT_EQ(result.status, 127);
    EXPECT_NE(result.err.find("libKN_Tool.so.1"), std::string::npos) << result.err;

    CopyFile(KN_LIBRARY_FILE, place / "lib/libKN_Tool.so.1", 0755);
    result = run(place / "bin/knview");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, segments.Bytes(8, 4));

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
    LargeStream() {
        for (const char *name : {"a", "b"}) {
            paths_.push_back(dir_ / name);
            kn_test::WriteFile(paths_.back(), "");
        }
        EXPECT_EQ(truncate(paths_[0].c_str(), int64_t{40} << 20), 0);
        EXPECT_EQ(truncate(paths_[1].c_str(), int64_t{30} << 20), 0);
    }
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
    const std::string last =
        "\rknview [########################################] 100% 70 of 70 MiB\n";
    ASSERT_GE(result.err.size(), last.size());
    EXPECT_EQ(result.err.front(), '\r');
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
    EXPECT_NE(result.err.find(" 50% 35 of 70 MiB"), std::string::npos);

    // Exactly 64 MiB is not more than 64 MiB.
    result = kn_test::RunWithTerminal(stream.Command({"--length", std::to_string(64 << 20)}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(Knview, DrawsNoProgressWhenStandardErrorIsNoTerminal) {
    LargeStream stream;
    const ProcessResult result = RunProcess(stream.Command({"--offset", "1"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.size(), (size_t{70} << 20) - 1);
    EXPECT_EQ(result.err, "");
}

TEST(Knview, PrintsItsVersionAndTheLibrarys) {
    const ProcessResult result = RunProcess({kKnview, "--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "knview " KN_TOOL_VERSION_STRING "\nKN_Tool library " +
                              std::string(KNGetVersion()) +
                              " (built with " KN_TOOL_VERSION_STRING ")\n");
    EXPECT_EQ(result.err, "");
}

namespace {

struct NumberCase {
    std::vector<std::string> args;  // options before --offset TEXT
    const char *text;
    int64_t value;  // what --offset TEXT must mean
};

const NumberCase numberCases[] = {
    {{}, "17", 17},
    {{}, "+17", 17},
    {{}, "-17", -17},
    {{}, "0", 0},
    {{}, "-0", 0},
    {{}, "0x10", 16},
    {{}, "0XaB", 171},
    {{}, "-0x10", -16},
    {{}, "+0x1f", 31},
    {{}, "1K", 1024},
    {{}, "1KiB", 1024},
    {{}, "-1K", -1024},
    {{}, "0x10K", 16384},
    {{}, "2M", 2097152},
    {{}, "2MiB", 2097152},
    {{}, "3G", 3221225472},
    {{}, "3GiB", 3221225472},
    {{}, "5T", 5497558138880},
    {{}, "5TiB", 5497558138880},
    {{}, "1s", 512},
    {{}, "2048s", 1048576},
    {{}, "-2s", -1024},
    {{"--sector-size", "4096"}, "3s", 12288},
    {{"--sector-size=16"}, "3s", 48},
    {{"--sector-size", "0x10"}, "-1s", -16},
    {{"--sector-size", "4K"}, "2s", 8192},
    {{}, "8191T", 9006099743113216},
    {{}, "9223372036854775807", INT64_MAX},
    {{}, "0x7fffffffffffffff", INT64_MAX},
    {{}, "-0x8000000000000000", INT64_MIN},
    {{}, "8388607T", 9223370937343148032},
    {{}, "-8388608T", INT64_MIN},
};

}  // namespace

// An offset inside the 250-byte stream shows as the byte there; one outside it is named in the
// refusal, which shows how it was read.
TEST(Knview, ReadsNumbersWithUnitsSectorsAndHex) {
    Segments segments({100, 100, 50});
    for (const NumberCase &c : numberCases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--offset", c.text, "--length", "1", "SEGMENTS"});
        const ProcessResult result = RunProcess(Command(segments, args));
        const std::string what = ::testing::PrintToString(args);
        if (c.value >= -250 && c.value <= 250) {
            EXPECT_EQ(result.status, 0) << what << result.err;
            const int64_t at = c.value < 0 ? 250 + c.value : c.value;
            EXPECT_TRUE(result.out == segments.Bytes(at, 1)) << what;
        } else {
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_NE(result.err.find("offset " + std::to_string(c.value) + " lies outside"),
                      std::string::npos)
                << what << ": " << result.err;
        }
    }
    // The other numbers take units too.
    const ProcessResult result =
        RunProcess(Command(segments, {"--sector-size", "100", "--lock", "--start", "1s", "--offset",
                                      "0x10", "--length", "0x20", "SEGMENTS"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == segments.Bytes(116, 32));
}

TEST(Knview, RefusesWhatIsNoNumber) {
    Segments segments({100});
    const std::string notANumber =
        "is not a number (decimal, or hexadecimal after 0x, with an optional suffix K, M, G, T "
        "or s)";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--offset", "12x"}, "knview: --offset: '12x' " + notANumber},
        {{"--offset", ""}, "knview: --offset: '' " + notANumber},
        {{"--length", " 5"}, "knview: --length: ' 5' " + notANumber},
        {{"--length", "5 "}, "knview: --length: '5 ' " + notANumber},
        {{"--offset", "1k"}, "knview: --offset: '1k' " + notANumber},
        {{"--offset", "1KB"}, "knview: --offset: '1KB' " + notANumber},
        {{"--offset", "1Ki"}, "knview: --offset: '1Ki' " + notANumber},
        {{"--offset", "1.5M"}, "knview: --offset: '1.5M' " + notANumber},
        {{"--offset", "1 K"}, "knview: --offset: '1 K' " + notANumber},
        {{"--offset", "K"}, "knview: --offset: 'K' " + notANumber},
        {{"--offset", "s"}, "knview: --offset: 's' " + notANumber},
        {{"--offset", "0x"}, "knview: --offset: '0x' " + notANumber},
        {{"--offset", "0x1g"}, "knview: --offset: '0x1g' " + notANumber},
        {{"--offset", "x10"}, "knview: --offset: 'x10' " + notANumber},
        {{"--offset", "--5"}, "knview: --offset: '--5' " + notANumber},
        {{"--offset", "1ss"}, "knview: --offset: '1ss' " + notANumber},
        {{"--lock", "--start", "2S"}, "knview: --start: '2S' " + notANumber},
        {{"--sector-size", "big"}, "knview: --sector-size: 'big' " + notANumber},
        {{"--sector-size", "0"}, "knview: --sector-size must be at least 1"},
        {{"--sector-size", "-512"}, "knview: --sector-size must be at least 1"},
        {{"--offset", "99999999999999999999"},
         "knview: --offset: '99999999999999999999' is too large"},
        {{"--offset", "9223372036854775808"},
         "knview: --offset: '9223372036854775808' is too large"},
        {{"--offset", "0x8000000000000000"}, "knview: --offset: '0x8000000000000000' is too large"},
        {{"--offset", "-0x8000000000000001"},
         "knview: --offset: '-0x8000000000000001' is too large"},
        {{"--offset", "0x10000000000000000"},
         "knview: --offset: '0x10000000000000000' is too large"},
        {{"--offset", "8388608T"}, "knview: --offset: '8388608T' is too large"},
        {{"--offset", "8388608TiB"}, "knview: --offset: '8388608TiB' is too large"},
        {{"--sector-size", "1G", "--offset", "8Gs"}, "knview: --offset: '8Gs' " + notANumber},
        {{"--sector-size", "1G", "--offset", "8589934592s"},
         "knview: --offset: '8589934592s' is too large"},
        {{"--length", "-1"}, "knview: --length must not be negative"},
        {{"--length", "-1K"}, "knview: --length must not be negative"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(segments.paths()[0]);
        args.insert(args.begin(), kKnview);
        const ProcessResult result = RunProcess(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 2) << what;
        EXPECT_EQ(result.err, c.message + "\nTry 'knview --help'.\n") << what;
        EXPECT_EQ(result.out, "") << what;
    }
}

TEST(Knview, LengthPastTheEndCopiesWhatThereIsAndFails) {
    Segments segments({100, 100, 50});
    struct Case {
        std::vector<std::string> args;
        std::string out, message;
    } cases[] = {
        {{"--offset", "240", "--length", "100", "SEGMENTS"},
         segments.Bytes(240, 10),
         "knview: --length 100 runs past the end of the stream: it gave 10 bytes from position "
         "240\n"},
        {{"--offset", "250", "--length", "1", "SEGMENTS"},
         "",
         "knview: --length 1 runs past the end of the stream: it gave 0 bytes from position 250\n"},
        {{"--lock", "--start", "200", "--offset", "48", "--length", "1K", "--hex", "SEGMENTS"},
         "000000f8  a3 aa                                             |..|\n",
         "knview: --length 1024 runs past the end of the stream: it gave 2 bytes from position "
         "248\n"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = RunProcess(Command(segments, c.args));
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_TRUE(result.out == c.out) << what << ": " << result.out;
        EXPECT_EQ(result.err, c.message) << what;
    }
}

namespace {

// A file of `bytes`, dumped whole.
ProcessResult DumpOf(const std::string &bytes, std::vector<std::string> args = {}) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "dump", bytes);
    args.insert(args.begin(), {kKnview, "--hex", "--single"});
    args.push_back(dir / "dump");
    return RunProcess(args);
}

}  // namespace

// As hexdump -C shows them: the first of identical lines, then "*"; the last line always.
TEST(Knview, HexDumpSqueezesRepeatedLines) {
    const std::string a(16, 'a'), b(16, 'b'), zero(16, '\0');
    const std::string lineA =
        "  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n";
    const std::string lineB =
        "  62 62 62 62 62 62 62 62  62 62 62 62 62 62 62 62  |bbbbbbbbbbbbbbbb|\n";
    struct Case {
        std::string bytes, dump;
    } cases[] = {
        {a + a + a + b + a + a + "abc",
         "00000000" + lineA + "*\n00000030" + lineB + "00000040" + lineA + "*\n" +
             "00000060  61 62 63                                          |abc|\n"},
        {a + a, "00000000" + lineA + "*\n00000010" + lineA},
        {a + a + a, "00000000" + lineA + "*\n00000020" + lineA},
        {a + b + a, "00000000" + lineA + "00000010" + lineB + "00000020" + lineA},
        {a + "aaaa",
         "00000000" + lineA + "00000010  61 61 61 61" + std::string(39, ' ') + "|aaaa|\n"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = DumpOf(c.bytes);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.dump);
    }
    // A run that spans knview's read chunks of 1 MiB still shows once.
    const ProcessResult zeros = DumpOf(std::string(3 << 20, '\0') + a);
    const std::string zeroLine =
        "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n";
    EXPECT_EQ(zeros.out, "00000000" + zeroLine + "*\n00300000" + lineA);
    // A range that begins inside a run starts with its line.
    const ProcessResult inside = DumpOf(a + a + a + a + b, {"--offset", "0x20"});
    EXPECT_EQ(inside.out, "00000020" + lineA + "*\n00000040" + lineB);
}

// The column is as wide as the stream's last position needs from the first line on, and a
// stream past 4 GiB needs 9 digits. A sparse file holds the 4 GiB.
TEST(Knview, HexDumpColumnFitsTheWholeStream) {
    kn_test::TempDir dir;
    const std::string path = dir / "big";
    const int64_t size = (int64_t{1} << 32) + 32;
    kn_test::WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size - 16), 0);
    {
        FILE *file = std::fopen(path.c_str(), "ab");
        ASSERT_NE(file, nullptr);
        std::fputs("the last line..\n", file);
        std::fclose(file);
    }
    const std::string zeros =
        "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n";
    struct Case {
        std::vector<std::string> args;
        std::string dump;
    } cases[] = {
        {{"--length", "16"}, "000000000" + zeros},
        {{"--offset", "0xffffffe0", "--length", "0x40"},
         "0ffffffe0" + zeros + "*\n100000010" +
             "  74 68 65 20 6c 61 73 74  20 6c 69 6e 65 2e 2e 0a  |the last line...|\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{kKnview, "--hex", "--single"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path);
        const ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.dump);
    }
}

TEST(Knview, InfoEscapesControlBytesInNames) {
    kn_test::TempDir dir;
    const std::string name = "a\nb\x1b[31m\\c\td\x7f\xc3\xa9";  // é stays as its two bytes
    kn_test::WriteFile(dir / name, "abc");
    const ProcessResult result = RunProcess({kKnview, "--info", "--single", dir / name});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  " + dir.path() + "/a\\nb\\x1b[31m\\\\c\\td\\x7f\xc3\xa9\n"),
              std::string::npos)
        << result.out;
    // A message that names it keeps to its line as well.
    const ProcessResult missing = RunProcess({kKnview, dir / "x\ny"});
    EXPECT_EQ(missing.err,
              "knview: cannot open '" + dir.path() + "/x\\ny': No such file or directory\n");
    // C1 controls, which an 8-bit terminal obeys (0x9d begins a title, 0x9c ends it), and bytes
    // that are no UTF-8, in the listing, in the set check's lines and in messages.
    const std::string title = "raw\x9d"
                              "0;TITLE\x9c.000",
                      latin = "caf\xe9.001";
    kn_test::WriteFile(dir / title, "abc");
    kn_test::WriteFile(dir / latin, "abcd");
    const std::string titleShown = dir.path() + "/raw\\x9d0;TITLE\\x9c.000",
                      latinShown = dir.path() + "/caf\\xe9.001";
    const ProcessResult listed = RunProcess({kKnview, "--info", dir / title, dir / latin});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  " + titleShown + "\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  " + latinShown + "\n"), std::string::npos) << listed.out;
    const ProcessResult twice = RunProcess({kKnview, dir / title, dir / title});
    EXPECT_EQ(twice.err, "knview: '" + titleShown + "' is given twice, as segments 0 and 1\n");
    const ProcessResult absent = RunProcess({kKnview, dir / "gone\xc2\x9b"
                                                            "2J"});
    EXPECT_EQ(absent.err, "knview: cannot open '" + dir.path() +
                              "/gone\\xc2\\x9b2J': No such file or directory\n");
}

// Given one name, knview finds the rest of its set; --single keeps to that file. The set's short
// parts are read as they are with --allow-short.
TEST(Knview, ReadsTheSetTheFirstNameBegins) {
    Segments segments({100, 0, 50, 30});  // segment0 to segment3
    const std::string first = segments.paths()[0];
    ProcessResult result = RunProcess({kKnview, "--allow-short", first});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == segments.Bytes(0, 180));
    result = RunProcess({kKnview, "--single", first});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == segments.Bytes(0, 100));
    result = RunProcess({kKnview, "--allow-short", "--info", first});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string &path : segments.paths())
        EXPECT_NE(result.out.find("  " + path + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  total                             180\n"), std::string::npos);
    // A later name begins a set of its own.
    result = RunProcess({kKnview, "--offset", "-10", segments.paths()[2]});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == segments.Bytes(170, 10));
}

// Several names are read in the order given, with a warning when their counters do not count on.
// Each list stands alone in its directory, so that no other name on its counter is around.
TEST(Knview, WarnsWhenTheNamesGivenDoNotCountOn) {
    const std::string tail = "' does not follow the name before it; the files are used in the "
                             "order given\n";
    struct Case {
        std::vector<std::string> names;
        std::string warnings;
    } cases[] = {
        {{"img.1", "img.10", "img.2"},
         "knview: warning: 'img.10" + tail + "knview: warning: 'img.2" + tail},
        {{"disk.000", "disk.001", "disk.003"}, "knview: warning: 'disk.003" + tail},
        {{"disk.001", "disk.000"}, "knview: warning: 'disk.000" + tail},
        {{"img.1", "img.2"}, ""},
        {{"img.9", "img.10"}, ""},
        {{"disk.099", "disk.100"}, ""},
        {{"disk.aa", "disk.ac"}, "knview: warning: 'disk.ac" + tail},
        {{"disk.az", "disk.ba"}, ""},
        {{"xaa", "xac"}, ""},  // letters alone make no counter to check
        {{"one", "two"}, ""},
        {{"a.bin", "b.bin", "img.1"}, ""},  // names of different sets
    };
    for (const Case &c : cases) {
        kn_test::TempDir dir;
        std::vector<std::string> args{kKnview};
        std::string expected;
        for (const std::string &name : c.names) {
            kn_test::WriteFile(dir / name, name);
            args.push_back(name);
            expected += name;
        }
        const ProcessResult result = RunProcess(args, {dir.path(), false});
        const std::string what = ::testing::PrintToString(c.names);
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_EQ(result.out, expected) << what;
        EXPECT_EQ(result.err, c.warnings) << what;
    }
}

namespace {

// A set of `count` segments disk.0000, disk.0001, ...; each holds the four digits of its name.
class ManySegments {
public:
    explicit ManySegments(int count) {
        for (int i = 0; i < count; ++i) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%04d", i);
            kn_test::WriteFile(dir_ / (std::string("disk.") + digits), digits);
            bytes_ += digits;
        }
    }
    std::string first() const { return dir_ / "disk.0000"; }
    const std::string &bytes() const { return bytes_; }

private:
    kn_test::TempDir dir_;
    std::string bytes_;
};

uint64_t HardFileLimit() {
    struct rlimit limit;
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<uint64_t>(limit.rlim_max) : 0;
}

}  // namespace

// The stream holds a descriptor per segment: knview raises its soft limit as far as the hard
// one allows.
TEST(Knview, RaisesItsLimitOfOpenFilesForALargeSet) {
    if (HardFileLimit() < 3100)
        GTEST_SKIP() << "the hard limit of open files (" << HardFileLimit()
                     << ") is below the 3,100 this test needs";
    const ManySegments set(3000);
    kn_test::ProcessControl control;
    control.softFileLimit = 1024;
    control.hardFileLimit = HardFileLimit();
    const ProcessResult result = RunProcess({kKnview, set.first()}, {}, control);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == set.bytes());
    EXPECT_EQ(result.err, "");
}

// With the limit raised for a large set, the set check still has the descriptors it opens beside
// the segments: its read of the first segment finds the container there.
TEST(Knview, ChecksALargeSetWithTheLimitRaisedForIt) {
    if (HardFileLimit() < 1300)
        GTEST_SKIP() << "the hard limit of open files (" << HardFileLimit()
                     << ") is below the 1,300 this test needs";
    kn_test::TempDir dir;
    for (int i = 0; i < 1100; ++i) {
        char name[32], bytes[16];
        std::snprintf(name, sizeof name, "disk.%04d", i);
        std::snprintf(bytes, sizeof bytes, "%08d", i);
        kn_test::WriteFile(dir / name, i == 0 ? std::string("EVF\x09\x0d\x0a\xff\x00", 8) : bytes);
    }
    kn_test::ProcessControl control;
    control.softFileLimit = 1024;
    control.hardFileLimit = HardFileLimit();
    const ProcessResult result =
        RunProcess({kKnview, "--length=8", dir / "disk.0000"}, {}, control);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "knview: warning: '" + dir / "disk.0000" +
                              "' begins as an EWF file, whose parts are not raw slices of the "
                              "image: its bytes are used as they are\n");
}

// The descriptors a child of this process starts with: its three standard ones and every one
// of the test's that is not closed on exec.
int DescriptorsAChildInherits() {
    int count = 3;
    for (int fd = 3; fd < 65536; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        count += flags >= 0 && (flags & FD_CLOEXEC) == 0 ? 1 : 0;
    }
    return count;
}

// What knview says a set of `count` segments needs beside the inherited descriptors.
std::string Needs(int count, const std::string &which, int limit) {
    // The segments, the descriptors inherited, and 8 for what knview opens beside the segments.
    const std::string needed = std::to_string(count + DescriptorsAChildInherits() + 8);
    return "knview: " + std::to_string(count) + " segments need " + needed +
           " open files, but the " + which + " is " + std::to_string(limit) +
           "; raise it with 'ulimit -n " + needed + "'\n";
}

TEST(Knview, SaysHowToRaiseAHardLimitThatIsTooLow) {
    const ManySegments set(3000);
    kn_test::ProcessControl control;
    control.softFileLimit = control.hardFileLimit = 1024;
    for (const char *mode : {"--length=1", "--hex"}) {
        const ProcessResult result = RunProcess({kKnview, mode, set.first()}, {}, control);
        EXPECT_EQ(result.status, 1) << mode;
        EXPECT_EQ(result.out, "") << mode;
        // The figure is exact: one descriptor a segment beside those open already and the 8
        // that knview keeps for the set check and the C library.
        EXPECT_EQ(result.err, Needs(3000, "hard limit", 1024)) << mode;
    }
}

// Descriptors that knview inherits count too: when the opening meets the limit all the same, the
// message names it, with what the set needs beside the inherited ones.
TEST(Knview, NamesTheLimitThatTheOpeningMeets) {
    const ManySegments set(800);
    std::vector<int> inherited;
    for (int i = 0; i < 400; ++i)
        inherited.push_back(open("/dev/null", O_RDONLY));  // no O_CLOEXEC: the child keeps them
    kn_test::ProcessControl control;
    control.softFileLimit = control.hardFileLimit = 1100;
    const ProcessResult result = RunProcess({kKnview, "--length=1", set.first()}, {}, control);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string expected = Needs(800, "limit", 1100);  // the 400 inherited among them
    for (int fd : inherited)
        close(fd);
    EXPECT_EQ(result.err, expected);
}

// --info measures the segments with stat and holds none open, so a set of more segments than
// the hard limit allows is listed all the same; reading it is refused.
TEST(Knview, InfoListsASetBeyondTheHardLimitOfOpenFiles) {
    const ManySegments set(200);
    kn_test::ProcessControl control;
    control.softFileLimit = control.hardFileLimit = 64;
    ProcessResult result = RunProcess({kKnview, "--info", set.first()}, {}, control);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        ++count;
    EXPECT_EQ(count, 202) << result.out;  // the heading, 200 segments, the total
    char last[64];
    std::snprintf(last, sizeof last, "%7d %15d %15d  ", 199, 796, 4);
    EXPECT_NE(result.out.find(last + set.first().substr(0, set.first().size() - 4) + "0199\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  total                             800\n"), std::string::npos);
    result = RunProcess({kKnview, set.first()}, {}, control);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(" open files, but the hard limit is 64; raise it with 'ulimit -n "),
              std::string::npos)
        << result.err;
}

// A segment that shrinks while knview copies: the bytes before the shortfall come out, then one
// line names the segment and the position, and knview fails. knview has opened the set (and
// measured the segments) before its first output, and stays in its first write until the pipe
// is read.
TEST(Knview, StopsAtASegmentThatFailsToRead) {
    Segments segments({2 << 20, 2 << 20, 100});
    const std::string shrinking = segments.paths()[1];
    kn_test::ProcessControl control;
    control.onFirstOutput = [&] { ASSERT_EQ(truncate(shrinking.c_str(), 300000), 0); };
    const ProcessResult result = RunProcess(Command(segments, {"SEGMENTS"}), {}, control);
    const int64_t failedAt = (2 << 20) + 300000;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knview: " + shrinking + ": read failed near stream position " +
                              std::to_string(failedAt) +
                              ": the file is shorter than when it was opened\n");
    EXPECT_EQ(result.out.size(), static_cast<size_t>(failedAt));
    EXPECT_TRUE(result.out == segments.Bytes(0, failedAt));
}

// A segment whose reads fail with EIO from some offset on (a FUSE file system that fails them):
// the bytes before the failure come out, one line names the segment and the reason.
TEST(Knview, StopsAtASegmentWhoseReadsFail) {
    KN_SKIP_WITHOUT_FAULTFS();
    Segments segments({100000, 300000, 50});
    kn_test::FaultFs fs(segments.dir().path(), {"--errno=5", "--from=200000"});
    const std::vector<std::string> paths{fs.File("segment0"), fs.File("segment1"),
                                         fs.File("segment2")};
    for (const char *mode : {"--length=1M", "--hex"}) {
        std::vector<std::string> args{kKnview, mode};
        args.insert(args.end(), paths.begin(), paths.end());
        const ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.status, 1) << mode;
        const std::string head = "knview: " + paths[1] + ": read failed near stream position ",
                          tail = ": Input/output error\n";
        ASSERT_EQ(result.err.rfind(head, 0), 0u) << result.err;
        ASSERT_GT(result.err.size(), head.size() + tail.size()) << result.err;
        ASSERT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
        const int64_t failedAt = std::stoll(result.err.substr(head.size()));
        // The failure lies in the second segment, before the offset the file system fails from.
        EXPECT_GE(failedAt, 100000) << result.err;
        EXPECT_LE(failedAt, 100000 + 200000) << result.err;
        if (std::string(mode) == "--hex") {
            const std::string last =
                result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
            EXPECT_EQ(std::stoll(last.substr(0, 8), nullptr, 16), failedAt - 16) << last;
        } else {
            EXPECT_TRUE(result.out == segments.Bytes(0, failedAt)) << result.out.size();
        }
    }
}

// --info holds no segment open and reads no data: a first segment whose reads hang (held by its
// file system, as a dead network server holds them) still gets its listing. The timeout only
// keeps a failure from hanging the test.
TEST(Knview, InfoListsASetWhoseFirstSegmentHangs) {
    KN_SKIP_WITHOUT_FAULTFS();
    Segments segments({4096, 4096, 100});
    kn_test::TempDir marks;
    kn_test::FaultFs fs(segments.dir().path(), {"--hold=" + (marks / "held"), "--from=0"});
    const ProcessResult result =
        RunProcess({"/usr/bin/timeout", "-s", "KILL", "60", kKnview, "--info", fs.File("segment0"),
                    fs.File("segment1"), fs.File("segment2")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  total                            8292\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  " + fs.File("segment0") + "\n"), std::string::npos);
}

// A signal ends knview with its own status, and the bar's line is ended first. knview stands in
// its first write, to a pipe that nobody reads, when the signal comes.
TEST(Knview, EndsTheBarsLineWhenASignalEndsIt) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back until the call it interrupts returns, and knview's
    // write to the pipe nobody reads never does.
    GTEST_SKIP() << "ThreadSanitizer defers the signal past the blocked write";
#endif
    LargeStream stream;
    const std::string bar = "\rknview [........................................]   0% 0 of 70 MiB";
    struct Case {
        const char *what;
        int signal;
    } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGPIPE", SIGPIPE}};
    for (const Case &c : cases) {
        const ProcessResult result =
            kn_test::RunWithTerminalUntil(stream.Command({}), bar, [&](pid_t pid, int &out) {
                if (c.signal == SIGPIPE) {
                    close(out);  // the next write raises SIGPIPE
                    out = -1;
                } else {
                    kill(pid, c.signal);
                }
            });
        EXPECT_EQ(result.status, 128 + c.signal) << c.what;
        EXPECT_EQ(result.err, bar + "\n") << c.what;
    }
}

namespace {

// Segments that no block size divides, an empty one among them: 1,000,000 bytes.
const std::vector<int64_t> kSpanSizes{300000, 0, 500000, 200000};

const RangeCase spanCases[] = {
    {{}, 0, 1000000},
    {{"--offset", "299990", "--length", "500020"}, 299990, 500020},
    {{"--offset", "-700001", "--length", "1"}, 299999, 1},
    {{"--lock", "--start", "300000", "--offset", "-5", "--length", "600000"}, 299995, 600000},
    {{"--offset", "800000"}, 800000, 200000},
};

// A regular file that a child gets as its standard output, opened with O_WRONLY | flags and
// standing at its end; it holds `before` at first.
class OutputFile {
public:
    OutputFile(const std::string &path, int flags, const std::string &before = "") : path_(path) {
        kn_test::WriteFile(path, before);
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(lseek(fd_, 0, SEEK_END), static_cast<off_t>(before.size()));
    }
    ~OutputFile() { close(fd_); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    int fd() const { return fd_; }
    std::string Contents() const { return kn_test::ReadFile(path_); }

private:
    std::string path_;
    int fd_ = -1;
};

// knview with copy_file_range logged into `log`, made to fail as `fault` says (see
// copy_fault.c; empty for none), and standard output on `output`.
kn_test::ProcessControl CopyControl(const OutputFile &output, const std::string &log,
                                    const std::string &fault = "") {
    kn_test::ProcessControl control;
    control.outputFd = output.fd();
    const char *asan = std::getenv("ASAN_OPTIONS");
    const char *preload = std::getenv("LD_PRELOAD");  // what a coverage run preloads stays
    const std::string more =
        preload != nullptr && *preload != '\0' ? std::string(":") + preload : "";
    // The sanitizers' runtime wants to be loaded first, and the preloaded library comes first.
    control.environment = {
        std::string("LD_PRELOAD=") + KN_COPY_FAULT_FILE + more, "KN_COPY_LOG=" + log,
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0"};
    if (!fault.empty())
        control.environment.push_back("KN_COPY_FAULT=" + fault);
    return control;
}

// Standard error without the set check's warnings (an empty segment draws one), which have
// their own tests.
std::string WithoutWarnings(const std::string &err) {
    std::istringstream lines(err);
    std::string line, kept;
    while (std::getline(lines, line))
        if (line.rfind("knview: warning: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// The counts that the calls to copy_file_range answered, in order.
std::vector<int64_t> LoggedCopies(const std::string &log) {
    std::vector<int64_t> counts;
    std::istringstream lines(access(log.c_str(), F_OK) == 0 ? kn_test::ReadFile(log) : "");
    int64_t count;
    while (lines >> count)
        counts.push_back(count);
    return counts;
}

}  // namespace

// To a pipe, knview reads and writes in blocks; ranges cross segments, an empty one among them.
TEST(Knview, WritesRangesAcrossSegmentsToAPipe) {
    Segments segments(kSpanSizes);
    for (const RangeCase &c : spanCases) {
        std::vector<std::string> args = c.args;
        args.push_back("--allow-short");
        args.push_back(segments.paths()[0]);
        const ProcessResult result = RunProcess(Command(segments, args));
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_EQ(WithoutWarnings(result.err), "") << what;
        EXPECT_EQ(result.out.size(), static_cast<size_t>(c.length)) << what;
        EXPECT_TRUE(result.out == segments.Bytes(c.position, c.length)) << what;
    }
}

// Into a regular file the kernel copies, from where the file stands, and every byte it was asked
// for arrives.
TEST(Knview, CopiesRangesIntoAFileInTheKernel) {
    Segments segments(kSpanSizes);
    const std::string head = "kept";
    for (const RangeCase &c : spanCases) {
        const std::string what = ::testing::PrintToString(c.args);
        const std::string log = segments.dir() / "log";
        unlink(log.c_str());
        OutputFile output(segments.dir() / "out", 0, head);
        std::vector<std::string> args = c.args;
        args.push_back("SEGMENTS");
        const ProcessResult result =
            RunProcess(Command(segments, args), {}, CopyControl(output, log));
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_EQ(WithoutWarnings(result.err), "") << what;
        EXPECT_TRUE(output.Contents() == head + segments.Bytes(c.position, c.length)) << what;
        int64_t copied = 0;
        for (int64_t count : LoggedCopies(log)) {
            EXPECT_GT(count, 0) << what;
            copied += count;
        }
        EXPECT_EQ(copied, c.length) << what;
    }
}

// The kernel refuses to copy into a file open for appending: knview writes instead, at its end.
TEST(Knview, AppendsToAFileOpenForAppending) {
    Segments segments(kSpanSizes);
    const std::string log = segments.dir() / "log";
    OutputFile output(segments.dir() / "out", O_APPEND, "before\n");
    const ProcessResult result =
        RunProcess(Command(segments, {"--offset", "299990", "--length", "500020", "SEGMENTS"}), {},
                   CopyControl(output, log));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(WithoutWarnings(result.err), "");
    EXPECT_TRUE(output.Contents() == "before\n" + segments.Bytes(299990, 500020));
    EXPECT_TRUE(LoggedCopies(log).empty());
}

// Wherever the kernel's copy fails or stops, knview goes on by reads and writes from the byte it
// reached, and the file ends up whole.
TEST(Knview, GoesOnByReadsWhereTheKernelCopyStops) {
    Segments segments(kSpanSizes);
    const std::string faults[] = {
        "0:errno=" + std::to_string(EXDEV),      "0:errno=" + std::to_string(EINVAL),
        "0:errno=" + std::to_string(EOPNOTSUPP), "0:errno=" + std::to_string(ENOSYS),
        "0:errno=" + std::to_string(EBADF),      "1:errno=" + std::to_string(EIO),
        "1:errno=" + std::to_string(ENOSPC),     "1:zero",
        "0:errno=" + std::to_string(EINTR),  // every call interrupted: retried, not for ever
    };
    for (const std::string &fault : faults) {
        const std::string log = segments.dir() / "log";
        unlink(log.c_str());
        OutputFile output(segments.dir() / "out", O_TRUNC);
        const ProcessResult result =
            RunProcess(Command(segments, {"SEGMENTS"}), {}, CopyControl(output, log, fault));
        EXPECT_EQ(result.status, 0) << fault << result.err;
        EXPECT_EQ(WithoutWarnings(result.err), "") << fault;
        EXPECT_TRUE(output.Contents() == segments.Bytes(0, 1000000)) << fault;
        // The copy was tried, and not again after it stopped.
        const std::vector<int64_t> copies = LoggedCopies(log);
        ASSERT_FALSE(copies.empty()) << fault;
        EXPECT_LE(copies.back(), 0) << fault;
    }
}

// A segment cut short while the kernel copies it: the copy stops there, the reads that go on
// find the shortfall, and knview fails naming the segment and the position, with the bytes
// before it in the file and none after.
TEST(Knview, NamesASegmentThatShrinksDuringTheKernelCopy) {
    Segments segments(kSpanSizes);
    const std::string shrinking = segments.paths()[2];
    const std::string log = segments.dir() / "log";
    OutputFile output(segments.dir() / "out", O_TRUNC);
    // The first call copies segment 0, the empty segment 1 needs none, the second is segment 2's.
    const ProcessResult result =
        RunProcess(Command(segments, {"SEGMENTS"}), {},
                   CopyControl(output, log, "1:shrink=" + shrinking + ":100000"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(WithoutWarnings(result.err),
              "knview: " + shrinking +
                  ": read failed near stream position 400000: the file is shorter "
                  "than when it was opened\n");
    EXPECT_TRUE(output.Contents() == segments.Bytes(0, 400000)) << output.Contents().size();
    // Nor does the file keep blocks for the bytes that never came (where they were allocated
    // ahead).
    struct stat status;
    ASSERT_EQ(fstat(output.fd(), &status), 0);
    EXPECT_LT(static_cast<int64_t>(status.st_blocks) * 512, 700000) << status.st_blocks;
}

// A segment whose reads fail (a FUSE file system that fails them), with standard output on a
// regular file: knview fails naming the segment, and the file holds the bytes before the failure.
TEST(Knview, NamesASegmentWhoseReadsFailWhenWritingAFile) {
    KN_SKIP_WITHOUT_FAULTFS();
    Segments segments({100000, 300000, 50});
    kn_test::FaultFs fs(segments.dir().path(), {"--errno=5", "--from=200000"});
    const std::string log = segments.dir() / "log";
    OutputFile output(segments.dir() / "out", O_TRUNC);
    const ProcessResult result =
        RunProcess({kKnview, fs.File("segment0"), fs.File("segment1"), fs.File("segment2")}, {},
                   CopyControl(output, log));
    EXPECT_EQ(result.status, 1);
    const std::string err = WithoutWarnings(result.err);
    const std::string head =
                          "knview: " + fs.File("segment1") + ": read failed near stream position ",
                      tail = ": Input/output error\n";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    ASSERT_GT(err.size(), head.size() + tail.size()) << err;
    ASSERT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    const int64_t failedAt = std::stoll(err.substr(head.size()));
    EXPECT_GE(failedAt, 100000) << err;
    EXPECT_LE(failedAt, 100000 + 200000) << err;
    EXPECT_TRUE(output.Contents() == segments.Bytes(0, failedAt)) << output.Contents().size();
}

// --from takes the names from a file or from standard input, one a line or, with -0, separated
// by NUL bytes; empty names are skipped, and the names are used in the order of the list.
TEST(Knview, ReadsTheNamesOfAList) {
    Segments segments({100, 100, 50});
    const auto &p = segments.paths();
    const std::string odd = segments.dir() / "with space\nand newline";
    const std::string spaced = segments.dir() / " with spaces ";  // the second segment again
    ASSERT_EQ(link(p[1].c_str(), odd.c_str()), 0);
    ASSERT_EQ(link(p[1].c_str(), spaced.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string list;
        bool onInput;
        std::string out;
        bool outOfOrder;  // the order check applies to a list: one warning, and the bytes
    } cases[] = {
        {{"--from", "LIST"},
         p[0] + "\n" + spaced + "\n" + p[2] + "\n",
         false,
         segments.Bytes(0, 250),
         false},
        {{"--from", "LIST"},
         p[2] + "\n\n" + p[0],
         false,
         segments.Bytes(200, 50) + segments.Bytes(0, 100),
         true},
        {{"-0", "--from", "LIST"},
         p[0] + '\0' + odd + '\0' + p[2] + '\0',
         false,
         segments.Bytes(0, 250),
         false},
        {{"--from=-", "-0"}, p[0] + '\0' + odd + '\0', true, segments.Bytes(0, 200), false},
        {{"--from", "-", "--offset", "-60"},
         p[0] + "\n" + p[2] + "\n",
         true,
         segments.Bytes(90, 10) + segments.Bytes(200, 50),
         true},
    };
    const std::string list = segments.dir() / "list";
    for (const Case &c : cases) {
        std::vector<std::string> args{kKnview};
        for (const std::string &arg : c.args)
            args.push_back(arg == "LIST" ? list : arg);
        kn_test::ProcessControl control;
        if (c.onInput) {
            control.hasInput = true;
            control.input = c.list;
        } else {
            kn_test::WriteFile(list, c.list);
        }
        const ProcessResult result = RunProcess(args, {}, control);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_TRUE(result.out == c.out) << what;
        // The odd names are no names of the set's counter: the set check may call them strays,
        // but nothing in this list is out of order.
        if (c.outOfOrder)
            EXPECT_NE(result.err.find("' does not follow the name before it"), std::string::npos)
                << what << result.err;
        else
            EXPECT_EQ(result.err.find("' does not follow '"), std::string::npos)
                << what << result.err;
    }
    // --info names each segment as the list gave it, escaped.
    kn_test::WriteFile(list, p[0] + '\0' + odd + '\0');
    const ProcessResult info = RunProcess({kKnview, "--info", "-0", "--from", list});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("  " + segments.dir().path() + "/with space\\nand newline\n"),
              std::string::npos)
        << info.out;
}

TEST(Knview, SaysWhatIsWrongWithAList) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "empty", "\n\n");
    struct Case {
        std::vector<std::string> args;
        bool emptyInput;
        std::string message;
    } cases[] = {
        {{"--from", dir / "missing"},
         false,
         "knview: cannot read the names in '" + dir.path() +
             "/missing': No such file or directory\n"},
        {{"--from", dir.path()},
         false,
         "knview: cannot read the names in '" + dir.path() + "': Is a directory\n"},
        {{"--from", dir / "empty"},
         false,
         "knview: no segment names in '" + dir.path() + "/empty'\n"},
        {{"--from", "-"}, true, "knview: no segment names in 'standard input'\n"},
        {{"--from", dir / "empty", "-0"},
         false,
         "knview: cannot open '\\n\\n': No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{kKnview};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kn_test::ProcessControl control;
        control.hasInput = c.emptyInput;
        const ProcessResult result = RunProcess(args, {}, control);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.err, c.message) << what;
        EXPECT_EQ(result.out, "") << what;
    }
}

// A list is judged as it is read: a file that is no list of names (an image given by mistake,
// /dev/zero) is refused at its first bad line, never read whole. The list is a pipe whose
// write end stays open (the child holds it too), so a reader that waited for its end would be
// killed by the timeout.
TEST(Knview, RefusesABadListBeforeItsEnd) {
    const std::string longLine(5000, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string list, message;
    } cases[] = {
        {{"--from", "LIST"},
         "d.000\n" + std::string(1, '\0') + "d.001\n",
         "line 2 of 'LIST' holds a NUL byte; a list separated by NUL bytes takes -0"},
        {{"--from", "LIST"},
         "d.000\n" + longLine + "\n",
         "line 2 of 'LIST' is longer than any path (4096 bytes): not a list of names"},
        {{"-0", "--from", "LIST"},
         longLine,
         "name 1 of 'LIST' is longer than any path (4096 bytes): not a list of names"},
        {{"-0", "--from", "LIST"}, std::string("d.000\0\0d.001", 12), "name 2 of 'LIST' is empty"},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.list.data(), c.list.size()), (ssize_t)c.list.size());
        const std::string list = "/dev/fd/" + std::to_string(fds[0]);
        std::vector<std::string> args{"/usr/bin/timeout", "-s", "KILL", "60", kKnview, "--info"};
        for (const std::string &arg : c.args)
            args.push_back(arg == "LIST" ? list : arg);
        const ProcessResult result = RunProcess(args);
        close(fds[0]);
        close(fds[1]);
        std::string message = "knview: " + c.message + "\n";
        message.replace(message.find("LIST"), 4, list);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.err, message) << what;
        EXPECT_EQ(result.out, "") << what;
    }
}

// A FIFO or a directory found as a later part of a set is named, not the first part.
TEST(Knview, NamesTheLaterPartOfASetThatCannotBeRead) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "d.000", "zero");
    ASSERT_EQ(mkfifo((dir / "d.001").c_str(), 0644), 0);
    kn_test::WriteFile(dir / "e.000", "zero");
    ASSERT_EQ(mkdir((dir / "e.001").c_str(), 0755), 0);
    struct Case {
        std::string first, message;
    } cases[] = {
        {dir / "d.000", "knview: cannot open '" + dir.path() +
                            "/d.001': neither a regular file nor a block device\n"},
        {dir / "e.000", "knview: cannot open '" + dir.path() + "/e.001': Is a directory\n"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = RunProcess({kKnview, c.first});
        EXPECT_EQ(result.status, 1) << c.first;
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
}

// As nobody, m.002 is a link into a directory nobody may search: discovery stops there, and the
// message names m.002, although m.000 is readable.
TEST(Knview, NamesTheLaterNameThatDiscoveryCannotLookUp) {
    kn_test::TempDir dir;
    const std::string copy = dir / "knview", library = dir / "libKN_Tool.so.1";
    CopyFile(kKnview, copy, 0755);
    CopyFile(KN_LIBRARY_FILE, library, 0755);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
    kn_test::WriteFile(dir / "closed/target", "two");
    kn_test::WriteFile(dir / "m.000", "zero");
    kn_test::WriteFile(dir / "m.001", "one");
    ASSERT_EQ(symlink((dir / "closed/target").c_str(), (dir / "m.002").c_str()), 0);
    kn_test::WriteFile(dir / "m.003", "three");
    // The same in a set whose names give its total.
    kn_test::WriteFile(dir / "n.1of3", "one");
    ASSERT_EQ(symlink((dir / "closed/target").c_str(), (dir / "n.2of3").c_str()), 0);
    kn_test::WriteFile(dir / "n.3of3", "three");
    struct Case {
        const char *mode, *first, *culprit;
    } cases[] = {
        {"--info", "m.000", "m.002"},
        {"--hex", "m.000", "m.002"},
        {"--info", "n.1of3", "n.2of3"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = RunProcess({copy, c.mode, dir / c.first}, {"", true});
        EXPECT_EQ(result.status, 1) << c.first;
        EXPECT_EQ(result.err, "knview: cannot open '" + dir / c.culprit + "': Permission denied\n");
        EXPECT_EQ(result.out, "");
    }
}

// A standard descriptor that knview starts without never becomes a segment: with standard output
// closed the write fails as it would, with standard input or error closed the copy goes on.
TEST(Knview, StartsWithAStandardDescriptorClosed) {
    Segments segments({100, 100, 50});
    struct Case {
        int closed, status;
        std::string out, err;
    } cases[] = {
        {0, 0, segments.Bytes(0, 250), ""},
        {1, 1, "", "knview: cannot write to standard output: Bad file descriptor\n"},
        {2, 0, segments.Bytes(0, 250), ""},
    };
    for (const Case &c : cases) {
        kn_test::ProcessControl control;
        control.closed = {c.closed};
        const ProcessResult result = RunProcess(Command(segments, {"SEGMENTS"}), {}, control);
        EXPECT_EQ(result.status, c.status) << c.closed << result.err;
        EXPECT_TRUE(result.out == c.out) << c.closed;
        EXPECT_EQ(result.err, c.err) << c.closed;
    }
    // With standard input closed, a list read from it is an empty one.
    kn_test::ProcessControl control;
    control.closed = {0};
    const ProcessResult result = RunProcess({kKnview, "--from", "-"}, {}, control);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knview: no segment names in 'standard input'\n");
}

namespace {

// A split set disk.000, disk.001, ... of `sizes` bytes each, every byte telling its part apart.
class SplitSet {
public:
    explicit SplitSet(const std::vector<int> &sizes, const std::string &head = "") {
        for (size_t i = 0; i < sizes.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "disk.%03zu", i);
            std::string bytes = i == 0 ? head : "";
            bytes.resize(static_cast<size_t>(sizes[i]), static_cast<char>('a' + i));
            kn_test::WriteFile(dir_ / name, bytes);
            bytes_.push_back(bytes);
        }
    }
    std::string Path(int i) const {
        char name[32];
        std::snprintf(name, sizeof name, "disk.%03d", i);
        return dir_ / name;
    }
    // The bytes of parts first to last.
    std::string Bytes(int first, int last) const {
        std::string out;
        for (int i = first; i <= last; ++i)
            out += bytes_[static_cast<size_t>(i)];
        return out;
    }
    void Remove(int i) const { ASSERT_EQ(unlink(Path(i).c_str()), 0); }
    const kn_test::TempDir &dir() const { return dir_; }

private:
    kn_test::TempDir dir_;
    std::vector<std::string> bytes_;
};

}  // namespace

// A missing middle part stops knview before it reads a byte, with one line naming the part and
// how many follow it; --allow-gaps reads the parts before it, with the line as a warning.
TEST(Knview, RefusesASetWithAGap) {
    SplitSet set({10, 10, 10, 10, 10, 10, 10, 10, 10, 10});
    set.Remove(5);
    const std::string gap =
        "the set has a gap: '" + set.Path(5) + "' is missing, and 4 parts follow it";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 1, "", "knview: " + gap + " (--allow-gaps uses the 5 before it)\n"},
        {{"--info"}, 1, "", "knview: " + gap + " (--allow-gaps uses the 5 before it)\n"},
        {{"--hex", "--strict"}, 1, "", "knview: " + gap + " (--allow-gaps uses the 5 before it)\n"},
        {{"--allow-gaps"},
         0,
         set.Bytes(0, 4),
         "knview: warning: " + gap + "; using the 5 parts before it\n"},
        {{"--allow-gaps", "--offset", "-3"},
         0,
         set.Bytes(4, 4).substr(7),
         "knview: warning: " + gap + "; using the 5 parts before it\n"},
        {{"--allow-gaps", "--strict"},
         1,
         "",
         "knview: warning: " + gap +
             "; using the 5 parts before it\n"
             "knview: stopped by --strict: 1 warning about the set\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{kKnview};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(set.Path(0));
        const ProcessResult result = RunProcess(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_TRUE(result.out == c.out) << what << ": " << result.out;
        EXPECT_EQ(result.err, c.err) << what;
    }
    // The last part of a gap that one part follows.
    SplitSet three({10, 10, 10});
    three.Remove(1);
    const ProcessResult result = RunProcess({kKnview, three.Path(0)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "knview: the set has a gap: '" + three.Path(1) +
                              "' is missing, and 1 part follows it (--allow-gaps uses the 1 "
                              "before it)\n");
    // Names that give the total: a missing part is one even when no later part exists.
    kn_test::WriteFile(three.dir() / "n.1of5", "one");
    kn_test::WriteFile(three.dir() / "n.2of5", "two");
    const ProcessResult total = RunProcess({kKnview, three.dir() / "n.1of5"});
    EXPECT_EQ(total.status, 1);
    EXPECT_EQ(total.out, "");
    EXPECT_EQ(total.err, "knview: the set is incomplete: '" + three.dir() / "n.3of5" +
                             "' is missing (--allow-gaps uses the 2 before it)\n");
}

// Every problem of the set but its errors is a warning, and knview goes on; --strict stops it
// before it reads a byte.
TEST(Knview, WarnsAboutTheSetAndStopsOnAWarningWithStrict) {
    SplitSet set({10, 10, 10, 10, 10});
    SplitSet shortPart({10, 4, 10});
    SplitSet container({16, 16}, std::string("EVF\x09\x0d\x0a\xff\x00", 8));
    const std::string e01 = container.dir() / "image.E01";
    ASSERT_EQ(rename(container.Path(0).c_str(), e01.c_str()), 0);
    struct Case {
        std::vector<std::string> files;
        std::string out, warning;
    } cases[] = {
        {{set.Path(3)},
         set.Bytes(3, 4),
         "the first name given is not the first part of its set: 3 parts come before it, from '" +
             set.Path(0) + "'"},
        {{shortPart.Path(0), shortPart.Path(1), shortPart.Path(2)},  // given by hand
         shortPart.Bytes(0, 2),
         "'" + shortPart.Path(1) + "' is shorter than the first part: 4 bytes, not 10 bytes"},
        {{"--allow-short", shortPart.Path(0)},
         shortPart.Bytes(0, 2),
         "'" + shortPart.Path(1) + "' is shorter than the first part: 4 bytes, not 10 bytes"},
        {{set.Path(0), set.Path(2)},
         set.Bytes(0, 0) + set.Bytes(2, 2),
         "'" + set.Path(2) +
             "' does not follow the name before it; the files are used in the order given"},
        {{e01},
         container.Bytes(0, 0),
         "'" + e01 +
             "' begins as an EWF file, whose parts are not raw slices of the image: its bytes "
             "are used as they are"},
    };
    for (const Case &c : cases) {
        const std::string what = ::testing::PrintToString(c.files);
        std::vector<std::string> args{kKnview};
        args.insert(args.end(), c.files.begin(), c.files.end());
        ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_TRUE(result.out == c.out) << what;
        EXPECT_EQ(result.err, "knview: warning: " + c.warning + "\n") << what;
        args.insert(args.begin() + 1, "--strict");
        result = RunProcess(args);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.out, "") << what;
        EXPECT_EQ(result.err, "knview: warning: " + c.warning +
                                  "\nknview: stopped by --strict: 1 warning about the set\n")
            << what;
    }
}

// A short middle part of the set one FILE begins shifts every later byte, and a name given twice
// reads its bytes twice: both stop knview before it reads a byte, as a gap does. --allow-short
// reads the short part as it is; nothing lets a name be given twice.
TEST(Knview, RefusesAShortPartOfAFoundSetAndANameGivenTwice) {
    SplitSet shortPart({10, 4, 10});
    SplitSet lastShort({10, 10, 4});
    SplitSet set({3, 3});
    const std::string p0 = set.Path(0), p1 = set.Path(1);
    const std::string tooShort =
        "'" + shortPart.Path(1) + "' is shorter than the first part: 4 bytes, not 10 bytes";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{shortPart.Path(0)},
         1,
         "",
         "knview: " + tooShort + " (--allow-short reads it as it is)\n"},
        {{"--info", shortPart.Path(0)},
         1,
         "",
         "knview: " + tooShort + " (--allow-short reads it as it is)\n"},
        {{"--allow-short", shortPart.Path(0)},
         0,
         shortPart.Bytes(0, 2),
         "knview: warning: " + tooShort + "\n"},
        {{lastShort.Path(0)}, 0, lastShort.Bytes(0, 2), ""},
        {{p0, p1, p0}, 1, "", "knview: '" + p0 + "' is given twice, as segments 0 and 2\n"},
        {{"--allow-gaps", "--allow-short", "--info", p0, p0},
         1,
         "",
         "knview: '" + p0 + "' is given twice, as segments 0 and 1\n"},
        {{p0, p0, p0, p0, p0, p0, p0, p0},
         1,
         "",
         "knview: '" + p0 + "' is given twice, as segments 0 and 1\nknview: '" + p0 +
             "' is given twice, as segments 0 and 2\nknview: '" + p0 +
             "' is given twice, as segments 0 and 3\nknview: '" + p0 +
             "' is given twice, as segments 0 and 4\nknview: '" + p0 +
             "' is given twice, as segments 0 and 5\nknview: 2 more errors about the set\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{kKnview};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = RunProcess(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_TRUE(result.out == c.out) << what;
        EXPECT_EQ(result.err, c.err) << what;
    }
}

// A newline-separated list: a CR before the newline is dropped, and a NUL inside a line is an
// error naming the line, never two names.
TEST(Knview, ReadsACrlfListAndRefusesANulInALine) {
    SplitSet set({3, 3});
    const std::string p0 = set.Path(0), p1 = set.Path(1), list = set.dir() / "list";
    struct Case {
        std::vector<std::string> args;
        std::string list;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--from", list}, p0 + "\r\n" + p1 + "\r\n", 0, set.Bytes(0, 1), ""},
        {{"--from", list}, p0 + "\r\n\r\n" + p1, 0, set.Bytes(0, 1), ""},
        {{"--from", list},
         p0 + "\n" + p1 + std::string(1, '\0') + "x\n",
         1,
         "",
         "knview: line 2 of '" + list +
             "' holds a NUL byte; a list separated by NUL bytes takes -0\n"},
        {{"--from", "-"},
         p0 + std::string(1, '\0') + p1 + "\n",
         1,
         "",
         "knview: line 1 of 'standard input' holds a NUL byte; a list separated by NUL bytes "
         "takes -0\n"},
        {{"-0", "--from", "-"}, p0 + std::string(1, '\0') + p1, 0, set.Bytes(0, 1), ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{kKnview};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kn_test::ProcessControl control;
        if (c.args.back() == "-") {
            control.hasInput = true;
            control.input = c.list;
        } else {
            kn_test::WriteFile(list, c.list);
        }
        const ProcessResult result = RunProcess(args, {}, control);
        const std::string what = ::testing::PrintToString(c.list);
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_TRUE(result.out == c.out) << what;
        EXPECT_EQ(result.err, c.err) << what;
    }
}

// Standard output that is one of the segments, by whatever name it was opened, is refused before
// a byte is read or written, and the segment stays as it was.
TEST(Knview, NeverWritesOverASegment) {
    SplitSet set({100, 100, 100});
    const std::string p1 = set.Path(1), kept = kn_test::ReadFile(p1);
    const std::string link = set.dir() / "hard", symbolic = set.dir() / "soft";
    ASSERT_EQ(::link(p1.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(p1.c_str(), symbolic.c_str()), 0);
    const int held = open(p1.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const std::string alias = "/proc/self/fd/" + std::to_string(held);
    const std::string refusal = "knview: standard output is segment 1 of the set ('" + p1 +
                                "'); knview never writes over the data it reads\n";
    for (const std::string &output : {p1, link, symbolic, alias}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{set.Path(0)},
              std::vector<std::string>{set.Path(0), p1, set.Path(2)},
              std::vector<std::string>{"--info", set.Path(0)}}) {
            const int fd = open(output.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0) << output;
            kn_test::ProcessControl control;
            control.outputFd = fd;
            std::vector<std::string> argv{kKnview};
            argv.insert(argv.end(), args.begin(), args.end());
            const ProcessResult result = RunProcess(argv, {}, control);
            close(fd);
            const std::string what = output + " " + ::testing::PrintToString(args);
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_EQ(result.err, refusal) << what;
            EXPECT_TRUE(kn_test::ReadFile(p1) == kept) << what;
        }
    }
    close(held);
}

// A block device is the same segment through any node made for it, and a loop device the same as
// the file it reads.
TEST(Knview, NeverWritesOverADeviceThroughAnotherNode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: setting up a loop device needs root";
    kn_test::TempDir dir;
    const std::string backing = dir / "disk.img", alias = dir / "alias";
    kn_test::WriteFile(backing, std::string(65536, 'k'));
    const ProcessResult attached = RunProcess({"/sbin/losetup", "-f", "--show", backing});
    if (attached.status != 0 || attached.out.empty())
        GTEST_SKIP() << "skipped: no loop device could be set up: " << attached.err;
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    struct Detach {
        std::string device;
        ~Detach() { kn_test::RunQuietly({"losetup", "-d", device}); }
    } detach{device};
    struct stat status {};
    ASSERT_EQ(stat(device.c_str(), &status), 0);
    ASSERT_EQ(mknod(alias.c_str(), S_IFBLK | 0600, status.st_rdev), 0) << strerror(errno);
    for (const char *mode : {"", "--info"}) {
        const int fd = open(alias.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        kn_test::ProcessControl control;
        control.outputFd = fd;
        std::vector<std::string> argv{kKnview};
        if (*mode != '\0')
            argv.push_back(mode);
        argv.push_back(device);
        const ProcessResult result = RunProcess(argv, {}, control);
        close(fd);
        EXPECT_EQ(result.status, 1) << mode;
        EXPECT_EQ(result.err, "knview: standard output is segment 0 of the set ('" + device +
                                  "'); knview never writes over the data it reads\n")
            << mode;
    }
    // A loop device and the file it reads are one: neither may be written while the other is read.
    struct Case {
        std::string segment, output;
    } cases[] = {{backing, device}, {device, backing}};
    for (const Case &c : cases) {
        for (const char *mode : {"--single", "--info"}) {
            const int fd = open(c.output.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0) << c.output;
            kn_test::ProcessControl control;
            control.outputFd = fd;
            const ProcessResult result = RunProcess({kKnview, mode, c.segment}, {}, control);
            close(fd);
            EXPECT_EQ(result.status, 1) << c.segment << " " << mode;
            EXPECT_EQ(result.err, "knview: standard output is segment 0 of the set ('" + c.segment +
                                      "'); knview never writes over the data it reads\n")
                << c.segment << " " << mode;
        }
    }
    EXPECT_TRUE(kn_test::ReadFile(backing) == std::string(65536, 'k'));
}

// A glob takes in a file beside the set: it is named as a stray, and the warning about sizes
// falls on it, never on the set's genuine last part.
TEST(Knview, NamesAStrayFileInTheList) {
    SplitSet set({100, 100, 100, 40});
    const std::string stray = set.dir() / "disk.info";
    kn_test::WriteFile(stray, std::string(232, 'i'));
    const std::string warning = "knview: warning: '" + stray +
                                "' is not a part of the set: its name is not on the set's counter "
                                "(232 bytes)\n";
    for (const char *mode : {"--info", "--hex"}) {
        std::vector<std::string> args{kKnview, mode};
        for (int i = 0; i < 4; ++i)
            args.push_back(set.Path(i));
        args.push_back(stray);
        ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.status, 0) << mode << result.err;
        EXPECT_EQ(result.err, warning) << mode;
        args.insert(args.begin() + 1, "--strict");
        result = RunProcess(args);
        EXPECT_EQ(result.status, 1) << mode;
        EXPECT_EQ(result.err, warning + "knview: stopped by --strict: 1 warning about the set\n")
            << mode;
    }
}

// Names out of order, as a --from list may hold them: five warnings, then one line for the rest.
TEST(Knview, CountsTheWarningsPastFive) {
    kn_test::TempDir dir;
    std::string list, expected, bytes;
    for (int i = 0; i < 9; ++i) {
        const std::string name = dir / ("d." + std::to_string(2 * i));  // d.0, d.2, d.4, ...
        kn_test::WriteFile(name, std::to_string(i));
        list += name + "\n";
        bytes += std::to_string(i);
        if (i > 0 && i <= 5)
            expected += "knview: warning: '" + name +
                        "' does not follow the name before it; the files are used in the order "
                        "given\n";
    }
    expected += "knview: warning: 3 more warnings about the set\n";
    kn_test::ProcessControl control;
    control.hasInput = true;
    control.input = list;
    ProcessResult result = RunProcess({kKnview, "--from", "-"}, {}, control);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == bytes);
    EXPECT_EQ(result.err, expected);
    result = RunProcess({kKnview, "--strict", "--from", "-"}, {}, control);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected + "knview: stopped by --strict: 8 warnings about the set\n");
}
