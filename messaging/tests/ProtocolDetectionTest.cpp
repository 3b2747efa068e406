// What an accepted link takes its peer for, from the first byte and the
// relay core's two switches; ignored peers are logged once and closed.
#include <gtest/gtest.h>

#include <string>

#include "core/MutualExclusionLock.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// One row of the table: what the peer sends first, how the relay's two switches stand, and what
// the link must make of it.
struct SDetectionCase {
    std::string input;
    bool bInsecure;
    bool bSecure;
    EConnectionFormat format;  // Unknown: no format chosen
    const char* szLogText;
    bool bGivenUp;  // the detection itself refused the peer
};

}  // namespace

TEST(ProtocolDetection, TheFirstByteAndTheSwitchesChooseTheFormat)
{
    // Take the row with input 01 02 and insecure links off: the format stays Unknown, so
    // bHasReader is false, the first DetectProtocol must return false, the connection must have
    // been disconnected, and the refusal must stand in the log once. With insecure links on, the
    // same bytes give the binary format and detection returns true.
    const SDetectionCase cases[] = {
        {"<cvn:Message/>", true, true, ConnectionFormatXml, "New CVN XML Connection", false},
        {"<cvn:Message/>", false, true, ConnectionFormatUnknown, "Insecure XML connection ignored", true},
        {"\x01\x02", true, false, ConnectionFormatBinary, "New CVN Binary TCP Connection", false},
        {"\x01\x02", false, true, ConnectionFormatUnknown, "Insecure CVN connection ignored", true},
        {"\x03\x00", true, true, ConnectionFormatRtmp, "New RTMP Connection", false},
        {"\x03\x00", false, true, ConnectionFormatUnknown, "Insecure RTMP connection ignored", true},
        {"*HQ,1#", true, true, ConnectionFormatTrackerTcp, "Tracker TCP Session Beginning", false},
        {"*HQ,1#", false, true, ConnectionFormatUnknown, "Insecure tracker connection ignored", true},
        {"GET / HTTP/1.1\r\n", true, true, ConnectionFormatHttp, "New Default HTTP Connection", false},
        {"GET / HTTP/1.1\r\n", false, true, ConnectionFormatUnknown, "Insecure default HTTP connection ignored", true},
        {"\x16\x03\x01", true, false, ConnectionFormatUnknown, "SSL connection ignored", true},
        {"\xCE\x01", true, false, ConnectionFormatUnknown, "Legacy secure reliable connection ignored", true},
    };
    for (const SDetectionCase& c : cases) {
        SCOPED_TRACE(c.szLogText);
        // Relay, logger and connection are new for each row, so the log and disconnect counts
        // below start from nothing.
        CFakeRelayMessaging relay;
        CFakeRelayMessaging::SSettings settings = relay.GetSettings();
        settings.bAcceptsInsecureLinks = c.bInsecure;
        settings.bAcceptsSecureLinks = c.bSecure;
        relay.SetSettings(settings);
        CCapturingXMLLogger logger(1);
        CMemoryConnection connection;
        auto link = NewLink();
        link->SetListenerKind(ListenerKindTcp);
        link->StartTcpClientProtocol(&relay, &connection, true, "127.0.0.5", "127.0.0.5", 4000, false, &logger,
                                     nullptr, ConnectionFormatUnknown, false);
        connection.AddInput(c.input);
        // Formats whose reader is built read on; the others end after detection too.
        const bool bHasReader = c.format == ConnectionFormatXml || c.format == ConnectionFormatBinary ||
                                c.format == ConnectionFormatHttp || c.format == ConnectionFormatTrackerTcp ||
                                c.format == ConnectionFormatRtmp;
        {
            // The test holds the link's main lock itself around DetectProtocol, and lets it go
            // before the results are read and the link is released.
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            EXPECT_EQ(link->DetectProtocol(), bHasReader);
            // The second call is there for the log count below: the line must still appear exactly
            // once, also for a peer that was already turned away.
            link->DetectProtocol();
        }
        EXPECT_EQ(link->GetConnectionFormat(), c.format);
        EXPECT_EQ(logger.Count(c.szLogText), 1);
        // Compares two truths: at least one disconnect is expected just when the format has no
        // reader. The exact number is left open because detection ran twice.
        EXPECT_EQ(connection.GetDisconnectCount() >= 1, !bHasReader);
        // The || binds tighter than the ?:, so 0 is expected when the peer was refused or a reader
        // exists, and 1 only when neither holds.
        EXPECT_EQ(logger.Count("Connection format without reader"), c.bGivenUp || bHasReader ? 0 : 1);
        if (c.format == ConnectionFormatHttp) {
            EXPECT_EQ(link->GetRole(), ConnectionRoleServer);
        }
        // The readers wait: the XML text for its end tag, binary frames for a marker.
        if (c.format == ConnectionFormatXml) {
            EXPECT_EQ(link->GetReadState(), ReadStateXmlText);
        }
        if (c.format == ConnectionFormatBinary) {
            EXPECT_EQ(link->GetReadState(), ReadStateSeekingStart);
        }
        // Choosing a format does not yet make the link connected; among these rows only the
        // tracker format does so at once.
        EXPECT_EQ(link->IsConnected(), c.format == ConnectionFormatTrackerTcp);
        link->ReleaseResources();
    }
}

