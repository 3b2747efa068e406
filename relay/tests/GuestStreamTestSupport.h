#pragma once
// What the guest stream tests share: a relay core serving on loopback with
// a device that streams live media, and a small RTMP player that speaks the
// wire form (handshake, chunked AMF0 commands) and keeps every message it
// receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "messaging/rtmp/RtmpOutputQueue.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/peers/StreamingDevice.h"

namespace guest_test {

using relay_test::kWaitMs;

// The audio and video codecs ffprobe finds, in that order.
inline std::string ProbeStreams(const std::string& path)
{
    return RunTool("(timeout 30 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path +
                       "' 2>&1 | grep -E '^(aac|h264)$' | sort)",
                   "")
        .output;
}

// A relay with one streaming device (id 1 unless the options say).
class CStreamingRelay {
public:
    explicit CStreamingRelay(const SStreamingDeviceOptions& options = SStreamingDeviceOptions(),
                             int32_t iConnectionTimeout = 60)
        : m_relay(RelayOptions(iConnectionTimeout)), m_device(options), m_iDeviceID(options.iDeviceID)
    {
    }
    ~CStreamingRelay() { m_device.Stop(); }

    // False with a message when ffmpeg or the device failed.
    bool Start(std::string& error)
    {
        if (!m_device.Start(m_folder.Native(), m_relay.TcpPort())) {
            error = m_device.Error();
            return false;
        }
        const bool bStatus = relay_test::WaitFor(
            [&] {
                CCaptureDeviceStatus status;
                return m_relay->GetDeviceStatus(m_iDeviceID, status) && !status.AudioChannels.empty();
            },
            kWaitMs);
        if (!bStatus)
            error = "the device's status never reached the relay";
        return bStatus;
    }

    CRunningRelay<>& Relay() { return m_relay; }
    int Port() const { return m_relay.TcpPort(); }
    CStreamingDevice& Device() { return m_device; }
    const std::string& Folder() const { return m_folder.Native(); }

private:
    static CRunningRelay<>::SOptions RelayOptions(int32_t iConnectionTimeout)
    {
        CRunningRelay<>::SOptions options;
        options.iConnectionTimeout = iConnectionTimeout;
        return options;
    }

