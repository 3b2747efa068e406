/*
 * Checks reading and writing of URL parameter text. FromBuffer splits at '&' and at the first '=',
 * decodes both sides and keeps the first value of a name; ToString appends the pairs in byte order
 * of their names, encoded again. Most tests compare the written text, so reading and writing are
 * checked together. The later ones cut the text at every offset and feed very large or repetitive
 * input.
 */
#include "core/digest/URLParametersMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"

namespace {

// Gives the normal form of a text: duplicates and nameless parts gone, names sorted, escapes in
// upper case.
std::string Parse(const std::string& text)
{
    CURLParametersMap map;
    map.FromBuffer(text.data(), text.size());
    std::string out;
    map.ToString(out);
    return out;
}

} // namespace

TEST(URLParametersMap, ReadsParameterText)
{
    // A '%' without two hex digits after it stays as it is. In "%%41" the first one is followed by
    // "%4" and is kept, then %41 becomes A, and the value "%A" is written as %25A.
    const struct {
        std::string text;
        const char* pairs;
    } cases[] = {
        {"a=1&b=2&a=3", "a=1&b=2"},
        {"x=&=y&z&&w=1=2", "w=1%3D2&x="},
        {"n%20m=a+b%2Fc", "n%20m=a%20b/c"},
        {"a=1&", "a=1"},
        {"&&&", ""},
        {"=", ""},
        {"==&=&=a", ""},
        {"%", ""},
        {"%=%", "%25=%25"},
        {"a=%&b=%4&c=%zz&d=%%41", "a=%25&b=%254&c=%25zz&d=%25A"},
        {"+=+", "%20=%20"},
        {"k=%00v", "k=%00v"},
        {std::string("n\0=1", 4), "n%00=1"},
        {"B=1&a=2&%FF=3&0=4", "0=4&B=1&a=2&%FF=3"},  // byte order of the names
        {"q=\xc3\xbc&r=%C3%BC", "q=%C3%BC&r=%C3%BC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.text), c.pairs) << c.text;

    CURLParametersMap map;
    map.FromBuffer("n%20m=a+b%2Fc", 13);
    std::string value;
    EXPECT_TRUE(map.GetValue("n m", value));
    EXPECT_EQ(value, "a b/c");
    // Neither a zero length nor a null pointer adds a pair.
    map.FromBuffer("x=1", 0);
    map.FromBuffer(nullptr, 3);
    EXPECT_FALSE(map.GetValue("x", value));
    map.FromBuffer("n+m=other&x=%2312", 17);  // adds; "n m" keeps its value
    EXPECT_TRUE(map.GetValue("n m", value));
    EXPECT_EQ(value, "a b/c");
    // %23 decodes to '#', so the stored value is "#12", which GetIntValue reads as hexadecimal:
    // 18.
    EXPECT_EQ(map.GetIntValue("x", 0), 0x12);
}

TEST(URLParametersMap, WritesParameterText)
{
    CURLParametersMap map;
    std::string out = "keep";
    // An empty map appends nothing and leaves the string as it was.
    map.ToString(out);
    EXPECT_EQ(out, "keep");

    map.FromBuffer("b=x+y&a=1", 9);
    // ToString appends, so a caller can put the path and '?' in front first.
    out = "path?";
    map.ToString(out);
    EXPECT_EQ(out, "path?a=1&b=x%20y");
    // The map is not changed by writing.
    std::string value;
    EXPECT_TRUE(map.GetValue("b", value));
    EXPECT_EQ(value, "x y");

    // Every byte value survives writing and reading back.
    const std::string bytes = AllByteValues();
    std::string encodedBytes;
    for (unsigned char ch : bytes) {
        static const char kDigits[] = "0123456789ABCDEF";
        // Escapes each byte by hand, high digit first: 0x2F becomes %2F. The input thus doesn't
        // rely on the encoder under test.
        encodedBytes += {'%', kDigits[ch >> 4], kDigits[ch & 15]};
    }
    // The same bytes serve once as a value and once as a name, so zero bytes, '&' and '=' must
    // survive on both sides.
    const std::string text = "n=" + encodedBytes + "&" + encodedBytes + "=v";
    CURLParametersMap all;
    all.FromBuffer(text.data(), text.size());
    std::string written;
    all.ToString(written);
    CURLParametersMap back;
    back.FromBuffer(written.data(), written.size());
    EXPECT_TRUE(back.GetValue("n", value));
    EXPECT_EQ(value, bytes);
    EXPECT_TRUE(back.GetValue(bytes, value));
    EXPECT_EQ(value, "v");
    std::string again;
    back.ToString(again);
    // Writing the map that was read back gives the same text again.
    EXPECT_EQ(again, written);
}

TEST(URLParametersMap, ParameterTextCutAtEveryOffset)
{
    // Mixes escapes, duplicates, empty names and values and broken escapes, so that cuts also land
    // inside an escape.
    const std::string text = "user=J%C3%B6rg+M&x=&=y&z&&w=1=2&page=%2312&user=other&%zz=%4&end";
    const std::string whole = Parse(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        // An exact-sized copy, so a read past the length is caught.
        std::unique_ptr<char[]> exact(new char[cut + 1]);
        text.copy(exact.get(), cut);
        CURLParametersMap map;
        map.FromBuffer(exact.get(), cut);
        std::string out;
        map.ToString(out);
        EXPECT_EQ(out, Parse(text.substr(0, cut))) << cut;
        // Two parts split at a '&' give the pairs of the whole.
        if (cut < text.size() && text[cut] == '&') {
            CURLParametersMap split;
            split.FromBuffer(text.data(), cut);
            split.FromBuffer(text.data() + cut + 1, text.size() - cut - 1);
            std::string splitOut;
            split.ToString(splitOut);
            EXPECT_EQ(splitOut, whole) << cut;
        }
    }
}

TEST(URLParametersMap, HostileTextNeverBreaksIt)
{
    // The long runs of one character test huge numbers of empty parts and broken escapes. This
    // loop checks no result; the calls only have to return.
    std::vector<std::string> texts = {
        std::string(1 << 20, '&'),
        std::string(1 << 20, '='),
        std::string(1 << 20, '%'),
        "a=" + std::string(1 << 20, '9'),
        AllByteValues() + AllByteValues(),
    };
    std::string many;
    // 20000 pairs over 5000 names: k4999 gets 4999, 9999, 14999 and 19999.
    for (int i = 0; i < 20000; ++i)
        many += "k" + std::to_string(i % 5000) + "=" + std::to_string(i) + "&";
    texts.push_back(many);
    for (const std::string& text : texts) {
        CURLParametersMap map;
        map.FromBuffer(text.data(), text.size());
        // The cookie reader gets the same text, on top of the pairs already stored.
        map.FromCookieHeader(text.data(), text.size());
        std::string out;
        map.ToString(out);
        (void)map.GetIntValue("a", 0);
    }
    CURLParametersMap map;
    map.FromBuffer(many.data(), many.size());
    EXPECT_EQ(map.GetIntValue("k4999", -1), 4999);  // the first of four
    std::string huge = "a=" + std::string(1 << 20, '9');
    map.FromBuffer(huge.data(), huge.size());
    // About a million nines must clamp to INT_MAX.
    EXPECT_EQ(map.GetIntValue("a", 0), INT_MAX);
}
