// The audio file player against outside programs: the real MediaDeck
// decoder checked with ffmpeg and ffprobe, the amplitudes and an exported
// section with sox, and the window on real widgets read by tesseract.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "console/live/VisualAudioFilePlayerWindow.h"
#include "console/live/tests/VisualAudioTestSupport.h"
#include "core/io/MediaPlayerExports.h"
#include "platform/ui/Image.h"
#include "platform/ui/Module.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/PicturePixels.h"
#include "testing/RunTool.h"
#include "testing/SteppingRawClock.h"

namespace visual_audio_interop_test {

using namespace visual_audio_test;
using Window = CVisualAudioFilePlayerWindow;

// mediadeck.mpl's decoders, as the main frame makes them; the module stays
// loaded, as decoder threads may still be leaving it.
class CMediaDeckDecoders : public IAudioDecoderFactory {
public:
    // True only once the module is loaded and its export found; CreateDecoder calls the stored
    // pointer unchecked, so this has to succeed first. The handle is never given back, which keeps
    // the code mapped for threads that outlive the test.
    bool Load()
    {
        std::string error;
        m_hModule = LoadLibrary(MEDIADECK_MODULE_PATH, &error);
        if (m_hModule != nullptr)
            m_pfnCreate = reinterpret_cast<PFN_CreateAudioDecoder>(GetProcAddress(m_hModule, "CreateAudioDecoder"));
        return m_pfnCreate != nullptr;
    }
    // Counts the request before making it, so a refused decoder counts too. The counter is atomic
    // so that a test can read it while the player's threads work.
    IAudioDecoder* CreateDecoder(const char* szFormatName) override
    {
        ++iCreated;
        return m_pfnCreate(szFormatName);
    }
    std::atomic<int> iCreated{0};

private:
    HMODULE m_hModule = nullptr;
    PFN_CreateAudioDecoder m_pfnCreate = nullptr;
};

// The quotes let the shell take a path with spaces, such as the day folder under "01 January", as
// one word. A path that holds a single quote itself would end the quoting early.
std::string Quoted(const std::wstring& path)
{
    return "'" + Narrow(path) + "'";
}

// A failing tool is recorded with its command and output but does not end the test, so callers go
// on with whatever text came back.
std::string RunChecked(const std::string& command)
{
    const SToolResult result = RunTool(command, "");
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    return result.output;
}

// The harness decoding with MediaDeck, and a tone of that many seconds in
// "rec.AAC" as ffmpeg encodes it.
std::wstring UseMediaDeckOnTone(CPlayerHarness& harness, CMediaDeckDecoders& decoders, int iSeconds)
{
    EXPECT_TRUE(decoders.Load());
    harness.owner.pAudioDecoderFactory = &decoders;
    const std::wstring folder = harness.DayFolder();
    RunChecked("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(iSeconds) +
               " -ac 1 -c:a aac -f adts " + Quoted(folder + L"rec.AAC"));
    return folder;
}

// Reads little-endian pairs starting at the given offset: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF
// becomes -1. An odd last byte is dropped, because the loop needs i + 1 to be inside the data.
std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes, size_t from)
{
    std::vector<int16_t> samples;
    for (size_t i = from; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    return samples;
}

TEST(Interop_ffprobe, TheRealDecoderWritesTheWaveFileOnceThatFfprobeReads)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CPlayerHarness harness;
    CMediaDeckDecoders decoders;
    const std::wstring folder = UseMediaDeckOnTone(harness, decoders, 60);
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady(120000)) << "stage " << harness.State().iStage;
    // One decoder for one load: the amplitudes have to come from the written WAV file and not from
    // a second decode.
    EXPECT_EQ(decoders.iCreated.load(), 1);
    EXPECT_FALSE(Exists(folder + L"rec.WAV.part"));

    const std::string probe = RunChecked("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -show_entries "
                                  "format=duration -of default=nw=1 " + Quoted(folder + L"rec.WAV"));
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    // The text searched for is nine characters long, so at + 9 below is where the number starts.
    const size_t at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    // The encoder's priming and padding make the stream 1,280 samples
    // longer than the tone; ffmpeg's own decoding below has them too.
    EXPECT_NEAR(std::atof(probe.c_str() + at + 9), 60.0, 2048.0 / 8000.0);

    // The same samples as ffmpeg's own decoding.
    RunChecked("ffmpeg -v error -i " + Quoted(folder + L"rec.AAC") + " -f s16le -y " + Quoted(folder + L"ffmpeg.raw"));
    // The player's file has a header to skip, while ffmpeg's raw output begins with the first
    // sample.
    const std::vector<int16_t> ours = Samples(ReadBytes(folder + L"rec.WAV"), WAVE_HEADER_SIZE);
    const std::vector<int16_t> theirs = Samples(ReadBytes(folder + L"ffmpeg.raw"), 0);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours.size(), theirs.size());
    // Only the shared length is compared, so a difference in size is reported above without
    // reading past the shorter vector.
    const size_t common = std::min(ours.size(), theirs.size());
    size_t differing = 0;
    // A difference of one step is accepted, as two decoders may round differently. The subtraction
    // is done in int, so even 32767 against -32768 does not overflow.
    for (size_t i = 0; i < common; ++i)
        differing += std::abs(ours[i] - theirs[i]) > 1 ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "of " << common;

    // A second load decodes nothing.
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady());
    EXPECT_EQ(decoders.iCreated.load(), 1);
    // The stream is mono, so a frame is a single sample, and both sides are doubled to bytes. The
    // sum shows that the reused file yields the same length as the decoded one.
    EXPECT_EQ(harness.State().totalFrames * 2, static_cast<int64_t>(ours.size()) * 2);
}

