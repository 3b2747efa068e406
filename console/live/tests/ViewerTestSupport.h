#pragma once
// What the viewer's tests share: a player that keeps a transcript of its
// calls, a library record that makes it, and a viewer in a parent window
// over the test main frame.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/live/MediaPlayerLibraries.h"
#include "console/live/RealTimeStreamViewer.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/SafeStreamBuffer.h"
#include "core/xml/LanguageTexts.h"
#include "testing/ScratchFolder.h"
#include "platform/ui/WindowThreadCheck.h"
#include "testing/TestUserMonitor.h"

class CTranscriptPlayer final : public IMediaStreamPlayer {
public:
    int iInputMode = 1;
    bool bStartResult = true;
    bool bSaveResult = true;
    bool bDeleteAtZero = false;  // else the test owns the object
    bool bRecordWrites = true;
    std::atomic<int> iQueuedBytes{0};
    std::atomic<int> iWrites{0};
    std::atomic<int64_t> llCurrentTimestamp{0};
    CSafeStreamBuffer* pSource = nullptr;
    std::wstring savedPath;

    int AddRef() override
    {
        Record("AddRef");
        return ++m_iRefs;
    }
    int Release() override
    {
        Record("Release");
        const int iRefs = --m_iRefs;
        if (iRefs == 0 && bDeleteAtZero)
            delete this;
        return iRefs;
    }
    int GetRefs() const { return m_iRefs.load(); }
    bool Write(const void*, int iSize, int64_t llTimestamp) override
    {
        ++iWrites;
        if (bRecordWrites)
            Record("Write " + std::to_string(iSize) + " " + std::to_string(llTimestamp));
        return true;
    }
    void EndOfStream() override { Record("EndOfStream"); }
    int GetInputMode() override { return Record("GetInputMode"), iInputMode; }
    void SetFrameRate(double d) override { Record("SetFrameRate " + std::to_string(static_cast<int>(d))); }
    void SetPlaybackSpeed(double) override { Record("SetPlaybackSpeed"); }
    void NoOperation(int) override {}
    void SetInputFormat(CSafeStreamBuffer* p, const char* szFormat) override
    {
        pSource = p;
        Record(std::string("SetInputFormat ") + (p != nullptr ? "buffer" : "none") + " " + szFormat);
    }
    bool SetStreamHeader(const void*, int) override { return Record("SetStreamHeader"), true; }
    void SetLogger(ITextLogger*) override { Record("SetLogger"); }
    void SetVisualLocation(HWND hWnd, int l, int t, int r, int b) override
    {
        Record(std::string("SetVisualLocation ") + (hWnd != nullptr ? "hwnd " : "null ") + std::to_string(l) + " " +
               std::to_string(t) + " " + std::to_string(r) + " " + std::to_string(b));
    }
    bool Start() override { return Record("Start"), bStartResult; }
    bool Stop() override { return Record("Stop"), true; }
    double GetBufferFreeShare() override { return 1.0; }
    bool Pause() override { return Record("Pause"), true; }
    bool ResetBuffer() override { return true; }
    void Close() override { Record("Close"); }
    void Resume() override { Record("Resume"); }
    void SetOptions(int iOptions) override { Record("SetOptions " + std::to_string(iOptions)); }
    int GetQueuedBytes() override { return iQueuedBytes.load(); }
    void SetAudioDeviceID(int) override {}
    void StoreText(const char*) override {}
    bool SaveCurrentFrame(const wchar_t* szPath) override
    {
        savedPath = szPath;
        return Record("SaveCurrentFrame"), bSaveResult;
    }
    int64_t GetCurrentTimestamp() override { return llCurrentTimestamp.load(); }
    void SetRotation(int iDegrees) override { Record("SetRotation " + std::to_string(iDegrees)); }
    void GetVideoSize(int* piWidth, int* piHeight) override { *piWidth = *piHeight = -1; }
    void SetEventHandler(IMediaPlayerEventHandler* p) override
    {
        Record(std::string("SetEventHandler ") + (p != nullptr ? "set" : "null"));
    }

    std::vector<std::string> Transcript()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_transcript;
    }
    // The transcript's lines that begin with the text.
    std::vector<std::string> Lines(const std::string& prefix)
    {
        std::vector<std::string> lines;
        for (const std::string& line : Transcript())
            if (line.compare(0, prefix.size(), prefix) == 0)
                lines.push_back(line);
        return lines;
    }
    void Record(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_transcript.push_back(line);
    }

private:
    std::atomic<int> m_iRefs{0};
    std::mutex m_mutex;
    std::vector<std::string> m_transcript;
};

// The players the library record hands out, in order; null when none is left.
inline std::vector<CTranscriptPlayer*>& ViewerTestPlayers()
{
    static std::vector<CTranscriptPlayer*> players;
    return players;
}

inline IMediaStreamPlayer* CreateViewerTestPlayer()
{
    std::vector<CTranscriptPlayer*>& players = ViewerTestPlayers();
    if (players.empty())
        return nullptr;
    CTranscriptPlayer* pPlayer = players.front();
    players.erase(players.begin());
    pPlayer->Record("Create");
    return pPlayer;
}

