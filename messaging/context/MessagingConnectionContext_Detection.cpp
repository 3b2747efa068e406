/*
 * Decides what protocol a newly opened link speaks and then reads it. DetectProtocol peeks one
 * byte, Detect turns it into a decision, and the loop either fixes the format, wraps the link in a
 * TLS or secure session layer and peeks again, or gives the link up. A TLS link carrying XML, for
 * instance, shows 0x16 first, then '<' from inside the new layer. Once m_cfConnectionFormat is
 * known, ReadByFormat hands the bytes to that format's reader. The connection, its reader and the
 * layers are shared under m_csConnection, which DetectProtocol and ReadByFormat release before
 * calling the wrappers or readers.
 */
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMessagingProtocolManagement.h"
#include "net/InternetConnection.h"
#include "security/securesession/SecureInternetConnection.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Tls and SecureSession are intermediate results: they add a layer and detection goes round again.
// Format and GiveUp end it.
enum class EDetected { Format, Tls, SecureSession, GiveUp };

// format carries a usable value only when what is Format; the other outcomes fill it with
// ConnectionFormatUnknown. wszText points at a string literal, so the struct can be copied and
// returned freely.
struct SDetection {
    EDetected what;
    EConnectionFormat format;
    const wchar_t* wszText;
};

// What the first byte of an accepted link selects. bAllowed: insecure links
// are accepted or a TLS layer is already present.
SDetection Detect(uint8_t byFirst, bool bAllowed, bool bAcceptsInsecure, bool bAcceptsSecure, bool bHasTls,
                  bool bHasSecureSession)
{
    switch (byFirst) {
    case 0x03:
        return bAllowed ? SDetection{EDetected::Format, ConnectionFormatRtmp, L"New RTMP Connection"}
                        : SDetection{EDetected::GiveUp, ConnectionFormatUnknown, L"Insecure RTMP connection ignored"};
    case 0x16:
        // Inside a TLS layer 0x16 cannot ask for a second one, so it falls to the default below.
        // bAllowed is true then, because of the layer, and the link is taken as HTTP.
        if (bHasTls)
            break;
        return bAcceptsSecure ? SDetection{EDetected::Tls, ConnectionFormatUnknown, L"New SSL Connection"}
                              : SDetection{EDetected::GiveUp, ConnectionFormatUnknown, L"SSL connection ignored"};
    case '*':
        // Tests bAcceptsInsecure rather than bAllowed, so a TLS layer does not open the tracker
        // format when insecure links are refused.
        return bAcceptsInsecure
                   ? SDetection{EDetected::Format, ConnectionFormatTrackerTcp, L"Tracker TCP Session Beginning"}
                   : SDetection{EDetected::GiveUp, ConnectionFormatUnknown, L"Insecure tracker connection ignored"};
    case '<':
        return bAllowed ? SDetection{EDetected::Format, ConnectionFormatXml, L"New CVN XML Connection"}
                        : SDetection{EDetected::GiveUp, ConnectionFormatUnknown, L"Insecure XML connection ignored"};
    case 0xCE:
        if (!bHasSecureSession) {
            return bAcceptsSecure
                       ? SDetection{EDetected::SecureSession, ConnectionFormatUnknown,
                                    L"New CVN Binary Secure TCP Connection"}
                       : SDetection{EDetected::GiveUp, ConnectionFormatUnknown,
                                    L"Legacy secure reliable connection ignored"};
        }
        // With the secure session already in place, 0xCE is treated like 0x01 and names the binary
        // format instead of asking for another layer.
        [[fallthrough]];
    case 0x01:
        return bAllowed ? SDetection{EDetected::Format, ConnectionFormatBinary, L"New CVN Binary TCP Connection"}
                        : SDetection{EDetected::GiveUp, ConnectionFormatUnknown, L"Insecure CVN connection ignored"};
    default:
        break;
    }
    // Any byte without a case of its own ends here. The 'G' of a GET request, for example, selects
    // HTTP.
    return bAllowed ? SDetection{EDetected::Format, ConnectionFormatHttp, L"New Default HTTP Connection"}
                    : SDetection{EDetected::GiveUp, ConnectionFormatUnknown,
                                 L"Insecure default HTTP connection ignored"};
}

}  // namespace

// Takes m_csConnection itself. DetectProtocol calls it after its own locked block has ended, so
// the answer is a snapshot.
bool CMessagingConnectionContext::HasTlsLayer()
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    return m_pTlsSession != nullptr;
}

bool CMessagingConnectionContext::HasSecureSessionLayer()
{
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    return m_pSecureWrapper != nullptr;
}

// Always returns false, so a caller can end its read with the result. The logged flag is set even
// when the log level suppresses the text, and the disconnect is repeated on each call.
bool CMessagingConnectionContext::GiveUpLink(const wchar_t* wszText)
{
    // Once: the peeked byte stays unread, so every later readable event
    // would find it again. Closing ends the link as a closed one ends.
    if (!m_bGiveUpLogged.exchange(true) && GetLogLevel() <= LOG_LEVEL_STATUS)
        LogWithRemoteAddress(LOG_LEVEL_WARNING, wszText);
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection) != nullptr)
        connection->Disconnect();
    return false;
}

