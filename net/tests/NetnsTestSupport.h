#pragma once
// Shell steps for the tests that build links in a network namespace of
// their own.
#include <unistd.h>

#include <cstdlib>
#include <string>

// Runs the command with its output dropped; true when it succeeded.
inline bool RunCommand(const std::string& command)
{
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Bounded wait for the link's carrier (both ends up). Not read from /sys,
// which still shows the namespace it was mounted in.
inline bool WaitForCarrier(const char* szLink)
{
    for (int i = 0; i < 200; ++i) {
        if (RunCommand(std::string("ip link show ") + szLink + " | grep -q LOWER_UP"))
            return true;
        usleep(10000);
    }
    return false;
}
