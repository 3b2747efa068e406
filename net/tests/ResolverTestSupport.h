#pragma once
// What the resolver tests share: a polling thread over a socket traffic
// listener, a UDP peer that stands in for DNS and NetBIOS servers, a
// recording resolution handler, DNS answers built from a received query, and
// bounded waits (the tests never measure time; a wait only ends a hang).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/AddressResolutionHandler.h"
#include "net/SocketTrafficListener.h"
#include "platform/Sockets.h"

using Bytes = std::vector<uint8_t>;

// Limit of every wait for something the test caused.
constexpr int kTestWaitMs = 10000;

inline bool WaitUntil(const std::function<bool()>& condition, int iLimitMs = kTestWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One polling thread serving the listener until destroyed.
class CPollingLoop {
public:
    explicit CPollingLoop(CSocketTrafficListener& listener)
        : m_thread([this, &listener] {
              while (!m_bStop.load()) {
                  const int iResult = listener.Wait(20);
                  if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~CPollingLoop()
    {
        m_bStop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

struct SDatagram {
    Bytes data;
    std::string from;
    int iFromPort = 0;
};

// A UDP socket bound to an address and port (0: any port).
class CUdpPeer {
public:
    explicit CUdpPeer(const char* szAddress = "127.0.0.1", int iPort = 0)
    {
        m_socket = PlatformCreateUdpSocket();
        in_addr address{};
        if (m_socket == INVALID_SOCKET || inet_pton(AF_INET, szAddress, &address) != 1 ||
            !PlatformBindIPv4(m_socket, address.s_addr, iPort) || !PlatformGetLocalPort(m_socket, &m_iPort)) {
            Close();
        }
    }
    ~CUdpPeer() { Close(); }
    CUdpPeer(const CUdpPeer&) = delete;
    CUdpPeer& operator=(const CUdpPeer&) = delete;

    bool IsOpen() const { return m_socket != INVALID_SOCKET; }
    int GetPort() const { return m_iPort; }

    // The next datagram within the limit; false when none came.
    bool Receive(SDatagram& datagram, int iLimitMs = kTestWaitMs)
    {
        pollfd entry{m_socket, POLLIN, 0};
        if (m_socket == INVALID_SOCKET || poll(&entry, 1, iLimitMs) != 1)
            return false;
        uint8_t buffer[2048];
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = recvfrom(m_socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender),
                                          &senderLength);
        if (received < 0)
            return false;
        datagram.data.assign(buffer, buffer + received);
        char szText[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, szText, sizeof(szText));
        datagram.from = szText;
        datagram.iFromPort = ntohs(sender.sin_port);
        return true;
    }

    bool SendTo(const std::string& address, int iPort, const Bytes& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(iPort));
        if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
            return false;
        return PlatformSendTo(m_socket, data.data(), data.size(), to) == static_cast<long>(data.size());
    }

private:
    void Close()
    {
        if (m_socket != INVALID_SOCKET)
            PlatformCloseSocket(m_socket);
        m_socket = INVALID_SOCKET;
    }

    SOCKET m_socket = INVALID_SOCKET;
    int m_iPort = -1;
};

// Records every completion; an optional action runs inside the call.
class CRecordingHandler : public IAddressResolutionHandler {
public:
    void OnAddressResolved(const char* szAddress, const uint32_t* pdwAddress) override
    {
        if (m_action)
            m_action();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_texts.emplace_back(szAddress != nullptr ? szAddress : "(null)");
        m_addresses.push_back(pdwAddress != nullptr ? *pdwAddress : 0);
        m_changed.notify_all();
    }

    bool WaitForCalls(size_t count, int iLimitMs = kTestWaitMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(iLimitMs), [&] { return m_texts.size() >= count; });
    }
    size_t GetCalls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_texts.size();
    }
    std::string GetText(size_t i)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return i < m_texts.size() ? m_texts[i] : std::string();
    }
    uint32_t GetAddress(size_t i)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return i < m_addresses.size() ? m_addresses[i] : 0;
    }
    void SetAction(std::function<void()> action) { m_action = std::move(action); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
    std::vector<uint32_t> m_addresses;
    std::function<void()> m_action;
};

inline uint32_t AddressOf(const char* szDotted)
{
    in_addr address{};
    inet_pton(AF_INET, szDotted, &address);
    return address.s_addr;
}

inline uint16_t TransactionIdOf(const Bytes& message)
{
    return message.size() >= 2 ? static_cast<uint16_t>((message[0] << 8) | message[1]) : 0;
}

// The answer to a DNS query: its header (response bit set), its question,
// then one A record per address, each owned by a pointer to the question.
inline Bytes DNSAnswerTo(const Bytes& query, const std::vector<uint32_t>& addresses)
{
    Bytes answer(query.begin(), query.end());
    if (answer.size() < 12)
        return answer;
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[7] = static_cast<uint8_t>(addresses.size());
    for (uint32_t dwAddress : addresses) {
        const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        answer.insert(answer.end(), record, record + sizeof(record));
        uint8_t bytes[4];
        std::memcpy(bytes, &dwAddress, 4);
        answer.insert(answer.end(), bytes, bytes + 4);
    }
    return answer;
}

// The positive answer to a NetBIOS name query (RFC 1002): no question, one
// NB record owned by the queried name.
inline Bytes NetBIOSAnswerTo(const Bytes& query, uint32_t dwAddress)
{
    Bytes answer;
    if (query.size() < 12 + 34)
        return answer;
    const uint8_t header[] = {query[0], query[1], 0x85, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
    const uint8_t record[] = {0x00, 0x20, 0x00, 0x01, 0x00, 0x04, 0x93, 0xE0, 0x00, 0x06, 0x00, 0x00};
    uint8_t address[4];
    std::memcpy(address, &dwAddress, 4);
    for (uint8_t b : header)
        answer.push_back(b);
    for (size_t i = 12; i < 12 + 34; ++i)
        answer.push_back(query[i]);
    for (uint8_t b : record)
        answer.push_back(b);
    for (uint8_t b : address)
        answer.push_back(b);
    return answer;
}
