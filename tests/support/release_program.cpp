// A small program in two releases, for the deltas of real executables: the second has one
// function more near the start of its code, and one text changed, so that the code after it
// moves as in a real release. It counts the words of its arguments.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if KOLBRIN_RELEASE_PROGRAM >= 2
// New in the second release: words folded to lower case before they are counted.
__attribute__((noinline)) std::string folded(std::string word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return word;
}
#else
__attribute__((noinline)) std::string folded(std::string word) {
    return word;
}
#endif

__attribute__((noinline)) std::map<std::string, int> counted(const std::vector<std::string>& texts) {
    std::map<std::string, int> counts;
    for (const std::string& text : texts) {
        std::istringstream in(text);
        for (std::string word; in >> word;)
            ++counts[folded(word)];
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> texts(argv + 1, argv + argc);
    const auto counts = counted(texts);
    std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
#if KOLBRIN_RELEASE_PROGRAM >= 2
    std::printf("Wörter, die häufigsten zuerst:\n");
#else
    std::printf("Wörter:\n");
#endif
    for (const auto& [word, count] : sorted)
        std::printf("%6d %s\n", count, word.c_str());
    return 0;
}
