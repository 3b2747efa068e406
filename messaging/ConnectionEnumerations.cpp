/*
 * Turns a connection format number into its display name.
 */
#include "messaging/ConnectionEnumerations.h"

namespace {

// Indexed by EConnectionFormat, so the order must follow the enum: 11 gives "WebSocket".
constexpr const char* kFormatNames[] = {
    "Unknown",   "CVN XML",     "CVN Bin",     "RTMP",      "HTTP",      "RTSP", "Web Req 1",          "GPHERO4",
    "Tracker UDP", "Tracker TCP", "MOHOC", "WebSocket", "FCM", "External Messaging", "ONVIF",
};

}  // namespace

const char* ConnectionFormatName(int32_t iFormat)
{
    if (iFormat < 0 || iFormat >= static_cast<int32_t>(sizeof(kFormatNames) / sizeof(kFormatNames[0])))
        return kFormatNames[0];
    return kFormatNames[iFormat];
}
