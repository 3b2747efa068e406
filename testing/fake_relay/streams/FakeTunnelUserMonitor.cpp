/*
 * Stands in for the console in tunnel tests by recording outgoing traffic and answering queries
 * from values the test has set. Packets go through the relay class, which copies their bytes and
 * then hands them to the real fake core; commands and message boxes go to the monitor class. Each
 * class guards its records with its own mutex and signals a condition variable after adding a
 * packet or command. The tunnel code can therefore run on its own threads while a test waits for a
 * count and then reads a copy of the list.
 */
#include "testing/fake_relay/streams/FakeTunnelUserMonitor.h"

#include <chrono>

#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"

void CFakeRelayTunnels::Keep(const char* szOperation, const SBinaryPacketFields* pPacket)
{
    // The bytes are copied because the buffer belongs to the caller's packet. A null or empty
    // packet still adds an entry, with empty wire, so the count matches the calls made.
    SSentPacket sent;
    sent.operation = szOperation;
    if (pPacket != nullptr && pPacket->m_pBuffer != nullptr && pPacket->m_iPacketLength > 0)
        sent.wire.assign(pPacket->m_pBuffer, pPacket->m_pBuffer + pPacket->m_iPacketLength);
    {
        std::lock_guard<std::mutex> lock(m_sentMutex);
        m_sent.push_back(std::move(sent));
    }
    m_sentChanged.notify_all();
}

bool CFakeRelayTunnels::SendPacketToDevice(SBinaryPacketFields* pPacket)
{
    // Recorded before the base class acts, so a packet counts as sent even if the base call
    // returns false, and a waiter may wake before that call has finished.
    Keep("SendPacketToDevice", pPacket);
    return CFakeRelayStreams::SendPacketToDevice(pPacket);
}

bool CFakeRelayTunnels::SendDataToDevice(const SMediaPacket& record, SBinaryPacketFields* pPacket)
{
    Keep("SendDataToDevice", pPacket);
    return CFakeRelayStreams::SendDataToDevice(record, pPacket);
}

std::vector<CFakeRelayTunnels::SSentPacket> CFakeRelayTunnels::SentPackets()
{
    std::lock_guard<std::mutex> lock(m_sentMutex);
    return m_sent;
}

bool CFakeRelayTunnels::WaitForPackets(size_t count, int iLimitMs)
{
    std::unique_lock<std::mutex> lock(m_sentMutex);
    // The count is a total since construction, not since the last wait: after 2 packets, waiting
    // for 1 more means passing 3.
    return m_sentChanged.wait_for(lock, std::chrono::milliseconds(iLimitMs),
                                  [this, count] { return m_sent.size() >= count; });
}

void CFakeTunnelUserMonitor::SetLastDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statuses[iDeviceID] = status;
}

void CFakeTunnelUserMonitor::SetTunnelSettings(const STunnelSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
}

void CFakeTunnelUserMonitor::SetCommandHook(std::function<void(const SSentCommand&)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<CFakeTunnelUserMonitor::SSentCommand> CFakeTunnelUserMonitor::Commands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

bool CFakeTunnelUserMonitor::WaitForCommands(size_t count, int iLimitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(iLimitMs),
                              [this, count] { return m_commands.size() >= count; });
}

std::vector<std::pair<std::wstring, std::wstring>> CFakeTunnelUserMonitor::MessageBoxes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes;
}

bool CFakeTunnelUserMonitor::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_statuses.find(iDeviceID);
    // An unknown device leaves the caller's status untouched.
    if (it == m_statuses.end())
        return false;
    status = it->second;
    return true;
}

bool CFakeTunnelUserMonitor::SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption)
{
    SSentCommand sent;
    sent.iType = command.m_eType;
    sent.iDeviceID = command.m_iDeviceID;
    sent.iIndex = command.m_iIndex;
    sent.iReceiveToken = command.m_iReceiveToken;
    sent.iMediaType = command.m_iMediaType;
    sent.iOption = iOption;
    // Data is copied only when its stated size fits the attached buffer: size 10 with attached
    // length 8 is recorded with empty data rather than read past the end.
    if (command.m_pAttachedData != nullptr && command.m_iDataSize > 0 &&
        command.m_iDataSize <= command.m_iAttachedDataLength)
        sent.data.assign(command.m_pAttachedData, command.m_pAttachedData + command.m_iDataSize);
    // The hook is copied under the lock and called after it is released. A hook may therefore call
    // Commands or SetLastDeviceStatus, which lock the same non-recursive mutex and would otherwise
    // deadlock.
    std::function<void(const SSentCommand&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(sent);
        hook = m_hook;
    }
    // Waiters are woken before the hook runs, so WaitForCommands returning does not mean that the
    // hook's answer has been given.
    m_changed.notify_all();
    if (hook)
        hook(sent);
    return true;
}

void CFakeTunnelUserMonitor::ShowMessageBox(const wchar_t* wszText, const wchar_t* wszTitle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Null becomes an empty string, since a std::wstring must not be built from a null pointer.
    m_boxes.emplace_back(wszText != nullptr ? wszText : L"", wszTitle != nullptr ? wszTitle : L"");
}

void CFakeTunnelUserMonitor::GetTunnelSettings(STunnelSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    settings = m_settings;
}
