// curl downloads files through upload agents that a fake relay core starts
// for each GET and HEAD of an accepted link on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "recording/tests/TransferTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/messaging/WebLinkServer.h"
#include "testing/fake_relay/recording/FakeTransferRelay.h"

namespace {

std::string RandomBytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bits 16 to 23. The fixed seed gives the same bytes on every run.
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

class Interop_curl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves out the test body, but TearDown still runs, with no pump thread
        // started.
        if (!HasTool("curl"))
            GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(m_server.IsListening());
        m_relay.SetStorageRoot(1, m_folder.Path(L"files"));
        m_relay.Uploads().SetLogger(&m_logger);
        // The root set above points at this files folder, so it has to be made before the test
        // files are written into it.
        ASSERT_TRUE(Shell("mkdir -p '" + m_folder.Native() + "/files' '" + m_folder.Native() + "/out'"));
        m_five = RandomBytes(5000);
        WriteFileBytes(File("five.bin"), m_five);
        WriteFileBytes(File("three.bin"), RandomBytes(3 * 1000 * 1000));
        WriteFileBytes(File("empty.bin"), "");
        WriteFileBytes(File("rec.bin"), "being written");
        m_relay.SetWritingFile(L"", L"rec.bin");
        // The storage scheduler's thread.
        m_pump = std::thread([this] {
            // Requests arrive through the server while curl blocks the test's thread, so the
            // schedulers need a thread that keeps draining them. The flag is atomic because
            // TearDown sets it from another thread.
            while (!m_bStop.load()) {
                m_relay.DrainSchedulers();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        // The thread uses m_relay, so it has to be stopped and joined before the members go. After
        // a skip or an early failure there is nothing to join.
        m_bStop = true;
        if (m_pump.joinable())
            m_pump.join();
    }

    std::string File(const std::string& name) const { return m_folder.Native() + "/files/" + name; }
    std::string Out(const std::string& name) const { return m_folder.Native() + "/out/" + name; }
    std::string Url(const std::string& name) const
    {
        return "http://127.0.0.1:" + std::to_string(m_server.GetPort()) + "/" + name;
    }
    // Headers into out/<name>.h, the body into out/<name>.
    SToolResult Fetch(const std::string& name, const std::string& arguments, const std::string& target)
    {
        // Curl gives up after 20 seconds and timeout ends it after 30, so a stalled transfer
        // cannot hang the run. Without -f an HTTP error status still exits with 0, which the
        // refusal test relies on. The body goes to a file, so the output holds only curl's
        // messages.
        return RunTool("timeout 30 curl -s --max-time 20 -D '" + Out(name) + ".h' -o '" + Out(name) + "' " +
                           arguments + " " + Url(target) + " 2>&1",
                       "");
    }
    std::string Headers(const std::string& name) { return ReadFileBytes(Out(name) + ".h"); }
    // Reading from standard input keeps the file name out of the output, so the sums of two
    // different paths can be compared as text.
    std::string Md5(const std::string& path) { return RunTool("md5sum < '" + path + "'", "").output; }

    CScratchFolder m_folder;
    CCapturingXMLLogger m_logger{2};
    CFakeTransferRelay m_relay;
    // Holds pointers to the relay and the logger, so it is declared after them and destroyed
    // before them.
    CWebLinkServer m_server{&m_relay, &m_logger};
    std::atomic<bool> m_bStop{false};
    std::thread m_pump;
    std::string m_five;
};

}  // namespace

TEST_F(Interop_curl, ARangeGets206WithItsContentRangeAndLength)
{
    // Both ends of an HTTP range are included: 1000-1999 is 1000 bytes.
    const SToolResult result = Fetch("range", "-r 1000-1999", "five.bin");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string headers = Headers("range");
    EXPECT_NE(headers.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Range: bytes 1000-1999/5000\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Length: 1000\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Accept-Ranges: bytes\r\n"), std::string::npos) << headers;
    // Comparing inside EXPECT_TRUE keeps binary bodies out of the failure message.
    EXPECT_TRUE(ReadFileBytes(Out("range")) == m_five.substr(1000, 1000));

    // The last 500 of 5000 bytes begin at 4500 and end at 4999.
    const SToolResult suffix = Fetch("suffix", "-r -500", "five.bin");
    ASSERT_EQ(suffix.exitCode, 0) << suffix.output;
    EXPECT_NE(Headers("suffix").find("Content-Range: bytes 4500-4999/5000\r\n"), std::string::npos)
        << Headers("suffix");
    EXPECT_TRUE(ReadFileBytes(Out("suffix")) == m_five.substr(4500));
}

TEST_F(Interop_curl, AWholeFileGets200AndTheSameBytes)
{
    for (const char* szName : {"five.bin", "three.bin", "empty.bin"}) {
        SCOPED_TRACE(szName);
        const SToolResult result = Fetch(szName, "", szName);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const std::string headers = Headers(szName);
        // A match at position 0 means the headers begin with this status line.
        EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
        EXPECT_EQ(Md5(Out(szName)), Md5(File(szName)));
    }
    // An empty file still states its length, so the client knows that the body is complete.
    EXPECT_NE(Headers("empty.bin").find("Content-Length: 0\r\n"), std::string::npos) << Headers("empty.bin");
    EXPECT_NE(Headers("three.bin").find("Content-Length: 3000000\r\n"), std::string::npos);
}

TEST_F(Interop_curl, HeadGetsTheHeaderAloneAndItsAgentGoes)
{
    // With -I curl prints the headers to its output, so no files are needed here.
    const SToolResult head = RunTool("timeout 30 curl -s --max-time 20 -I " + Url("five.bin") + " 2>&1", "");
    ASSERT_EQ(head.exitCode, 0) << head.output;
    EXPECT_EQ(head.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.output;
    EXPECT_NE(head.output.find("Content-Length: 5000\r\n"), std::string::npos) << head.output;
    // The first blank line must also be the end of the output; anything after it would be a body.
    EXPECT_EQ(head.output.size(), head.output.find("\r\n\r\n") + 4) << head.output;
    // The agent is removed right after the header was handed to the link.
    for (int i = 0; i < 200 && m_relay.Uploads().GetStatus(nullptr, 0) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_relay.Uploads().GetStatus(nullptr, 0), 0);
}

TEST_F(Interop_curl, UnservableRangesAndFilesBeingRecordedAreRefused)
{
    // Offsets run from 0 to 4999, so 5000 is the first one that cannot be served.
    const SToolResult beyond = Fetch("beyond", "-r 5000-", "five.bin");
    EXPECT_EQ(beyond.exitCode, 0) << beyond.output;
    EXPECT_EQ(Headers("beyond").rfind("HTTP/1.1 416", 0), 0u) << Headers("beyond");

    const SToolResult recording = Fetch("rec", "", "rec.bin");
    EXPECT_EQ(recording.exitCode, 0) << recording.output;
    EXPECT_EQ(Headers("rec").rfind("HTTP/1.1 404", 0), 0u) << Headers("rec");
    EXPECT_EQ(m_logger.Count("Refusing to upload a file currently recording."), 1);
    // Neither refusal may leave an agent behind in the collection.
    EXPECT_EQ(m_relay.Uploads().GetStatus(nullptr, 0), 0);
}
