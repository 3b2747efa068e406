// A peer cannot make a link allocate beyond its limits: a frame claiming
// 4 GiB is refused before anything is reserved, and a small body that
// inflates past the message limit is dropped. Run on its own with the
// sanitizer's allocation cap (messaging/CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "messaging/tests/MessageReadersTestSupport.h"

namespace {

const std::string kNext = XmlMessage("<cvn:CaptureDeviceEvent cvn:Id=\"9\"/>");

}  // namespace

TEST(Labeled_MemoryBounds, AFrameClaimingFourGigabytesIsRefusedAndTheLinkReadsOn)
{
    const std::string claim("\x01\x2A\x53\xE8\xFF\xFF\xFF\xFF", 8);
    for (const std::string& bytes : {claim + Frame(kNext), claim + "garbage" + Frame(kNext)}) {
        const SReadOutcome outcome = FeedInPieces(bytes, {8});
        EXPECT_EQ(CountLogs(outcome, "Binary message too big!"), 1);
        EXPECT_EQ(outcome.calls, std::vector<std::string>{"HandleCaptureDeviceEvent id=9"});
        EXPECT_EQ(outcome.iDisconnects, 0);
    }
}

TEST(Labeled_MemoryBounds, TheBodyLimitIsASetting)
{
    const std::string body = XmlMessage("<cvn:CaptureDeviceStatus cvn:Id=\"1\"/>");
    SReaderSetup setup;
    setup.dwFrameBodyLimit = static_cast<uint32_t>(body.size());
    EXPECT_EQ(FeedInPieces(Frame(body) + Frame(kNext), {}, setup).calls.size(), 2u);
    setup.dwFrameBodyLimit = static_cast<uint32_t>(body.size() - 1);
    const SReadOutcome outcome = FeedInPieces(Frame(body) + Frame(kNext), {}, setup);
    EXPECT_EQ(CountLogs(outcome, "Binary message too big!"), 1);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"HandleCaptureDeviceEvent id=9"});
}

TEST(Labeled_MemoryBounds, ASmallBodyThatInflatesPastTheMessageLimitIsDropped)
{
    const std::string bomb = Deflate(std::string(2 << 20, '\0'));
    ASSERT_LT(bomb.size(), 10240u);
    const SReadOutcome outcome = FeedInPieces(Frame(bomb) + Frame(kNext), {});
    EXPECT_EQ(CountLogs(outcome, "Message decompression failure"), 1);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"HandleCaptureDeviceEvent id=9"});
    // A body just under the limit still inflates.
    const std::string fits = Deflate(XmlMessage(std::string(1000000, ' ')));
    EXPECT_EQ(FeedInPieces(Frame(fits) + Frame(kNext), {}).calls.size(), 1u);
}
