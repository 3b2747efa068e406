/*
 * Checks how the map shares one stream among the targets of a key and when it lets the stream go.
 * A key is device, channel type and channel number; connecting creates its stream or joins the
 * existing one, and the stream leaves with its last target, or earlier through a device event, a
 * device status or an explicit removal. The fixture puts the map on a fake relay and offers
 * messaging links over in-memory connections, so the commands the map sends to a device can be
 * read back as XML. Keep the teardown order of device links, map, links and relay, as the later
 * ones are still used while the earlier ones go.
 */
#include "streams/MediaStreamsMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/tests/LinkTestSupport.h"
#include "streams/tests/StreamTestSupport.h"

namespace {

// The two belong to different sets of a stream, so on a fresh stream each of them is the first of
// its set.
constexpr SMediaStreamTarget kLocal{STREAM_TARGET_LOCAL, 1};
constexpr SMediaStreamTarget kRemote{STREAM_TARGET_REMOTE, 4};

SMediaStreamKey Video(int32_t iChannel)
{
    return SMediaStreamKey{7, 1, iChannel};
}

// The status is for device 7, the device of Video(). A channel's number is its position in the
// vector, so channel 3 needs a count of at least 4.
CCaptureDeviceStatus StatusWithChannels(int iVideo, int iAudio)
{
    CCaptureDeviceStatus status;
    status.DeviceID = 7;
    status.VideoChannels.resize(static_cast<size_t>(iVideo));
    status.AudioChannels.resize(static_cast<size_t>(iAudio));
    return status;
}

// The capture-device commands in the messages a link sent.
std::vector<SCaptureDeviceCommand> CommandsIn(const std::string& output)
{
    // Cuts the output after each closing message tag and parses the pieces one by one; text behind
    // the last tag is ignored. A piece that can't be parsed fails the test and is left out of the
    // result, and the loop still moves on because the step sits in the for header.
    std::vector<SCaptureDeviceCommand> commands;
    const std::string end = "</cvn:Message>";
    size_t start = 0;
    for (size_t stop; (stop = output.find(end, start)) != std::string::npos; start = stop + end.size()) {
        const std::string text = output.substr(start, stop + end.size() - start);
        CXMLDocument document;
        CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
        // EXPECT and not ASSERT, which returns without a value and so can't be used in a function
        // that returns a vector.
        EXPECT_TRUE(root.IsValid()) << text;
        if (!root.IsValid())
            continue;
        CXMLElement element = root.FindChild(L"cvn:CaptureDeviceCommand");
        EXPECT_TRUE(element.IsValid()) << text;
        SCaptureDeviceCommand command;
        if (element.IsValid() && command.ReadXML(element))
            commands.push_back(command);
    }
    return commands;
}

class MediaStreamsMapTest : public StreamFixture {
protected:
    void SetUp() override
    {
        // Comes first because the map and the links are both built on m_pRelay.
        StreamFixture::SetUp();
        m_pMap = std::make_unique<CMediaStreamsMap>(m_pRelay.get());
        m_pLinks = std::make_unique<CTestLinks>(*m_pRelay);
    }
    void TearDown() override
    {
        // The device links go before the connections under them.
        if (CCaptureDeviceChannel* pDevice = m_pRelay->DeviceChannel(7))
            pDevice->Connections().ReleaseAll();
        // The destructor of CTestLinks still calls the relay to abort its schedulers, so it has to
        // run before the base class tears down.
        m_pMap.reset();
        m_pLinks.reset();
        StreamFixture::TearDown();
    }
    // holder gives up its reference on return, so the pointer is good only as long as the map
    // keeps the stream, that is while a target stays connected.
    CMediaStream* Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target, bool& bCreated,
                          bool& bFirstOfSet)
    {
        CStickyPtr<CMediaStream> holder;
        return m_pMap->Connect(key, target, &m_logger, 3000000, holder, bCreated, bFirstOfSet);
    }
    // For tests that don't need the stream or the flags. It returns void because ASSERT_NE demands
    // that, and a failure here does not by itself stop the calling test.
    void Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target = kRemote)
    {
        bool bCreated = false;
        bool bFirst = false;
        ASSERT_NE(Connect(key, target, bCreated, bFirst), nullptr);
    }
    bool Has(const SMediaStreamKey& key)
    {
        CStickyPtr<CMediaStream> holder;
        return m_pMap->GetMediaStream(key, holder) != nullptr;
    }

    std::unique_ptr<CMediaStreamsMap> m_pMap;
    std::unique_ptr<CTestLinks> m_pLinks;
};

}  // namespace

