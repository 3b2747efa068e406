/*
 * Keeps one monitor's link, its logged-in users and its call devices behind a single lock, and
 * sends text and media over that link. Each sender takes a counted reference to the connection
 * context under m_lock and uses it after the lock is released, so the link can be replaced or
 * detached while a send is running. Access questions match the stored user names against the
 * caller's permission tables, and the best-placed user decides. The monitor id and the drop
 * counter are atomics and need no lock.
 */
#include "streams/MonitorChannel.h"

#include <algorithm>
#include <utility>

#include "core/MutualExclusionLock.h"
#include "messaging/MediaPacketLink.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/SharedPacketFrame.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/RelayDeviceServices.h"

CMonitorChannel::~CMonitorChannel()
{
    // No lock is taken, since no other thread may still use an object that is being destroyed.
    if (m_pContext != nullptr)
        m_pContext->Release();
}

// Drops the link only if it is still the current one. When link A has been replaced by link B, a
// late detach for A finds B stored and leaves it alone.
void CMonitorChannel::DetachConnectionContext(CMessagingConnectionContext* pContext)
{
    CMessagingConnectionContext* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (pContext == nullptr || pContext != m_pContext)
            return;
        pOld = std::exchange(m_pContext, nullptr);
    }
    // Released outside m_lock, so that whatever the last release sets off does not run under it.
    // pOld cannot be null here, as it equals the non-null pContext.
    pOld->Release();
}

bool CMonitorChannel::HasIdentification()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return !m_identifications.empty();
}

void CMonitorChannel::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    // The new reference comes first, so setting the link already held does not let its count fall
    // to zero in between. Null is allowed and leaves the channel without a link.
    if (pContext != nullptr)
        pContext->AddRef();
    CMessagingConnectionContext* pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pOld = std::exchange(m_pContext, pContext);
    }
    if (pOld != nullptr)
        pOld->Release();
}

CMessagingConnectionContext* CMonitorChannel::GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& holder)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The holder takes its reference while m_lock keeps the channel's own one in place; after that
    // the caller can use the link without the lock.
    holder.Assign(m_pContext);
    return holder.Get();
}

bool CMonitorChannel::IsConnectedToDevice(CCaptureDeviceChannel* pDevice)
{
    if (pDevice == nullptr)
        return false;
    // The lock is held through the device's search, so the context cannot be swapped or released
    // by this channel meanwhile.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_pContext != nullptr && pDevice->FindConnection(m_pContext);
}

bool CMonitorChannel::SendMessageToMonitor(const void* pData, int iLength, int iFlags)
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (GetConnectionContext(context) == nullptr)
        return false;
    // Sent without m_lock, so a slow send does not hold up logins or access checks on this
    // channel.
    return context->SendData(pData, iLength, nullptr, iFlags);
}

bool CMonitorChannel::SendMessageToMonitor(CSharedMessageFrame& frame, int iFlags)
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (GetConnectionContext(context) == nullptr)
        return false;
    return context->SendSharedMessageFrame(frame, iFlags);
}

bool CMonitorChannel::SendDataPacketToMonitor(SBinaryPacketFields* pPacket, CSharedPacketFrame* pFrame)
{
    // A shared frame must be the one built around this packet, because pPacket is passed as the
    // completion target along with the frame.
    if (pPacket == nullptr || (pFrame != nullptr && pFrame->Packet() != pPacket))
        return false;
    CStickyPtr<CMessagingConnectionContext> context;
    // Both holders have to live until the send returns, as pLink is a bare pointer.
    CStickyPtr<CMessagingConnectionContext> sending;
    CMessagingConnectionContext* pLink = nullptr;
    if (GetConnectionContext(context) != nullptr)
        pLink = context->GetSendingConnection(sending);
    // Media go out without waiting: a link that cannot take them now
    // loses them.
    if (pLink != nullptr && pLink->CanSendFileData())
        return pFrame != nullptr ? pLink->SendSharedPacketFrame(*pFrame, pPacket)
                                 : pLink->SendPacketWithHandler(pPacket, pPacket);
    // Having no link and having a busy link both end here. The completion runs on the calling
    // thread before this method returns, with 0 bytes and the drop code.
    ++m_iDroppedPackets;
    pPacket->OnTransported(pPacket->m_pBuffer, 0, kDroppedPacket);
    return false;
}

bool CMonitorChannel::CanSendFileData()
{
    CStickyPtr<CMessagingConnectionContext> context;
    if (GetConnectionContext(context) == nullptr)
        return false;
    // The answer holds only for this moment; SendDataPacketToMonitor makes its own test before it
    // sends.
    return context->CanSendFileData();
}

void CMonitorChannel::AddIdentification(const CMonitorIdentification& identification)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Any login lifts the logged-out mark, even one whose identification is already held. That
    // identification is not stored twice, so the count is of distinct logins.
    m_bLoggedOut = false;
    const bool bKnown = std::any_of(m_identifications.begin(), m_identifications.end(),
                                    [&](const CMonitorIdentification& known) { return known.Equals(identification); });
    if (!bKnown)
        m_identifications.push_back(identification);
}

