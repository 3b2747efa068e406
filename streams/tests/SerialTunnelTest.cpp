// Serial-port tunnels: the settings record, the chunk size and the port
// names, terminals from openpty() and from socat's pty pairs, the TCP and
// UDP methods with socat as the local program, many tunnels at once, and a
// terminal that stops taking output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/io/MediaPacket.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/tunnels/SerialPortControlEntry.h"
#include "streams/tunnels/SerialPortsListener.h"
#include "streams/tunnels/SerialTerminal.h"
#include "testing/LoopbackTcpPorts.h"
#include "testing/CapturingLogger.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/streams/FakeTunnelUserMonitor.h"
#include "testing/fake_relay/streams/TunnelTestSupport.h"

namespace {

constexpr int32_t kSerialDevice = 77;

using SSentCommand = CFakeTunnelUserMonitor::SSentCommand;

struct SSerialPacket {
    uint32_t dwDeviceID = 0;
    uint32_t dwChannel = 0;
    uint32_t dwSerial = 0;
    uint32_t dwFlags = 0;
    std::string payload;
};

// Reads the relay's whole log on each call, so the result is cumulative and in sending order.
// Entries for another operation, entries that do not parse and packets of another type are
// skipped. The payload is copied into a string, so the result does not depend on the parsed fields
// after the loop.
std::vector<SSerialPacket> SerialPackets(CFakeRelayTunnels& relay)
{
    std::vector<SSerialPacket> packets;
    for (const auto& sent : relay.SentPackets()) {
        SBinaryPacketFields fields;
        if (sent.operation != "SendDataToDevice" ||
            fields.ParsePacket(sent.wire.data(), static_cast<int>(sent.wire.size())) != BPR_OK ||
            fields.m_bptPacketType != 64)
            continue;
        SSerialPacket packet;
        packet.dwDeviceID = fields.m_dwDeviceID;
        packet.dwChannel = fields.m_dwChannelIndex;
        packet.dwSerial = fields.m_dwPacketIndex;
        packet.dwFlags = fields.m_dwFlags;
        packet.payload.assign(reinterpret_cast<const char*>(fields.m_pPayloadPtr),
                              static_cast<size_t>(fields.m_iPayloadLength));
        packets.push_back(packet);
    }
    return packets;
}

// Joins the payloads of all channels without regard to packet borders. That suits tests with a
// single port, where the way the bytes were split into reads is not fixed.
std::string JoinedPayloads(const std::vector<SSerialPacket>& packets)
{
    std::string all;
    for (const SSerialPacket& packet : packets)
        all += packet.payload;
    return all;
}

// The count is a total since the relay began, not the number of new bytes: a test that has already
// seen 14 bytes and expects 15 more has to wait for 29.
bool WaitForSerialBytes(CFakeRelayTunnels& relay, size_t count)
{
    return WaitFor([&] { return JoinedPayloads(SerialPackets(relay)).size() >= count; });
}

// All ports get the same rate and are enabled. The list position is the port index, so iPorts has
// to be greater than the highest index a test wants to use.
CCaptureDeviceStatus StatusWithPorts(int iPorts, int32_t iBaudRate, int32_t iMaxPacketSize)
{
    CCaptureDeviceStatus status;
    status.DeviceID = kSerialDevice;
    status.MaxPacketSize = iMaxPacketSize;
    for (int i = 0; i < iPorts; ++i) {
        SSerialPortStatus port;
        port.Enable = true;
        port.BaudRate = iBaudRate;
        status.SerialPorts.push_back(port);
    }
    return status;
}

SSerialPortTunnelSettings TerminalSettings(int32_t iIndex, const std::string& path)
{
    SSerialPortTunnelSettings settings;
    settings.DeviceID = kSerialDevice;
    settings.Index = iIndex;
    settings.Method = SerialTunnelMethodSerialPort;
    // The path is widened one char at a time, which is right for the plain ASCII names of
    // terminals and temporary folders.
    settings.Name.assign(path.begin(), path.end());
    return settings;
}

// For a server, iPort 0 leaves the choice of a free port to the system, and the test then asks
// FindTcpPort for the number. A client needs the real number of the program it connects to.
SSerialPortTunnelSettings SocketSettings(int32_t iIndex, int32_t iMethod, bool bServer, int iPort)
{
    SSerialPortTunnelSettings settings;
    settings.DeviceID = kSerialDevice;
    settings.Index = iIndex;
    settings.Method = iMethod;
    settings.IsServer = bServer;
    settings.PortNumber = iPort;
    return settings;
}

// The record only points into bytes and copies nothing, so the string has to live as long as the
// record is used. A literal passed inside the HandleMessagePacket call is fine, since its
// temporary string lasts until that full expression ends.
SMediaPacket DeviceBytes(int32_t iIndex, const std::string& bytes)
{
    SMediaPacket record;
    record.dwDeviceID = kSerialDevice;
    record.iMediaType = MediaTypeSerialPort;
    record.dwChannelIndex = static_cast<uint32_t>(iIndex);
    record.pPayload = reinterpret_cast<const uint8_t*>(bytes.data());
    record.iPayloadLength = static_cast<int>(bytes.size());
    return record;
}

// A pty pair of the test: it keeps the master, the tunnel opens the slave.
class CPty {
public:
    CPty()
    {
        int slave = -1;
        char szName[128] = {};
        if (openpty(&m_master, &slave, szName, nullptr, nullptr) == 0) {
            m_path = szName;
            // Raw on the test's side too, so bytes pass as they are.
            termios settings{};
            tcgetattr(slave, &settings);
            cfmakeraw(&settings);
            tcsetattr(slave, TCSANOW, &settings);
            // The tunnel opens the slave again by its path, so the test needs no descriptor of its
            // own for it. The settings made above stay with the pty while the master is open.
            close(slave);
            // With a non-blocking master, Write comes back short or fails when the terminal is
            // full, and Read can keep to its time limit.
            fcntl(m_master, F_SETFL, O_NONBLOCK);
        }
    }
    ~CPty()
    {
        if (m_master >= 0)
            close(m_master);
    }
    bool IsOpen() const { return m_master >= 0; }
    const std::string& Path() const { return m_path; }
    int Master() const { return m_master; }
    bool Write(const std::string& bytes)
    {
        return write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Returns once count bytes are there or the time is up, so the result may be shorter. It may
    // also be longer, because one read takes up to 4096 bytes. A failed read, as on Linux while
    // nobody has the slave open, adds nothing and the loop tries again until the limit.
    std::string Read(size_t count, int iLimitMs = kTunnelTestWaitMs)
    {
        std::string received;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
        while (received.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd entry{m_master, POLLIN, 0};
            if (poll(&entry, 1, 20) < 1)
                continue;
            char buffer[4096];
            const ssize_t got = read(m_master, buffer, sizeof(buffer));
            if (got > 0)
                received.append(buffer, static_cast<size_t>(got));
        }
        return received;
    }

private:
    int m_master = -1;
    std::string m_path;
};

// The listener with its thread over a real loopback network and the fake console.
struct SSerialTunnelRig {
    SSerialTunnelRig()
    {
        // The monitor and the connections provider are set before StartListening, so they are in
        // place when the thread begins its work. The result is kept in a member because gtest's
        // ASSERT macros cannot be used in a constructor; the tests check it later.
        m_listener.SetUserMonitor(&m_monitor);
        m_listener.SetConnectionsProvider(m_network.Provider());
        m_bStarted = m_listener.StartListening();
    }
    ~SSerialTunnelRig()
    {
        // rmdir removes only an empty folder, so the links in it have to be gone by then.
        if (!m_folder.empty())
            rmdir(m_folder.c_str());
    }
    // Posts the port and waits until the thread has added it.
    void AddAndWait(int32_t iIndex, const SSerialPortTunnelSettings& settings)
    {
        // The count is taken before the post, so a command sent at once is not missed. A new port
        // brings one start command, which is what ends the wait. Replacing a port that already
        // exists sends none, so this helper does not fit that case.
        const size_t before = m_monitor.Commands().size();
        ASSERT_TRUE(m_listener.AddPort(kSerialDevice, iIndex, settings, true));
        ASSERT_TRUE(m_monitor.WaitForCommands(before + 1));
    }
    // socat's pty pair: the tunnel opens A, the test uses B.
    std::unique_ptr<CSocatProcess> StartPtyPair(std::string& a, std::string& b)
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char szFolder[] = "/tmp/corvane-serial-XXXXXX";
        // The folder is made once per rig, and later calls use the same names A and B again. The
        // earlier pair has to have ended first, or its old links would satisfy the wait below.
        if (m_folder.empty()) {
            if (mkdtemp(szFolder) == nullptr)
                return nullptr;
            m_folder = szFolder;
        }
        a = m_folder + "/A";
        b = m_folder + "/B";
        auto socat = std::make_unique<CSocatProcess>(
            std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        if (!WaitFor([&] { return PathExists(a) && PathExists(b); }))
            return nullptr;
        return socat;
    }

