/*
 * Runs a real player window through loads inside one test, with its decoder, events and dialogs
 * under the test's control. A test puts the bytes from WaveFile into DayFolder, hands a Recording
 * to Load and then waits by polling GetState while it pumps messages. The owner carries the
 * factory, whose decoders end their stream on a second thread, so the counts shared with them are
 * atomic. The harness belongs to the thread that made it, because PumpUntil dispatches only the
 * calling thread's messages. CAudioFileResponder stands apart from the harness and is registered
 * for the whole process.
 */
#pragma once
// What the audio file player's tests share: WAV files made in code, a
// decoder that passes its input through as PCM (so the WAV's data is the
// "compressed" file), an owner with the player window in a parent, a
// responder for the boxes and the save dialog, and a bounded pump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/live/IAudioDecoderFactory.h"
#include "console/live/IPlaybackEventsHandler.h"
#include "console/live/VisualAudioFilePlayerWindow.h"
#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/io/IAudioAttributesHandler.h"
#include "core/io/IAudioDecoder.h"
#include "core/text/WaveHeader.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Responder.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/Window.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace visual_audio_test {

// Cuts each wide character down to one char, so only ASCII paths come through unchanged.
inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A file that can't be opened and an empty file both give an empty vector; use Exists to tell them
// apart.
inline std::vector<uint8_t> ReadBytes(const std::wstring& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* pFile = std::fopen(Narrow(path).c_str(), "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pFile)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(pFile);
    }
    return bytes;
}

