#pragma once
// One packet of the binary packet format: its decoded fields, the buffer of
// its wire form and its payload. The same object is written and parsed.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/io/DataTransportHandler.h"
#include "core/io/MemBlockPtr.h"
#include "net/ReturnablePacket.h"
#include "net/packets/BinaryPacketRecords.h"
#include "net/packets/TrailingBuffersProvider.h"

class CBinaryPacketsPool;
class CBinaryPacketCursor;

// Pool statuses.
enum : int {
    BPS_AVAIL = 0,
    BPS_LOCK = 1,
    BPS_SEND_RESERVE = 2,
    BPS_SEND_ONCE = 3,
    BPS_RESERVED = 4,
};

// ParsePacket results.
enum : int {
    BPR_OK = 0,
    BPR_TOO_SHORT = 1,
    BPR_BAD_MAGIC = 2,
    BPR_BAD_VERSION = 3,
    BPR_SHORT_HEADER = 4,
    BPR_BAD_ROUTE = 5,
    BPR_NO_LAYOUT = 6,
    BPR_PAYLOAD_MISMATCH = 7,
    BPR_SHORT_ROUTED_HEADER = 8,
};

constexpr int kBinaryPacketVersion = 2;
constexpr int kMaxRouteEntries = 50;

struct SBinaryPacketFields : public IDataTransportHandler, public ITrailingBuffersProvider, public IReturnablePacket {
    SBinaryPacketFields();
    virtual ~SBinaryPacketFields();
    SBinaryPacketFields(const SBinaryPacketFields&) = delete;
    SBinaryPacketFields& operator=(const SBinaryPacketFields&) = delete;

    void Clear();
    void ResetState();
    int GetHeaderSize() const;
    bool CreatePacketFromInfo();
    bool PutInfoInPacket(bool bCopyPayload);
    int ParsePacket(const uint8_t* pBytes, int iLength);
    bool DetachBuffer();

    bool OnTransported(const void* pData, int iByteCount, int iResult) override;
    bool GetTrailingBuffer(int iIndex, const void*& pData, int& iLength) override;
    void GiveBack() override;

    // Builders: set the type and fields, then CreatePacketFromInfo.
    bool SetMediaPacket(const SMediaPacket& record);
    bool SetPlaybackPacket(const SPlaybackPacket& record);
    bool SetPlaybackStatusPacket(const SPlaybackStatus& record);
    bool SetLocationPacket(const SLocationRecord& record);
    bool SetMessagePacket(const uint8_t* pPayload, int iLength, uint32_t dwFlags, uint32_t dwSerial,
                          uint32_t dwAckSerial);
    bool SetCompressedMessagePacket(const uint8_t* pPayload, int iLength);
    bool SetConnectionTokenPacket(uint32_t dwToken);
    bool SetLevelPacket(uint32_t dwDeviceID, uint8_t byLevel);
    bool SetDeviceValuePacket(uint32_t dwDeviceID, uint32_t dwValue);
    bool SetDeviceValue2Packet(uint32_t dwDeviceID, uint32_t dwValue);
    bool SetMeasurementsPacket(const SMeasurements& record);
    bool SetDeviceRecordPacket(const SDeviceRecord& record);
    bool SetMissingPacketsRequest(const SMissingPacketsRequest& record);
    bool SetDeviceIDPacket(uint32_t dwDeviceID);
    bool SetDeviceTwoValuesPacket(const SDeviceTwoValues& record);
    bool SetControlValuePacket4(uint32_t dwValue);
    bool SetControlValuePacket5(uint32_t dwValue);
    bool SetRecord8Packet(const SRecord8& record);

    // Readers of parsed packets; false when the type is not theirs.
    bool GetMediaPacket(SMediaPacket& record) const;
    bool GetPlaybackPacket(SPlaybackPacket& record) const;
    bool GetPlaybackStatus(SPlaybackStatus& record) const;
    bool GetLocation(SLocationRecord& record) const;
    bool GetMeasurements(SMeasurements& record) const;
    bool GetDeviceRecord(SDeviceRecord& record) const;
    bool GetMissingPacketsRequest(SMissingPacketsRequest& record) const;
    bool GetDeviceTwoValues(SDeviceTwoValues& record) const;
    bool GetRecord8(SRecord8& record) const;

