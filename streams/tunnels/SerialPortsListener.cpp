/*
 * Builds serial-port tunnels, keeps them in a map by device id and port index, and serves their
 * terminals from one poll loop. A tunnel is built on the thread that calls AddPort, travels to the
 * listener as a raw pointer in a message, and enters the map in AddEntry. ThreadMain then picks it
 * up on each pass until TakeOutLocked unlinks it. The lock also covers the gates, both those in
 * use and the retired ones.
 */
#include "streams/tunnels/SerialPortsListener.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/MediaPacket.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/tunnels/SerialPortControlEntry.h"
#include "streams/tunnels/SerialTerminal.h"
#include "streams/tunnels/TunnelEventGate.h"
#include "streams/tunnels/TunnelLocalEnd.h"
#include "streams/tunnels/TunnelUserMonitor.h"

namespace {

std::wstring SystemErrorText(int iError)
{
    char szBuffer[256] = {};
    // The GNU strerror_r may return a static text and leave the buffer untouched, so only the
    // returned pointer is read.
    const char* szText = strerror_r(iError, szBuffer, sizeof(szBuffer));
    std::wstring text;
    // Without the unsigned char step a byte above 0x7F would sign-extend where char is signed,
    // 0xE9 becoming 0xFFFFFFE9.
    for (const char* p = szText; p != nullptr && *p != '\0'; ++p)
        text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return text;
}

}  // namespace

// Defined here because the header only forward-declares the gate, and the unique_ptr members need
// the complete type.
CSerialPortsListener::CSerialPortsListener() = default;

CSerialPortsListener::~CSerialPortsListener()
{
    // Stop only posts the quit message; Join makes sure the thread is gone before the queue and
    // maps are emptied below.
    if (m_bStarted) {
        Stop();
        Join();
    }
    // Whatever the thread left: built entries still queued, and the tunnels.
    SQueuedMessage message;
    // Only the add-entry message owns memory; the others carry plain numbers and can be dropped.
    while (m_queue.Take(message))
        if (message.uMsg == SERIAL_LISTENER_ADD_ENTRY)
            DestroyBuilt(reinterpret_cast<SBuiltEntry*>(message.lParam));
    std::vector<std::shared_ptr<SSerialPortControlEntry>> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        while (!m_tunnels.empty())
            removed.push_back(TakeOutLocked(m_tunnels.begin()));
    }
    for (const auto& pEntry : removed)
        pEntry->Close();
}

// Stop does not clear m_bStarted, so a listener that has run cannot be started again; after a
// failed Start another try is possible.
bool CSerialPortsListener::StartListening()
{
    if (m_bStarted || !m_queue.IsValid())
        return false;
    m_bStarted = Start("Serial ports listener", 0);
    return m_bStarted;
}

// Opens all the tunnel needs before the map knows of it, so a failure reaches AddPort's caller
// directly. The result is a raw pointer because it must fit in a message; its holder has to hand
// it to AddEntry or DestroyBuilt.
CSerialPortsListener::SBuiltEntry* CSerialPortsListener::BuildEntry(int32_t iDeviceID, int32_t iIndex,
                                                                    const SSerialPortTunnelSettings& settings)
{
    CTraceScope trace("SPL::BE");
    if (m_pUserMonitor == nullptr || settings.Method < SerialTunnelMethodSerialPort ||
        settings.Method > SerialTunnelMethodUDP)
        return nullptr;
    CCaptureDeviceStatus status;
    const bool bHasStatus = m_pUserMonitor->GetLastDeviceStatus(iDeviceID, status);
    int iTerminal = -1;
    if (settings.Method == SerialTunnelMethodSerialPort) {
        // With no known status the rate is 0, and OpenSerialTerminal then keeps the port's own
        // speed and framing.
        const int iBaudRate = bHasStatus ? status.GetSerialPortBaudRate(iIndex) : 0;
        int iError = 0;
        iTerminal = OpenSerialTerminal(settings.Name, iBaudRate, iError);
        if (iTerminal < 0) {
            m_pUserMonitor->ShowMessageBox(SystemErrorText(iError).c_str(), kAttachTitle);
            return nullptr;
        }
    }
    const int iChunkSize = SSerialPortControlEntry::ChunkSizeFor(bHasStatus ? status.MaxPacketSize : 0);
    auto pBuilt = std::make_unique<SBuiltEntry>();
    pBuilt->pEntry = std::make_shared<SSerialPortControlEntry>(iDeviceID, iIndex, iChunkSize, settings.Method,
                                                               iTerminal, m_pUserMonitor->GetRelayDeviceServices());
    // The gate holds a shared pointer to the entry, so the entry cannot be freed until the gate is
    // closed. It is set before OpenLocalEndpoint because sockets call the gate, not the entry.
    pBuilt->pGate = std::make_unique<CTunnelEventGate>(pBuilt->pEntry);
    pBuilt->pEntry->SetGate(pBuilt->pGate.get());
    if (!pBuilt->pEntry->OpenLocalEndpoint(m_pProvider, settings)) {
        DestroyBuilt(pBuilt.release());
        return nullptr;
    }
    return pBuilt.release();
}

