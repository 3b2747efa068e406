/*
 * Exercises a capture device's channel through its public calls, with a fake relay, test links and
 * a logger that counts messages. The cases cover the choice and removal of links, the device clock
 * (estimated from packets or synchronised through NTP pairs), latency reports, connection events,
 * recordings and traffic totals. Records reach the channel either directly or by being written to
 * XML and read back, as they would arrive in a message. Clock and latency values are in
 * microseconds, and expected numbers are worked out by hand, except for one offset that Python
 * computes.
 */
#include "streams/CaptureDeviceChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/history/EventsHistory.h"
#include "records/messages/MonitorMessage.h"
#include "streams/GlobalTimeReference.h"
#include "streams/tests/LinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// A time reference with values set by the test. Release counts down without deleting, so the
// object can live on the stack and a test can check that the channel gave back every reference it
// took.
class CFixedTimeReference : public IGlobalTimeReference {
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    bool GetSynchronizedTime(uint64_t& qwNtpTime, int64_t& llLocalTime) override
    {
        qwNtpTime = m_qwNtp;
        llLocalTime = m_llLocal;
        // The times are filled in even when the result is false, so a caller that ignored the
        // result would set its clock from them.
        return m_bSynchronized;
    }
    uint64_t m_qwNtp = 0;
    int64_t m_llLocal = 0;
    bool m_bSynchronized = true;
    int m_iRefs = 0;
};

// Gives each test a fresh channel with no links. Members are destroyed in reverse order, so the
// fixture's reference on the channel goes first, while the links and the logger it was given still
// exist; the links in turn are built on the relay and go before it.
class CaptureDeviceChannelTest : public ::testing::Test {
protected:
    CaptureDeviceChannelTest() { channel->SetLogger(&logger); }

    // Reads an extension carrying the device's time pair into the channel.
    void ReadDeviceTimePair(int64_t llDeviceNtp, int64_t llDeviceLocal)
    {
        CCaptureDeviceStatusExtension extension;
        // SetTimestampSync takes the local time first and the NTP time second, the reverse of this
        // helper's own parameters.
        extension.SetTimestampSync(llDeviceLocal, llDeviceNtp);
        CXMLDocument document;
        CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
        ASSERT_TRUE(extension.WriteXML(root));
        CXMLElement element = root.FindChild(L"cvn:CaptureDeviceStatusExtension");
        ASSERT_TRUE(element.IsValid());
        channel->ReadStatusExtension(element);
    }

    CFakeRelayStreams relay;
    CCapturingXMLLogger logger{0};
    CTestLinks links{relay};
    CStickyPtr<CCaptureDeviceChannel> channel{new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>()};
};

}  // namespace

// Equal load is settled by the connection number, so 3 wins over 7 although 7 was added first. The
// default link goes by order of adding instead and stays 7.
TEST_F(CaptureDeviceChannelTest, LeastLoadedOfTwoIdleLinksIsTheLowerConnectionNumber)
{
    CMessagingConnectionContext* pSeven = links.Add(true, 7);
    CMessagingConnectionContext* pThree = links.Add(true, 3);
    channel->AddConnection(pSeven);
    channel->AddConnection(pThree);
    CStickyPtr<CMessagingConnectionContext> chosen;
    EXPECT_EQ(channel->GetLeastLoadedConnection(chosen), pThree);
    CStickyPtr<CMessagingConnectionContext> first;
    EXPECT_EQ(channel->GetDefaultConnection(first), pSeven);
    channel->RemoveConnection(pSeven);
    channel->RemoveConnection(pThree);
}