    // Entries of the in-place lists of types 53 (u32) and 55 (u64).
    uint32_t GetListedSerial(int iIndex) const;
    uint64_t GetListedValue(int iIndex) const;

    static int MediaTypeOfChannel(int iChannelType);
    static int PlaybackTypeOfChannel(int iChannelType);
    static int ChannelOfPacketType(int iPacketType);
    static const char* StatusText(int iStatus);

    int m_bptPacketType = 0;
    std::atomic<int> m_iPoolStatus{0};
    bool m_bValid = false;
    bool m_bPayloadInline = true;
    bool m_bInTransport = false;
    bool m_bRelay = false;
    std::vector<uint32_t> m_route;
    IDataTransportHandler* m_pCompletionHandler = nullptr;
    CMutualExclusion m_lock;

    // Decoded fields; the type decides which mean anything.
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwControlValue = 0;
    uint32_t m_dwPacketIndex = 0;  // also stream, message and first missing serial
    uint32_t m_dwChannelIndex = 0;
    uint32_t m_dwFlags = 0;
    uint32_t m_dwPlaybackValue1 = 0;
    uint32_t m_dwPlaybackValue2 = 0;
    uint64_t m_qwPlaybackValue3 = 0;
    uint32_t m_dwPlaybackValue4 = 0;
    uint32_t m_dwStatusValue1 = 0;
    uint32_t m_dwStatusValue2 = 0;
    uint32_t m_dwConnectionToken = 0;
    uint32_t m_dwBlockCRC = 0;
    uint32_t m_dwToken = 0;
    uint32_t m_dwAckSerial = 0;
    uint32_t m_dwLocationValueA = 0;
    uint32_t m_dwLocationValueB = 0;
    uint32_t m_dwDeviceValue = 0;
    uint32_t m_dwDeviceValue2 = 0;
    uint16_t m_wFrameSize = 0;
    uint16_t m_wFrames = 0;
    uint16_t m_wCount = 0;  // K of type 53, M of type 55
    uint32_t m_dwValue1 = 0;  // values of types 8, 34, 36
    uint32_t m_dwValue2 = 0;
    uint32_t m_dwValue3 = 0;
    uint32_t m_dwValue4 = 0;
    uint16_t m_wValue1 = 0;  // type 51
    uint16_t m_wValue2 = 0;
    uint16_t m_wValue = 0;   // types 65, 66
    uint8_t m_bySmall[4] = {0, 0, 0, 0};  // small value 2 is the level of type 20
    uint8_t m_bySession = 0;
    int m_iChannelType = 0;  // signed byte on the wire
    int m_iDeliveryMode = 0;
    uint64_t m_qwTimestamp = 0;
    uint64_t m_qwTransferLength = 0;
    uint64_t m_qwFileOffset = 0;
    uint64_t m_qwEndValue = 0;
    uint64_t m_qwValue4 = 0;  // type 8; the stream keeps its queue time here
    uint64_t m_qwValue5 = 0;
    uint64_t m_qwValue6 = 0;
    uint64_t m_qwLocationTime = 0;
    double m_dLatitude = 0;
    double m_dLongitude = 0;
    double m_dHeight = 0;
    double m_dMeasurement1 = 0;
    double m_dMeasurement2 = 0;
    // Wire-order (little-endian) entries of types 53 and 55: in place after a
    // parse, the writer's source when writing.
    const uint8_t* m_pListBytes = nullptr;

    int m_iPacketLength = 0;
    uint8_t* m_pBuffer = nullptr;
    const uint8_t* m_pPayloadPtr = nullptr;
    int m_iPayloadLength = 0;
    int m_iSendCount = 0;
    uint8_t m_byVersion = kBinaryPacketVersion;
    CMemBlockPtr m_block;
    std::atomic<int> m_iPendingTransports{0};
    // Stored by every completion; the sends of one packet may complete on
    // different threads.
    std::atomic<int> m_iLastResult{0};
    CBinaryPacketsPool* m_pPool = nullptr;

private:
    // Walks the fixed fields of the current type; false for types without
    // a layout. Shared by the writer and the reader.
    bool TransferFixedFields(CBinaryPacketCursor& cursor, uint32_t& dwDeclaredPayload);
    bool HasPayload() const;
};
