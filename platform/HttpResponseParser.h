#pragma once
// The reading side of an HTTP/1.1 client: status line, headers and a body
// delimited by Content-Length, chunks or the end of the connection. Fed
// bytes as they come; keeps its state between calls. Lines, header counts
// and chunk sizes are bounded, so a hostile server cannot grow it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CHttpResponseParser {
public:
    enum EState : int { StateIncomplete = 0, StateComplete = 1, StateError = 2, StateAborted = 3 };

    // Body bytes as they are cut out; false stops the parse (aborted).
    using BodySink = std::function<bool(const uint8_t* pData, size_t size)>;

    static constexpr size_t kMaxLineLength = 8192;
    static constexpr size_t kMaxHeaderBytes = 65536;
    static constexpr size_t kMaxHeaderCount = 128;

    explicit CHttpResponseParser(BodySink sink = nullptr) : m_sink(std::move(sink)) {}

    void Reset();
    // Parses what it can; bytes after a complete response are left over.
    // The state after the call.
    EState Feed(const uint8_t* pData, size_t size);
    // The connection ended: completes a body that runs to the close.
    EState FinishAtClose();
    EState GetState() const { return m_state; }

    int GetStatus() const { return m_iStatus; }
    bool HeadersDone() const { return m_phase > PhaseHeaders; }
    // -1 when the response has none (or is chunked).
    int64_t GetContentLength() const { return m_llContentLength; }
    bool IsChunked() const { return m_bChunked; }
    uint64_t GetBodyBytes() const { return m_bodyBytes; }
    // The first header of the name (ASCII case ignored), or null.
    const std::string* FindHeader(const char* szName) const;

private:
    enum EPhase : int {
        PhaseStatus,
        PhaseHeaders,
        PhaseBodyLength,
        PhaseBodyClose,
        PhaseChunkSize,
        PhaseChunkData,
        PhaseChunkEnd,
        PhaseTrailers,
        PhaseDone
    };

    bool TakeLine(const uint8_t*& p, const uint8_t* end, bool& bComplete);
    bool OnStatusLine();
    bool OnHeaderLine();
    bool OnHeadersEnd();
    bool OnChunkSizeLine();
    bool Deliver(const uint8_t* pData, size_t size);
    EState Fail(EState state);

    BodySink m_sink;
    EState m_state = StateIncomplete;
    EPhase m_phase = PhaseStatus;
    std::string m_line;
    size_t m_headerBytes = 0;
    std::vector<std::pair<std::string, std::string>> m_headers;
    int m_iStatus = 0;
    int64_t m_llContentLength = -1;
    bool m_bChunked = false;
    uint64_t m_left = 0;
    uint64_t m_bodyBytes = 0;
};
