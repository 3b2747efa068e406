/*
 * Plays both roles around a session: the link that takes its raw packets, and the owner that hands
 * it blocks and passes on their completions. Sending only appends to a log, so nothing reaches the
 * other end until Pump or a direct Receive feeds it, which lets a test alter or skip a packet in
 * between. The packet builder and the keystream helper work without a session, giving tests forged
 * input and independently computed bytes to compare with.
 */
#pragma once
// Two secure packet sessions joined by memory: each end keeps the packets
// its session sends and what it delivers and reports, and Pump carries the
// packets across until both ends are quiet.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/DataTransportHandler.h"
#include "core/text/ByteOrder.h"
#include "security/securesession/SecureSession.h"
#include "security/securesession/SecureSessionHandler.h"

struct SRecordedCompletion {
    // Kept as an address to compare with the block that was sent; the recorder does not read
    // through it.
    const void* pData;
    int iLength;
    int iResult;
};

class CCompletionRecorder : public IDataTransportHandler {
public:
    bool OnTransported(const void* pData, int iByteCount, int iResult) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done.push_back({pData, iByteCount, iResult});
        return true;
    }
    // Returns a copy made under the lock, so the caller can walk it while more completions arrive.
    std::vector<SRecordedCompletion> Done()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_done;
    }

private:
    std::mutex m_mutex;
    std::vector<SRecordedCompletion> m_done;
};

class CWireEnd : public ISecureSessionHandler {
public:
    CWireEnd()
    {
        m_pSession = new AutoDeleteThreadObjectImpl<SecureSession>();
        m_pSession->AddRef();
        m_pSession->SetHandler(this);
    }
    ~CWireEnd()
    {
        // Cleared before the reference is given back, so a session that outlives this end through
        // another reference has no dangling handler.
        m_pSession->SetHandler(nullptr);
        m_pSession->Release();
    }
    // A copy would share the session and release it twice for one AddRef.
    CWireEnd(const CWireEnd&) = delete;
    CWireEnd& operator=(const CWireEnd&) = delete;

    SecureSession& Session() { return *m_pSession; }

    // Caller blocks, with their completions reported as the owner would.
    bool Send(const std::string& bytes, IDataTransportHandler* pCompletion = nullptr)
    {
        const bool bTaken = m_pSession->SendSecurePacket(bytes.data(), static_cast<int>(bytes.size()), pCompletion);
        ReportCompletions();
        return bTaken;
    }
    void Receive(const std::vector<uint8_t>& packet)
    {
        m_pSession->ReceiveSecurePacket(packet.data(), static_cast<int>(packet.size()));
        ReportCompletions();
    }
    // Send and Receive call this themselves; after a direct Session().Reset() the test has to, or
    // the dropped blocks go unreported.
    void ReportCompletions()
    {
        std::vector<SSecureBlockCompletion> due;
        m_pSession->TakeCompletions(due);
        for (const SSecureBlockCompletion& c : due)
            c.pHandler->OnTransported(c.pData, c.iLength, c.iResult);
    }

    int SendRawData(const void* pData, int iLength, IDataTransportHandler* pCompletion, bool bControl) override
    {
        // A refused send returns 0, logs nothing and leaves pCompletion uncalled. The count runs
        // down, so 1 refuses just the next send.
        if (m_iRefuseSends > 0) {
            --m_iRefuseSends;
            return 0;
        }
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        m_sent.emplace_back(p, p + iLength);
        m_control.push_back(bControl);
        // The link copied the bytes and is done with them.
        pCompletion->OnTransported(pData, iLength, 0);
        return iLength;
    }
    void DeliverData(const void* pData, int iLength) override
    {
        // An empty delivery shows up only here, as a 0, since it adds nothing to m_delivered.
        m_deliveries.push_back(iLength);
        m_delivered.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    }
    void ReportInfo(const wchar_t* wszText) override { m_infos.emplace_back(wszText); }
    void ReportError(const wchar_t* wszText) override { m_errors.emplace_back(wszText); }

    std::vector<std::vector<uint8_t>> m_sent;
    std::vector<bool> m_control;
    // Tests that hand over a packet themselves move this on, so that Pump does not deliver it
    // again.
    size_t m_iCarried = 0;  // packets Pump has handed to the other end
    std::string m_delivered;
    std::vector<int> m_deliveries;
    std::vector<std::wstring> m_infos;
    std::vector<std::wstring> m_errors;
    int m_iRefuseSends = 0;

private:
    SecureSession* m_pSession;
};

// Carries packets both ways until neither end has new ones.
inline void Pump(CWireEnd& a, CWireEnd& b)
{
    bool bMoved = true;
    while (bMoved) {
        // One quiet pass in both directions ends the loop. For a first block, pass 1 carries the
        // request and the key request, pass 2 the key confirmation and its answer, pass 3 the
        // queued data, and pass 4 finds nothing.
        bMoved = false;
        while (a.m_iCarried < a.m_sent.size()) {
            const std::vector<uint8_t> packet = a.m_sent[a.m_iCarried++];
            b.Receive(packet);
            bMoved = true;
        }
        while (b.m_iCarried < b.m_sent.size()) {
            const std::vector<uint8_t> packet = b.m_sent[b.m_iCarried++];
            a.Receive(packet);
            bMoved = true;
        }
    }
}

// A packet as the wire format has it: header, payload, pad byte.
inline std::vector<uint8_t> MakeSecurePacket(int iContentType, const std::string& payload, uint16_t checksum = 0,
                                             uint16_t flags = 0)
{
    // The zero fill supplies bytes 11 to 13 and the final pad byte, which are not written below.
    std::vector<uint8_t> packet(kSecurePacketOverhead + payload.size(), 0);
    packet[0] = kSecurePacketMagic1;
    packet[1] = kSecurePacketMagic2;
    packet[2] = kSecurePacketVersion;
    // The length field counts the whole packet, so an empty payload gives 17.
    WriteU32BE(static_cast<uint32_t>(packet.size()), packet.data() + 3);
    WriteU16BE(checksum, packet.data() + 7);
    WriteU16BE(flags, packet.data() + 9);
    WriteU16BE(static_cast<uint16_t>(iContentType), packet.data() + 14);
    if (!payload.empty())
        std::memcpy(packet.data() + kSecurePacketHeaderSize, payload.data(), payload.size());
    return packet;
}

// The packet must hold at least 16 bytes, as the size is not checked here.
inline int ContentTypeOf(const std::vector<uint8_t>& packet) { return ReadU16BE(packet.data() + 14); }
inline bool HasKeyRestartFlag(const std::vector<uint8_t>& packet)
{
    return (ReadU16BE(packet.data() + 9) & kSecureFlagKeyRestart) != 0;
}

// The keystream of a seed and modulus small enough for 64-bit arithmetic.
inline std::vector<uint8_t> ExpectedKeystream(int iLength, uint64_t seed, uint64_t modulus)
{
    std::vector<uint8_t> keystream;
    uint64_t x = seed;
    for (int i = 0; i < iLength; ++i) {
        // Squaring comes before the first byte, so the seed itself is not output: 5000 with
        // modulus 131073 gives 25000000 % 131073 = 96130, hence byte 130. Seed and modulus must
        // stay within 32 bits for the square to fit.
        x = x * x % modulus;
        // The low three digits can exceed a byte, so 999 becomes 231.
        keystream.push_back(static_cast<uint8_t>(x % 1000 % 256));
    }
    return keystream;
}