    // The order of these members matters: the listener was given pointers to the monitor and the
    // network, and as the last of the three it is destroyed first.
    CFakeTunnelUserMonitor m_monitor;
    CLoopbackNetwork m_network;
    CSerialPortsListener m_listener;
    bool m_bStarted = false;
    std::string m_folder;
};

class SerialTunnelFixture : public ::testing::Test, protected SSerialTunnelRig {
protected:
    void SetUp() override { ASSERT_TRUE(m_bStarted); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Settings, chunk size and names.

TEST(SerialTunnelSettings, AttributesRoundTripAndAnUnknownMethodTextIsIgnored)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:SerialPort", GetSystemXMLNamespaceURI());
    SSerialPortTunnelSettings written;
    written.DeviceID = 12;
    written.Index = 2;
    written.Method = SerialTunnelMethodUDP;
    written.Name = L"COM3";
    written.IsServer = false;
    written.PortNumber = 4001;
    written.SyncXML(root, true);
    std::wstring text;
    ASSERT_TRUE(root.GetAttribute(L"cvn:Method", text));
    EXPECT_EQ(text, L"UDP");
    SSerialPortTunnelSettings read;
    read.SyncXML(root, false);
    EXPECT_EQ(read, written);

    // The same object is read again while it holds UDP. UDP is not the default method, so finding
    // it unchanged shows that the field was left alone and not set back to its default.
    root.SetAttribute(L"cvn:Method", GetSystemXMLNamespaceURI(), L"tcp");
    read.SyncXML(root, false);
    EXPECT_EQ(read.Method, SerialTunnelMethodUDP) << "matched exactly, case and all";

    SSerialPortTunnelSettings unnamed;
    unnamed.Method = SerialTunnelMethodNone;
    CXMLElement other = root.AppendChild(L"cvn:SerialPort", GetSystemXMLNamespaceURI());
    unnamed.SyncXML(other, true);
    EXPECT_FALSE(other.GetAttribute(L"cvn:Method", text)) << "method 0 has no name and is not written";
    // Reading an element without attributes keeps the values from construction, so the three
    // checks below also pin down the defaults themselves.
    SSerialPortTunnelSettings defaults;
    CXMLElement empty = root.AppendChild(L"cvn:SerialPort", GetSystemXMLNamespaceURI());
    defaults.SyncXML(empty, false);
    EXPECT_EQ(defaults, SSerialPortTunnelSettings());
    EXPECT_EQ(defaults.Index, -1);
    EXPECT_EQ(defaults.Method, SerialTunnelMethodSerialPort);
    EXPECT_TRUE(defaults.IsServer);
}

TEST(SerialTunnelSettings, ChunkSizeComesFromTheStatusBetween1And999)
{
    // Only 1 to 999 pass through unchanged. Zero, negative values and everything from 1000 up give
    // 1000, so 70000 becomes 1000 and -5 does too.
    const std::pair<int32_t, int> cases[] = {{0, 1000}, {-5, 1000}, {1, 1}, {512, 512}, {999, 999}, {1000, 1000},
                                             {70000, 1000}};
    for (const auto& [iMaxPacketSize, iChunk] : cases)
        EXPECT_EQ(SSerialPortControlEntry::ChunkSizeFor(iMaxPacketSize), iChunk) << iMaxPacketSize;
}

TEST(SerialTunnelSettings, PortNamesAreTerminalPathsOrComNumbers)
{
    // COMn maps to ttyS(n-1), so COM12 gives /dev/ttyS11, and COM0 has no terminal to map to. The
    // number may have no leading zero and nothing after it, and the prefix has to be in capitals.
    // A path under /dev/ is returned as it stands, while relative names are refused.
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"COM1", "/dev/ttyS0"}, {L"COM12", "/dev/ttyS11"}, {L"/dev/pts/4", "/dev/pts/4"},
        {L"/dev/ttyUSB0", "/dev/ttyUSB0"}, {L"COM0", nullptr}, {L"COM01", nullptr}, {L"com1", nullptr},
        {L"COM", nullptr}, {L"COM1x", nullptr}, {L"ttyS0", nullptr}, {L"../dev/ttyS0", nullptr}, {L"", nullptr},
        {L"\\\\.\\COM3", nullptr},
    };
    for (const auto& [wszName, szPath] : cases) {
        std::string path;
        const bool bResolved = ResolveSerialTerminalPath(wszName, path);
        EXPECT_EQ(bResolved, szPath != nullptr) << std::wstring(wszName).size();
        if (bResolved && szPath != nullptr) {
            EXPECT_EQ(path, szPath);
        }
    }
}

// ---------------------------------------------------------------------------
// Terminals from openpty().

using SerialTunnel = SerialTunnelFixture;

TEST_F(SerialTunnel, ANameThatIsNoTerminalIsReportedAndAddsNothing)
{
    // The first path exists but is not a terminal, the second does not exist. Both have to fail
    // inside AddPort itself: the message boxes, the tunnel count and the commands are read
    // straight afterwards, without any wait for the thread.
    for (const char* szPath : {"/dev/null", "/nonexistent/tty"}) {
        EXPECT_FALSE(m_listener.AddPort(kSerialDevice, 0, TerminalSettings(0, szPath), true));
    }
    const auto boxes = m_monitor.MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& [text, title] : boxes) {
        EXPECT_EQ(title, L"Attach Serial Port");
        EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(m_listener.GetTunnelCount(), 0u);
    EXPECT_TRUE(m_monitor.Commands().empty());
}

TEST_F(SerialTunnel, TheStatusBaudRateSetsSpeedAnd8N1WithoutFlowControl)
{
    struct SCase {
        int32_t iBaudRate;
        speed_t expected;
        bool b8N1;
    };
    // B4800 is what the test sets first: 0 and an unknown rate keep it.
    const SCase cases[] = {{9600, B9600, true}, {115200, B115200, true}, {0, B4800, false}, {12345, B4800, true}};
    for (int i = 0; i < 4; ++i) {
        const SCase& c = cases[i];
        CPty pty;
        ASSERT_TRUE(pty.IsOpen());
        termios before{};
        // On Linux, termios calls on the master act on the settings of the slave, so the test can
        // prepare and read the line without holding the slave open.
        ASSERT_EQ(tcgetattr(pty.Master(), &before), 0);
        cfsetispeed(&before, B4800);
        cfsetospeed(&before, B4800);
        // The line starts with flow control, two stop bits, canonical mode and echo switched on.
        // Bits such as ICANON, ECHO and CRTSCTS that are found clear later were therefore cleared
        // by opening the port.
        before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        before.c_iflag |= IXON | IXOFF;
        before.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &before), 0);
        // The status has to be in place before the port is added, because the baud rate is taken
        // from it. It lists four ports so that index 3 of the last round has an entry as well.
        m_monitor.SetLastDeviceStatus(kSerialDevice, StatusWithPorts(4, c.iBaudRate, 0));
        AddAndWait(i, TerminalSettings(i, pty.Path()));

