#pragma once
// A media player that a plug-in makes for one window: it takes timestamped
// frames, decodes them on its own thread and draws them into the window.
// The slot order is part of the plug-in interface: the two operations of
// IMediaStreamTarget first, then these 24 in this order.
#include <cstdint>

#include "core/io/IMediaStreamTarget.h"
#include "platform/ui/WindowTypes.h"

class CSafeStreamBuffer;
class IMediaPlayerEventHandler;
class ITextLogger;

class IMediaStreamPlayer : public IMediaStreamTarget {
public:
    // 1: frames come through Write. 2: the player reads the stream buffer
    // given to SetInputFormat.
    virtual int GetInputMode() = 0;
    virtual void SetFrameRate(double dFramesPerSecond) = 0;
    virtual void SetPlaybackSpeed(double dFactor) = 0;
    virtual void NoOperation(int iValue) = 0;
    // pSource is the host's buffer in input mode 2, null in mode 1. The
    // format is a demuxer name, taken at the next Start.
    virtual void SetInputFormat(CSafeStreamBuffer* pSource, const char* szFormatName) = 0;
    // Bytes sent ahead of the stream at every start from the stopped state.
    virtual bool SetStreamHeader(const void* pData, int iSize) = 0;
    virtual void SetLogger(ITextLogger* pLogger) = 0;
    // The window to draw into; the four values are kept for the host.
    virtual void SetVisualLocation(HWND hWnd, int iLeft, int iTop, int iRight, int iBottom) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // Free share of the stream buffer: 1.0 empty, 0.0 full.
    virtual double GetBufferFreeShare() = 0;
    virtual bool Pause() = 0;
    // Empties the stream buffer; a playing player starts over.
    virtual bool ResetBuffer() = 0;
    virtual void Close() = 0;
    virtual void Resume() = 0;
    // Bit 1 live pacing, bit 2 invalidate the window after each picture,
    // bit 4 keep the picture's aspect ratio.
    virtual void SetOptions(int iOptions) = 0;
    // Bytes waiting to be demultiplexed.
    virtual int GetQueuedBytes() = 0;
    // The audio output device; -1 is the system's default.
    virtual void SetAudioDeviceID(int iDeviceID) = 0;
    virtual void StoreText(const char* szText) = 0;
    // The encoder follows the file's extension.
    virtual bool SaveCurrentFrame(const wchar_t* szPath) = 0;
    // The timestamp of the frame being demultiplexed; 0 before the first.
    virtual int64_t GetCurrentTimestamp() = 0;
    virtual void SetRotation(int iDegrees) = 0;
    // The last picture's size after rotation; -1, -1 before the first.
    virtual void GetVideoSize(int* piWidth, int* piHeight) = 0;
    // Kept without a reference.
    virtual void SetEventHandler(IMediaPlayerEventHandler* pHandler) = 0;
};
