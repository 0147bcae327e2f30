/*
 * Checks three functions that work on path text, by tables of input and expected string; the paths
 * in the rows need not exist.
 */
#include "KN_Tool.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

using kn_test::Take;

namespace {

TEST(GetFilePostfix, FromTheLastDotOfTheWholeArgument) {
    struct Case {
        const char *name, *postfix;
    };
    // The last dot counts even in a directory part, so "dir.d/readme" gives ".d/readme"; a name
    // without a dot is expected as "(null)".
    const Case cases[] = {
        {"archive.tar.gz", ".gz"},     {"notes.", "."},      {".profile", ".profile"},
        {"dir.d/readme", ".d/readme"}, {"readme", "(null)"}, {"", "(null)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Take(KNGetFilePostfix(c.name)), c.postfix) << c.name;
}

TEST(ConcatFilePath, SlashOnlyAfterAnInnerSlash) {
    struct Case {
        const char *dir, *name, *joined;
    };
    // A slash is added only if dir has one and does not end in it: "data/in" gains it, "data" is
    // glued on as "datax.bin". A slash leading the name is kept, hence the double one.
    const Case cases[] = {
        {"data/in", "x.bin", "data/in/x.bin"},
        {"data/in/", "x.bin", "data/in/x.bin"},
        {"data", "x.bin", "datax.bin"},
        {"", "x.bin", "x.bin"},
        {"/", "x.bin", "/x.bin"},
        {"data/in/", "/x.bin", "data/in//x.bin"},
        {"data/in", "", "data/in/"},
        {".", "tool", ".tool"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Take(KNConcatFilePath(c.dir, c.name)), c.joined) << c.dir << " + " << c.name;
}

TEST(GetRunDirectory, UpToTheLastSeparatorWithBackslashesAsSlashes) {
    struct Case {
        const char *path, *directory;
    };
    // Whichever separator comes last ends the result, which keeps it; with none, the answer is "."
    // without a slash.
    const Case cases[] = {
        {"/usr/local/bin/tool", "/usr/local/bin/"},
        {"C:\\app\\bin\\tool.exe", "C:/app/bin/"},
        {"a\\b/c", "a/b/"},
        {"a/b\\c", "a/b/"},
        {"tool", "."},
        {"", "."},
        {"/tool", "/"},
        {"bin/", "bin/"},
        {"\\", "/"},
    };
    for (const Case &c : cases) {
        const std::string path = c.path;  // writable, so a change to it would show
        EXPECT_EQ(Take(KNGetRunDirectory(path.c_str())), c.directory) << c.path;
        EXPECT_EQ(path, c.path);
    }
}

}  // namespace
