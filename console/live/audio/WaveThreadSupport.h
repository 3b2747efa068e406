#pragma once
// What the player and the receiver share: the PCM format record of an
// Open, its trace frame's named values, and the loop that takes the
// device's reports on their thread.
#include <atomic>

#include "core/EventObject.h"
#include "core/TraceFrame.h"
#include "platform/audio/WaveTypes.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"

// False when a value is 0 or less, or the record cannot hold the format.
bool BuildPcmFormat(int iNumChannels, int iNumBytesPerSample, int iSampleRate, WAVEFORMATEX* pFormat);

// "uiDeviceID", "iNumChannels", "iNumBytesPerSample" and "iSampleRate" on
// an Open's frame; the values are read when a report is written.
class CWaveOpenTraceValues {
public:
    CWaveOpenTraceValues(STraceFrame* pFrame, const UINT* puDeviceID, const int* piNumChannels, const int* piNumBytesPerSample,
                         const int* piSampleRate);

private:
    STraceVariable m_variables[4];
};

// "uiMessage" and "pwhHeader" on a report thread's frame.
class CWaveReportTraceValues {
public:
    explicit CWaveReportTraceValues(STraceFrame* pFrame);
    void Note(const MSG& msg);

private:
    UINT m_uMessage = 0;
    void* m_pwhHeader = nullptr;
    STraceVariable m_variables[2];
};

// Takes the device's reports on the calling thread until WM_QUIT. Its
// queue exists before `ready` is set: the device may be opened then. An
// owner that gave up waiting for `ready` sets `stop` before its quit, which
// finds no queue when the thread is that late; such a thread ends here.
template <class Handler>
void RunWaveReportLoop(CEventObject& ready, const std::atomic<bool>& stop, CWaveReportTraceValues& trace, Handler&& handle)
{
    UiCreateThreadMessageQueue();
    const bool bAbandoned = stop.load();
    ready.Set();
    MSG msg;
    while (!bAbandoned && GetMessage(&msg, nullptr, 0, 0)) {
        trace.Note(msg);
        handle(msg);
    }
    UiDestroyThreadMessageQueue();
}
