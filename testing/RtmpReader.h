#pragma once
// A light RTMP player for runs with many readers: it plays one stream
// (plain handshake, connect, createStream, play), reads the chunk stream
// and only counts and checks what arrives: the media bytes, and per media
// kind that timestamps never go back, that an AVC or AAC sequence header
// comes before the first coded frame and that the first coded video frame
// is a key frame. Many readers share one thread: each is a non-blocking
// socket that a poll loop (RunRtmpReaders) serves, and the chunk parsing is
// fed bytes (CRtmpReaderChunks), so it needs no socket. It stands apart
// from messaging/rtmp so that tests of any folder may use it.
#include <cstdint>
#include <string>
#include <vector>

// The chunk layer: whole messages from the bytes, with the chunk size the
// other side sets; calls OnMessage for every complete one.
class CRtmpReaderChunks {
public:
    virtual ~CRtmpReaderChunks() = default;
    // False once the stream is broken (a message over 8 MiB, a bad
    // chunk size, a chunk of a stream that never had a header).
    bool Feed(const uint8_t* pData, size_t length);
    bool IsBroken() const { return m_bBroken; }
    uint32_t GetChunkSize() const { return m_dwChunkSize; }

protected:
    virtual void OnMessage(uint8_t byType, uint32_t dwStreamID, uint32_t dwTimestamp, const std::string& body) = 0;

private:
    struct SChunkStream {
        bool bKnown = false;
        uint32_t dwTimestamp = 0;
        uint32_t dwDelta = 0;
        uint32_t dwLength = 0;
        uint8_t byType = 0;
        uint32_t dwStreamID = 0;
        bool bExtended = false;
        std::string body;  // of the message in progress
    };
    bool ParseOne();  // one chunk from m_pending; false when it needs more
    SChunkStream& Stream(uint32_t dwID);

    std::string m_pending;
    std::vector<std::pair<uint32_t, SChunkStream>> m_streams;
    uint32_t m_dwChunkSize = 128;
    bool m_bBroken = false;
};

// What one reader saw.
struct SRtmpReaderCounts {
    uint64_t qwVideoBytes = 0;
    uint64_t qwAudioBytes = 0;
    uint64_t qwVideoMessages = 0;
    uint64_t qwAudioMessages = 0;
    uint32_t dwLastVideoTime = 0;
    uint32_t dwLastAudioTime = 0;
    uint64_t qwBackwards = 0;     // a timestamp below the one before of its kind
    uint64_t qwOutOfOrder = 0;    // coded media before its sequence header, or video not from a key frame
    bool bPlaying = false;        // NetStream.Play.Start seen
};

class CRtmpReader : public CRtmpReaderChunks {
public:
    // rtmp://127.0.0.1:port/<app>/<stream>
    CRtmpReader(int iPort, std::string app, std::string stream);
    ~CRtmpReader() override;
    CRtmpReader(const CRtmpReader&) = delete;
    CRtmpReader& operator=(const CRtmpReader&) = delete;

    // Opens the socket (non-blocking) and queues C0 and C1.
    bool Start();
    int Socket() const { return m_iSocket; }
    bool WantsWrite() const { return !m_out.empty(); }
    // What poll reported; false once the link is gone or broken.
    bool OnReadable();
    bool OnWritable();
    void Close();
    bool IsOpen() const { return m_iSocket >= 0; }

    const SRtmpReaderCounts& Counts() const { return m_counts; }
    uint64_t GetMediaBytes() const { return m_counts.qwVideoBytes + m_counts.qwAudioBytes; }

protected:
    void OnMessage(uint8_t byType, uint32_t dwStreamID, uint32_t dwTimestamp, const std::string& body) override;

private:
    void Queue(const std::string& bytes) { m_out += bytes; }
    void SendMessage(uint32_t dwChunkStream, uint8_t byType, uint32_t dwStreamID, const std::string& body);
    void OnMedia(bool bVideo, uint32_t dwTimestamp, const std::string& body);
    void OnCommand(const std::string& body);
    bool Flush();

    int m_iPort;
    std::string m_app;
    std::string m_stream;
    int m_iSocket = -1;
    std::string m_out;
    std::string m_handshake;  // S0 S1 S2 until complete
    bool m_bHandshaken = false;
    uint64_t m_qwReceived = 0;
    uint64_t m_qwAcknowledged = 0;
    uint32_t m_dwWindow = 0;
    bool m_bVideoHeader = false;
    bool m_bAudioHeader = false;
    bool m_bVideoStarted = false;
    SRtmpReaderCounts m_counts;
};

// Serves the readers on the calling thread for the time, or until every
// one is closed.
void RunRtmpReaders(const std::vector<CRtmpReader*>& readers, int iMilliseconds);