TEST(Interop_ffmpeg, AResetDuringATenMinuteDecodeLeavesNeitherFile)
{
    REQUIRE_TOOL("ffmpeg");
    CPlayerHarness harness;
    CMediaDeckDecoders decoders;
    // Ten minutes of sound give the decoder enough work for the reset to arrive before it is done.
    const std::wstring folder = UseMediaDeckOnTone(harness, decoders, 600);
    harness.Load(harness.Recording());
    // Either sign of a running decode ends the wait: some progress, or a stage at or past building
    // in case the progress was not seen between two pumps.
    ASSERT_TRUE(PumpUntil([&] { return harness.State().iProgress > 0 || harness.State().iStage >= Window::kStageBuilding; }));
    harness.pWindow->Reset();
    // The writer ends when the decoder has drained; then nothing is left.
    ASSERT_TRUE(PumpUntil([&] { return !Exists(folder + L"rec.WAV.part"); }, 60000));
    // Extra pumping gives a late rename or a queued message the chance to show itself before the
    // checks.
    PumpFor(1000);
    EXPECT_FALSE(Exists(folder + L"rec.WAV"));
    EXPECT_FALSE(Exists(folder + L"rec.WAV.part"));
    EXPECT_EQ(harness.State().iStage, Window::kStageInitializing);
}

// "Maximum amplitude" (and minimum) of a stretch, as sox's stat gives it.
double SoxPeak(const std::wstring& wave, int64_t start, int64_t length)
{
    // The "s" after each number makes sox count samples instead of seconds. The stat effect
    // reports on the error stream, hence the redirection into the captured output.
    const std::string output = RunChecked("sox " + Quoted(wave) + " -n trim " + std::to_string(start) + "s " +
                                   std::to_string(length) + "s stat 2>&1");
    // Finds the label and reads the number after its colon. A missing label fails the test and
    // counts as 0.0, so the caller still gets a number.
    auto field = [&](const char* szName) {
        const size_t at = output.find(szName);
        EXPECT_NE(at, std::string::npos) << output;
        return at == std::string::npos ? 0.0 : std::atof(output.c_str() + output.find(':', at) + 1);
    };
    // The peak may lie on the negative side: a maximum of 0.3 with a minimum of -0.5 gives 0.5.
    return std::max(std::fabs(field("Maximum amplitude")), std::fabs(field("Minimum amplitude")));
}

