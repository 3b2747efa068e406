#pragma once
// What the HTTP benchmarks share: wrk runs and a foreground nginx on a
// loopback port serving given files from its own folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "testing/LoopbackTcpPorts.h"

namespace http_bench {

inline std::string Run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Keep-alive GETs of the path; 0 when wrk failed or saw a non-2xx answer.
inline double WrkRequestsPerSecond(int iPort, int iSeconds, const std::string& path)
{
    const std::string output = Run("wrk -t2 -c32 -d" + std::to_string(iSeconds) + "s http://127.0.0.1:" +
                                   std::to_string(iPort) + path + " 2>&1");
    const size_t at = output.find("Requests/sec:");
    if (at == std::string::npos || output.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "wrk: %s\n", output.c_str());
        return 0;
    }
    return std::atof(output.c_str() + at + 13);
}

// nginx in the foreground, from a configuration in its own folder; the
// files (path under the root, bytes) are written there first.
class CNginx {
public:
    CNginx(const std::string& folder, const std::map<std::string, std::string>& files)
        : m_iPort(FreeLoopbackTcpPort())
    {
        Run("mkdir -p " + folder + "/www " + folder + "/logs");
        for (const auto& [path, bytes] : files) {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos)
                Run("mkdir -p " + folder + "/www/" + path.substr(0, slash));
            std::ofstream(folder + "/www/" + path, std::ios::binary) << bytes;
        }
        std::ofstream(folder + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << folder
            << "/logs/error.log;\npid " << folder << "/nginx.pid;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  client_body_temp_path " << folder << "/body;\n  proxy_temp_path "
            << folder << "/proxy;\n  fastcgi_temp_path " << folder << "/fastcgi;\n  uwsgi_temp_path " << folder
            << "/uwsgi;\n  scgi_temp_path " << folder << "/scgi;\n  default_type text/plain;\n"
            << "  server { listen 127.0.0.1:" << m_iPort << "; location / { root " << folder << "/www; } }\n}\n";
        m_pid = fork();
        if (m_pid == 0) {
            execlp("nginx", "nginx", "-p", folder.c_str(), "-c", (folder + "/nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        // Until it answers, at most 5 seconds.
        const std::string probe = files.empty() ? std::string() : files.begin()->first;
        for (int i = 0; i < 50 && Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                      std::to_string(m_iPort) + "/" + probe) != "200";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~CNginx()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CNginx(const CNginx&) = delete;
    CNginx& operator=(const CNginx&) = delete;
    int GetPort() const { return m_iPort; }

private:
    int m_iPort;
    pid_t m_pid = -1;
};

}  // namespace http_bench
