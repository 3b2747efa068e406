#pragma once
// A plain TCP client of a test on 127.0.0.1: it writes the bytes it is
// given and collects what the server sends, for the protocol clients the
// tests build on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

class CLoopbackTcpClient {
public:
    // A receive buffer of iReceiveBuffer bytes when above 0; from the
    // loopback address szSource when given.
    explicit CLoopbackTcpClient(int iPort, int iReceiveBuffer = 0, const char* szSource = nullptr)
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (m_fd < 0)
            return;
        if (iReceiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
        if (szSource != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (inet_pton(AF_INET, szSource, &source.sin_addr) != 1 ||
                bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)
                return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~CLoopbackTcpClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CLoopbackTcpClient(const CLoopbackTcpClient&) = delete;
    CLoopbackTcpClient& operator=(const CLoopbackTcpClient&) = delete;

    bool IsConnected() const { return m_bConnected; }
    bool Send(const std::string& bytes)
    {
        return m_bConnected &&
               send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

protected:
    // Reads until the buffer holds the size; false when the time ran out
    // waiting for a read or the server closed first.
    bool Fill(size_t size, int iTimeoutMs)
    {
        while (m_buffer.size() < size) {
            if (m_bClosed || !m_bConnected)
                return false;
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, iTimeoutMs) <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                m_bClosed = true;
                return false;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    int m_fd;
    bool m_bConnected = false;
    bool m_bClosed = false;
    std::string m_buffer;  // received, not yet taken
};
