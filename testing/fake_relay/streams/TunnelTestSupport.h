/*
 * Gives tunnel tests their surroundings: a polled socket provider, a socat child process reached
 * through two pipes, and helpers that wait on a condition or look for a path. The network object
 * runs one background thread from construction until StopPolling or destruction. The process
 * object forks in its constructor, collects output only while Read or WaitForEnd is running, and
 * terminates and reaps the child in its destructor.
 */
#pragma once
// What the tunnel tests share: a real loopback network (socket provider,
// traffic listener and its polling thread), socat as the local program
// with its standard input and output on pipes, and bounded waits (a wait
// only ends a hang; no test measures time).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"

constexpr int kTunnelTestWaitMs = 10000;

inline bool WaitFor(const std::function<bool()>& condition, int iLimitMs = kTunnelTestWaitMs)
{
    // The condition is tried before the clock is looked at, so something already true succeeds
    // even with a limit of 0. It runs on the calling thread and must do its own locking.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The socket provider with one polling thread, until destroyed.
class CLoopbackNetwork {
public:
    CLoopbackNetwork()
    {
        // The listener is attached before the thread starts polling it.
        m_provider.SetSocketTrafficListener(&m_traffic);
        m_thread = std::thread([this] {
            while (!m_bStop.load()) {
                const int iResult = m_traffic.Wait(20);
                // The short sleep keeps the loop from spinning when a wait comes back with nothing
                // to do.
                if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~CLoopbackNetwork() { StopPolling(); }
    // Copying is ruled out because the thread holds this object's address and the provider was
    // given a pointer to its listener.
    CLoopbackNetwork(const CLoopbackNetwork&) = delete;
    CLoopbackNetwork& operator=(const CLoopbackNetwork&) = delete;

    INetworkConnectionsProvider* Provider() { return &m_provider; }
    void StopPolling()
    {
        // May be called early by a test and again by the destructor: the joinable check makes the
        // second call do nothing. The join must come before the members go, as the thread uses
        // them.
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Declared before the provider so that it is destroyed after it, since the provider was given
    // its address.
    CSocketTrafficListener m_traffic;
    CSocketConnectionsProvider m_provider;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// socat with the given arguments; its standard input and output are ours.
class CSocatProcess {
public:
    explicit CSocatProcess(const std::vector<std::string>& arguments)
    {
        int in[2];
        int out[2];
        // Close-on-exec keeps the pipe ends themselves out of socat; the copies made by dup2 do
        // not carry the flag and survive. If socat inherited the write end of its own input, it
        // would never see that input end.
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0)
                dup2(devnull, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("socat"));
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execvp("socat", argv.data());
            // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied
            // from the test process. IsStarted is still true in that case, as the fork succeeded;
            // the failure shows as output that ends at once.
            _exit(127);
        }
        // The child's ends are closed here, because a write end left open in this process would
        // keep Read from ever seeing the end of the output.
        close(in[0]);
        close(out[1]);
        m_iInput = in[1];
        m_iOutput = out[0];
        fcntl(m_iOutput, F_SETFL, O_NONBLOCK);
    }
    ~CSocatProcess()
    {
        // Input is closed first, then the child is signalled, and waitpid collects it so that no
        // zombie remains.
        CloseInput();
        if (m_iOutput >= 0)
            close(m_iOutput);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CSocatProcess(const CSocatProcess&) = delete;
    CSocatProcess& operator=(const CSocatProcess&) = delete;

    bool IsStarted() const { return m_pid > 0; }
    bool Write(const std::string& bytes)
    {
        return m_iInput >= 0 && write(m_iInput, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void CloseInput()
    {
        // Closing gives socat end of file on its input; the -1 makes repeated calls harmless and
        // later writes return false.
        if (m_iInput >= 0)
            close(m_iInput);
        m_iInput = -1;
    }
    // Reads until that many bytes came, the output ended or the limit passed.
    std::string Read(size_t count, int iLimitMs = kTunnelTestWaitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iLimitMs);
        // The count is over everything received since the start, and the whole of it is returned.
        // After Read(5), Read(10) waits for 5 bytes more and returns all 10 or more; on a timeout
        // or an ended output the result is shorter.
        while (m_received.size() < count && !m_bEnded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd entry{m_iOutput, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) < 1)
                continue;
            char buffer[4096];
            const ssize_t got = read(m_iOutput, buffer, sizeof(buffer));
            if (got > 0)
                m_received.append(buffer, static_cast<size_t>(got));
            else if (got == 0)
                m_bEnded = true;
        }
        return m_received;
    }
    // True when the process ended (its output closed) within the limit.
    bool WaitForEnd(int iLimitMs = kTunnelTestWaitMs)
    {
        // No output can reach SIZE_MAX bytes, so Read stops only at the end of output or at the
        // limit. What it gathers stays available to a later Read.
        Read(SIZE_MAX, iLimitMs);
        return m_bEnded;
    }

private:
    pid_t m_pid = -1;
    int m_iInput = -1;
    int m_iOutput = -1;
    std::string m_received;
    bool m_bEnded = false;
};

inline bool PathExists(const std::string& path)
{
    // stat follows symbolic links and accepts any kind of entry, so a directory or a socket counts
    // too.
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}
