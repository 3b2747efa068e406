// Web device pages: the devices list, anonymous or as the user's menu,
// with its logout button and the page of the reserved logout identification.
#include <string>

#include "core/TraceScope.h"
#include "core/text/http/URLEncoding.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLEscape.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/history/LastDeviceLocations.h"
#include "records/messages/DevicesSummaryMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"
#include "relay/web/WebSessionTexts.h"
#include "streams/MonitorChannel.h"

// Takes its argument by value, so the escaping works on a private copy and the caller's text stays
// unescaped for other uses.
std::string EscapedPageText(std::string utf8)
{
    XMLEscapeBytesInPlace(utf8);
    return utf8;
}

// Converts first and escapes second, as the escaping works on bytes. The other page sources use
// this overload for device and channel names.
std::string EscapedPageText(const std::wstring& text)
{
    return EscapedPageText(MakeUTF8String(text));
}

namespace {

// A browser presents a pair written into an address only when challenged,
// and the session cookie (or its kept credentials) logs the page in without
// one: the logout page ends the session and empties the cookie instead.
constexpr char kChangeUserScript[] =
    "<script type='text/javascript'>function changeuser(){window.location='/userlogout';}</script>";

}  // namespace

// Accepts letters, digits and the punctuation of a host with a port, such as "relay-1:8080" or a
// bracketed IPv6 literal. A quote, "/", "@" or "<" fails the test, as does a byte above 127. Empty
// text passes, because no character fails.
bool IsPlainHostText(const std::string& host)
{
    // Read as unsigned, so bytes above 127 compare as large values and not as negative ones.
    for (unsigned char ch : host) {
        const bool bAllowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                              ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']';
        if (!bAllowed)
            return false;
    }
    return true;
}

// The anonymous list. It asks for no login, even if the connection has a user.
bool CMessagingProtocolManagement::SendVideoStreamsRoute(SWebRequest& request, const SWebRoute&)
{
    return SendDevicesPage(request.pContext, false, request.bSendBody);
}

// The same list as the user's menu, which requires a login.
bool CMessagingProtocolManagement::SendUserMenuRoute(SWebRequest& request, const SWebRoute&)
{
    return SendDevicesPage(request.pContext, true, request.bSendBody);
}

