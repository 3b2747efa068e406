/*
 * Takes bytes from an IConnection into one buffer and hands them out by count, up to a character
 * or up to a marker text. The unread bytes lie from m_iReadIndex up to m_iEnd, and RefillBuffer is
 * where received bytes enter the buffer. The marker reads share ScanForMarker and differ in the
 * SScan they pass to it. m_ullReceived counts what has come from the connection, including large
 * reads that bypass the buffer, so the stream position can be worked out from it and the unread
 * count.
 */
#include "core/io/BufferedConnectionReader.h"

#include <climits>
#include <cstring>
#include <new>

#include "core/TraceScope.h"
#include "core/io/Connection.h"
#include "core/text/TextSearch.h"

// The task and progress of one marker search. ScanForMarker moves pDestination, iRoom and iCount
// on as it passes text over several refills, and the callers then copy iCount out.
struct CBufferedConnectionReader::SScan {
    EScanKind kind;
    uint8_t* pDestination = nullptr;  // ScanCopy
    int iRoom = 0;                    // ScanCopy: bytes the destination still takes
    std::string* pOutput = nullptr;   // ScanString
    bool bIncludeMarker = false;      // ScanString
    int iMaxLength = 0;               // ScanString
    int iCount = 0;                   // ScanCopy, ScanPass: bytes taken
};

CBufferedConnectionReader::CBufferedConnectionReader(IConnection* pConnection, int iCapacity)
    : m_pConnection(pConnection)
{
    if (m_pConnection != nullptr)
        m_pConnection->AddRef();
    if (iCapacity > 0) {
        // If the allocation fails, the capacity stays 0: RefillBuffer then returns 0, the marker
        // reads refuse every marker, and Read goes straight to the connection.
        m_pBuffer = new (std::nothrow) uint8_t[static_cast<size_t>(iCapacity)];
        if (m_pBuffer != nullptr) {
            m_iCapacity = iCapacity;
            m_pBuffer[0] = 0;
        }
    }
}

CBufferedConnectionReader::~CBufferedConnectionReader()
{
    if (m_pConnection != nullptr) {
        // Disconnect comes before Release, since this may be the last reference and the connection
        // may be gone afterwards.
        if (m_bDisconnectOnDestroy)
            m_pConnection->Disconnect();
        m_pConnection->Release();
    }
    delete[] m_pBuffer;
}

void CBufferedConnectionReader::Reset()
{
    m_iEnd = 0;
    m_iReadIndex = 0;
    m_ullReceived = 0;
    if (m_pBuffer != nullptr)
        m_pBuffer[0] = 0;
}

int64_t CBufferedConnectionReader::GetPosition() const
{
    // With 100 bytes received, m_iEnd 30 and m_iReadIndex 10, 20 bytes are still unread and the
    // position is 80.
    return static_cast<int64_t>(m_ullReceived) - (m_iEnd - m_iReadIndex);
}

void CBufferedConnectionReader::SetPosition(int64_t llPosition)
{
    m_iEnd = 0;
    m_iReadIndex = 0;
    // The buffer is now empty, so the received count alone is the position that GetPosition
    // returns.
    m_ullReceived = static_cast<uint64_t>(llPosition);
    if (m_pBuffer != nullptr)
        m_pBuffer[0] = 0;
}

