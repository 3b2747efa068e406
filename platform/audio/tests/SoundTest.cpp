/*
 * Plays a beep, an MP3 and a WAV file through the virtual output into a WAV file, then measures
 * that file with sox or compares it byte for byte with cmp. PlayIntoVirtualSink has to come before
 * the play call, and the sink file is read once that call has returned. The tests run on the real
 * clock and skip when an outside tool is missing.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/audio/Sound.h"
#include "platform/audio/tests/AudioTestSupport.h"

namespace {

// sox's "stat" figures: the length in seconds and the rough frequency.
struct SSoxStat {
    double seconds = 0;
    double hertz = 0;
};

// sox prints these figures on stderr, hence the redirect. A label that is not found gives -1,
// which fails the range checks in the tests.
SSoxStat SoxStat(const std::string& path)
{
    const std::string text = RunTool("sox '" + path + "' -n stat 2>&1", "").output;
    SSoxStat stat;
    // Finds the label, then the first colon after it, and lets strtod skip the blanks: "Length
    // (seconds):  0.200000" gives 0.2.
    auto number = [&](const char* szLabel) {
        const size_t at = text.find(szLabel);
        return at == std::string::npos ? -1.0 : strtod(text.c_str() + text.find(':', at) + 1, nullptr);
    };
    stat.seconds = number("Length (seconds)");
    stat.hertz = number("Rough   frequency");
    return stat;
}

void PlayIntoVirtualSink(const std::string& path)
{
    AudioSetVirtualSink({SVirtualAudioSink::EKind::WavFile, path, nullptr});
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    ASSERT_NE(uDevice, WAVE_MAPPER);
    AudioSetOutputDevice(uDevice);
}

} // namespace

TEST(Interop_sox, BeepPlaysToneOnVirtualOutput)
{
    if (!AudioToolPresent("sox"))
        GTEST_SKIP() << "sox is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    PlayIntoVirtualSink(folder.Path("beep.wav"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Beep(1000, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "it returns once played";
    const SSoxStat stat = SoxStat(folder.Path("beep.wav"));
    EXPECT_NEAR(stat.seconds, 0.2, 0.01);
    EXPECT_NEAR(stat.hertz, 1000, 50);
    EXPECT_FALSE(Beep(20, 100)) << "below the system's range";
    EXPECT_TRUE(Beep(1000, 0));
}

TEST(Interop_ffmpeg, SoundFilePlaysMp3OnVirtualOutput)
{
    if (!AudioToolPresent("sox") || !AudioToolPresent("ffmpeg"))
        GTEST_SKIP() << "sox or ffmpeg is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    ASSERT_EQ(AudioRun("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=1000:duration=1 '" + folder.Path("tone.mp3") + "'"), 0);
    PlayIntoVirtualSink(folder.Path("sink.wav"));
    ASSERT_TRUE(AudioPlaySoundFile(Widen(folder.Path("tone.mp3"))));
    const SSoxStat stat = SoxStat(folder.Path("sink.wav"));
    // MP3 stores whole frames of 1152 samples, about 26 ms at 44.1 kHz, so the length may be off
    // by a frame or two.
    EXPECT_NEAR(stat.seconds, 1.0, 0.06);
    EXPECT_NEAR(stat.hertz, 1000, 50);
    EXPECT_FALSE(AudioPlaySoundFile(Widen(folder.Path("missing.mp3"))));
}

TEST(Interop_sox, PlaySoundPlaysWavFileAndRefusesOthers)
{
    if (!AudioToolPresent("sox"))
        GTEST_SKIP() << "sox is not installed";
    SAudioVirtualChoiceGuard guard;
    CAudioTempFolder folder;
    ASSERT_EQ(AudioRun("sox -n -r 22050 -c 1 -b 16 -e signed '" + folder.Path("ding.wav") + "' synth 0.3 sine 500"), 0);
    PlayIntoVirtualSink(folder.Path("sink.wav"));
    const std::wstring path = Widen(folder.Path("ding.wav"));
    EXPECT_FALSE(PlaySoundW(path.c_str(), nullptr, SND_FILENAME | SND_ASYNC));
    ASSERT_TRUE(PlaySoundW(path.c_str(), nullptr, SND_FILENAME | SND_SYNC));
    // cmp covers the headers too, so the sink has to write the same WAV header as sox, not just
    // the same samples.
    EXPECT_EQ(AudioRun("cmp '" + folder.Path("ding.wav") + "' '" + folder.Path("sink.wav") + "'"), 0);
    EXPECT_FALSE(PlaySoundW(Widen(folder.Path("nothing.wav")).c_str(), nullptr, SND_FILENAME));
}