    CScratchFolder m_folder;
    CRunningRelay<> m_relay;
    CStreamingDevice m_device;
    int32_t m_iDeviceID;
};

// Device 1 for alice alone: the default level lets others only know of
// it, and unlisted users are refused.
inline void GrantDeviceToAliceAlone(CRunningRelay<>& relay)
{
    CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
    tables.SetDefaultDeviceAccessLevel(AccessLevelAware);
    tables.SetAllowUnlistedUsers(false);
    tables.GrowUserPasswordTable();
    tables.SetUserPasswordEntry(0, L"alice", L"alice-secret", true);
    tables.GrowUserDeviceAccessTable();
    tables.SetUserDeviceAccessEntry(0, L"alice", 1, AccessLevelPassive);
}

// A TCP socket connected to the port on loopback, or -1 (nothing left
// open); a receive buffer above 0 is set first (a player that reads slowly
// fills it soon).
inline int ConnectLoopback(int iPort, int iReceiveBuffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (iReceiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The raw bytes a request gets before the server stays quiet for a second.
inline std::string Exchange(int iPort, const std::string& request, int iQuietMs = 1000)
{
    const int fd = ConnectLoopback(iPort);
    std::string reply;
    if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // A stream that keeps flowing never goes quiet: the whole exchange
        // ends after a bounded time too.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(std::min<int64_t>(iQuietMs, left.count()))) != 1)
                break;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    if (fd >= 0)
        close(fd);
    return reply;
}

// One message as the player received it.
struct SRtmpReceived {
    SRtmpChunkHeader header;
    std::vector<uint8_t> payload;
    std::string command;  // the first AMF0 value of a command or data message
};

class CRtmpTestPlayer : private IRtmpByteSource, private IRtmpOutputSink {
public:
    CRtmpTestPlayer() : m_writer(m_queue) {}
    ~CRtmpTestPlayer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    // Connects (with the receive buffer of ConnectLoopback) and completes
    // the handshake.
    bool Connect(int iPort, int iReceiveBuffer = 0)
    {
        m_fd = ConnectLoopback(iPort, iReceiveBuffer);
        if (m_fd < 0)
            return false;
        std::vector<uint8_t> c0c1(1537, 0);
        c0c1[0] = 3;
        for (size_t i = 9; i < c0c1.size(); ++i)
            c0c1[i] = static_cast<uint8_t>(i * 7);
        if (!SendAll(c0c1.data(), c0c1.size()))
            return false;
        std::vector<uint8_t> s0s1s2(3073);
        if (!ReceiveExactly(s0s1s2.data(), s0s1s2.size()) || s0s1s2[0] != 3)
            return false;
        // C2 echoes S1.
        return SendAll(s0s1s2.data() + 1, 1536);
    }

    // A command: the name, the transaction id and the rest of its values.
    bool Command(const std::string& name, double dTransaction, CAmfValueList rest, uint32_t dwStreamId = 0)
    {
        CAmfValueList values;
        values.Add(SAmfValue::String(name));
        values.Add(SAmfValue::Number(dTransaction));
        for (const SAmfValue& value : rest.GetValues())
            values.Add(Copy(value));
        return SendValues(values, dwStreamId);
    }
    bool SendValues(const CAmfValueList& values, uint32_t dwStreamId)
    {
        std::vector<uint8_t> body;
        return EncodeValuesToBytes(values, body, 65536) &&
               m_writer.SendRtmpCommand(body.data(), static_cast<int>(body.size()), dwStreamId) && Flush();
    }
    // A length in milliseconds above 0 is sent after the live start -1000.
    bool Play(const std::string& name, uint32_t dwStreamId = 1, double dLength = 0)
    {
        CAmfValueList rest;
        rest.Add(SAmfValue::OfType(AMF_NULL));
        rest.Add(SAmfValue::String(name));
        if (dLength > 0) {
            rest.Add(SAmfValue::Number(-1000));
            rest.Add(SAmfValue::Number(dLength));
        }
        return Command("play", 0, std::move(rest), dwStreamId);
    }
    bool Pause(uint32_t dwStreamId = 1)
    {
        CAmfValueList rest;
        rest.Add(SAmfValue::OfType(AMF_NULL));
        rest.Add(SAmfValue::Boolean(true));
        rest.Add(SAmfValue::Number(0));
        return Command("pause", 0, std::move(rest), dwStreamId);
    }
    bool SendRaw(const SRtmpChunkHeader& header, const std::vector<uint8_t>& payload)
    {
        return m_writer.SendRtmpMessage(header, payload.data(), static_cast<int>(payload.size())) && Flush();
    }

    // Reads until a message matches (true) or the time runs out; every
    // message read is kept. Bytes a recv brought beyond the match wait in
    // the buffer, and the next call reads them first, before the socket.
    bool WaitFor(const std::function<bool(const SRtmpReceived&)>& match, int iMilliseconds = kWaitMs)
    {
        for (size_t i = m_iChecked; i < m_received.size(); ++i) {
            if (match(m_received[i])) {
                m_iChecked = i + 1;
                return true;
            }
        }
        m_iChecked = m_received.size();
        if (ParseBuffered(match))
            return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, 50) < 0)
                return false;
            if (wait.revents == 0)
                continue;
            uint8_t buffer[65536];
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            m_pending.insert(m_pending.end(), buffer, buffer + n);
            if (ParseBuffered(match))
                return true;
        }
        return false;
    }
    // The server closed the link within the time (what came before is kept).
    bool WaitClosed(int iMilliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, 50) < 0)
                return true;
            if (wait.revents == 0)
                continue;
            if (wait.revents & (POLLHUP | POLLERR))
                return true;
            uint8_t buffer[65536];
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return true;
        }
        return false;
    }
    bool WaitCommand(const std::string& name, int iMilliseconds = kWaitMs)
    {
        return WaitFor([&](const SRtmpReceived& m) { return m.command == name; }, iMilliseconds);
    }
    // Nothing further arrives in the time but what the filter lets pass.
    bool StaysQuiet(int iMilliseconds, const std::function<bool(const SRtmpReceived&)>& ignore)
    {
        return !WaitFor([&](const SRtmpReceived& m) { return !ignore(m); }, iMilliseconds);
    }

    const std::vector<SRtmpReceived>& Received() const { return m_received; }
    static std::string StatusCode(const SRtmpReceived& message) { return StatusField(message, "code"); }
    // A text field of a status's information object.
    static std::string StatusField(const SRtmpReceived& message, const char* szName)
    {
        CAmfValueList values;
        DecodeValues(message.payload.data(), 0, message.header.length, values);
        if (values.GetCount() < 4 || values[3].GetObject() == nullptr)
            return "";
        const SAmfValue* pField = values[3].GetObject()->Find(szName);
        return pField != nullptr && pField->GetString() != nullptr ? *pField->GetString() : "";
    }

