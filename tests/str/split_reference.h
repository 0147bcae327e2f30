// The splitting rule step by step, as plainly as it reads: search, take the non-empty piece
// before the match, resume one byte past where the match began. Tests and the fuzz target
// compare KNSplit with it.
#pragma once

#include <string>
#include <vector>

namespace kn_test {

inline std::vector<std::string> SplitStepByStep(const std::string &text, const std::string &delim) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find(delim); at != std::string::npos; at = text.find(delim, start)) {
        if (start < at)
            pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace kn_test
