// The hosts' shared layer (tools/common) called directly: escaping (for a terminal and JSON), the
// option loop, sizes in messages, the usage errors of a set request, and lines of bounded length.
#include "common/escape.h"
#include "common/host.h"
#include "common/lines.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/set.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// What body writes to standard error.
std::string CaptureStderr(const std::function<void()> &body) {
    // Text already waiting in the stderr buffer has to leave before the descriptor changes, or it
    // would end up in the sink and be taken for body's own output.
    std::fflush(stderr);
    FILE *sink = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    // Redirecting descriptor 2 itself catches what goes through stdio as well as direct writes to
    // the descriptor. The duplicate in saved is the way back to the real standard error.
    dup2(fileno(sink), STDERR_FILENO);
    body();
    // This flush must come before the descriptor is restored: bytes still buffered here would
    // otherwise go to the real standard error and be missing from the answer.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with sink, so after body has written, the
    // offset stands at the end. Without the rewind nothing would be read back.
    std::rewind(sink);
    // c is an int so that a byte 0xff, which some messages could carry, is not mistaken for EOF.
    for (int c; (c = std::fgetc(sink)) != EOF;)
        text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

// Fixture for the tests whose expected messages begin with "kntest: " or end in "Try 'kntest
// --help'."; the name given at the start is the one those messages carry. A failed start is fatal,
// so the test body does not run.
class HostCommon : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kn_host_start("kntest"), KN_GO_ON); }
};

}  // namespace

// Escaping goes byte by byte once a sequence is not well formed: in "\xe2\x82." both leading bytes
// become \x text while the full stop stays. A C1 control written in UTF-8 is well formed, yet both
// of its bytes are escaped, whereas U+00A0, the first character past that range, goes out
// unchanged.
TEST_F(HostCommon, EscapesControlsAndBytesThatAreNotUtf8) {
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"plain name.000", "plain name.000"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"\a\b\v\f", "\\a\\b\\v\\f"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"back\\slash", "back\\\\slash"},
        {"\x01\x7f", "\\x01\\x7f"},
        {"caf\xc3\xa9 'q' \"d\"", "caf\xc3\xa9 'q' \"d\""},  // UTF-8 and quotes go out as they are
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},  // 3 and 4 bytes, U+00A0
        // C1 controls, as bytes of their own and in UTF-8: an 8-bit terminal obeys 0x9d as OSC.
        {"raw\x9d"
         "0;TITLE\x9c.000",
         "raw\\x9d0;TITLE\\x9c.000"},
        {"\x80\x9f", "\\x80\\x9f"},
        {"\xc2\x9b"
         "31m\xc2\x85",
         "\\xc2\\x9b31m\\xc2\\x85"},
        // Bytes that begin no well-formed character: Latin-1, a lone continuation, a cut
        // sequence, overlong forms, a surrogate, past U+10FFFF, bytes never in UTF-8.
        {"caf\xe9", "caf\\xe9"},
        {"\xa9", "\\xa9"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xe2\x82.", "\\xe2\\x82."},
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
        {"", ""},
        {nullptr, "(null)"},
    };
    for (const Case &c : cases) {
        // The two functions must agree on each row but differ in ownership: the text from
        // kn_escaped is the caller's to free, while that of kn_shown is never freed here and is
        // overwritten by later calls.
        EXPECT_STREQ(kn_shown(c.text), c.shown);
        char *copy = kn_escaped(c.text);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.shown);
        std::free(copy);
    }
    // Eight shown texts stand at once; the ninth takes the first one's place.
    const char *first = kn_shown("first");
    // One call before the loop and seven in it make eight, so first must still read "first". The
    // next call reuses its slot, and the same pointer then reads "ninth". A caller may therefore
    // hold at most eight shown texts at a time.
    for (int i = 0; i < 7; ++i)
        kn_shown("other");
    EXPECT_STREQ(first, "first");
    kn_shown("ninth");
    EXPECT_STREQ(first, "ninth");
}

