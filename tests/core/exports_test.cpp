// The library's dynamic symbol table must define exactly the functions the header declares, and
// the header, read as the manual, keeps to 100 columns.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> DeclaredFunctions() {
    std::ifstream header(KN_HEADER_FILE);
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();
    // Each declaration reads "KN_API <type> KNName(": the name is the word before the '('.
    std::set<std::string> names;
    for (size_t at = source.find("KN_API "); at != std::string::npos;
         at = source.find("KN_API ", at + 1)) {
        size_t end = source.find('(', at);
        while (end > at && source[end - 1] == ' ')
            --end;
        size_t begin = end;
        while (begin > at && (std::isalnum(static_cast<unsigned char>(source[begin - 1])) ||
                              source[begin - 1] == '_'))
            --begin;
        const std::string name = source.substr(begin, end - begin);
        if (name.rfind("KN", 0) == 0)  // not the macro's own definition
            names.insert(name);
    }
    return names;
}

// Every symbol the shared object defines for the dynamic linker, as nm reports it.
std::set<std::string> DefinedDynamicSymbols() {
    std::set<std::string> names;
    const std::string command = std::string("nm -D --defined-only '") + KN_LIBRARY_FILE + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[4096];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty())  // no address column: "T name"
            name = type;
        names.insert(name.substr(0, name.find('@')));
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

}  // namespace

TEST(Exports, DynamicSymbolsAreExactlyTheDeclaredFunctions) {
    const std::set<std::string> declared = DeclaredFunctions();
    ASSERT_GE(declared.size(), 3u);
    EXPECT_EQ(DefinedDynamicSymbols(), declared);
}

// The header is read in terminals and man pages; a longer line wraps there.
TEST(Header, EveryLineFitsInOneHundredColumns) {
    std::ifstream header(KN_HEADER_FILE);
    ASSERT_TRUE(header.is_open()) << KN_HEADER_FILE;
    std::string line;
    for (int number = 1; std::getline(header, line); ++number) {
        size_t columns = 0;  // characters of UTF-8: every byte but the continuation bytes
        for (const char c : line)
            columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        EXPECT_LE(columns, 100u) << "line " << number << ": " << line;
    }
}
