/*
 * Checks recordings with outside tools: ffprobe's reading of a file is compared with the blocks
 * fed to the writer, and sha1sum supplies the digest for the signature check. A test makes its
 * media with the Make methods, calls Open, feeds and closes the writer itself, then calls the
 * Expect methods. The scratch folder holds both the media and the recordings. m_bSign has to be
 * set before Open, which passes it to the writer.
 */
#pragma once
// The fixture of the suite Interop_ffprobe, shared by the files whose
// recordings ffprobe reads back: one suite needs one fixture class.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterFixtureSupport.h"
#include "recording/tests/WriterTestSupport.h"
#include "records/xml/SharedEnumerations.h"
#include "security/signature/RecordingSignature.h"
#include "testing/ScratchFolder.h"

inline constexpr uint32_t kDevice = 4;
// Does not fit in 32 bits, whose limit is 4294967295, so times counted from here need 64-bit
// arithmetic.
inline constexpr uint64_t kStart = 7'000'000'000ULL;

template <class TWriter>
using Made = AutoDeleteSimpleObjectImpl<TWriter>;

class Interop_ffprobe : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TOOL("ffprobe");
        REQUIRE_TOOL("ffmpeg");
        ASSERT_TRUE(m_scratch.IsValid());
    }
    bool MakeVideo(CMediaFixture& fixture, int iFrames, int iRate = 25, const char* szSub = "v")
    {
        // Two videos in one test need different szSub values, or both are made in the same folder.
        const std::string folder = m_scratch.Native() + "/" + szSub;
        mkdir(folder.c_str(), 0700);
        const bool bOk = fixture.MakeH264(folder, iFrames, iRate);
        // Records the failure without ending the test; the caller decides from the returned flag
        // whether to go on.
        EXPECT_TRUE(bOk) << fixture.Error();
        return bOk;
    }
    bool MakePcm(CMediaFixture& fixture, int iRate, int iChannels, int iFrames)
    {
        // Rate and channel count name the folder, as in "p8000-1", which keeps different PCM
        // formats apart.
        const std::string folder = m_scratch.Native() + "/p" + std::to_string(iRate) + "-" + std::to_string(iChannels);
        mkdir(folder.c_str(), 0700);
        const bool bOk = fixture.MakePcm(folder, iRate, iChannels, iFrames);
        EXPECT_TRUE(bOk) << fixture.Error();
        return bOk;
    }
    bool MakeAudio(CMediaFixture& fixture, int iRate, int iChannels, int iFrames)
    {
        // Only the rate names this folder, as in "a44100", so AAC fixtures of equal rate share it.
        const std::string folder = m_scratch.Native() + "/a" + std::to_string(iRate);
        mkdir(folder.c_str(), 0700);
        const bool bOk = fixture.MakeAac(folder, iRate, iChannels, iFrames);
        EXPECT_TRUE(bOk) << fixture.Error();
        return bOk;
    }
    // Opens a set of the writer with the fixtures' channels and parameters.
    void Open(CFileFormatStreamWriter& writer, const std::wstring& name, const std::wstring& extension,
              const CMediaFixture* pVideo, const CMediaFixture* pAudio, int iAudioCodec = CodecAAC, int iRate = 44100,
              int iChannels = 2)
    {
        // A failed assertion leaves only Open, not the calling test, which must check for a fatal
        // failure before it feeds the writer.
        ASSERT_TRUE(writer.Create(m_scratch.Path(name), extension, kIndexExtension));
        writer.SetRelayServices(&m_relay);
        // The condition groups as (fixture or PCM) ? 0 : -1. PCM thus gets audio channel 0 even
        // with a null pAudio, while a null pAudio with the default AAC gives -1.
        writer.SetStreamIds(kDevice, pAudio != nullptr || iAudioCodec == CodecPCM ? 0 : -1, pVideo != nullptr ? 0 : -1);
        SVideoChannelParameters video;
        video.CompressionAlgorithm = CodecH264;
        // The size must stay equal to the 160 by 120 that ExpectStreamsMatch looks for.
        video.Width = 160;
        video.Height = 120;
        video.FrameRate = 25;
        video.Bitrate = 200'000;
        video.Name = L"Front";
        SAudioChannelParameters audio;
        audio.CompressionAlgorithm = iAudioCodec;
        audio.SampleRate = iRate;
        audio.NumberOfChannels = iChannels;
        audio.ChannelSampleSize = 2;
        audio.Bitrate = 64'000;
        writer.SetParameters(video, audio);
        writer.SetSign(m_bSign);
        // Stream ids, parameters and the sign flag are all set before this point, so that
        // preparation and the file header can rely on them.
        writer.Prepare();
        ASSERT_TRUE(writer.WriteFileHeader());
    }
    std::string Native(const std::wstring& name) { return m_scratch.Native() + "/" + std::string(name.begin(), name.end()); }

    // Every stream of the probe: size or rate and channels, and the packets.
    void ExpectStreamsMatch(const SProbe& probe, const std::vector<SFedBlock>& blocks, int iRate, int iChannels)
    {
        // Fits only recordings with both audio and video. The type picks the checks, so either
        // stream may come first in the file.
        ASSERT_EQ(probe.streams.size(), 2u) << probe.output.substr(0, 2000);
        for (size_t s = 0; s < probe.streams.size(); ++s) {
            if (probe.streams[s].type == "video") {
                EXPECT_EQ(probe.streams[s].width, 160);
                EXPECT_EQ(probe.streams[s].height, 120);
                ExpectStreamMatches(probe, static_cast<int>(s), blocks, MEDIA_INDEX_KIND_VIDEO);
            } else {
                EXPECT_EQ(probe.streams[s].sampleRate, iRate);
                EXPECT_EQ(probe.streams[s].channels, iChannels);
                ExpectStreamMatches(probe, static_cast<int>(s), blocks, MEDIA_INDEX_KIND_AUDIO);
            }
        }
    }
    // Per stream of the probe: packet count, key flags on exactly the fed
    // key frames, timestamps within 1 ms of the fed times from the stream's
    // first frame.
    void ExpectStreamMatches(const SProbe& probe, int iStream, const std::vector<SFedBlock>& blocks, int iKind)
    {
        // Fed blocks are filtered by kind and probed packets by stream, then paired by position;
        // the blocks must therefore be listed in the order ffprobe reports their packets.
        std::vector<const SFedBlock*> fed;
        for (const SFedBlock& b : blocks)
            if (b.kind == iKind)
                fed.push_back(&b);
        std::vector<SProbedPacket> got;
        for (const SProbedPacket& p : probe.packets)
            if (p.stream == iStream)
                got.push_back(p);
        // Must stop on a mismatch, because the loop indexes both lists with one counter. Two empty
        // lists pass, and the loop that reads element 0 is not entered.
        ASSERT_EQ(got.size(), fed.size()) << "stream " << iStream << "\n" << probe.output.substr(0, 2000);
        for (size_t i = 0; i < got.size(); ++i) {
            if (iKind == MEDIA_INDEX_KIND_VIDEO) {
                EXPECT_EQ(got[i].bKey, (fed[i]->flags & MEDIA_FLAG_KEY_FRAME) != 0) << "frame " << i;
            }
            // Both sides are taken from their own first frame, so the start time drops out: fed
            // times 7000000000 and 7000040000 give 0.04 seconds. The tolerance lies just above 1
            // ms to leave room for floating-point error.
            const double fedSeconds = static_cast<double>(fed[i]->time - fed[0]->time) / 1e6;
            EXPECT_NEAR(got[i].pts - got[0].pts, fedSeconds, 0.0011) << "stream " << iStream << " frame " << i;
        }
    }

    // The set's signature verifies against the SHA-1 of its data file, and
    // fails for a changed digest.
    void ExpectSignatureOfFile(const std::wstring& name)
    {
        // The signature lies beside the data file under the same base name: "clip.mp4" leads to
        // "clip.sig".
        const std::vector<uint8_t> sig = ReadWholeFile(m_scratch.Path(name.substr(0, name.rfind(L'.')) + L".sig"));
        const std::string hex = RunTool("sha1sum '" + Native(name) + "'", "").output;
        // A SHA-1 digest prints as 40 hex digits ahead of the file name; less means the tool
        // failed, and the parsing below would have nothing valid to read.
        ASSERT_GE(hex.size(), 40u);
        uint8_t digest[kRecordingDigestSize];
        // Two digits make one byte: for i = 1, characters 2 and 3 are read, and "a9" becomes 169.
        for (size_t i = 0; i < kRecordingDigestSize; ++i)
            digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        const std::string signature(sig.begin(), sig.end());
        // The key comes from the default pass phrase, so this check suits only sets signed with
        // that one.
        const SCurvePoint key = GetRecordingSignaturePublicKey(kDefaultRecordingSigningPassPhrase);
        EXPECT_TRUE(VerifyRecordingSignature(digest, signature, key));
        // Flipping a single bit must be enough for rejection, which shows that the check above
        // depends on the digest.
        digest[3] ^= 0x40;
        EXPECT_FALSE(VerifyRecordingSignature(digest, signature, key));
    }

    CScratchFolder m_scratch;
    CCodecHeaderRelay m_relay;
    bool m_bSign = false;
};

