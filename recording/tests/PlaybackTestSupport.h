/*
 * Plays recording sets through a real playback agent without real time passing, and decodes what
 * arrives at the monitor. A test writes a set with WriteSet into the harness's folder, calls Init
 * with its name, then lets RunUntil alternate between running due tasks and stepping the relay's
 * clock. Received parses the monitor's packets, and Frames and Ended are views built on it. The
 * sets are composed byte by byte here, so a test knows every offset, time and payload it should
 * get back.
 */
#pragma once
// A playback agent over the fake relay on its stepping clock, the sets it
// plays (written here record by record) and what reached the fake monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "core/io/FileAccess.h"
#include "core/text/ByteOrder.h"
#include "core/text/FormatText.h"
#include "net/packets/BinaryPacketFields.h"
#include "recording/MediaIndexRecord.h"
#include "recording/RecordingFileSet.h"
#include "recording/transfer/PlaybackAgent.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/recording/FakeRelayRecording.h"

constexpr int32_t kPlaybackMonitor = 5;

struct SSetFrame {
    int kind;
    uint64_t time;
    std::string bytes;
};

// The defaults give an unscrambled set with one video channel and an end record. A negative
// iVideoIndex drops the video element and turns the described type into an audio file.
struct SSetOptions {
    std::wstring extension = L".H264";
    int32_t iFrameRate = 25;
    int32_t iVideoBitrate = 200000;
    int32_t iAudioBitrate = -1;  // no audio element below 0
    int32_t iVideoIndex = 0;
    int32_t iDevice = 7;
    std::wstring startingTime = L"2026/05/17 10:20:30";
    bool bEnd = true;
    bool bLegacy = false;  // a ".index" without times
    std::string prefix;    // container bytes before the first frame
    std::string key;       // scrambles the data file when set
};

inline std::string Narrow(const std::wstring& text)
{
    // Each wide character is cut to one char, so only ASCII text survives unchanged.
    return std::string(text.begin(), text.end());
}

inline void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    WriteBufferToFile(path, bytes.data(), static_cast<int>(bytes.size()));
}

// A whole file; "<none>" when it does not open.
inline std::string ReadFileBytesOf(const std::wstring& path)
{
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return "<none>";
    // An existing but empty file gives an empty string, which keeps it apart from a file that does
    // not open.
    std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

inline std::string DescriptionText(const SSetOptions& o)
{
    // The option texts go into the XML unescaped, so they must hold no markup characters. Of the
    // key only its presence shows, as the Encryption element; its bytes are not written.
    std::string text = "<?xml version=\"1.0\"?><cvn:MediaFileDescription xmlns:cvn=\"urn:corvane:cvn\" "
                       "cvn:LocalDevice=\"False\"><cvn:MediaFileExtension>" +
                       Narrow(o.extension) + "</cvn:MediaFileExtension><cvn:DeviceID>" + std::to_string(o.iDevice) +
                       "</cvn:DeviceID><cvn:StartingTime>" + Narrow(o.startingTime) + "</cvn:StartingTime>";
    if (!o.key.empty())
        text += "<cvn:Encryption cvn:Enable=\"True\"/>";
    if (o.iAudioBitrate >= 0)
        text += "<cvn:AudioChannel cvn:Index=\"0\"><cvn:Name>Mic</cvn:Name><cvn:Bitrate>" +
                std::to_string(o.iAudioBitrate) + "</cvn:Bitrate><cvn:SampleRate>8000</cvn:SampleRate>"
                "</cvn:AudioChannel>";
    if (o.iVideoIndex >= 0)
        text += "<cvn:VideoChannel cvn:Index=\"" + std::to_string(o.iVideoIndex) +
                "\"><cvn:Name>Front</cvn:Name><cvn:Bitrate>" + std::to_string(o.iVideoBitrate) +
                "</cvn:Bitrate><cvn:ImageSize cvn:Width=\"160\" cvn:Height=\"120\"/><cvn:FrameRate>" +
                std::to_string(o.iFrameRate) + "</cvn:FrameRate></cvn:VideoChannel>";
    text += std::string("<cvn:MediaFileType>") + (o.iVideoIndex >= 0 ? "Video File" : "Audio File") +
            "</cvn:MediaFileType></cvn:MediaFileDescription>";
    return text;
}

// The index record bytes of one record.
inline std::string IndexRecordBytes(int32_t iType, int kind, uint64_t time, uint64_t offset, uint32_t size)
{
    SMediaIndexRecord record;
    record.recordType = iType;
    record.kind = static_cast<uint8_t>(kind);
    record.time = time;
    record.offset = offset;
    record.size = size;
    uint8_t bytes[32];
    record.Encode(bytes);
    // The record is encoded into a buffer of fixed size, but only the length that belongs to the
    // index type is kept, since records lie back to back in the index.
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(GetMediaIndexRecordSize(iType)));
}

