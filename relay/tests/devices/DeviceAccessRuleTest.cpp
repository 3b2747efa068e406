/*
 * Checks that the access level the relay computes for a link on a device agrees with the yes or no
 * answers given by the relay and by the link itself. The permission tables are filled once, then
 * four kinds of link are taken in turn: outgoing, anonymous, with an empty monitor channel, and
 * with alice's. Each is tried on devices 5 and 6, with unlisted users refused and allowed, against
 * every required level. A link is unhooked from its channel and closed before the next one is
 * made.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/AutoDeleteObject.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/ConnectionProtocolManagement.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/MonitorChannel.h"
#include "testing/MemoryConnection.h"

namespace device_access_rule_test {

namespace {

// The one link the connection makes on the relay, with a reference.
CMessagingConnectionContext* MakeLink(CRunningRelay<>& relay, CMemoryConnection& connection, bool bIncoming,
                                      CStickyPtr<CMessagingConnectionContext>& holder)
{
    // The event depends on who opened the link: an incoming one starts as connected, an outgoing
    // one as a requested context.
    relay->ManageConnectionProtocol(bIncoming, "127.0.0.1", "127.0.0.1", 4000, "127.0.0.1", 12654, &connection,
                                    bIncoming ? CONNECTION_EVENT_CONNECTED : CONNECTION_EVENT_CONTEXT_REQUESTED,
                                    &relay.Provider());
    CMessagingContextsVector snapshot(*relay->GetConnectionsSet());
    // Emptied first, so that the result is null when no context belongs to this connection, which
    // the caller asserts on.
    holder.ReleaseHeld();
    for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
        if (pContext->IsConnectedTo(&connection))
            holder.Assign(pContext);
    }
    return holder.Get();
}

TEST(DeviceAccessRule, AllowedExactlyWhenTheLinksLevelReaches)
{
    // One connection per link; they outlive the relay.
    CMemoryConnection connections[4];
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
    // Device 5's default entry, the general default and alice's entry all hold different levels,
    // so a wrong result shows which table it came from.
    tables.SetDefaultDeviceAccessLevel(AccessLevelAware);
    tables.GrowDefaultDeviceAccessTable();
    tables.SetDefaultDeviceAccessEntry(0, 5, AccessLevelPassive);  // device 6 has no entry
    tables.GrowUserDeviceAccessTable();
    tables.SetUserDeviceAccessEntry(0, L"alice", 5, AccessLevelActive);

    enum EChannel { NoChannel, ChannelWithoutUsers, ChannelWithUser };
    struct SLink {
        const char* szName;
        bool bIncoming;
        EChannel channel;
    } links[] = {
        {"outgoing", false, NoChannel},
        {"incoming, anonymous", true, NoChannel},
        {"incoming, channel without users", true, ChannelWithoutUsers},
        {"incoming, channel of alice", true, ChannelWithUser},
    };
    // The bound has to match both links and connections; a further kind of link needs all three
    // changed.
    for (size_t i = 0; i < 4; ++i) {
        const SLink& l = links[i];
        CMemoryConnection& connection = connections[i];
        CStickyPtr<CMessagingConnectionContext> link;
        ASSERT_NE(MakeLink(relay, connection, l.bIncoming, link), nullptr) << l.szName;
        CMonitorChannel* pChannel = nullptr;
        if (l.channel != NoChannel) {
            pChannel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
            // The test's own reference, given back by Release at the end of the round.
            pChannel->AddRef();
            pChannel->SetConnectionContext(link.Get());
            if (l.channel == ChannelWithUser) {
                CMonitorIdentification alice;
                alice.m_userName = L"alice";
                pChannel->AddIdentification(alice);
            }
            link->SetMonitorChannel(pChannel);
        }
        for (const bool bUnlisted : {false, true}) {
            tables.SetAllowUnlistedUsers(bUnlisted);
            for (const int32_t iDeviceID : {5, 6}) {
                // What each kind of link holds.
                AccessLevel expected = AccessLevelAdministrative;
                // Outgoing links keep Administrative whatever the tables say. Alice's level is
                // read from the table, so the unlisted setting must not alter it. A channel
                // without users counts as anonymous: Forbidden while unlisted users are refused,
                // otherwise Passive on device 5 from its entry and Aware on device 6 from the
                // general default.
                if (l.bIncoming && l.channel == ChannelWithUser)
                    expected = tables.GetUserDeviceAccessLevel(L"alice", iDeviceID);
                else if (l.bIncoming)
                    expected = !bUnlisted ? AccessLevelForbidden : iDeviceID == 5 ? AccessLevelPassive : AccessLevelAware;
                SCOPED_TRACE(std::string(l.szName) + (bUnlisted ? ", unlisted users" : ", listed users only") +
                             ", device " + std::to_string(iDeviceID));
                const AccessLevel level = relay->GetDeviceAccessLevelForContext(iDeviceID, link.Get());
                EXPECT_EQ(level, expected);
                // Relies on the enumerators rising from Forbidden to Administrative. A link held
                // at Forbidden passes just the first step, an Administrative one passes them all.
                for (int iRequired = AccessLevelForbidden; iRequired <= AccessLevelAdministrative; ++iRequired) {
                    EXPECT_EQ(relay->IsDeviceAccessAllowed(iDeviceID, link.Get(), static_cast<AccessLevel>(iRequired)),
                              level >= iRequired)
                        << "level " << iRequired;
                    EXPECT_EQ(link->HasDeviceAccess(iDeviceID, static_cast<AccessLevel>(iRequired)), level >= iRequired);
                }
            }
        }
        // Both directions are cleared before the reference is released and the link closed, so
        // neither keeps a pointer to the other.
        link->SetMonitorChannel(nullptr);
        if (pChannel != nullptr) {
            pChannel->SetConnectionContext(nullptr);
            pChannel->Release();
        }
        relay->ManageConnectionProtocol(l.bIncoming, "127.0.0.1", "127.0.0.1", 4000, "127.0.0.1", 12654, &connection,
                                        CONNECTION_EVENT_CLOSED, &relay.Provider());
    }
    // Alice's expected levels came from the table itself, so this pins one to a fixed value and
    // shows that the checks left her entry alone.
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(L"alice", 5), AccessLevelActive);
}

}  // namespace

}  // namespace device_access_rule_test
