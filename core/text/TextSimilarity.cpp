#include "core/text/TextSimilarity.h"

#include <algorithm>

#include "core/text/AsciiText.h"

namespace {

struct SCandidate {
    size_t i;
    size_t j;
    double score;
};

size_t CommonPrefixNoCase(const std::wstring& a, const std::wstring& b)
{
    const size_t n = std::min(a.size(), b.size());
    size_t k = 0;
    while (k < n && EqualNoCaseCharW(a[k], b[k]))
        ++k;
    return k;
}

}  // namespace

void SplitWordsW(const std::wstring& text, std::vector<std::wstring>& words)
{
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !IsAlnumW(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && IsAlnumW(text[i]))
            ++i;
        if (i > start)
            words.emplace_back(text, start, i - start);
    }
}

double TextSimilarity(const std::wstring& a, const std::wstring& b)
{
    std::vector<std::wstring> wordsA;
    std::vector<std::wstring> wordsB;
    SplitWordsW(a, wordsA);
    SplitWordsW(b, wordsB);
    if (wordsA.empty() || wordsB.empty())
        return 0.0;

    std::vector<SCandidate> candidates;
    for (size_t i = 0; i < wordsA.size(); ++i) {
        for (size_t j = 0; j < wordsB.size(); ++j) {
            const size_t k = CommonPrefixNoCase(wordsA[i], wordsB[j]);
            if (k > 0) {
                const size_t longer = std::max(wordsA[i].size(), wordsB[j].size());
                candidates.push_back({i, j, static_cast<double>(k) / static_cast<double>(longer)});
            }
        }
    }
    // Stable, so that equal scores keep the order of the words.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SCandidate& x, const SCandidate& y) { return x.score > y.score; });

    std::vector<bool> takenA(wordsA.size(), false);
    std::vector<bool> takenB(wordsB.size(), false);
    size_t taken = 0;
    double sum = 0.0;
    for (const SCandidate& c : candidates) {
        if (takenA[c.i] || takenB[c.j])
            continue;
        takenA[c.i] = true;
        takenB[c.j] = true;
        ++taken;
        sum += c.score;
    }
    return static_cast<double>(taken) * sum / static_cast<double>(std::max(wordsA.size(), wordsB.size()));
}
