// A guest's stream name and an RTSP Transport header from the input: the
// name parses or not, and the transport is taken (200) or refused (461),
// never echoing a destination and never aiming a track at a port that is
// not one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/guests/StreamSourceIdentifier.h"
#include "streams/GuestMonitorChannel.h"

namespace {

// Only ApplyRtspTransport needs the relay, so one instance is built and serves all inputs.
struct SFuzzSetup {
    SFuzzSetup()
    {
        pRelay = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>(16);
        pRelay->AddRef();
        pRelay->CreateMembers();
    }
    CMessagingProtocolManagement* pRelay;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    static SFuzzSetup* pSetup = new SFuzzSetup();
    // The first byte picks the track, so an empty input has nothing to test.
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(pData) + 1, size - 1);
    // The rest is the name up to the first line feed and the transport after it: byte 5, "cam", a
    // line feed and "RTP/AVP" give track 1, name "cam" and that transport. Without a line feed it
    // is all name, and the transport is empty.
    const size_t newline = input.find('\n');
    const std::string name = input.substr(0, newline);
    const std::string transport = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    SStreamSourceIdentifier source;
    const bool bParsed = ParseStreamSourceIdentifier(name.data(), name.size(), source);
    // A parsed name may leave a channel at -1 but no lower, and its carrier must be 0, 1 or 2.
    if (bParsed && (source.iVideoChannel < -1 || source.iAudioChannel < -1 || source.iCarrier < 0 ||
                    source.iCarrier > 2))
        std::abort();

    CStickyPtr<CGuestMonitorChannel> guest(new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>());
    // The transport is tried even when the name did not parse, so both parts are tested with each
    // input.
    guest->SetMulticastAllowed(source.bMulticastAllowed);
    guest->SetFormat(GUEST_FORMAT_RTSP);
    const int iTrack = pData[0] % 4;
    std::string status;
    std::string echo;
    const int iCode = pSetup->pRelay->ApplyRtspTransport(nullptr, guest.Get(), iTrack, transport, status, echo);
    // Code and text must belong together: 200 with the refusal's text fails just as an unknown
    // code does.
    if ((iCode != 200 || status != "OK") && (iCode != 461 || status != "Unsupported Transport"))
        std::abort();
    if (echo.find("destination=") != std::string::npos)
        std::abort();
    // Both kinds are checked after a refusal too, so a refused header must not leave a port or
    // value out of range behind.
    for (int iKind : {1, 2})
        if (guest->GetTrackPort(iKind) < 0 || guest->GetTrackPort(iKind) > 65535 || guest->GetValue(iKind) < 0 ||
            guest->GetValue(iKind) > 255)
            std::abort();
    return 0;
}
