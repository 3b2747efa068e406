// Web command requests: camera, port, text message and recording commands
// for phone applications, and the client-stream edits of the pages.
#include <cstring>
#include <string>

#include "core/TraceScope.h"
#include "core/text/AsciiText.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/web/WebRequest.h"

namespace {

// The result of GetValue is not looked at, so callers test for an empty string and do not tell a
// missing parameter from an empty one.
std::wstring WideValue(const CURLParametersMap& parameters, const char* szName)
{
    std::string value;
    parameters.GetValue(szName, value);
    std::wstring wide;
    UTF8ToWide(value.data(), value.size(), wide);
    return wide;
}

// The four text/plain commands: "OK" only when some link, handler or
// queue took the command; a command that cannot reach the device is not
// reported as done.
bool AnswerSent(CMessagingConnectionContext* pContext, bool bSent)
{
    // The result tells whether the reply was sent, not whether the command was taken; that shows
    // only in the status, 200 or 503.
    return bSent ? pContext->SendHttpTextReply(200, "OK") : pContext->SendHttpTextReply(503, "Service Unavailable");
}

// The checks of the four text/plain commands: 400 for bad parameters, the
// delayed 401 without Active access. False, with the answer's result in
// bResult, when the command goes no further.
bool MayCommand(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext, bool bValid,
                int iDevice, bool& bResult)
{
    // Validity comes first, so a malformed request gets 400 even without access. The callers put
    // iDevice >= 1 into bValid, so the access check sees only positive identifiers.
    if (!bValid)
        bResult = pContext->SendHttpTextReply(400, "Bad Request");
    else if (!pContext->HasDeviceAccess(iDevice, AccessLevelActive))
        bResult = relay.RequestAuthentication(pContext);
    else
        return true;
    return false;
}

}  // namespace

// The common checks run before the operation is read. A user without access therefore gets the
// delayed 401 even for an unknown operation, and a permitted one gets 400 for it.
bool CMessagingProtocolManagement::HandlePtzPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::HPTZP");
    CMessagingConnectionContext* pContext = request.pContext;
    const CURLParametersMap& parameters = request.parameters;
    const int iDevice = parameters.GetIntValue("device_id", 0);
    // Index 0 is valid, so the default for a missing index has to be -1; for device_id, 0 is
    // already invalid.
    const int iIndex = parameters.GetIntValue("index", -1);
    bool bResult = false;
    if (!MayCommand(*this, pContext, iDevice >= 1 && iIndex >= 0, iDevice, bResult))
        return bResult;
    std::string operation;
    parameters.GetValue("operation", operation);
    // Only the operation is accepted in any letter case; the direction below is compared as it
    // came. "ZOOM" with "in" passes, while "zoom" with "In" gets 400.
    MakeLower(operation);
    SCaptureDeviceCommand command;
    command.m_iDeviceID = iDevice;
    command.m_iIndex = iIndex;
    command.m_monitorsChain = L"0";
    // The duration is shared by both operations. A missing one becomes 0 and fails the iTime < 1
    // test of either branch.
    const int iTime = parameters.GetIntValue("time", 0);
    if (operation == "move") {
        // An angle of 0 is valid and so can't be the default, whereas a missing speed becomes 0
        // and is refused as below 1.
        const int iAngle = parameters.GetIntValue("angle", -1);
        const int iSpeed = parameters.GetIntValue("speed", 0);
        if (iAngle < 0 || iSpeed < 1 || iTime < 1)
            return pContext->SendHttpTextReply(400, "Bad Request");
        command.m_eType = CaptureDeviceCommandMoveCamera;
        command.m_iAngle = iAngle;
        command.m_iCameraSpeed = iSpeed;
        command.m_iTimeInMilliseconds = iTime;
    } else if (operation == "zoom") {
        std::string direction;
        if (!parameters.GetValue("direction", direction) || iTime < 1 || (direction != "in" && direction != "out"))
            return pContext->SendHttpTextReply(400, "Bad Request");
        command.m_eType = CaptureDeviceCommandZoomCamera;
        // Inward zoom is sent as 1 and outward as 2. The test above has already refused other
        // directions, so "not in" can only mean "out" here.
        command.m_iZoomDirection = direction == "in" ? 1 : 2;
        command.m_iTimeInMilliseconds = iTime;
    } else {
        return pContext->SendHttpTextReply(400, "Bad Request");
    }
    return AnswerSent(pContext, SendCommandToDevice(command, pContext, true));
}