// bFirstOfSet is told for each set and not for the stream: local 1 and remote 4 both get true,
// remote 5 gets false. Three targets end on one stream.
TEST_F(MediaStreamsMapTest, TwoTargetsOnOneKeyShareOneStream)
{
    bool bCreated = false;
    bool bFirstOfSet = false;
    CMediaStream* pFirst = Connect(Video(0), kLocal, bCreated, bFirstOfSet);
    EXPECT_TRUE(bCreated);
    EXPECT_TRUE(bFirstOfSet);
    CMediaStream* pSecond = Connect(Video(0), kRemote, bCreated, bFirstOfSet);
    EXPECT_EQ(pSecond, pFirst);
    EXPECT_FALSE(bCreated);
    EXPECT_TRUE(bFirstOfSet);
    Connect(Video(0), SMediaStreamTarget{STREAM_TARGET_REMOTE, 5}, bCreated, bFirstOfSet);
    EXPECT_FALSE(bFirstOfSet);
    EXPECT_EQ(m_pMap->GetCount(), 1);
    EXPECT_EQ(pFirst->GetTargetsCount(), 3);
    EXPECT_EQ(pFirst->GetKey(), Video(0));
}

// Removes targets one at a time and follows the two flags. An unknown target changes nothing, the
// local one empties its set but leaves the stream, and the remote one takes the stream and its
// kept packets along. pStream must not be used after that.
TEST_F(MediaStreamsMapTest, TheLastTargetOutErasesTheStreamAndReturnsItsKeptPackets)
{
    bool bCreated = false;
    bool bFirst = false;
    CMediaStream* pStream = Connect(Video(0), kLocal, bCreated, bFirst);
    Connect(Video(0), kRemote, bCreated, bFirst);
    CFakeMediaPacketLink link;
    for (uint32_t n = 0; n < 5; ++n)
        m_pRelay->ReplayNumber(pStream, n, 1000000 + n * 1000, &link);
    // Makes sure that packets are kept at all, or the zero expected further down would prove
    // nothing.
    ASSERT_GT(m_pRelay->ReservedCount(), 0);

    // Starts as true so that the false expected after the unknown target must have been written by
    // the call.
    bool bNoTargetLeft = true;
    bool bSetEmpty = false;
    m_pMap->DisconnectStreamTarget(Video(0), SMediaStreamTarget{STREAM_TARGET_REMOTE, 99}, bNoTargetLeft, bSetEmpty);
    EXPECT_FALSE(bNoTargetLeft);
    m_pMap->DisconnectStreamTarget(Video(0), kLocal, bNoTargetLeft, bSetEmpty);
    EXPECT_FALSE(bNoTargetLeft);
    EXPECT_TRUE(bSetEmpty);
    EXPECT_TRUE(Has(Video(0)));
    m_pMap->DisconnectStreamTarget(Video(0), kRemote, bNoTargetLeft, bSetEmpty);
    EXPECT_TRUE(bNoTargetLeft);
    EXPECT_FALSE(Has(Video(0)));
    EXPECT_EQ(m_pRelay->ReservedCount(), 0);
    EXPECT_EQ(m_pRelay->CheckPoolInvariant(), "");
    EXPECT_EQ(m_pRelay->CheckAllAvailable(), "");
    // An absent key reports the stream gone.
    m_pMap->DisconnectStreamTarget(Video(0), kRemote, bNoTargetLeft, bSetEmpty);
    EXPECT_TRUE(bNoTargetLeft);
}

// Three streams of different types sit on channel 2 of device 7. Value 1 removes nothing, nor does
// a disconnect event; after that each disabling event takes the stream of its own type, and the
// count goes 3, 2, 1, 0.
TEST_F(MediaStreamsMapTest, ChannelEventsWithValueZeroTakeTheirStreamAway)
{
    Connect(Video(2));
    Connect(SMediaStreamKey{7, 2, 2});
    Connect(SMediaStreamKey{7, 13, 2});
    struct SCase {
        ECaptureDeviceEventType type;
        int64_t llValue;
        SMediaStreamKey gone;
    };
    const SCase cases[] = {
        {CaptureDeviceEventVideoChannelEnabled, 1, {}},
        {CaptureDeviceEventDeviceDisconnected, 0, {}},
        {CaptureDeviceEventVideoChannelEnabled, 0, Video(2)},
        {CaptureDeviceEventAudioChannelEnabled, 0, SMediaStreamKey{7, 2, 2}},
        {CaptureDeviceEventSerialPortEnable, 0, SMediaStreamKey{7, 13, 2}},
    };
    int iLeft = 3;
    for (const SCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        SCaptureDeviceEvent event;
        event.m_eType = c.type;
        event.m_iDeviceID = 7;
        event.m_iIndex = 2;
        event.m_llValue = c.llValue;
        m_pMap->AcceptCaptureDeviceEvent(event);
        // Device 0 is the empty key of the cases in which no stream should go.
        if (c.gone.iDeviceID != 0) {
            --iLeft;
            EXPECT_FALSE(Has(c.gone));
        }
        EXPECT_EQ(m_pMap->GetCount(), iLeft);
    }
}

TEST_F(MediaStreamsMapTest, AStatusWithAChannelDisabledRemovesItsStreamWhileViewersAreConnected)
{
    Connect(Video(1));
    Connect(Video(2));
    Connect(SMediaStreamKey{8, 1, 2});
    CCaptureDeviceStatus status = StatusWithChannels(3, 0);
    // Only channel 2 of device 7 is switched off. Channel 1 keeps its stream, and so does channel
    // 2 of device 8, which the status does not speak for.
    status.VideoChannels[2].Enable = false;
    m_pMap->AcceptCaptureDeviceStatus(status, *m_pRelay, false);
    EXPECT_TRUE(Has(Video(1)));
    EXPECT_FALSE(Has(Video(2)));
    EXPECT_TRUE(Has(SMediaStreamKey{8, 1, 2}));
}

