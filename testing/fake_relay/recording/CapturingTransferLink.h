#pragma once
// A link that is never connected to anything: it keeps the file packets
// and XML records sent on it, completes each send at once, and lets file
// data go while its budget lasts.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"

class IXmlRecordObserver {
public:
    virtual void OnXmlRecord(CMessagingConnectionContext* pLink, IXMLAble& record) = 0;

protected:
    ~IXmlRecordObserver() = default;
};

class CCapturingTransferLink : public CMessagingConnectionContext {
public:
    struct SSentPacket {
        int iType = 0;
        uint64_t qwOffset = 0;
        int iPayload = 0;
        uint32_t dwToken = 0;
        uint32_t dwDeviceID = 0;
        uint64_t qwFileSize = 0;
    };

    CCapturingTransferLink() { ReportConnectionState(true); }

    // File data may go while the budget is above 0; each "yes" takes one.
    void SetSendBudget(int iPackets) { m_iBudget = iPackets; }
    void SetRecordObserver(IXmlRecordObserver* pObserver) { m_pObserver = pObserver; }

    std::vector<SSentPacket> Packets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    void ClearPackets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.clear();
    }
    // The records as "cvn:Message" texts, oldest first.
    std::vector<std::string> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    bool CanSendFileData() override { return m_iBudget.fetch_sub(1) > 0; }
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packets.push_back({pPacket->m_bptPacketType, pPacket->m_qwFileOffset, pPacket->m_iPayloadLength,
                                 pPacket->m_dwToken, pPacket->m_dwDeviceID, pPacket->m_qwTransferLength});
        }
        if (pHandler != nullptr)
            pHandler->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
        return true;
    }
    bool SendXmlRecord(IXMLAble& record, int) override
    {
        CXMLDocument document;
        CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
        record.WriteXML(root);
        std::string text;
        document.ToUTF8Text(text);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(text);
        }
        if (m_pObserver != nullptr)
            m_pObserver->OnXmlRecord(this, record);
        return true;
    }

private:
    std::atomic<int> m_iBudget{1000000};
    IXmlRecordObserver* m_pObserver = nullptr;
    std::mutex m_mutex;
    std::vector<SSentPacket> m_packets;
    std::vector<std::string> m_records;
};