void CSerialPortsListener::DestroyBuilt(SBuiltEntry* pBuilt)
{
    if (pBuilt == nullptr)
        return;
    // The gate closes first, so no new socket call gets through while the entry closes. The gate
    // object moves to m_retiredGates instead of being freed, since a socket may still hold its
    // address.
    pBuilt->pGate->Close();
    pBuilt->pEntry->Close();
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_retiredGates.push_back(std::move(pBuilt->pGate));
    }
    delete pBuilt;
}

// Ownership follows the pointer: AddEntry takes it at once, a posted message holds it until
// HandleMessage or the destructor, and after a failed post it is still ours to destroy.
bool CSerialPortsListener::AddPort(int32_t iDeviceID, int32_t iIndex, const SSerialPortTunnelSettings& settings,
                                   bool bPost)
{
    SBuiltEntry* pBuilt = BuildEntry(iDeviceID, iIndex, settings);
    if (pBuilt == nullptr)
        return false;
    if (!bPost) {
        AddEntry(pBuilt);
        return true;
    }
    if (!m_queue.Post(SERIAL_LISTENER_ADD_ENTRY, 0, reinterpret_cast<uintptr_t>(pBuilt))) {
        DestroyBuilt(pBuilt);
        return false;
    }
    return true;
}

bool CSerialPortsListener::PostRemovePort(int32_t iDeviceID, int32_t iIndex)
{
    // The uint32_t step carries a negative number as its 32-bit pattern, -1 as 0xFFFFFFFF, and
    // HandleMessage casts it back the same way.
    return m_queue.Post(SERIAL_LISTENER_REMOVE_PORT, static_cast<uint32_t>(iDeviceID),
                        static_cast<uint32_t>(iIndex));
}

bool CSerialPortsListener::PostAddDevice(int32_t iDeviceID)
{
    return m_queue.Post(SERIAL_LISTENER_ADD_DEVICE, static_cast<uint32_t>(iDeviceID));
}

bool CSerialPortsListener::PostRemoveDevice(int32_t iDeviceID)
{
    return m_queue.Post(SERIAL_LISTENER_REMOVE_DEVICE, static_cast<uint32_t>(iDeviceID));
}

bool CSerialPortsListener::Stop()
{
    return m_queue.Post(SERIAL_LISTENER_QUIT);
}

// Unlinks a tunnel from both maps and returns it for the caller to close after unlocking; the
// iterator is invalid afterwards. The entry is moved out first, so when the gate's Close drops its
// reference, the entry is not destroyed under the lock.
std::shared_ptr<SSerialPortControlEntry> CSerialPortsListener::TakeOutLocked(
    std::map<Key, std::shared_ptr<SSerialPortControlEntry>>::iterator it)
{
    std::shared_ptr<SSerialPortControlEntry> pEntry = std::move(it->second);
    m_tunnels.erase(it);
    const auto gate = m_gates.find(pEntry.get());
    if (gate != m_gates.end()) {
        gate->second->Close();
        m_retiredGates.push_back(std::move(gate->second));
        m_gates.erase(gate);
    }
    return pEntry;
}

// Uses the monitor without a null check: callers get here only with a tunnel from BuildEntry,
// which refuses to build one without a monitor.
void CSerialPortsListener::SendStreamingCommand(int32_t iType, int32_t iDeviceID, int32_t iIndex)
{
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    command.m_iMediaType = MediaTypeSerialPort;
    command.m_iDeviceID = iDeviceID;
    command.m_iIndex = iIndex;
    m_pUserMonitor->SendDeviceCommand(command, 1);
}

