/*
 * Helpers for tests that drive the wave calls from one thread and check the results with files and
 * command line tools. A test makes its folder and format here, runs tools through the shell, and
 * collects device reports with AudioTakeMessages. That pump measures real time, so it still ends
 * when the fake clock stands still.
 */
#pragma once
// What the audio tests share: a fake layer clock, a private folder, and a
// pump for the reports that reach the test's own thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveApi.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/ThreadMessageQueue.h"
#include "platform/ui/UiClock.h"
#include "testing/RunTool.h"

// Puts itself in as the layer's clock for its lifetime; time moves only through Set and Advance.
class CAudioFakeClock : public IUiClock {
public:
    CAudioFakeClock() { UiSetClock(this); }
    ~CAudioFakeClock() override { UiSetClock(nullptr); }
    uint64_t NowMilliseconds() override { return m_now.load(); }
    void Set(uint64_t now) { m_now = now; }
    void Advance(uint64_t by) { m_now += by; }

private:
    // Atomic, so that other threads can read the time while the test moves it.
    std::atomic<uint64_t> m_now{1000};
};

class CAudioTempFolder {
public:
    CAudioTempFolder()
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/corvane-audio-XXXXXX";
        const char* szPath = mkdtemp(pattern);
        m_path = szPath != nullptr ? szPath : "/tmp";
    }
    ~CAudioTempFolder()
    {
        const std::string command = "rm -rf '" + m_path + "'";
        [[maybe_unused]] const int result = system(command.c_str());
    }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline bool AudioToolPresent(const char* szTool)
{
    const std::string command = std::string("command -v ") + szTool + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// Gives the raw status of system(): 0 is success, but an exit code of 1 comes back as 256 on
// Linux, so compare with 0 only.
inline int AudioRun(const std::string& command)
{
    return system(command.c_str());
}


inline WAVEFORMATEX AudioPcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// A file that cannot be opened gives an empty result, just like an empty file.
inline std::vector<uint8_t> AudioReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* pFile = fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + got);
        fclose(pFile);
    }
    return bytes;
}

inline bool AudioWriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* pFile = fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bOk = fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    // fclose comes first in the condition so that the file is closed after a short write too; its
    // own failure counts, since buffered bytes may only be written then.
    return fclose(pFile) == 0 && bOk;
}

// Takes the thread messages that have come, waiting up to the limit for at
// least one when asked.
inline std::vector<MSG> AudioTakeMessages(uint32_t dwWaitMilliseconds)
{
    std::vector<MSG> messages;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwWaitMilliseconds);
    for (;;) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            messages.push_back(msg);
        // Checked after the queue is drained, so a limit of 0 still takes what is there. The first
        // batch ends the wait, so later reports need another call.
        if (!messages.empty() || std::chrono::steady_clock::now() >= until)
            return messages;
        // The layer's own waits read its clock, which a test may hold still.
        const std::shared_ptr<CThreadMessageQueue> pQueue = UiCurrentThreadQueue(false);
        if (!pQueue)
            return messages;
        // Sleeps until the queue wakes it, but at most 10 ms at a time, so the deadline is checked
        // regularly and overrun only slightly.
        pollfd fd{pQueue->WakeDescriptor(), POLLIN, 0};
        poll(&fd, 1, 10);
    }
}

// Widens byte by byte, which is right for ASCII only; a UTF-8 letter of several bytes would become
// several characters.
inline std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Resets the virtual devices' choice when a test ends.
struct SAudioVirtualChoiceGuard {
    ~SAudioVirtualChoiceGuard() { AudioResetVirtualDevices(); AudioSetOutputDevice(WAVE_MAPPER); }
};