        termios after{};
        ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
        EXPECT_EQ(cfgetospeed(&after), c.expected) << c.iBaudRate;
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u) << "raw mode always";
        if (c.b8N1) {
            EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.iBaudRate;
            EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << c.iBaudRate;
            EXPECT_EQ(after.c_iflag & (IXON | IXOFF), 0u) << c.iBaudRate;
        } else {
            // CRTSCTS is the bit that tells the cases apart: raw mode as cfmakeraw sets it changes
            // the character size and parity but leaves this flag alone.
            EXPECT_NE(after.c_cflag & CRTSCTS, 0u) << "no baud rate: the line settings stay";
        }
        m_listener.PostRemovePort(kSerialDevice, i);
        // Removal happens on the listener's thread. The wait makes sure the tunnel is gone before
        // pty closes its master at the end of the round.
        ASSERT_TRUE(WaitFor([&] { return m_listener.GetTunnelCount() == 0; }));
    }
}

TEST_F(SerialTunnel, StartAndStopStreamingAndAReplacementSendsNoSecondStart)
{
    CPty first;
    CPty second;
    ASSERT_TRUE(first.IsOpen() && second.IsOpen());
    AddAndWait(1, TerminalSettings(1, first.Path()));
    // Posted without AddAndWait, because a replacement sends no command to wait for. The posts are
    // handled in order, so a second start would show up ahead of the stop and make commands[1] the
    // wrong type.
    ASSERT_TRUE(m_listener.AddPort(kSerialDevice, 1, TerminalSettings(1, second.Path()), true));
    ASSERT_TRUE(m_listener.PostRemovePort(kSerialDevice, 1));
    ASSERT_TRUE(m_monitor.WaitForCommands(2));
    const std::vector<SSentCommand> commands = m_monitor.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].iType, CaptureDeviceCommandStartStreaming);
    EXPECT_EQ(commands[1].iType, CaptureDeviceCommandStopStreaming);
    for (const SSentCommand& command : commands) {
        EXPECT_EQ(command.iMediaType, MediaTypeSerialPort);
        EXPECT_EQ(command.iDeviceID, kSerialDevice);
        EXPECT_EQ(command.iIndex, 1);
        EXPECT_EQ(command.iOption, 1);
    }
    // Read without waiting, so the entry has to be out of the list by the time the stop command is
    // sent.
    EXPECT_EQ(m_listener.GetTunnelCount(), 0u);
}

