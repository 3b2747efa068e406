/*
 * Drives the message exchange that opens a node link, from either end. Each step sends through
 * m_link or waits there for one maintenance type, and a failed or late step ends the exchange with
 * false. The waits use up the messages they match, so a caller can't wait for the same one again.
 */
#include "testing/peers/NodeEmulator.h"

#include <chrono>

bool CNodeEmulator::SendMaintenance(EMaintenanceMessageType eType)
{
    SMaintenanceMessage message;
    message.m_eType = eType;
    return m_link.SendRecord(message);
}

bool CNodeEmulator::SendReadySet(const CMonitorIdentification& identification, bool bRecordableStorage,
                                 bool bDownloadsFolder)
{
    // SendRecords takes non-const pointers, so a copy is passed; it stands before Ready in the
    // list to keep the order of the set.
    CMonitorIdentification copy = identification;
    SMaintenanceMessage ready;
    ready.m_eType = MaintenanceMessageReady;
    ready.m_bHasRecordableStorage = bRecordableStorage;
    ready.m_bHasDownloadsFolder = bDownloadsFolder;
    return m_link.SendRecords({&copy, &ready});
}

bool CNodeEmulator::CompleteHandshake(const CMonitorIdentification& identification, int iMilliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(iMilliseconds);
    // One deadline covers both waits: of 3000 ms, a first wait of 1200 leaves at most 1800 for the
    // second, and a passed deadline gives 0, not a negative time.
    auto left = [&deadline] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    if (!SendNodeAttributes() || !m_link.WaitMaintenance(MaintenanceMessageSendFeatures, left()) ||
        !SendMaintenance(MaintenanceMessageSendFeatures) || !SendReadySet(identification))
        return false;
    return m_link.WaitMaintenance(MaintenanceMessageReady, left());
}

bool CNodeEmulator::AnswerNodeAttributes(int iUdpPort, int32_t iConnectionToken, int iMilliseconds)
{
    if (!m_link.WaitMaintenance(MaintenanceMessageNodeAttributes, iMilliseconds))
        return false;
    SMaintenanceMessage port;
    port.m_eType = MaintenanceMessageSetUDPPortNumber;
    port.m_iPortNumber = iUdpPort;
    SMaintenanceMessage token;
    token.m_eType = MaintenanceMessageSetConnectionToken;
    token.m_iConnectionToken = iConnectionToken;
    SMaintenanceMessage features;
    features.m_eType = MaintenanceMessageSendFeatures;
    return m_link.SendRecords({&m_attributes, &port, &token, &features});
}
