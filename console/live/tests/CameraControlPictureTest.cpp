// The camera control pane on real widgets off screen, its pad pressed: the
// pad's colours probed along its radius, and the pane's texts read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "console/live/GraphicDirectionSelection.h"
#include "console/live/tests/CameraControlTestSupport.h"
#include "platform/ui/Image.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/PicturePixels.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace camera_picture_test {

using C = CMainCameraControlDlg;

// The pane with its pad pressed, grabbed; false without a desktop backend.
class CPressedPane {
public:
    // Builds the pane, presses the pad and grabs the picture. The order matters: the environment
    // is set before the backend starts, and the windows come after it. Callers skip their test on
    // false. The pad's rectangle and the press point come back in the same coordinates, so the
    // press can be probed like any other point of the pad.
    bool Take(const std::string& path, SUiImage* pImage, RECT* pPad, POINT* pPress)
    {
        // A platform already set in the environment is kept; only an absent or empty one is
        // replaced.
        if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", m_scratch.Native().c_str(), 1);
        // A runtime directory has to be accessible to its owner alone, which is what mode 0700
        // gives.
        chmod(m_scratch.Native().c_str(), 0700);
        RegisterDesktopBackend();
        if (UiStartBackend(false).backend != EUiBackend::Desktop)
            return false;
        // Set only once the desktop backend runs, so the destructor does not stop one that this
        // pane did not get.
        m_bStarted = true;
        // Windows only after the backend is chosen (once per process).
        m_pMain = std::make_unique<camera_support::CCameraMainFrame>();
        m_pDialog = std::make_unique<CMainCameraControlDlg>(m_pMain.get());
        const HWND hDlg = m_pDialog->Create(m_pMain->GetMainWindow());
        EXPECT_NE(hDlg, nullptr);
        m_pDialog->SetCamera(camera_support::kCameraDevice, camera_support::kCameraEngine);
        const HWND hPad = m_pDialog->GetPad()->GetWindow();
        GetWindowRect(hPad, pPad);
        // Down and to the left of the centre, off the probes' diagonal.
        const int w = pPad->right - pPad->left;
        const int h = pPad->bottom - pPad->top;
        // On a 100-pixel pad this is (30, 70), about 57 % of the radius from the centre, well
        // inside the ring where a press sends a command.
        const POINT press{w / 2 - w / 5, h / 2 + h / 5};
        SendMessage(hPad, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(press.x, press.y));
        *pPress = POINT{pPad->left + press.x, pPad->top + press.y};
        // Several rounds of pumping let the pending messages and repaints run before the picture
        // is taken.
        for (int i = 0; i < 20; ++i)
            UiTestPump(hDlg);
        EXPECT_EQ(m_pMain->Take().size(), 1u) << "the press moves the camera";
        return GrabPicture(hDlg, path, pImage);
    }
    // The dialog holds a pointer to the main frame, so it goes first; both go before the backend
    // that their windows belong to.
    ~CPressedPane()
    {
        m_pDialog.reset();
        m_pMain.reset();
        if (m_bStarted)
            UiStopBackend();
    }
    CScratchFolder& Scratch() { return m_scratch; }

private:
    // Declared first and so destroyed last: the folder serves as runtime directory until the
    // backend has stopped.
    CScratchFolder m_scratch;
    std::unique_ptr<camera_support::CCameraMainFrame> m_pMain;
    std::unique_ptr<CMainCameraControlDlg> m_pDialog;
    bool m_bStarted = false;
};

// A point of the pad at the share of its half-size along the diagonal up
// and to the right.
POINT OnDiagonal(const RECT& pad, double share)
{
    const double cx = (pad.left + pad.right) / 2.0;
    const double cy = (pad.top + pad.bottom) / 2.0;
    // The share is split evenly between both axes. On a 100-pixel pad at (0, 0), 0.9 gives 31.8
    // pixels each way from the centre, hence the point (82, 18).
    const double d = share * std::sqrt(0.5);
    return POINT{static_cast<int>(std::lround(cx + d * (pad.right - pad.left) / 2.0)),
                 static_cast<int>(std::lround(cy - d * (pad.bottom - pad.top) / 2.0))};
}

