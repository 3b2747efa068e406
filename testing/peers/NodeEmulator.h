#pragma once
// What a device and a monitor test peer share: the link and the node
// handshake of the messaging protocol. The peer announces itself with Node
// Attributes; once it has received the other side's Send Features it sends
// its own, then its Ready set (an identification, then Ready), and the
// other side answers with its Ready set.
#include <string>

#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "testing/peers/EmulatorLink.h"

class CNodeEmulator {
public:
    explicit CNodeEmulator(EPeerFraming framing) : m_link(framing) {}
    virtual ~CNodeEmulator() = default;
    CNodeEmulator(const CNodeEmulator&) = delete;
    CNodeEmulator& operator=(const CNodeEmulator&) = delete;

    CEmulatorLink& Link() { return m_link; }
    bool Connect(int iPort, int iMilliseconds = 3000) { return m_link.Connect(iPort, iMilliseconds); }
    int Listen() { return m_link.Listen(); }
    void Close() { m_link.Close(); }

    // What Node Attributes announce; the caller may change any field.
    SMaintenanceMessage& Attributes() { return m_attributes; }

    bool SendMaintenance(SMaintenanceMessage& message) { return m_link.SendRecord(message); }
    bool SendMaintenance(EMaintenanceMessageType eType);
    bool SendNodeAttributes() { return m_link.SendRecord(m_attributes); }
    bool SendReadySet(const CMonitorIdentification& identification, bool bRecordableStorage = false,
                      bool bDownloadsFolder = false);

    // The handshake of a peer on a link it opened: Node Attributes, then,
    // after the other side's Send Features, Send Features and the Ready set;
    // true once the other side's Ready arrived in the time.
    bool CompleteHandshake(const CMonitorIdentification& identification, int iMilliseconds);
    // The accepting side of a link the other side opened: once its Node
    // Attributes arrived, this side's connection messages (Node Attributes,
    // Set UDP Port Number, Set Connection Token) and Send Features.
    bool AnswerNodeAttributes(int iUdpPort, int32_t iConnectionToken, int iMilliseconds);

protected:
    CEmulatorLink m_link;
    SMaintenanceMessage m_attributes;
};
