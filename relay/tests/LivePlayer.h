#pragma once
// A real player (ffmpeg) on a live guest stream, watched as it plays: every
// frame it decodes comes as a framemd5 line on its output, kept with the
// moment it arrived, so a test sees when frames stop and start again
// without stopping the player.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace guest_test {

struct SPlayedFrame {
    std::chrono::steady_clock::time_point arrived;
    int64_t llPts = 0;
    std::string md5;
};

class CLivePlayer {
public:
    // The input options and URL as ffmpeg takes them; video frames only,
    // with their own times (no frames made up for gaps).
    explicit CLivePlayer(const std::string& input)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string command = "exec ffmpeg -nostdin -v error " + input +
                                    " -map 0:v:0 -fps_mode passthrough -f framemd5 -flush_packets 1 - 2>/dev/null";
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        m_reader = std::thread([this] { Read(); });
    }
    ~CLivePlayer() { Stop(); }
    CLivePlayer(const CLivePlayer&) = delete;
    CLivePlayer& operator=(const CLivePlayer&) = delete;

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    // Still running: not ended by the stream.
    bool IsRunning()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    std::vector<SPlayedFrame> Frames()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    // The first frame that arrived at or after the moment, waiting up to
    // the limit; false when none came.
    bool WaitFrameAfter(std::chrono::steady_clock::time_point since, int iMilliseconds, SPlayedFrame& frame)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        do {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                for (const SPlayedFrame& f : m_frames)
                    if (f.arrived >= since) {
                        frame = f;
                        return true;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    void Read()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                Take(line);
            }
        }
    }
    // "stream, dts, pts, duration, size, md5"
    void Take(const std::string& line)
    {
        if (line.empty() || line[0] == '#')
            return;
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, ',')) {
            const size_t start = field.find_first_not_of(' ');
            fields.push_back(start == std::string::npos ? std::string() : field.substr(start));
        }
        if (fields.size() < 6)
            return;
        SPlayedFrame frame;
        frame.arrived = std::chrono::steady_clock::now();
        frame.llPts = std::atoll(fields[2].c_str());
        frame.md5 = fields[5];
        std::lock_guard<std::mutex> guard(m_mutex);
        m_frames.push_back(frame);
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<SPlayedFrame> m_frames;
};

}  // namespace guest_test
