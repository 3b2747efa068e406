#pragma once
// Protocol code reads a connection through this reader: the next n bytes,
// everything up to a character or a marker text, or a text ending with a
// marker. It only takes from the connection what the connection says is
// available, so it never blocks a polling thread, and a marker that spans
// two refills is still found. No lock: a reader belongs to one protocol
// handler.
#include <cstdint>
#include <string>

class IConnection;

// Results of the marker operations.
enum : int {
    READER_TEXT_INVALID_MARKER = 1,  // empty, negative length, or not shorter than the capacity
    READER_TEXT_OVERFLOW = 2,        // the destination or the maximum length would be exceeded
    READER_TEXT_NOT_YET = 3,         // no more bytes now, and the marker has not been seen
    READER_TEXT_FOUND = 4,
};

class CBufferedConnectionReader {
public:
    // Takes a reference to the connection; the buffer holds at most
    // iCapacity - 1 bytes (a zero byte follows the buffered ones).
    CBufferedConnectionReader(IConnection* pConnection, int iCapacity);
    ~CBufferedConnectionReader();
    CBufferedConnectionReader(const CBufferedConnectionReader&) = delete;
    CBufferedConnectionReader& operator=(const CBufferedConnectionReader&) = delete;

    // Owners that own the connection set it: the destructor then
    // disconnects the connection.
    void SetDisconnectOnDestroy(bool bDisconnect) { m_bDisconnectOnDestroy = bDisconnect; }

    void Reset();
    // The stream offset of the next byte to hand out.
    int64_t GetPosition() const;
    // Drops the buffered bytes; the next byte read counts as this offset
    // (after the caller has moved the connection there).
    void SetPosition(int64_t llPosition);

    // Reads what is available behind the first iOffset buffered bytes,
    // which stay; the read index goes back to 0. The bytes read.
    int RefillBuffer(int iOffset);
    // Without bReadAll at most one read from the connection; with it, reads
    // go on while the connection keeps delivering. Counts of at least the
    // capacity go straight into the destination.
    int Read(void* pDestination, int iCount, bool bReadAll);
    // Copies buffered bytes (refilling once when none are) without moving
    // the read index.
    int ReadWithoutAdvance(void* pDestination, int iCount);
    int Skip(int iCount, bool bAcrossRefills);
    // Passes the bytes before the character (and the character too with
    // bConsume), adding their count to iCount. False when the connection
    // ran dry first; everything passed is consumed.
    bool ReadUntilChar(char ch, bool bConsume, int& iCount);
    // Copies the bytes before the marker; the marker stays unread.
    int ReadBytesUntilText(void* pDestination, int iCapacity, const void* pMarker, int iMarkerLength, int& iCount);
    // Passes the bytes before the marker; the marker stays unread.
    int ReadUntilText(const void* pMarker, int iMarkerLength, int& iCount);
    // Appends the bytes before the marker (and the marker with
    // bIncludeMarker) to output; a maximum length above 0 bounds output.
    int ReadStringEndingWith(std::string& output, const char* szMarker, bool bIncludeMarker, int iMaxLength);

    int GetReadQueueState();
    int GetAvailableReadQueueSize();

    // The bytes buffered and not yet handed out.
    int GetBufferedCount() const { return m_iEnd - m_iReadIndex; }

private:
    enum EScanKind { ScanCopy, ScanPass, ScanString };
    struct SScan;

    int ScanForMarker(const uint8_t* pMarker, int iMarkerLength, SScan& scan);
    // Hands out up to iCount buffered bytes into pDestination (may be null).
    int TakeBuffered(uint8_t* pDestination, int iCount);

    IConnection* m_pConnection;
    uint8_t* m_pBuffer = nullptr;
    bool m_bDisconnectOnDestroy = false;
    int32_t m_iCapacity = 0;
    int32_t m_iEnd = 0;
    int32_t m_iReadIndex = 0;
    uint64_t m_ullReceived = 0;
};
