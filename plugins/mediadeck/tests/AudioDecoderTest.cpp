/*
 * Feeds AAC bytes to decoders created by the loaded module and compares the PCM that reaches a
 * test sink with what the ffmpeg tool decodes from the same file. A decoding test makes a decoder,
 * attaches a sink before the first write, writes, calls EndOfStream and waits for the sink to see
 * the end. Decoding runs on the decoder's own thread, so results are read only after that wait.
 */
#include <cstdlib>
#include <random>

#include "core/io/IAudioDecoder.h"
#include "plugins/mediadeck/tests/MediaDeckTestSupport.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// The module a test's decoders come from; loaded once for all of them.
CMediaDeckModule& DecoderModule()
{
    // A function-local static is built at the first call, so the module is loaded only when a test
    // first asks for it.
    static CMediaDeckModule module;
    return module;
}

// A decoder for the format with one host reference.
IAudioDecoder* MakeDecoder(const char* szFormat)
{
    if (!DecoderModule().IsLoaded())
        return nullptr;
    IAudioDecoder* pDecoder = DecoderModule().pfnCreateAudioDecoder(szFormat);
    // This reference belongs to the caller, which gives it back with Release.
    if (pDecoder != nullptr)
        pDecoder->AddRef();
    return pDecoder;
}

// Writes the bytes in chunks of seeded random sizes; false when a write
// took less than it was given.
bool WriteInRandomChunks(IAudioDecoder* pDecoder, const std::vector<uint8_t>& bytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> chunk(1, 5000);
    for (size_t offset = 0; offset < bytes.size();) {
        const int iSize = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk(random)), bytes.size() - offset));
        if (pDecoder->Write(bytes.data() + offset, iSize) != iSize)
            return false;
        offset += static_cast<size_t>(iSize);
    }
    return true;
}

// A sink with the test's reference, the decoder's output and handler.
CPcmSink* AttachSink(IAudioDecoder* pDecoder, bool bAsHandler = true)
{
    CPcmSink* pSink = new AutoDeleteThreadObjectImpl<CPcmSink>();
    pSink->AddRef();
    if (bAsHandler)
        pDecoder->SetAttributesHandler(pSink);
    pDecoder->SetOutput(pSink);
    return pSink;
}

std::vector<uint8_t> DecodeWithFfmpeg(const std::string& path)
{
    // No rate or channel count is asked for, so ffmpeg keeps those of the file and the result can
    // be compared sample by sample.
    const SToolResult result = RunTool("ffmpeg -nostdin -v error -i '" + path + "' -f s16le -", "");
    if (result.exitCode != 0)
        return {};
    return std::vector<uint8_t>(result.output.begin(), result.output.end());
}

int16_t SampleAt(const std::vector<uint8_t>& pcm, size_t index)
{
    // Samples are little-endian and the cast restores the sign: bytes 0xFE 0xFF make 65534, which
    // becomes -2.
    return static_cast<int16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8));
}

}  // namespace

TEST(AudioDecoder, NamesFFmpegDoesNotKnowAsTheyStandGiveNoDecoder)
{
    ASSERT_TRUE(DecoderModule().IsLoaded()) << DecoderModule().Error();
    // Names are matched with their case: "AAC" gives nothing, though the other tests get a decoder
    // for "aac".
    for (const char* szName : {"AAC", "xyz", ""})
        EXPECT_EQ(DecoderModule().pfnCreateAudioDecoder(szName), nullptr) << szName;
}

