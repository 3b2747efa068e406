/*
 * Sends video and audio channel parameters through XML text and checks what comes out at either
 * end. WrittenText turns a parameter object into a UTF-8 document, ReadText parses such text back
 * into an object, and ChannelOutline flattens one channel element into a single string, so that
 * order, attributes and values are compared together. The round-trip tests write, read and write
 * again, while the reading tests feed hand-built fragments to the reader. The helpers build a new
 * document on every call, so no state passes from one test to the next.
 */
#include "records/device/ChannelParameters.h"

#include <gtest/gtest.h>

#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// A cvn:Message document with the channel written under its root.
template <typename TParameters>
std::string WrittenText(TParameters& parameters)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    parameters.WriteXML(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// Hands the root to ReadXML, which looks for the channel among its children, so the text needs an
// enclosing element and not a bare channel. The result is ReadXML's own.
template <typename TParameters>
bool ReadText(const std::string& text, TParameters& parameters)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    return parameters.ReadXML(root);
}

// Children in order, each with its text, and the attributes by name.
std::wstring ChannelOutline(const std::string& text, const wchar_t* wszElement)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement element = root.FindChild(wszElement);
    std::wstring outline;
    std::wstring attributes;
    element.GetAttributesTextWithoutNamespaces(attributes);
    // The attribute text brings its own leading space, and the bar marks where the children start.
    outline += attributes + L" |";
    // Both strings are reused for every child, so the outline relies on GetText emptying the value
    // when a child has no text. Otherwise cvn:ImageSize would repeat the Undefined of the codec
    // before it.
    std::wstring name;
    std::wstring value;
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        child.GetText(value);
        // Lists a child's text but not its attributes, so a width or height on cvn:ImageSize does
        // not show here.
        outline += L" " + name + L"=" + value;
    }
    return outline;
}

}  // namespace

TEST(ChannelParametersTest, DefaultVideoWritesEveryItem)
{
    SVideoChannelParameters source;
    const std::string text = WrittenText(source);
    // Unset items are still written: codec 0 has the name Undefined, and a size of 0 by 0 leaves
    // an empty cvn:ImageSize element in its place.
    EXPECT_EQ(ChannelOutline(text, L"cvn:VideoChannel"),
              L" cvn:Index=\"-1\" cvn:Rotation=\"0\" | cvn:Name= cvn:Bitrate=0 cvn:CompressionAlgorithm=Undefined "
              L"cvn:ImageSize= cvn:FrameRate=0 cvn:Deinterlace=False");
    // The target starts with values unlike the defaults, so the read has to overwrite them: 5
    // becomes -1 and true becomes false.
    SVideoChannelParameters target;
    target.Index = 5;
    target.Deinterlace = true;
    ASSERT_TRUE(ReadText(text, target));
    EXPECT_EQ(target.Index, -1);
    EXPECT_FALSE(target.Deinterlace);
    EXPECT_EQ(target.Name, L"");
}

TEST(ChannelParametersTest, VideoRoundTrip)
{
    SVideoChannelParameters source;
    // Markup characters and a non-ASCII letter survive only if escaping and the UTF-8 conversion
    // are both undone on reading.
    source.Name = L"Yard <east> & \u00E9";
    source.CompressionAlgorithm = 7;
    source.Index = 2;
    // A negative bitrate checks that the sign is kept.
    source.Bitrate = -1;
    source.Width = 1920;
    source.Height = 1080;
    source.FrameRate = 30;
    source.Rotation = 2;
    source.Deinterlace = true;
    const std::string text = WrittenText(source);
    SVideoChannelParameters target;
    ASSERT_TRUE(ReadText(text, target));
    EXPECT_EQ(target.Name, source.Name);
    EXPECT_EQ(target.CompressionAlgorithm, 7);
    EXPECT_EQ(target.Index, 2);
    EXPECT_EQ(target.Bitrate, -1);
    EXPECT_EQ(target.Width, 1920);
    EXPECT_EQ(target.Height, 1080);
    EXPECT_EQ(target.FrameRate, 30);
    EXPECT_EQ(target.Rotation, 2);
    EXPECT_TRUE(target.Deinterlace);
    // Comparing the whole document also catches a change in an item that the field checks above
    // might not cover.
    EXPECT_EQ(WrittenText(target), text);
}

