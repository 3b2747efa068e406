#pragma once
// A decoder and factory that stand in for a plug-in's on the listen path.
// The decoder keeps the plug-in contract: it decodes on a thread of its own,
// reports the format before each frame and writes the frame's PCM out,
// calling the handler and the output under a lock that their setters take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/live/IAudioDecoderFactory.h"
#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/io/IAudioAttributesHandler.h"
#include "core/io/IAudioDecoder.h"
#include "core/io/SafeStreamBuffer.h"

struct SListenFormat {
    int iSampleRate;
    int iChannels;
    int iBytesPerSample;
};

// What the decoders of one factory did; it outlives them.
struct SListenDecoderStats {
    std::atomic<int> iCreated{0};
    std::atomic<int> iAlive{0};
    std::atomic<int> iReports{0};
    std::atomic<int> iOutputsSet{0};  // non-null SetOutput calls
    std::atomic<int> iPcmWrites{0};
    // Decoders whose handler is set, at most at once, and those that ended
    // with it still set: a reset must clear each before the next is made.
    std::atomic<int> iHandlersSet{0};
    std::atomic<int> iMostHandlersSet{0};
    std::atomic<int> iEndedWithHandler{0};
    std::mutex mutex;
    std::vector<IStreamWriter*> outputs;  // each non-null output, in order
};

struct SListenDecoderConfig {
    static constexpr int kTakeAll = 0x7FFFFFFF;
    int iFirstWriteResult = kTakeAll;  // what the first Write returns instead
    bool bThread = true;               // false: a decoder that never decodes
    int iInputBytesPerFrame = 100;
    int iPcmBytesPerFrame = 4096;
    std::vector<SListenFormat> formats{{44100, 2, 2}};  // frame k reports formats[min(k, last)]
};

class CListenFakeDecoder : public IAudioDecoder {
public:
    CListenFakeDecoder(const SListenDecoderConfig& config, std::shared_ptr<SListenDecoderStats> pStats)
        : m_config(config), m_pStats(std::move(pStats)), m_pInput(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>())
    {
        m_pInput->SetBufferSize(1048576);  // as a plug-in's: room for a whole stream buffer
        ++m_pStats->iCreated;
        ++m_pStats->iAlive;
    }
    ~CListenFakeDecoder() override
    {
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
        if (m_pHandler != nullptr) {
            ++m_pStats->iEndedWithHandler;
            --m_pStats->iHandlersSet;
        }
        --m_pStats->iAlive;
    }

    // The thread holds a reference until it ends, as a plug-in's does.
    void StartThread()
    {
        if (!m_config.bThread)
            return;
        AddRef();
        m_thread = std::thread([this] { Run(); });
    }

    int Write(const void* pData, int iLength) override
    {
        if (m_bFirstWrite.exchange(false) && m_config.iFirstWriteResult != SListenDecoderConfig::kTakeAll)
            return m_config.iFirstWriteResult;
        const auto* p = static_cast<const uint8_t*>(pData);
        int iTaken = 0;
        while (iTaken < iLength) {
            const int iPiece = m_pInput->Write(p + iTaken, iLength - iTaken);
            iTaken += iPiece;
            if (iPiece == 0) {
                if (m_bEnded.load() || !m_config.bThread)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return iTaken;
    }
    void EndOfStream() override { m_pInput->EndOfStream(); }
    void SetOutput(IStreamWriter* pOutput) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_pOutput.Assign(pOutput);
        if (pOutput != nullptr) {
            ++m_pStats->iOutputsSet;
            std::lock_guard<std::mutex> statsLock(m_pStats->mutex);
            m_pStats->outputs.push_back(pOutput);
        }
    }
    void SetAttributesHandler(IAudioAttributesHandler* pHandler) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_pHandler == nullptr && pHandler != nullptr) {
            const int iSet = ++m_pStats->iHandlersSet;
            int iMost = m_pStats->iMostHandlersSet.load();
            while (iSet > iMost && !m_pStats->iMostHandlersSet.compare_exchange_weak(iMost, iSet)) {
            }
        } else if (m_pHandler != nullptr && pHandler == nullptr) {
            --m_pStats->iHandlersSet;
        }
        m_pHandler = pHandler;
    }
    void NoOperation() override {}
    void SetLogger(ITextLogger*) override {}

private:
    void Run()
    {
        std::vector<uint8_t> input(static_cast<size_t>(m_config.iInputBytesPerFrame));
        std::vector<uint8_t> pcm(static_cast<size_t>(m_config.iPcmBytesPerFrame));
        size_t frame = 0;
        while (m_pInput->Read(input.data(), static_cast<int>(input.size()), static_cast<int>(input.size())) == static_cast<int>(input.size())) {
            const SListenFormat& format = m_config.formats[std::min(frame, m_config.formats.size() - 1)];
            std::fill(pcm.begin(), pcm.end(), static_cast<uint8_t>(frame));
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            if (m_pHandler != nullptr) {
                m_pHandler->HandleAudioAttributes(format.iSampleRate, format.iChannels, format.iBytesPerSample);
                ++m_pStats->iReports;
            }
            if (m_pOutput) {
                m_pOutput->Write(pcm.data(), static_cast<int>(pcm.size()));
                ++m_pStats->iPcmWrites;
            }
            ++frame;
        }
        m_bEnded = true;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            if (m_pOutput) {
                m_pOutput->EndOfStream();
                m_pOutput.ReleaseHeld();
            }
        }
        Release();
    }

    const SListenDecoderConfig m_config;
    std::shared_ptr<SListenDecoderStats> m_pStats;
    CStickyPtr<CSafeStreamBuffer> m_pInput;
    std::recursive_mutex m_lock;
    IAudioAttributesHandler* m_pHandler = nullptr;
    CStickyPtr<IStreamWriter> m_pOutput;
    std::atomic<bool> m_bFirstWrite{true};
    std::atomic<bool> m_bEnded{false};
    std::thread m_thread;
};

class CListenFakeFactory : public IAudioDecoderFactory {
public:
    IAudioDecoder* CreateDecoder(const char* szFormatName) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_formatNames.push_back(szFormatName != nullptr ? szFormatName : "");
        }
        if (bNone)
            return nullptr;
        auto* pDecoder = new AutoDeleteThreadObjectImpl<CListenFakeDecoder>(config, pStats);
        pDecoder->StartThread();
        return pDecoder;
    }
    std::vector<std::string> FormatNames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_formatNames;
    }

    SListenDecoderConfig config;
    bool bNone = false;
    std::shared_ptr<SListenDecoderStats> pStats = std::make_shared<SListenDecoderStats>();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_formatNames;
};
