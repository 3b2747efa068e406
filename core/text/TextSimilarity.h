#pragma once
// Word-based similarity of names, for matching device names to search texts.
#include <string>
#include <vector>

// Appends every maximal run of ASCII letters and digits; any other unit
// separates words.
void SplitWordsW(const std::wstring& text, std::vector<std::wstring>& words);

// Word pairs score their common prefix (ASCII case folded) over the longer
// word's length; the best pairs are taken greedily, each word at most once,
// and the result is (pairs taken) x (sum of their scores) / (larger word
// count). 0.0 when either text has no word; 1.0 for one identical word, and
// more for several matching words, so callers compare with their own
// threshold.
double TextSimilarity(const std::wstring& a, const std::wstring& b);
