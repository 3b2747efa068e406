/*
 * Turns an Open's numbers into a PCM format record and puts named values on trace frames.
 * BuildPcmFormat checks its values before it writes, so a refused format leaves the caller's
 * record untouched. The two trace classes register pointers rather than copies, so the values
 * pointed to must stay alive while the frame can be reported.
 */
#include "console/live/audio/WaveThreadSupport.h"

#include <cstdint>

#include "core/TraceScope.h"

bool BuildPcmFormat(int iNumChannels, int iNumBytesPerSample, int iSampleRate, WAVEFORMATEX* pFormat)
{
    if (iNumChannels <= 0 || iNumBytesPerSample <= 0 || iSampleRate <= 0)
        return false;
    const int64_t llBlockAlign = static_cast<int64_t>(iNumChannels) * iNumBytesPerSample;
    // Two channels of 2 bytes at 44100 Hz give a block of 4 bytes and 176400 bytes per second.
    const int64_t llBytesPerSecond = llBlockAlign * iSampleRate;
    // 16-bit block sizes and a byte rate that an int holds.
    if (llBlockAlign > 0xFFFF || iNumBytesPerSample > 0xFFFF / 8 || llBytesPerSecond > 0x7FFFFFFF)
        return false;
    *pFormat = WAVEFORMATEX{};
    pFormat->wFormatTag = WAVE_FORMAT_PCM;
    pFormat->nChannels = static_cast<WORD>(iNumChannels);
    pFormat->nSamplesPerSec = static_cast<DWORD>(iSampleRate);
    pFormat->nBlockAlign = static_cast<WORD>(llBlockAlign);
    // At most 8191 bytes pass the check, so this is at most 65528; 8192 would give 65536, which a
    // WORD cannot hold.
    pFormat->wBitsPerSample = static_cast<WORD>(8 * iNumBytesPerSample);
    pFormat->nAvgBytesPerSec = static_cast<DWORD>(llBytesPerSecond);
    pFormat->cbSize = 0;
    return true;
}

CWaveOpenTraceValues::CWaveOpenTraceValues(STraceFrame* pFrame, const UINT* puDeviceID, const int* piNumChannels,
                                           const int* piNumBytesPerSample, const int* piSampleRate)
{
    InitTraceVariable(&m_variables[0], "uiDeviceID", puDeviceID, TraceUInt32);
    InitTraceVariable(&m_variables[1], "iNumChannels", piNumChannels, TraceInt32);
    InitTraceVariable(&m_variables[2], "iNumBytesPerSample", piNumBytesPerSample, TraceInt32);
    InitTraceVariable(&m_variables[3], "iSampleRate", piSampleRate, TraceInt32);
    for (STraceVariable& variable : m_variables)
        AddTraceVariable(pFrame, &variable);
}

CWaveReportTraceValues::CWaveReportTraceValues(STraceFrame* pFrame)
{
    InitTraceVariable(&m_variables[0], "uiMessage", &m_uMessage, TraceUInt32);
    InitTraceVariable(&m_variables[1], "pwhHeader", &m_pwhHeader, TracePointer);
    for (STraceVariable& variable : m_variables)
        AddTraceVariable(pFrame, &variable);
}

// RunWaveReportLoop calls this before the handler, so a report names the message being handled.
void CWaveReportTraceValues::Note(const MSG& msg)
{
    m_uMessage = msg.message;
    m_pwhHeader = reinterpret_cast<void*>(msg.lParam);
}