TEST(ChannelParametersTest, AudioRoundTripAndOrder)
{
    SAudioChannelParameters source;
    source.Name = L"mic";
    source.CompressionAlgorithm = 2;
    source.Index = 0;
    source.Bitrate = 64000;
    source.SampleRate = 8000;
    source.NumberOfChannels = 1;
    source.ChannelSampleSize = 16;
    const std::string text = WrittenText(source);
    // Code 2 comes out as PCMU, although the reader takes G711 for the same code. The audio
    // element carries an index but no rotation.
    EXPECT_EQ(ChannelOutline(text, L"cvn:AudioChannel"),
              L" cvn:Index=\"0\" | cvn:Name=mic cvn:Bitrate=64000 cvn:CompressionAlgorithm=PCMU cvn:SampleRate=8000 "
              L"cvn:NumberOfChannels=1 cvn:ChannelSampleSize=16");
    // The fields are compared through a second writing. An item lost in reading would show in that
    // text wherever its value differs from the default.
    SAudioChannelParameters target;
    ASSERT_TRUE(ReadText(text, target));
    EXPECT_EQ(WrittenText(target), text);
}

TEST(ChannelParametersTest, CodecWithoutRowIsNotWritten)
{
    SVideoChannelParameters source;
    // Code 3 has no name to write, unlike code 0, so the element is left out altogether. The code
    // is therefore lost in a round trip, and the fresh target ends at 0.
    source.CompressionAlgorithm = 3;
    const std::string text = WrittenText(source);
    EXPECT_EQ(text.find("CompressionAlgorithm"), std::string::npos) << text;
    SVideoChannelParameters target;
    ASSERT_TRUE(ReadText(text, target));
    EXPECT_EQ(target.CompressionAlgorithm, 0);
}

TEST(ChannelParametersTest, ReadingRules)
{
    // The XML inside one video channel, then the values expected after reading it into a fresh
    // target.
    struct SCase {
        const char* szInner;
        int32_t iCodec;
        bool bDeinterlace;
        int32_t iWidth;
        int32_t iHeight;
    };
    // Codec names match by exact case, so PCMU gives 2 and pcmu gives 0. For Deinterlace the word
    // yes counts as true but the digit 1 does not. A size with one attribute sets that side and
    // leaves the other at 0.
    const SCase cases[] = {
        {"<cvn:CompressionAlgorithm>G711</cvn:CompressionAlgorithm>", 2, false, 0, 0},
        {"<cvn:CompressionAlgorithm>PCMU</cvn:CompressionAlgorithm>", 2, false, 0, 0},
        {"<cvn:CompressionAlgorithm>pcmu</cvn:CompressionAlgorithm>", 0, false, 0, 0},
        {"<cvn:Deinterlace>yes</cvn:Deinterlace>", 0, true, 0, 0},
        {"<cvn:Deinterlace>1</cvn:Deinterlace>", 0, false, 0, 0},
        {"<cvn:ImageSize/>", 0, false, 0, 0},
        {"<cvn:ImageSize cvn:Width=\"320\"/>", 0, false, 320, 0},
        // Only the image size child carries the size.
        {"<cvn:Width>320</cvn:Width>", 0, false, 0, 0},
    };
    for (const SCase& c : cases) {
        SVideoChannelParameters target;
        ASSERT_TRUE(ReadText(MessageFixture(std::string("<cvn:VideoChannel>") + c.szInner + "</cvn:VideoChannel>"), target))
            << c.szInner;
        EXPECT_EQ(target.CompressionAlgorithm, c.iCodec) << c.szInner;
        EXPECT_EQ(target.Deinterlace, c.bDeinterlace) << c.szInner;
        EXPECT_EQ(target.Width, c.iWidth) << c.szInner;
        EXPECT_EQ(target.Height, c.iHeight) << c.szInner;
        // None of the cases gives an index attribute, so the result is -1 throughout.
        EXPECT_EQ(target.Index, -1) << c.szInner;
    }
}

TEST(ChannelParametersTest, ReaderTakesTheFirstChannelOfTheParent)
{
    const std::string text = MessageFixture(
        "<cvn:VideoChannel cvn:Index=\"1\"/><cvn:VideoChannel cvn:Index=\"2\"/>");
    SVideoChannelParameters video;
    ASSERT_TRUE(ReadText(text, video));
    EXPECT_EQ(video.Index, 1);

    // The text has video channels but no audio channel. The reader then returns false and leaves
    // the object as it was, which the two values set beforehand show.
    SAudioChannelParameters audio;
    audio.Name = L"kept";
    audio.SampleRate = 11025;
    EXPECT_FALSE(ReadText(text, audio));
    EXPECT_EQ(audio.Name, L"kept");
    EXPECT_EQ(audio.SampleRate, 11025);
}

TEST(Interop_xmllint, ChannelParametersAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    SVideoChannelParameters video;
    // These are the five characters for which XML predefines entities, so the name is the hardest
    // plain text for the writer to escape.
    video.Name = L"<&>\"'";
    SAudioChannelParameters audio;
    ExpectXmllintAccepts(WrittenText(video));
    ExpectXmllintAccepts(WrittenText(audio));
}