// Takes ownership of pBuilt and replaces any tunnel under the same key. The start command goes out
// only when the key was free, as a replaced tunnel's streaming was already requested when it was
// added.
void CSerialPortsListener::AddEntry(SBuiltEntry* pBuilt)
{
    CTraceScope trace("SPL::AE");
    std::unique_ptr<SBuiltEntry> pOwned(pBuilt);
    const Key key(pBuilt->pEntry->GetDeviceID(), pBuilt->pEntry->GetIndex());
    std::shared_ptr<SSerialPortControlEntry> pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_tunnels.find(key);
        if (it != m_tunnels.end())
            pOld = TakeOutLocked(it);
        // This must come before the next line, which moves pEntry away and would leave a null
        // pointer as the gate's key.
        m_gates[pBuilt->pEntry.get()] = std::move(pBuilt->pGate);
        m_tunnels[key] = std::move(pBuilt->pEntry);
    }
    // The thread takes the new terminal into its wait.
    m_queue.Wake();
    if (pOld)
        pOld->Close();
    else
        SendStreamingCommand(CaptureDeviceCommandStartStreaming, key.first, key.second);
}

void CSerialPortsListener::RemovePort(int32_t iDeviceID, int32_t iIndex)
{
    std::shared_ptr<SSerialPortControlEntry> pOld;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto it = m_tunnels.find(Key(iDeviceID, iIndex));
        // An unknown key ends here, so the device gets no stop command for a tunnel that was not
        // there.
        if (it == m_tunnels.end())
            return;
        pOld = TakeOutLocked(it);
    }
    pOld->Close();
    SendStreamingCommand(CaptureDeviceCommandStopStreaming, iDeviceID, iIndex);
}

// Opens the configured tunnels of a device's enabled ports and skips ports that already have one,
// so a repeated message does not replace running tunnels.
void CSerialPortsListener::AddDevice(int32_t iDeviceID)
{
    CTraceScope trace("SPL::AD");
    CCaptureDeviceStatus status;
    if (m_pUserMonitor == nullptr || !m_pUserMonitor->GetLastDeviceStatus(iDeviceID, status))
        return;
    STunnelSettings settings;
    m_pUserMonitor->GetTunnelSettings(settings);
    for (int32_t i = 0; i < static_cast<int32_t>(status.SerialPorts.size()); ++i) {
        if (!status.IsSerialPortEnabled(i))
            continue;
        {
            // The lock is held for the look-up alone, because AddPort takes it again through
            // AddEntry.
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            if (m_tunnels.count(Key(iDeviceID, i)) != 0)
                continue;
        }
        for (const SSerialPortTunnelSettings& record : settings.SerialPorts) {
            // The first matching record decides, even if its tunnel fails to open. Since i starts
            // at 0, a record left at the default Index of -1 is not opened.
            if (record.DeviceID == iDeviceID && record.Index == i) {
                AddPort(iDeviceID, i, record, false);
                break;
            }
        }
    }
}

void CSerialPortsListener::RemoveDevice(int32_t iDeviceID)
{
    std::vector<std::shared_ptr<SSerialPortControlEntry>> removed;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Keys sort by device id, then index, so INT32_MIN lands on the device's first tunnel. The
        // next iterator is fetched before TakeOutLocked erases the current one. Unlike RemovePort,
        // no stop command is sent.
        auto it = m_tunnels.lower_bound(Key(iDeviceID, INT32_MIN));
        while (it != m_tunnels.end() && it->first.first == iDeviceID) {
            auto next = std::next(it);
            removed.push_back(TakeOutLocked(it));
            it = next;
        }
    }
    for (const auto& pEntry : removed)
        pEntry->Close();
}

bool CSerialPortsListener::HandleMessage(const SQueuedMessage& message)
{
    switch (message.uMsg) {
    case SERIAL_LISTENER_QUIT:
        return false;
    case SERIAL_LISTENER_ADD_ENTRY:
        AddEntry(reinterpret_cast<SBuiltEntry*>(message.lParam));
        break;
    case SERIAL_LISTENER_REMOVE_PORT:
        RemovePort(static_cast<int32_t>(static_cast<uint32_t>(message.wParam)),
                   static_cast<int32_t>(static_cast<uint32_t>(message.lParam)));
        break;
    case SERIAL_LISTENER_ADD_DEVICE:
        AddDevice(static_cast<int32_t>(static_cast<uint32_t>(message.wParam)));
        break;
    case SERIAL_LISTENER_REMOVE_DEVICE:
        RemoveDevice(static_cast<int32_t>(static_cast<uint32_t>(message.wParam)));
        break;
    default:
        break;
    }
    return true;
}