// Builds one page in three variants: the plain list, the user's menu, and the logout page shown
// instead of the menu. The variant fixes the link suffixes first; the device loop then appends
// them without asking again who is logged in.
bool CMessagingProtocolManagement::SendDevicesPage(CMessagingConnectionContext* pContext, bool bUserMenu,
                                                   bool bSendBody)
{
    CTraceScope trace("MPM::SDP");
    std::wstring product = GetApplicationIdentity().productName;
    const std::string name = product.empty() ? std::string("CVN") : EscapedPageText(product);
    std::string page = "<html><head><title>" + name +
                       " Video Streams</title><meta http-equiv='Content-Type' content='text/html; "
                       "charset=UTF-8'/></head><body><H1><u>" +
                       name + " Devices</u></H1><P><BR/>";
    // Both suffixes stay empty on the anonymous page, so its links name no user.
    std::string streamSuffix;
    std::string otherSuffix;
    if (bUserMenu) {
        CStickyPtr<IMonitorChannel> holder;
        // The cast yields null both for a missing channel and for one of another type, so one null
        // test covers the two. The raw pointer was obtained through holder and is used only while
        // holder is in scope.
        auto* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder));
        // Tested before the identification is asked for, so a logged-out channel gets the logout
        // page and not the menu.
        if (pChannel != nullptr && pChannel->IsLoggedOut()) {
            // The Host goes into an address: only a host with its port.
            const char* szHost = pContext->GetHttpHost();
            // The header may be absent, and a std::string must not be built from a null pointer.
            std::string host = szHost != nullptr ? szHost : "";
            if (!IsPlainHostText(host))
                host.clear();
            // The host is inserted without escaping, which is why it had to pass the character
            // test first. The browser follows the refresh after two seconds.
            const std::string logout = "<html><head><title>Logout</title><meta http-equiv='refresh' "
                                       "content='2;url=http://byebye:nopass1@" +
                                       host +
                                       "/videostreams.html' /></head><body><H1>Logout successful!</H1></body></html>";
            return pContext->SendHttpContent("text/html", false, logout.data(), static_cast<int64_t>(logout.size()),
                                             bSendBody);
        }
        CMonitorIdentification identification;
        // Without a known user the menu cannot be built. The page text gathered so far is dropped
        // and the reply is a login request.
        if (pChannel == nullptr || !pChannel->GetSessionMonitorIdentification(identification))
            return RequestAuthentication(pContext);
        // Links name the user but never carry a password: the session
        // cookie logs the pages they open in.
        std::string user = MakeUTF8String(identification.m_userName);
        URLEncodeInPlace(user);
        // Stream addresses have no query yet, so this suffix opens one with "?". The map link
        // already carries device_id, so the other suffix continues with "&".
        streamSuffix = "?username=" + user;
        otherSuffix = "&username=" + user;
        // URL encoding served the address; this step serves the HTML attribute around it.
        // "&username=ann" is written as "&amp;username=ann", which the browser turns back before
        // it follows the link.
        XMLEscapeBytesInPlace(streamSuffix);
        XMLEscapeBytesInPlace(otherSuffix);
        page += "You are logged in as " + EscapedPageText(identification.m_userName) +
                ".&nbsp;&nbsp;<button type='button' onclick='changeuser()''>Logout</button><br/><br/>" +
                kChangeUserScript;
    } else {
        page += "You are not logged in.&nbsp;&nbsp;<button type='button' onclick='window.location=\"user_menu\"'>"
                "Login</button><br/><br/>";
    }
    page += "<p><button type='button' onclick='window.location.reload();'>Refresh</button></p><br/>";
    SDevicesSummaryMessage summary;
    // Without a device map the summary stays empty and the page says that no devices were found.
    if (m_pDevices)
        m_pDevices->FillDevicesSummary(summary, pContext, m_pAccessTables.get());
    if (summary.m_devices.empty()) {
        page += "<p>No devices found.</p><br/>";
    } else {
        page += "<UL>";
        for (const SCaptureDeviceSummary& device : summary.m_devices) {
            const std::string id = std::to_string(device.DeviceID);
            page += "<LI>" + EscapedPageText(device.Name) + "<UL>";
            CCaptureDeviceStatus status;
            // A failed lookup does not hide the device: its camera links come from the summary,
            // and just the links with sound are left out.
            const bool bStatus = GetDeviceStatus(device.DeviceID, status);
            for (const SSummaryChannel& video : device.VideoChannels) {
                // Channel indexes count from 0, the numbers in addresses and default names from 1.
                // Index 0 of device 5 becomes "/stream/device_5_camera_1.html" with the default
                // name "Camera 1".
                const std::string camera = std::to_string(video.Index + 1);
                const std::string videoName =
                    video.Name.empty() ? "Camera " + camera : EscapedPageText(video.Name);
                page += "<LI><a href=\"/stream/device_" + id + "_camera_" + camera + ".html" + streamSuffix + "\">" +
                        videoName + "</a></LI>";
                // A failed status lookup gives -1 here, so the test below stops before it reads
                // the unfilled status.
                const int32_t iAudio = bStatus ? status.GetVideoChannelAudioChannel(video.Index) : -1;
                // Skips only the second link of this camera; the one without sound is already on
                // the page.
                if (iAudio < 0 || !status.IsAudioChannelEnabled(iAudio))
                    continue;
                const std::string mic = std::to_string(iAudio + 1);
                const std::wstring& audioName = status.AudioChannels[static_cast<size_t>(iAudio)].Name;
                page += "<LI><a href=\"/stream/device_" + id + "_camera_" + camera + "_mic_" + mic + ".html" +
                        streamSuffix + "\">" + videoName + " + " +
                        (audioName.empty() ? "Mic " + mic : EscapedPageText(audioName)) + "</a></LI>";
            }
            SDeviceLocation location;
            // The link appears only for a device with a stored location; location itself is not
            // used further.
            if (m_pDeviceLocations && m_pDeviceLocations->GetDeviceLocation(device.DeviceID, location))
                page += "<LI><a href='map?device_id=" + id + otherSuffix + "'>Location</a></LI>";
            // Asked per device, so a user may see this link on some devices and not on others.
            if (IsDeviceAccessAllowed(device.DeviceID, pContext, AccessLevelAdministrative))
                page += "<LI><a href='client_streams?device_id=" + id + "'>Client Streams</a></LI>";
            page += "</UL></LI><br/>";
        }
        page += "</UL>";
    }
    page += "</body></html>";
    return pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}
