/*
 * Lets tests run secure sessions without a network peer. STestSessionPair owns a client and a
 * server session, each on its own memory connection: a session's Send is stored in its link, Pump
 * takes those bytes and feeds them to the opposite link, and the sessions then read them through
 * Receive. The socket connection offers the same interface over a real descriptor. Credentials are
 * generated once per key size and shared; a test installs them and makes the client trust them
 * with TrustServer before calling Handshake.
 */
#pragma once
// Test helpers for the secure session: an in-memory connection, one over a
// socket, a logger that keeps its messages, and a client and server pair
// wired through memory.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/Base64.h"
#include "security/tests/CryptoTestBytes.h"
#include "security/tests/StdSecureSessionTestAccess.h"
#include "security/tls/ServerCredentials.h"

// Connection stubs with no address of their own.
class CTestConnectionBase : public IInternetConnection {
public:
    const char* GetAddress() override { return "127.0.0.1"; }
    int GetPort() override { return 0; }
    void SetAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return true; }
    bool IsIdleFor(int64_t) override { return false; }
    int GetCurrentWriteQueueLength() override { return 0; }
    // Reports a constant 1 << 20 = 1048576 bytes of free space with nothing queued, so a sender
    // that checks the queue finds room.
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
};

// Input the test queues; every Send kept as one block.
class CMemoryConnectionImpl : public CTestConnectionBase {
public:
    struct SSent {
        Bytes bytes;
        bool bHandler;
    };

    void Disconnect() override
    {
        m_bConnected = false;
        ++m_iDisconnects;
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        // While m_iFailSends is above zero a Send returns 0 and takes one off: with 2 on an open
        // link, the next two calls fail and the third is stored. A failed Send stores nothing and
        // does not call the handler.
        if (!m_bConnected || m_iFailSends > 0) {
            if (m_iFailSends > 0)
                --m_iFailSends;
            return 0;
        }
        const auto* p = static_cast<const uint8_t*>(pData);
        {
            std::lock_guard<std::mutex> lock(m_sentLock);
            m_sent.push_back({Bytes(p, p + iLength), pHandler != nullptr});
        }
        // Called after the lock is released, because a handler that sends again would otherwise
        // lock the same non-recursive mutex twice.
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, iLength, 0);
        return iLength;
    }
    int Receive(void* pBuffer, int iMaxLength) override
    {
        size_t n = m_input.size() - m_inputPos;
        // The smallest of the three limits wins: with 10 bytes waiting, room for 8 and m_chunk 3,
        // the caller gets 3. A small m_chunk therefore makes records arrive in pieces. With no
        // input left the result is 0.
        n = std::min({n, static_cast<size_t>(iMaxLength), m_chunk});
        std::memcpy(pBuffer, m_input.data() + m_inputPos, n);
        m_inputPos += n;
        return static_cast<int>(n);
    }
    int GetConnectionState() override
    {
        return m_bConnected ? CONNECTION_STATE_CONNECTED : CONNECTION_STATE_DISCONNECTED;
    }
    // Counts the attempt and refuses it, so a test can see that a reconnect was tried.
    int Reconnect() override
    {
        ++m_iReconnects;
        return RECONNECT_IMPOSSIBLE;
    }
    int GetReadQueueState() override
    {
        // Waiting input is reported before the closed state, so bytes fed before Disconnect can
        // still be read afterwards.
        if (m_inputPos < m_input.size())
            return READ_QUEUE_STATE_WAITING;
        return m_bConnected ? READ_QUEUE_STATE_EMPTY : READ_QUEUE_STATE_CLOSED;
    }
    int GetAvailableReadQueueSize() override
    {
        return static_cast<int>(std::min(m_input.size() - m_inputPos, m_chunk));
    }

    void Feed(const Bytes& bytes) { m_input.insert(m_input.end(), bytes.begin(), bytes.end()); }
    // Everything sent since the last call, as one byte string.
    Bytes TakeSent()
    {
        std::lock_guard<std::mutex> lock(m_sentLock);
        Bytes all;
        // m_taken moves past the blocks handed out but leaves them in m_sent, so a test can still
        // look at each Send as its own block after the bytes have been pumped.
        for (; m_taken < m_sent.size(); ++m_taken)
            all.insert(all.end(), m_sent[m_taken].bytes.begin(), m_sent[m_taken].bytes.end());
        return all;
    }

    std::mutex m_sentLock;  // a sending thread and the pumping one
    std::vector<SSent> m_sent;
    size_t m_taken = 0;
    Bytes m_input;
    // Read position in m_input. Consumed bytes are not erased, so the unread part is
    // m_input.size() - m_inputPos.
    size_t m_inputPos = 0;
    size_t m_chunk = static_cast<size_t>(-1);  // at most this many bytes per read
    bool m_bConnected = true;
    int m_iFailSends = 0;
    int m_iDisconnects = 0;
    int m_iReconnects = 0;
};
using CMemoryConnection = AutoDeleteThreadObjectImpl<CMemoryConnectionImpl>;

