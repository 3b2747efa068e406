// Web pages of a device's client streams (its media output streams): the
// list and the edit form, for administrators of the device.
#include <cstring>
#include <string>

#include "core/TraceScope.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLEscape.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/IMonitorChannel.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"

namespace {

// Both pages of this file leave through here as text/html, with the length counted in bytes of the
// finished text. The result tells whether the reply was sent, and the page functions hand it on as
// their own.
bool SendPage(CMessagingConnectionContext* pContext, const std::string& page, bool bSendBody)
{
    return pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

const char* BackLink(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext)
{
    // A link without a web user name goes back to videostreams.html; a named web user goes to
    // user_menu.
    return relay.GetWebUserName(pContext).empty() ? "videostreams.html" : "user_menu";
}

// iSelected is a zero-based channel, while the labels count from 1 and the first entry stands for
// a negative value. With iSelected 1 and iCount 3, the entry marked is szPrefix followed by 2. It
// sits at selectedIndex 2, from which the handler's "selectedIndex-1" gets 1 back. An iSelected of
// iCount or more marks no entry.
void AppendOptions(std::string& page, const char* szHandler, const char* szFirst, const char* szPrefix, int iCount,
                   int iSelected)
{
    // The handler goes into a single-quoted attribute and the labels into the page unescaped, so
    // callers must pass literals without single quotes or markup.
    page += std::string("<select onchange='") + szHandler + "'><option" + (iSelected < 0 ? " selected='true'" : "") +
            ">" + szFirst + "</option>";
    for (int n = 1; n <= iCount; ++n)
        page += std::string("<option") + (iSelected == n - 1 ? " selected='true'" : "") + ">" + szPrefix +
                std::to_string(n) + "</option>";
    page += "</select>";
}

}  // namespace

// This stands outside the unnamed namespace because the delete command of the client streams
// answers with it too. szText must not be null, since its length is taken with strlen.
bool SendPlainText(CMessagingConnectionContext* pContext, const char* szText, bool bSendBody)
{
    return pContext->SendHttpContent("text/plain", false, szText, static_cast<int64_t>(std::strlen(szText)),
                                     bSendBody);
}

// On false the refusal has already been sent, so a caller must send nothing more and reports the
// request as handled. On true, rules is filled, and so is pStatus if one was given; a null pStatus
// skips the status lookup. szUnknown is the caller's wording for a device whose records can't be
// read.
bool ReadClientStreamDevice(CMessagingProtocolManagement& relay, CMessagingProtocolManagement::SWebRequest& request,
                            int iDevice, const char* szUnknown, CCaptureDeviceRules& rules,
                            CCaptureDeviceStatus* pStatus)
{
    const char* szRefusal = nullptr;
    // The order matters: access is checked before any record is read, so a user without
    // administrative access gets "Not allowed" whether or not the rules could be found.
    if (iDevice < 1)
        szRefusal = "Invalid device identifier";
    else if (!relay.IsDeviceAccessAllowed(iDevice, request.pContext, AccessLevelAdministrative))
        szRefusal = "Not allowed";
    else if (!relay.GetDeviceRules(iDevice, rules) ||
             (pStatus != nullptr && !relay.GetDeviceStatus(iDevice, *pStatus)))
        szRefusal = szUnknown;
    if (szRefusal == nullptr)
        return true;
    SendPlainText(request.pContext, szRefusal, request.bSendBody);
    return false;
}

bool SendClientStreamsPage(CMessagingProtocolManagement& relay, CMessagingProtocolManagement::SWebRequest& request)
{
    CTraceScope trace("MPM::SCSP");
    // A missing device_id becomes -1, which ReadClientStreamDevice refuses as an invalid
    // identifier.
    const int iDevice = request.parameters.GetIntValue("device_id", -1);
    CCaptureDeviceRules rules;
    CCaptureDeviceStatus status;
    if (!ReadClientStreamDevice(relay, request, iDevice, "device not found", rules, &status))
        return true;
    const std::string id = std::to_string(iDevice);
    // The name is escaped once here, because the same text goes into both the title and the
    // heading.
    const std::string title = EscapedPageText(status.Name) + ": Client Streams";
    std::string page = "<html><head><title>" + title +
                       "</title><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/></head><body>"
                       "<h1><u>" +
                       title + "</u></h1><br/><br/><p><a href='" + BackLink(relay, request.pContext) +
                       "'>Main Menu</a></p><p><button type='button' onclick='window.location.reload();'>Refresh"
                       "</button></p>";
    // An empty list replaces only the table; the "Add stream" link below is written in both cases.
    if (rules.MediaStreams.OutputStreams.empty()) {
        page += "<P>No client streams found.</P>";
    } else {
        page += "<table border='1'><tr><th>Enable</th><th>Name</th><th>Address</th><th>Change</th><th>Delete</th>"
                "</tr>";
        for (size_t i = 0; i < rules.MediaStreams.OutputStreams.size(); ++i) {
            const SMediaOutputStream& stream = rules.MediaStreams.OutputStreams[i];
            // A stream is named by its position in the list, not by its name. The edit and delete
            // requests read the rules again and look up that position in what they find then.
            const std::string where = "?device_id=" + id + "&index=" + std::to_string(i);
            // The URL stands in double quotes inside a single-quoted onclick. It holds only fixed
            // text and decimal numbers, so it needs no escaping, unlike the name and the address.
            page += std::string("<tr><td>") + (stream.Enable ? "True" : "False") + "</td><td>" +
                    EscapedPageText(stream.Name) + "</td><td>" + EscapedPageText(stream.Address) +
                    "</td><td><button type='button' onclick='window.location=\"edit_client_stream" + where +
                    "\"'>Change</button></td><td><button type='button' onclick='window.location="
                    "\"delete_client_stream" +
                    where + "\"'>Delete</button></td></tr>";
        }
        page += "</table><br/><br/><p><a href='delete_all_client_streams?device_id=" + id + "'>Delete all</a></p>";
    }
    // The index one past the last stream means a new one. With two streams the link carries
    // index=2, and the edit page offers "Stream 3".
    page += "<p><a href='edit_client_stream?device_id=" + id +
            "&index=" + std::to_string(rules.MediaStreams.OutputStreams.size()) + "'>Add stream</a></p></body></html>";
    return SendPage(request.pContext, page, request.bSendBody);
}

// The form is filled either from a stored stream or with starting values for a new one. Nothing is
// changed here; the values take effect only when the form is posted to set_client_stream.
bool SendEditClientStreamPage(CMessagingProtocolManagement& relay,
                              CMessagingProtocolManagement::SWebRequest& request)
{
    CTraceScope trace("MPM::ECSP");
    const int iDevice = request.parameters.GetIntValue("device_id", -1);
    const int iIndex = request.parameters.GetIntValue("index", -1);
    CCaptureDeviceRules rules;
    CCaptureDeviceStatus status;
    if (!ReadClientStreamDevice(relay, request, iDevice, "device not found", rules, &status))
        return true;
    // The count is made signed so that it can be compared with iIndex, which is -1 when the
    // parameter is missing.
    const int iStreams = static_cast<int>(rules.MediaStreams.OutputStreams.size());
    SMediaOutputStream stream;
    // This is tested before the range check, which excludes the count itself. On an empty list
    // index 0 therefore opens a new stream.
    if (iIndex == iStreams) {
        stream.Enable = true;
        stream.Name = L"Stream " + std::to_wstring(iIndex + 1);
        stream.Address = L"rtsp://";
        // Channels are zero-based, so a new stream starts with "Camera 1" and "Microphone 1"
        // selected, provided the device has them.
        stream.VideoChannel = 0;
        stream.AudioChannel = 0;
    } else if (iIndex >= 0 && iIndex < iStreams) {
        stream = rules.MediaStreams.OutputStreams[static_cast<size_t>(iIndex)];
    } else {
        return SendPlainText(request.pContext, "Invalid stream index", request.bSendBody);
    }
    const std::string title = EscapedPageText(status.Name) + ": " + EscapedPageText(stream.Name);
    // The fields that a select changes get an id, by which its onchange handler addresses them.
    // The values are integers and need no escaping.
    auto hidden = [](const char* szName, bool bId, int iValue) {
        return std::string("<input type='hidden' name='") + szName + "'" +
               (bId ? std::string(" id='") + szName + "'" : std::string()) + " value='" + std::to_string(iValue) +
               "'/>";
    };
    const int iTransport = static_cast<int>(stream.TransportProtocol);
    // The selects below have no name, so the browser does not submit them. Their values travel in
    // the three hidden fields, which start with the stored settings and so return them unchanged
    // when a select is left alone. The field names must match those read by
    // HandleSetClientStreamPage.
    std::string page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" +
                       title + "</title></head><body><H1><u>" + title +
                       "</u></H1><br/><form name='input' action='set_client_stream' method='post'>" +
                       hidden("device_id", false, iDevice) + hidden("stream_index", false, iIndex) +
                       hidden("vid_ch_index", true, stream.VideoChannel) +
                       hidden("aud_ch_index", true, stream.AudioChannel) + hidden("trans_proto", true, iTransport) +
                       "<input type='checkbox' name='enable'" + (stream.Enable ? " checked" : "") +
                       ">Enable</input><br/><table>"
                       "<tr><th>Name:</th><td><input type='text' name='stream_name' value='" +
                       EscapedPageText(stream.Name) +
                       "'/></td></tr><tr><th>Address:</th><td><input type='text' name='stream_address' value='" +
                       EscapedPageText(stream.Address) + "'/></td></tr><tr><th>Video Channel:</th><td>";
    // "None" is at selectedIndex 0, so the handler stores -1 for it and 0 for "Camera 1".
    AppendOptions(page, "vid_ch_index.value=this.selectedIndex-1;", "None", "Camera ",
                  static_cast<int>(status.VideoChannels.size()), stream.VideoChannel);
    page += "</td></tr><tr><th>Audio Channel:</th><td>";
    AppendOptions(page, "aud_ch_index.value=this.selectedIndex-1;", "None", "Microphone ",
                  static_cast<int>(status.AudioChannels.size()), stream.AudioChannel);
    // There is no "None" entry here, so the index is stored as it is, without the subtraction used
    // for the channels.
    page += "</td></tr><tr><th>Transport</th><td><select onchange='trans_proto.value=this.selectedIndex;'>";
    // The order is part of the protocol between page and command: the position in this array is
    // the number kept in trans_proto and compared with TransportProtocol. Reordering the names
    // would change what each choice means.
    const char* const aszTransports[] = {"Any", "TCP", "UDP"};
    for (int i = 0; i < 3; ++i)
        page += std::string("<option") + (iTransport == i ? " selected='true'" : "") + ">" + aszTransports[i] +
                "</option>";
    // The stored password is not written back into the page.
    page += "</select></td></tr><tr><th>Username</th><td><input type='text' name='stream_username' value='" +
            EscapedPageText(stream.UserName) +
            "'/></td></tr><tr><th>Password</th><td><input type='password' name='stream_password'/></td></tr>"
            "</table><input type='submit' value='Apply'/></form></p><br/></body></html>";
    return SendPage(request.pContext, page, request.bSendBody);
}
