#pragma once
// Whether the process runs in a network namespace of its own that has only
// the loopback interface (as "unshare -n" makes it): tests that add links,
// addresses or fixed ports run only there, never on the machine's own.
#include <net/if.h>

#include <cstring>

inline bool InFreshNetworkNamespace()
{
    struct if_nameindex* pNames = if_nameindex();
    if (pNames == nullptr)
        return false;
    bool bOnlyLoopback = true;
    for (const struct if_nameindex* p = pNames; p->if_index != 0; ++p)
        bOnlyLoopback = bOnlyLoopback && std::strcmp(p->if_name, "lo") == 0;
    if_freenameindex(pNames);
    return bOnlyLoopback;
}