TEST_F(SerialTunnel, AddDeviceOpensTheEnabledPortsWithSettings)
{
    // The three ports cover the combinations: port 0 is enabled but has no settings, port 1 has
    // both, and port 2 has settings but is disabled. Only port 1 may open, which gives exactly one
    // start command.
    CCaptureDeviceStatus status = StatusWithPorts(3, 0, 0);
    status.SerialPorts[2].Enable = false;
    m_monitor.SetLastDeviceStatus(kSerialDevice, status);
    STunnelSettings settings;
    settings.SerialPorts = {SocketSettings(1, SerialTunnelMethodTCP, true, 0),
                            SocketSettings(2, SerialTunnelMethodTCP, true, 0)};
    m_monitor.SetTunnelSettings(settings);
    ASSERT_TRUE(m_listener.PostAddDevice(kSerialDevice));
    ASSERT_TRUE(m_monitor.WaitForCommands(1));
    int iPort = 0;
    EXPECT_TRUE(m_listener.FindTcpPort(kSerialDevice, 1, iPort));
    EXPECT_GT(iPort, 0);
    EXPECT_FALSE(m_listener.FindTcpPort(kSerialDevice, 0, iPort)) << "no settings for port 0";
    EXPECT_FALSE(m_listener.FindTcpPort(kSerialDevice, 2, iPort)) << "port 2 is not enabled";
    ASSERT_TRUE(m_listener.PostRemoveDevice(kSerialDevice));
    ASSERT_TRUE(WaitFor([&] { return m_listener.GetTunnelCount() == 0; }));
    EXPECT_EQ(m_monitor.Commands().size(), 1u) << "removing a device sends nothing";
}