private:
    static SAmfValue Copy(const SAmfValue& value)
    {
        switch (value.GetType()) {
        case AMF_NUMBER:
            return SAmfValue::Number(value.GetNumber());
        case AMF_BOOLEAN:
            return SAmfValue::Boolean(value.GetBoolean());
        case AMF_STRING:
            return SAmfValue::String(*value.GetString());
        default:
            return SAmfValue::OfType(value.GetType() == AMF_OBJECT ? AMF_NULL : value.GetType());
        }
    }
    bool Flush() { return m_queue.Drain(*this) >= 0 && m_queue.IsEmpty(); }
    // The whole messages in the buffer, up to the first that matches.
    bool ParseBuffered(const std::function<bool(const SRtmpReceived&)>& match)
    {
        while (m_reader.ReadMessage(*this) == RTMP_READ_MESSAGE) {
            SRtmpReceived message;
            message.header = m_reader.GetHeader();
            message.payload.assign(m_reader.GetPayload(), m_reader.GetPayload() + message.header.length);
            if (message.header.type == 20 || message.header.type == 18) {
                SAmfValue first;
                if (DecodeValue(message.payload.data(), 0, message.header.length, first) >= 0 &&
                    first.GetString() != nullptr)
                    message.command = *first.GetString();
            }
            m_received.push_back(std::move(message));
            m_iChecked = m_received.size();
            if (match(m_received.back()))
                return true;
        }
        return false;
    }
    bool SendAll(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t sent = send(m_fd, p, n, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            p += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool ReceiveExactly(uint8_t* p, size_t n)
    {
        while (n > 0) {
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, kWaitMs) != 1)
                return false;
            const ssize_t got = recv(m_fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // IRtmpByteSource over what recv brought.
    int Read(void* pDestination, int iCount) override
    {
        const size_t n = std::min(static_cast<size_t>(iCount), m_pending.size() - m_iTaken);
        std::memcpy(pDestination, m_pending.data() + m_iTaken, n);
        m_iTaken += n;
        if (m_iTaken == m_pending.size()) {
            m_pending.clear();
            m_iTaken = 0;
        }
        return static_cast<int>(n);
    }
    // IRtmpOutputSink over the socket.
    int GetAvailableLength() override { return -1; }
    int Send(const void* pData, int iLength) override
    {
        return SendAll(static_cast<const uint8_t*>(pData), static_cast<size_t>(iLength)) ? iLength : -1;
    }

    int m_fd = -1;
    CRtmpOutputQueue m_queue;
    CRtmpMessageWriter m_writer;
    CRtmpChunkReader m_reader;
    std::vector<uint8_t> m_pending;
    size_t m_iTaken = 0;
    std::vector<SRtmpReceived> m_received;
    size_t m_iChecked = 0;
};

}  // namespace guest_test