TEST(AudioDecoder, AWriteAfterTheThreadEndedReturnsAtOnce)
{
    IAudioDecoder* pDecoder = MakeDecoder("aac");
    ASSERT_NE(pDecoder, nullptr);
    CStickyHolder<CPcmSink> sink(AttachSink(pDecoder));
    // Nothing the demuxer can read: the thread ends at the end of the input.
    const std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(pDecoder->Write(zeros.data(), static_cast<int>(zeros.size())), 4096);
    pDecoder->EndOfStream();
    // The wait must come before the next writes, since they are expected to take nothing only once
    // the thread has ended.
    ASSERT_TRUE(sink->WaitForEnd());
    EXPECT_EQ(sink->Frames(), 0);
    EXPECT_TRUE(sink->WaitUntilOnlyTheTestHoldsIt()) << "the decoder let its output go";

    // Nothing reads any more: every write returns at once with nothing taken.
    ASSERT_EQ(pDecoder->Write(zeros.data(), static_cast<int>(zeros.size())), 0);
    // Three mebibytes is more than the buffer holds, so a write that still waited for room would
    // hang here.
    const std::vector<uint8_t> large(3 * 1024 * 1024, 0);
    EXPECT_EQ(pDecoder->Write(large.data(), static_cast<int>(large.size())), 0);
    pDecoder->Release();
}

TEST(Interop_ffmpeg, AacDecodesToThePcmFfmpegGivesAndReportsItsFormatBeforeEachFrame)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture aac;
    ASSERT_TRUE(aac.MakeAac(folder.Native(), 44100, 2, 200)) << aac.Error();
    const std::vector<uint8_t> reference = DecodeWithFfmpeg(aac.Path());
    ASSERT_FALSE(reference.empty());

    IAudioDecoder* pDecoder = MakeDecoder("aac");
    ASSERT_NE(pDecoder, nullptr);
    CStickyHolder<CPcmSink> sink(AttachSink(pDecoder));
    ASSERT_TRUE(WriteInRandomChunks(pDecoder, aac.Bytes(), 74));
    pDecoder->EndOfStream();
    // The host lets go first; the decoder lives on until its thread ends.
    pDecoder->Release();
    ASSERT_TRUE(sink->WaitForEnd());

    EXPECT_TRUE(sink->WaitUntilOnlyTheTestHoldsIt()) << "the decoder no longer holds its output";
    EXPECT_EQ(sink->FramesWithoutOneReport(), 0);
    const std::vector<CPcmSink::SAttributes> attributes = sink->Attributes();
    ASSERT_EQ(static_cast<int>(attributes.size()), sink->Frames());
    for (const CPcmSink::SAttributes& a : attributes)
        ASSERT_EQ(a, (CPcmSink::SAttributes{44100, 2, 2}));

    const std::vector<uint8_t> pcm = sink->Pcm();
    ASSERT_EQ(pcm.size(), reference.size());
    int iLargest = 0;
    for (size_t i = 0; i < pcm.size() / 2; ++i)
        iLargest = std::max(iLargest, std::abs(SampleAt(pcm, i) - SampleAt(reference, i)));
    // A difference of one step is allowed, as two conversions to 16 bits may round differently.
    EXPECT_LE(iLargest, 1);
}

TEST(Interop_ffmpeg, AWriteLargerThanTheBufferIsTakenWhole)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder folder;
    CMediaFixture aac;
    ASSERT_TRUE(aac.MakeAac(folder.Native(), 44100, 2, 200)) << aac.Error();
    const std::vector<uint8_t> once = DecodeWithFfmpeg(aac.Path());
    ASSERT_FALSE(once.empty());
    // ADTS streams joined are one stream.
    std::vector<uint8_t> input;
    int iCopies = 0;
    // Whole files are appended until at least 3 MiB is reached, so the input ends on a frame
    // boundary and iCopies tells how much PCM to expect.
    for (; input.size() < 3u * 1024 * 1024; ++iCopies)
        input.insert(input.end(), aac.Bytes().begin(), aac.Bytes().end());

    IAudioDecoder* pDecoder = MakeDecoder("aac");
    ASSERT_NE(pDecoder, nullptr);
    CStickyHolder<CPcmSink> sink(AttachSink(pDecoder, false));
    EXPECT_EQ(pDecoder->Write(input.data(), static_cast<int>(input.size())), static_cast<int>(input.size()));
    pDecoder->EndOfStream();
    ASSERT_TRUE(sink->WaitForEnd());
    // Only the length is compared: AAC overlaps neighbouring frames, so samples at a join may
    // differ from those of a single file.
    EXPECT_EQ(sink->Pcm().size(), once.size() * static_cast<size_t>(iCopies));
    pDecoder->Release();
}
