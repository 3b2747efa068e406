#pragma once
// What the audio library's tests share: the virtual devices' numbers, a
// bounded wait, and a writer that keeps what it is given.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/io/StreamWriter.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveApi.h"
#include "platform/audio/tests/AudioTestSupport.h"

inline UINT LiveVirtualOutput()
{
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    EXPECT_NE(uDevice, WAVE_MAPPER);
    return uDevice;
}

inline UINT LiveVirtualInput()
{
    const UINT uDevice = AudioFindInputDevice(kVirtualInputName);
    EXPECT_NE(uDevice, WAVE_MAPPER);
    return uDevice;
}

// Polls the condition in real time; the threads under test run on their own.
inline bool LiveWaitFor(const std::function<bool()>& condition, int iMilliseconds = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads of this process whose name (as the system keeps it) is the text.
inline int LiveThreadsNamed(const std::string& name)
{
    int iCount = 0;
    if (DIR* pTasks = opendir("/proc/self/task")) {
        while (const dirent* pEntry = readdir(pTasks)) {
            if (pEntry->d_name[0] == '.')
                continue;
            const std::vector<uint8_t> comm = AudioReadFile(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
            std::string text(comm.begin(), comm.end());
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            if (text == name)
                ++iCount;
        }
        closedir(pTasks);
    }
    return iCount;
}

// Keeps every write in order; owned by the test, which checks that nothing
// else holds it at the end.
class CLiveCollectingWriter : public IStreamWriter {
public:
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }

    int Write(const void* pData, int iLength) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto* p = static_cast<const uint8_t*>(pData);
        m_bytes.insert(m_bytes.end(), p, p + iLength);
        m_writes.push_back(iLength);
        return iLength;
    }
    void EndOfStream() override { m_bEnded = true; }

    std::vector<uint8_t> Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }
    std::vector<int> Writes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }
    bool Ended() const { return m_bEnded; }
    int References() const { return m_iReferences; }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
    std::vector<int> m_writes;
    std::atomic<bool> m_bEnded{false};
    std::atomic<int> m_iReferences{0};
};
