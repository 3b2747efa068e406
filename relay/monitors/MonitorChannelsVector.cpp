/*
 * Keeps a counted set of monitors and sends one message or packet to each of them, building the
 * shared frame once per send instead of once per monitor. It has no lock of its own, so calls on
 * one instance must not overlap.
 */
#include "relay/monitors/MonitorChannelsVector.h"

#include "core/TraceScope.h"
#include "messaging/SharedPacketFrame.h"
#include "streams/MonitorChannel.h"

CMonitorChannelsVector::~CMonitorChannelsVector()
{
    ReleaseAll();
}

void CMonitorChannelsVector::Insert(CMonitorChannel* pChannel)
{
    CTraceScope trace("MVC::Ins");
    pChannel->AddRef();
    m_channels.push_back(pChannel);
}

int CMonitorChannelsVector::SendMessageToMonitors(const void* pData, int iLength, int iFlags)
{
    CTraceScope trace("MCV::SMTM");
    int iSent = 0;
    // Deflated once, shared by every monitor's link.
    CSharedMessageFrame frame(pData, iLength);
    for (CMonitorChannel* pChannel : m_channels)
        if (pChannel->SendMessageToMonitor(frame, iFlags))
            ++iSent;
    return iSent;
}

void CMonitorChannelsVector::SendDataPacketToMonitors(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("MCV::SDPTM");
    CSharedPacketFrame frame(pPacket);
    for (CMonitorChannel* pChannel : m_channels)
        pChannel->SendDataPacketToMonitor(pPacket, &frame);
}

void CMonitorChannelsVector::ReleaseAll()
{
    CTraceScope trace("MCV::RelAl");
    std::vector<CMonitorChannel*> channels;
    // The member is emptied before the first Release, so a second call, such as the destructor's
    // after an explicit one, finds nothing to release.
    channels.swap(m_channels);
    for (CMonitorChannel* pChannel : channels)
        pChannel->Release();
}