TEST_F(SerialTunnel, SeventyTunnelsAreServedAtOnce)
{
    constexpr int kTunnels = 70;
    std::vector<std::unique_ptr<CPty>> ptys;
    for (int i = 0; i < kTunnels; ++i) {
        ptys.push_back(std::make_unique<CPty>());
        ASSERT_TRUE(ptys.back()->IsOpen());
        ASSERT_TRUE(m_listener.AddPort(kSerialDevice, i, TerminalSettings(i, ptys.back()->Path()), true));
    }
    // The terminals are written to only after all 70 start commands have been seen, that is, once
    // the thread has added every port.
    ASSERT_TRUE(m_monitor.WaitForCommands(kTunnels));
    for (int i = 0; i < kTunnels; ++i)
        ASSERT_TRUE(ptys[i]->Write("port" + std::to_string(i)));
    // A set is used because one port may send several packets, which would make a plain packet
    // count reach 70 too early. The map below then joins the pieces by channel, so bytes that
    // arrived on the wrong port would show.
    ASSERT_TRUE(WaitFor([&] {
        std::set<uint32_t> channels;
        for (const SSerialPacket& packet : SerialPackets(m_monitor.Relay()))
            channels.insert(packet.dwChannel);
        return channels.size() == kTunnels;
    }));
    std::map<uint32_t, std::string> received;
    for (const SSerialPacket& packet : SerialPackets(m_monitor.Relay()))
        received[packet.dwChannel] += packet.payload;
    for (int i = 0; i < kTunnels; ++i)
        EXPECT_EQ(received[static_cast<uint32_t>(i)], "port" + std::to_string(i));
    // And the other way, to the last one.
    const std::string bytes = "to the last";
    m_listener.HandleMessagePacket(DeviceBytes(kTunnels - 1, bytes));
    EXPECT_EQ(ptys.back()->Read(bytes.size()), bytes);
}

TEST_F(SerialTunnel, AReaderThatStopsHoldsNoRelayThreadAndLogsOneDropEpisode)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    CPty pty;
    ASSERT_TRUE(pty.IsOpen());
    AddAndWait(0, TerminalSettings(0, pty.Path()));
    // Far more than the terminal and the queue hold, from a "relay thread".
    const std::string burst(3000, 'z');
    // 200 records of 3000 bytes make 600000 bytes, and nobody reads the other side. If
    // HandleMessagePacket waited for the terminal, this task would not be ready within the limit.
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i)
            m_listener.HandleMessagePacket(DeviceBytes(0, burst));
    });
    ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kTunnelTestWaitMs)), std::future_status::ready);
    const std::shared_ptr<SSerialPortControlEntry> pEntry = m_listener.FindEntry(kSerialDevice, 0);
    ASSERT_TRUE(pEntry);
    // An episode covers a whole run of dropped records, so many lost records still count as one.
    // The same holds for the log line checked below.
    EXPECT_EQ(pEntry->GetDropEpisodes(), 1);
    // Past the stall limit the waiting bytes go too, in the same episode.
    ASSERT_TRUE(WaitFor([&] { return pEntry->GetPollEvents() == POLLIN; }));
    int iDropLines = 0;
    for (const std::string& message : logger.Messages())
        if (message.find("takes no more output") != std::string::npos)
            ++iDropLines;
    EXPECT_EQ(iDropLines, 1);

    // The reader comes back: the port is served again.
    pty.Read(SIZE_MAX, 200);
    const std::string later = "after the stall";
    m_listener.HandleMessagePacket(DeviceBytes(0, later));
    EXPECT_EQ(pty.Read(later.size()), later);
    EXPECT_EQ(pEntry->GetDropEpisodes(), 1);
}

// ---------------------------------------------------------------------------
// socat: pty pairs and the local program of the TCP and UDP methods.

// The port tunnels share the suite name, so these are plain tests over a rig.
#define SERIAL_TUNNEL_RIG()                              \
    REQUIRE_TOOL("socat");                               \
    SSerialTunnelRig rig;                                \
    ASSERT_TRUE(rig.m_bStarted);                         \
    [[maybe_unused]] CFakeTunnelUserMonitor& m_monitor = rig.m_monitor; \
    CSerialPortsListener& m_listener = rig.m_listener

