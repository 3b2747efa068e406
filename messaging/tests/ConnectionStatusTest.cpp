// What a link reports about itself: the status text within its buffer,
// the description and encryption texts, the remote address, the upload
// progress of an HTTP body and the address parameters of its logs.
#include <gtest/gtest.h>

#include <string>

#include "core/MutualExclusionLock.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// Puts one link on an in-memory connection, feeds it bytes and compares the texts and numbers it
// reports about itself. Accept starts the link as an accepted one, and Read adds input and runs
// protocol detection under the main lock, also for the later parts of an HTTP body. Some tests ask
// before Accept as well, to fix what an unstarted link answers. The link works with the fixture's
// relay, logger and connection, so TearDown releases it while they still exist.
class ConnectionStatus : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_link->ReleaseResources();
        m_relay.AbortSchedulers();
    }

    // An accepted link on the memory connection, with a serial id.
    void Accept(int iListenerKind = ListenerKindTcp)
    {
        m_link->SetListenerKind(iListenerKind);
        m_link->StartTcpClientProtocol(&m_relay, &m_connection, true, "", "127.0.0.5", 4000, false, &m_logger,
                                       nullptr, ConnectionFormatUnknown, false);
        // No CConnectionsSet hands out ids here, so the test sets one; the upload test looks the
        // link up by this 7.
        m_link->SetSerialId(7);
    }
    void Read(const std::string& input)
    {
        m_connection.AddInput(input);
        CMutualExclusionLock lock(m_link->MainLock(), kInfiniteWait);
        m_link->DetectProtocol();
    }
    std::wstring Description()
    {
        std::wstring text;
        m_link->GetDescriptionText(text);
        return text;
    }

    CFakeRelayMessaging m_relay;
    CCapturingXMLLogger m_logger{3};
    CMemoryConnection m_connection;
    // Declared last and so destroyed first, before the objects it was started with.
    LinkPtr m_link = NewLink();
};

}  // namespace