TEST(CameraControlPicture, ThePadShowsItsRingsCentreArrowsAndThePressOffScreen)
{
    CPressedPane pane;
    SUiImage image;
    RECT pad{};
    POINT press{};
    const std::string shot = pane.Scratch().Native() + "/camera-control.png";
    if (!pane.Take(shot, &image, &pad, &press))
        GTEST_SKIP() << "no desktop backend";
    // The copy is made before the probes, so the picture can be looked at even when they fail.
    if (const char* szKeep = getenv("CORVANE_KEEP_CAMERA_SHOT"))
        RunTool("cp '" + shot + "' '" + szKeep + "'", "");
    // The rings are 20 colour steps apart, so a tolerance of 6 cannot take one ring for its
    // neighbour.
    const struct {
        double share;
        SRgb colour;
    } probes[] = {
        {0.9, {200, 200, 0}}, {0.7, {180, 180, 0}}, {0.5, {160, 160, 0}}, {0.3, {140, 140, 0}}, {0.0, {0, 0, 200}},
    };
    for (const auto& probe : probes) {
        const POINT at = OnDiagonal(pad, probe.share);
        const SRgb seen = PixelOf(image, at);
        EXPECT_TRUE(NearColour(seen, probe.colour, 6))
            << "at " << probe.share << ": " << seen.r << "," << seen.g << "," << seen.b;
    }
    const SRgb pressed = PixelOf(image, press);
    EXPECT_TRUE(NearColour(pressed, SRgb{200, 0, 0}, 6)) << pressed.r << "," << pressed.g << "," << pressed.b;
    // Each arrow's shaft, a one-pixel black line (a pixel either side for
    // where the line falls).
    const int W = pad.right - pad.left;
    const int H = pad.bottom - pad.top;
    const POINT shafts[] = {{pad.left + W / 2, pad.top + H / 5},
                            {pad.left + W / 2, pad.top + 4 * H / 5},
                            {pad.left + W / 5, pad.top + H / 2},
                            {pad.left + 4 * W / 5, pad.top + H / 2}};
    for (const POINT& shaft : shafts) {
        bool bBlack = false;
        for (int d = -1; d <= 1; ++d) {
            // The three probes run across the line: sideways for the two shafts on the centre
            // column, up and down for the other two. Probing along the line would miss it by the
            // same pixel each time.
            const bool bVertical = shaft.x == pad.left + W / 2;
            const SRgb seen = PixelOf(image, bVertical ? Shifted(shaft, d, 0) : Shifted(shaft, 0, d));
            bBlack = bBlack || NearColour(seen, SRgb{0, 0, 0}, 40);
        }
        EXPECT_TRUE(bBlack) << "no arrow at " << shaft.x << "," << shaft.y;
    }
}

TEST(Interop_camera_tesseract, ThePaneShowsItsButtonAndLabelTexts)
{
    if (!HasTool("tesseract")) {
        // On CI a missing tool is a failure, so that the test cannot drop out unnoticed; elsewhere
        // it is skipped.
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    CPressedPane pane;
    SUiImage image;
    RECT pad{};
    POINT press{};
    if (!pane.Take(pane.Scratch().Native() + "/camera-control.png", &image, &pad, &press))
        GTEST_SKIP() << "no desktop backend";
    const std::string large = pane.Scratch().Native() + "/camera-control-large.png";
    // The pane's small text is enlarged three times to give the recognition more pixels per
    // letter.
    ASSERT_TRUE(UiEncodeImage(EnlargedPart(image, 0, 0, image.width, image.height, 3), large));
    // The dash sends the text to standard output, and mode 11 looks for sparse text in no
    // particular order, which suits scattered buttons and labels.
    const std::string text = RunTool("tesseract '" + large + "' - --psm 11 2>/dev/null", "").output;
    // Recognition keeps the letters but not always the blanks between them.
    const auto letters = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' '; }), t.end());
        return t;
    };
    // Blanks are removed on both sides, so "Save As ..." is searched for as "SaveAs...".
    for (const char* szText : {"Zoom In", "Save As ...", "Duration"})
        EXPECT_NE(letters(text).find(letters(szText)), std::string::npos) << szText << " not in: " << text;
}

}  // namespace camera_picture_test
