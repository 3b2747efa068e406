/*
 * Starts the running program again as a child process, with the child's standard input and output
 * joined to two pipes, so that both sides can talk in lines. Start comes first and once per
 * object; then WriteLine sends a line, and ReadLine gathers the child's output in m_buffer and
 * hands it out line by line. The destructor closes the pipes and reaps the child, so the object
 * has to live as long as the child is needed.
 */
#pragma once
// A copy of the benchmark program run as a child with its own role, spoken
// to by lines over its standard input and output.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class CBenchChild {
public:
    CBenchChild() = default;
    CBenchChild(const CBenchChild&) = delete;
    CBenchChild& operator=(const CBenchChild&) = delete;

    // inChild runs in the child before it starts again as this program.
    bool Start(const std::vector<std::string>& arguments, const std::function<void()>& inChild = {})
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            // Runs after the pipes are in place; settings such as CPU affinity survive the execv
            // below.
            if (inChild)
                inChild();
            std::vector<char*> argv;
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv("/proc/self/exe", argv.data());
            // Reached only when execv fails; _exit skips the parent's exit handlers and buffered
            // output copied by fork.
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
        return m_pid > 0;
    }
    // Bytes after the newline stay in m_buffer for the next call, so two lines from one read are
    // both delivered. False on timeout or end of output.
    bool ReadLine(std::string& line, int iMilliseconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            if (std::chrono::steady_clock::now() > until)
                return false;
            pollfd ready{m_out, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0) {
                char chunk[256];
                const ssize_t n = read(m_out, chunk, sizeof chunk);
                if (n <= 0)
                    return false;
                m_buffer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    bool WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closing its input asks the child to end; one that does not is killed.
    ~CBenchChild()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            int status = 0;
            // Up to 200 waits of 25 ms give the child about 5 seconds to end.
            for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};
