// The JSON the hosts write, read back by a JSON parser (Python's): knverify's report with its
// checks, the digests it could not check and the windows that differ, and knacquire's log, with
// names that JSON must escape. Each must parse, and say what the text output says.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using kn_test::ProcessResult;
using kn_test::RunProcess;

namespace {

// What the Python expression `expression` gives for the document d that `json` holds, as
// Python's repr prints it; "invalid: ..." when the text is no JSON.
std::string Query(const std::string &json, const std::string &expression) {
    kn_test::ProcessControl control;
    control.hasInput = true;
    control.input = json;
    const ProcessResult result = RunProcess({"/usr/bin/env", "python3", "-c",
                                             "import json, sys\n"
                                             "try:\n"
                                             "    d = json.load(sys.stdin)\n"
                                             "except ValueError as error:\n"
                                             "    print('invalid:', error)\n"
                                             "    sys.exit(0)\n"
                                             "print(repr(eval(sys.argv[1])))",
                                             expression},
                                            {}, control);
    EXPECT_EQ(result.status, 0) << result.err;
    std::string out = result.out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string Bytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return bytes;
}

// Three parts "NAME.000" to "NAME.002" of 3000, 3000 and 1000 bytes.
std::vector<std::string> MakeSet(const kn_test::TempDir &dir, const std::string &name) {
    std::vector<std::string> paths;
    const size_t sizes[] = {3000, 3000, 1000};
    for (unsigned i = 0; i < 3; ++i) {
        paths.push_back(dir / (name + ".00" + std::to_string(i)));
        kn_test::WriteFile(paths.back(), Bytes(sizes[i], i));
    }
    return paths;
}

void ChangeByte(const std::string &path, size_t at) {
    std::string bytes = kn_test::ReadFile(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    kn_test::WriteFile(path, bytes);
}

// "HEX  NAME" lines of md5sum for the paths, named by their file names, run in dir.
std::string Md5sumList(const kn_test::TempDir &dir, const std::vector<std::string> &paths) {
    std::vector<std::string> argv = {"/usr/bin/md5sum"};
    for (const std::string &path : paths)
        argv.push_back(path.substr(path.rfind('/') + 1));
    kn_test::ProcessOptions options;
    options.directory = dir.path();
    const ProcessResult result = RunProcess(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

}  // namespace

// A list of the parts' digests with one part changed, and a digest asked for that the list
// lacks: each segment's check, its verdict and the digest left unchecked are in the JSON as in
// the text, and the whole report says it does not match.
TEST(HostJson, KnverifyReportsEachCheckAndWhatItCouldNotCheck) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir, "disk.raw");
    kn_test::WriteFile(dir / "parts.md5", Md5sumList(dir, parts));
    ChangeByte(parts[1], 17);
    const ProcessResult text =
        RunProcess({KNVERIFY_FILE, "-d", "md5,sha1", "--check", dir / "parts.md5", parts[0]});
    const ProcessResult json = RunProcess(
        {KNVERIFY_FILE, "--json", "-d", "md5,sha1", "--check", dir / "parts.md5", parts[0]});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_NE(text.out.find("disk.raw.001: md5 FAILED"), std::string::npos) << text.out;
    EXPECT_EQ(Query(json.out, "[(c['digest'], c['segment'], c['file'].split('/')[-1], c['match'])"
                              " for c in d['checks']]"),
              "[('md5', 0, 'disk.raw.000', True), ('md5', 1, 'disk.raw.001', False), "
              "('md5', 2, 'disk.raw.002', True)]");
    EXPECT_EQ(Query(json.out, "(d['not_checked'], d['match'], d['segments'], d['bytes'])"),
              "(['sha1'], False, 3, 7000)");
    EXPECT_EQ(Query(json.out, "[c['source'].split('/')[-1] for c in d['checks']]"),
              "['parts.md5:1', 'parts.md5:2', 'parts.md5:3']");
}

// A line that names the image is the whole set's digest: its check carries no segment.
TEST(HostJson, KnverifyReportsAWholeImageCheck) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir, "disk.raw");
    std::string whole;
    for (const std::string &path : parts)
        whole += kn_test::ReadFile(path);
    kn_test::WriteFile(dir / "disk.raw", whole);
    kn_test::WriteFile(dir / "image.md5", Md5sumList(dir, {dir / "disk.raw"}));
    ASSERT_EQ(unlink((dir / "disk.raw").c_str()), 0);
    const ProcessResult json =
        RunProcess({KNVERIFY_FILE, "--json", "-d", "md5", "--check", dir / "image.md5", parts[0]});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(Query(json.out, "[('segment' in c, c['match']) for c in d['checks']] + [d['match']]"),
              "[(False, True), True]");
}