class CTerminalEnd {
public:
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    explicit CTerminalEnd(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~CTerminalEnd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool IsOpen() const { return m_fd >= 0; }
    bool Write(const std::string& bytes)
    {
        return write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    std::string Read(size_t count)
    {
        std::string received;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTunnelTestWaitMs);
        while (received.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd entry{m_fd, POLLIN, 0};
            // The descriptor is a blocking one, so poll comes first; read is called only when
            // there is something to report, and the time limit holds.
            if (poll(&entry, 1, 20) < 1)
                continue;
            char buffer[4096];
            const ssize_t got = read(m_fd, buffer, sizeof(buffer));
            if (got > 0)
                received.append(buffer, static_cast<size_t>(got));
        }
        return received;
    }

private:
    int m_fd;
};

TEST(Interop_socat, SerialTunnelPtyBytesBecomeChunkedPacketsAndDeviceBytesComeOut)
{
    SERIAL_TUNNEL_RIG();
    struct SCase {
        int32_t iMaxPacketSize;
        size_t chunk;
    };
    // The 2300 bytes written below split into four packets of 512 and one of 252, or into two of
    // 1000 and one of 300. A status value of 0 has to behave like 1000.
    for (const SCase& c : {SCase{512, 512}, SCase{0, 1000}, SCase{1000, 1000}}) {
        std::string a;
        std::string b;
        auto socat = rig.StartPtyPair(a, b);
        ASSERT_TRUE(socat);
        CTerminalEnd end(b);
        ASSERT_TRUE(end.IsOpen());
        // The relay's log keeps growing over the three rounds, so earlier packets are cut off by
        // this count. Without it, the check that serials start from 0 for each new tunnel would
        // compare against packets of the round before.
        const size_t packetsBefore = SerialPackets(m_monitor.Relay()).size();
        m_monitor.SetLastDeviceStatus(kSerialDevice, StatusWithPorts(1, 0, c.iMaxPacketSize));
        rig.AddAndWait(0, TerminalSettings(0, a));

        std::string bytes;
        for (int i = 0; i < 2300; ++i)
            bytes += static_cast<char>('A' + i % 26);
        ASSERT_TRUE(end.Write(bytes));
        auto newPackets = [&] {
            std::vector<SSerialPacket> packets = SerialPackets(m_monitor.Relay());
            packets.erase(packets.begin(), packets.begin() + static_cast<long>(packetsBefore));
            return packets;
        };
        ASSERT_TRUE(WaitFor([&] { return JoinedPayloads(newPackets()).size() >= bytes.size(); }));
        const std::vector<SSerialPacket> packets = newPackets();
        EXPECT_EQ(JoinedPayloads(packets), bytes) << c.iMaxPacketSize;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].dwFlags, 0x23u);
            EXPECT_EQ(packets[i].dwDeviceID, static_cast<uint32_t>(kSerialDevice));
            EXPECT_EQ(packets[i].dwChannel, 0u);
            EXPECT_EQ(packets[i].dwSerial, static_cast<uint32_t>(i)) << "serials from 0, one after the other";
            // Only the last packet may be short; every earlier one has to be filled to the chunk
            // size exactly.
            if (i + 1 < packets.size()) {
                EXPECT_EQ(packets[i].payload.size(), c.chunk) << c.iMaxPacketSize;
            }
            EXPECT_LE(packets[i].payload.size(), c.chunk);
        }

        // Media type 13 payloads appear on B.
        const std::string fromDevice = "device says hello";
        m_listener.HandleMessagePacket(DeviceBytes(0, fromDevice));
        EXPECT_EQ(end.Read(fromDevice.size()), fromDevice);
        // The next round uses index 0 again. If the old tunnel were still there, the add would be
        // a replacement without a start command, and AddAndWait would run into its limit.
        m_listener.PostRemovePort(kSerialDevice, 0);
        ASSERT_TRUE(WaitFor([&] { return m_listener.GetTunnelCount() == 0; }));
    }
}