// The result of RemoveConnection says whether the default link was removed, not whether a link was
// found. An unknown link and a known link that is not the default therefore both give false.
TEST_F(CaptureDeviceChannelTest, RemovalReportsWhetherTheDefaultLinkWent)
{
    CMessagingConnectionContext* pFirst = links.Add(true, 1);
    CMessagingConnectionContext* pSecond = links.Add(true, 2);
    CMessagingConnectionContext* pThird = links.Add(true, 3);
    CMessagingConnectionContext* pUnknown = links.Add(true, 4);
    channel->AddConnection(pFirst);
    channel->AddConnection(pSecond);
    channel->AddConnection(pThird);
    EXPECT_FALSE(channel->RemoveConnection(pUnknown));
    // The first link added is the default, so its removal gives true although two others remain.
    EXPECT_TRUE(channel->RemoveConnection(pFirst));
    // pSecond is the default now; pThird is not.
    EXPECT_FALSE(channel->RemoveConnection(pThird));
    EXPECT_TRUE(channel->FindConnection(pSecond));
    EXPECT_FALSE(channel->FindConnection(pFirst));
    EXPECT_FALSE(channel->FindConnection(nullptr));
    // With the last link gone, both ways of choosing a link give null.
    EXPECT_TRUE(channel->RemoveConnection(pSecond));
    CStickyPtr<CMessagingConnectionContext> none;
    EXPECT_EQ(channel->GetDefaultConnection(none), nullptr);
    EXPECT_EQ(channel->GetLeastLoadedConnection(none), nullptr);
    EXPECT_FALSE(channel->HasConnections());
}

TEST_F(CaptureDeviceChannelTest, FirstPacketEstimatesAndAPacketMuchTooEarlyClearsTheClockForTheNext)
{
    // With no clock yet, device times pass through unchanged.
    EXPECT_EQ(channel->ConvertDeviceTime(1000), 1000);
    channel->CheckDeviceTimestamp(1000000000, 5000000000);
    EXPECT_EQ(channel->GetClockMode(), DeviceClockEstimated);
    // The estimate is the relay's time minus the device's time, less half a second: 5000000000 -
    // 1000000000 - 500000 = 3999500000. The first packet thus converts to 500000 before its
    // arrival.
    EXPECT_EQ(channel->GetClockOffset(), 3999500000);
    EXPECT_EQ(channel->ConvertDeviceTime(1000000000), 4999500000);

    // Within 60 s nothing changes.
    channel->CheckDeviceTimestamp(1000000000, 4999500000 + 60000000);
    // A difference of exactly 60 s is still accepted, so the bound belongs to the permitted range.
    EXPECT_EQ(channel->GetClockOffset(), 3999500000);
    EXPECT_EQ(logger.Count("Device timestamp"), 0);

    // Converted 61 s behind the relay's time.
    channel->CheckDeviceTimestamp(1000000000, 4999500000 + 61000000);
    EXPECT_EQ(logger.Count("Device timestamp much earlier than my timestamp"), 1);
    EXPECT_EQ(channel->GetClockMode(), DeviceClockNone);
    // A cleared clock again passes times through, as before the first packet.
    EXPECT_EQ(channel->ConvertDeviceTime(7), 7);

    // The next packet estimates anew.
    channel->CheckDeviceTimestamp(2000000000, 9000000000);
    EXPECT_EQ(channel->GetClockMode(), DeviceClockEstimated);
    // 9000000000 - 2000000000 - 500000; nothing of the earlier offset remains.
    EXPECT_EQ(channel->GetClockOffset(), 6999500000);

    // The device time converts to 2061000001 + 6999500000 = 9060500001, which is 61000001 ahead of
    // the relay's 8999500000. That is beyond 60 s in the other direction, so the clock is cleared
    // once more.
    channel->CheckDeviceTimestamp(2000000000 + 61000001, 9000000000 - 500000);
    EXPECT_EQ(logger.Count("Device timestamp much later than my timestamp"), 1);
    EXPECT_EQ(channel->GetClockMode(), DeviceClockNone);
}

