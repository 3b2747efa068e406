/*
 * Writes H.264 media through the raw and the FLV writer, plays each recorded set back through a
 * playback agent and compares what arrives with the bytes on disk. The relay is fed first; then a
 * writer fills the data and index files, a description file completes the set, and the harness
 * runs the agent until playback ends. The index serves as the reference, since its offsets cut the
 * data file into the frames playback has to deliver.
 */
#include <gtest/gtest.h>

#include "recording/tests/InteropFfprobeFixture.h"
#include "recording/tests/PlaybackTestSupport.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/RawFileFormatWriter.h"

namespace {

// Sets written from the H.264 fixture by the raw and the FLV writers play
// back to the fake monitor frame by frame as their data files hold them.
TEST_F(Interop_ffprobe, PlaybackOfRawAndFlvSetsGivesTheirFramesBack)
{
    CMediaFixture video;
    ASSERT_TRUE(MakeVideo(video, 60));
    m_relay.Feed(1, CodecH264, video);
    const std::vector<SFedBlock> blocks = FixtureBlocks(&video, nullptr, kStart);
    for (const wchar_t* wszExtension : {L".H264", L".flv"}) {
        SCOPED_TRACE(Narrow(wszExtension));
        // The last letter keeps the two sets apart in the scratch folder they share.
        const std::wstring name = std::wstring(L"10_20_30_0004_1") + (wszExtension[1] == L'f' ? L"f" : L"r");
        if (wszExtension[1] == L'f') {
            Made<CFLVFileFormatWriter> writer;
            Open(writer, name, wszExtension, &video, nullptr);
            FeedBlocks(writer, blocks);
            writer.Close();
        } else {
            Made<CRawFileFormatWriter> writer;
            Open(writer, name, wszExtension, &video, nullptr);
            FeedBlocks(writer, blocks);
            writer.Close();
        }
        SSetOptions o;
        o.extension = wszExtension;
        o.iDevice = static_cast<int32_t>(kDevice);
        WriteBytes(m_scratch.Path(name + L".mfd"), DescriptionText(o));

        CPlaybackHarness h(&m_relay);
        h.m_pAgent->SetMaxPacketDataSize(700);
        ASSERT_TRUE(h.m_pAgent->Init(L"d", m_scratch.Path(L""), name));
        h.m_pAgent->SendPlaybackInitialization();
        ASSERT_TRUE(h.m_pAgent->Start(1, true));
        ASSERT_TRUE(h.RunUntil([&] { return h.Ended(); }, 200000));

        const std::string data = ReadFileBytesOf(m_scratch.Path(name + wszExtension));
        const std::vector<SMediaIndexRecord> records = ReadIndexRecords(m_scratch.Path(name + L".mif"));
        ASSERT_EQ(records.size(), blocks.size() + 1);
        // A frame runs from its own offset to that of the next record, so the end record only
        // closes the last frame: offsets 0, 100 and 250 would give frames of 100 and 150 bytes.
        std::vector<std::string> expected;
        for (size_t i = 0; i + 1 < records.size(); ++i)
            expected.push_back(data.substr(records[i].offset, records[i + 1].offset - records[i].offset));
        const std::vector<std::string> frames = h.Frames();
        EXPECT_EQ(frames.size(), expected.size());
        // Compared as a bool, so a mismatch does not print the binary frames; the count above
        // still tells whether frames are missing.
        EXPECT_TRUE(frames == expected);
        const auto messages = m_relay.DistributedMessages();
        ASSERT_FALSE(messages.empty());
        const std::string header = messages.back().attached;
        // The last message carries the bytes ahead of the first frame, and its size field counts
        // index records with the end record included.
        EXPECT_EQ(header, data.substr(0, records[0].offset));
        EXPECT_EQ(messages.back().message.m_llSize, static_cast<int64_t>(records.size()));

        if (wszExtension[1] != L'f') {
            // The stream the monitor would put together decodes frame by frame.
            std::string stream = header;
            for (const std::string& f : frames)
                stream += f;
            const std::string path = Native(L"played.h264");
            WriteBytes(m_scratch.Path(L"played.h264"), stream);
            const SProbe probe = ProbeFile(path, "h264");
            EXPECT_EQ(probe.packets.size(), video.Frames().size()) << probe.output.substr(0, 1000);
            EXPECT_EQ(DecodeErrors(path, "h264"), "");
        }
    }
}

}  // namespace
