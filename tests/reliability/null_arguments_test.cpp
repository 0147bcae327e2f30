// A null pointer where a string, a buffer or an array belongs never crashes: each function gives
// the answer it gives for the empty string, or its failure answer.
#include "KN_Tool.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

using kn_test::Take;

// Works in two stages: calls with a result are rendered as text and compared through one table,
// then calls with no result to compare are simply made, where returning at all is the check.
TEST(NullArguments, AnswerWithoutCrashing) {
    // Starts at 7, a value no row expects, so the 0 in "(null)0" proves that KNSplit wrote the
    // count and did not merely leave it alone.
    int32_t count = 7;
    char *argv[2] = {nullptr, nullptr};
    // A writable array whose text is appended to the result of the null argv row: "0a b " means 0
    // arguments and a line left uncut.
    char line[] = "a b ";
    // The operands of + have no fixed order, so a call made inside the row could have its count
    // read before it was written.
    char **noTokens = KNSplit(nullptr, ",", &count);  // before the table, which reads count
    int32_t found = 7, problemCount = 7;
    KNSegmentProblem *problems = nullptr;
    // A valid array holding one null entry, a different case from a null array: the list can be
    // read, but its only path cannot.
    const char *const noPath[] = {nullptr};
    int32_t failedIndex = 7, index = 7;
    int64_t offset = 7;
    char *failedPath = nullptr;
    // Both pointers are null, so the message has to print the missing name as empty quotes.
    const KNSegmentProblem noName = {KN_SEGMENT_GAP, 1, nullptr, nullptr, 0, 0};
    char **noSet = KNFindFileSegments(nullptr, &found);
    // The path count is 1, so the refusal cannot be put down to an empty list. The row joins both
    // answers: -1 returned and 0 problems give "-10".
    const int32_t checked = KNCheckSegments(nullptr, 1, nullptr, &problems, &problemCount);
    // Results are kept as text so that numbers, strings, null pointers and joined pairs all fit
    // one comparison.
    struct Case {
        const char *call;
        std::string result, expected;
    };
    // Braced initializers run from top to bottom, and rows share variables: the "KNSplit text" row
    // must stay above "KNSplit delim", which passes count to another call. Likewise found is read
    // before KNFindFileSegments2 receives it.
    const Case cases[] = {
        {"KNIsFileExists", std::to_string(KNIsFileExists(nullptr)), "0"},
        {"KNIsFileOrDirExists", std::to_string(KNIsFileOrDirExists(nullptr)), "0"},
        {"KNGetFileSize", std::to_string(KNGetFileSize(nullptr)), "0"},
        {"KNGetFileSize2", std::to_string(KNGetFileSize2(nullptr)), "-1"},
        {"KNMkdir", std::to_string(KNMkdir(nullptr)), "-1"},
        {"KNDeleteDir", std::to_string(KNDeleteDir(nullptr)), "-1"},
        {"KNCreateFixSizeFile", std::to_string(KNCreateFixSizeFile(nullptr, 5)), "0"},
        {"KNGetFilePostfix", Take(KNGetFilePostfix(nullptr)), "(null)"},
        {"KNConcatFilePath dir", Take(KNConcatFilePath(nullptr, "x.bin")), "x.bin"},
        {"KNConcatFilePath name", Take(KNConcatFilePath("data/in", nullptr)), "data/in/"},
        {"KNGetRunDirectory", Take(KNGetRunDirectory(nullptr)), "."},
        {"KNConcatStr", Take(KNConcatStr(nullptr, nullptr)), ""},
        {"KNReplaceChar", Take(KNReplaceChar(nullptr, 'x', 'a')), ""},
        {"KNIsAExistInB", std::to_string(KNIsAExistInB(nullptr, "")), "0"},
        {"KNCharArrayToInt", std::to_string(KNCharArrayToInt(nullptr, 4)), "0"},
        {"KNStringToInt", std::to_string(KNStringToInt(nullptr, 4)), "0"},
        {"KNSplit text", (noTokens ? "tokens" : "(null)") + std::to_string(count), "(null)0"},
        {"KNSplit delim", Take(reinterpret_cast<char *>(KNSplit("a,b", nullptr, &count))),
         "(null)"},
        {"KNSplit count", Take(reinterpret_cast<char *>(KNSplit("a,b", ",", nullptr))), "(null)"},
        {"KNSplitForArgv line", std::to_string(KNSplitForArgv(nullptr, argv, 0)), "0"},
        {"KNSplitForArgv argv", std::to_string(KNSplitForArgv(line, nullptr, 0)) + line, "0a b "},
        {"KNGetLocalFormatTime", Take(KNGetLocalFormatTime(0, nullptr, 8)), "(null)"},
        {"KNGetLocalCurrentTime", Take(KNGetLocalCurrentTime(nullptr, 8)), "(null)"},
        {"KNFindFileSegments",
         std::string(noSet == nullptr ? "(null)" : "set") + std::to_string(found), "(null)0"},
        {"KNCheckSegments paths", std::to_string(checked) + std::to_string(problemCount), "-10"},
        {"KNSetWriterCreate", KNSetWriterCreate(nullptr, 1, nullptr) ? "writer" : "(null)",
         "(null)"},
        {"KNSetWriterResume", KNSetWriterResume(nullptr, 1, 0, nullptr) ? "writer" : "(null)",
         "(null)"},
        {"KNSetWriterWrite", std::to_string(KNSetWriterWrite(nullptr, "x", 1)), "-1"},
        {"KNSetWriterSync", std::to_string(KNSetWriterSync(nullptr)), "-1"},
        {"KNSetWriterClose", std::to_string(KNSetWriterClose(nullptr, nullptr)), "-1"},
        {"KNSetWriterGetStatus", std::to_string(KNSetWriterGetStatus(nullptr, nullptr)), "-1"},
        {"KNSetWriterSegmentName", Take(KNSetWriterSegmentName(nullptr, 0)), "(null)"},
        {"KNSetWriterCompleteLength", std::to_string(KNSetWriterCompleteLength(nullptr, 1)), "-1"},
        {"KNSetWriterFirstName", Take(KNSetWriterFirstName(nullptr, nullptr)), "(null)"},
        {"KNCheckSegments entry",
         std::to_string(KNCheckSegments(noPath, 1, nullptr, &problems, &problemCount)), "-1"},
        {"KNFileStreamOpen2 paths",
         KNFileStreamOpen2(nullptr, 1, "rb", &failedIndex) ? "stream" : std::to_string(failedIndex),
         "-1"},
        {"KNFileStreamOpen2 entry",
         KNFileStreamOpen2(noPath, 1, "rb", nullptr) ? "stream" : "(null)", "(null)"},
        {"KNFileStreamLocate", std::to_string(KNFileStreamLocate(nullptr, 0, &index, &offset)),
         "-1"},
        {"KNFindFileSegments2",
         std::string(KNFindFileSegments2(nullptr, &found, &failedPath) ? "set" : "(null)") +
             (failedPath == nullptr ? "(null)" : failedPath),
         "(null)(null)"},
        {"KNSegmentSetName", Take(KNSegmentSetName(nullptr)), "(null)"},
        {"KNSegmentProblemText", Take(KNSegmentProblemText(nullptr)), "(null)"},
        {"KNSegmentProblemText name", Take(KNSegmentProblemText(&noName)),
         "the set is incomplete: '' is missing"},
    };
    // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it; the call's
    // name tells which row failed.
    for (const Case &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.call;
    KNToLower(nullptr);
    KNToUpper(nullptr);
    KNReplaceChar2(nullptr, 'x', 'a');
    // The length claims five elements, so a loop bounded by the length alone would read through
    // the null array.
    KNUniquePArray(nullptr, 5);
    // Cleanup code in the tests relies on this, releasing a problem list that is null when nothing
    // was found.
    KNCallStdFree(nullptr);
}