TEST(Interop_sox, AmplitudesAreSoxsPeaksSquaredLoggedAndNormalised)
{
    REQUIRE_TOOL("sox");
    CPlayerHarness harness;
    const std::wstring folder = harness.DayFolder();
    const std::string base = harness.scratch.Native() + "/";
    // One second each of a quiet tone, a loud tone and silence, which the last command joins in
    // that order into 24,000 frames.
    RunChecked("sox -n -r 8000 -c 1 -b 16 '" + base + "a.wav' synth 1 sine 440 vol 0.1");
    RunChecked("sox -n -r 8000 -c 1 -b 16 '" + base + "b.wav' synth 1 sine 440 vol 0.8");
    RunChecked("sox -n -r 8000 -c 1 -b 16 '" + base + "c.wav' trim 0 1");
    RunChecked("sox '" + base + "a.wav' '" + base + "b.wav' '" + base + "c.wav' " + Quoted(folder + L"rec.WAV"));
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady());
    const Window::SState state = harness.State();
    ASSERT_EQ(state.totalFrames, 24000);
    // 24,000 frames over 600 columns are 40 each, so columns 0 to 199 are quiet, 200 to 399 loud
    // and 400 to 599 silent.
    ASSERT_EQ(state.samplesPerColumn, 40);
    ASSERT_EQ(state.iColumns, 600);
    // The loudest column sets the scale. A peak of 0.8 is about 26,214 in 16-bit steps, and the
    // logarithm of its square is about 20.35.
    const double loudest = std::log(std::pow(SoxPeak(folder + L"rec.WAV", 0, 24000) * 32768.0, 2));
    // Half of the 280 rows left of the window's height, 140, is what the loudest column reaches.
    const int H = (400 - 120) / 2;
    // The columns include both sides of each change of loudness, 199 and 200 as well as 399 and
    // 400, where a build that is off by one column would show.
    for (const int iColumn : {0, 90, 199, 200, 333, 399, 400, 599}) {
        const double peak = SoxPeak(folder + L"rec.WAV", iColumn * 40, 40) * 32768.0;
        // The floor of 1 keeps the logarithm from going below 0 and defines it for silence. For
        // the quiet tone the peak is near 3,277, the value near 16.19, and the expected height
        // 16.19 * 140 / 20.35, about 111. One pixel of tolerance covers rounding to whole pixels.
        const double value = std::log(std::max(peak * peak, 1.0));
        // The silent third second holds the smallest value, 0.
        EXPECT_NEAR(state.amplitudes[static_cast<size_t>(iColumn)], value * H / loudest, 1.0) << "column " << iColumn;
    }
    EXPECT_EQ(state.amplitudes[599], 0);
}

TEST(Interop_sox, AnEightBitWaveFileFromSoxIsAHeaderError)
{
    REQUIRE_TOOL("sox");
    CPlayerHarness harness;
    const std::wstring folder = harness.DayFolder();
    RunChecked("sox -n -r 8000 -c 1 -b 8 " + Quoted(folder + L"rec.WAV") + " synth 2 sine 440");
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitForStage(Window::kStageHeaderError));
    // The existing WAV file is judged as it stands; a bad header does not make the player fall
    // back to decoding.
    EXPECT_EQ(harness.factory.iCreated.load(), 0);
}

