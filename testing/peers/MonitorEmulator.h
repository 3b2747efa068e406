#pragma once
// A monitor as a test peer: it logs in with cvn:MonitorIdentification,
// learns its monitor id from "Set Monitor ID", asks for streams and
// collects what the other side sends it.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/peers/NodeEmulator.h"

struct SCaptureDeviceCommand;

class CMonitorEmulator : public CNodeEmulator {
public:
    explicit CMonitorEmulator(EPeerFraming framing = EPeerFraming::Xml);

    // What a peer's Ready set or login names.
    static CMonitorIdentification Identification(const std::wstring& userName, const std::wstring& password);

    bool LogIn(const std::wstring& userName, const std::wstring& password);
    // The id of the first "Set Monitor ID" not taken yet; false when none
    // came in the time.
    bool WaitMonitorID(int iMilliseconds, int& iMonitorID);
    bool SendRecord(IXMLAble& record) { return m_link.SendRecord(record); }
    // A command of the type for one channel of the device, from this
    // monitor (its id heads the chain).
    bool SendCommand(int iType, int32_t iDeviceID, int32_t iMediaType, int32_t iIndex, int32_t iMonitorID);
    bool SendCommand(SCaptureDeviceCommand& command);

    // A resend request (type 41) for packets of the stream.
    bool RequestMissingPackets(int32_t iDeviceID, int32_t iMediaType, int32_t iChannelIndex, uint32_t dwFirst,
                               uint32_t dwCount);

    // The frames of one stream received so far, whole ones only, in packet
    // order, each packet counted once; from the first key frame when asked.
    // Their bytes back to back (an Annex B or ADTS stream), and their count.
    std::vector<uint8_t> ReceivedFrames(int32_t iDeviceID, int32_t iMediaType, uint32_t dwChannelIndex,
                                        bool bFromKeyFrame, size_t* pFrames = nullptr);
    // Media packets of the stream received so far, repeats included.
    size_t CountMediaPackets(int32_t iDeviceID, int32_t iMediaType, uint32_t dwChannelIndex);
};
