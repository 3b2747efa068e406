// The web map page: the map service's script draws the devices the
// locations query lists, polled every second. Without the script (offline,
// or its host unreachable) the page lists the positions in text and keeps
// polling.
#include <string>

#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/text/http/URLEncoding.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLEscape.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"

namespace {

// %1$s the map script's address, %2$d the device, %3$s the locations
// address, %4$s the back link.
constexpr char kMapPage[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n<head>\r\n"
    "<meta name=\"viewport\" content=\"initial-scale=1.0, user-scalable=no\" />\r\n"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"/>\r\n"
    "<title>Device Locations</title>\r\n"
    "<style type=\"text/css\">html { height: 100% } body { height: 100%; margin: 0px; padding: 0px } "
    "#map_canvas { height: 100% }</style>\r\n"
    "<script type=\"text/javascript\" src=\"%1$s?sensor=true\"></script>\r\n"
    "<script type=\"text/javascript\">\r\n"
    "var map = null;\r\nvar devices = new Array();\r\nvar deviceCount = 0;\r\nvar request = null;\r\n"
    "var iSessionDeviceID = %2$d;\r\n"
    "function CreateXMLHttpRequest() {\r\n"
    "  if (window.XMLHttpRequest) return new XMLHttpRequest();\r\n"
    "  var names = [\"Msxml2.XMLHTTP.6.0\", \"Msxml2.XMLHTTP.3.0\", \"Msxml2.XMLHTTP\"];\r\n"
    "  for (var i = 0; i < names.length; i++) { try { return new ActiveXObject(names[i]); } catch (e) {} }\r\n"
    "  throw new Error(\"This browser does not support XMLHttpRequest.\");\r\n}\r\n"
    "function InitMap(lat, lng) {\r\n"
    "  var options = { zoom: 13, center: new google.maps.LatLng(lat, lng), "
    "mapTypeId: google.maps.MapTypeId.ROADMAP };\r\n"
    "  map = new google.maps.Map(document.getElementById(\"map_canvas\"), options);\r\n}\r\n"
    "function ShowLocationText(devid, devname, lat, lng) {\r\n"
    "  var line = document.getElementById(\"location_\" + devid);\r\n"
    "  if (line == null) {\r\n"
    "    line = document.createElement(\"li\");\r\n    line.id = \"location_\" + devid;\r\n"
    "    document.getElementById(\"location_list\").appendChild(line);\r\n  }\r\n"
    "  line.textContent = devname + \": \" + lat + \", \" + lng;\r\n}\r\n"
    "function SetLocation(devid, devname, lat, lng, locindex, locname) {\r\n"
    "  if (typeof google == \"undefined\" || !google.maps) {\r\n"
    "    ShowLocationText(devid, devname, lat, lng);\r\n    return;\r\n  }\r\n"
    "  if (map == null) InitMap(lat, lng);\r\n"
    "  var position = new google.maps.LatLng(lat, lng);\r\n"
    "  for (var i = 0; i < deviceCount; i++) {\r\n"
    "    if (devices[i].id == devid) {\r\n"
    "      devices[i].marker.setPosition(position);\r\n"
    "      if (iSessionDeviceID > 0) map.setCenter(position);\r\n"
    "      return;\r\n    }\r\n  }\r\n"
    "  var marker = new google.maps.Marker({ position: position, map: map, title: devname });\r\n"
    "  devices[deviceCount++] = { id: devid, marker: marker };\r\n"
    "  if (deviceCount == 1) map.setCenter(position);\r\n}\r\n"
    "function Children(node, name) {\r\n"
    "  var found = node.getElementsByTagName(\"cvn:\" + name);\r\n"
    "  if (found.length == 0 && node.getElementsByTagNameNS) found = node.getElementsByTagNameNS(\"*\", name);\r\n"
    "  return found;\r\n}\r\n"
    "function Attribute(node, name) {\r\n"
    "  var value = node.getAttribute(\"cvn:\" + name);\r\n"
    "  if (value == null && node.getAttributeNS) {\r\n"
    "    for (var i = 0; i < node.attributes.length; i++)\r\n"
    "      if (node.attributes[i].localName == name) return node.attributes[i].value;\r\n  }\r\n"
    "  return value;\r\n}\r\n"
    "function HandleXMLFromServer(xml) {\r\n"
    "  var message = Children(xml, \"Message\");\r\n"
    "  if (message.length == 0) { alert(\"No message tag!\"); return; }\r\n"
    "  var summary = Children(message[0], \"LocationsSummary\");\r\n"
    "  if (summary.length == 0) { alert(\"No summary tag!\"); return; }\r\n"
    "  var locations = Children(summary[0], \"DeviceLocations\");\r\n"
    "  if (locations.length == 0) { alert(\"No locations node!\"); return; }\r\n"
    "  var entries = Children(locations[0], \"DeviceLocation\");\r\n"
    "  for (var i = 0; i < entries.length; i++) {\r\n"
    "    var id = parseInt(Attribute(entries[i], \"DeviceID\"));\r\n"
    "    if (id == iSessionDeviceID || iSessionDeviceID <= 0)\r\n"
    "      SetLocation(id, Attribute(entries[i], \"Name\"), parseFloat(Attribute(entries[i], \"Latitude\")), "
    "parseFloat(Attribute(entries[i], \"Longitude\")), 0, \"\");\r\n  }\r\n}\r\n"
    "function PollCoordinates() {\r\n"
    "  try { request = CreateXMLHttpRequest(); } catch (e) { request = null; }\r\n"
    "  if (request == null) { alert(\"No XML Http object!\"); return; }\r\n"
    "  request.open(\"GET\", \"%3$s\", true);\r\n"
    "  request.setRequestHeader(\"Content-Type\", \"application/x-www-form-urlencoded\");\r\n"
    "  request.onreadystatechange = function() {\r\n"
    "    if (request.readyState != 4) return;\r\n"
    "    try {\r\n"
    "      if (request.status == 200) {\r\n"
    "        if (request.responseXML == null) alert(\"XML is null!\");\r\n"
    "        else HandleXMLFromServer(request.responseXML);\r\n"
    "      }\r\n"
    "    } finally {\r\n      setTimeout(PollCoordinates, 1000);\r\n    }\r\n  };\r\n"
    "  request.send(null);\r\n}\r\n"
    "</script>\r\n</head>\r\n<body onload=\"PollCoordinates()\">\r\n"
    "<a href='%4$s'>Devices List</a><br/><br/>\r\n"
    "<ul id=\"location_list\"></ul>\r\n"
    "<div id=\"map_canvas\" style=\"width:100%; height:100%\"></div>\r\n</body>\r\n</html>\r\n";

// The map service's script; a setting, the public service by default.
constexpr char kDefaultMapScript[] = "https://maps.googleapis.com/maps/api/js";
// Guards g_mapScript. The setter and the getter below both take it, so a page is not built from a
// string that is half replaced.
CMutualExclusion g_csMapScript;
// Starts as the public service, so a map page requested before the setting has been applied still
// names a script.
std::string g_mapScript = kDefaultMapScript;

// Fills one numbered mark of the page template by plain text search. The marks look like printf
// positions, but no format function reads the template, so the "height: 100%" of its style rules
// stands as written and needs no doubled percent sign.
void Replace(std::string& text, const char* szMark, const std::string& value)
{
    const std::string mark = szMark;
    // The search resumes behind the inserted value, not at its start. A value that holds its own
    // mark is therefore not expanded again, and the loop comes to an end.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
}

}  // namespace

// An empty address restores the default instead of leaving the page without a script. Pages
// already sent keep the address they were built with; the next one built picks up the change.
void SetWebMapScriptAddress(const std::string& address)
{
    // The wait is infinite, so there is no timeout case in which the address would be left unset.
    CMutualExclusionLock lock(g_csMapScript, kInfiniteWait);
    g_mapScript = address.empty() ? std::string(kDefaultMapScript) : address;
}

// Hands out a copy, so the caller can escape or change it without touching the shared setting.
std::string GetWebMapScriptAddress()
{
    // The returned copy is made before the lock's destructor runs, so the read is covered to its
    // end.
    CMutualExclusionLock lock(g_csMapScript, kInfiniteWait);
    return g_mapScript;
}

// Builds the page from the template by replacing its four marks. The page carries no positions
// itself: its script fetches them from the locations query, so access to devices is decided there
// and not here.
bool SendMapPage(CMessagingProtocolManagement& relay, CMessagingProtocolManagement::SWebRequest& request)
{
    CTraceScope trace("MPM::SMP");
    // With device_id=7 the script draws just the entry whose DeviceID is 7 and recentres the map
    // as it moves. Without the parameter the value is -1, and a value of zero or below makes the
    // script draw every listed device.
    const int iDevice = request.parameters.GetIntValue("device_id", -1);
    // Empty when nobody is logged in. That one test decides both the query address and the back
    // link below.
    const std::wstring user = relay.GetWebUserName(request.pContext);
    // The poll names the user, never the password: the session cookie
    // logs it in.
    std::string locations = "/queries/getdevicelocations";
    if (!user.empty()) {
        // The address carries UTF-8, so the wide name is converted before its bytes are
        // percent-encoded.
        std::string name = MakeUTF8String(user);
        // Encoding keeps a name with "&" or "=" from splitting into further parameters. It also
        // hides marks: the percent sign of a name such as "a%4$s" becomes "%25", so the later
        // search for "%4$s" does not find it.
        URLEncodeInPlace(name);
        locations += "?username=" + name;
    }
    std::string script = GetWebMapScriptAddress();
    // The address lands in a src attribute, where a raw "&" or quote would be read as markup.
    XMLEscapeBytesInPlace(script);
    // A fresh copy for this request, since the replacements below change it and the template is
    // constant.
    std::string page = kMapPage;
    // The outside address last: its text is never searched for marks.
    Replace(page, "%2$d", std::to_string(iDevice));
    // Goes into a quoted string of the page's script, which requests it anew one second after an
    // answer has been handled.
    Replace(page, "%3$s", locations);
    // Both targets are relative. The page is served at "/map", so they resolve to the root, where
    // the route table has them.
    Replace(page, "%4$s", user.empty() ? "videostreams.html" : "user_menu");
    // Fills the src attribute, in front of the "?sensor=true" that the template itself supplies.
    Replace(page, "%1$s", script);
    return request.pContext->SendHttpContent("text/html", true, page.data(), static_cast<int64_t>(page.size()),
                                             request.bSendBody);
}