int CSerialPortsListener::ThreadMain(uintptr_t)
{
    CTraceScope trace("SPL::TM");
    std::vector<std::shared_ptr<SSerialPortControlEntry>> watched;
    std::vector<pollfd> descriptors;
    for (;;) {
        watched.clear();
        // Slot 0 is the queue's wake descriptor, so watched[i] belongs to descriptors[i + 1]; the
        // two lists must grow together.
        descriptors.assign(1, pollfd{m_queue.WakeDescriptor(), POLLIN, 0});
        int64_t llTimeout = -1;
        const int64_t llNowMs = MonotonicMs();
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            for (const auto& [key, pEntry] : m_tunnels) {
                // A negative value means no deadline. The earliest deadline wins: 500, -1 and 200
                // give a wait of 200 ms.
                const int64_t llDue = pEntry->GetTimeoutMs(llNowMs);
                if (llDue >= 0 && (llTimeout < 0 || llDue < llTimeout))
                    llTimeout = llDue;
                const short events = pEntry->GetPollEvents();
                if (events == 0 && llDue < 0)
                    continue;
                watched.push_back(pEntry);
                // An entry with only a deadline gets descriptor -1, which poll ignores; its
                // revents stay 0, so it goes to HandleTimeouts below.
                descriptors.push_back(pollfd{events != 0 ? pEntry->GetTerminal() : -1, events, 0});
            }
        }
        // With no deadline the -1 passes through min and waits without limit; a deadline of 90000
        // ms is cut to 60000 and worked out anew on the next pass.
        const int iReady = PlatformPollDescriptors(descriptors.data(), descriptors.size(),
                                                   static_cast<int>(std::min<int64_t>(llTimeout, 60000)));
        if (iReady < 0) {
            // Not a wait any more but a spin: give the other threads room.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The time is read again because the wait may have made llNowMs old by up to a minute or
        // more.
        const int64_t llAfterMs = MonotonicMs();
        for (size_t i = 0; i < watched.size(); ++i) {
            if (descriptors[i + 1].revents != 0)
                watched[i]->HandleTerminalEvents(descriptors[i + 1].revents, llAfterMs);
            else
                watched[i]->HandleTimeouts(llAfterMs);
        }
        // A tunnel removed meanwhile goes with its last holder.
        watched.clear();
        SQueuedMessage message;
        // Drains the queue on every pass, whatever woke the poll. Messages behind a quit stay
        // queued for the destructor.
        while (m_queue.Take(message))
            if (!HandleMessage(message))
                return 0;
    }
}

void CSerialPortsListener::HandleMessagePacket(const SMediaPacket& record)
{
    CTraceScope trace("SPL::HMP");
    // Bytes for a key without a tunnel are dropped. The write runs outside the lock, with the
    // shared pointer keeping the entry alive.
    std::shared_ptr<SSerialPortControlEntry> pEntry =
        FindEntry(static_cast<int32_t>(record.dwDeviceID), static_cast<int32_t>(record.dwChannelIndex));
    if (pEntry && pEntry->WriteToLocal(record.pPayload, record.iPayloadLength))
        m_queue.Wake();  // the thread watches the terminal for room
}

bool CSerialPortsListener::FindTcpPort(int32_t iDeviceID, int32_t iIndex, int& iPort)
{
    iPort = 0;
    std::shared_ptr<SSerialPortControlEntry> pEntry = FindEntry(iDeviceID, iIndex);
    if (pEntry)
        iPort = pEntry->GetLocalPort();
    return iPort > 0;
}

size_t CSerialPortsListener::GetTunnelCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_tunnels.size();
}

// The result stays valid after unlocking, but the tunnel may be taken out and closed while the
// caller holds it.
std::shared_ptr<SSerialPortControlEntry> CSerialPortsListener::FindEntry(int32_t iDeviceID, int32_t iIndex)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_tunnels.find(Key(iDeviceID, iIndex));
    return it != m_tunnels.end() ? it->second : nullptr;
}