// Callers pass 0 when everything buffered has been handed out, or m_iEnd to append. Buffered bytes
// from iOffset on are overwritten, so offset 0 with unread bytes would lose them. The early
// returns leave buffer and indices as they were; once Receive has been called, the read index is 0
// even if nothing came.
int CBufferedConnectionReader::RefillBuffer(int iOffset)
{
    CTraceScope scope("BCR::RB");
    STraceVariable offsetVariable;
    InitTraceVariable(&offsetVariable, "iOffset", &iOffset, TraceInt32);
    AddTraceVariable(&scope, &offsetVariable);
    if (m_pConnection == nullptr || m_iCapacity == 0 || iOffset < 0 || iOffset >= m_iCapacity - 1)
        return 0;
    const int iAvailable = m_pConnection->GetAvailableReadQueueSize();
    if (iAvailable <= 0)
        return 0;
    // One byte is held back for the zero written at m_iEnd: with capacity 16 and offset 4, at most
    // 11 bytes are read and m_iEnd reaches at most 15.
    const int iRoom = m_iCapacity - 1 - iOffset;
    const int iWanted = iAvailable < iRoom ? iAvailable : iRoom;
    int n = m_pConnection->Receive(m_pBuffer + iOffset, iWanted);
    if (n < 1)
        n = 0;
    else if (n > iWanted)
        n = iWanted;  // a connection that claims more than it was asked for
    m_iEnd = iOffset + n;
    m_iReadIndex = 0;
    m_pBuffer[m_iEnd] = 0;
    m_ullReceived += static_cast<uint64_t>(n);
    return n;
}

// Returns fewer than iCount bytes when fewer are buffered, and does not refill. A null destination
// still moves the read index, which is how Skip passes bytes.
int CBufferedConnectionReader::TakeBuffered(uint8_t* pDestination, int iCount)
{
    const int iBuffered = m_iEnd - m_iReadIndex;
    const int n = iCount < iBuffered ? iCount : iBuffered;
    if (n <= 0)
        return 0;
    if (pDestination != nullptr)
        std::memcpy(pDestination, m_pBuffer + m_iReadIndex, static_cast<size_t>(n));
    m_iReadIndex += n;
    return n;
}

int CBufferedConnectionReader::Read(void* pDestination, int iCount, bool bReadAll)
{
    CTraceScope scope("BCR::Rd");
    int iBytesRead = 0;
    STraceVariable countVariable;
    STraceVariable readVariable;
    InitTraceVariable(&countVariable, "iBytesToRead", &iCount, TraceInt32);
    InitTraceVariable(&readVariable, "iBytesRead", &iBytesRead, TraceInt32);
    AddTraceVariable(&scope, &countVariable);
    AddTraceVariable(&scope, &readVariable);
    if (iCount < 1 || pDestination == nullptr)
        return 0;
    uint8_t* p = static_cast<uint8_t*>(pDestination);
    iBytesRead = TakeBuffered(p, iCount);
    int iRemaining = iCount - iBytesRead;
    if (iRemaining == 0)
        return iBytesRead;
    // What counts is the remainder after the buffered bytes, not the requested count. With
    // capacity 16 and a request for 20, 6 buffered bytes leave 14, which go through the buffer; 4
    // buffered bytes leave 16, which go straight to the destination.
    if (iRemaining < m_iCapacity) {
        do {
            // A remainder above 0 means that TakeBuffered has emptied the buffer, so refilling
            // from offset 0 overwrites nothing unread.
            if (RefillBuffer(0) <= 0)
                break;
            const int n = TakeBuffered(p + iBytesRead, iRemaining);
            iBytesRead += n;
            iRemaining -= n;
        } while (bReadAll && iRemaining > 0);
        return iBytesRead;
    }
    if (m_pConnection == nullptr)
        return iBytesRead;
    // Large reads go straight into the caller's memory.
    if (bReadAll) {
        // Here Receive is called without first asking how much is available; the first call that
        // delivers nothing ends the read with a partial count.
        while (iRemaining > 0) {
            int n = m_pConnection->Receive(p + iBytesRead, iRemaining);
            if (n <= 0)
                break;
            // The count is cut to what was asked for, so that iRemaining cannot go below 0 and the
            // position stays in step with the bytes handed out.
            if (n > iRemaining)
                n = iRemaining;
            iBytesRead += n;
            iRemaining -= n;
            m_ullReceived += static_cast<uint64_t>(n);
        }
        return iBytesRead;
    }
    const int iAvailable = m_pConnection->GetAvailableReadQueueSize();
    if (iAvailable <= 0)
        return iBytesRead;
    const int iWanted = iAvailable < iRemaining ? iAvailable : iRemaining;
    int n = m_pConnection->Receive(p + iBytesRead, iWanted);
    if (n > 0) {
        if (n > iWanted)
            n = iWanted;
        iBytesRead += n;
        m_ullReceived += static_cast<uint64_t>(n);
    }
    return iBytesRead;
}