// A set of description, data and index (type 2, or legacy) files.
inline void WriteSet(const std::wstring& folder, const std::wstring& name, const std::vector<SSetFrame>& frames,
                     const SSetOptions& o = SSetOptions())
{
    const std::wstring base = folder + L"/" + name;
    WriteBytes(base + L".mfd", DescriptionText(o));
    const int32_t iType = o.bLegacy ? MEDIA_INDEX_TYPE_LEGACY : MEDIA_INDEX_TYPE_2;
    std::string data = o.prefix;
    std::string index;
    // A type 2 index opens with its type number as four little-endian bytes; a legacy index starts
    // directly with its first record.
    if (!o.bLegacy) {
        uint8_t header[4];
        WriteU32LE(2, header);
        index.assign(reinterpret_cast<const char*>(header), 4);
    }
    uint64_t last = 0;
    for (const SSetFrame& f : frames) {
        // The offset is taken before the frame is appended, so it counts the prefix and all
        // earlier frames. With a prefix of 13 bytes and frames of 100 and 50, the offsets are 13
        // and 113, and the end record gets 163.
        index += IndexRecordBytes(iType, f.kind, f.time, data.size(), static_cast<uint32_t>(f.bytes.size()));
        data += f.bytes;
        last = f.time;
    }
    // The end record repeats the last frame's time, or 0 for a set without frames, and has size 0.
    // Clearing bEnd leaves an index that just stops after its last frame.
    if (o.bEnd)
        index += IndexRecordBytes(iType, MEDIA_INDEX_KIND_END, last, data.size(), 0);
    // Scrambling happens in place over the whole data, prefix included, and keeps its length, so
    // the offsets already in the index still fit. The index and the description stay plain.
    if (!o.key.empty())
        ScrambleRecordingBytes(reinterpret_cast<const uint8_t*>(o.key.data()), o.key.size(), 0,
                               reinterpret_cast<const uint8_t*>(data.data()),
                               reinterpret_cast<uint8_t*>(data.data()), data.size());
    WriteBytes(base + o.extension, data);
    WriteBytes(base + (o.bLegacy ? L".index" : L".mif"), index);
}

// Frames of the given sizes, 40 ms apart, bytes counting up from the frame.
inline std::vector<SSetFrame> EvenFrames(const std::vector<size_t>& sizes, uint64_t step = 40000)
{
    std::vector<SSetFrame> frames;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string bytes(sizes[i], '\0');
        // The start value moves by 31 per frame, so frames of equal size still differ and a
        // swapped or repeated one shows up. Frame 2 begins with 62, 63, 64 and has time 80000 at
        // the default step; values wrap at eight bits.
        for (size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = static_cast<char>(i * 31 + b);
        frames.push_back({MEDIA_INDEX_KIND_VIDEO, i * step, bytes});
    }
    return frames;
}

// The payload is a copy owned by this struct; the record's own payload pointer is cleared, so read
// the bytes from here.
struct SReceivedPacket {
    int iType = 0;
    SPlaybackPacket record;
    std::string payload;
};

using CTestAgent = AutoDeleteThreadObjectImpl<CPlaybackAgent>;

class CPlaybackHarness {
public:
    // Over the given fake relay, or one of its own (one stepping clock at a
    // time).
    explicit CPlaybackHarness(CFakeRelayRecording* pRelay = nullptr)
        : m_pOwnRelay(pRelay == nullptr ? std::make_unique<CFakeRelayRecording>() : nullptr),
          m_relay(pRelay == nullptr ? *m_pOwnRelay : *pRelay)
    {
        m_relay.AddPlaybackMonitor(kPlaybackMonitor);
        m_pAgent = new CTestAgent();
        // The harness keeps this one reference for its whole life and gives it back in the
        // destructor.
        m_pAgent->AddRef();
        m_pAgent->SetRelayCore(&m_relay);
        m_pAgent->SetPlaybackIndex(3);
        m_pAgent->SetDeviceID(7);
        m_pAgent->SetMonitorsChain(L"5,9");
        m_pAgent->SetMachineRole(2);
        m_pAgent->SetMaxPacketDataSize(1000);
        // Counted before any playback, as the baseline a test can compare with later to see
        // whether packets went back to the pool.
        m_iFreePackets = m_relay.CountPoolStates()[BPS_AVAIL];
    }
    ~CPlaybackHarness()
    {
        // The agent is closed first, then the schedulers are aborted, and only then is the
        // reference dropped, so the agent is still there while its tasks are being discarded.
        m_pAgent->Close();
        m_relay.AbortSchedulers();
        m_pAgent->Release();
    }
    std::wstring Folder() const { return m_scratch.Path(L""); }
    // Folder() is the scratch folder itself, so sets must be written directly there; the dated
    // name passed beside it is not part of that path.
    bool Init(const std::wstring& name) { return m_pAgent->Init(L"2026/05 May/17", Folder(), name); }

