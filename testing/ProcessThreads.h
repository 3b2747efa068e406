#pragma once
// The threads of this process, as the system lists them.
#include <dirent.h>

inline int CountProcessThreads()
{
    int iCount = 0;
    if (DIR* pDir = opendir("/proc/self/task")) {
        while (dirent* pEntry = readdir(pDir))
            iCount += pEntry->d_name[0] != '.';
        closedir(pDir);
    }
    return iCount;
}