int CBufferedConnectionReader::ReadWithoutAdvance(void* pDestination, int iCount)
{
    CTraceScope scope("BCR::RWA");
    if (iCount < 1 || pDestination == nullptr)
        return 0;
    // A refill from offset 0 would overwrite unread bytes, so it is done only when there are none.
    // With 3 bytes buffered, a request for 8 therefore gets 3, even if the connection has more.
    if (m_iEnd - m_iReadIndex <= 0)
        RefillBuffer(0);
    const int iBuffered = m_iEnd - m_iReadIndex;
    const int n = iCount < iBuffered ? iCount : iBuffered;
    if (n <= 0)
        return 0;
    std::memcpy(pDestination, m_pBuffer + m_iReadIndex, static_cast<size_t>(n));
    return n;
}

int CBufferedConnectionReader::Skip(int iCount, bool bAcrossRefills)
{
    CTraceScope scope("BCR::Sk");
    if (iCount < 1)
        return 0;
    // Without bAcrossRefills just the buffered bytes are passed, so the result may be below
    // iCount.
    int iSkipped = TakeBuffered(nullptr, iCount);
    while (iSkipped < iCount && bAcrossRefills) {
        if (RefillBuffer(0) <= 0)
            break;
        iSkipped += TakeBuffered(nullptr, iCount - iSkipped);
    }
    return iSkipped;
}

// iCount is added to and not set, so a caller that got false can call again later and keep a
// running total.
bool CBufferedConnectionReader::ReadUntilChar(char ch, bool bConsume, int& iCount)
{
    CTraceScope scope("BCR::RUC");
    for (;;) {
        const int iBuffered = m_iEnd - m_iReadIndex;
        if (iBuffered > 0) {
            const void* pFound = std::memchr(m_pBuffer + m_iReadIndex, static_cast<unsigned char>(ch),
                                             static_cast<size_t>(iBuffered));
            if (pFound != nullptr) {
                const int k = static_cast<int>(static_cast<const uint8_t*>(pFound) - (m_pBuffer + m_iReadIndex));
                // The character itself is not counted, even when consumed: for "ab;" and ';' with
                // bConsume, iCount grows by 2 and the read index by 3.
                iCount += k;
                m_iReadIndex += k + (bConsume ? 1 : 0);
                return true;
            }
        }
        // Everything buffered is passed, also when no refill follows.
        iCount += iBuffered;
        m_iReadIndex = m_iEnd;
        if (RefillBuffer(0) <= 0)
            return false;
    }
}

