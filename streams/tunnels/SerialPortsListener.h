#pragma once
// Every serial-port tunnel of the console, on the thread "Serial ports
// listener": it waits with poll() on its message queue's descriptor and on
// the terminals of the tunnels, serves the terminals and handles the posted
// messages. The listener's lock guards the tunnel map; what a message
// decides (commands to the device, closing tunnels) is carried out after
// the lock is released, on the listener's thread, in the order decided.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/SimpleThread.h"
#include "platform/WakeMessageQueue.h"
#include "streams/tunnels/SerialPortTunnelSettings.h"

class CTunnelEventGate;
class INetworkConnectionsProvider;
class ITunnelUserMonitor;
class SSerialPortControlEntry;
struct SMediaPacket;

// The thread messages of the listener.
enum : uint32_t {
    SERIAL_LISTENER_QUIT = 0x0012,            // WM_QUIT
    SERIAL_LISTENER_ADD_ENTRY = 0x0400 + 1,   // lParam: the built entry
    SERIAL_LISTENER_REMOVE_PORT = 0x0400 + 2, // wParam device id, lParam index
    SERIAL_LISTENER_ADD_DEVICE = 0x0400 + 3,  // wParam device id
    SERIAL_LISTENER_REMOVE_DEVICE = 0x0400 + 4,
};

class CSerialPortsListener : public CSimpleThread {
public:
    static constexpr const wchar_t* kAttachTitle = L"Attach Serial Port";

    CSerialPortsListener();
    // Stops and joins the thread, then destroys every tunnel.
    ~CSerialPortsListener() override;

    // Both before Start.
    void SetUserMonitor(ITunnelUserMonitor* pUserMonitor) { m_pUserMonitor = pUserMonitor; }
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    bool StartListening();

    // Builds and opens a tunnel; posted to the thread with bPost, else added
    // at once (the listener's own thread does that). False when it could
    // not be opened (a terminal that cannot is reported in a message box).
    bool AddPort(int32_t iDeviceID, int32_t iIndex, const SSerialPortTunnelSettings& settings, bool bPost);
    bool PostRemovePort(int32_t iDeviceID, int32_t iIndex);
    bool PostAddDevice(int32_t iDeviceID);
    bool PostRemoveDevice(int32_t iDeviceID);
    bool Stop();

    // A live media packet of type 13: its bytes to the tunnel's local side.
    void HandleMessagePacket(const SMediaPacket& record);
    // The tunnel's TCP server port, else its datagram port; true when above 0.
    bool FindTcpPort(int32_t iDeviceID, int32_t iIndex, int& iPort);

    size_t GetTunnelCount();
    // The tunnel of the key, for a look at its state; null when none.
    std::shared_ptr<SSerialPortControlEntry> FindEntry(int32_t iDeviceID, int32_t iIndex);

    int ThreadMain(uintptr_t param) override;

private:
    using Key = std::pair<int32_t, int32_t>;
    struct SBuiltEntry {
        std::shared_ptr<SSerialPortControlEntry> pEntry;
        std::unique_ptr<CTunnelEventGate> pGate;
    };

    SBuiltEntry* BuildEntry(int32_t iDeviceID, int32_t iIndex, const SSerialPortTunnelSettings& settings);
    void DestroyBuilt(SBuiltEntry* pBuilt);
    // On the listener's thread.
    void AddEntry(SBuiltEntry* pBuilt);
    void RemovePort(int32_t iDeviceID, int32_t iIndex);
    void AddDevice(int32_t iDeviceID);
    void RemoveDevice(int32_t iDeviceID);
    bool HandleMessage(const SQueuedMessage& message);  // false on quit
    void ServeTerminals();
    // Under the lock.
    std::shared_ptr<SSerialPortControlEntry> TakeOutLocked(std::map<Key, std::shared_ptr<SSerialPortControlEntry>>::iterator it);
    void SendStreamingCommand(int32_t iType, int32_t iDeviceID, int32_t iIndex);

    ITunnelUserMonitor* m_pUserMonitor = nullptr;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    CWakeMessageQueue m_queue;
    bool m_bStarted = false;
    CMutualExclusion m_lock;
    std::map<Key, std::shared_ptr<SSerialPortControlEntry>> m_tunnels;
    std::map<SSerialPortControlEntry*, std::unique_ptr<CTunnelEventGate>> m_gates;
    std::vector<std::unique_ptr<CTunnelEventGate>> m_retiredGates;
};