    // Runs every due task, moves the clock to the next one, and so on until
    // the condition holds or nothing is left (at most iSteps moves).
    bool RunUntil(const std::function<bool()>& done, int iSteps = 20000)
    {
        for (int i = 0; i < iSteps; ++i) {
            // Due tasks run before the condition is tested, so work that is ready now counts
            // without moving the clock.
            m_relay.DrainSchedulers();
            if (done())
                return true;
            int64_t next = -1;
            // The earliest task of the three schedulers decides the step: with delays of 5000 and
            // 40000 the clock moves by 5000. The storage scheduler may not exist yet, hence the
            // null check.
            for (IScheduler* p : {m_relay.MainScheduler(), m_relay.SendingScheduler(), m_relay.StorageSchedulerOrNull()}) {
                int64_t us = 0;
                if (p != nullptr && p->GetTimeToNextTask(&us) && (next < 0 || us < next))
                    next = us;
            }
            if (next < 0)
                return done();
            // A step is at least 1, so a task reporting a delay of 0 cannot hold the clock in
            // place.
            m_relay.Clock().Advance(std::max<int64_t>(next, 1));
        }
        return done();
    }
    // The delay of the one read waiting on the storage scheduler.
    int64_t PendingReadDelay()
    {
        int64_t us = -1;
        // The scheduler pointer is used unchecked here, so call this only once the storage
        // scheduler exists.
        m_relay.StorageSchedulerOrNull()->GetTimeToNextTask(&us);
        return us;
    }
    static std::string Status(IScheduler* p)
    {
        char buffer[8192];
        return p->WriteStatus(buffer, sizeof(buffer)) > 0 ? std::string(buffer) : std::string();
    }
    std::vector<SReceivedPacket> Received()
    {
        std::vector<SReceivedPacket> packets;
        for (const std::string& bytes : m_relay.PlaybackMonitorPackets(kPlaybackMonitor)) {
            SBinaryPacketFields fields;
            SReceivedPacket p;
            EXPECT_EQ(fields.ParsePacket(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())),
                      BPR_OK);
            p.iType = fields.m_bptPacketType;
            EXPECT_TRUE(fields.GetPlaybackPacket(p.record));
            p.payload.assign(reinterpret_cast<const char*>(p.record.media.pPayload),
                             static_cast<size_t>(p.record.media.iPayloadLength));
            p.record.media.pPayload = nullptr;
            packets.push_back(p);
        }
        return packets;
    }
    // The frames the packets carry, joined from their fragments.
    std::vector<std::string> Frames()
    {
        std::vector<std::string> frames;
        for (const SReceivedPacket& p : Received()) {
            if (p.record.media.iMediaType == PLAYBACK_KIND_END)
                continue;
            // Bit 0 of the flags marks a frame's first fragment and opens a new string; the others
            // are appended to the latest. Three packets with that bit as 1, 0, 0 become one frame.
            // Fragments before the first such mark are dropped.
            if (p.record.media.dwFlags & 1)
                frames.emplace_back();
            if (!frames.empty())
                frames.back() += p.payload;
        }
        return frames;
    }
    bool Ended()
    {
        const std::vector<SReceivedPacket> packets = Received();
        // The end packet must be the last one received; anything arriving after it makes this
        // false again.
        return !packets.empty() && packets.back().record.media.iMediaType == PLAYBACK_KIND_END;
    }

    CScratchFolder m_scratch;
    std::unique_ptr<CFakeRelayRecording> m_pOwnRelay;
    // Must stay declared after m_pOwnRelay: members are initialised in declaration order, and this
    // reference may be bound to the object that pointer owns.
    CFakeRelayRecording& m_relay;
    CPlaybackAgent* m_pAgent = nullptr;
    int m_iFreePackets = 0;
};