// Each round searches the unread window, takes the text that cannot belong to the marker, moves
// the rest to the front and refills behind it. Callers make sure the marker is shorter than the
// capacity, so a whole marker fits in the buffer. On READER_TEXT_NOT_YET the text taken in earlier
// rounds stays consumed and delivered; a caller that tries again must continue behind it.
int CBufferedConnectionReader::ScanForMarker(const uint8_t* pMarker, int iMarkerLength, SScan& scan)
{
    const int m = iMarkerLength;
    for (;;) {
        const int iScanStart = m_iReadIndex;
        // This compares m_iEnd, not the unread count, with the marker length. With m 4, m_iEnd 10
        // and read index 8, the window is just 2 bytes: nothing is searched or taken, the 2 bytes
        // move to the front, and the next round refills behind them.
        while (m_iEnd < m) {
            if (RefillBuffer(m_iEnd) <= 0) {
                // RefillBuffer may have set the read index to 0, which would hand out bytes before
                // iScanStart a second time.
                m_iReadIndex = iScanStart;
                return READER_TEXT_NOT_YET;
            }
        }
        const uint8_t* pWindow = m_pBuffer + iScanStart;
        const int iWindow = m_iEnd - iScanStart;
        const int k = iWindow >= m ? FindBytes(pWindow, iWindow, pMarker, m) : -1;
        if (k >= 0) {
            switch (scan.kind) {
            case ScanCopy: {
                // Text longer than the room is copied as far as it fits: with the marker at 10 and
                // room for 6, 6 bytes are copied and the other 4 stay unread in front of the
                // marker.
                const int n = k <= scan.iRoom ? k : scan.iRoom;
                if (n > 0)
                    std::memcpy(scan.pDestination, pWindow, static_cast<size_t>(n));
                scan.iCount += n;
                m_iReadIndex = iScanStart + n;
                return n == k ? READER_TEXT_FOUND : READER_TEXT_OVERFLOW;
            }
            case ScanPass:
                scan.iCount += k;
                m_iReadIndex = iScanStart + k;
                return READER_TEXT_FOUND;
            case ScanString: {
                const int iTaken = k + (scan.bIncludeMarker ? m : 0);
                // The index moves before the length test, so on overflow here the text is consumed
                // without being appended, while output keeps what it already held.
                m_iReadIndex = iScanStart + iTaken;
                if (scan.iMaxLength > 0 &&
                    scan.pOutput->size() + static_cast<size_t>(iTaken) > static_cast<size_t>(scan.iMaxLength))
                    return READER_TEXT_OVERFLOW;
                scan.pOutput->append(reinterpret_cast<const char*>(pWindow), static_cast<size_t>(iTaken));
                return READER_TEXT_FOUND;
            }
            }
        }
        // Not found: all but the last m - 1 bytes are taken; those stay, so a
        // marker that spans two refills is found.
        const int iTaken = iWindow >= m ? iWindow - (m - 1) : 0;
        switch (scan.kind) {
        case ScanCopy: {
            const int n = iTaken <= scan.iRoom ? iTaken : scan.iRoom;
            if (n > 0)
                std::memcpy(scan.pDestination, pWindow, static_cast<size_t>(n));
            // The next round continues behind these bytes and with the room that is left.
            scan.pDestination += n;
            scan.iRoom -= n;
            scan.iCount += n;
            if (n < iTaken) {
                m_iReadIndex = iScanStart + n;
                return READER_TEXT_OVERFLOW;
            }
            break;
        }
        case ScanPass:
            scan.iCount += iTaken;
            break;
        case ScanString:
            // The limit is tested against the whole window, held-back bytes included: with empty
            // output, iMaxLength 10 and a marker of 4, a window of 12 overflows although 9 bytes
            // would be appended. This overflow empties both output and the buffer; the dropped
            // bytes still count in the position.
            if (scan.iMaxLength > 0 &&
                scan.pOutput->size() + static_cast<size_t>(iWindow) > static_cast<size_t>(scan.iMaxLength)) {
                scan.pOutput->clear();
                m_iEnd = 0;
                m_iReadIndex = 0;
                m_pBuffer[0] = 0;
                return READER_TEXT_OVERFLOW;
            }
            scan.pOutput->append(reinterpret_cast<const char*>(pWindow), static_cast<size_t>(iTaken));
            break;
        }
        const int iKept = iWindow - iTaken;
        // memmove because the kept bytes may overlap their new place. Fewer than m bytes remain,
        // so the next round has to refill before it can search.
        if (iKept > 0)
            std::memmove(m_pBuffer, pWindow + iTaken, static_cast<size_t>(iKept));
        m_iEnd = iKept;
        m_iReadIndex = 0;
        m_pBuffer[m_iEnd] = 0;
    }
}

int CBufferedConnectionReader::ReadBytesUntilText(void* pDestination, int iCapacity, const void* pMarker,
                                                  int iMarkerLength, int& iCount)
{
    CTraceScope scope("BCR::RBUT");
    iCount = 0;
    if (pMarker == nullptr || iMarkerLength < 1 || iMarkerLength >= m_iCapacity)
        return READER_TEXT_INVALID_MARKER;
    SScan scan{ScanCopy};
    scan.pDestination = static_cast<uint8_t*>(pDestination);
    // A null destination counts as no room: a marker right at the read index is still found with
    // count 0, but text that has to be taken before it gives READER_TEXT_OVERFLOW.
    scan.iRoom = pDestination != nullptr && iCapacity > 0 ? iCapacity : 0;
    const int iResult = ScanForMarker(static_cast<const uint8_t*>(pMarker), iMarkerLength, scan);
    iCount = scan.iCount;
    return iResult;
}