// Windows compared with a log: one changed byte, then the last part removed (read with
// --allow-gaps): the differing window, the short window whose end the log gives otherwise and
// the window past the data are each in the JSON.
TEST(HostJson, KnverifyReportsTheWindowsThatDiffer) {
    kn_test::TempDir dir;
    const std::vector<std::string> parts = MakeSet(dir, "disk.raw");
    const std::string log = dir / "windows.csv";
    ASSERT_EQ(
        RunProcess({KNVERIFY_FILE, "-d", "md5", "--window", "1K", "--window-log", log, parts[0]})
            .status,
        0);
    ChangeByte(parts[1], 100);  // byte 3100: window 3
    const ProcessResult changed =
        RunProcess({KNVERIFY_FILE, "--json", "--check-windows", log, parts[0]});
    EXPECT_EQ(changed.status, 1) << changed.err;
    EXPECT_EQ(Query(changed.out, "(d['windows']['compared'], d['windows']['differing'], "
                                 "[(w['index'], w['start'], w['end'], w['digests'])"
                                 " for w in d['windows']['differences']], d['match'])"),
              "(7, 1, [(3, 3072, 4096, ['md5'])], False)");

    ASSERT_EQ(unlink(parts[2].c_str()), 0);  // 6000 bytes left of the 7000 the log covers
    const ProcessResult shorter =
        RunProcess({KNVERIFY_FILE, "--json", "--allow-gaps", "--check-windows", log, parts[0]});
    EXPECT_EQ(Query(shorter.out, "[(w['index'], w.get('log_end'), w.get('past_the_data'))"
                                 " for w in d['windows']['differences']]"),
              "[(3, None, None), (5, 6144, None), (6, None, 1)]");
    EXPECT_EQ(Query(shorter.out, "(d['windows']['beyond_the_data'], d['match'])"), "(1, False)");
}

// Names with a quote, a backslash, control bytes, valid UTF-8 and a byte that begins no UTF-8
// character: the JSON parses, and gives back every name that is valid text as it is.
TEST(HostJson, KnverifyEscapesEveryNameItWrites) {
    struct Case {
        const char *name;
        const char *parsed;  // Python's repr of the name as the JSON gives it back
    };
    const Case cases[] = {
        {"quote\"d", "'quote\"d'"},    {"back\\slash", "'back\\\\slash'"},
        {"tab\there", "'tab\\there'"}, {"del\x7f", "'del\\x7f'"},
        {"caf\xc3\xa9", "'café'"},     {"bad\xff", nullptr},  // escaped somehow; it must parse
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kn_test::TempDir dir;
        const std::string first = dir / (std::string(c.name) + ".000");
        kn_test::WriteFile(first, Bytes(100, 1));
        const ProcessResult json = RunProcess({KNVERIFY_FILE, "--json", "-d", "md5", first});
        EXPECT_EQ(json.status, 0) << json.err;
        const std::string name = Query(json.out, "d['name'].split('/')[-1][:-4]");
        EXPECT_EQ(name.rfind("invalid", 0), std::string::npos) << json.out;
        if (c.parsed != nullptr) {
            EXPECT_EQ(name, c.parsed) << json.out;
        }
    }
}

#ifdef KNACQUIRE_FILE

// knacquire's JSON log with a first name that JSON must escape: it parses, names each segment
// as it was written, and gives the digests its text line gives.
TEST(HostJson, KnacquireLogParsesWithAwkwardNames) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "source", Bytes(150000, 4));
    const std::string first = dir / "na\"me\\\tx\xc3\xa9.000";
    const ProcessResult acquired = RunProcess(
        {KNACQUIRE_FILE, "--json", "-d", "md5", "--segment-size", "64K", dir / "source", first});
    ASSERT_EQ(acquired.status, 0) << acquired.err;
    const std::string json = kn_test::ReadFile(dir / "na\"me\\\tx\xc3\xa9.json");
    EXPECT_EQ(Query(json, "[(s['name'].split('/')[-1], s['size']) for s in d['segments']]"),
              "[('na\"me\\\\\\txé.000', 65536), ('na\"me\\\\\\txé.001', 65536), "
              "('na\"me\\\\\\txé.002', 18928)]");
    const std::string md5 = acquired.out.substr(5, 32);  // "md5  HEX  ..."
    EXPECT_EQ(Query(json, "d['digests']['md5']"), "'" + md5 + "'");
}

#endif  // KNACQUIRE_FILE
