#pragma once
// One mobile device registered for push messaging: its registration, its
// ping statistics and the commands that wait until it connects. Create it
// as AutoDeleteThreadObjectImpl<CFCMDevice>. The devices map's lock covers
// the registration and the counters; the command queue has its own.
#include <cstdint>
#include <string>

#include "core/Sticky.h"
#include "messaging/push/CaptureDeviceCommandQueue.h"

class CFCMConnections;
class CJSONObject;
class CMessagingConnectionContext;
class CXMLElement;
class IXmlRecordSender;

struct SFCMDeviceStatus {
    std::string applicationName;
    std::string token;
    int32_t iDeviceID = 0;
    uint32_t dwPingsSent = 0;
    uint32_t dwPongs = 0;
    uint32_t dwUnansweredPings = 0;
    int32_t iQueuedCommands = 0;
    int64_t llLastPongTime = 0;
};

// Flags of a reliable message on the send path.
constexpr int kFCMPendingCommandSendFlags = 4;

class CFCMDevice : public virtual ISticky {
public:
    CFCMDevice() = default;
    CFCMDevice(const CFCMDevice&) = delete;
    CFCMDevice& operator=(const CFCMDevice&) = delete;

    // The device's element of the devices file: the five attributes, the
    // password protected for this user. Reading takes a clear password too
    // and answers true only when all five were there.
    bool SyncXml(CXMLElement& element, bool bWrite);

    uint32_t CountPing();
    void RecordPong();
    // The ping data object.
    void BuildPing(CJSONObject& data) const;
    // Queues the command (after comparing it with the waiting ones) and
    // sends the notification that makes the user open the application.
    bool BuildNotification(CFCMConnections& connections, const SCaptureDeviceCommand& command,
                           CMessagingConnectionContext* pContext, const std::wstring& userName);
    // Empties the queue onto the device's new link.
    void SendPendingDeviceCommands(IXmlRecordSender& link);
    void HandleConnectionTermination(CMessagingConnectionContext* pContext);
    void GetStatus(SFCMDeviceStatus& status);

    const std::string& GetApplicationName() const { return m_applicationName; }
    const std::string& GetToken() const { return m_token; }
    const std::string& GetServerAddress() const { return m_serverAddress; }
    const std::wstring& GetPassword() const { return m_password; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    uint32_t GetUnansweredPings() const { return m_dwUnansweredPings; }
    uint32_t GetPingsSent() const { return m_dwPingsSent; }
    uint32_t GetPongs() const { return m_dwPongs; }
    int64_t GetLastPongTime() const { return m_llLastPongTime; }
    CCaptureDeviceCommandQueue& GetCommandQueue() { return m_commands; }

    void SetApplicationName(const std::string& name) { m_applicationName = name; }
    void SetToken(const std::string& token) { m_token = token; }
    void SetServerAddress(const std::string& address) { m_serverAddress = address; }
    void SetPassword(const std::wstring& password) { m_password = password; }
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }

protected:
    ~CFCMDevice() override;

private:
    std::string m_applicationName;
    std::string m_token;
    std::string m_serverAddress;
    std::wstring m_password;
    int32_t m_iDeviceID = 0;
    uint32_t m_dwUnansweredPings = 0;
    uint32_t m_dwPingsSent = 0;
    uint32_t m_dwPongs = 0;
    int64_t m_llLastPongTime = 0;
    CCaptureDeviceCommandQueue m_commands;
};