// Replaces what the file held. An empty vector still makes a file and succeeds, as fwrite then
// returns 0 for a size of 0.
inline bool WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes)
{
    FILE* pFile = std::fopen(Narrow(path).c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bOk = std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    // fclose stands first so that the file is closed even after a short write, and because
    // buffered bytes may fail only when they are flushed here.
    return std::fclose(pFile) == 0 && bOk;
}

// Tests by opening for reading, so a file that is there but can't be read counts as missing.
inline bool Exists(const std::wstring& path)
{
    FILE* pFile = std::fopen(Narrow(path).c_str(), "rb");
    if (pFile != nullptr)
        std::fclose(pFile);
    return pFile != nullptr;
}

// PCM with no zero byte, so that a sink's silence can be told apart.
inline std::vector<uint8_t> PatternPcm(size_t bytes)
{
    std::vector<uint8_t> pcm(bytes);
    // The remainder is 0 to 249, so the values run from 1 to 250. The i / 251 term shifts the
    // pattern as it goes on: byte 0 is 1 and byte 1 is 8, while byte 251 is 1 + 1758 % 250 = 9
    // where i * 7 alone would give 8.
    for (size_t i = 0; i < bytes; ++i)
        pcm[i] = static_cast<uint8_t>(1 + (i * 7 + i / 251) % 250);
    return pcm;
}

// Puts a header in front of the samples. The header takes the data size as 32 bits, so the data
// must stay below 4 GiB.
inline std::vector<uint8_t> WaveFile(int iChannels, int iBytesPerSample, uint32_t rate, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> file(WAVE_HEADER_SIZE);
    BuildWaveHeader(file.data(), iChannels, iBytesPerSample, rate, static_cast<uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Takes its input as 16-bit PCM of the given format. It writes on the
// caller's thread and ends the stream on a thread of its own, as a
// plug-in's decoder does; a delay per write makes a long decode.
class CPassThroughDecoder : public IAudioDecoder {
public:
    CPassThroughDecoder(int iRate, int iChannels, int iDelayMicroseconds, std::shared_ptr<std::atomic<int>> pAlive)
        : m_iRate(iRate), m_iChannels(iChannels), m_iDelay(iDelayMicroseconds), m_pAlive(std::move(pAlive))
    {
        ++*m_pAlive;
    }
    // The last reference may be dropped by the end's own thread. A thread can't join itself, so in
    // that case it is detached; otherwise the join makes sure the lambda is finished before the
    // members go.
    ~CPassThroughDecoder() override
    {
        if (m_end.joinable())
            m_end.get_id() == std::this_thread::get_id() ? m_end.detach() : m_end.join();
        --*m_pAlive;
    }
    int Write(const void* pData, int iLength) override
    {
        // The delay is spent before the lock is taken, so a slow decode doesn't hold up SetOutput
        // or SetAttributesHandler.
        if (m_iDelay > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(m_iDelay));
        // Handler and output are called under the mutex, so neither can be swapped in the middle
        // of a write. The mutex isn't recursive: they must not call back into this decoder's
        // setters on the same thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pHandler != nullptr)
            m_pHandler->HandleAudioAttributes(m_iRate, m_iChannels, 2);
        if (m_pOutput)
            m_pOutput->Write(pData, iLength);
        // The whole length counts as taken even when no output is set.
        return iLength;
    }
    // Call it once per decoder: assigning to m_end while it still holds a joinable thread ends the
    // process. The caller needs its own reference until this returns, since m_end is assigned
    // after the thread may have started.
    void EndOfStream() override
    {
        AddRef();  // the end's thread holds the decoder
        m_end = std::thread([this] {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_pOutput) {
                    m_pOutput->EndOfStream();
                    m_pOutput.ReleaseHeld();
                }
            }
            // Stands outside the locked block because it may delete the decoder, and the mutex
            // must be unlocked before it is destroyed.
            Release();
        });
    }
    void SetOutput(IStreamWriter* pOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pOutput.Assign(pOutput);
    }
    void SetAttributesHandler(IAudioAttributesHandler* pHandler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pHandler = pHandler;
    }
    void NoOperation() override {}
    void SetLogger(ITextLogger*) override {}

private:
    const int m_iRate;
    const int m_iChannels;
    const int m_iDelay;
    // Shared with the factory, so a decoder that outlives the factory still has a count to lower.
    std::shared_ptr<std::atomic<int>> m_pAlive;
    std::mutex m_mutex;
    IAudioAttributesHandler* m_pHandler = nullptr;
    CStickyPtr<IStreamWriter> m_pOutput;
    std::thread m_end;
};

class CPassThroughFactory : public IAudioDecoderFactory {
public:
    // Counts and notes the request before bNone is looked at, so refused requests show in iCreated
    // too. A null format name is noted as an empty string.
    IAudioDecoder* CreateDecoder(const char* szFormatName) override
    {
        ++iCreated;
        lastFormat = szFormatName != nullptr ? szFormatName : "";
        if (bNone)
            return nullptr;
        return new AutoDeleteThreadObjectImpl<CPassThroughDecoder>(iRate, iChannels, iDelayMicroseconds, pAlive);
    }

    std::atomic<int> iCreated{0};
    std::string lastFormat;
    bool bNone = false;
    // The format and delay are copied into each decoder as it is created; a change here reaches
    // later decoders only.
    int iRate = 8000;
    int iChannels = 1;
    int iDelayMicroseconds = 0;
    // Decoders now alive: up in their constructor, down in their destructor. A test can watch it
    // return to 0 to see that the player let go of them.
    std::shared_ptr<std::atomic<int>> pAlive = std::make_shared<std::atomic<int>>(0);
};

class CCountingPlaybackEvents : public IPlaybackEventsHandler {
public:
    void HandlePlaybackEnd() override { ++iEnds; }
    void HandlePlaybackEvent() override {}
    std::atomic<int> iEnds{0};
};

// Answers message boxes (OK, noted) and save dialogs (the path set, or
// Cancel), noting what they were asked.
class CAudioFileResponder : public IUiResponder {
public:
    // There is one responder slot, and the destructor empties it rather than putting an earlier
    // responder back, so keep one of these alive at a time.
    CAudioFileResponder() { UiSetResponder(this); }
    ~CAudioFileResponder() override { UiSetResponder(nullptr); }
    CAudioFileResponder(const CAudioFileResponder&) = delete;
    CAudioFileResponder& operator=(const CAudioFileResponder&) = delete;

    int AnswerMessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT) override
    {
        boxes.push_back(caption + L": " + text);
        return IDOK;
    }
    INT_PTR AnswerDialog(int iDialogID, HWND) override
    {
        dialogs.push_back(iDialogID);
        return IDCANCEL;
    }
    // Returns true for Cancel as well; the user's choice travels in bOk. The request is copied
    // before it is answered, so saveRequests shows what was asked, not the path given.
    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        saveRequests.push_back(request);
        if (savePaths.empty()) {
            request.bOk = false;
            return true;
        }
        request.bOk = true;
        request.path = savePaths.front();
        savePaths.erase(savePaths.begin());
        return true;
    }

    std::vector<std::wstring> boxes;
    std::vector<int> dialogs;
    std::vector<SSystemDialogRequest> saveRequests;
    std::vector<std::wstring> savePaths;  // answers in turn; none left: Cancel
};

// Dispatches what waits on this thread until the condition holds.
inline bool PumpUntil(const std::function<bool()>& done, int iLimitMs = 30000)
{
    // The queue is emptied before each test of the condition, and the condition is tested before
    // the time limit, so even a limit of 0 gives one full round. A condition that is true at once
    // therefore just drains the queue, which the harness uses in several places.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    for (;;) {
        MSG msg;
        int iTaken = 0;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessage(&msg);
            ++iTaken;
        }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        // Sleeps only after a round without messages, so a busy queue is served without delay.
        if (iTaken == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline void PumpFor(int iMilliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
    // The condition itself ends the wait; the extra second keeps the limit from cutting it short.
    // For 200 ms the limit is 1200 ms.
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }, iMilliseconds + 1000);
}

