#pragma once
// The server side of the RTMP handshake: C0 is answered with S0; when C1 is
// whole, S1 (the server time, four zero bytes, filler) and S2 (C1 with bytes
// 4 to 7 replaced by the server time) follow; C2 is read and dropped. The
// zero bytes keep clients on the simple handshake. Fed through a byte
// source; keeps its state between calls.
#include <cstdint>
#include <memory>

class CRtmpOutputQueue;
class IRtmpByteSource;

constexpr int kRtmpHandshakeSize = 1536;
constexpr uint8_t kRtmpVersion = 3;

// Read.
enum : int {
    RTMP_HANDSHAKE_FAILED = -1,
    RTMP_HANDSHAKE_MORE = 0,  // every byte there was is taken
    RTMP_HANDSHAKE_DONE = 1,
};

class CRtmpHandshake {
public:
    CRtmpHandshake() = default;
    CRtmpHandshake(const CRtmpHandshake&) = delete;
    CRtmpHandshake& operator=(const CRtmpHandshake&) = delete;

    // Reads C0 (the version byte) and queues S0; false when the byte is not
    // there or the queue refuses.
    bool Prepare(IRtmpByteSource& source, CRtmpOutputQueue& queue);
    // Takes C1, then C2; iReceived gets the bytes of each part completed in
    // this call.
    int Read(IRtmpByteSource& source, CRtmpOutputQueue& queue, int& iReceived);

    // 1 waiting for C1, 2 waiting for C2, 3 done; 0 before Prepare.
    int GetState() const { return m_iState; }
    bool IsDone() const { return m_iState == 3; }

private:
    static uint32_t NowMilliseconds();

    int m_iState = 0;
    int m_iCollected = 0;
    std::unique_ptr<uint8_t[]> m_pC1;  // becomes S2
    std::unique_ptr<uint8_t[]> m_pS1;
};
