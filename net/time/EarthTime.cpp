/*
 * Turns address changes into time queries and answers into a stored pair of times. A new local
 * address gets an entry in the interface list and, while no time is known, a query at once; a
 * datagram comes back through ParsePacket, which finds its entry, has it check the answer, stores
 * the midpoints and tells the probes. One lock guards the logger, the server name and the pair,
 * while the flag behind HasTime can also be read without it.
 */
#include "net/time/EarthTime.h"

#include "core/MutualExclusionLock.h"
#include "core/StickyHolder.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/DateTime.h"
#include "core/LockedSticky.h"
#include "net/ReturnablePacket.h"
#include "net/time/ETInterface.h"
#include "net/time/GlobalTimeProbe.h"
#include "net/time/NtpTime.h"
#include "net/time/TimestampSyncProbe.h"
#include "platform/SystemTime.h"

namespace {

void GiveBack(IReturnablePacket* pPacket)
{
    if (pPacket != nullptr)
        pPacket->GiveBack();
}

} // namespace

CEarthTime::CEarthTime() = default;

CEarthTime::~CEarthTime()
{
    // Must come first: the entries hold this object as their parser. The list is the first member
    // declared and so the last destroyed; left to its own destructor, it would disconnect only
    // after the lock and the server name are gone.
    m_interfaces.RemoveAll();
    if (m_pLogger != nullptr)
        m_pLogger->Release();
}

void CEarthTime::SetLogger(IXMLLogger* pLogger)
{
    ReplaceStickyUnderLock(m_lock, m_pLogger, pLogger);
}

IXMLLogger* CEarthTime::GetLogger()
{
    return CopyStickyUnderLock(m_lock, m_pLogger);
}

void CEarthTime::SetServerHostName(const char* szHostName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Null gives an empty name, not the default server.
    m_serverHostName = szHostName != nullptr ? szHostName : "";
}

std::string CEarthTime::GetServerHostName()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_serverHostName;
}

bool CEarthTime::GetMidpoints(uint64_t* pullServerMidpoint, int64_t* pllLocalMidpoint)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Relaxed is enough here, as the lock already orders the flag with the pair. On false the
    // outputs stay untouched.
    if (!m_bHasTime.load(std::memory_order_relaxed))
        return false;
    if (pullServerMidpoint != nullptr)
        *pullServerMidpoint = m_ullServerMidpoint;
    if (pllLocalMidpoint != nullptr)
        *pllLocalMidpoint = m_llLocalMidpoint;
    return true;
}

void CEarthTime::SendTimeQueries()
{
    CTraceScope scope("ET::STQs");
    m_interfaces.SendTimeQueries();
}

// Returns 0 and gives the packet back on every path. A datagram without an entry, or one its entry
// rejects, leaves the stored time as it was and reaches no probe.
int CEarthTime::ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                            const char* szSenderAddress, int iSenderPort, const uint8_t* pData, int iLength,
                            IReturnablePacket* pPacket)
{
    CTraceScope scope("ET::PP");
    CStickyHolder<IXMLLogger> logger(GetLogger());
    CStickyHolder<CETInterface> entry(m_interfaces.FindInterface(pReceiver, pProvider));
    if (!entry) {
        LogXMLTextMessageIfEnabled(logger.Get(), LOG_LEVEL_WARNING, L"Cannot find ET interface");
        GiveBack(pPacket);
        return 0;
    }
    SNtpAnswer answer;
    if (!entry->AcceptAnswer(szSenderAddress, iSenderPort, pData, iLength, answer)) {
        GiveBack(pPacket);
        return 0;
    }
    // The sum modulo 2^64, halved: present-day midpoints come out less 2^63,
    // which every user either subtracts away or passes on.
    const uint64_t ullServerMidpoint = (answer.ullReceiveTime + answer.ullTransmitTime) >> 1;
    // File time counts 100 ns units, so a tenth of it is microseconds, the unit of the round trip.
    // A round trip of 40000 puts the local midpoint 20000 microseconds before now.
    const int64_t llNow = static_cast<int64_t>(PlatformGetSystemFileTime() / 10);
    const int64_t llLocalMidpoint = llNow - (answer.llRoundTrip >> 1);
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_ullServerMidpoint = ullServerMidpoint;
        m_llLocalMidpoint = llLocalMidpoint;
        // Set after both values, so whoever sees HasTime true finds a complete pair. Nothing
        // clears it again.
        m_bHasTime.store(true, std::memory_order_release);
    }
    // Taken from the transmit time, not the midpoint: NTP seconds 3913056000 less 2208988800 give
    // 1704067200.
    const uint64_t ullUnixSeconds = NtpSecondsToUnix(answer.ullTransmitTime);
    if (IsLogLevelEnabled(logger.Get(), LOG_LEVEL_WARNING)) {
        SDateTime date;
        date.FromSeconds(static_cast<int64_t>(ullUnixSeconds));
        std::wstring dateText;
        DateTimeToWString(date, dateText);
        CXMLLogMessage message(L"Earth time");
        message.AddStringParameter(L"Server-Address", answer.serverAddress);
        message.AddWideStringParameter(L"Global-Time", dateText);
        message.AddDoubleParameter(L"Transaction-Time", static_cast<double>(answer.llRoundTrip) / 1e6);
        // The time the server held the request, in units of 2^-32 s: a difference of 0x40000000 is
        // logged as 0.25 seconds.
        const int64_t llHold = static_cast<int64_t>(answer.ullTransmitTime - answer.ullReceiveTime);
        message.AddDoubleParameter(L"Server-rcv2snd-Time", static_cast<double>(llHold) / 4294967296.0);
        message.Log(logger.Get(), LOG_LEVEL_WARNING);
    }
    // Called with the lock free, so a probe may call GetMidpoints. The values passed are this
    // answer's own, even if another answer has replaced the stored pair by now.
    if (m_pGlobalTimeProbe != nullptr)
        m_pGlobalTimeProbe->OnGlobalTime(ullUnixSeconds);
    if (m_pTimestampProbe != nullptr)
        m_pTimestampProbe->OnTimestampSync(ullServerMidpoint, llLocalMidpoint);
    GiveBack(pPacket);
    return 0;
}

IReturnablePacket* CEarthTime::AllocatePacket(uint8_t**, int*)
{
    return nullptr;
}

void CEarthTime::Disconnect()
{
    m_interfaces.DisconnectAll();
}

void CEarthTime::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                         int iType, int iPriority, const char* szAddress)
{
    CTraceScope scope("ET::HNNA");
    CStickyHolder<CETInterface> entry(
        m_interfaces.FindOrAddInterface(pProvider, wszInterfaceName, iType, iPriority, szAddress));
    if (!entry)
        return;
    // Done for an entry found as well as for a new one, so an address announced again picks up a
    // changed server name before its query.
    entry->SetParser(this);
    entry->SetServerHostName(GetServerHostName());
    // Once a time is known, a new address only gets its entry; SendTimeQueries asks it later.
    if (!HasTime())
        entry->ResolveAndSendTimeQuery();
}

void CEarthTime::HandleLostLocalAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                        int iType, int iPriority, const char* szAddress)
{
    CTraceScope scope("ET::HNAL");
    m_interfaces.RemoveInterfaces(pProvider, wszInterfaceName, iType, iPriority, szAddress);
}
