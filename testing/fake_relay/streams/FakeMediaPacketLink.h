#pragma once
// A messaging link as the media streams see it: how it carries media,
// whether it can take resends now, and a record of every packet sent on it
// (completed at once, with the failure code when sends are made to fail).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "messaging/MediaPacketLink.h"
#include "net/packets/BinaryPacketRecords.h"

// How a link carries media.
enum class ELinkKind { Datagrams, PacketStream, Tcp };

class CFakeMediaPacketLink : public IMediaPacketLink {
public:
    explicit CFakeMediaPacketLink(ELinkKind kind = ELinkKind::Datagrams) : m_kind(kind) {}

    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    bool IsActive() override { return m_bActive; }
    bool CarriesPlainDatagrams() override { return m_kind == ELinkKind::Datagrams; }
    bool CanSendFileData() override { return m_bCanSend; }
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override;

    struct SSent {
        int iType = 0;
        uint32_t dwNumber = 0;  // media number, or first missing of a request
        uint32_t dwCount = 0;   // missing count of a request
        int iStatus = 0;        // pool status while it was being sent
    };
    std::vector<SSent> Sent();
    std::vector<SMissingPacketsRequest> Requests();
    int References() const { return m_iReferences.load(); }

    std::atomic<bool> m_bActive{true};
    std::atomic<bool> m_bCanSend{true};
    std::atomic<bool> m_bFailSends{false};

private:
    ELinkKind m_kind;
    std::atomic<int> m_iReferences{0};
    std::mutex m_mutex;
    std::vector<SSent> m_sent;
    std::vector<SMissingPacketsRequest> m_requests;
};
