#pragma once
// Loopback TCP ports for tests that start an outside listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// A loopback TCP port nobody listens on now.
inline int FreeLoopbackTcpPort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int iPort = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        iPort = ntohs(address.sin_port);
    close(s);
    return iPort;
}

// Whether a socket listens on 127.0.0.1 at the port, read from the kernel so
// that no probing connection is taken by a one-shot listener.
inline bool IsLoopbackTcpListening(int iPort)
{
    std::ifstream table("/proc/net/tcp");
    char szWanted[32];
    std::snprintf(szWanted, sizeof(szWanted), "0100007F:%04X", iPort);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == szWanted && state == "0A")
            return true;
    }
    return false;
}