// Takes the clock arithmetic to both ends of the 64-bit range, where plain subtraction or addition
// would overflow. Results must stop at the limit, because a wrapped value would change sign and
// turn a far future time into a far past one.
TEST_F(CaptureDeviceChannelTest, HostileDeviceTimesNeitherOverflowNorWrap)
{
    channel->CheckDeviceTimestamp(INT64_MIN, INT64_MAX);
    // INT64_MAX - INT64_MIN does not fit in 64 bits, so the offset stays at the upper limit;
    // adding that offset to INT64_MAX is limited in the same way.
    EXPECT_EQ(channel->GetClockOffset(), INT64_MAX);
    EXPECT_EQ(channel->ConvertDeviceTime(INT64_MAX), INT64_MAX);
    // This packet converts to INT64_MAX against a relay time of INT64_MIN, so it clears the clock.
    // The identical call after it then estimates anew and reaches the lower limit.
    channel->CheckDeviceTimestamp(INT64_MAX, INT64_MIN);
    EXPECT_EQ(logger.Count("Device timestamp much later than my timestamp"), 1);
    channel->CheckDeviceTimestamp(INT64_MAX, INT64_MIN);
    EXPECT_EQ(channel->GetClockOffset(), INT64_MIN);
    EXPECT_EQ(channel->ConvertDeviceTime(INT64_MIN), INT64_MIN);
}

// Latency is the arrival time minus the converted device time. GetLatency gives true for a
// positive value and false for a negative one, and each sign is logged the first time it occurs.
// An estimated clock yields no latency, as its offset already contains an assumed delay.
TEST_F(CaptureDeviceChannelTest, LatencyIsReportedOnceEachWayAndOnlyWhenSynchronised)
{
    int64_t llLatency = 0;
    channel->CheckDeviceTimestamp(1000, 2000);
    EXPECT_FALSE(channel->GetLatency(1000, 5000, llLatency));
    EXPECT_EQ(logger.Count("Latency report"), 0);

    CFixedTimeReference reference;
    // NTP times carry whole seconds in the upper 32 bits and the fraction in the lower 32, so this
    // is second 1000 exactly.
    reference.m_qwNtp = uint64_t(1000) << 32;
    reference.m_llLocal = 50000000;
    channel->SetGlobalTimeReference(&reference);
    // Same NTP instant: offset = R_loc - D_loc.
    ReadDeviceTimePair(int64_t(1000) << 32, 20000000);
    ASSERT_EQ(channel->GetClockMode(), DeviceClockSynchronized);
    ASSERT_EQ(channel->GetClockOffset(), 30000000);

    // 20000000 + 30000000 = 50000000, so an arrival at 50000250 is 250 late.
    EXPECT_TRUE(channel->GetLatency(20000000, 50000250, llLatency));
    EXPECT_EQ(llLatency, 250);
    EXPECT_TRUE(channel->GetLatency(20000000, 50000900, llLatency));
    EXPECT_EQ(logger.Count("Latency report"), 1);
    // The one report carries the first value; the later 900 was returned but not logged.
    EXPECT_EQ(logger.Count("Latency=\"250\""), 1);
    EXPECT_FALSE(channel->GetLatency(20000000, 49999000, llLatency));
    // The value is filled in even though the result is false.
    EXPECT_EQ(llLatency, -1000);
    EXPECT_FALSE(channel->GetLatency(20000000, 49998000, llLatency));
    EXPECT_EQ(logger.Count("Latency report"), 2);
    // The fixture's channel outlives this local reference, so it must let go of it before the test
    // ends; the count of 0 shows that it did.
    channel->SetGlobalTimeReference(nullptr);
    EXPECT_EQ(reference.m_iRefs, 0);
}

// The reference gives a usable-looking time pair but reports that it is not synchronised, and the
// device's pair must then leave the channel without a clock.
TEST_F(CaptureDeviceChannelTest, AnUnsynchronisedReferenceLeavesTheClockAlone)
{
    CFixedTimeReference reference;
    reference.m_bSynchronized = false;
    channel->SetGlobalTimeReference(&reference);
    ReadDeviceTimePair(int64_t(1) << 40, 5);
    EXPECT_EQ(channel->GetClockMode(), DeviceClockNone);
    channel->SetGlobalTimeReference(nullptr);
}