int CBufferedConnectionReader::ReadUntilText(const void* pMarker, int iMarkerLength, int& iCount)
{
    CTraceScope scope("BCR::RUT");
    iCount = 0;
    if (pMarker == nullptr || iMarkerLength < 1 || iMarkerLength >= m_iCapacity)
        return READER_TEXT_INVALID_MARKER;
    SScan scan{ScanPass};
    const int iResult = ScanForMarker(static_cast<const uint8_t*>(pMarker), iMarkerLength, scan);
    iCount = scan.iCount;
    return iResult;
}

int CBufferedConnectionReader::ReadStringEndingWith(std::string& output, const char* szMarker, bool bIncludeMarker,
                                                    int iMaxLength)
{
    CTraceScope scope("BCR::RSEW");
    // The length comes from strlen, so this marker cannot contain a zero byte, unlike those of the
    // other two reads. After READER_TEXT_NOT_YET, a call with the same output string carries on
    // appending to it.
    const size_t markerLength = szMarker != nullptr ? std::strlen(szMarker) : 0;
    if (markerLength < 1 || markerLength >= static_cast<size_t>(m_iCapacity))
        return READER_TEXT_INVALID_MARKER;
    SScan scan{ScanString};
    scan.pOutput = &output;
    scan.bIncludeMarker = bIncludeMarker;
    scan.iMaxLength = iMaxLength;
    return ScanForMarker(reinterpret_cast<const uint8_t*>(szMarker), static_cast<int>(markerLength), scan);
}

int CBufferedConnectionReader::GetReadQueueState()
{
    CTraceScope scope("BCR::GRQS");
    const void* pThis = this;
    STraceVariable thisVariable;
    InitTraceVariable(&thisVariable, "pbcrThis", &pThis, TracePointer);
    AddTraceVariable(&scope, &thisVariable);
    // Buffered bytes count as waiting input even when the connection has closed, so the last bytes
    // received can still be read.
    if (m_iEnd - m_iReadIndex > 0)
        return READ_QUEUE_STATE_WAITING;
    if (m_pConnection == nullptr)
        return READ_QUEUE_STATE_CLOSED;
    const int iState = m_pConnection->GetReadQueueState();
    // A connection can report waiting input when the read will merely find that the peer has
    // closed. Trying the read settles it; bytes that do arrive stay in the buffer, which was
    // empty, for the next read.
    if (iState == READ_QUEUE_STATE_WAITING && RefillBuffer(0) <= 0)
        return READ_QUEUE_STATE_CLOSED;
    return iState;
}

int CBufferedConnectionReader::GetAvailableReadQueueSize()
{
    CTraceScope scope("BCR::GARQS");
    const void* pThis = this;
    STraceVariable thisVariable;
    InitTraceVariable(&thisVariable, "pbcrThis", &pThis, TracePointer);
    AddTraceVariable(&scope, &thisVariable);
    const int n = m_pConnection != nullptr ? m_pConnection->GetAvailableReadQueueSize() : 0;
    const int iBuffered = m_iEnd - m_iReadIndex;
    if (iBuffered > 0) {
        // Added in 64 bits because the connection may report a count close to INT_MAX, and the
        // buffered bytes would overflow an int.
        const int64_t llTotal = static_cast<int64_t>(n > 0 ? n : 0) + iBuffered;
        return llTotal > INT_MAX ? INT_MAX : static_cast<int>(llTotal);
    }
    // Tries a read so that a count with nothing behind it is reported as 0. After a successful
    // refill n is still the right total: with 50 available and capacity 16, 15 bytes are now
    // buffered and 35 remain in the connection.
    if (n != 0 && RefillBuffer(0) <= 0)
        return 0;
    return n;
}
