/*
 * Builds the menu, the toolbar glyphs and the caption that CPlaybackFrame looks up under
 * kResourceID, and registers them on the first call. The templates are function-local statics
 * because the registry is handed references and pointers to them. CreateFrameWindow registers
 * before it loads the caption and before OnCreate loads the menu; later calls do nothing.
 */
#include "console/live/PlaybackFrameResources.h"

#include <cstdint>
#include <cstdlib>

#include "console/live/PlaybackFrame.h"
#include "platform/ui/FrameLayout.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Resources.h"
#include "platform/ui/ToolBar.h"

namespace playback_frame_resources {

const SMenuTemplate& Menu()
{
    using F = CPlaybackFrame;
    static const SMenuTemplate menu = {
        F::kResourceID,
        {
            {L"&File", 0, MF_STRING,
             {{L"Download", F::kDownloadCommand},
              {L"Save Image", F::kSaveImageCommand},
              {nullptr, 0, MF_SEPARATOR},
              {L"&Close", F::kCloseCommand}}},
            {L"&Effects", 0, MF_STRING,
             {{L"Frame rate", F::kFrameRateCommand},
              {L"Speed", F::kSpeedCommand},
              {L"Go to time", F::kGoToTimeCommand}}},
            {L"&Section", 0, MF_STRING,
             {{L"Set start point", F::kSectionStartCommand},
              {L"Set end point", F::kSectionEndCommand},
              {L"Clone", F::kCloneSectionCommand}}},
        },
    };
    return menu;
}

// Three 16 x 15 glyphs in dark grey: a triangle, two bars, a square.
const SToolBarTemplate& ToolBar()
{
    static const SToolBarTemplate toolBar = [] {
        SToolBarTemplate made;
        made.iID = CPlaybackFrame::kResourceID;
        made.buttons = {CPlaybackFrame::kPlayCommand, CPlaybackFrame::kPauseCommand, CPlaybackFrame::kStopCommand};
        constexpr uint32_t kInk = 0xFF303030;
        made.strip.assign(static_cast<size_t>(3 * 16 * 15), 0);
        for (int32_t y = 0; y < 15; ++y) {
            for (int32_t x = 0; x < 16; ++x) {
                // A triangle pointing right: row 7 spans columns 4 to 11, while rows 3 and 11,
                // with 2 * 4 <= 12 - x, keep only column 4.
                const bool bPlay = x >= 4 && x < 12 && std::abs(y - 7) * 2 <= 12 - x;
                const bool bPause = y >= 3 && y < 12 && ((x >= 4 && x < 7) || (x >= 9 && x < 12));
                const bool bStop = y >= 3 && y < 12 && x >= 3 && x < 12;
                // The strip is 48 pixels wide, three glyphs of 16 side by side; the offsets 0, 16
                // and 32 below must follow the order of made.buttons.
                const size_t row = static_cast<size_t>(y * 48);
                if (bPlay)
                    made.strip[row + static_cast<size_t>(x)] = kInk;
                if (bPause)
                    made.strip[row + 16 + static_cast<size_t>(x)] = kInk;
                if (bStop)
                    made.strip[row + 32 + static_cast<size_t>(x)] = kInk;
            }
        }
        return made;
    }();
    return toolBar;
}

}  // namespace playback_frame_resources

void RegisterPlaybackFrameResources()
{
    // The initializer of a static local runs once, even when threads race to the first call.
    static const bool bRegistered = [] {
        static const CUiMenuResource menu(CPlaybackFrame::kResourceID, playback_frame_resources::Menu());
        UiRegisterToolBarTemplate(&playback_frame_resources::ToolBar());
        UiRegisterString(CPlaybackFrame::kResourceID, L"CVN Playback");
        return true;
    }();
    (void)bRegistered;
}