// A video packet of the viewer's channel.
inline SMediaPacket ViewerVideoPacket(uint32_t dwSerial, uint64_t qwTimestamp, uint32_t dwFlags,
                                      const uint8_t* pPayload, int iLength, uint32_t dwDevice = 7,
                                      uint32_t dwChannel = 1)
{
    SMediaPacket packet;
    packet.dwDeviceID = dwDevice;
    packet.iMediaType = CRealTimeStreamViewer::kVideoMediaType;
    packet.dwChannelIndex = dwChannel;
    packet.dwPacketIndex = dwSerial;
    packet.dwFlags = dwFlags;
    packet.qwTimestamp = qwTimestamp;
    packet.pPayload = pPayload;
    packet.iPayloadLength = iLength;
    return packet;
}

// German texts of the keys given as "<KEY><de>text</de></KEY>...", loaded
// from a file in the folder.
inline bool LoadGermanTexts(CLanguageTexts& texts, CScratchFolder& folder, const std::string& entries)
{
    std::ofstream(folder.Native() + "/texts.xml")
        << "\xEF\xBB\xBF<Texts><Languages Default='de'><lang id='de'>Deutsch</lang></Languages><TextsList>"
        << entries << "</TextsList></Texts>\n";
    return texts.Load(folder.Path(L"texts.xml"));
}

// A visible child window of a class of its own (registered on first use).
inline HWND CreateTestChildWindow(const wchar_t* wszClass, HWND hWndParent, int iWidth, int iHeight)
{
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = &DefWindowProc;
    windowClass.lpszClassName = wszClass;
    RegisterClass(&windowClass);
    return CreateWindowEx(0, wszClass, L"View", WS_CHILD | WS_VISIBLE, 0, 0, iWidth, iHeight, hWndParent, 0,
                          nullptr);
}
// The layer's reports of window calls off a window's thread, kept while a
// test turns the check on.
class CForeignWindowCalls {
public:
    CForeignWindowCalls()
    {
        Taken().clear();
        m_bWasOn = UiSetWindowThreadChecks(true);
        m_previous = UiSetForeignWindowCallReport(&Record);
    }
    ~CForeignWindowCalls()
    {
        UiSetForeignWindowCallReport(m_previous);
        UiSetWindowThreadChecks(m_bWasOn);
    }
    CForeignWindowCalls(const CForeignWindowCalls&) = delete;
    CForeignWindowCalls& operator=(const CForeignWindowCalls&) = delete;

    // "SetWindowPos" and so on, in the order made.
    static std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Taken();
    }

private:
    static void Record(const char* szCall, HWND, uint32_t, uint32_t)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Taken().push_back(szCall);
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Taken()
    {
        static std::vector<std::string> calls;
        return calls;
    }

    bool m_bWasOn = false;
    UiForeignWindowCallReport m_previous = nullptr;
};

// A viewer of slot 2 in a parent window over the test main frame, with a
// library that hands out the players of the queue. Every test runs with the
// layer's check of window calls off their thread, and none may be found.
class ViewerFixture : public ::testing::Test {
protected:
    static constexpr int kSlot = 2;

    void SetUp() override
    {
        ViewerTestPlayers() = {&m_player, &m_secondPlayer};
        m_library.pfnCreatePlayer = &CreateViewerTestPlayer;
        m_hParent = CreateTestChildWindow(L"ViewerTestParent", m_frame.GetMainWindow(), 640, 480);
        m_pViewer = std::make_unique<CRealTimeStreamViewer>(kSlot, &m_frame);
        m_pViewer->SetPlayerLibrary(&m_library);
    }
    void TearDown() override
    {
        m_pViewer.reset();
        if (m_hParent != nullptr)
            DestroyWindow(m_hParent);
        EXPECT_EQ(CForeignWindowCalls::Calls(), std::vector<std::string>{}) << "window calls off their thread";
    }

    // Places the slot and starts the video of device 7, channel 1.
    void StartVideo(int iBitRate = 0)
    {
        SLiveStreamDescriptor descriptor;
        descriptor.bDeviceKnown = true;
        descriptor.iFrameRate = 25;
        descriptor.iBitRate = iBitRate;
        descriptor.iRotation = 90;
        descriptor.inputFormatName = "H264";
        m_pViewer->SetDescriptor(descriptor);
        m_pViewer->SetPictureRect(m_hParent, 10, 36, 330, 276);
        m_pViewer->SetTitleRect(10, 20, 330, 36);
        m_pViewer->StartVideo(7, 1);
    }
    void Feed(uint32_t dwSerial, uint64_t qwTimestamp, uint32_t dwFlags = 0x03)
    {
        static const uint8_t kPayload[4] = {0, 0, 1, 0x65};
        m_pViewer->HandleMediaPacket(ViewerVideoPacket(dwSerial, qwTimestamp, dwFlags, kPayload, 4));
    }

    CForeignWindowCalls m_foreignCalls;  // first made, last gone
    CTranscriptPlayer m_player;
    CTranscriptPlayer m_secondPlayer;
    CTestUserMonitor m_frame;
    SMediaPlayerLibrary m_library;
    HWND m_hParent = nullptr;
    std::unique_ptr<CRealTimeStreamViewer> m_pViewer;
};