// The value is a two-state one: only 0 and 1 pass. Its default is -1, so a request that forgets it
// gets 400 instead of switching the port to 0.
bool CMessagingProtocolManagement::HandleSetPortValuePage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::HSPVP");
    CMessagingConnectionContext* pContext = request.pContext;
    const int iDevice = request.parameters.GetIntValue("device_id", 0);
    const int iIndex = request.parameters.GetIntValue("index", -1);
    const int iValue = request.parameters.GetIntValue("value", -1);
    bool bResult = false;
    if (!MayCommand(*this, pContext, iDevice >= 1 && iIndex >= 0 && (iValue == 0 || iValue == 1), iDevice, bResult))
        return bResult;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetPortValue;
    command.m_iDeviceID = iDevice;
    command.m_iIndex = iIndex;
    command.m_iValue = iValue;
    command.m_monitorsChain = L"0";
    return AnswerSent(pContext, SendCommandToDevice(command, pContext, true));
}

// Both texts are converted before the checks because an empty number or message counts as a bad
// request. A text that converts to nothing is refused in the same way as a missing one.
bool CMessagingProtocolManagement::HandleSmsPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::HSMSP");
    CMessagingConnectionContext* pContext = request.pContext;
    const int iDevice = request.parameters.GetIntValue("device_id", 0);
    const std::wstring phone = WideValue(request.parameters, "phone_number");
    const std::wstring text = WideValue(request.parameters, "message");
    bool bResult = false;
    if (!MayCommand(*this, pContext, iDevice >= 1 && !phone.empty() && !text.empty(), iDevice, bResult))
        return bResult;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSendSMS;
    command.m_iDeviceID = iDevice;
    command.m_monitorsChain = L"0";
    command.m_text = text;
    command.m_phoneNumber = phone;
    return AnswerSent(pContext, SendCommandToDevice(command, pContext, true));
}

// Either channel may be left out, and -1 then stands for it in the command, but at least one must
// be named. With video_ch=0 alone, the pair is 0 and -1, both for a start and for finding the
// recording to stop.
bool CMessagingProtocolManagement::HandleRecordPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::HRP");
    CMessagingConnectionContext* pContext = request.pContext;
    const int iDevice = request.parameters.GetIntValue("device_id", 0);
    const int iVideo = request.parameters.GetIntValue("video_ch", -1);
    const int iAudio = request.parameters.GetIntValue("audio_ch", -1);
    bool bResult = false;
    if (!MayCommand(*this, pContext, iDevice >= 1 && (iVideo >= 0 || iAudio >= 0), iDevice, bResult))
        return bResult;
    std::string target;
    std::string action;
    request.parameters.GetValue("target", target);
    request.parameters.GetValue("action", action);
    // Target and action are matched exactly, lower case only. They are checked after access, so a
    // user without access gets the 401 first.
    if (target != "server" && target != "device")
        return pContext->SendHttpTextReply(400, "Bad Request");
    if (action != "start" && action != "stop")
        return pContext->SendHttpTextReply(400, "Bad Request");
    SCaptureDeviceCommand command;
    command.m_iDeviceID = iDevice;
    // The target becomes a role number in the command: 3 for "server", 1 for "device".
    command.SetMachineRole(target == "server" ? 3 : 1);
    command.m_iVideoChannel = iVideo;
    command.m_iAudioChannel = iAudio;
    // Only a start reports a command that could not be sent, with 503. A stop answers 200 in any
    // case.
    if (action == "start") {
        command.m_eType = CaptureDeviceCommandStartRecording;
        return AnswerSent(pContext, SendCommandToDevice(command, pContext, true));
    }
    // A stop names the running recording of the pair; with none (or an
    // unknown device) nothing is sent, and the answer is the same.
    int32_t iServerRecording = -1;
    // Both start at -1, which the test below takes as "no recording".
    int32_t iDeviceRecording = -1;
    // One lookup yields the server's and the device's recording, and the target picks between
    // them. If it gives 7 and -1, a stop for the server is sent with index 7, while one for the
    // device is not sent at all.
    if (GetChannelRecordingIdentifier(iDevice, iVideo, iAudio, iServerRecording, iDeviceRecording)) {
        command.m_eType = CaptureDeviceCommandStopRecording;
        command.m_iIndex = target == "server" ? iServerRecording : iDeviceRecording;
        if (command.m_iIndex >= 0)
            SendCommandToDevice(command, pContext, true);
    }
    return pContext->SendHttpTextReply(200, "OK");
}

