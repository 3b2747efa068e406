/*
 * Turns readable hex or text into byte vectors and supplies in-memory ends for the engine: a
 * source it reads from and a sink it writes to. A test appends input to the source, lets the
 * engine pull it in reads as small as the test chooses, and then compares the bytes collected by
 * the sink. Both ends can be told to fail, and the sink can run short of room, so partial and
 * refused input and output are reached without a socket.
 */
#pragma once
// Byte sources and sinks for the RTMP engine tests, and hex helpers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/rtmp/RtmpByteSource.h"
#include "messaging/rtmp/RtmpOutputSink.h"

using Bytes = std::vector<uint8_t>;

// "02 00 04 70" -> bytes; spaces are ignored.
inline Bytes Hex(const std::string& text)
{
    Bytes bytes;
    // The pending high digit, or -1 between bytes. Skipped characters leave it alone, so "0 2"
    // still gives the one byte 0x02, and a lone last digit adds nothing.
    int iHigh = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (iHigh < 0) {
            iHigh = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(iHigh * 16 + v));
            iHigh = -1;
        }
    }
    return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Hands out what was appended, at most iMaxRead bytes per read.
class CMemorySource : public IRtmpByteSource {
public:
    explicit CMemorySource(int iMaxRead = 1 << 30) : m_iMaxRead(iMaxRead) {}
    void Append(const uint8_t* p, size_t n) { m_bytes.insert(m_bytes.end(), p, p + n); }
    void Append(const Bytes& bytes) { Append(bytes.data(), bytes.size()); }
    void Fail() { m_bFail = true; }
    size_t GetLeft() const { return m_bytes.size() - m_position; }

    int Read(void* pDestination, int iCount) override
    {
        // A failure wins over bytes that are still unread.
        if (m_bFail)
            return -1;
        // Three limits apply at once: with 10 bytes left, a request for 8 and a maximum of 3, the
        // reads give 3, 3, 3 and 1. Zero means that nothing is left for now, and a later Append
        // makes more readable.
        const size_t n = std::min({static_cast<size_t>(iCount), GetLeft(), static_cast<size_t>(m_iMaxRead)});
        if (n > 0)
            std::memcpy(pDestination, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }

private:
    Bytes m_bytes;
    size_t m_position = 0;
    int m_iMaxRead;
    bool m_bFail = false;
};

// Takes whole sends only, up to a room that the test sets.
class CCollectingSink : public IRtmpOutputSink {
public:
    int iRoom = -1;      // -1: without limit
    int iMaxSend = -1;   // the largest single send; -1: without limit
    bool bFail = false;
    Bytes bytes;
    int iSends = 0;

    int GetAvailableLength() override
    {
        if (iRoom < 0)
            return iMaxSend;
        // With both limits set the tighter one is reported, the same pair that Send checks.
        return iMaxSend < 0 ? iRoom : std::min(iRoom, iMaxSend);
    }
    int Send(const void* pData, int iLength) override
    {
        if (bFail)
            return -1;
        // Too large a block is refused whole with 0, before anything is stored or counted.
        if ((iRoom >= 0 && iLength > iRoom) || (iMaxSend >= 0 && iLength > iMaxSend))
            return 0;
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        bytes.insert(bytes.end(), p, p + iLength);
        if (iRoom >= 0)
            iRoom -= iLength;
        ++iSends;
        return iLength;
    }
};
