#pragma once
// Stream sinks for tests: a writer that keeps what it takes (up to an
// optional limit per write) and notes the end of the stream, and a frame
// target that keeps every frame with its timestamp.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/EventObject.h"
#include "core/io/IMediaStreamTarget.h"
#include "core/io/StreamWriter.h"

class CCollectingWriter : public IStreamWriter {
public:
    int Write(const void* pData, int iLength) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_iWrites;
        int iTaken = iLength;
        if (m_iTakeAtMost >= 0 && iTaken > m_iTakeAtMost)
            iTaken = m_iTakeAtMost;
        m_bytes.append(static_cast<const char*>(pData), static_cast<size_t>(iTaken));
        return iTaken;
    }
    void EndOfStream() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_iEnds;
        m_ended.Set();
    }

    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    int Writes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iWrites;
    }
    int Ends()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iEnds;
    }
    // -1: take everything.
    void TakeAtMost(int iBytes) { m_iTakeAtMost = iBytes; }

    CEventObject m_ended;

private:
    std::mutex m_mutex;
    std::string m_bytes;
    int m_iWrites = 0;
    int m_iEnds = 0;
    int m_iTakeAtMost = -1;
};

class CCollectingTarget : public IMediaStreamTarget {
public:
    struct SFrame {
        std::string bytes;
        int64_t llTimestamp;
    };

    bool Write(const void* pData, int iSize, int64_t llTimestamp) override
    {
        m_frames.push_back({std::string(static_cast<const char*>(pData), static_cast<size_t>(iSize)), llTimestamp});
        return m_bAccept;
    }
    void EndOfStream() override { ++m_iEnds; }

    std::vector<SFrame> m_frames;
    int m_iEnds = 0;
    bool m_bAccept = true;
};
