/*
 * Carries bytes between local TCP connections and a device by turning connection events into
 * device commands, and device messages into writes and closes. Both entry points look up the
 * client under the mutex, change its state and append actions to one queue, then call RunActions
 * once the mutex is free. Since a state change and its actions share one hold of the mutex, the
 * queue order is the order of the decisions. Connections in the queue are counted, and Execute
 * gives each reference back.
 */
#include "streams/tunnels/PortConnectionsMap.h"

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/InternetConnection.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "streams/tunnels/TunnelUserMonitor.h"

namespace {

// The bytes a message really carries: its declared size when they are all there.
int AttachedLength(const SMonitorMessage& message)
{
    // The size is taken whole or not at all: 8 declared with 10 attached gives 8, while 10
    // declared with 8 attached gives 0, and the caller then drops the message.
    if (message.m_pAttachedData == nullptr || message.m_iDataSize < 1 ||
        message.m_iDataSize > message.m_iAttachedDataLength)
        return 0;
    return message.m_iDataSize;
}

}  // namespace

CPortConnectionsMap::CPortConnectionsMap(int32_t iDeviceID, int32_t iRuleIndex, ITunnelUserMonitor* pUserMonitor)
    : m_iDeviceID(iDeviceID), m_iRuleIndex(iRuleIndex), m_pUserMonitor(pUserMonitor)
{
}

CPortConnectionsMap::~CPortConnectionsMap()
{
    for (auto& [pConnection, entry] : m_clients) {
        pConnection->Disconnect();
        pConnection->Release();
    }
    // Writes and closes that never ran still own a reference, which is given back here. Commands
    // own none, hence the null check.
    for (SAction& action : m_actions)
        if (action.pConnection != nullptr)
            action.pConnection->Release();
}

size_t CPortConnectionsMap::GetCount()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_clients.size();
}

int32_t CPortConnectionsMap::FindToken(IInternetConnection* pConnection)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto it = m_clients.find(pConnection);
    return it != m_clients.end() ? it->second.iToken : 0;
}

int CPortConnectionsMap::GetWaitingLength(int32_t iToken)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    const auto token = m_tokens.find(iToken);
    if (token == m_tokens.end())
        return -1;
    const auto it = m_clients.find(token->second);
    return it != m_clients.end() ? it->second.iLength : -1;
}

void CPortConnectionsMap::QueueCommand(int32_t iType, int32_t iToken, const uint8_t* pData, int iLength)
{
    SAction action;
    action.eKind = ActionCommand;
    action.iCommandType = iType;
    action.iToken = iToken;
    // The bytes are copied because the source, a local vector or the client's waiting buffer, is
    // gone by the time the action runs.
    if (pData != nullptr && iLength > 0)
        action.data.assign(pData, pData + iLength);
    m_actions.push_back(std::move(action));
}

// Takes over one reference from the caller and adds none itself: a write brings a fresh one, a
// close brings the one the map held.
void CPortConnectionsMap::QueueConnectionAction(EActionKind eKind, IInternetConnection* pConnection,
                                                const uint8_t* pData, int iLength)
{
    SAction action;
    action.eKind = eKind;
    action.pConnection = pConnection;
    if (pData != nullptr && iLength > 0)
        action.data.assign(pData, pData + iLength);
    m_actions.push_back(std::move(action));
}

void CPortConnectionsMap::RemoveEntry(std::map<IInternetConnection*, SEntry>::iterator it)
{
    // The token is erased first because it is read through the iterator, which is dead after the
    // last line. Callers that tell the device copy the token beforehand. The close lands behind
    // writes already queued, so earlier data is still written first.
    m_tokens.erase(it->second.iToken);
    QueueConnectionAction(ActionClose, it->first);
    m_clients.erase(it);
}

void CPortConnectionsMap::HandleConnectionEvent(IInternetConnection* pConnection, int iEvent)
{
    CTraceScope trace("PCM::HCE");
    if (pConnection == nullptr)
        return;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        auto it = m_clients.find(pConnection);
        switch (iEvent) {
        case CONNECTION_EVENT_CONNECTED: {
            // A second connected event for the same connection changes nothing, so it gets no
            // second token or reference.
            if (it != m_clients.end())
                return;
            // A token the device does not hold for another client.
            while (m_iNextToken < 1 || m_tokens.count(m_iNextToken) != 0)
                m_iNextToken = m_iNextToken < 1 ? 1 : m_iNextToken + 1;
            // With tokens 1 and 2 in use and the counter at 1, the loop stops at 3; the client
            // gets 3 and the counter moves to 4. A freed token is therefore not handed out again
            // right away.
            const int32_t iToken = m_iNextToken++;
            pConnection->AddRef();
            SEntry& entry = m_clients[pConnection];
            entry.pConnection = pConnection;
            entry.iToken = iToken;
            m_tokens[iToken] = pConnection;
            // Queued in the same hold of the mutex that makes the client findable, so no other
            // command for this token can get ahead of it.
            QueueCommand(CaptureDeviceCommandConnect, iToken);
            break;
        }
        case CONNECTION_EVENT_READABLE: {
            if (it == m_clients.end())
                return;
            SEntry& entry = it->second;
            const int iWaiting = pConnection->GetAvailableReadQueueSize();
            if (iWaiting < 1)
                return;
            if (entry.bConnected) {
                // Receiving and queueing happen in one hold of the mutex; otherwise two threads
                // with readable events could queue their chunks in the wrong order.
                std::vector<uint8_t> bytes(static_cast<size_t>(iWaiting));
                const int iRead = pConnection->Receive(bytes.data(), iWaiting);
                if (iRead > 0)
                    QueueCommand(CaptureDeviceCommandSend, entry.iToken, bytes.data(), iRead);
                break;
            }
            // Subtracting keeps the check free of overflow, as the stored length stays between 0
            // and the limit. With 1048000 bytes stored, 576 more just fit and 577 close the
            // client.
            if (iWaiting > kMaxWaitingBytes - entry.iLength) {
                LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                                      "Port tunnel client of device %d rule %d sent more than %d bytes before the "
                                      "device connected; closed",
                                      m_iDeviceID, m_iRuleIndex, kMaxWaitingBytes);
                const int32_t iToken = entry.iToken;
                RemoveEntry(it);
                QueueCommand(CaptureDeviceCommandDisconnect, iToken);
                break;
            }
            // New bytes go behind those already stored, which relies on Reserve keeping the old
            // contents. When it returns null, nothing has been received and the entry is
            // unchanged.
            uint8_t* pBytes = static_cast<uint8_t*>(entry.buffer.Reserve(entry.iLength + iWaiting));
            if (pBytes == nullptr)
                return;
            const int iRead = pConnection->Receive(pBytes + entry.iLength, iWaiting);
            if (iRead > 0)
                entry.iLength += iRead;
            break;
        }
        case CONNECTION_EVENT_CLOSED: {
            if (it == m_clients.end())
                return;
            const int32_t iToken = it->second.iToken;
            RemoveEntry(it);
            QueueCommand(CaptureDeviceCommandDisconnect, iToken);
            break;
        }
        default:
            return;
        }
    }
    RunActions();
}