TEST(Interop_sox, AnExportedSectionIsAWaveFileOfItsOwn)
{
    REQUIRE_TOOL("sox");
    REQUIRE_TOOL("cmp");
    // Declared before the harness, so it is destroyed after it and the stepped clock stays in
    // place for the window's whole life.
    CSteppingRawClock rawClock;
    CPlayerHarness harness;
    CAudioFileResponder responder;
    const std::wstring folder = harness.DayFolder();
    // The pitch sweeps from 300 to 900 Hz, so a section cut at another offset would hardly have
    // the same bytes.
    RunChecked("sox -n -r 8000 -c 1 -b 16 " + Quoted(folder + L"rec.WAV") + " synth 60 sine 300-900 vol 0.5");
    harness.Load(harness.Recording());
    ASSERT_TRUE(harness.WaitReady());
    const std::wstring out = harness.scratch.Path(L"section.WAV");
    responder.savePaths = {out};
    // Column 0 of the waveform box is at x = 101, so the press is on column 100. The other
    // arguments say that the left button is down.
    SendMessage(harness.hWnd, WM_LBUTTONDOWN, 0x0001, MAKELPARAM(101 + 100, 200));
    // Stepping the clock by 300 ms makes this a held drag and not a click, without the test having
    // to wait.
    rawClock.Advance(300000);
    SendMessage(harness.hWnd, WM_MOUSEMOVE, 0x0001, MAKELPARAM(101 + 199, 200));
    SendMessage(harness.hWnd, WM_LBUTTONUP, 0, MAKELPARAM(101 + 199, 200));
    ASSERT_EQ(responder.saveRequests.size(), 1u);
    EXPECT_EQ(responder.saveRequests[0].initialName, L"7_20200101_101510.WAV");
    // Columns 100 to 199, both included, are 100 columns of 800 frames of 2 bytes: 160,000 bytes,
    // plus the 44 of the header.
    EXPECT_EQ(responder.boxes, std::vector<std::wstring>{L"Export Section: 160044 bytes written!"});
    EXPECT_EQ(RunChecked("sox --i -r " + Quoted(out)), "8000\n");
    EXPECT_EQ(RunChecked("sox --i -c " + Quoted(out)), "1\n");
    EXPECT_EQ(RunChecked("sox --i -s " + Quoted(out)), "80000\n");
    // The section begins 100 * 800 * 2 = 160,000 bytes into the data, after the 44 header bytes.
    // tail counts from one, so +45 starts just past the export's own header. The command needs
    // bash for its process substitution.
    const SToolResult same = RunTool("bash -c \"cmp <(dd if=" + Quoted(folder + L"rec.WAV") +
                                         " bs=1 skip=$((44+160000)) count=160000 2>/dev/null) <(tail -c +45 " + Quoted(out) + ")\"",
                                     "");
    EXPECT_EQ(same.exitCode, 0) << same.output;
}

// Searches one pixel column from yFrom up to, but not including, yTo and stops at the first match.
// The tolerance lets a slightly blended pixel count.
bool HasColourIn(const SUiImage& image, int x, int yFrom, int yTo, SRgb colour)
{
    for (int y = yFrom; y < yTo; ++y) {
        if (NearColour(PixelOf(image, x, y), colour, 8))
            return true;
    }
    return false;
}

