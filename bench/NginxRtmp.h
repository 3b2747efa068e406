/*
 * Writes a configuration into the caller's folder, forks, runs nginx on it and polls the port
 * until a connection succeeds. The child's process id ties the methods together: Start sets it,
 * and the destructor uses it to stop and reap the child, also after Start returned false. The
 * folder must exist beforehand.
 */
#pragma once
// nginx with its RTMP module as the benchmarks' peer: a child of its own on
// a loopback port, serving application "live", until the destructor.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

class CNginxRtmp {
public:
    bool Start(const std::string& folder, int iPort)
    {
        const std::string conf = folder + "/nginx.conf";
        std::ofstream(conf) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                               "worker_processes 1;\n"
                               "error_log "
                            << folder << "/error.log;\n"
                            << "pid " << folder << "/nginx.pid;\n"
                            << "events { worker_connections 256; }\n"
                               "rtmp { server { listen 127.0.0.1:"
                            << iPort
                            << "; chunk_size 4096; max_message 16M; out_queue 4096;\n"
                               "  application live { live on; } } }\n";
        m_pid = fork();
        if (m_pid == 0) {
            // With "daemon off;" nginx stays in the foreground, so m_pid remains the process to
            // signal and wait for.
            execl("/usr/sbin/nginx", "nginx", "-p", folder.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
                  static_cast<char*>(nullptr));
            // Skips the exit handlers and stdio buffers copied from the parent.
            _exit(127);
        }
        // Ready once the port takes connections.
        for (int i = 0; i < 100 && m_pid > 0; ++i) {
            // Up to 100 tries with 50 ms pauses, about five seconds.
            if (std::system(("socat -u /dev/null TCP:127.0.0.1:" + std::to_string(iPort) + " 2>/dev/null").c_str()) ==
                0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    pid_t Pid() const { return m_pid; }
    ~CNginxRtmp()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGQUIT);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};
