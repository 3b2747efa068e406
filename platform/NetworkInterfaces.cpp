/*
 * Copies the IPv4 part of the getifaddrs list into plain records, so that callers hold no pointers
 * into the system's list; an interface with several IPv4 addresses gives several records.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <utility>

bool PlatformGetInterfaceAddresses(std::vector<SPlatformInterfaceAddress>& addresses)
{
    addresses.clear();
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return false;
    for (const ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
        // getifaddrs may give entries without an address, so the pointer is tested before the
        // family behind it is read.
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_name == nullptr)
            continue;
        SPlatformInterfaceAddress record;
        record.name = p->ifa_name;
        record.dwAddress = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET)
            record.dwNetmask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
        if ((p->ifa_flags & IFF_BROADCAST) != 0 && p->ifa_broadaddr != nullptr &&
            p->ifa_broadaddr->sa_family == AF_INET) {
            record.dwBroadcast = reinterpret_cast<const sockaddr_in*>(p->ifa_broadaddr)->sin_addr.s_addr;
            record.bHasBroadcast = true;
        }
        record.bUp = (p->ifa_flags & IFF_UP) != 0;
        record.bRunning = (p->ifa_flags & IFF_RUNNING) != 0;
        addresses.push_back(std::move(record));
    }
    // The records own copies of the names and addresses by now, so the whole list can go in one
    // call.
    freeifaddrs(pList);
    return true;
}
