// The hosts' bash completion: each script loads in bash, registers its function, and completes
// the options, their values and the files.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSources = KN_COMPLETION_SOURCES;  // tools/completion
const std::string kBuilt = KN_COMPLETION_BUILT;      // what is installed, as built

// Loads `script` (or the shared part and the host's part) in a bash without start-up files, sets
// the words of a command line with the cursor in the last one, calls the function registered for
// the command, and answers the candidates, or the reason it failed.
std::vector<std::string> Complete(const std::vector<std::string> &scripts,
                                  const std::vector<std::string> &words, const std::string &dir) {
    std::string program;
    for (const std::string &script : scripts)
        program += "source '" + script + "' || exit 3\n";
    program += "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; "
               "COMP_POINT=${#COMP_LINE}\n"
               "registered=$(complete -p \"$1\") || exit 4\n"
               "set -- $registered\n"
               "while [[ $# -gt 0 && $1 != -F ]]; do shift; done\n"
               "[[ $1 == -F ]] || exit 5\n"
               "\"$2\" 2>/dev/null\n"
               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> argv{"/bin/bash", "--norc", "--noprofile", "-c", program, "bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    const kn_test::ProcessResult result = kn_test::RunProcess(argv, {dir, false});
    if (result.status != 0)
        return {"bash failed with status " + std::to_string(result.status) + ": " + result.err};
    std::vector<std::string> candidates;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            candidates.push_back(line);
    return candidates;
}

struct Case {
    std::vector<std::string> words;  // the command line, the cursor at the end of the last word
    std::vector<std::string> candidates;
};

void Check(const std::string &host, const std::vector<std::string> &scripts,
           const std::vector<Case> &cases) {
    kn_test::TempDir dir;
    for (const char *name : {"disk.000", "disk.001", "list", "-odd"})
        kn_test::WriteFile(dir / name, "");
    for (const Case &c : cases) {
        std::vector<std::string> words{host};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<std::string> got = Complete(scripts, words, dir.path()),
                                 expected = c.candidates;
        std::sort(got.begin(), got.end());  // files come in the directory's order
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << host << " " << ::testing::PrintToString(c.words);
    }
}

}  // namespace

TEST(Completion, KnviewCompletesItsOptionsAndFiles) {
    const std::vector<Case> cases = {
        {{"--of"}, {"--offset"}},
        {{"--s"}, {"--start", "--sector-size", "--single", "--strict"}},
        {{"--a"}, {"--allow-gaps", "--allow-short"}},
        {{"-0"}, {"-0"}},
        {{"--offset", ""}, {}},  // a number
        {{"--length", "1"}, {}},
        {{"--pa"}, {"--partition"}},
        {{"--partition", ""}, {}},
        {{"--from", "li"}, {"list"}},
        {{"--from", "=", "li"}, {"list"}},  // --from=li, which bash splits at the '='
        {{"--hex", "di"}, {"disk.000", "disk.001"}},
        {{"--", "-o"}, {"-odd"}},  // after "--" a word that begins with '-' is a file
        {{"--lock", "--", "--hex", "d"}, {"disk.000", "disk.001"}},
    };
    Check("knview", {kSources + "/common.bash", kSources + "/knview.bash"}, cases);
    // The installed script stands alone.
    Check("knview", {kBuilt + "/knview"},
          {{{"--inf"}, {"--info"}}, {{"dis"}, {"disk.000", "disk.001"}}});
}

TEST(Completion, KnmountCompletesItsOptionsFuseOptionsAndFiles) {
    const std::vector<Case> cases = {
        {{"--na"}, {"--name"}},
        {{"--no"}, {"--no-partitions"}},
        {{"--st"}, {"--strict"}},
        {{"--name", ""}, {}},
        {{"-o", "allow_o"}, {"allow_other"}},
        {{"-o", "ro,allow_r"}, {"ro,allow_root"}},
        {{"-o", "max_t"}, {"max_threads="}},
        {{"--from", "l"}, {"list"}},
        {{"disk.000", "dis"}, {"disk.000", "disk.001"}},
    };
    Check("knmount", {kSources + "/common.bash", kSources + "/knmount.bash"}, cases);
}

TEST(Completion, KnverifyCompletesItsOptionsDigestsAndFiles) {
    const std::vector<Case> cases = {
        {{"--check"}, {"--check", "--check-windows"}},
        {{"--w"}, {"--window", "--window-log"}},
        {{"-d", "sha3"}, {"sha3-256", "sha384"}},
        {{"--digest", "md5,sha2"}, {"md5,sha224", "md5,sha256"}},
        {{"--digest", "=", "bl"}, {"blake2b-512"}},
        {{"--format", "j"}, {"json"}},
        {{"--pa"}, {"--partition"}},
        {{"--window", ""}, {}},  // a size
        {{"--check", "li"}, {"list"}},
        {{"--check-windows", "=", "li"}, {"list"}},
        {{"-d", "md5", "dis"}, {"disk.000", "disk.001"}},
    };
    Check("knverify", {kSources + "/common.bash", kSources + "/knverify.bash"}, cases);
}

TEST(Completion, KnacquireCompletesItsOptionsSchemesDigestsAndFiles) {
    const std::vector<Case> cases = {
        {{"--ver"}, {"--verify", "--verify-source", "--version"}},
        {{"--scheme", ""}, {"000", "001", "aa", "split"}},
        {{"--scheme", "=", "s"}, {"split"}},
        {{"-d", "md5,no"}, {"md5,none"}},
        {{"--segment-size", ""}, {}},  // a size
        {{"--resume", "li"}, {"list"}},
        {{"--log", "=", "di"}, {"disk.000", "disk.001"}},
        {{"--verify", "dis"}, {"disk.000", "disk.001"}},
    };
    Check("knacquire", {kSources + "/common.bash", kSources + "/knacquire.bash"}, cases);
}