// A connected stream socket: blocking sends, non-blocking reads.
class CSocketConnectionImpl : public CTestConnectionBase {
public:
    // Takes over the descriptor, which the destructor closes. O_NONBLOCK is added to the flags
    // already set; Send makes up for it by waiting in poll.
    explicit CSocketConnectionImpl(int fd) : m_fd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
    ~CSocketConnectionImpl() override
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    void Disconnect() override
    {
        // Shuts down both directions but leaves the descriptor open until destruction, so its
        // number cannot be reused by another file while this object still holds it.
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
        m_bClosed = true;
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        if (m_bClosed)
            return 0;
        const auto* p = static_cast<const uint8_t*>(pData);
        // A stream socket may take part of the data, so the loop goes on from iDone: if 600 of
        // 1000 bytes are taken, the next call offers the remaining 400.
        for (int iDone = 0; iDone < iLength;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = send(m_fd, p + iDone, static_cast<size_t>(iLength - iDone), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd waiter{m_fd, POLLOUT, 0};
                // A full socket buffer is waited out in steps of up to 100 ms, after which send is
                // tried again whether or not poll reported room.
                poll(&waiter, 1, 100);
                continue;
            }
            if (n <= 0)
                return 0;
            iDone += static_cast<int>(n);
        }
        // Counts completed Send calls, not the system calls needed for them.
        ++m_iSends;
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, iLength, 0);
        return iLength;
    }
    int Receive(void* pBuffer, int iMaxLength) override
    {
        const ssize_t n = recv(m_fd, pBuffer, static_cast<size_t>(iMaxLength), 0);
        // For a positive length, 0 from recv means the peer has ended its stream. A negative
        // result, such as nothing waiting, becomes 0 for the caller but leaves the connection
        // open.
        if (n == 0)
            m_bClosed = true;
        return n > 0 ? static_cast<int>(n) : 0;
    }
    int GetConnectionState() override { return m_bClosed ? CONNECTION_STATE_DISCONNECTED : CONNECTION_STATE_CONNECTED; }
    int Reconnect() override { return RECONNECT_IMPOSSIBLE; }
    int GetReadQueueState() override
    {
        if (m_bClosed)
            return READ_QUEUE_STATE_CLOSED;
        pollfd waiter{m_fd, POLLIN, 0};
        if (poll(&waiter, 1, 0) <= 0)
            return READ_QUEUE_STATE_EMPTY;
        int iCount = 0;
        ioctl(m_fd, FIONREAD, &iCount);
        // A socket that polls as readable with no bytes to read has reached the end of the stream,
        // hence the closed state.
        return iCount > 0 ? READ_QUEUE_STATE_WAITING : READ_QUEUE_STATE_CLOSED;
    }
    int GetAvailableReadQueueSize() override
    {
        int iCount = 0;
        return ioctl(m_fd, FIONREAD, &iCount) == 0 ? iCount : 0;
    }
    // Waits up to the time for input.
    void WaitReadable(int iMilliseconds)
    {
        pollfd waiter{m_fd, POLLIN, 0};
        poll(&waiter, 1, iMilliseconds);
    }

    int m_fd;
    bool m_bClosed = false;
    int m_iSends = 0;
};
using CSocketConnection = AutoDeleteThreadObjectImpl<CSocketConnectionImpl>;

