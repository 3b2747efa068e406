/*
 * Tests the RTMP reader at two levels. Hand-built chunk streams go to the chunk layer, which must
 * assemble the same messages wherever the input is cut and must stop on broken input. The interop
 * test then starts a real nginx with its RTMP module, lets ffmpeg publish a looped file to it and
 * runs eight readers on one thread. That test owns two child processes, so its checks after the
 * start are arranged to let both be stopped before it can return.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/LoopbackTcpPorts.h"
#include "testing/MediaFixtures.h"
#include "testing/RtmpReader.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace rtmp_reader_test {

namespace {

// The messages as "type stream time size" lines.
class COutlineReader : public CRtmpReaderChunks {
public:
    std::string outline;

protected:
    // Records the full body size but at most the first four bytes, enough to tell the sample
    // messages apart. The bytes go in raw, zeros included.
    void OnMessage(uint8_t byType, uint32_t dwStreamID, uint32_t dwTimestamp, const std::string& body) override
    {
        outline += std::to_string(byType) + " " + std::to_string(dwStreamID) + " " + std::to_string(dwTimestamp) +
                   " " + std::to_string(body.size()) + ":" + body.substr(0, 4) + "\n";
    }
};

// Writes an RTMP chunk header. The first byte holds the format in its top two bits and the chunk
// stream in the lower six, so chunk streams from 2 to 63 fit. Higher formats leave out more
// fields: 0 writes all of them, 1 drops the stream, 2 also drops length and type, and 3 writes
// none, so arguments for dropped fields are ignored.
std::string Header(int iFormat, int iChunkStream, uint32_t dwTime, uint32_t dwLength, uint8_t byType,
                   uint32_t dwStream)
{
    std::string out(1, static_cast<char>((iFormat << 6) | iChunkStream));
    // The time field has 24 bits. A larger value puts 0xFFFFFF there and sends the real time as 32
    // bits after the other fields.
    const bool bExtended = dwTime >= 0xFFFFFF;
    auto put = [&out](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    if (iFormat <= 2)
        put(bExtended ? 0xFFFFFF : dwTime, 3);
    if (iFormat <= 1) {
        put(dwLength, 3);
        out.push_back(static_cast<char>(byType));
    }
    // The message stream is the one field sent low byte first; put writes the others high byte
    // first.
    if (iFormat == 0)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((dwStream >> (8 * i)) & 0xFF));
    if (bExtended)
        put(dwTime, 4);
    return out;
}

// A chunk size of 4, a 10-byte video message in three chunks (formats 0
// and 3), audio messages at 0, by delta (format 1) and with the same delta
// again (format 3 alone), and an extended timestamp.
std::string Sample()
{
    // Message type 1 sets the chunk size, here to 4, so it must come first for the later bodies to
    // be cut at 4 bytes.
    std::string s = Header(0, 2, 0, 4, 1, 0) + std::string("\0\0\0\4", 4);
    // The 10 bytes travel as 4 + 4 + 2. The format 3 headers continue the message because it is
    // still incomplete.
    s += Header(0, 6, 1000, 10, 9, 1) + std::string("\x17\x01\x00\x00", 4);
    s += Header(3, 6, 0, 0, 0, 0) + "abcd";
    s += Header(3, 6, 0, 0, 0, 0) + "ef";
    s += Header(0, 4, 0, 3, 8, 0) + std::string("\xAF\x00h", 3);
    s += Header(1, 4, 40, 3, 8, 0) + "\xAF\x01x";
    // The previous message on this chunk stream is complete, so format 3 starts a new one with the
    // same length, type and delta: 0, then 40, then 80.
    s += Header(3, 4, 0, 0, 0, 0) + "\xAF\x01y";
    s += Header(0, 5, 0x1000000, 2, 9, 1) + "\x27\x01";
    return s;
}

// Returns the child's process number, or -1 if fork fails. With master process and daemon mode
// both off, nginx stays in that one process, so the caller's signal and waitpid reach the server
// itself.
pid_t StartNginx(const std::string& home, int iPort)
{
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(home + "/nginx.conf") << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                           "master_process off;\nerror_log "
                                        << home << "/error.log;\npid " << home
                                        << "/nginx.pid;\nevents { worker_connections 64; }\n"
                                           "rtmp { server { listen 127.0.0.1:"
                                        << iPort << "; application live { live on; wait_key on; } } }\n";
    mkdir((home + "/logs").c_str(), 0700);
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", home.c_str(), "-c", (home + "/nginx.conf").c_str(), "-g",
              "daemon off;", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the test program's
        // exit handlers or flushing its copied buffers.
        _exit(127);
    }
    return pid;
}

}  // namespace

TEST(RtmpReaderChunks, MessagesAreTheSameAtEverySplit)
{
    const std::string sample = Sample();
    const std::string expected = "1 0 0 4:" + std::string("\0\0\0\4", 4) +
                                 "\n9 1 1000 10:" + std::string("\x17\x01\x00\x00", 4) +
                                 "\n8 0 0 3:" + std::string("\xAF\x00h", 3) + "\n8 0 40 3:\xAF\x01x\n8 0 80 3:\xAF\x01y\n9 1 16777216 2:\x27\x01\n";
    COutlineReader whole;
    ASSERT_TRUE(whole.Feed(reinterpret_cast<const uint8_t*>(sample.data()), sample.size()));
    EXPECT_EQ(whole.outline, expected);
    EXPECT_EQ(whole.GetChunkSize(), 4u);
    // Cuts fall inside headers, the extended time and bodies alike, so the reader has to keep
    // partial state between calls.
    for (size_t cut = 1; cut < sample.size(); ++cut) {
        COutlineReader split;
        const auto* p = reinterpret_cast<const uint8_t*>(sample.data());
        ASSERT_TRUE(split.Feed(p, cut));
        ASSERT_TRUE(split.Feed(p + cut, sample.size() - cut));
        EXPECT_EQ(split.outline, expected) << "cut at " << cut;
    }
}

TEST(RtmpReaderChunks, BrokenStreamsStopTheReader)
{
    // Format 3 has nothing to repeat on an unused chunk stream. The second length is 16777215
    // against a limit of 8388608 and must be refused with just one body byte received. With a
    // chunk size of 0 no body could ever advance.
    for (const std::string& bad : {Header(3, 9, 0, 0, 0, 0) + "x",                      // no header before
                                   Header(0, 2, 0, 0xFFFFFF, 9, 1) + "x",                // over 8 MiB
                                   Header(0, 2, 0, 4, 1, 0) + std::string(4, '\0')}) {  // chunk size 0
        COutlineReader reader;
        EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
        EXPECT_TRUE(reader.IsBroken());
    }
}

TEST(Interop_nginx, ReadersOnOneThreadGetTheStreamInOrder)
{
    REQUIRE_TOOL("ffmpeg");
    if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK) != 0)
        GTEST_SKIP() << "nginx with its RTMP module is not installed";
    CScratchFolder scratch;
    CMediaFixture video;
    CMediaFixture audio;
    ASSERT_TRUE(video.MakeH264(scratch.Native(), 100)) << video.Error();
    ASSERT_TRUE(audio.MakeAac(scratch.Native(), 44100, 1, 180)) << audio.Error();
    const std::string flv = scratch.Native() + "/source.flv";
    ASSERT_EQ(RunTool("ffmpeg -nostdin -v error -y -framerate 25 -i '" + video.Path() + "' -i '" + audio.Path() +
                          "' -c copy '" + flv + "' 2>&1",
                      "")
                  .exitCode,
              0);
    const int iPort = FreeLoopbackTcpPort();
    const pid_t nginx = StartNginx(scratch.Native(), iPort);
    ASSERT_GT(nginx, 0);
    bool bUp = false;
    // Waits up to 200 times 50 ms, about 10 seconds. A failure is only noted in bUp and asserted
    // after the cleanup, because returning here would leave nginx running.
    for (int i = 0; i < 200 && !bUp; ++i) {
        bUp = IsLoopbackTcpListening(iPort);
        if (!bUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stays -1 when nginx is not up, and the check before kill relies on that: kill with -1 would
    // signal every process the user may signal.
    pid_t publisher = -1;
    if (bUp) {
        publisher = fork();
        if (publisher == 0) {
            const std::string url = "rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/x";
            // -re sends at playing speed and -stream_loop -1 repeats the file without end, so the
            // stream outlasts the readers and has to be stopped by a signal.
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", flv.c_str(),
                   "-c", "copy", "-f", "flv", url.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    constexpr int kReaders = 8;
    std::vector<std::unique_ptr<CRtmpReader>> readers;
    // Borrowed pointers; readers keeps ownership and must outlive the run.
    std::vector<CRtmpReader*> pointers;
    if (bUp) {
        // Gives the publisher time to connect before the readers ask for the stream.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < kReaders; ++i) {
            readers.push_back(std::make_unique<CRtmpReader>(iPort, "live", "x"));
            // EXPECT and not ASSERT, since an early return would skip stopping the two children.
            EXPECT_TRUE(readers.back()->Start());
            pointers.push_back(readers.back().get());
        }
        // Past a key frame of the looped file (one every second).
        RunRtmpReaders(pointers, 5000);
    }
    // Signals the publisher and waits for it, so no process is left behind, before its server goes
    // away.
    if (publisher > 0) {
        kill(publisher, SIGTERM);
        waitpid(publisher, nullptr, 0);
    }
    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);
    ASSERT_TRUE(bUp) << "nginx did not listen";
    for (const std::unique_ptr<CRtmpReader>& reader : readers) {
        const SRtmpReaderCounts& counts = reader->Counts();
        EXPECT_TRUE(reader->IsOpen());
        EXPECT_TRUE(counts.bPlaying);
        // About four seconds at 25 fps and 43 AAC frames a second.
        EXPECT_GE(counts.qwVideoMessages, 50u);
        EXPECT_GE(counts.qwAudioMessages, 80u);
        EXPECT_GT(counts.qwVideoBytes, 10000u);
        EXPECT_EQ(counts.qwBackwards, 0u);
        EXPECT_EQ(counts.qwOutOfOrder, 0u);
    }
}

}  // namespace rtmp_reader_test