// The owner, a parent window and the player at (0, 0) in it.
class CPlayerHarness {
public:
    explicit CPlayerHarness(int iWidth = 720, int iHeight = 400)
    {
        // The owner is filled in before SetOwner hands it to the player, and the player has its
        // owner before its window is created.
        owner.localStorageFolder = scratch.Path(L"store");
        owner.pAudioDecoderFactory = &factory;
        owner.exportFolder = scratch.Path();
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &DefWindowProc;
        windowClass.lpszClassName = L"VisualAudioTestParent";
        // Runs for every harness, with the result unchecked; the window below finds its class by
        // name.
        RegisterClass(&windowClass);
        hParent = CreateWindowEx(0, L"VisualAudioTestParent", L"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, iWidth,
                                 iHeight, nullptr, 0, nullptr);
        pWindow = std::make_unique<CVisualAudioFilePlayerWindow>();
        pWindow->SetOwner(&owner, &events);
        hWnd = pWindow->Create(hParent, RECT{0, 0, iWidth, iHeight});
        EXPECT_NE(hWnd, nullptr);
        PumpUntil([] { return true; });
    }
    ~CPlayerHarness()
    {
        // The player goes before its parent window, and while the owner, factory and events it was
        // given still exist.
        pWindow.reset();
        if (hParent != nullptr)
            DestroyWindow(hParent);
        PumpUntil([] { return true; });
    }
    CPlayerHarness(const CPlayerHarness&) = delete;
    CPlayerHarness& operator=(const CPlayerHarness&) = delete;

    // The storage's day folder, made.
    std::wstring DayFolder()
    {
        // Must match the owner's "store" folder and the directory in Recording. With -p a second
        // call does no harm, and the quotes keep the space in "01 January" in one argument.
        const std::string command = "mkdir -p '" + scratch.Native() + "/store/2020/01 January/01'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return scratch.Path(L"store/2020/01 January/01/");
    }

    // Only describes a recording, one minute long; the test writes the media file itself.
    SVisualAudioRecording Recording(const std::wstring& name = L"rec", const std::wstring& extension = L".AAC") const
    {
        SVisualAudioRecording recording;
        recording.iStorageSource = 1;
        recording.directory = L"2020/01 January/01";
        recording.iRecordingDeviceID = 7;
        recording.name = name;
        recording.mediaFileExtension = extension;
        recording.startingTime = L"2020/01/01 10:15:00";
        recording.endingTime = L"2020/01/01 10:16:00";
        return recording;
    }

    void Load(const SVisualAudioRecording& recording)
    {
        pWindow->Reset();
        pWindow->Play(recording);
    }

    CVisualAudioFilePlayerWindow::SState State() { return pWindow->GetState(); }
    // The stage is sampled between rounds of messages, so one that comes and goes within a round
    // is missed.
    bool WaitForStage(int iStage, int iLimitMs = 30000)
    {
        return PumpUntil([&] { return State().iStage == iStage; }, iLimitMs);
    }
    // Ready with the amplitudes published and every message handled.
    bool WaitReady(int iLimitMs = 30000)
    {
        const bool bReady = PumpUntil([&] { return State().iStage == CVisualAudioFilePlayerWindow::kStageReady; }, iLimitMs);
        PumpUntil([] { return true; });
        return bReady;
    }
    // Runs the view change and waits for the build it starts.
    bool Rebuilt(const std::function<void()>& change, int iLimitMs = 30000)
    {
        // The count is taken before the change because the stage may still be ready from the last
        // build. With 3 builds before, it waits for a 4th and for the ready stage in the same
        // snapshot. A change that starts no build runs into the limit and gives false.
        const int iBuilds = State().iBuilds;
        change();
        const bool bBuilt = PumpUntil([&] {
            const CVisualAudioFilePlayerWindow::SState state = State();
            return state.iBuilds > iBuilds && state.iStage == CVisualAudioFilePlayerWindow::kStageReady;
        }, iLimitMs);
        PumpUntil([] { return true; });
        return bBuilt;
    }
    HWND Button(int iID) const { return GetDlgItem(hWnd, iID); }
    // Sent, not posted, so the command has been handled on return. It goes straight to the player
    // window, whether or not the button is enabled.
    void Click(int iID) { SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(iID), BN_CLICKED), 0); }

    CScratchFolder scratch;
    CTestUserMonitor owner;
    CPassThroughFactory factory;
    CCountingPlaybackEvents events;
    HWND hParent = nullptr;
    HWND hWnd = nullptr;
    std::unique_ptr<CVisualAudioFilePlayerWindow> pWindow;
};

}  // namespace visual_audio_test
