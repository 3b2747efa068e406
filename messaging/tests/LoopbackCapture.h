#pragma once
// A dumpcap capture on the loopback interface, and Wireshark's RTMP reading
// of it: the handshake, the connect result's values, the status codes, and
// nothing malformed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/RunTool.h"

// A capture of one TCP port, from Start until Stop.
class CLoopbackCapture {
public:
    bool Start(int iPort, const std::string& file) { return StartFiltered("tcp port " + std::to_string(iPort), file); }
    // Any capture filter.
    bool StartFiltered(const std::string& filter, const std::string& file)
    {
        const std::string command = "dumpcap -q -i lo -f '" + filter + "' -w '" + file + "' > /dev/null 2>&1 & echo $!";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return false;
        if (std::fscanf(pipe, "%d", &m_pid) != 1)
            m_pid = -1;
        pclose(pipe);
        // The file appears once dumpcap captures.
        for (int i = 0; i < 200 && m_pid > 0; ++i) {
            if (access(file.c_str(), F_OK) == 0) {
                usleep(200000);
                return true;
            }
            usleep(50000);
        }
        Stop();
        return false;
    }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        usleep(300000);  // the last packets reach the capture
        kill(m_pid, SIGINT);
        for (int i = 0; i < 100 && kill(m_pid, 0) == 0; ++i)
            usleep(50000);
        m_pid = -1;
    }
    ~CLoopbackCapture() { Stop(); }

private:
    int m_pid = -1;
};

// The capture of a player's connect, createStream and play, as the RTMP
// dissector reads it.
inline void ExpectCleanRtmpDecode(const std::string& file, int iPort)
{
    // The dissector takes a peer's chunk size only below its largest packet
    // size, 32768 unless raised; the play answer sets 1048576.
    const SToolResult decoded = RunTool("tshark -r '" + file + "' -d tcp.port==" + std::to_string(iPort) +
                                            ",rtmpt -o rtmpt.max_packet_size:4194304 -V 2>&1",
                                        "");
    ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
    const std::string& out = decoded.output;
    for (const char* expected : {"Handshake C0+C1", "Handshake S0+S1+S2", "Handshake C2", "'connect'",
                                 "'_result'", "'FMS/3,5,7,7009'", "'NetConnection.Connect.Success'",
                                 "'3,5,7,7009'", "'NetStream.Play.Reset'", "'NetStream.Play.Start'",
                                 "'NetStream.Data.Start'", "'|RtmpSampleAccess'", "Set Chunk Size"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
}
