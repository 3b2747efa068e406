// A tracker's bytes, on a tracker link of the fake relay core and through
// the text reader and the parser directly: after the options byte, cut
// into messages at "*"..."#", each message parsed, and the whole taken as
// one datagram. Every record must keep its readings on the globe and in
// their ranges, with no NaN, whatever the text held.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messaging/fuzz/LinkReaderFuzz.h"
#include "messaging/tracker/TrackerMessage.h"
#include "messaging/tracker/TrackerTextReader.h"

namespace {

void CheckParse(const char* pText, size_t length)
{
    STrackerMessage m;
    if (!m.Parse(pText, length)) {
        if (m.kind != STrackerMessage::KindNone || m.present != 0 || m.refused != 0)
            std::abort();
        return;
    }
    if ((m.kind != STrackerMessage::KindHQ && m.kind != STrackerMessage::KindImei) || m.deviceId.empty() ||
        (m.present & m.refused) != 0 || m.GetPlausibleReadings() != m.present)
        std::abort();
    // Absent and refused readings are 0, so every value must be in range.
    if (!(std::fabs(m.latitude) <= 90 && std::fabs(m.longitude) <= 180 && m.battery >= 0 && m.battery <= 1 &&
          m.signal >= 0 && m.signal <= 1 && m.time >= 0))
        std::abort();
    std::string reply;
    m.BuildConfirmation(reply);
    if (reply.compare(0, 4, "*HQ,") != 0 || reply.back() != '#')
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FeedLinkReader(ConnectionFormatTrackerTcp, pData, size);
    if (size < 1)
        return 0;
    const char* pText = reinterpret_cast<const char*>(pData + 1);
    const size_t length = size - 1;
    CheckParse(pText, length);
    CTrackerTextReader reader;
    // Pieces of 1 to 256 bytes, as the options byte says.
    const size_t step = 1 + pData[0];
    for (size_t at = 0; at < length; at += step) {
        reader.Feed(pText + at, std::min(step, length - at), [](CTrackerTextReader::EEvent event, const char* p, size_t n) {
            if (event != CTrackerTextReader::EEvent::Message)
                return;
            if (n < 2 || n > CTrackerTextReader::kMaxText || p[0] != '*' || p[n - 1] != '#')
                std::abort();
            CheckParse(p, n);
        });
    }
    return 0;
}