TEST_F(ConnectionStatus, TheReportIsWrittenWholePiecesOnlyAndNothingWithoutRoomForTheFirstLine)
{
    Accept();
    // Shorter than the first line, so nothing is written, yet the buffer must still hold a
    // terminated empty string.
    char small[60];
    EXPECT_EQ(m_link->WriteStatusReport(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    char large[2048];
    const int iWritten = m_link->WriteStatusReport(large, sizeof(large));
    ASSERT_GT(iWritten, 0);
    const std::string text(large, static_cast<size_t>(iWritten));
    EXPECT_EQ(text.find("MCC "), 0u);
    EXPECT_NE(text.find(" RemRNu=127.0.0.5 RemRPort=4000\r\n    cf=0 prot=3 DS=(nil) Active=No maint=Yes time="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" rmid=0 gmid=0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    ReadState=0 FillPos=0 DataSize=0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" RQLen=0 WQLen=0\r\n"), std::string::npos) << text;
    // Room for the first two lines only: the rest is left out.
    const size_t firstLine = text.find("    ReadState");
    // The buffer ends 10 bytes into the ReadState line, which takes 38 bytes with its line end. A
    // report that cut pieces in the middle would return more than firstLine.
    std::string cut(firstLine + 10, 'x');
    EXPECT_EQ(m_link->WriteStatusReport(cut.data(), static_cast<int>(cut.size())), static_cast<int>(firstLine));
}

// An accepted link stays Unknown until its first bytes are read, and a leading byte of 1 makes it
// binary. An outgoing link started as WebSocket has its description without reading anything.
TEST_F(ConnectionStatus, DescriptionsByFormatAndListener)
{
    EXPECT_EQ(Description(), L"Unknown");
    Accept();
    EXPECT_EQ(Description(), L"Unknown");
    Read("\x01");
    EXPECT_EQ(m_link->GetConnectionFormat(), ConnectionFormatBinary);
    EXPECT_EQ(Description(), L"CVN TCP");

    auto webSocket = NewLink();
    webSocket->StartTcpClientProtocol(&m_relay, &m_connection, false, "peer", "", 80, false, &m_logger, nullptr,
                                      ConnectionFormatWebSocket, false);
    std::wstring text;
    webSocket->GetDescriptionText(text);
    EXPECT_EQ(text, L"WebSocket");
    // TearDown releases only m_link, so this second link on the same connection is released here.
    webSocket->ReleaseResources();
}

TEST_F(ConnectionStatus, EncryptionTextsAndTheRandomXorLayerFirst)
{
    Accept();
    std::wstring text;
    m_link->GetEncryptionText(text);
    EXPECT_EQ(text, L"None");
    // The exact TLS text is left open; it just has to differ from both fixed texts.
    m_link->WrapInTls();
    m_link->GetEncryptionText(text);
    EXPECT_NE(text, L"None");
    EXPECT_NE(text, L"Random XOR");
    // The TLS layer was added before, yet the report now names the XOR layer alone.
    m_link->WrapInSecureSession();
    m_link->GetEncryptionText(text);
    EXPECT_EQ(text, L"Random XOR");
}

TEST_F(ConnectionStatus, TheRemoteAddressTextPrefersNames)
{
    std::string text;
    // Before the link is started there is no address, and the call says so by returning false.
    EXPECT_FALSE(m_link->GetRemoteAddressText(text));
    Accept();
    EXPECT_TRUE(m_link->GetRemoteAddressText(text));
    EXPECT_EQ(text, "127.0.0.5");
    m_link->SetUdpRemoteAddress("127.0.0.9", 5000, false);
    m_link->GetRemoteAddressText(text);
    EXPECT_EQ(text, "127.0.0.9") << "the UDP name comes before the TCP address";

    CXMLLogMessage message(L"test");
    m_link->SetNetworkInterfaceName(L"lo");
    m_link->SetLocalAddressAndPort("127.0.0.1", 8080);
    // Adds the parameters to the message without logging it, so the call that follows produces the
    // single captured line.
    m_link->LogConnectionAddresses(message);
    m_logger.LogMessage(3, &message);
    ASSERT_EQ(m_logger.Lines().size(), 1u);
    const std::string line = m_logger.Lines()[0];
    for (const char* szPart : {"Remote Address", "127.0.0.9", "Interface", "Local Address", "127.0.0.1", "8080"})
        EXPECT_NE(line.find(szPart), std::string::npos) << szPart << " in " << line;
}

TEST_F(ConnectionStatus, UploadProgressByQueryContextIdOrSerialId)
{
    Accept();
    int iPercent = -1;
    EXPECT_FALSE(m_link->IsHttpUploadFor(7, iPercent));
    // Only body bytes count, not the header: 2500 of 10000 is 25 percent.
    Read("POST /upload?name=a&context_id=12 HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(2500, 'u'));
    EXPECT_TRUE(m_link->IsHttpUploadFor(12, iPercent));
    EXPECT_EQ(iPercent, 25);
    // 7 is the link's serial id, which is accepted beside the context_id of the query; 1 is
    // neither and finds no upload.
    EXPECT_TRUE(m_link->IsHttpUploadFor(7, iPercent));
    EXPECT_FALSE(m_link->IsHttpUploadFor(1, iPercent));
}

TEST_F(ConnectionStatus, UploadProgressPast32Bits)
{
    Accept();
    constexpr int64_t kMiB = 1 << 20;
    // The length is 209715200 bytes and the 25 chunks below bring 104857600, thus 50 percent. That
    // count multiplied by 100 is 10485760000, past 32 bits, so a percentage worked out that way in
    // 32 bits would come out wrong.
    Read("POST /big?context_id=3 HTTP/1.1\r\nContent-Length: " + std::to_string(200 * kMiB) + "\r\n\r\n");
    const std::string chunk(static_cast<size_t>(4 * kMiB), 'b');
    for (int i = 0; i < 25; ++i)
        Read(chunk);
    int iPercent = -1;
    EXPECT_TRUE(m_link->IsHttpUploadFor(3, iPercent));
    EXPECT_EQ(iPercent, 50);
}
