/*
 * Puts a list view and a browser page side by side in one parent window, grabs that window to a
 * PNG and checks what the picture shows. The fixture's SetUp builds both halves, then
 * GrabWhenDrawn repeats the grab until the page's red canvas is in it. One test probes single
 * pixels of the grab, the other has tesseract read its text. The list width and canvas offsets tie
 * the page's layout to positions in the grab.
 */
#include <QtGui/QColor>
#include <QtGui/QImage>

#include "platform/ui/ListView.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"

namespace {

constexpr int kShotListWidth = 200;
// Both offsets repeat the canvas's left and top in kShotPage's style; a change there must be made
// here too, or the probes miss.
constexpr int kShotCanvasTop = 20;
constexpr int kShotCanvasLeft = 20;

const char kShotPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
body { margin: 0; background: #ffffff; font: 40px "DejaVu Sans", sans-serif; color: #000000; }
canvas { position: absolute; left: 20px; top: 20px; }
p { position: absolute; left: 20px; top: 150px; margin: 0; }
</style></head><body><canvas id="c" width="240" height="100"></canvas><p>Corvane Map View</p><script>
var g = document.getElementById('c').getContext('2d');
g.fillStyle = '#ff0000'; g.fillRect(0, 0, 120, 100);
g.fillStyle = '#0000ff'; g.fillRect(120, 0, 120, 100);
</script></body></html>)";

std::string ShotPath(const char* szName)
{
    const char* szFolder = getenv("XDG_RUNTIME_DIR");
    return std::string(szFolder != nullptr ? szFolder : "/tmp") + "/" + szName;
}

// A frame with a report list view on the left and the page beside it.
class WebEngineShot : public BrowserHostTest {
protected:
    // A skip or a fatal failure in the base SetUp only returns from that function, so it is looked
    // for here before m_hParent is used.
    void SetUp() override
    {
        BrowserHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        RegisterListAndTreeViewClasses();
        m_hList = CreateWindowEx(0, WC_LISTVIEW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, kShotListWidth, 360, m_hParent, 100,
                                 nullptr);
        ASSERT_NE(m_hList, nullptr);
        LVCOLUMN column;
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = 180;
        column.pszText = const_cast<wchar_t*>(L"Device");
        SendMessage(m_hList, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        for (const wchar_t* wszName : {L"Alpha", L"Bravo"}) {
            LVITEM item;
            item.mask = LVIF_TEXT;
            // An index past the last row appends, so Alpha stays above Bravo.
            item.iItem = 99;
            item.pszText = const_cast<wchar_t*>(wszName);
            SendMessage(m_hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        ASSERT_TRUE(ShowPage(kShotPage, RECT{kShotListWidth, 0, 640, 360}));
    }

    // The frame's grab once the page's canvas is on it (the engine draws
    // a moment after the load).
    QImage GrabWhenDrawn(const std::string& path)
    {
        QImage image;
        // The result is not looked at: after 30 seconds the last image read is returned, null if
        // no grab could be loaded. Callers therefore assert on the image first.
        PumpBrowserUntil(
            [&] {
                if (!UiTestGrab(m_hParent, path))
                    return false;
                image = QImage(QString::fromStdString(path));
                // The null check comes first, as a null image has no pixels to read. The probe is
                // the middle of the red half, (280, 70) in the frame.
                return !image.isNull() && QColor(image.pixel(CanvasPoint(60, 50))) == QColor(255, 0, 0);
            },
            30000);
        return image;
    }
    // Canvas coordinates to frame coordinates: (60, 50) becomes (200 + 20 + 60, 20 + 50) = (280,
    // 70). A negative x below -20 lands in the list view.
    static QPoint CanvasPoint(int x, int y) { return QPoint(kShotListWidth + kShotCanvasLeft + x, kShotCanvasTop + y); }

    HWND m_hList = nullptr;
};

TEST_F(WebEngineShot, ProbesFindTheCanvasColoursInTheFramesGrabBesideTheListView)
{
    const std::string path = ShotPath("browser-frame.png");
    const QImage image = GrabWhenDrawn(path);
    ASSERT_FALSE(image.isNull());
    // The probes count in frame pixels, so they hold only for a grab of the parent's own size.
    EXPECT_EQ(image.size(), QSize(640, 360));
    EXPECT_EQ(QColor(image.pixel(CanvasPoint(60, 50))), QColor(255, 0, 0)) << "red in the canvas's left half";
    EXPECT_EQ(QColor(image.pixel(CanvasPoint(180, 50))), QColor(0, 0, 255)) << "blue in its right half";
    // The canvas ends at 240, so 300 is the page's white background, at x = 520 in the frame.
    EXPECT_EQ(QColor(image.pixel(CanvasPoint(300, 50))), QColor(255, 255, 255)) << "the page beside the canvas";
    // -20 - 100 gives x = 100 in the frame, the middle of the list.
    EXPECT_NE(QColor(image.pixel(CanvasPoint(-kShotCanvasLeft - 100, 50))), QColor(255, 0, 0)) << "the list view, not the page";
    if (getenv("CORVANE_KEEP_SHOTS") == nullptr)
        std::remove(path.c_str());
}

// A suite name of its own lets a test filter choose or leave out the test that needs the tool.
class Interop_tesseract : public WebEngineShot {};

TEST_F(Interop_tesseract, ReadsThePagesTextAndTheListsRowsInTheFramesGrab)
{
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    const std::string path = ShotPath("browser-frame-ocr.png");
    const QImage image = GrabWhenDrawn(path);
    ASSERT_FALSE(image.isNull());
    // Enlarged, as tesseract reads screen text best that way.
    image.scaled(image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
    const std::string text = RunTool("tesseract " + path + " - 2>/dev/null", "").output;
    EXPECT_NE(text.find("Corvane Map View"), std::string::npos) << "not in: " << text;
    // The list's small rows, cut out with a margin and enlarged more.
    const QImage rows = image.copy(0, 0, kShotListWidth, 80);
    // The 200 by 80 cut gets 40 white pixels on each side, 280 by 160, and is then saved four
    // times as large, 1120 by 640.
    QImage padded(rows.width() + 80, rows.height() + 80, QImage::Format_RGB32);
    padded.fill(Qt::white);
    for (int y = 0; y < rows.height(); ++y)
        for (int x = 0; x < rows.width(); ++x)
            padded.setPixel(x + 40, y + 40, rows.pixel(x, y));
    padded.scaled(padded.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
    const std::string listText = RunTool("tesseract " + path + " - 2>/dev/null", "").output;
    EXPECT_NE(listText.find("Alpha"), std::string::npos) << "not in: " << listText;
    if (getenv("CORVANE_KEEP_SHOTS") == nullptr)
        std::remove(path.c_str());
}

} // namespace
