#pragma once
// Where an RTMP link's output queue drains to: the context's connection.

class IRtmpOutputSink {
public:
    // Bytes one Send can take now; -1 without limit.
    virtual int GetAvailableLength() = 0;
    // Takes all iLength bytes or none (0); negative on a failure.
    virtual int Send(const void* pData, int iLength) = 0;

protected:
    virtual ~IRtmpOutputSink() = default;
};