void CPortConnectionsMap::HandleClientMessage(const SMonitorMessage& message)
{
    CTraceScope trace("PCM::HCM");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        const auto token = m_tokens.find(message.m_iReceiveToken);
        if (token == m_tokens.end())
            return;
        auto it = m_clients.find(token->second);
        if (it == m_clients.end())
            return;
        SEntry& entry = it->second;
        switch (message.m_eType) {
        case MonitorMessageClientConnected:
            entry.bConnected = true;
            if (entry.iLength > 0) {
                // The stored bytes are queued in the same step that marks the client connected, so
                // reads that come later are sent after them. A repeated message finds a length of
                // 0 and sends nothing.
                QueueCommand(CaptureDeviceCommandSend, entry.iToken, entry.buffer.GetData(), entry.iLength);
                entry.iLength = 0;
                entry.buffer.Free();
            }
            break;
        case MonitorMessageClientDisconnected:
            // The device ended this client itself, so no disconnect command is queued, unlike when
            // the local side closes.
            RemoveEntry(it);
            break;
        case MonitorMessageClientData: {
            const int iLength = AttachedLength(message);
            if (iLength < 1)
                return;
            // The write needs its own reference because the entry, and the map's reference with
            // it, may be gone before the write runs.
            entry.pConnection->AddRef();
            QueueConnectionAction(ActionWrite, entry.pConnection, message.m_pAttachedData, iLength);
            break;
        }
        default:
            return;
        }
    }
    RunActions();
}

void CPortConnectionsMap::CloseAll()
{
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        while (!m_clients.empty())
            RemoveEntry(m_clients.begin());
    }
    RunActions();
}

void CPortConnectionsMap::RunActions()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // The thread already running them carries ours out too, in order.
    if (m_bRunning)
        return;
    m_bRunning = true;
    while (!m_actions.empty()) {
        SAction action = std::move(m_actions.front());
        m_actions.pop_front();
        lock.Unlock();
        Execute(action);
        lock.Relock(kInfiniteWait);
    }
    // Cleared in the same hold of the mutex that saw the queue empty. An action queued before that
    // is seen by the loop, and one queued after finds the flag down and starts a new run.
    m_bRunning = false;
}

void CPortConnectionsMap::Execute(SAction& action)
{
    switch (action.eKind) {
    case ActionCommand: {
        SCaptureDeviceCommand command;
        command.m_eType = static_cast<ECaptureDeviceCommandType>(action.iCommandType);
        command.m_iDeviceID = m_iDeviceID;
        command.m_iIndex = m_iRuleIndex;
        command.m_iReceiveToken = action.iToken;
        if (!action.data.empty())
            command.SetAttachedData(action.data.data(), static_cast<int32_t>(action.data.size()));
        m_pUserMonitor->SendDeviceCommand(command, 1);
        break;
    }
    case ActionWrite: {
        const int iLength = static_cast<int>(action.data.size());
        // A partial write counts as refused, since the rest is not kept: 4 bytes taken out of 10
        // close the client. The action's reference is released only after the refusal is handled.
        if (action.pConnection->Send(action.data.data(), iLength, nullptr) < iLength)
            HandleRefusedWrite(action.pConnection);
        action.pConnection->Release();
        break;
    }
    case ActionClose:
        action.pConnection->Disconnect();
        action.pConnection->Release();
        break;
    }
    action.pConnection = nullptr;
}

void CPortConnectionsMap::HandleRefusedWrite(IInternetConnection* pConnection)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    // Writes queued behind the refused one still run and may fail too. They find no entry here, so
    // the device gets a single disconnect.
    const auto it = m_clients.find(pConnection);
    if (it == m_clients.end())
        return;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                          "Port tunnel client %d of device %d rule %d refused data; closed", it->second.iToken,
                          m_iDeviceID, m_iRuleIndex);
    // No RunActions call is needed, as this runs inside its loop, which picks up the close and the
    // command next.
    const int32_t iToken = it->second.iToken;
    RemoveEntry(it);
    QueueCommand(CaptureDeviceCommandDisconnect, iToken);
}