// The event marks the change from connected to disconnected. Saying "disconnected" to a channel
// that never was connected, or saying it twice, adds nothing.
TEST_F(CaptureDeviceChannelTest, DeviceDisconnectedIsLoggedOnceOnLeavingTheConnectedState)
{
    CScratchFolder folder;
    bool bCreated = false;
    // The history is created on the first request, which bCreated reports; the second request
    // returns the same object with bCreated false.
    CEventsHistory* pHistory = channel->GetEventsHistory(bCreated);
    ASSERT_TRUE(bCreated);
    // The root is set before any event occurs, so that the history works in the scratch folder.
    pHistory->SetRootDirectory(folder.Path());
    EXPECT_EQ(channel->GetEventsHistory(bCreated), pHistory);
    EXPECT_FALSE(bCreated);

    channel->SetConnected(false);
    EXPECT_EQ(pHistory->GetCount(), 0);
    channel->SetConnected(true);
    channel->SetConnected(false);
    EXPECT_EQ(pHistory->GetCount(), 1);
    channel->SetConnected(false);
    EXPECT_EQ(pHistory->GetCount(), 1);
    int32_t iSequence = 0;
    uint64_t qwTime = 0;
    SCaptureDeviceEvent event;
    ASSERT_TRUE(pHistory->GetEventEntry(0, iSequence, qwTime, event));
    EXPECT_EQ(event.m_eType, CaptureDeviceEventDeviceDisconnected);
}

// Without a set of features the answer is no for each one asked, rather than yes. Adding the first
// feature creates the set and permits that number alone, so 4 stays refused.
TEST_F(CaptureDeviceChannelTest, AllowedFeaturesAreNoneUntilTheSetExists)
{
    EXPECT_FALSE(channel->HasAllowedFeatures());
    EXPECT_FALSE(channel->IsFeatureAllowed(3));
    channel->AddAllowedFeature(3);
    EXPECT_TRUE(channel->HasAllowedFeatures());
    EXPECT_TRUE(channel->IsFeatureAllowed(3));
    EXPECT_FALSE(channel->IsFeatureAllowed(4));
}

