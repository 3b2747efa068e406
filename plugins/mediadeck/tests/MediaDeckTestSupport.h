#pragma once
// What the plug-in's tests share: the module loaded through the layer, a
// logger and a PCM sink that keep what they are given.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/io/IAudioAttributesHandler.h"
#include "core/io/MediaPlayerExports.h"
#include "core/io/StreamWriter.h"
#include "core/log/TextLogger.h"
#include "platform/ui/Module.h"
#include "testing/CapturingLogger.h"

// Waits for a condition that other threads make true, a long time at most.
template <class Condition>
bool WaitUntil(std::mutex& mutex, std::condition_variable& changed, Condition condition, int iSeconds = 60)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(iSeconds), condition);
}

// Counted: make it as AutoDeleteThreadObjectImpl<CMediaDeckTestLogger>.
class CMediaDeckTestLogger : public CCapturingLogger {
public:
    explicit CMediaDeckTestLogger(int iLevel = 0, std::atomic<bool>* pbDestroyed = nullptr)
        : CCapturingLogger(iLevel), m_pbDestroyed(pbDestroyed)
    {
    }
    ~CMediaDeckTestLogger() override
    {
        if (m_pbDestroyed != nullptr)
            m_pbDestroyed->store(true);
    }
    size_t Count() { return Messages().size(); }
    // Messages come from other threads.
    bool WaitForCount(size_t count)
    {
        for (int i = 0; i < 600000000; ++i) {
            if (Count() >= count)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

private:
    std::atomic<bool>* m_pbDestroyed;
};

// The decoder's output and attributes handler in one, as the host's stream
// audio player is. Counted: AutoDeleteThreadObjectImpl<CPcmSink>; the test
// keeps one reference.
class CPcmSink : public IStreamWriter, public IAudioAttributesHandler {
public:
    struct SAttributes {
        int iRate;
        int iChannels;
        int iBytesPerSample;
        bool operator==(const SAttributes&) const = default;
    };
    void HandleAudioAttributes(int iSampleRate, int iChannels, int iBytesPerSample) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pendingAttributes.push_back({iSampleRate, iChannels, iBytesPerSample});
    }
    int Write(const void* pData, int iLength) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each frame's format must have been told right before it.
        if (m_pendingAttributes.size() != 1)
            ++m_iFramesWithoutOneReport;
        else
            m_attributes.push_back(m_pendingAttributes.front());
        m_pendingAttributes.clear();
        const auto* p = static_cast<const uint8_t*>(pData);
        m_pcm.insert(m_pcm.end(), p, p + iLength);
        ++m_iFrames;
        return iLength;
    }
    void EndOfStream() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEnded = true;
        m_changed.notify_all();
    }
    bool WaitForEnd(int iSeconds = 60)
    {
        return WaitUntil(m_mutex, m_changed, [&] { return m_bEnded; }, iSeconds);
    }
    std::vector<uint8_t> Pcm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pcm;
    }
    std::vector<SAttributes> Attributes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_attributes;
    }
    int Frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iFrames;
    }
    int FramesWithoutOneReport()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iFramesWithoutOneReport;
    }
    // The references others hold besides the test's own.
    int OtherReferences()
    {
        AddRef();
        return Release() - 1;
    }
    // Others let go a moment after the end of the stream.
    bool WaitUntilOnlyTheTestHoldsIt()
    {
        for (int i = 0; i < 600000000; ++i) {
            if (OtherReferences() == 0)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SAttributes> m_pendingAttributes;
    std::vector<SAttributes> m_attributes;
    std::vector<uint8_t> m_pcm;
    int m_iFrames = 0;
    int m_iFramesWithoutOneReport = 0;
    bool m_bEnded = false;
};

// mediadeck.mpl loaded through the layer (a private copy when asked), its
// exports bound.
class CMediaDeckModule {
public:
    explicit CMediaDeckModule(bool bPrivateCopy = false)
    {
        m_hModule = bPrivateCopy ? LoadLibraryPrivateCopy(MEDIADECK_MODULE_PATH, &m_error) : LoadLibrary(MEDIADECK_MODULE_PATH, &m_error);
        if (m_hModule == nullptr)
            return;
        pfnCreatePlayer = Bind<PFN_CreateMediaStreamPlayer>("CreateMediaStreamPlayer");
        pfnCreateAudioDecoder = Bind<PFN_CreateAudioDecoder>("CreateAudioDecoder");
        pfnGetLibraryName = Bind<PFN_GetLibraryName>("GetLibraryName");
        pfnSupportsMultiplePlayers = Bind<PFN_SupportsSingleModuleMultiplePlayers>("SupportsSingleModuleMultiplePlayers");
        pfnInit = Bind<PFN_Init>("Init");
        pfnDestroy = Bind<PFN_Destroy>("Destroy");
    }
    ~CMediaDeckModule() { Unload(); }
    CMediaDeckModule(const CMediaDeckModule&) = delete;
    CMediaDeckModule& operator=(const CMediaDeckModule&) = delete;

    bool IsLoaded() const { return m_hModule != nullptr && pfnCreatePlayer != nullptr && pfnCreateAudioDecoder != nullptr; }
    const std::string& Error() const { return m_error; }
    // Destroy, then the module goes, as the host unloads it.
    void Unload()
    {
        if (m_hModule == nullptr)
            return;
        if (pfnDestroy != nullptr)
            pfnDestroy();
        FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }

    PFN_CreateMediaStreamPlayer pfnCreatePlayer = nullptr;
    PFN_CreateAudioDecoder pfnCreateAudioDecoder = nullptr;
    PFN_GetLibraryName pfnGetLibraryName = nullptr;
    PFN_SupportsSingleModuleMultiplePlayers pfnSupportsMultiplePlayers = nullptr;
    PFN_Init pfnInit = nullptr;
    PFN_Destroy pfnDestroy = nullptr;

private:
    template <class TFunction>
    TFunction Bind(const char* szName)
    {
        return reinterpret_cast<TFunction>(GetProcAddress(m_hModule, szName));
    }

    HMODULE m_hModule = nullptr;
    std::string m_error;
};
