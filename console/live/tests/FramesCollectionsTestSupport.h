#pragma once
// What the frames collections' tests share: the main window's answers to
// the playback collection's messages, and a live video collection wired to
// a test main frame and a library, closed when it goes.
#include <vector>

#include "console/live/LiveVideoFramesCollection.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/PlaybackFramesCollection.h"
#include "platform/ui/MessageLoop.h"
#include "testing/TestUserMonitor.h"

class CPlaybackFrame;

// The main window's handlers for WM_USER+2 and WM_USER+20; other messages
// are dropped. The messages taken, in order.
inline std::vector<UINT> AnswerPlaybackMainWindow(CPlaybackFramesCollection& collection, HWND hWndMain)
{
    std::vector<UINT> handled;
    MSG msg;
    while (PeekMessage(&msg, hWndMain, 0, 0, PM_REMOVE)) {
        if (msg.message == CPlaybackFramesCollection::kShowFrameMessage)
            collection.ShowFrame(reinterpret_cast<CPlaybackFrame*>(msg.lParam));
        else if (msg.message == CPlaybackFramesCollection::kRemoveFrameMessage)
            collection.HandleRemoveFrameMessage(msg.wParam, msg.lParam);
        else if (msg.deleter != nullptr && msg.lParam != 0)
            msg.deleter(msg.lParam);
        handled.push_back(msg.message);
    }
    return handled;
}

struct SLiveFramesConsole {
    explicit SLiveFramesConsole(PFN_CreateMediaStreamPlayer pfnCreatePlayer)
    {
        library.pfnCreatePlayer = pfnCreatePlayer;
        collection.SetOwnerWindow(monitor.GetMainWindow());
        collection.SetMainFrame(&monitor);
        collection.SetMediaPlayerLibrary(&library);
    }
    ~SLiveFramesConsole()
    {
        collection.CloseAllFrames();
        monitor.TakePosted();
    }
    SLiveFramesConsole(const SLiveFramesConsole&) = delete;
    SLiveFramesConsole& operator=(const SLiveFramesConsole&) = delete;

    CTestUserMonitor monitor;
    SMediaPlayerLibrary library;
    CLiveVideoFramesCollection collection;
};
