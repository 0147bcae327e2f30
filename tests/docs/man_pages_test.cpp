// The section-3 pages as man shows them: every function has a page of its own that holds the
// header's comment, the sections a reader looks for and an example, and code keeps its quotes
// and backslashes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    pclose(pipe);
    return out;
}

bool HaveMan() {
    return std::system("command -v man >/dev/null 2>&1") == 0;
}

bool HavePages() {
    std::ifstream overview(std::string(KN_MAN_DIR) + "/man3/KN_Tool.3");
    return overview.is_open();
}

// Says why a test cannot look at the pages, or "" when it can.
std::string WhyNot() {
    if (!HavePages())
        return "built without the section-3 pages (-DKN_BUILD_MAN_PAGES=OFF, or no awk)";
    if (!HaveMan())
        return "man is not installed (Debian's man-db): the pages cannot be rendered";
    return "";
}

// A page as man renders it, from the man directory, where the links between pages
// (".so man3/...") resolve; wide enough that no line is broken or hyphenated, in the C locale so
// that the text is plain ASCII. What man and groff warn about goes to *warnings.
std::string Man(const std::string &page, std::string *warnings) {
    char errors[] = "/tmp/kn_man_warnings.XXXXXX";
    const int fd = mkstemp(errors);
    if (fd < 0)
        return "";
    close(fd);
    const std::string shown = Run(std::string("cd '") + KN_MAN_DIR +
                                  "' && LC_ALL=C MANWIDTH=1000 MAN_KEEP_FORMATTING= man --warnings "
                                  "-l man3/" +
                                  page + ".3 2>" + errors);
    std::ifstream text(errors);
    std::stringstream all;
    all << text.rdbuf();
    *warnings = all.str();
    unlink(errors);
    return shown;
}

std::string Squeezed(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The text of one section of a rendered page: from its head to the next head.
std::string Section(const std::string &page, const std::string &head) {
    const size_t at = page.find("\n" + head + "\n");
    if (at == std::string::npos)
        return "";
    const size_t from = at + head.size() + 2;
    size_t to = from;
    while ((to = page.find('\n', to)) != std::string::npos && to + 1 < page.size() &&
           !std::isupper(static_cast<unsigned char>(page[to + 1])))
        ++to;
    return page.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

struct Declared {
    std::string name;
    std::string firstWords;  // the start of the comment before its declaration
};

// Every function the header declares, with the first words of the comment that documents it
// (the comment above a run of declarations documents each of them).
std::vector<Declared> DeclaredFunctions() {
    std::ifstream header(KN_HEADER_FILE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(header, line);)
        lines.push_back(line);
    std::vector<Declared> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("KN_API ", 0) != 0)
            continue;
        const size_t paren = lines[i].find('(');
        size_t begin = paren;
        while (begin > 0 && (std::isalnum(static_cast<unsigned char>(lines[i][begin - 1])) ||
                             lines[i][begin - 1] == '_'))
            --begin;
        Declared d{lines[i].substr(begin, paren - begin), ""};
        size_t k = i;
        while (k > 0 && lines[k - 1].find("*/") == std::string::npos)
            --k;  // back over the declarations before this one under the same comment
        while (k > 0 && lines[k - 1].rfind("/* ", 0) != 0)
            --k;
        if (k > 0) {
            std::istringstream words(lines[k - 1].substr(3));
            std::string word;
            for (int n = 0; n < 5 && words >> word; ++n) {
                std::string plain;
                for (const char c : word)
                    if (c != '`')
                        plain += c;
                d.firstWords += (n > 0 ? " " : "") + plain;
            }
        }
        out.push_back(d);
    }
    return out;
}

TEST(ManPages, EveryFunctionHasAPageOfItsOwnWithItsContract) {
    if (!WhyNot().empty())
        GTEST_SKIP() << WhyNot();
    const std::vector<Declared> functions = DeclaredFunctions();
    ASSERT_GE(functions.size(), 40u);
    for (const Declared &f : functions) {
        SCOPED_TRACE(f.name);
        std::string warnings;
        const std::string page = Man(f.name, &warnings);
        EXPECT_EQ(warnings, "");
        for (const char *head :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "ERRORS", "EXAMPLE", "SEE ALSO"})
            EXPECT_NE(Section(page, head), "") << head << " missing in:\n" << page;
        EXPECT_NE(Section(page, "NAME").find(f.name), std::string::npos);
        EXPECT_NE(Section(page, "SYNOPSIS").find("#include <KN_Tool.h>"), std::string::npos);
        EXPECT_NE(Section(page, "SYNOPSIS").find(f.name + "("), std::string::npos)
            << Section(page, "SYNOPSIS");
        ASSERT_FALSE(f.firstWords.empty());
        EXPECT_NE(Squeezed(Section(page, "DESCRIPTION")).find(Squeezed(f.firstWords)),
                  std::string::npos)
            << "'" << f.firstWords << "' not in:\n"
            << Section(page, "DESCRIPTION");
        EXPECT_NE(Section(page, "SEE ALSO").find("KN_Tool(3)"), std::string::npos);
    }
}

// Pages and a line each must show exactly: code with its double quotes and backslashes, a
// prototype, a page reached through a link, the types' pages.
TEST(ManPages, ShowCodeAsWritten) {
    if (!WhyNot().empty())
        GTEST_SKIP() << WhyNot();
    const struct {
        const char *page;
        std::string line;
    } cases[] = {
        {"KNFileStreamError",
         "fprintf(stderr, \"read failed: %s\\n\", strerror(KNFileStreamError(s)));"},
        {"KNFileStreamReadAt",
         "int64_t KNFileStreamReadAt(const FILES *stream, int64_t position, void *buffer,"},
        {"KNSplitForArgv", "char line[] = \"tool -o \\\"my file\\\" -v \";"},
        {"KNReplaceChar2", "KNReplaceChar2(path, '/', '\\\\');"},
        {"KN_TOOL_VERSION_STRING",
         std::string("KN_TOOL_VERSION_STRING \"") + KN_TOOL_VERSION_FOR_TEST + "\""},
        {"KNGetVersion", "printf(\"built against %s, running with %s\\n\""},
        {"KNToUpper", "KNToLower, KNToUpper - "},
        {"FILES", "typedef struct FILES {"},
        {"KN_SEGMENT_GAP", "#define KN_SEGMENT_GAP 1"},
        {"KN_Tool.h", "KNFileStreamReadAt(3)"},
    };
    for (const auto &c : cases) {
        std::string warnings;
        const std::string page = Man(c.page, &warnings);
        EXPECT_NE(page.find(c.line), std::string::npos) << c.page << ":\n" << page;
        EXPECT_EQ(warnings, "") << c.page;
    }
}

}  // namespace
