/*
 * Builds the relay state, settings and storage folder that a CMediaRecorder needs, then reads back
 * from disk what the recorder left there. The harness constructor gives the relay one JPEG video
 * channel and one PCM audio channel. A test may edit m_settings or m_status, calls Make, feeds
 * packets such as those of MakePacket, and gets its results from Sets and Blocks. Make hands
 * m_settings to the configuration again, while a test that edits m_status passes it to the relay
 * itself.
 */
#pragma once
// A recorder of device 7 over the fake relay, its storage root in a scratch
// folder, a fixed local time (so reopened sets share their second), and the
// sets it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingFileSet.h"
#include "recording/tests/WriterFixtureSupport.h"
#include "recording/tests/WriterTestSupport.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/xml/SharedEnumerations.h"
#include "testing/ScratchFolder.h"

constexpr int32_t kRecordedDevice = 7;

inline void FixedLocalTime(SDateTime& now)
{
    now = SDateTime{2026, 5, 17, 10, 20, 30};
}

using CTestRecorder = AutoDeleteThreadObjectImpl<CMediaRecorder>;

class CRecorderHarness {
public:
    explicit CRecorderHarness(CFakeRelayRecording& relay) : m_relay(relay)
    {
        SVideoChannelStatus video;
        video.Name = L"Front";
        video.BroadcastEncoder = {160, 120, 25, 25, 200000, 200000, 25, CodecJPEG, {}};
        SAudioChannelStatus audio;
        audio.Name = L"Mic";
        audio.SampleRate = 8000;
        audio.NumberOfChannels = 1;
        audio.ChannelSampleSize = 2;
        audio.CompressionAlgorithm = CodecPCM;
        m_status.DeviceID = kRecordedDevice;
        m_status.Name = L"Gate";
        m_status.VideoChannels.push_back(video);
        m_status.AudioChannels.push_back(audio);
        m_relay.SetDeviceStatus(kRecordedDevice, m_status);
        CCaptureDeviceConfiguration configuration;
        m_relay.SetDeviceConfiguration(kRecordedDevice, configuration);
        m_settings.RootDirectory = Root();
        m_config.SetSettings(m_settings);
    }
    // Gives back the reference taken in Make. The body runs before the members are destroyed, so
    // the configuration and the scratch folder still exist while the recorder is released.
    ~CRecorderHarness()
    {
        if (m_pRecorder != nullptr)
            m_pRecorder->Release();
    }

    std::wstring Root() const { return m_scratch.Path(L"rec"); }
    CMediaRecorder& Make(int32_t iVideo, int32_t iAudio, int32_t iDevice = kRecordedDevice)
    {
        // Edits made to m_settings after the constructor ran have to reach the configuration
        // before the recorder is created.
        m_config.SetSettings(m_settings);
        m_pRecorder = new CTestRecorder(&m_relay, &m_config, iDevice);
        m_pRecorder->AddRef();
        m_pRecorder->SetVideoChannel(iVideo);
        m_pRecorder->SetAudioChannel(iAudio);
        m_pRecorder->SetLocalTimeSource(&FixedLocalTime);
        return *m_pRecorder;
    }
    void ApplySettings() { m_config.SetSettings(m_settings); }
    // Base paths of the sets, in the order their names were taken.
    std::vector<std::string> Sets() const
    {
        std::vector<std::string> sets;
        std::error_code error;
        // With the error code, a storage root that does not exist yet gives an empty list instead
        // of an exception.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_scratch.Native() + "/rec", error))
            if (entry.path().extension() == ".mfd")
                sets.push_back(entry.path().parent_path().string() + "/" + entry.path().stem().string());
        // Shorter paths come first, so "..._1" precedes "..._1_2" and "_9" precedes "_10"; plain
        // text order would put "_10" before "_2".
        std::sort(sets.begin(), sets.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return sets;
    }
    static std::vector<SMediaIndexRecord> Blocks(const std::string& base)
    {
        std::vector<SMediaIndexRecord> records = ReadIndexRecords(std::wstring(base.begin(), base.end()) + L".mif");
        // The closing end record is no media block and is dropped; an index without one is
        // returned whole.
        if (!records.empty() && records.back().kind == MEDIA_INDEX_KIND_END)
            records.pop_back();
        return records;
    }

    CFakeRelayRecording& m_relay;
    CScratchFolder m_scratch;
    CMediaRecorderConfiguration m_config;
    SMediaRecorderSettings m_settings;
    CCaptureDeviceStatus m_status;
    CMediaRecorder* m_pRecorder = nullptr;
};

// A whole frame or audio block of n bytes.
inline SMediaPacket MakePacket(int iKind, uint32_t dwSerial, uint64_t qwTime, uint32_t dwFlags, int iSize)
{
    // The packet merely points into this static buffer, which outlives it. iSize must therefore
    // stay within 0 to 65536.
    static const std::vector<uint8_t> payload(65536, 0x5A);
    SMediaPacket packet;
    packet.dwDeviceID = kRecordedDevice;
    packet.iMediaType = iKind;
    packet.dwPacketIndex = dwSerial;
    packet.qwTimestamp = qwTime;
    packet.dwFlags = dwFlags | MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
    packet.pPayload = payload.data();
    packet.iPayloadLength = iSize;
    return packet;
}