// The synchronised offset with the two NTP times an hour (and a fraction)
// apart, against exact integer arithmetic: the plain product of the
// difference and 1,000,000 would overflow 64 bits.
TEST(Interop_python3, SynchronisedOffsetAnHourApartIsExact)
{
    REQUIRE_TOOL("python3");
    const uint64_t qwReferenceNtp = (uint64_t(0x5A000000) << 32) + 0x12345678;
    const int64_t llReferenceLocal = 13300000000000000;
    // The device's NTP time is 3600 s and a fraction of about 0.6 s ahead. The sum stays below
    // 2^63, so the cast to a signed value keeps it.
    const int64_t llDeviceNtp = static_cast<int64_t>(qwReferenceNtp + (uint64_t(3600) << 32) + 0x9ABCDEF0);
    const int64_t llDeviceLocal = 777777777;
    // At the device's NTP instant the relay's clock shows its own local time plus the NTP
    // difference; subtracting the device's local time gives the offset. Python's // rounds down,
    // so the script divides the absolute value and puts the sign back, which rounds towards zero
    // as C++ division does.
    const std::string script = "r=" + std::to_string(qwReferenceNtp) + "\nd=" + std::to_string(llDeviceNtp) +
                               "\nd_ntp=d-r\nus=abs(d_ntp)*10**6//2**32\nus=us if d_ntp>=0 else -us\n" +
                               "print(us+" + std::to_string(llReferenceLocal) + "-" + std::to_string(llDeviceLocal) +
                               ")\n";
    const SToolResult result = RunTool("/usr/bin/python3 -", script);
    ASSERT_EQ(result.exitCode, 0);
    const int64_t llExpected = std::stoll(result.output);

    CFakeRelayStreams relay;
    CStickyPtr<CCaptureDeviceChannel> channel(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
    CFixedTimeReference reference;
    reference.m_qwNtp = qwReferenceNtp;
    reference.m_llLocal = llReferenceLocal;
    channel->SetGlobalTimeReference(&reference);
    CCaptureDeviceStatusExtension extension;
    extension.SetTimestampSync(llDeviceLocal, llDeviceNtp);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    ASSERT_TRUE(extension.WriteXML(root));
    CXMLElement element = root.FindChild(L"cvn:CaptureDeviceStatusExtension");
    channel->ReadStatusExtension(element);
    EXPECT_EQ(channel->GetClockMode(), DeviceClockSynchronized);
    EXPECT_EQ(channel->GetClockOffset(), llExpected);
    // The reference was declared after the channel and is destroyed before it, so the channel must
    // drop it here.
    channel->SetGlobalTimeReference(nullptr);
}

// The device number comes from a configuration read from XML, and the name in a status record
// becomes the peer description of both links, not just of the default one.
TEST_F(CaptureDeviceChannelTest, RecordsTakeTheDeviceIdAndTheStatusNamesEveryLink)
{
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 42;
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    ASSERT_TRUE(configuration.WriteXML(root));
    CXMLElement element = root.FindChild(L"cvn:CaptureDeviceConfig");
    ASSERT_TRUE(element.IsValid());
    ASSERT_TRUE(channel->ReadConfiguration(element));
    EXPECT_EQ(channel->GetDeviceID(), 42);

    CMessagingConnectionContext* pFirst = links.Add(false, 1);
    CMessagingConnectionContext* pSecond = links.Add(false, 2);
    channel->AddConnection(pFirst);
    channel->AddConnection(pSecond);
    struct SCase {
        const wchar_t* wszName;
        const wchar_t* wszExpected;
    };
    // An empty name leaves the last one.
    const SCase cases[] = {{L"Truck 7", L"Truck 7"}, {L"", L"Truck 7"}};
    for (const SCase& c : cases) {
        CCaptureDeviceStatus status;
        status.DeviceID = 42;
        status.Name = c.wszName;
        CXMLDocument statusDocument;
        CXMLElement statusRoot = statusDocument.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
        ASSERT_TRUE(status.WriteXML(statusRoot));
        CXMLElement statusElement = statusRoot.FindChild(L"cvn:CaptureDeviceStatus");
        ASSERT_TRUE(statusElement.IsValid());
        channel->ReadStatus(statusElement);
        // The status record takes the empty name as it is; the links' descriptions are what keep
        // the last name.
        EXPECT_EQ(channel->GetStatus()->Name, c.wszName);
        EXPECT_EQ(pFirst->GetPeerDescription(), c.wszExpected);
        EXPECT_EQ(pSecond->GetPeerDescription(), c.wszExpected);
    }
    channel->Connections().ReleaseAll();
}

namespace {

CRecordingsList Recordings(std::initializer_list<SRecordingDescriptor> descriptors)
{
    CRecordingsList list;
    for (const SRecordingDescriptor& descriptor : descriptors)
        list.Add(descriptor);
    return list;
}

}  // namespace

// Searches the recordings lists that peers announced. In the descriptors the number comes first,
// then the device, the video and audio channels with -1 for none, and whether it is a manual
// recording. FindRecording matches one channel of one kind, while FindRecordingIdentifier needs
// both channels to match.
TEST_F(CaptureDeviceChannelTest, RecordingsAreAskedOfTheLinksThisSideOpened)
{
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 42;
    channel->SetConfiguration(configuration);
    // An accepted link's list is never asked; an empty one is skipped.
    CMessagingConnectionContext* pAccepted = links.Add(true, 1);
    CMessagingConnectionContext* pEmpty = links.Add(false, 2);
    CMessagingConnectionContext* pServer = links.Add(false, 3);
    pAccepted->SetPeerRecordings(Recordings({{7, 42, 0, -1, false}, {8, 42, -1, 1, false}}));
    pServer->SetPeerRecordings(Recordings({{21, 42, 1, -1, false}, {22, 42, 0, 2, true}, {23, 9, 0, -1, false},
                                           {24, 42, -1, 1, false}}));
    channel->AddConnection(pAccepted);
    channel->AddConnection(pEmpty);
    // Recording 7 on the accepted link would fit this request, so -1 shows that its list was not
    // used.
    EXPECT_EQ(channel->FindRecording(1, 0, false), -1);
    channel->AddConnection(pServer);

    struct SCase {
        int32_t iKind, iChannel;
        bool bManualOnly;
        int32_t iExpected;
    };
    // Kind 1 compares the video channel and kind 2 the audio channel. Video channel 1 is found as
    // 21, but not when a manual recording is required, since 21 is not one; 22 is manual and
    // satisfies both forms.
    const SCase recordingCases[] = {{1, 0, false, 22}, {1, 1, false, 21}, {1, 0, true, 22}, {1, 1, true, -1},
                                    {2, 1, false, 24}, {1, 5, false, -1}};
    for (const SCase& c : recordingCases)
        EXPECT_EQ(channel->FindRecording(c.iKind, c.iChannel, c.bManualOnly), c.iExpected)
            << c.iKind << "/" << c.iChannel << "/" << c.bManualOnly;
    struct SIdentifierCase {
        int32_t iVideo, iAudio;
        bool bManualOnly;
        int32_t iExpected;
    };
    // In the last case two descriptors hold the pair 0 and -1: 23, which belongs to device 9, and
    // 7, which sits on the accepted link. Neither may be returned, and 22 does not fit because its
    // audio channel is 2.
    const SIdentifierCase identifierCases[] = {{0, 2, false, 22}, {0, 2, true, 22}, {1, -1, true, -1},
                                               {-1, 1, false, 24}, {0, -1, false, -1}};
    for (const SIdentifierCase& c : identifierCases)
        EXPECT_EQ(channel->FindRecordingIdentifier(c.iVideo, c.iAudio, c.bManualOnly), c.iExpected)
            << c.iVideo << "/" << c.iAudio << "/" << c.bManualOnly;
}

// Routing statistics list the accepted links, one entry each, while the channel's traffic totals
// also include the link this side opened. Each block counts with 40 bytes on top of its payload,
// so 60 received bytes appear as 100.
TEST_F(CaptureDeviceChannelTest, RoutesAreTheAcceptedLinksWithTheirLastPeriodBytes)
{
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 42;
    channel->SetConfiguration(configuration);
    CMessagingConnectionContext* pFirst = links.Add(true, 1);
    CMessagingConnectionContext* pSecond = links.Add(true, 2);
    CMessagingConnectionContext* pOpened = links.Add(false, 3);
    for (CMessagingConnectionContext* pLink : {pFirst, pSecond, pOpened})
        channel->AddConnection(pLink);
    // The 1 is a position counted from 0, not a connection number: the next line expects the XML
    // format on pSecond, whose number is 2.
    links.Detect(1, '<');
    ASSERT_EQ(pSecond->GetConnectionFormat(), ConnectionFormatXml);
    for (CMessagingConnectionContext* pLink : {pFirst, pSecond, pOpened})
        pLink->CountReceived(60);
    pSecond->CountReceived(10);
    ASSERT_TRUE(pSecond->SendData("<x/>", 4, nullptr, 0));
    // The figures read below are those of the last closed period, so the intervals must be closed
    // after the traffic is counted and before the statistics are filled.
    for (CMessagingConnectionContext* pLink : {pFirst, pSecond, pOpened})
        pLink->CloseTrafficIntervals();
    // Bytes after the close belong to the next period.
    pFirst->CountReceived(1000);

    SMonitorMessage message;
    message.m_routeStatistics.push_back({"kept", 5});
    // The result counts the entries added, not the size of the list; the entry already there stays
    // in front.
    EXPECT_EQ(channel->FillRoutingStatistics(message), 2);
    EXPECT_EQ(message.m_eType, MonitorMessageDeviceRoutingStatistics);
    EXPECT_EQ(message.m_iDeviceID, 42);
    ASSERT_EQ(message.m_routeStatistics.size(), 3u);
    EXPECT_EQ(message.m_routeStatistics[0].m_address, "kept");
    EXPECT_EQ(message.m_routeStatistics[1].m_address, "peer");
    EXPECT_EQ(message.m_routeStatistics[1].m_iSize, 100);
    // Received 100 + 50 in two blocks, sent 4 + 40.
    EXPECT_EQ(message.m_routeStatistics[2].m_iSize, 194);

    const STrafficCounter received = channel->GetReceivedTraffic();
    // All three links count here: 100 + 150 + 100 bytes in four blocks. The 1000 bytes received
    // after the close are absent.
    EXPECT_EQ(received.dwLastPeriodBytes, 350u);
    EXPECT_EQ(received.dwLastPeriodPackets, 4u);
    const STrafficCounter sent = channel->GetSentTraffic();
    EXPECT_EQ(sent.dwLastPeriodBytes, 44u);
    EXPECT_EQ(sent.dwLastPeriodPackets, 1u);
}

// Address and peer features come from the default link, the first one added, while bytes and
// packets are summed over both links. The entry is filled twice, first without links, to show that
// old contents do not survive.
TEST_F(CaptureDeviceChannelTest, TheConnectedDeviceEntryDescribesTheDefaultLinkAndSumsAll)
{
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 42;
    channel->SetConfiguration(configuration);
    channel->GetStatus()->Name = L"Truck 7";

    SConnectedDeviceEntry entry;
    entry.remoteAddress = "stale";
    entry.dwSentBytes = 9;
    // With no links the address is emptied and the sums are 0, replacing the values set above.
    channel->FillConnectedDeviceEntry(entry);
    EXPECT_EQ(entry.iDeviceID, 42);
    EXPECT_EQ(entry.deviceName, L"Truck 7");
    EXPECT_EQ(entry.iStatus, 0);
    EXPECT_EQ(entry.remoteAddress, "");
    EXPECT_EQ(entry.dwSentBytes, 0u);

    CMessagingConnectionContext* pDefault = links.Add(true, 1);
    CMessagingConnectionContext* pOther = links.Add(false, 2);
    // The two feature arrays differ in every position, so the comparison at the end cannot succeed
    // with the other link's values.
    const int32_t aiDefault[6] = {3, 1, 200, 1, 0, 1};
    const int32_t aiOther[6] = {5, 2, 100, 0, 1, 0};
    pDefault->SetPeerFeatures(aiDefault);
    pOther->SetPeerFeatures(aiOther);
    channel->AddConnection(pDefault);
    channel->AddConnection(pOther);
    channel->SetConnected(true);
    pDefault->CountReceived(60);
    pOther->CountReceived(20);
    ASSERT_TRUE(pOther->SendData("<x/>", 4, nullptr, 0));
    pDefault->CloseTrafficIntervals();
    pOther->CloseTrafficIntervals();

    channel->FillConnectedDeviceEntry(entry);
    EXPECT_EQ(entry.iStatus, 1);
    EXPECT_EQ(entry.remoteAddress, "peer");
    // 60 + 40 from the default link and 20 + 40 from the other give 160; the 4 bytes sent on the
    // other link count as 44.
    EXPECT_EQ(entry.dwReceivedBytes, 160u);
    EXPECT_EQ(entry.dwReceivedPackets, 2u);
    EXPECT_EQ(entry.dwSentBytes, 44u);
    EXPECT_EQ(entry.dwSentPackets, 1u);
    EXPECT_TRUE(std::equal(std::begin(aiDefault), std::end(aiDefault), std::begin(entry.aiPeerFeatures)));
}
