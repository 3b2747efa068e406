/*
 * Lets a test see which requests truly left the browser. The constructor binds a listener to a
 * free loopback port and starts one thread; that thread reads a request up to its blank line,
 * records it, asks the test's function for the reply, sends it and closes the connection. The test
 * thread reads copies of the records under a lock, while the port is fixed before the thread
 * starts and needs none.
 */
#pragma once
// A loopback web server standing in for a map service's hosts: one
// connection at a time, each answered by the test's function from its
// request line; every request line and Host header is written down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CLoopbackHttpStandIn {
public:
    // The whole reply (status line, headers, body) for a request line.
    using Reply = std::function<std::string(const std::string& requestLine)>;

    explicit CLoopbackHttpStandIn(Reply reply) : m_reply(std::move(reply))
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port stays 0 in the zeroed address, so the system picks a free one and getsockname
        // reads it back. If a step fails, Port() stays 0, which the tests check before they go on.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_listener, 64) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_iPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CLoopbackHttpStandIn()
    {
        // The flag must go up before the join, as Serve ends on nothing else. The listener is
        // closed after the join, when the thread no longer polls it.
        m_bStop = true;
        m_thread.join();
        close(m_listener);
    }
    CLoopbackHttpStandIn(const CLoopbackHttpStandIn&) = delete;
    CLoopbackHttpStandIn& operator=(const CLoopbackHttpStandIn&) = delete;

    int Port() const { return m_iPort; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    std::vector<std::string> Hosts()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_hosts;
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            pollfd wait{m_listener, POLLIN, 0};
            // The 50 ms bound is how soon an idle server sees the stop flag.
            if (poll(&wait, 1, 50) <= 0)
                continue;
            const int s = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                continue;
            std::string request;
            char buffer[2048];
            // The size is checked before each read of up to 2048 bytes, so a request can end
            // slightly above 65536.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                pollfd readable{s, POLLIN, 0};
                if (poll(&readable, 1, 5000) <= 0)
                    break;
                const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            const size_t nHost = request.find("\r\nHost: ");
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(line);
                // The 8 skipped characters are the line break and "Host: ". With the line break at
                // 15, the value starts at 23; if the next one is at 37, its length is 37 - 23 =
                // 14. A request without the header adds an empty text, so both lists keep the same
                // indexes.
                m_hosts.push_back(nHost == std::string::npos
                                      ? std::string()
                                      : request.substr(nHost + 8, request.find("\r\n", nHost + 8) - nHost - 8));
            }
            // Runs on the server's thread and outside the lock, after the request was recorded.
            const std::string reply = m_reply(line);
            send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(s);
        }
    }

    Reply m_reply;
    int m_listener = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_hosts;
    std::thread m_thread;
};