// A JSON string for every text: what JSON escapes escaped, UTF-8 as it is, and a byte that
// begins no well-formed character as the code point of its value.
TEST_F(HostCommon, WritesATextAsAJsonString) {
    struct Case {
        const char *text, *json;
    } cases[] = {
        {"disk.raw.000", "\"disk.raw.000\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"a\nb\t\x01\x7f", "\"a\\u000ab\\u0009\\u0001\\u007f\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\x85", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\x85\""},
        {"caf\xe9 \xc0\xaf", "\"caf\\u00e9 \\u00c0\\u00af\""},
        {"", "\"\""},
        {nullptr, "null"},
    };
    for (const Case &c : cases) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        kn_put_json_string(out, c.text);
        // open_memstream sets text and size only on a flush or close, so the stream is closed
        // before the comparison. The buffer outlives the stream and is freed separately.
        std::fclose(out);
        EXPECT_STREQ(text, c.json) << (c.text != nullptr ? c.text : "(null)");
        std::free(text);
    }
}

// A word of a hint is one word to the shell, which reads it back to the same bytes.
TEST_F(HostCommon, QuotesAWordForTheShell) {
    // Plain words stay bare, others go in single quotes, and those with control or malformed bytes
    // take bash's $'...' form. A single quote inside single quotes has to close them first: it's
    // becomes 'it'\''s'.
    struct Case {
        const char *text, *word;
    } cases[] = {
        {"/mnt/point", "/mnt/point"},
        {"/mnt/my point", "'/mnt/my point'"},
        {"it's", "'it'\\''s'"},
        {"-d", "./-d"},
        {"-a b", "./'-a b'"},
        {"back\\slash $HOME `x` *", "'back\\slash $HOME `x` *'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"a\nb", "$'a\\nb'"},
        {"it's\x1b[31m\\", "$'it\\'s\\x1b[31m\\\\'"},
        {"\x9b\xff", "$'\\x9b\\xff'"},
        {"", "''"},
    };
    for (const Case &c : cases) {
        const std::string word = kn_shell_word(c.text);
        EXPECT_EQ(word, c.word) << c.text;
        // The exact spelling alone would not prove the quoting right, so a real bash expands the
        // word and prints it. No start-up files are read, which keeps a user's settings out of the
        // result.
        const kn_test::ProcessResult read =
            kn_test::RunProcess({"/bin/bash", "--norc", "--noprofile", "-c", "printf %s " + word});
        // A leading '-' gains "./" so that a command takes the word as a file and not an option;
        // this is the one case where the bytes read back differ from the text. For the empty text,
        // c.text[0] is the terminating NUL and nothing is added.
        const std::string expected = std::string(c.text[0] == '-' ? "./" : "") + c.text;
        EXPECT_EQ(read.status, 0) << word;
        EXPECT_EQ(read.out, expected) << word;
    }
    // A backslash counts as showing as it is, although kn_shown doubles it. An escape character, a
    // raw C1 byte and a Latin-1 byte do not.
    EXPECT_EQ(kn_shows_as_is("caf\xc3\xa9 back\\slash"), 1);
    EXPECT_EQ(kn_shows_as_is("a\x1b"), 0);
    EXPECT_EQ(kn_shows_as_is("a\x9b"), 0);
    EXPECT_EQ(kn_shows_as_is("a\xe9"), 0);
}

namespace {

// These ids share one number space with the KN_OPT_ ids and the KN_SCAN_ answers, since
// kn_scan_next returns all of them as a plain int. HEX is 0, so an id of 0 is a real option.
enum { HEX, OFFSET, OUT };

// KN_SET_OPTIONS brings in the shared options the tests scan, such as -0 and --from. The last row
// has a null name; its id of 0 equals HEX and so could not mark the end.
const kn_option table[] = {
    {"--hex", KN_FLAG, HEX}, {"--offset", KN_VALUE, OFFSET}, {"-o", KN_VALUE, OUT}, KN_SET_OPTIONS,
    {nullptr, 0, 0},
};

// The arguments as the loop answers them: "id=value", "file:NAME", or "error" and the message.
std::string Scan(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, because inserting moves the strings
    // and would leave earlier pointers stale.
    args.insert(args.begin(), "kntest");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string seen;
    const std::string message = CaptureStderr([&] {
        kn_scan scan;
        const char *value;
        int id;
        // The count leaves out the closing null pointer: for a, --hex and b, argv has five entries
        // and the count is 4.
        kn_scan_start(&scan, static_cast<int>(argv.size() - 1), argv.data());
        while ((id = kn_scan_next(&scan, table, &value)) != KN_SCAN_END) {
            if (id == KN_SCAN_ERROR) {
                seen += "error";
                break;
            }
            seen += id == KN_SCAN_OPERAND ? "file:" : std::to_string(id) + "=";
            // A flag answers a null value and shows as "(none)", while "--offset=" answers an
            // empty string and shows as "1= ", so the two stay distinct.
            seen += value != nullptr ? value : "(none)";
            seen += " ";
        }
    });
    return seen + message;
}

}  // namespace

// Long names must match in full: "--he" is refused although it could only mean --hex. A short
// option with a value may have it attached, as in -oallow_other, but a short flag may not be
// followed by more, as in -0x. A lone "-" is an operand, and after "--" everything is.
TEST_F(HostCommon, ScansOptionsValuesAndOperands) {
    const std::string offset = std::to_string(OFFSET) + "=", out = std::to_string(OUT) + "=",
                      hex = std::to_string(HEX) + "=(none)";
    struct Case {
        std::vector<std::string> args;
        std::string seen;
    } cases[] = {
        {{"a", "--hex", "b"}, "file:a " + hex + " file:b "},
        {{"--offset", "5", "--offset=-6", "--offset="},
         offset + "5 " + offset + "-6 " + offset + " "},
        {{"-o", "ro", "-oallow_other"}, out + "ro " + out + "allow_other "},
        {{"-", "--", "--hex", "-o"}, "file:- file:--hex file:-o "},
        {{"-0", "--from", "-", "--allow-gaps", "--strict", "--single"},
         std::to_string(KN_OPT_NUL) + "=(none) " + std::to_string(KN_OPT_FROM) + "=- " +
             std::to_string(KN_OPT_ALLOW_GAPS) + "=(none) " + std::to_string(KN_OPT_STRICT) +
             "=(none) " + std::to_string(KN_OPT_SINGLE) + "=(none) "},
        {{"--hexx"}, "errorkntest: unknown option: --hexx\nTry 'kntest --help'.\n"},
        {{"--he"}, "errorkntest: unknown option: --he\nTry 'kntest --help'.\n"},
        {{"-x\x1b"}, "errorkntest: unknown option: -x\\x1b\nTry 'kntest --help'.\n"},
        {{"-0x"}, "errorkntest: unknown option: -0x\nTry 'kntest --help'.\n"},
        {{"--hex=1"}, "errorkntest: this option takes no value: --hex=1\nTry 'kntest --help'.\n"},
        {{"a", "--offset"},
         "file:a errorkntest: this option needs a value: --offset\nTry 'kntest --help'.\n"},
        {{"-o"}, "errorkntest: this option needs a value: -o\nTry 'kntest --help'.\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Scan(c.args), c.seen) << ::testing::PrintToString(c.args);
}

// A unit appears only from 1024 up. Whole multiples show no decimal, while 5000000 / 1048576 =
// 4.77 is rounded to 4.8. INT64_MAX is one byte short of 8 EiB, so its "8.0" marks a rounded
// figure. 1536 gets no unit at all.
TEST_F(HostCommon, WritesSizesWithTheirUnit) {
    struct Case {
        int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1024 bytes (1 KiB)"},
        {1536, "1536 bytes"},
        {5242880, "5242880 bytes (5 MiB)"},
        {5000000, "5000000 bytes (4.8 MiB)"},
        {int64_t{3} << 40, "3298534883328 bytes (3 TiB)"},
        {INT64_MAX, "9223372036854775807 bytes (8.0 EiB)"},
        {-1, "-1 bytes"},
    };
    for (const Case &c : cases) {
        // The longest text here, that of INT64_MAX, takes 35 characters and the terminator, so 48
        // bytes leave room.
        char buffer[48];
        EXPECT_STREQ(kn_format_size(buffer, sizeof buffer, c.bytes), c.text) << c.bytes;
    }
}

// Each refused row breaks one rule and expects that rule's message alone. Note that --single is
// refused together with --from too, even with no FILE given.
TEST_F(HostCommon, RefusesRequestsThatMakeNoSet) {
    char a[] = "a", b[] = "b";
    struct Case {
        std::vector<char *> files;
        const char *from;
        int nul, single;
        std::string message;  // "" for a request that stands
    } cases[] = {
        {{}, nullptr, 0, 0, "kntest: no FILE given\n"},
        {{a}, "list", 0, 0, "kntest: --from takes the place of FILE...\n"},
        {{a}, nullptr, 1, 0, "kntest: -0 applies only with --from\n"},
        {{a, b}, nullptr, 0, 1, "kntest: --single takes one FILE\n"},
        {{}, "list", 0, 1, "kntest: --single takes one FILE\n"},
        {{a}, nullptr, 0, 1, ""},
        {{a, b}, nullptr, 0, 0, ""},
        {{}, "-", 1, 0, ""},
    };
    for (const Case &c : cases) {
        kn_set_request request = KN_SET_REQUEST_INIT;
        for (char *file : c.files)
            ASSERT_EQ(kn_set_add_file(&request, file), KN_GO_ON);
        request.from = c.from;
        request.nul = c.nul;
        request.single = c.single;
        int status = 0;
        const std::string message = CaptureStderr([&] { status = kn_set_validate(&request); });
        EXPECT_EQ(status, c.message.empty() ? KN_GO_ON : KN_EXIT_USAGE) << c.message;
        // A refusal is the reason followed by the line pointing to --help; a request that stands
        // must write nothing at all.
        EXPECT_EQ(message, c.message.empty() ? "" : c.message + "Try 'kntest --help'.\n");
        kn_set_request_release(&request);
    }
}

// Lines up to KN_LINE_MAX bytes are read whole, their "\n" or "\r\n" dropped; one byte more is
// refused with its line's number; a NUL byte stays inside the line's length.
TEST(Lines, ReadsLinesUpToTheBoundAndNoFurther) {
    const std::string longest(KN_LINE_MAX, 'a');
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        // The status that ends the reading loop: the plain end of the input, or the refusal of a
        // line that is too long.
        enum kn_line_status last;
        long number;  // the line number at the end
    } cases[] = {
        {"one\ntwo\r\n\nthree", {"one", "two", "", "three"}, KN_LINE_END, 4},
        {longest + "\n" + longest + "\r\n", {longest, longest}, KN_LINE_END, 2},
        {"x\n" + longest + "b\n", {"x"}, KN_LINE_TOO_LONG, 2},
        {longest + "bc", {}, KN_LINE_TOO_LONG, 1},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}, KN_LINE_END, 1},
        {"", {}, KN_LINE_END, 0},
    };
    for (const Case &c : cases) {
        // The size is passed explicitly so that a NUL byte inside the text does not end the stream
        // early. Mode "r" never writes to the buffer, which is why the const_cast does no harm.
        FILE *file = fmemopen(const_cast<char *>(c.text.data()), c.text.size(), "r");
        // fmemopen may refuse a size of zero, so /dev/null stands in as the empty input.
        if (c.text.empty())
            file = std::fopen("/dev/null", "r");
        ASSERT_NE(file, nullptr);
        struct kn_lines lines;
        ASSERT_EQ(kn_lines_open(&lines, file), 0);
        std::vector<std::string> read;
        enum kn_line_status status;
        while ((status = kn_lines_next(&lines)) == KN_LINE_READ)
            read.emplace_back(lines.text, lines.length);
        // The strings were built from pointer and length, so "a\0b" keeps its three bytes;
        // building them from the pointer alone would stop at the NUL.
        EXPECT_EQ(read, c.lines) << c.text.size();
        EXPECT_EQ(status, c.last) << c.text.size();
        // A refused line is counted as well: after "x" the overlong line is number 2. A last line
        // without a newline also counts, and an empty input leaves 0.
        EXPECT_EQ(lines.number, c.number) << c.text.size();
        kn_lines_close(&lines);
        std::fclose(file);
    }
}