namespace {

// The page reloads into the stream list after 3 seconds, where the rules are read anew. It
// confirms the request only, not its outcome. The title is inserted unescaped, so callers pass
// literals.
bool SendRequestSentPage(CMessagingConnectionContext* pContext, const char* szTitle, int iDevice, bool bSendBody)
{
    const std::string page = std::string("<html><head><meta http-equiv='Content-Type' content='text/html; "
                                         "charset=UTF-8'/><title>") +
                             szTitle + "</title><meta http-equiv='refresh' content='3;url=client_streams?device_id=" +
                             std::to_string(iDevice) + "'/></head><body><p><h1>Request sent...</h1></p></body></html>";
    return pContext->SendHttpContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

}  // namespace

// The rules are read to check both the access and the index; no status is needed, hence the null.
// The edits of the stream list differ from the phone commands in that they answer with a page and
// do not turn a failed send into an error status.
bool CMessagingProtocolManagement::DeleteClientStreamPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::DCSP");
    const int iDevice = request.parameters.GetIntValue("device_id", -1);
    const int iIndex = request.parameters.GetIntValue("index", -1);
    CCaptureDeviceRules rules;
    if (!ReadClientStreamDevice(*this, request, iDevice, "Device offline", rules, nullptr))
        return true;
    // Here the index must name an existing stream. The value equal to the count, which the edit
    // page takes as a new stream, is refused: with two streams only 0 and 1 pass.
    if (iIndex < 0 || iIndex >= static_cast<int>(rules.MediaStreams.OutputStreams.size()))
        return SendPlainText(request.pContext, "Invalid media stream index", request.bSendBody);
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandDeleteMediaOutputStream;
    command.m_iDeviceID = iDevice;
    command.m_iIndex = iIndex;
    SendCommandToDevice(command, request.pContext, true);
    return SendRequestSentPage(request.pContext, "Delete Client Stream", iDevice, request.bSendBody);
}

// No index is needed, and the size of the list is not tested, so the command also goes out for a
// device that has no streams. The rules are read only as part of the access and existence check.
bool CMessagingProtocolManagement::DeleteAllClientStreamsPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::DACSP");
    const int iDevice = request.parameters.GetIntValue("device_id", -1);
    CCaptureDeviceRules rules;
    if (!ReadClientStreamDevice(*this, request, iDevice, "Device offline", rules, nullptr))
        return true;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandDeleteAllMediaOutputStreams;
    command.m_iDeviceID = iDevice;
    SendCommandToDevice(command, request.pContext, true);
    return SendRequestSentPage(request.pContext, "Delete All Client Streams", iDevice, request.bSendBody);
}

// This receives the form of SendEditClientStreamPage and turns its fields into one command. An
// added stream and a changed one take the same path; they differ only in stream_index, which for a
// new one is the count of streams the form was built with.
bool CMessagingProtocolManagement::HandleSetClientStreamPage(SWebRequest& request, const SWebRoute&)
{
    CTraceScope trace("MPM::HSCSP");
    const CURLParametersMap& parameters = request.parameters;
    const int iDevice = parameters.GetIntValue("device_id", -1);
    CCaptureDeviceRules rules;
    if (!ReadClientStreamDevice(*this, request, iDevice, "Device offline", rules, nullptr))
        return true;
    // A browser submits a checked box without a value as "on" and leaves out an unchecked one. A
    // missing parameter is therefore the normal way to say "disabled".
    std::string enable;
    parameters.GetValue("enable", enable);
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetMediaOutputStream;
    command.m_iDeviceID = iDevice;
    command.m_iIndex = parameters.GetIntValue("stream_index", -1);
    command.m_bEnable = enable == "on";
    command.m_name = WideValue(parameters, "stream_name");
    command.m_address = WideValue(parameters, "stream_address");
    command.m_userName = WideValue(parameters, "stream_username");
    command.m_password = WideValue(parameters, "stream_password");
    // The channels come from the hidden fields kept up to date by the selects. The default -1 is
    // also what "None" stores, and the default transport 0 is the "Any" entry.
    command.m_iVideoChannel = parameters.GetIntValue("vid_ch_index", -1);
    command.m_iAudioChannel = parameters.GetIntValue("aud_ch_index", -1);
    command.m_iTransportProtocol = parameters.GetIntValue("trans_proto", 0);
    SendCommandToDevice(command, request.pContext, true);
    // The form arrives by POST, which is answered with a body, so the flag is fixed here instead
    // of taken from the request.
    return SendRequestSentPage(request.pContext, "Set Client Stream", iDevice, true);
}
