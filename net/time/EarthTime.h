#pragma once
// The global time client: one SNTP request per local interface entry to
// the configured server on UDP port 123, and a report of what each valid
// answer gives: the server's midpoint with the matching local time, and
// the server's time in Unix seconds. No clock discipline, no filtering.
// Create it as AutoDeleteThreadObjectImpl<CEarthTime>.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/MutualExclusion.h"
#include "net/PacketParser.h"
#include "net/interfaces/NetworkAddressChangesListener.h"
#include "net/time/ETInterfacesVector.h"

class IGlobalTimeProbe;
class ITimestampSyncProbe;
class IXMLLogger;

// A public pool; the owner points it elsewhere (tests at loopback).
constexpr char kDefaultNtpServerHostName[] = "pool.ntp.org";

class CEarthTime : public IPacketParser, public INetworkAddressChangesListener {
public:
    CEarthTime();
    ~CEarthTime() override;
    CEarthTime(const CEarthTime&) = delete;
    CEarthTime& operator=(const CEarthTime&) = delete;

    // Takes a reference to the logger; null is allowed.
    void SetLogger(IXMLLogger* pLogger);
    // Not counted; set before the first query.
    void SetTimestampProbe(ITimestampSyncProbe* pProbe) { m_pTimestampProbe = pProbe; }
    void SetGlobalTimeProbe(IGlobalTimeProbe* pProbe) { m_pGlobalTimeProbe = pProbe; }
    // Entries made later use it.
    void SetServerHostName(const char* szHostName);
    std::string GetServerHostName();

    // The last valid answer's pair, read together; false before the first.
    bool GetMidpoints(uint64_t* pullServerMidpoint, int64_t* pllLocalMidpoint);
    bool HasTime() const { return m_bHasTime.load(std::memory_order_acquire); }

    void SendTimeQueries();
    CETInterfacesVector& GetInterfaces() { return m_interfaces; }

    // IPacketParser
    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSenderAddress,
                    int iSenderPort, const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacket(uint8_t** ppBuffer, int* piSize) override;

    // INetworkAddressChangesListener
    void Disconnect() override;
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                                 int iPriority, const char* szAddress) override;
    void HandleLostLocalAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, int iType,
                                int iPriority, const char* szAddress) override;

private:
    IXMLLogger* GetLogger();

    CETInterfacesVector m_interfaces;
    CMutualExclusion m_lock;  // the logger, the server name and the time pair
    IXMLLogger* m_pLogger = nullptr;  // counted
    ITimestampSyncProbe* m_pTimestampProbe = nullptr;
    IGlobalTimeProbe* m_pGlobalTimeProbe = nullptr;
    uint64_t m_ullServerMidpoint = 0;
    int64_t m_llLocalMidpoint = 0;
    std::string m_serverHostName = kDefaultNtpServerHostName;
    std::atomic<bool> m_bHasTime{false};
};