// Returns false when the link should not be read further, true when it may wait for more data. If
// the format is already known the loop is skipped and the call goes straight to ReadByFormat.
bool CMessagingConnectionContext::DetectProtocol()
{
    CTraceScope trace("MCC::Conv");
    CStickyPtr<IInternetConnection> connection;
    CStickyPtr<IMessagingProtocolManagement> relay;
    if (GetConnection(connection) == nullptr || GetRelay(relay) == nullptr)
        return false;
    {
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        if (m_pReader == nullptr)
            return false;
    }
    const bool bAcceptsInsecure = relay->AcceptsInsecureLinks();
    const bool bAcceptsSecure = relay->AcceptsSecureLinks();
    // Wrapping leaves the format unknown, which is what brings the loop back to peek through the
    // new layer. Storing a format is the only way to leave the loop without returning.
    while (m_cfConnectionFormat.load() == ConnectionFormatUnknown) {
        uint8_t byFirst = 0;
        int iPeeked;
        {
            CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
            // A peek, not a read: the byte must still be there for the TLS session, the secure
            // layer or the format's own reader, which expect the stream from its start.
            iPeeked = m_pReader != nullptr ? m_pReader->ReadWithoutAdvance(&byFirst, 1) : 0;
            // Fetched again on each pass, under the same lock as the peek, because a wrap in the
            // previous pass changes the connection whose state is asked below.
            connection.Assign(m_pConnection);
        }
        // No byte yet is not an error: detection resumes on a later call. Only a connection
        // reporting itself disconnected makes the result false.
        if (iPeeked < 1)
            return !connection || connection->GetConnectionState() != CONNECTION_STATE_DISCONNECTED;
        const bool bHasTls = HasTlsLayer();
        // The second argument is bAllowed. A link with insecure access refused gets it as false at
        // first, and as true once WrapInTls has put a session in m_pTlsSession.
        const SDetection detection = Detect(byFirst, bAcceptsInsecure || bHasTls, bAcceptsInsecure, bAcceptsSecure,
                                            bHasTls, HasSecureSessionLayer());
        switch (detection.what) {
        case EDetected::GiveUp:
            return GiveUpLink(detection.wszText);
        case EDetected::Tls:
            if (GetLogLevel() <= LOG_LEVEL_STATUS)
                LogWithRemoteAddress(LOG_LEVEL_WARNING, detection.wszText);
            WrapInTls();
            break;
        case EDetected::SecureSession:
            if (GetLogLevel() <= LOG_LEVEL_STATUS)
                LogWithRemoteAddress(LOG_LEVEL_WARNING, detection.wszText);
            WrapInSecureSession();
            break;
        case EDetected::Format:
            if (detection.format == ConnectionFormatTrackerTcp) {
                // The read state is set before the format is stored, so a thread that sees the new
                // format also finds the state its reader starts from.
                m_ecvnReadState = ReadStateSeekingStart;
                m_cfConnectionFormat = detection.format;
                if (GetLogLevel() <= LOG_LEVEL_WARNING)
                    LogConnectionEvent(detection.wszText);
                ReportConnectionState(true);
                break;
            }
            if (GetLogLevel() <= LOG_LEVEL_STATUS)
                LogWithRemoteAddress(LOG_LEVEL_WARNING, detection.wszText);
            // HTTP takes the server role here, while the other formats start by seeking the
            // beginning of a message. Both are set before the format becomes visible.
            if (detection.format == ConnectionFormatHttp)
                m_crRole = ConnectionRoleServer;
            else
                m_ecvnReadState = ReadStateSeekingStart;
            m_cfConnectionFormat = detection.format;
            if (detection.format == ConnectionFormatRtmp)
                PrepareRtmpHandshake();
            break;
        }
    }
    return ReadByFormat();
}

// Puts a secure session layer over the current link. The old reader moves beneath it, so bytes
// already buffered, including the peeked 0xCE, reach the layer in order.
void CMessagingConnectionContext::WrapInSecureSession()
{
    CStickyPtr<IXMLLogger> logger;
    GetLogger(logger);
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    // Checked again under the lock, since the connection may have gone after detection released
    // it.
    if (m_pConnection == nullptr)
        return;
    if (m_pSecureWrapper != nullptr)
        std::exchange(m_pSecureWrapper, nullptr)->Release();
    // Comes after the old layer's reference is given up, because that layer was handed a raw
    // pointer to this reader.
    m_pSecureWrapperReader.reset();
    auto* pLayer = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
    // This reference belongs to m_pSecureWrapper and is the one released when the layer is
    // replaced.
    pLayer->AddRef();
    m_pSecureWrapper = pLayer;
    // The reader over the link stays under the layer with what it buffered.
    m_pSecureWrapperReader = std::move(m_pReader);
    pLayer->SetLink(m_pConnection, m_pSecureWrapperReader.get());
    pLayer->SetLogger(logger.Get());
    // Must precede SetConnection: m_pConnection still names the link beneath the layer at this
    // point.
    m_pLinkUnderSecureWrapper = m_pConnection;
    SetConnection(pLayer);
}

