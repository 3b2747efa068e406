// The stream player page: an HTML5 player of a device's HTTP-FLV stream, or
// the embedded movie for its RTMP live stream or HTTP-FLV source where the
// browser has no Media Source Extensions.
#include <string>

#include "core/TraceScope.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLEscape.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/guests/StreamSourceIdentifier.h"
#include "relay/web/WebRequest.h"

namespace {

// A channel's name, or its 1-based number when it has none.
std::string ChannelName(const std::wstring& name, int iIndex)
{
    // Index 0 without a name shows as "1", the same counting as in the stream addresses.
    return name.empty() ? std::to_string(iIndex + 1) : EscapedPageText(name);
}

}  // namespace

// Checks the stream name, the access and the device in that order, and answers the first failure
// with an error page. After that it writes a page whose script picks the player in the browser:
// the server cannot know whether Media Source Extensions exist there, so the page carries both
// players.
bool SendStreamPlayerPage(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                          const std::string& streamName, bool bRtmp, bool bSendBody)
{
    CTraceScope trace("MPM::SSPP");
    SStreamSourceIdentifier source;
    // A negative channel index means that the name asks for no such channel. Audio alone (video
    // -1, audio 0) is accepted, while -1 for both leaves nothing to play. The device number must
    // be at least 1.
    if (!ParseStreamSourceIdentifier(streamName.data(), streamName.size(), source) || source.iDeviceID < 1 ||
        (source.iVideoChannel < 0 && source.iAudioChannel < 0))
        return pContext->SendHttpErrorPage("Invalid parameters", bSendBody);
    // Comes before the status lookup, so a refused caller gets nothing derived from the device's
    // status.
    if (!relay.IsDeviceAccessAllowed(source.iDeviceID, pContext, AccessLevelPassive))
        return pContext->SendHttpErrorPage("Access Denied", bSendBody);
    CCaptureDeviceStatus status;
    if (!relay.GetDeviceStatus(source.iDeviceID, status))
        return pContext->SendHttpErrorPage("Device not found", bSendBody);
    // Written without its leading slash, which the link below adds. The slash is needed because
    // this page is served under "/stream/", where a relative link would resolve to the wrong
    // place.
    const std::string back = relay.GetWebUserName(pContext).empty() ? "videostreams.html" : "user_menu";
    // Escaped once and used twice, in the title and in the heading.
    const std::string device = EscapedPageText(status.Name);
    std::string page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" +
                       device +
                       "</title><script src=\"/swfobject.js\" type=\"text/javascript\"></script>"
                       "<script src=\"/mpegts.js\" type=\"text/javascript\"></script></head><body><P><H1>" +
                       device + "</H1><a href='/" + back +
                       "'>Devices List</a><br/><br/><button type='button' onclick='window.location.reload();'>"
                       "Refresh</button><br/><br/>";
    // This size stays in force for a stream with audio alone and for a video channel whose image
    // size is unknown.
    int iWidth = 320;
    int iHeight = 240;
    if (source.iVideoChannel >= 0) {
        page += "<H2>Video Channel: ";
        int32_t iImageWidth = 0;
        int32_t iImageHeight = 0;
        // Width and height are taken over together or not at all: a reported 640 by 0 leaves the
        // box at 320 by 240, not at a mixed size.
        if (status.GetVideoChannelImageSize(source.iVideoChannel, 0, iImageWidth, iImageHeight) && iImageWidth >= 1 &&
            iImageHeight >= 1) {
            iWidth = iImageWidth;
            iHeight = iImageHeight;
        }
        // The index comes from the requested address, not from the device, so it may lie past the
        // list. Index 3 on a device with two channels fails this test and the vector is not read.
        // The cast is sound because negative values were excluded above.
        if (source.iVideoChannel < static_cast<int32_t>(status.VideoChannels.size()))
            page += ChannelName(status.VideoChannels[static_cast<size_t>(source.iVideoChannel)].Name,
                                source.iVideoChannel) +
                    "</H2>";
    }
    if (source.iAudioChannel >= 0) {
        page += "<H2>Audio Channel: ";
        // The same bound as for video, against the audio list: the two lists have separate lengths
        // and indexes.
        if (source.iAudioChannel < static_cast<int32_t>(status.AudioChannels.size()))
            page += ChannelName(status.AudioChannels[static_cast<size_t>(source.iAudioChannel)].Name,
                                source.iAudioChannel) +
                    "</H2>";
    }
    // No credentials go into the page: the session cookie logs the stream in.
    std::string name = streamName;
    // The parser above needed the name as it came; this copy is the one written into the page.
    XMLEscapeBytesInPlace(name);
    std::string flashvars;
    // Decides what the movie gets: a server address with a stream name for RTMP, or one file
    // address otherwise. The HTML5 branch of the script ignores these variables and builds its own
    // address from the name.
    if (bRtmp) {
        // The movie opens a connection of its own, so it needs an absolute address. It is given
        // the local end of the present connection, which the browser has evidently reached.
        std::string local = pContext->GetLocalAddressText();
        XMLEscapeBytesInPlace(local);
        flashvars = "flashvars.serveraddress = \"rtmp://" + local + ":" + std::to_string(pContext->GetLocalTcpPort()) +
                    "/live/\";\r\nflashvars.streamname = \"" + name + "\";\r\n";
    } else {
        // The same ".flv" address that the HTML5 player uses, relative to the host that served the
        // page.
        flashvars = "flashvars.src = \"/stream/" + name + ".flv\";\r\n";
    }
    // The box, the movie's variables and the video element all take these two texts, so the three
    // agree in size.
    const std::string width = std::to_string(iWidth);
    const std::string height = std::to_string(iHeight);
    // No browser runs Flash any more: where Media Source Extensions exist,
    // an HTML5 player plays the channel's HTTP-FLV stream (for the RTMP page
    // too). The movie and its alternative content are the fallback; the
    // content sits in a template so that its outside image loads only then.
    page += "<div id=\"PlayerBox\" style=\"width:" + width + "px; height:" + height +
            "px\"><template id=\"altTemplate\"><div id=\"altContent\"><h1>CVN Video</h1><p>Alternative "
            "content</p><p><a href=\"https://get.adobe.com/flashplayer/\"><img "
            "src=\"https://www.adobe.com/images/shared/download_buttons/get_flash_player.gif\" alt=\"Get Adobe "
            "Flash player\" /></a></p></div></template></div>"
            "<script type=\"text/javascript\">\r\nvar flashvars = {};\r\n" +
            flashvars + "flashvars.width = \"" + width + "\";\r\nflashvars.height = \"" + height +
            "\";\r\nvar params = {};\r\nparams.menu = \"false\";\r\nparams.scale = \"noScale\";\r\n"
            "params.allowFullscreen = \"true\";\r\nparams.allowScriptAccess = \"always\";\r\n"
            "params.bgcolor = \"#FFFFFF\";\r\nvar attributes = {};\r\nattributes.id = \"VideoObject\";\r\n"
            "var box = document.getElementById(\"PlayerBox\");\r\n"
            "if (window.mpegts && mpegts.getFeatureList().mseLivePlayback) {\r\n"
            "  var video = document.createElement(\"video\");\r\n"
            "  video.id = attributes.id;\r\n  video.width = " + width + ";\r\n  video.height = " + height +
            ";\r\n  video.controls = true;\r\n  video.muted = true;\r\n  video.autoplay = true;\r\n"
            "  box.appendChild(video);\r\n"
            "  var player = mpegts.createPlayer({ type: \"flv\", isLive: true, url: \"/stream/" + name +
            ".flv\" });\r\n"
            "  player.attachMediaElement(video);\r\n  player.load();\r\n"
            "} else {\r\n"
            "  box.appendChild(document.getElementById(\"altTemplate\").content.cloneNode(true));\r\n"
            "  swfobject.embedSWF(\"" +
            (bRtmp ? "/playstream.swf" : "/playfile.swf") +
            "\", \"altContent\", \"100%\", \"100%\", \"9.0.0\", \"/expressInstall.swf\", flashvars, params, "
            "attributes);\r\n}\r\n</script></body></html>";
    // The body flag is passed down to here and to the error pages above, so each reply keeps to
    // the caller's choice.
    return pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}
