#pragma once
// Writes a decoder's 16-bit PCM into "<final>.part" behind 44 bytes kept
// for the header; at the end of the stream it writes the header with the
// last format reported and moves the file onto the final path. The end of
// stream comes on the decoder's thread: it only records its result and sets
// an event, which the worker that fed the decoder waits for. Made through
// AutoDeleteThreadObjectImpl: the decoder and that worker both hold it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/EventObject.h"
#include "core/MutualExclusion.h"
#include "core/io/IAudioAttributesHandler.h"
#include "core/io/StreamWriter.h"

class CFileAccess;

class CAudioWaveWriter : public IStreamWriter, public IAudioAttributesHandler {
public:
    enum class EResult {
        Running,
        Written,       // the WAV file is at its final path
        RenameFailed,  // the ".part" file is kept
        WriteFailed,   // the data or the header did not go to the file
        Cancelled,     // the ".part" file is deleted
    };

    explicit CAudioWaveWriter(int iJob);
    ~CAudioWaveWriter() override;
    CAudioWaveWriter(const CAudioWaveWriter&) = delete;
    CAudioWaveWriter& operator=(const CAudioWaveWriter&) = delete;

    // Creates (or empties) the ".part" file with 44 zero bytes; false when
    // that fails.
    bool Open(const std::wstring& finalPath);
    // What arrives later is dropped; the end of stream deletes the file.
    void Cancel();
    // For a decoder that never ends its stream: the file is closed and
    // deleted unless the end came already; later calls change nothing.
    void Abandon();
    // True once the end of stream (or Abandon) has set the result.
    bool WaitForEnd(uint32_t dwMilliseconds);
    EResult GetResult();
    int GetJob() const { return m_iJob; }
    const std::wstring& GetTemporaryPath() const { return m_temporaryPath; }

    // IAudioAttributesHandler.
    void HandleAudioAttributes(int iSampleRate, int iChannels, int iBytesPerSample) override;
    // IStreamWriter: what the file took; a cancelled writer takes all.
    int Write(const void* pData, int iLength) override;
    void EndOfStream() override;

private:
    // Under m_lock.
    void CloseAndDeleteLocked();
    void FinishLocked(EResult result);

    const int m_iJob;
    CMutualExclusion m_lock;
    CEventObject m_ended;
    std::unique_ptr<CFileAccess> m_pFile;
    std::wstring m_finalPath;
    std::wstring m_temporaryPath;
    int m_iSampleRate = 0;
    int m_iChannels = 0;
    int m_iBytesPerSample = 0;
    bool m_bCancelled = false;
    bool m_bWriteFailed = false;
    EResult m_result = EResult::Running;
};