// The window as it shows on real widgets off screen: grey before the
// waveform is ready; then the cursor, the blue amplitude lines with white
// above them, a selection's two pinks and the time line's ticks and labels.
TEST(Interop_tesseract, TheWindowShowsTheWaveformTheSelectionAndTheTimeLine)
{
    REQUIRE_TOOL("tesseract");
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("sox");
    // A platform chosen from outside is kept; only an unset or empty variable is replaced.
    if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CScratchFolder runtime;
    // Qt expects a runtime directory that only its owner can enter, hence the mode set next. The
    // folder is declared outside the inner block, so it outlasts the window and the backend's
    // stop.
    setenv("XDG_RUNTIME_DIR", runtime.Native().c_str(), 1);
    chmod(runtime.Native().c_str(), 0700);
    RegisterDesktopBackend();
    if (UiStartBackend(false).backend != EUiBackend::Desktop)
        GTEST_SKIP() << "no desktop backend";
    {
        // The inner block ends the window's life before UiStopBackend is called. At 800 pixels
        // wide the box has 800 - 120 = 680 columns.
        CPlayerHarness harness(800, 400);
        const std::wstring folder = harness.DayFolder();
        // The slow tremolo varies the loudness, so the columns differ in height and leave white
        // above many of them.
        RunChecked("sox -n -r 8000 -c 1 -b 16 " + Quoted(folder + L"rec.WAV") + " synth 60 sine 440 vol 0.5 tremolo 0.5 90");
        const std::string shot = harness.scratch.Native() + "/player.png";
        SUiImage image;
        harness.pWindow->Reset();
        InvalidateRect(harness.hWnd, nullptr, true);
        // Messages and widget events are pumped in turn, as handling one can queue the other,
        // until the picture has settled.
        for (int i = 0; i < 10; ++i) {
            PumpFor(5);
            UiTestPump(harness.hWnd);
        }
        ASSERT_TRUE(GrabPicture(harness.hWnd, shot, &image));
        if (const char* szKeep = getenv("CORVANE_KEEP_AUDIO_PLAYER_GREY_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");
        // One point lies in the waveform box and the other in the time strip above it; both have
        // to be grey while nothing is loaded.
        EXPECT_EQ(PixelOf(image, 400, 200), (SRgb{96, 96, 96}));
        EXPECT_EQ(PixelOf(image, 150, 60), (SRgb{96, 96, 96}));

        harness.Load(harness.Recording());
        ASSERT_TRUE(harness.WaitReady());
        const Window::SState state = harness.State();
        ASSERT_EQ(state.iColumns, 680);
        // A selection held over columns 300 to 340.
        SendMessage(harness.hWnd, WM_LBUTTONDOWN, 0x0001, MAKELPARAM(101 + 300, 200));
        SendMessage(harness.hWnd, WM_MOUSEMOVE, 0x0001, MAKELPARAM(101 + 340, 200));
        for (int i = 0; i < 10; ++i) {
            PumpFor(5);
            UiTestPump(harness.hWnd);
        }
        ASSERT_TRUE(GrabPicture(harness.hWnd, shot, &image));
        if (const char* szKeep = getenv("CORVANE_KEEP_AUDIO_PLAYER_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");
        // The box spans y = 70 to 350, so its middle row is 210, from which the amplitude lines
        // are measured.
        const int middle = (70 + 400 - 50) / 2;
        EXPECT_EQ(PixelOf(image, 101 + state.iCursorColumn, middle), (SRgb{255, 0, 0}));
        EXPECT_EQ(PixelOf(image, 101 + state.iCursorColumn, 72), (SRgb{255, 0, 0}));
        std::vector<int> loud;
        // The search ends at column 290, short of the selection at 300, and leaves out the
        // cursor's column, which is red. Heights of 10 or less are passed over as too short to
        // tell from the middle line.
        for (int j = 10; j < 290 && loud.size() < 3; j += 7) {
            if (state.amplitudes[static_cast<size_t>(j)] > 10 && j != state.iCursorColumn)
                loud.push_back(j);
        }
        ASSERT_EQ(loud.size(), 3u);
        for (const int j : loud) {
            const int a = state.amplitudes[static_cast<size_t>(j)];
            EXPECT_EQ(PixelOf(image, 101 + j, middle), (SRgb{0, 0, 255})) << j;
            EXPECT_EQ(PixelOf(image, 101 + j, middle - a), (SRgb{0, 0, 255})) << j;
            // A full line of 140 pixels reaches y = 70, where there is no white left above it. The
            // check is made only when the pixel above is still inside the box.
            if (middle - a - 1 > 71) {
                EXPECT_EQ(PixelOf(image, 101 + j, middle - a - 1), (SRgb{255, 255, 255})) << j;
            }
        }
        EXPECT_EQ(PixelOf(image, 101 + 320, middle), (SRgb{255, 0, 255}));
        EXPECT_EQ(PixelOf(image, 101 + 320, 72), (SRgb{255, 160, 255}));
        // Column 350 lies past the selection's end at 340, so its background is plain white again.
        EXPECT_EQ(PixelOf(image, 101 + 350, 72), (SRgb{255, 255, 255}));
        ASSERT_GE(state.ticks.size(), 2u);
        EXPECT_TRUE(HasColourIn(image, 101 + state.ticks[1].x, 50, 70, SRgb{160, 80, 0}));
        // Three pixels to the left of the tick the strip is white, so the colour found above
        // belongs to a narrow mark and not to a filled area.
        EXPECT_EQ(PixelOf(image, 101 + state.ticks[1].x - 3, 51), (SRgb{255, 255, 255}));
        EXPECT_EQ(PixelOf(image, 100, 200), (SRgb{0, 0, 0}));  // the box's frame

        // The strip's first two labels, enlarged as tesseract reads best.
        const std::string strip = harness.scratch.Native() + "/strip.png";
        // Cuts out 300 by 20 pixels at (100, 50) and enlarges them four times; +repage drops the
        // crop's offset. Page mode 7 below has tesseract read the picture as a single line of
        // text.
        RunChecked("convert '" + shot + "' -crop 300x20+100+50 +repage -resize 400% '" + strip + "'");
        const std::string text = RunTool("tesseract '" + strip + "' - --psm 7 2>/dev/null", "").output;
        EXPECT_NE(text.find("10:15:00"), std::string::npos) << text;
        EXPECT_NE(text.find("10:15:10"), std::string::npos) << text;
        SendMessage(harness.hWnd, WM_LBUTTONUP, 0, MAKELPARAM(101 + 340, 200));
    }
    UiStopBackend();
}

}  // namespace visual_audio_interop_test
