/*
 * Breaks a stream address into what a client connection needs. ParseClientStreamAddress takes the
 * formats and default port from the scheme, then cuts user, host, port and path from left to
 * right, each step working on what the one before left over. SplitRtmpStreamPath divides such a
 * path into application and stream name. On failure the outputs may be partly filled, so use them
 * only after true.
 */
#include "relay/guests/ClientStreamAddress.h"

#include <cctype>

#include "messaging/ConnectionEnumerations.h"
#include "streams/GuestMonitorChannel.h"

namespace {

struct SSchemeRow {
    const char* szScheme;
    int iConnectionFormat;
    int iGuestFormat;
    int iDefaultPort;
};

constexpr SSchemeRow kSchemes[] = {
    {"rtmp", ConnectionFormatRtmp, GUEST_FORMAT_RTMP, 1935},
    {"rtsp", ConnectionFormatRtsp, GUEST_FORMAT_RTSP, 554},
    {"http", ConnectionFormatHttp, GUEST_FORMAT_HTTP_FLV, 80},
};

}  // namespace

bool ParseClientStreamAddress(const std::string& url, SClientStreamAddress& out)
{
    out = SClientStreamAddress();
    const size_t separator = url.find("://");
    if (url.size() <= 7 || separator == std::string::npos)
        return false;
    std::string scheme = url.substr(0, separator);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const SSchemeRow* pRow = nullptr;
    for (const SSchemeRow& row : kSchemes) {
        if (scheme == row.szScheme)
            pRow = &row;
    }
    if (pRow == nullptr)
        return false;
    const size_t begin = separator + 3;
    std::string rest = url.substr(begin);
    const size_t at = rest.find('@');
    if (at != std::string::npos && at < rest.find_first_of(":/")) {
        out.bHasUser = true;
        out.user = rest.substr(0, at);
        rest.erase(0, at + 1);
    }
    // The address to request keeps the scheme as it was typed but never carries the user.
    out.requestUrl = url.substr(0, begin) + rest;
    const size_t hostEnd = rest.find_first_of(":/");
    if (hostEnd == std::string::npos || hostEnd == 0)
        return false;
    out.host = rest.substr(0, hostEnd);
    size_t pathAt = hostEnd;
    out.iPort = pRow->iDefaultPort;
    if (rest[hostEnd] == ':') {
        long long llPort = 0;
        size_t i = hostEnd + 1;
        // Stops once the value passes 65535, so a long row of digits cannot overflow; 70000 is
        // read and then refused.
        for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && llPort <= 65535; ++i)
            llPort = llPort * 10 + (rest[i] - '0');
        pathAt = rest.find('/', i);
        // A port still needs a path after it: "cam:8554/live" gives 8554 and "/live", while
        // "cam:8554" fails.
        if (llPort <= 0 || llPort > 65535 || pathAt == std::string::npos)
            return false;
        out.iPort = static_cast<int>(llPort);
    }
    out.path = rest.substr(pathAt);
    out.iConnectionFormat = pRow->iConnectionFormat;
    out.iGuestFormat = pRow->iGuestFormat;
    return true;
}

// "/live/cam1/extra" gives "live" and "cam1" and drops the rest; "/live" and "/live/" fail for
// want of a stream name.
bool SplitRtmpStreamPath(const std::string& path, std::string& application, std::string& streamName)
{
    if (path.empty() || path[0] != '/')
        return false;
    const size_t split = path.find('/', 1);
    if (split == std::string::npos)
        return false;
    application = path.substr(1, split - 1);
    const size_t end = path.find('/', split + 1);
    streamName = path.substr(split + 1, end == std::string::npos ? std::string::npos : end - split - 1);
    return !application.empty() && !streamName.empty();
}