void CMonitorChannel::Logout()
{
    // Users and mark change under one lock, so no other thread sees the users gone with the mark
    // still unset.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_identifications.clear();
    m_bLoggedOut = true;
}

void CMonitorChannel::ClearIdentifications()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_identifications.clear();
}

bool CMonitorChannel::RemoveIdentification(const CMonitorIdentification& identification)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return std::erase_if(m_identifications, [&](const CMonitorIdentification& known) {
               return known.Equals(identification);
           }) != 0;
}

void CMonitorChannel::ClearLoggedOut()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_bLoggedOut = false;
}

bool CMonitorChannel::IsLoggedOut()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_bLoggedOut;
}

int CMonitorChannel::GetIdentificationsCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return static_cast<int>(m_identifications.size());
}

bool CMonitorChannel::FindUserByName(const std::wstring& userName)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return std::any_of(m_identifications.begin(), m_identifications.end(),
                       [&](const CMonitorIdentification& known) { return known.m_userName == userName; });
}

bool CMonitorChannel::GetSessionMonitorIdentification(CMonitorIdentification& identification)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    for (const CMonitorIdentification& known : m_identifications) {
        if (!known.m_userName.empty()) {
            // Only the name and password are written; other fields of the caller's record keep
            // their values, and without a match nothing is touched.
            identification.m_userName = known.m_userName;
            identification.m_password = known.m_password;
            return true;
        }
    }
    return false;
}

// Starts from AccessLevelForbidden, which is therefore the answer when there are no users. Taking
// the maximum relies on AccessLevel being ordered from less to more access.
AccessLevel CMonitorChannel::HighestUserLevel(int32_t iDeviceID, const CAccessPermissionTables& tables) const
{
    AccessLevel highest = AccessLevelForbidden;
    for (const CMonitorIdentification& known : m_identifications)
        highest = std::max(highest, tables.GetUserDeviceAccessLevel(known.m_userName, iDeviceID));
    return highest;
}

bool CMonitorChannel::IsDeviceAccessLevelSufficient(int32_t iDeviceID, const CAccessPermissionTables& tables,
                                                    AccessLevel required)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // A link this side opened goes to a server the operator configured;
    // that server never logs in here.
    if (m_pContext != nullptr && !m_pContext->CountsAsAccepted())
        return true;
    if (m_identifications.empty()) {
        // Without identifications only unlisted users may get past level 1.
        const AccessLevel level =
            tables.GetAllowUnlistedUsers() ? tables.GetDeviceDefaultAccessLevel(iDeviceID) : AccessLevelForbidden;
        return IsAccessLevelSufficient(level, required);
    }
    // One user with enough access is enough for the whole channel. Once anybody is logged in, the
    // default for unlisted users no longer counts here.
    return std::any_of(m_identifications.begin(), m_identifications.end(), [&](const CMonitorIdentification& known) {
        return IsAccessLevelSufficient(tables.GetUserDeviceAccessLevel(known.m_userName, iDeviceID), required);
    });
}

AccessLevel CMonitorChannel::GetDeviceAccessLevel(int32_t iDeviceID, const CAccessPermissionTables& tables)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // With no users and unlisted users not allowed, the call below has nothing to loop over and
    // yields AccessLevelForbidden. The direction of the link plays no part here.
    if (m_identifications.empty() && tables.GetAllowUnlistedUsers())
        return tables.GetDeviceDefaultAccessLevel(iDeviceID);
    return HighestUserLevel(iDeviceID, tables);
}

// Asks for each user's default rather than a level for one device. Without users the result is
// AccessLevelForbidden, whether or not unlisted users are allowed.
AccessLevel CMonitorChannel::GetDefaultAccessLevel(const CAccessPermissionTables& tables)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    AccessLevel highest = AccessLevelForbidden;
    for (const CMonitorIdentification& known : m_identifications)
        highest = std::max(highest, tables.GetUserDefaultAccessLevel(known.m_userName));
    return highest;
}

void CMonitorChannel::AddCallDevice(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_callDevices.insert(iDeviceID);
}

void CMonitorChannel::RemoveCallDevice(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_callDevices.erase(iDeviceID);
}

bool CMonitorChannel::HasCallDevice(int32_t iDeviceID)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_callDevices.count(iDeviceID) != 0;
}

void CMonitorChannel::DetachAllDevices(IRelayDeviceServices* pRelay)
{
    std::set<int32_t> devices;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // The commands are sent from a copy, so the relay is called without m_lock and changes to
        // m_callDevices cannot upset the loop. The set itself is not emptied here.
        devices = m_callDevices;
    }
    if (pRelay == nullptr)
        return;
    for (int32_t iDeviceID : devices) {
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandCallRequest;
        command.m_iDeviceID = iDeviceID;
        // A call request with the flag off ends the call. Calls with devices 3 and 8 give two such
        // commands.
        command.m_bEnable = false;
        pRelay->SendDeviceCommand(command);
    }
}