// Puts a TLS session over the current link. Unlike the secure session wrap, it does not keep the
// old reader but copies its buffered bytes into the session.
void CMessagingConnectionContext::WrapInTls()
{
    CStickyPtr<IXMLLogger> logger;
    CStickyPtr<IMessagingProtocolManagement> relay;
    GetRelay(relay);
    {
        // Released before m_csConnection is taken, so the two locks are not nested here.
        CMutualExclusionLock lock(m_csFields, kInfiniteWait);
        logger.Assign(m_pLogger);
    }
    const bool bVerbose = relay && relay->GetTlsVerbose() != 0;
    CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
    if (m_pConnection == nullptr)
        return;
    if (m_pTlsSession != nullptr)
        std::exchange(m_pTlsSession, nullptr)->Release();
    auto* pSession = new AutoDeleteThreadObjectImpl<CStdSecureSession>();
    pSession->AddRef();
    m_pTlsSession = pSession;
    pSession->SetLogger(logger.Get());
    pSession->SetVerbose(bVerbose);
    // An accepted link plays the server side of the TLS handshake, one opened from here the client
    // side.
    pSession->SetServerRole(m_bAccepted);
    // What detection peeked (the 0x16 and what came with it) sits in the
    // reader: the session reads it first.
    std::vector<uint8_t> buffered;
    // Takes everything buffered, not just the peeked byte. If 200 bytes have arrived, all 200 go
    // to the session; leaving any behind would tear a hole in the handshake. With nothing buffered
    // the session gets a length of 0.
    if (m_pReader != nullptr && m_pReader->GetBufferedCount() > 0) {
        buffered.resize(static_cast<size_t>(m_pReader->GetBufferedCount()));
        m_pReader->Read(buffered.data(), static_cast<int>(buffered.size()), false);
    }
    pSession->SetConnection(m_pConnection, buffered.data(), static_cast<int>(buffered.size()));
    m_pLinkUnderTls = m_pConnection;
    SetConnection(pSession);
}

bool CMessagingConnectionContext::ReadByFormat()
{
    using Reader = bool (CMessagingConnectionContext::*)();
    struct SReaderRow {
        EConnectionFormat format;
        Reader read;
    };
    // Each format's reader joins this table as it is built; a format
    // without one takes the unknown path.
    static constexpr std::array kReaders{
        SReaderRow{ConnectionFormatXml, &CMessagingConnectionContext::ReadXmlStream},
        SReaderRow{ConnectionFormatBinary, &CMessagingConnectionContext::ReadBinaryConnection},
        SReaderRow{ConnectionFormatTrackerTcp, &CMessagingConnectionContext::ReadTrackerText},
        SReaderRow{ConnectionFormatHttp, &CMessagingConnectionContext::ReadHttpRequest},
        SReaderRow{ConnectionFormatRtsp, &CMessagingConnectionContext::ReadHttpRequest},
        SReaderRow{ConnectionFormatWebRequest1, &CMessagingConnectionContext::ReadHttpRequest},
        SReaderRow{ConnectionFormatTrackerUdp, &CMessagingConnectionContext::ReadHttpRequest},
        SReaderRow{ConnectionFormatRtmp, &CMessagingConnectionContext::ReadRtmp},
        // WebSocket links, after the upgrade of an HTTP request.
        SReaderRow{ConnectionFormatWebSocket, &CMessagingConnectionContext::ReadWebSocketFrames},
    };
    // The HTTP reader completes one request a call, and an upgrade leaves
    // the frames that came with it: bytes already buffered bring no
    // readable event, so they are read now, a bounded number of rounds so
    // that one link cannot hold its polling thread.
    for (int iRound = 0;; ++iRound) {
        // Kept only to compare identity after the round. It is not dereferenced, since the reader
        // may be replaced while the lock is free.
        const CBufferedConnectionReader* pReader;
        int64_t llPosition;
        {
            CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
            // Without a reader there is nothing to do, which is not reported as a failure.
            if (m_pReader == nullptr)
                return true;
            pReader = m_pReader.get();
            llPosition = m_pReader->GetPosition();
        }
        // Loaded afresh each round, because an upgrade changes it: round 0 may run the HTTP reader
        // and round 1 the WebSocket one on the bytes left over.
        const EConnectionFormat format = m_cfConnectionFormat.load();
        const SReaderRow* pRow = nullptr;
        for (const SReaderRow& row : kReaders) {
            if (row.format == format)
                pRow = &row;
        }
        if (pRow == nullptr)
            return GiveUpLink(L"Connection format without reader");
        if (!(this->*pRow->read)())
            return false;
        if (iRound + 1 >= kBufferedReadRounds)
            return true;
        CMutualExclusionLock lock(m_csConnection, kInfiniteWait);
        // Another round needs the same reader, bytes still buffered and a position that moved. An
        // unmoved position means the rest is incomplete, say half a frame, and repeating the call
        // would not help until more data arrives.
        if (m_pReader.get() != pReader || m_pReader->GetBufferedCount() == 0 ||
            m_pReader->GetPosition() == llPosition)
            return true;
    }
}
