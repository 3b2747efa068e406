#pragma once
// A relay core started as the console starts it: identity, logger, the
// polling, storage and sending threads, and the local server on 127.0.0.1
// at free ports. Also what the relay tests read of the process: its
// threads' names and its listening sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "net/SocketConnectionsProvider.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/SocketTrafficListener.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/MessagingProtocolManagement.h"
#include "testing/CapturingXMLLogger.h"

namespace relay_test {

// How long a test waits for what should come soon: generous, for a loaded
// machine; a test that passes never waits it out.
constexpr int kWaitMs = 15000;

// A device's status with only its id and name, as a test device sends it.
inline CCaptureDeviceStatus Status(int32_t iDeviceID, const wchar_t* wszName)
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDeviceID;
    status.Name = wszName;
    return status;
}

// A device's status with one video channel of the codec at 25 frames and
// 200 kbit/s.
inline CCaptureDeviceStatus VideoStatus(int32_t iDeviceID, const wchar_t* wszName, int32_t iCodec)
{
    CCaptureDeviceStatus status = Status(iDeviceID, wszName);
    SVideoChannelStatus video;
    video.BroadcastEncoder.CompressionAlgorithm = iCodec;
    video.BroadcastEncoder.FrameRate = 25;
    video.BroadcastEncoder.Bitrate = 200000;
    status.VideoChannels.push_back(video);
    return status;
}

// A test user's login with the tests' password.
inline CMonitorIdentification User(const wchar_t* wszName)
{
    CMonitorIdentification identification;
    identification.m_userName = wszName;
    identification.m_password = L"secret";
    return identification;
}

// Whether the task has begun to leave (PF_EXITING in the kernel flags, the
// ninth field of its stat line), or is gone already. pthread_join returns
// once the kernel has cleared the thread's id, which is before the kernel
// stops listing the thread: a joined thread may still show for a moment.
inline bool IsLeavingTask(const std::string& task)
{
    std::ifstream stat("/proc/self/task/" + task + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string state;
    unsigned long long value = 0;
    fields >> state;
    // ppid, pgrp, session, tty_nr, tpgid, then the flags.
    for (int i = 0; i < 6; ++i)
        fields >> value;
    constexpr unsigned long long kExiting = 0x4;
    return fields && (value & kExiting) != 0;
}

// The names of the process's threads that have not begun to leave (as the
// kernel keeps them).
inline std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr)
        return names;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.' || IsLeavingTask(pEntry->d_name))
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    closedir(pDir);
    return names;
}

inline int CountThreads(const std::string& name)
{
    int n = 0;
    for (const std::string& each : ThreadNames())
        n += each == name ? 1 : 0;
    return n;
}

// The inodes of this process's listening TCP sockets, or bound UDP sockets,
// at the port (on any address): its own descriptors, asked one by one. The
// machine's socket tables are no ground for this: they change under a reader
// while other programs open and close sockets, and a port number closed here
// may be given to another program at once.
inline std::set<uint64_t> SocketInodes(bool bTcp, int iPort)
{
    std::set<uint64_t> inodes;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr)
        return inodes;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(pEntry->d_name);
        int iType = 0;
        socklen_t length = sizeof iType;
        if (fd == dirfd(pDir) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &iType, &length) != 0 ||
            iType != (bTcp ? SOCK_STREAM : SOCK_DGRAM))
            continue;
        sockaddr_storage address{};
        socklen_t addressLength = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0)
            continue;
        int iBound = -1;
        if (address.ss_family == AF_INET)
            iBound = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        else if (address.ss_family == AF_INET6)
            iBound = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        int iListening = 0;
        length = sizeof iListening;
        if (iBound != iPort ||
            (bTcp && (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &length) != 0 || iListening == 0)))
            continue;
        struct stat info {};
        if (fstat(fd, &info) == 0)
            inodes.insert(static_cast<uint64_t>(info.st_ino));
    }
    closedir(pDir);
    return inodes;
}

inline bool IsPortOpen(bool bTcp, int iPort)
{
    return !SocketInodes(bTcp, iPort).empty();
}

// Pool slots by status, read from the relay core's pool report.
inline std::array<int, 5> CountPoolStates(CMessagingProtocolManagement* pRelay)
{
    // The dump lists every packet before the counts; a buffer too small for
    // the whole of it would count only the packets that fit.
    const std::string last = std::string("\r\n") + SBinaryPacketFields::StatusText(4) + ": ";
    std::string report;
    for (size_t size = 256 * 1024; size <= 64 * 1024 * 1024; size *= 4) {
        std::vector<char> text(size);
        const int n = pRelay->ReportBinaryPacketsPool(text.data(), static_cast<int>(text.size()));
        report.assign(text.data(), static_cast<size_t>(n > 0 ? n : 0));
        if (report.rfind(last) != std::string::npos)
            break;
    }
    std::array<int, 5> counts{};
    for (int s = 0; s < 5; ++s) {
        const std::string key = std::string("\r\n") + SBinaryPacketFields::StatusText(s) + ": ";
        const size_t at = report.rfind(key);
        counts[static_cast<size_t>(s)] = at != std::string::npos ? std::atoi(report.c_str() + at + key.size()) : -1;
    }
    return counts;
}

