#pragma once
// What the login tests share: a relay core serving on loopback with its
// access tables loaded from text, and the links it holds.
#include <set>
#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessPermissionTables.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/tests/RelayTestSupport.h"
#include "streams/CaptureDeviceChannel.h"

namespace login_test {

using CRelay = CRunningRelay<>;

// The tables from the children of cvn:AccessPermissionTables.
template <class TRelay>
inline bool LoadTables(TRelay& relay, const std::string& children)
{
    std::string uri;
    const std::wstring wide = GetSystemXMLNamespaceURI();
    uri.assign(wide.begin(), wide.end());
    const std::string text = "<cvn:AccessPermissionTables xmlns:cvn=\"" + uri + "\">" + children +
                             "</cvn:AccessPermissionTables>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.c_str(), static_cast<int32_t>(text.size()));
    return root.IsValid() && relay->GetAccessPermissionTables()->ReadXML(root);
}

// admin (Administrative) and viewer (Passive) with plain passwords.
inline constexpr char kWebUsersTables[] =
    "<cvn:UserPasswordTable>"
    "<cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:Password=\"root\"/>"
    "<cvn:UserPasswordEntry cvn:UserName=\"viewer\" cvn:Password=\"secret\"/>"
    "</cvn:UserPasswordTable>"
    "<cvn:DefaultUserAccessPermissionsTable>"
    "<cvn:AccessPermissionEntry cvn:UserName=\"admin\" cvn:DeviceAccessLevel=\"Administrative\"/>"
    "<cvn:AccessPermissionEntry cvn:UserName=\"viewer\" cvn:DeviceAccessLevel=\"Passive\"/>"
    "</cvn:DefaultUserAccessPermissionsTable>";

// Tables that let every device in, and the one user.
inline std::string OpenDevicesAndUserTables(const std::string& user, const std::string& password)
{
    return "<cvn:AllowUnlistedDevices>true</cvn:AllowUnlistedDevices><cvn:UserPasswordTable>"
           "<cvn:UserPasswordEntry cvn:UserName=\"" +
           user + "\" cvn:Password=\"" + password + "\"/></cvn:UserPasswordTable>";
}

// The links of the set that are not in the known set, with a reference;
// the newest first found.
inline CMessagingConnectionContext* NewLink(CRelay& relay, std::set<int32_t>& known,
                                            CStickyPtr<CMessagingConnectionContext>& holder)
{
    holder.ReleaseHeld();
    relay_test::WaitFor([&] {
        CMessagingContextsVector snapshot(*relay->GetConnectionsSet());
        for (CMessagingConnectionContext* pContext : snapshot.Contexts()) {
            if (known.insert(pContext->GetSerialId()).second) {
                holder.Assign(pContext);
                return true;
            }
        }
        return false;
    });
    return holder.Get();
}

template <class TRelay>
bool WaitDevice(TRelay& relay, int32_t iDeviceID, bool bPresent, int iMilliseconds = 3000)
{
    return relay_test::WaitFor(
        [&] { return relay->GetCaptureDeviceChannelsMap()->HasDevice(iDeviceID) == bPresent; }, iMilliseconds);
}

template <class TRelay>
bool WaitLog(TRelay& relay, const std::string& text, int iCount = 1, int iMilliseconds = 3000)
{
    return relay_test::WaitFor([&] { return relay.Logger().CountStartingWith(text) >= iCount; }, iMilliseconds);
}

inline int ConnectionsOf(CRelay& relay, int32_t iDeviceID)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (relay->GetCaptureDeviceChannelsMap()->FindDevice(iDeviceID, channel) == nullptr)
        return -1;
    return static_cast<int>(channel->Connections().Copy().size());
}

}  // namespace login_test
