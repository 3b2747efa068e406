#pragma once
// chronyd serving its own clock on 127.0.0.1 port 123, in the foreground
// with a configuration and folder of its own that reach nothing else, and
// stopped at the end. Needs root and a free port 123 (a network namespace
// of the test's own gives one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/RunTool.h"

inline std::string FindChronyd()
{
    if (HasTool("chronyd"))
        return "chronyd";
    for (const char* szPath : {"/usr/sbin/chronyd", "/sbin/chronyd"}) {
        if (access(szPath, X_OK) == 0)
            return szPath;
    }
    return "";
}

// chronyd in the foreground, in a private folder, stopped at the end.
class CChronyd {
public:
    bool Start(const std::string& program)
    {
        char pattern[] = "/tmp/corvane-chronyd-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        m_folder = pattern;
        const std::string config = m_folder + "/chronyd.conf";
        std::ofstream(config) << "local stratum 8\n"
                                 "allow 127.0.0.1\n"
                                 "bindaddress 127.0.0.1\n"
                                 "bindcmdaddress "
                              << m_folder << "/chronyd.sock\n"
                              << "cmdport 0\n"
                              << "pidfile " << m_folder << "/chronyd.pid\n";
        m_log = m_folder + "/chronyd.log";
        m_pid = fork();
        if (m_pid == 0) {
            FILE* pLog = std::fopen(m_log.c_str(), "w");
            if (pLog != nullptr) {
                dup2(fileno(pLog), STDOUT_FILENO);
                dup2(fileno(pLog), STDERR_FILENO);
            }
            execlp(program.c_str(), "chronyd", "-x", "-d", "-f", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return m_pid > 0;
    }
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
    std::string Log()
    {
        std::ifstream in(m_log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ~CChronyd()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_folder.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_folder, error);
        }
    }

private:
    pid_t m_pid = -1;
    std::string m_folder;
    std::string m_log;
};
