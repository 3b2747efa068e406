// Copy, merge and destruction recurse once per level; the parser's depth
// limit keeps them inside the 100000-byte stacks of the system's threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/SimpleThread.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLTextParser.h"
#include "testing/StackUse.h"

namespace {

constexpr size_t kReleaseStackSize = 100000;

std::string NestedLevels(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<cvn:Level cvn:Depth=\"" + std::to_string(i) + "\">";
    text += "<cvn:Leaf/>";
    for (int i = 0; i < depth; ++i)
        text += "</cvn:Level>";
    return text;
}

// A text of 1 MiB that opens elements and never closes them.
std::string DeepMebibyte()
{
    std::string text;
    text.reserve(1 << 20);
    while (text.size() + 3 <= (1 << 20))
        text += "<a>";
    return text;
}

struct SNestingResults {
    bool bAtLimitParsed = false;
    bool bPastLimitParsed = true;
    bool bDeepMebibyteParsed = true;
    bool bClosedMebibyteParsed = true;
    size_t copyLength = 0;
    size_t mergeLength = 0;
};

// What runs on the small stack: everything that recurses, at the deepest
// level a text can reach.
void RunAtTheLimit(SNestingResults& results)
{
    const std::string atLimit = NestedLevels(kXMLMaxNestingDepth - 1);  // the leaf is the last level
    const std::string pastLimit = NestedLevels(kXMLMaxNestingDepth);
    const std::string deep = DeepMebibyte();
    std::string closed = deep.substr(0, deep.size() / 7 * 3);
    for (size_t i = closed.size() / 3; i > 0; --i)
        closed += "</a>";
    {
        CXMLDocument document;
        results.bAtLimitParsed = document.LoadFromText(atLimit.data(), static_cast<int32_t>(atLimit.size())).IsValid();
        results.bPastLimitParsed =
            document.LoadFromText(pastLimit.data(), static_cast<int32_t>(pastLimit.size())).IsValid();
        results.bDeepMebibyteParsed = document.LoadFromText(deep.data(), static_cast<int32_t>(deep.size())).IsValid();
        results.bClosedMebibyteParsed =
            document.LoadFromText(closed.data(), static_cast<int32_t>(closed.size())).IsValid();

        CXMLDocument copy;
        copy.CreateRootElement(L"cvn:Log", L"urn:corvane:cvn").AppendCopy(document.GetRootElement());
        std::string text;
        copy.ToUTF8Text(text);
        results.copyLength = text.size();

        CXMLDocument merged;
        merged.CreateRootElement(L"cvn:Level", nullptr).Merge(document.GetRootElement());
        merged.GetRootElement().Merge(document.GetRootElement());
        merged.ToUTF8Text(text);
        results.mergeLength = text.size();
    }  // three deep trees destroyed here
}

class CNestingThread : public CSimpleThread {
public:
    int ThreadMain(uintptr_t) override
    {
        RunAtTheLimit(results);
        return 0;
    }
    SNestingResults results;
};

void ExpectResults(const SNestingResults& results)
{
    EXPECT_TRUE(results.bAtLimitParsed);
    EXPECT_FALSE(results.bPastLimitParsed);
    EXPECT_FALSE(results.bDeepMebibyteParsed);
    EXPECT_FALSE(results.bClosedMebibyteParsed);
    const size_t expected = NestedLevels(kXMLMaxNestingDepth - 1).size();
    EXPECT_EQ(results.copyLength, expected + std::strlen("<cvn:Log xmlns:cvn=\"urn:corvane:cvn\"></cvn:Log>"));
    EXPECT_EQ(results.mergeLength, expected);
}

} // namespace

TEST(XMLNesting, DeepTextsFailCleanlyOnASimpleThread)
{
    CNestingThread thread;
    ASSERT_TRUE(thread.Start("XML nesting", 0));
    ASSERT_TRUE(thread.Join());
    ExpectResults(thread.results);
}

// The same work on a stack of exactly the release size, in every build
// (sanitizer builds give named threads far larger stacks): it must use well
// under half of it, leaving the rest to the callers.
TEST(XMLNesting, WorkAtTheLimitUsesLessThanHalfOfAReleaseStack)
{
    SNestingResults results;
    const size_t used = MeasuredStackUse(kReleaseStackSize, [&results] { RunAtTheLimit(results); });
    ExpectResults(results);
    std::printf("stack used at the nesting limit of %d: %zu of %zu bytes\n", kXMLMaxNestingDepth, used,
                kReleaseStackSize);
    EXPECT_LT(used, kReleaseStackSize / 2);
}