TEST(Interop_socat, SerialTunnelTcpServerServesTheLatestClient)
{
    SERIAL_TUNNEL_RIG();
    rig.AddAndWait(0, SocketSettings(0, SerialTunnelMethodTCP, true, 0));
    int iPort = 0;
    ASSERT_TRUE(m_listener.FindTcpPort(kSerialDevice, 0, iPort));
    const std::shared_ptr<SSerialPortControlEntry> pEntry = m_listener.FindEntry(kSerialDevice, 0);
    ASSERT_TRUE(pEntry);

    auto first = std::make_unique<CSocatProcess>(std::vector<std::string>{"-", "TCP:127.0.0.1:" + std::to_string(iPort)});
    // The connection is accepted on the listener's thread. Device bytes handed over before that
    // would have no client to go to.
    ASSERT_TRUE(WaitFor([&] { return pEntry->IsTcpConnected(); }));
    ASSERT_TRUE(first->Write("from the first"));
    ASSERT_TRUE(WaitForSerialBytes(m_monitor.Relay(), 14));
    const std::string toFirst = "to the first";
    m_listener.HandleMessagePacket(DeviceBytes(0, toFirst));
    EXPECT_EQ(first->Read(toFirst.size()), toFirst);

    // A second accepted client replaces the first, which is closed.
    CSocatProcess second({"-", "TCP:127.0.0.1:" + std::to_string(iPort)});
    // The end of the first program shows that the replacement has taken place, so what follows
    // concerns the second client alone.
    EXPECT_TRUE(first->WaitForEnd());
    ASSERT_TRUE(second.Write(" and the second"));
    // 14 bytes from the first client and 15 from the second make 29, as the log still holds the
    // earlier packet.
    ASSERT_TRUE(WaitForSerialBytes(m_monitor.Relay(), 29));
    EXPECT_EQ(JoinedPayloads(SerialPackets(m_monitor.Relay())), "from the first and the second");
    const std::string toSecond = "to the second";
    m_listener.HandleMessagePacket(DeviceBytes(0, toSecond));
    EXPECT_EQ(second.Read(toSecond.size()), toSecond);
}

TEST(Interop_socat, SerialTunnelTcpClientConnectsOut)
{
    SERIAL_TUNNEL_RIG();
    const int iPort = FreeLoopbackTcpPort();
    ASSERT_GT(iPort, 0);
    CSocatProcess socat({"TCP-LISTEN:" + std::to_string(iPort) + ",bind=127.0.0.1,reuseaddr", "-"});
    // The program has to listen before the port is added, because here the tunnel is the side that
    // connects. Without the fork option, socat serves a single connection.
    ASSERT_TRUE(WaitFor([&] { return IsLoopbackTcpListening(iPort); }));
    rig.AddAndWait(0, SocketSettings(0, SerialTunnelMethodTCP, false, iPort));
    const std::shared_ptr<SSerialPortControlEntry> pEntry = m_listener.FindEntry(kSerialDevice, 0);
    ASSERT_TRUE(pEntry);
    // AddAndWait only shows that the port was added; the outgoing connection may be completed
    // later.
    ASSERT_TRUE(WaitFor([&] { return pEntry->IsTcpConnected(); }));
    const std::string toLocal = "out to the program";
    m_listener.HandleMessagePacket(DeviceBytes(0, toLocal));
    EXPECT_EQ(socat.Read(toLocal.size()), toLocal);
    ASSERT_TRUE(socat.Write("back"));
    ASSERT_TRUE(WaitForSerialBytes(m_monitor.Relay(), 4));
    EXPECT_EQ(JoinedPayloads(SerialPackets(m_monitor.Relay())), "back");
}

TEST(Interop_socat, SerialTunnelUdpServerAnswersThePortThatSent)
{
    SERIAL_TUNNEL_RIG();
    rig.AddAndWait(0, SocketSettings(0, SerialTunnelMethodUDP, true, 0));
    int iPort = 0;
    // Despite its name, FindTcpPort also gives the number of a UDP port.
    ASSERT_TRUE(m_listener.FindTcpPort(kSerialDevice, 0, iPort));
    CSocatProcess socat({"-", "UDP:127.0.0.1:" + std::to_string(iPort)});
    // Nothing goes to the local side before a local program has sent.
    m_listener.HandleMessagePacket(DeviceBytes(0, "lost\n"));
    ASSERT_TRUE(socat.Write("hi\n"));
    // Once this packet is in the relay, the tunnel has received a datagram and knows which port to
    // answer. Had the earlier record been kept for later, "lost" would now come out ahead of
    // "answer".
    ASSERT_TRUE(WaitForSerialBytes(m_monitor.Relay(), 3));
    EXPECT_EQ(JoinedPayloads(SerialPackets(m_monitor.Relay())), "hi\n");
    m_listener.HandleMessagePacket(DeviceBytes(0, "answer\n"));
    EXPECT_EQ(socat.Read(7), "answer\n");
}

TEST(Interop_socat, SerialTunnelUdpClientSendsToTheSettingsPort)
{
    SERIAL_TUNNEL_RIG();
    const int iPort = FreeLoopbackTcpPort();  // the same number is free for UDP often enough to try
    ASSERT_GT(iPort, 0);
    CSocatProcess socat({"UDP-RECVFROM:" + std::to_string(iPort) + ",bind=127.0.0.1", "-"});
    rig.AddAndWait(0, SocketSettings(0, SerialTunnelMethodUDP, false, iPort));
    // socat's socket may take a moment: send until it answers.
    std::string received;
    // A datagram sent before socat has bound its port is simply lost, so each try sends a new one
    // and listens for 50 ms. Several may have been sent by the end, which is why only the first
    // character is compared.
    ASSERT_TRUE(WaitFor([&] {
        m_listener.HandleMessagePacket(DeviceBytes(0, "u"));
        received = socat.Read(1, 50);
        return !received.empty();
    }));
    EXPECT_EQ(received.substr(0, 1), "u");
}