TEST_F(MediaStreamsMapTest, ReRequestSendsOneMultipleChannelsCommandToTheDefaultLink)
{
    m_pRelay->AddConnectedDevice(7);
    CCaptureDeviceChannel* pDevice = m_pRelay->DeviceChannel(7);
    // Connection(i) counts in the order of Add, so the link numbered 1 writes to Connection(0) and
    // the link numbered 2 to Connection(1).
    pDevice->AddConnection(m_pLinks->Add(false, 1));
    pDevice->AddConnection(m_pLinks->Add(false, 2));
    Connect(Video(0));
    Connect(Video(3));

    // Without re-request nothing is sent.
    m_pMap->AcceptCaptureDeviceStatus(StatusWithChannels(4, 1), *m_pRelay, false);
    EXPECT_EQ(m_pLinks->Connection(0).TakeOutput(), "");

    m_pMap->AcceptCaptureDeviceStatus(StatusWithChannels(4, 1), *m_pRelay, true);
    const std::string output = m_pLinks->Connection(0).TakeOutput();
    const std::vector<SCaptureDeviceCommand> commands = CommandsIn(output);
    ASSERT_EQ(commands.size(), 1u) << output;
    EXPECT_EQ(commands[0].m_eType, CaptureDeviceCommandStartStreamingMultipleChannels);
    EXPECT_EQ(commands[0].m_iDeviceID, 7);
    EXPECT_EQ(commands[0].m_iMediaType, 1);
    // Both streams go into one command, listed by channel number, and the second link stays
    // silent.
    EXPECT_EQ(commands[0].m_indices, (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(m_pLinks->Connection(1).TakeOutput(), "");
}

TEST_F(MediaStreamsMapTest, DisconnectingATargetEverywhereListsTheStreamsThatWent)
{
    Connect(Video(0), kRemote);
    Connect(Video(1), kRemote);
    Connect(Video(1), kLocal);
    Connect(SMediaStreamKey{8, 1, 0}, kRemote);
    // Starts with a key that was never connected, to show that the call replaces the list instead
    // of adding to it.
    std::vector<SMediaStreamKey> removed{Video(9)};
    m_pMap->DisconnectTargetDevice(kRemote, 7, removed);
    // Channel 1 of device 7 loses its remote target too, but stays because of the local one and is
    // therefore not listed.
    EXPECT_EQ(removed, (std::vector<SMediaStreamKey>{Video(0)}));
    EXPECT_TRUE(Has(SMediaStreamKey{8, 1, 0}));
    // The same without a device: device 8's stream had just this target, so now it goes as well.
    m_pMap->DisconnectTargets(kRemote, removed);
    EXPECT_EQ(removed, (std::vector<SMediaStreamKey>{SMediaStreamKey{8, 1, 0}}));
    std::vector<SMediaStreamKey> keys;
    EXPECT_EQ(m_pMap->GetDeviceStreams(7, keys), 1);
    EXPECT_EQ(m_pMap->RemoveStream(Video(1)), 1);
    EXPECT_EQ(m_pMap->RemoveStream(Video(1)), 0);
    Connect(Video(4));
    m_pMap->DisconnectDevice(7);
    EXPECT_EQ(m_pMap->GetCount(), 0);
}

// Takes the full text once, then asks again with every buffer size from 1 to its length. Each
// answer must be a prefix of the full text, closed by a null, with nothing written past the given
// size.
TEST_F(MediaStreamsMapTest, TheStatusTextStopsCleanlyOnAFullBuffer)
{
    Connect(Video(0));
    Connect(Video(1));
    char full[8192];
    const int iFull = m_pMap->ReportStatus(full, sizeof(full));
    const std::string text(full, static_cast<size_t>(iFull));
    ASSERT_EQ(text.find("Stm dev=7 cht=1 ch=0 "), 0u);
    const size_t firstLine = text.find("\r\n") + 2;
    ASSERT_NE(text.find("Stm dev=7 cht=1 ch=1 ", firstLine), std::string::npos);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");

    // The last size equals the text's length and is still one short, because the null needs a
    // byte; so iUsed stays below iSize in every round.
    for (int iSize = 1; iSize <= iFull; ++iSize) {
        // The byte beyond the size given to ReportStatus is a marker: if '#' changes, the call
        // wrote too far.
        std::vector<char> buffer(static_cast<size_t>(iSize) + 1, '#');
        const int iUsed = m_pMap->ReportStatus(buffer.data(), iSize);
        ASSERT_GE(iUsed, 0);
        ASSERT_LT(iUsed, iSize);
        EXPECT_EQ(buffer[static_cast<size_t>(iUsed)], '\0');
        EXPECT_EQ(buffer[static_cast<size_t>(iSize)], '#');
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(iUsed)), text.substr(0, static_cast<size_t>(iUsed)));
    }
}