// A wide text of plain ASCII as bytes.
inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// How often the part occurs in the text, without overlaps.
inline size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A session message datagram with the flags and nothing more.
inline std::string SessionMessage(uint32_t dwFlags)
{
    SBinaryPacketFields packet;
    packet.SetMessagePacket(nullptr, 0, dwFlags, 0, 0);
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

// Waits (at most the limit) until the condition holds.
inline bool WaitFor(const std::function<bool()>& condition, int iMilliseconds = 3000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A UDP socket of the test on 127.0.0.1.
class CUdpSocket {
public:
    CUdpSocket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~CUdpSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    bool Bind(const char* szAddress, int iPort)
    {
        sockaddr_in address = Address(szAddress, iPort);
        return bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool SendTo(int iPort, const std::string& bytes)
    {
        sockaddr_in address = Address("127.0.0.1", iPort);
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Datagrams that arrive within the limit; waits for the first only.
    int CountReceived(int iFirstWaitMs, int iQuietMs)
    {
        int n = 0;
        int iWait = iFirstWaitMs;
        for (;;) {
            timeval limit{iWait / 1000, (iWait % 1000) * 1000};
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[2048];
            if (recv(m_fd, buffer, sizeof buffer, 0) < 0)
                return n;
            ++n;
            iWait = iQuietMs;
        }
    }
    int Fd() const { return m_fd; }

private:
    static sockaddr_in Address(const char* szAddress, int iPort)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        inet_pton(AF_INET, szAddress, &address.sin_addr);
        return address;
    }
    int m_fd;
};

}  // namespace relay_test

// The relay core under test, started the console's way. TRelay may be a
// class derived from the relay core that watches its calls.
template <class TRelay = CMessagingProtocolManagement>
class CRunningRelay {
public:
    struct SOptions {
        int iPoolPackets = 64;
        int32_t iConnectionTimeout = 60;
        bool bThreads = true;
        int iPollingThreads = 1;
        bool bServer = true;
        int iLogLevel = 0;
    };

    CRunningRelay() : CRunningRelay(SOptions()) {}
    explicit CRunningRelay(const SOptions& options) : m_logger(options.iLogLevel)
    {
        m_provider.SetSocketTrafficListener(&m_traffic);
        m_pRelay = new AutoDeleteThreadObjectImpl<TRelay>(options.iPoolPackets, options.iConnectionTimeout);
        m_pRelay->AddRef();
        m_pRelay->CreateMembers();
        m_pRelay->SetApplicationIdentity(3, L"Corvane Relay Test", L"Corvane Relay Test Server", 5,
                                         CMessagingProtocolManagement::GetApplicationVersionNumber());
        m_pRelay->SetLogger(&m_logger);
        if (options.bThreads) {
            m_pRelay->StartPollingThreads(&m_traffic, options.iPollingThreads);
            m_pRelay->StartStorageThread();
            m_pRelay->CreateSendingContextThread();
        }
        if (options.bServer)
            m_bServing = m_pRelay->StartServer(&m_provider, "127.0.0.1", 0, 0);
    }
    ~CRunningRelay()
    {
        Stop();
        // Sockets still listed go with the listener; they must not reach
        // back into it while it is destroyed.
        m_provider.SetSocketTrafficListener(nullptr);
    }
    CRunningRelay(const CRunningRelay&) = delete;
    CRunningRelay& operator=(const CRunningRelay&) = delete;

    // ReleaseAllResources and the last reference.
    void Stop()
    {
        if (m_pRelay == nullptr)
            return;
        m_pRelay->ReleaseAllResources();
        std::exchange(m_pRelay, nullptr)->Release();
    }

    TRelay* operator->() const { return m_pRelay; }
    TRelay* Get() const { return m_pRelay; }
    bool IsServing() const { return m_bServing; }
    int TcpPort() const { return m_pRelay->GetLocalServerTcpPort(); }
    int UdpPort() const { return m_pRelay->GetLocalServerUdpPort(); }
    CCapturingXMLLogger& Logger() { return m_logger; }
    CSocketConnectionsProvider& Provider() { return m_provider; }
    CSocketTrafficListener& Traffic() { return m_traffic; }

private:
    CCapturingXMLLogger m_logger;
    CSocketConnectionsProvider m_provider;  // outlives every socket of the listener
    CSocketTrafficListener m_traffic;
    TRelay* m_pRelay = nullptr;
    bool m_bServing = false;
};