// ---------------------------------------------------------------------------
// The terminal's read rules, on the entry itself with the clock given.

class SerialTunnelReadRules : public ::testing::Test {
protected:
    // The entry gets the terminal and the fake relay directly, with no listener behind it. It acts
    // only when a test calls into it, so Payloads() can be compared without waiting.
    void Open(int iChunkSize)
    {
        ASSERT_TRUE(m_pty.IsOpen());
        int iError = 0;
        const int fd = OpenSerialTerminal(std::wstring(m_pty.Path().begin(), m_pty.Path().end()), 0, iError);
        ASSERT_GE(fd, 0) << iError;
        m_pEntry = std::make_unique<SSerialPortControlEntry>(kSerialDevice, 0, iChunkSize, SerialTunnelMethodSerialPort, fd,
                                                             &m_relay);
    }
    // Writes on the test's side and serves the entry once the bytes are there.
    void Arrive(const std::string& bytes, int64_t llNowMs)
    {
        ASSERT_TRUE(m_pty.Write(bytes));
        // Bytes may take a moment to cross the pty. FIONREAD tells when all of them can be read,
        // so that the single call below finds them together and the given time applies to the
        // whole write.
        ASSERT_TRUE(WaitFor([&] {
            int iWaiting = 0;
            return ioctl(m_pEntry->GetTerminal(), FIONREAD, &iWaiting) == 0 &&
                   iWaiting >= static_cast<int>(bytes.size());
        }));
        m_pEntry->HandleTerminalEvents(POLLIN, llNowMs);
    }
    std::vector<std::string> Payloads()
    {
        std::vector<std::string> payloads;
        for (const SSerialPacket& packet : SerialPackets(m_relay))
            payloads.push_back(packet.payload);
        return payloads;
    }

    // The entry holds a pointer to the relay, so the relay is declared first and is destroyed
    // last.
    CFakeRelayTunnels m_relay;
    CPty m_pty;
    std::unique_ptr<SSerialPortControlEntry> m_pEntry;
};

TEST_F(SerialTunnelReadRules, BytesWithin20MsJoinOneRead)
{
    Open(1000);
    Arrive("abc", 1000);
    // The first bytes at 1000 would be sent at 1020. Those at 1015 move that to 1035, so 1034 is
    // still too early and 1035 sends both in one packet. With nothing left waiting the timeout is
    // -1, which poll takes as no limit.
    EXPECT_EQ(m_pEntry->GetTimeoutMs(1000), 20);
    Arrive("def", 1015);
    m_pEntry->HandleTimeouts(1034);
    EXPECT_TRUE(Payloads().empty());
    m_pEntry->HandleTimeouts(1035);
    EXPECT_EQ(Payloads(), std::vector<std::string>{"abcdef"});
    EXPECT_EQ(m_pEntry->GetTimeoutMs(1035), -1);
}

TEST_F(SerialTunnelReadRules, AReadEndsAfter100MsAndOneMsPerByteOfTheChunk)
{
    Open(1000);
    int64_t llNow = 2000;
    std::string sent;
    // Steps of 19 ms stay just within the 20 ms interval, so a pause never ends the read. The
    // total limit is 100 + 1 * 1000 = 1100 ms from the first byte at 2000, that is 3100. The last
    // byte comes at 3083, and its own interval would run until 3103, so it is the total limit that
    // sends the 58 bytes.
    for (; llNow < 3100; llNow += 19) {
        Arrive("x", llNow);
        sent += 'x';
    }
    m_pEntry->HandleTimeouts(3099);
    EXPECT_TRUE(Payloads().empty()) << "bytes kept coming within the interval";
    EXPECT_EQ(m_pEntry->GetTimeoutMs(3099), 1);
    m_pEntry->HandleTimeouts(3100);
    EXPECT_EQ(Payloads(), std::vector<std::string>{sent});
}

TEST_F(SerialTunnelReadRules, AFullChunkGoesAtOnce)
{
    Open(4);
    // Ten bytes with a chunk of 4 give two full packets within this call. The remaining "89" does
    // not fill a chunk and waits for the interval, which ends at 500 + 20 = 520.
    Arrive("0123456789", 500);
    EXPECT_EQ(Payloads(), (std::vector<std::string>{"0123", "4567"}));
    m_pEntry->HandleTimeouts(520);
    EXPECT_EQ(Payloads(), (std::vector<std::string>{"0123", "4567", "89"}));
}

#undef SERIAL_TUNNEL_RIG
