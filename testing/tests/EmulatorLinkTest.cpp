/*
 * Tests the emulator link and the device and monitor emulators over real loopback TCP connections
 * whose other end, CRawPeer, uses plain sockets. What the emulators write is read back through
 * ReadMessageOnLink, which takes frames apart by hand instead of relying on the stream parser. A
 * listening CRawPeer needs Listen, then a client's connect, then Accept, before it can read or
 * write. Emulator calls that wait for the other side's part of an exchange run on a thread of
 * their own, joined before the results are compared.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/messages/MonitorIdentification.h"
#include "records/messages/MonitorMessage.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/EmulatorLink.h"
#include "testing/LoopbackTcpPorts.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/tests/PeerWireSamples.h"

namespace {

// In milliseconds, for waits that are expected to succeed. Waits that have to run out use shorter
// limits such as 50, to keep the tests quick.
constexpr int kWait = 3000;

// The other end as plain bytes: a loopback socket that listens or connects,
// reads with a time limit and writes.
class CRawPeer {
public:
    // -1 marks a socket that was not opened or that CloseLink has already closed.
    ~CRawPeer()
    {
        if (m_iSocket >= 0)
            close(m_iSocket);
        if (m_iListen >= 0)
            close(m_iListen);
    }

    // Port 0 lets the system pick a free port, and getsockname reads back which one; 0 is returned
    // on failure. The backlog takes a client in before Accept is called, so one thread can connect
    // first and accept afterwards.
    int Listen()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof(address);
        if (bind(m_iListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_iListen, 1) != 0 ||
            getsockname(m_iListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    // poll limits the wait; accept4 alone would block for good if nobody connected.
    bool Accept()
    {
        pollfd entry{m_iListen, POLLIN, 0};
        if (poll(&entry, 1, kWait) != 1)
            return false;
        m_iSocket = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_iSocket >= 0;
    }

    bool Connect(int iPort)
    {
        m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(iPort);
        return connect(m_iSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    // Exactly that many bytes, or what came before the time ran out.
    std::string Read(size_t length, int iMilliseconds = kWait)
    {
        std::string bytes;
        // One deadline for the whole read: each poll gets just the time that is left, so bytes
        // that trickle in cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        while (bytes.size() < length) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd entry{m_iSocket, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) != 1)
                break;
            char buffer[4096];
            // Asks for no more than is still missing. What follows stays in the socket for the
            // next Read, so a header of 8 bytes can be read apart from its body.
            const ssize_t received = recv(m_iSocket, buffer, std::min(sizeof(buffer), length - bytes.size()), 0);
            // 0 means that the other side closed the link, a negative value is an error. The
            // caller notices either by the short result.
            if (received <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(received));
        }
        return bytes;
    }

    bool Write(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns writing to a closed link into an error instead of a signal that would
        // end the test program. A partial write counts as a failure.
        return send(m_iSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void CloseLink()
    {
        close(m_iSocket);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another socket.
        m_iSocket = -1;
    }

private:
    static sockaddr_in Loopback(int iPort)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        return address;
    }

    int m_iListen = -1;
    int m_iSocket = -1;
};

// A raw peer listening and the link connected to it.
struct SConnected {
    // Listening comes first because the link needs the port. EXPECT is used since the ASSERT
    // macros do not work in a constructor.
    explicit SConnected(EPeerFraming framing) : link(framing)
    {
        const int iPort = raw.Listen();
        EXPECT_TRUE(link.Connect(iPort));
        EXPECT_TRUE(raw.Accept());
    }
    CRawPeer raw;
    CEmulatorLink link;
};

// uncompress needs room for the whole output, here 65536 bytes. A failure comes back as text, so
// it shows up in the caller's comparison.
std::string Inflate(const std::string& input)
{
    std::string output(1 << 16, '\0');
    uLongf length = output.size();
    if (uncompress(reinterpret_cast<Bytef*>(output.data()), &length, reinterpret_cast<const Bytef*>(input.data()),
                   static_cast<uLong>(input.size())) != Z_OK)
        return "inflate failed";
    output.resize(length);
    return output;
}

// The bytes one message takes on the link, read back into the message
// bytes the frame carried.
std::string ReadMessageOnLink(CRawPeer& raw, EPeerFraming framing, size_t messageLength)
{
    // Nothing on an XML link tells where a message ends, so the caller has to know the length. The
    // framed kinds take it from the header and ignore messageLength, which is why 0 can be passed
    // for them.
    if (framing == EPeerFraming::Xml)
        return raw.Read(messageLength);
    const std::string header = raw.Read(8);
    // A broken frame gives a readable word instead of the message, and the comparison that fails
    // on it prints the cause.
    if (header.size() != 8 || header.compare(0, 4, "\x01\x2A\x53\xE8", 4) != 0)
        return "bad header";
    // Lowest byte first: 2C 01 00 00 gives 44 + 1 * 256 = 300. The top byte is made unsigned
    // before the shift, because as an int a value of 128 or more would run into the sign bit.
    const uint32_t dwLength = static_cast<uint8_t>(header[4]) | static_cast<uint8_t>(header[5]) << 8 |
                              static_cast<uint8_t>(header[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(header[7])) << 24;
    const std::string body = raw.Read(dwLength);
    if (body.size() != dwLength)
        return "short body";
    return framing == EPeerFraming::Compressed ? Inflate(body) : body;
}

TEST(EmulatorLink, WritesEachFramingAsTheWireFormSays)
{
    const EPeerFraming framings[] = {EPeerFraming::Xml, EPeerFraming::Binary, EPeerFraming::Compressed};
    for (EPeerFraming framing : framings) {
        SCOPED_TRACE(static_cast<int>(framing));
        SConnected c(framing);
        SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
        SDataMessage withData("12345");
        const std::string plain = TextOf(test);
        // The zero byte is added as a string of length one, because inside a literal it would end
        // the text.
        const std::string joined = TextOf(withData.message) + std::string(1, '\0') + "12345";
        // Both messages are sent before the first read, so the second comparison also shows that
        // the first message took exactly its own bytes.
        ASSERT_TRUE(c.link.SendRecord(test));
        ASSERT_TRUE(c.link.SendRecord(withData.message));
        EXPECT_EQ(ReadMessageOnLink(c.raw, framing, plain.size()), plain);
        EXPECT_EQ(ReadMessageOnLink(c.raw, framing, joined.size()), joined);
    }
}

TEST(EmulatorLink, PacketsGoInFramesWithTheirPayload)
{
    // The payload lies either in the packet's own buffer or apart from it. Both have to look alike
    // on the link, with CVN first and the payload last.
    const bool inlineFlags[] = {true, false};
    for (bool bInline : inlineFlags) {
        SCOPED_TRACE(bInline);
        SConnected c(EPeerFraming::Xml);
        const std::string payload = "payload!";
        SBinaryPacketFields packet;
        packet.m_bPayloadInline = bInline;
        ASSERT_TRUE(packet.SetCompressedMessagePacket(reinterpret_cast<const uint8_t*>(payload.data()),
                                                      static_cast<int>(payload.size())));
        ASSERT_TRUE(c.link.SendPacket(packet));
        // Read as a frame although the link was made for XML: the framing applies to messages, and
        // packets go in frames on either kind of link.
        const std::string body = ReadMessageOnLink(c.raw, EPeerFraming::Binary, 0);
        ASSERT_GE(body.size(), 5u);
        EXPECT_EQ(body.substr(0, 3), "CVN");
        EXPECT_EQ(body.substr(body.size() - payload.size()), payload);
        SBinaryPacketFields parsed;
        EXPECT_EQ(parsed.ParsePacket(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size())), BPR_OK);
        EXPECT_EQ(parsed.m_bptPacketType, packet.m_bptPacketType);
    }
}

TEST(EmulatorLink, CollectsWhatThePeerWritesInPiecesAndWaitsTakeInOrder)
{
    SConnected c(EPeerFraming::Xml);
    SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
    SMaintenanceMessage ready = Maintenance(MaintenanceMessageReady);
    SBinaryPacketFields packet;
    packet.SetDeviceIDPacket(9);
    // Three parts in a row: a bare text, a framed packet, and one frame that holds two texts.
    const std::string stream =
        TextOf(test) + HandFrame(std::string(reinterpret_cast<const char*>(packet.m_pBuffer), packet.m_iPacketLength)) +
        HandFrame(TextOf(ready) + TextOf(test));
    // Pieces of 7 bytes cut through tags, the marker and the length, so the reader has to put
    // items together across reads, even if TCP joins some pieces again.
    for (size_t i = 0; i < stream.size(); i += 7)
        ASSERT_TRUE(c.raw.Write(stream.substr(i, 7)));

    // Ready is asked for first although a test message came before it: a wait takes the first
    // match and leaves the others in place. The two test messages then need one wait each.
    EXPECT_TRUE(c.link.WaitMaintenance(MaintenanceMessageReady, kWait));
    EXPECT_TRUE(c.link.WaitMaintenance(MaintenanceMessageTestMessage, kWait));
    EXPECT_TRUE(c.link.WaitMaintenance(MaintenanceMessageTestMessage, kWait));
    SPeerPacket received;
    // The type is the byte right after CVN, and the device ID packet built above carries 43 there.
    EXPECT_TRUE(c.link.WaitPacket([](const SPeerPacket& p) { return p.Type() == 43; }, kWait, &received));
    SBinaryPacketFields parsed;
    // The parsed fields point into the bytes of received, which therefore has to stay alive and
    // unchanged while they are used.
    ASSERT_TRUE(received.Parse(parsed));
    EXPECT_EQ(parsed.m_dwDeviceID, 9u);

    // All taken: a further wait ends at its limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.link.WaitMaintenance(MaintenanceMessageTestMessage, 100));
    // Far above the 100 milliseconds asked for, so a slow machine does not fail the test, while a
    // wait that ignored its limit and used a long one would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The list still holds the messages that the waits have taken: the bare one first, then the
    // two from the frame.
    const std::vector<SPeerMessage> messages = c.link.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_FALSE(messages[0].bFramed);
    EXPECT_TRUE(messages[1].bFramed);
    EXPECT_EQ(c.link.GetReceivedByteCount(), stream.size());
    // Three messages and one packet make the 4.
    EXPECT_EQ(c.link.WaitQuiet(50, kWait), 4u);
}

TEST(EmulatorLink, ListensForTheLinkTheOtherSideOpensAndSeesItClose)
{
    CEmulatorLink link(EPeerFraming::Binary);
    const int iPort = link.Listen();
    ASSERT_NE(iPort, 0);
    // Nobody has connected yet, so this wait has to run out. Without it, a WaitConnected that just
    // returned true would pass.
    EXPECT_FALSE(link.WaitConnected(50));
    CRawPeer raw;
    ASSERT_TRUE(raw.Connect(iPort));
    ASSERT_TRUE(link.WaitConnected(kWait));
    SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
    ASSERT_TRUE(link.SendRecord(test));
    EXPECT_EQ(ReadMessageOnLink(raw, EPeerFraming::Binary, 0), TextOf(test));
    // Asked before and after the close, so that both answers are tested.
    EXPECT_FALSE(link.WaitPeerClosed(50));
    raw.CloseLink();
    EXPECT_TRUE(link.WaitPeerClosed(kWait));
}

TEST(EmulatorLink, ClosedOrNeverOpenedLinksRefuseAtOnce)
{
    CEmulatorLink closed;
    SMaintenanceMessage test = Maintenance(MaintenanceMessageTestMessage);
    EXPECT_FALSE(closed.SendRecord(test));
    // Nobody listens on this port, so the connection is refused and the link stays unconnected for
    // the wait below.
    EXPECT_FALSE(closed.Connect(FreeLoopbackTcpPort(), 500));
    EXPECT_FALSE(closed.WaitConnected(10));
}

TEST(DeviceEmulator, LogsInWithItsConfigurationAndCompletesTheHandshake)
{
    CRawPeer raw;
    const int iPort = raw.Listen();
    CDeviceEmulator device(41, L"secret", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(iPort));
    ASSERT_TRUE(raw.Accept());

    ASSERT_TRUE(device.LogIn());
    CCaptureDeviceConfiguration configuration;
    const std::string login = ReadMessageOnLink(raw, EPeerFraming::Binary, 0);
    // Filled by hand, without a parser: Read needs nothing but the text.
    SPeerMessage message;
    message.text = login;
    ASSERT_TRUE(message.Read(L"cvn:CaptureDeviceConfig", configuration)) << login;
    EXPECT_EQ(configuration.DeviceID, 41);
    EXPECT_EQ(configuration.Password, L"secret");

    CPeerStreamParser parser;
    // The other side: Node Attributes in, Send Features out, then Send
    // Features and the Ready set in, and its Ready set out.
    CMonitorIdentification user;
    user.m_userName = L"dev-user";
    // The handshake waits for answers that this thread has to write, so calling it here directly
    // would leave both sides waiting.
    std::thread handshake([&] { EXPECT_TRUE(device.CompleteHandshake(user, kWait)); });
    std::string seen;
    // Takes one frame off the link and feeds its body to the parser as bare text. Each child is
    // noted as its name and the message's maintenance type, such as cvn:MaintenanceMessage:5, with
    // 0 where the message has no maintenance child.
    auto readOne = [&]() {
        const std::string bytes = ReadMessageOnLink(raw, EPeerFraming::Binary, 0);
        parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        for (const SPeerMessage& m : parser.TakeMessages())
            for (const std::wstring& name : m.ChildNames())
                seen += std::string(name.begin(), name.end()) + ":" + std::to_string(m.MaintenanceType()) + " ";
    };
    // The steps below follow the turns of the handshake: one frame in, Send Features out, two
    // frames in, then the other side's identification and Ready out. Changing their order could
    // leave both sides waiting until the time runs out.
    readOne();
    SMaintenanceMessage features = Maintenance(MaintenanceMessageSendFeatures);
    EXPECT_TRUE(raw.Write(HandFrame(TextOf(features))));
    readOne();
    readOne();
    SMaintenanceMessage ready = Maintenance(MaintenanceMessageReady);
    CMonitorIdentification empty;
    // Two bare texts in one write, although the device itself sends frames: the receiving side
    // takes both forms, whatever framing it writes.
    EXPECT_TRUE(raw.Write(TextOf(empty) + TextOf(ready)));
    // The thread uses device and user from this scope, so it has to end before they go.
    handshake.join();
    // Four messages out of three frames, so a frame may carry more than one; the order is compared
    // as well as the content.
    EXPECT_EQ(seen,
              "cvn:MaintenanceMessage:5 cvn:MaintenanceMessage:9 cvn:MonitorIdentification:0 "
              "cvn:MaintenanceMessage:4 ");
}

TEST(MonitorEmulator, AnswersNodeAttributesAsTheAcceptingSide)
{
    CMonitorEmulator monitor(EPeerFraming::Binary);
    const int iPort = monitor.Listen();
    CRawPeer raw;
    ASSERT_TRUE(raw.Connect(iPort));
    std::thread answer([&] { EXPECT_TRUE(monitor.AnswerNodeAttributes(12655, 77, kWait)); });
    SMaintenanceMessage attributes = Maintenance(MaintenanceMessageNodeAttributes);
    EXPECT_TRUE(raw.Write(TextOf(attributes)));
    // A single frame is read, so all four answers have to be in it.
    const std::string body = ReadMessageOnLink(raw, EPeerFraming::Binary, 0);
    answer.join();
    CPeerStreamParser parser;
    parser.Feed(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    const std::vector<SPeerMessage> messages = parser.TakeMessages();
    // Stops the test here if an answer is absent, as the lines below index up to the fourth. Of
    // the types expected, 3 is the message with the port and 6 the one with the token.
    ASSERT_EQ(messages.size(), 4u) << body;
    const int types[] = {5, 3, 6, 9};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(messages[i].MaintenanceType(), types[i]);
    SMaintenanceMessage port, token;
    ASSERT_TRUE(messages[1].Read(L"cvn:MaintenanceMessage", port));
    ASSERT_TRUE(messages[2].Read(L"cvn:MaintenanceMessage", token));
    EXPECT_EQ(port.m_iPortNumber, 12655);
    EXPECT_EQ(token.m_iConnectionToken, 77);
}

TEST(MonitorEmulator, LogsInAndLearnsItsMonitorID)
{
    CRawPeer raw;
    const int iPort = raw.Listen();
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(iPort));
    ASSERT_TRUE(raw.Accept());
    ASSERT_TRUE(monitor.LogIn(L"operator", L"pw"));
    CMonitorIdentification expected;
    expected.m_userName = L"operator";
    expected.m_password = L"pw";
    // The link uses bare texts, so the length to read comes from the text that is expected.
    const std::string text = TextOf(expected);
    EXPECT_EQ(raw.Read(text.size()), text);

    int iID = 0;
    // No ID has been sent yet, so the wait has to run out. This shows that the 2 found below comes
    // from the message written in between.
    EXPECT_FALSE(monitor.WaitMonitorID(50, iID));
    SMonitorMessage setID;
    setID.m_eType = MonitorMessageSetMonitorID;
    setID.m_iMonitorID = 2;
    ASSERT_TRUE(raw.Write(TextOf(setID)));
    ASSERT_TRUE(monitor.WaitMonitorID(kWait, iID));
    EXPECT_EQ(iID, 2);
}

}  // namespace
