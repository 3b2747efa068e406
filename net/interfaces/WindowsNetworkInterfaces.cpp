/*
 * Keeps the interface list in step with the system by mark and sweep: each update marks all
 * entries unseen, sets the usable IPv4 addresses it reads, and removes what was not set again.
 */
#include "net/interfaces/WindowsNetworkInterfaces.h"

#include <string>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/UTF8.h"
#include "platform/Sockets.h"

namespace {

bool IsUsableAddress(uint32_t dwAddress)
{
    return dwAddress != 0 && dwAddress != 0xFFFFFFFFu;
}

} // namespace

CWindowsNetworkInterfaces::CWindowsNetworkInterfaces(void* pOwnerCookie, AddressReader reader)
    : CNetworkInterfacesVector(pOwnerCookie), m_reader(std::move(reader))
{
    // Runs here and not in the base constructor, where Update would not yet be this class's
    // override and m_reader would not exist.
    UpdateIfEnabled();
}

bool CWindowsNetworkInterfaces::Update()
{
    CTraceScope scope("WNI::Upd");
    CMutualExclusionLock lock(GetListLock(), kInfiniteWait);
    MarkAllUnseen();
    // A failed read returns before RemoveUnseen, so the known addresses stay.
    if (!m_reader || !m_reader(m_addresses))
        return false;

    std::wstring name;
    const wchar_t* wszName = L"";
    STraceVariable nameVariable;
    InitTraceVariable(&nameVariable, "wszName", &wszName, TraceWideString);
    AddTraceVariable(&scope, &nameVariable);

    bool bChanged = false;
    for (const SPlatformInterfaceAddress& record : m_addresses) {
        // Up means administratively up with a carrier.
        if (!record.bUp || !record.bRunning || !IsUsableAddress(record.dwAddress))
            continue;
        UTF8ToWide(record.name.data(), record.name.size(), name);
        wszName = name.c_str();
        char szAddress[16];
        char szMask[16] = "";
        char szGateway[16] = "";
        PlatformFormatIPv4(record.dwAddress, szAddress);
        if (record.dwNetmask != 0)
            PlatformFormatIPv4(record.dwNetmask, szMask);
        // What the name resolver broadcasts to.
        if (record.bHasBroadcast && record.dwBroadcast != 0)
            PlatformFormatIPv4(record.dwBroadcast, szGateway);
        if (SetEntry(wszName, szAddress, szMask, szGateway))
            bChanged = true;
    }
    // The trace holds the address of wszName, so the last name must not linger while entries are
    // removed.
    wszName = L"";
    // RemoveUnseen stands first because || would skip it once bChanged is true, and vanished
    // addresses would stay in the list.
    return RemoveUnseen() > 0 || bChanged;
}