// Keeps the one-line text of every message.
class CTestXMLLogger : public IXMLLogger {
public:
    // The count is fixed and Release deletes nothing: the logger lives as long as the object that
    // contains it, here the session pair.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return 0; }
    void LogMessage(int, CXMLLogMessage* pMessage) override
    {
        std::wstring text;
        LogMessageToText(pMessage->GetRoot(), text, L"\n");
        std::lock_guard<std::mutex> lock(m_mutex);
        // Narrows each wide character to one char, so searches with Contains are dependable for
        // ASCII text.
        m_texts.emplace_back(text.begin(), text.end());
    }
    bool Contains(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& text : m_texts) {
            if (text.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const std::string& text : m_texts)
            all += text + "\n";
        return all;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

struct STestCredentials {
    std::string certificateText;
    std::string privateKeyText;
    Bytes certificateDer;
};

inline Bytes DecodeBase64(const std::string& text)
{
    // Four characters carry three bytes, and the extra 3 covers a last incomplete group: 10
    // characters give a buffer of 9. The resize then cuts it to the length Base64Decode returns.
    Bytes bytes(text.size() / 4 * 3 + 3);
    bytes.resize(Base64Decode(text.data(), text.size(), bytes.data(), bytes.size()));
    return bytes;
}

// Made once per test process (key generation takes a moment).
inline const STestCredentials& TestCredentials(int iBits = 1024)
{
    static std::mutex lock;
    static std::vector<std::pair<int, STestCredentials>> made;
    // Held during generation too, so two threads asking for the same size do not both make a key.
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : made) {
        if (entry.first == iBits)
            return entry.second;
    }
    STestCredentials credentials;
    GenerateServerCredentials(iBits, "localhost", credentials.certificateText, credentials.privateKeyText);
    credentials.certificateDer = DecodeBase64(credentials.certificateText);
    made.emplace_back(iBits, credentials);
    return made.back().second;
}

inline void UseServerCredentials(const STestCredentials& credentials)
{
    // The setters take no session, so the texts are not tied to the server of one particular pair.
    SetServerCertificate(credentials.certificateText.c_str());
    SetServerPrivateKey(credentials.privateKeyText.c_str());
}

// Reads application bytes until none are left.
inline void DrainApplicationBytes(CStdSecureSession& session, Bytes& into)
{
    uint8_t buffer[4096];
    for (;;) {
        const int n = session.Receive(buffer, sizeof(buffer));
        // A negative result ends the loop just as 0 does.
        if (n <= 0)
            break;
        into.insert(into.end(), buffer, buffer + n);
    }
}

// A client and a server session joined through two memory connections.
// Pump moves what each side sent to the other and lets both read; the
// tamper hook may change bytes on their way to the server.
struct STestSessionPair {
    STestSessionPair()
        : clientLink(new CMemoryConnection), serverLink(new CMemoryConnection)
    {
        client.SetConnection(clientLink.Get());
        server.SetConnection(serverLink.Get());
        client.SetServerRole(false);
        server.SetServerRole(true);
        // The loggers are members of this pair and are handed over by address, so the pair must
        // outlive any use of its sessions.
        client.SetLogger(&clientLog);
        server.SetLogger(&serverLog);
    }

    void TrustServer(const STestCredentials& credentials)
    {
        UseServerCredentials(credentials);
        // The generated certificate is self-signed, so it can serve as its own trust anchor, and
        // it is issued for "localhost", the host name set next.
        client.AddTrustAnchor(credentials.certificateDer.data(), credentials.certificateDer.size());
        client.SetPeerHostName("localhost");
    }

    void Pump()
    {
        // Ends as soon as neither side has sent anything; the limit of 100 rounds stops two
        // sessions that keep answering each other from hanging the test.
        for (int i = 0; i < 100; ++i) {
            // Both directions are taken before either is delivered, so an answer produced in this
            // round travels in the next one.
            Bytes toServer = clientLink->TakeSent();
            Bytes toClient = serverLink->TakeSent();
            if (toServer.empty() && toClient.empty())
                break;
            if (tamper && !toServer.empty())
                tamper(toServer);
            // Logged after the tamper hook, so toServerLog holds what the server was fed, not what
            // the client sent.
            toServerLog.insert(toServerLog.end(), toServer.begin(), toServer.end());
            toClientLog.insert(toClientLog.end(), toClient.begin(), toClient.end());
            serverLink->Feed(toServer);
            clientLink->Feed(toClient);
            server.GetReadQueueState();
            DrainApplicationBytes(server, serverReceived);
            client.GetReadQueueState();
            DrainApplicationBytes(client, clientReceived);
        }
    }

    bool Handshake(const Bytes& firstBytes = Text("hello"))
    {
        // The client's first Send sets the exchange going; the result is true only if both sides
        // report the established state once the pumping stops.
        client.Send(firstBytes.data(), static_cast<int>(firstBytes.size()), nullptr);
        Pump();
        return client.GetHandshakeState() == CStdSecureSession::HANDSHAKE_ESTABLISHED &&
               server.GetHandshakeState() == CStdSecureSession::HANDSHAKE_ESTABLISHED;
    }

    // Members are destroyed in reverse order, so the sessions go before the loggers and link
    // holders declared above them. Keep that order.
    CStickyPtr<CMemoryConnection> clientLink;
    CStickyPtr<CMemoryConnection> serverLink;
    CTestXMLLogger clientLog;
    CTestXMLLogger serverLog;
    CTestSecureSession client;
    CTestSecureSession server;
    Bytes clientReceived;
    Bytes serverReceived;
    Bytes toServerLog;  // every byte each way
    Bytes toClientLog;
    std::function<void(Bytes&)> tamper;
};