// The relay keeps its default switches here, unlike in the table above, where the same first bytes
// are refused because secure links are off.
TEST(ProtocolDetection, SecureFirstBytesPutTheirLayerUnderTheLink)
{
    struct SCase {
        std::string input;
        bool bTls;
    };
    for (const SCase& c : {SCase{"\x16\x03\x01", true}, SCase{"\xCE", false}}) {
        SCOPED_TRACE(c.bTls);
        CFakeRelayMessaging relay;
        CCapturingXMLLogger logger(1);
        CMemoryConnection connection;
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, true, "127.0.0.5", "127.0.0.5", 4000, false, &logger,
                                     nullptr, ConnectionFormatUnknown, false);
        connection.AddInput(c.input);
        {
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            link->DetectProtocol();
        }
        // The two layers exclude each other: 0x16 must give TLS and no secure session, 0xCE the
        // reverse.
        EXPECT_EQ(link->HasTlsLayer(), c.bTls);
        EXPECT_EQ(link->HasSecureSessionLayer(), !c.bTls);
        EXPECT_EQ(logger.Count(c.bTls ? "New SSL Connection" : "New CVN Binary Secure TCP Connection"), 1);
        // The link still answers for the original connection, although GetConnection now returns a
        // different object, the layer placed over it.
        EXPECT_TRUE(link->IsConnectedTo(&connection));
        CStickyPtr<IInternetConnection> top;
        EXPECT_NE(link->GetConnection(top), &connection);
        link->ReleaseResources();
        relay.AbortSchedulers();
    }
}

TEST(ProtocolDetection, NoByteYetKeepsWaitingWhileConnected)
{
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger(1);
    CMemoryConnection connection;
    auto link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, true, "127.0.0.5", "127.0.0.5", 4000, false, &logger, nullptr,
                                 ConnectionFormatUnknown, false);
    CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
    // True with no input means keep waiting: no format is chosen, and the same call can be made
    // again later.
    EXPECT_TRUE(link->DetectProtocol());
    EXPECT_EQ(link->GetConnectionFormat(), ConnectionFormatUnknown);
    // Once the connection is down, waiting ends with false. The link asks for no disconnect of its
    // own, so the count stays 0.
    connection.SetState(CONNECTION_STATE_DISCONNECTED);
    EXPECT_FALSE(link->DetectProtocol());
    EXPECT_EQ(connection.GetDisconnectCount(), 0);
    // The lock is given up first, so that the link is released without this thread holding its
    // main lock.
    lock.Unlock();
    link->ReleaseResources();
}
