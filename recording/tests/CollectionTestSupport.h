/*
 * Runs a real recorders collection against a fake relay and turns what it does into short strings
 * that tests can compare. A test first describes a device with AddDevice, then drives the
 * collection through Deliver, Event, Set or Advance, and finally reads the outcome from
 * TakeCommands, Recordings, the call counts or Files. Deliver, Event and Advance drain the
 * schedulers before they return, so their effects can be checked at once. Set does not, so a test
 * that expects queued work after it has to call Run. The relay, scratch folder, logger and
 * settings belong to the harness and serve the collection for its whole life.
 */
#pragma once
// A recorders collection over the fake relay on its stepping clock, with
// its schedulers watched, its storage root in a scratch folder and a
// capturing logger; devices and their commands as short texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/IScheduler.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/RecordingFileSet.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/xml/SharedEnumerations.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/recording/FakeRelayRecording.h"

using CTestCollection = AutoDeleteThreadObjectImpl<CMediaRecordersCollection>;

// Video channels with their enabled flag and attached audio channel, and
// audio channels with their enabled flag.
struct SDeviceShape {
    std::vector<std::pair<bool, int32_t>> video;
    std::vector<bool> audio;
};

// A device with one audio channel and no video.
inline const SDeviceShape kAudioOnly{{}, {true}};

// Channels are numbered by their place in the shape, since each is appended in turn. All get the
// same fixed format, so tests differ only in the enabled flags and the attached audio channel.
inline CCaptureDeviceStatus MakeDeviceStatus(int32_t iDevice, const SDeviceShape& shape)
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDevice;
    status.Name = L"Unit";
    for (const auto& [bEnabled, iAudio] : shape.video) {
        SVideoChannelStatus video;
        video.Enable = bEnabled;
        video.AudioChannel = iAudio;
        video.Name = L"Cam";
        video.BroadcastEncoder = {160, 120, 25, 25, 200000, 200000, 25, CodecH264, {}};
        status.VideoChannels.push_back(video);
    }
    for (const bool bEnabled : shape.audio) {
        SAudioChannelStatus audio;
        audio.Enable = bEnabled;
        audio.Name = L"Mic";
        audio.SampleRate = 8000;
        audio.NumberOfChannels = 1;
        audio.ChannelSampleSize = 2;
        // Agrees with the fields above: 8000 samples of 2 bytes on 1 channel are 16000 bytes, or
        // 128000 bits, per second.
        audio.Bitrate = 128000;
        audio.CompressionAlgorithm = CodecPCM;
        status.AudioChannels.push_back(audio);
    }
    return status;
}

// The relay type is a parameter so that a test can put in a fake of its own, as long as it offers
// the calls made here.
template <class TRelay>
class CCollectionHarnessOf {
public:
    // bRegister: the fake holds a reference as the relay core does.
    explicit CCollectionHarnessOf(bool bRegister = true)
    {
        // Watching starts before the collection exists, so that schedulers made during its
        // construction can be drained too.
        m_relay.WatchSchedulers();
        m_pCollection = new CTestCollection();
        // The harness's own reference, given back by Release in the destructor; it is separate
        // from the one the fake may hold.
        m_pCollection->AddRef();
        m_pCollection->SetProtocolManagement(&m_relay);
        m_pCollection->SetLogger(&m_logger);
        if (bRegister)
            m_relay.AddMonitorHandler(m_pCollection);
        m_settings.RootDirectory = m_scratch.Path(L"rec");
        m_settings.DeleteOldFiles = false;
        Apply();
    }
    ~CCollectionHarnessOf()
    {
        // A test that ends the collection itself must set the pointer to null, which skips this
        // block. Otherwise resources are released while the harness's reference still keeps the
        // object alive.
        if (m_pCollection != nullptr) {
            m_pCollection->ReleaseAllResources();
            m_pCollection->Release();
        }
        // Work still queued runs here, in the destructor body, while the relay, scratch folder and
        // logger members still exist.
        m_relay.DrainSchedulers();
    }
    CMediaRecordersCollection& C() { return *m_pCollection; }

    // Call again after changing m_settings; a change to the member alone is not passed on to the
    // configuration.
    void Apply() { m_pCollection->GetConfiguration()->SetSettings(m_settings); }
    // A device the relay core knows: local, or else connected.
    void AddDevice(int32_t iDevice, const SDeviceShape& shape, bool bLocal = true)
    {
        if (bLocal)
            m_relay.AddLocalDevice(iDevice);
        else
            m_relay.AddConnectedDevice(iDevice);
        // Only the fake is addressed here; to hand a status to the collection directly, use
        // Deliver.
        SetStatus(MakeDeviceStatus(iDevice, shape));
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = iDevice;
        m_relay.SetDeviceConfiguration(iDevice, configuration);
    }
    void SetStatus(const CCaptureDeviceStatus& status) { m_relay.SetDeviceStatus(status.DeviceID, status); }
    // Meant for read, change and deliver: take the present status, alter a field and pass it to
    // Deliver.
    CCaptureDeviceStatus Status(int32_t iDevice)
    {
        CCaptureDeviceStatus status;
        m_relay.GetDeviceStatus(iDevice, status);
        return status;
    }
    // A new status reaches the collection and its task runs.
    void Deliver(const CCaptureDeviceStatus& status)
    {
        // The fake is updated first, so that a collection asking the relay for the status during
        // the call or its task finds the new one.
        SetStatus(status);
        m_pCollection->AcceptCaptureDeviceStatus(status);
        Run();
    }
    void Event(int32_t iDevice, ECaptureDeviceEventType type, int32_t iIndex, int64_t llValue)
    {
        SCaptureDeviceEvent event;
        event.m_eType = type;
        event.m_iDeviceID = iDevice;
        event.m_iIndex = iIndex;
        event.m_llValue = llValue;
        m_pCollection->HandleDeviceEvent(event);
        Run();
    }
    // Returns the collection's own answer for the given reasons, with the schedulers left
    // undrained.
    int32_t Set(int32_t iDevice, int32_t iVideo, int32_t iAudio, uint32_t dwReasons)
    {
        SCaptureDeviceCommand command;
        command.m_iDeviceID = iDevice;
        command.m_iVideoChannel = iVideo;
        command.m_iAudioChannel = iAudio;
        return m_pCollection->SetRecording(command, dwReasons);
    }
    void Run() { m_relay.DrainSchedulers(); }
    void Advance(int64_t llSeconds)
    {
        // The clock counts microseconds, so Advance(2) moves it by 2000000. It moves in one jump,
        // and the work that has become due runs only afterwards.
        m_relay.Clock().Advance(llSeconds * 1000000);
        Run();
    }

    // "type=1 media=2 index=0 chain=1", or with "indices=0,1" for type 46;
    // taken from the fake's log and cleared.
    std::vector<std::string> TakeCommands()
    {
        std::vector<std::string> out;
        const std::vector<SCaptureDeviceCommand> commands = m_relay.SentCommands();
        // The fake's log stays whole and only the mark moves: with 3 commands seen and 5 logged,
        // entries 3 and 4 are formatted, and a second call returns nothing until more are sent.
        for (size_t i = m_iCommandsSeen; i < commands.size(); ++i) {
            const SCaptureDeviceCommand& c = commands[i];
            std::string text = "type=" + std::to_string(c.m_eType) + " device=" + std::to_string(c.m_iDeviceID) +
                               " media=" + std::to_string(c.m_iMediaType);
            if (c.m_eType == CaptureDeviceCommandStartStreamingMultipleChannels) {
                text += " indices=";
                // The comma goes before each index but the first, so indices 0 and 1 give "0,1"
                // and an empty list leaves nothing after the equals sign.
                for (size_t j = 0; j < c.m_indices.size(); ++j)
                    text += (j > 0 ? "," : "") + std::to_string(c.m_indices[j]);
            } else {
                text += " index=" + std::to_string(c.m_iIndex);
            }
            text += " chain=" + std::string(c.m_monitorsChain.begin(), c.m_monitorsChain.end());
            out.push_back(text);
        }
        m_iCommandsSeen = commands.size();
        return out;
    }
    // "id:device/video/audio[m]" per recorder, in identifier order.
    std::vector<std::string> Recordings()
    {
        CRecordingsList list;
        m_pCollection->GetStatus(list);
        std::vector<std::string> out;
        // Nothing is sorted here; the order is that of the list GetStatus fills. A manual recorder
        // 3 on device 7 with video 0 and audio -1 reads "3:7/0/-1m".
        for (const SRecordingDescriptor& e : list.GetEntries())
            out.push_back(std::to_string(e.Identifier) + ":" + std::to_string(e.DeviceID) + "/" +
                          std::to_string(e.VideoChannel) + "/" + std::to_string(e.AudioChannel) +
                          (e.Manual ? "m" : ""));
        return out;
    }
    // A running total that reading does not reset, unlike TakeCommands, so a test compares it with
    // a count taken earlier.
    int Published() { return m_relay.CountCalls("BroadcastRecordingStatus"); }
    int LocalChanges(int iValue)
    {
        // The text has to match the wording the fake logs for this call, value included.
        return m_relay.CountCalls("HandleLocalRecordingStateChange value=" + std::to_string(iValue));
    }

    // Files of the recordings root with this extension, sorted.
    std::vector<std::string> Files(const std::string& extension)
    {
        std::vector<std::string> out;
        std::error_code error;
        const std::string root(m_settings.RootDirectory.begin(), m_settings.RootDirectory.end());
        // The extension is compared with its dot, as in ".mif". If the root does not exist yet,
        // the error code takes the failure and the loop runs zero times, giving an empty list.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
            if (entry.path().extension() == extension)
                out.push_back(entry.path().string());
        // Directory iteration has no defined order, so sorting is what makes the result
        // comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    TRelay m_relay;  // first: it outlives the collection
    CScratchFolder m_scratch;
    CCapturingXMLLogger m_logger{1};
    SMediaRecorderSettings m_settings;
    CMediaRecordersCollection* m_pCollection = nullptr;
    size_t m_iCommandsSeen = 0;
};

using CCollectionHarness = CCollectionHarnessOf<CFakeRelayRecording>;

// A whole audio block of the device's channel.
inline SMediaPacket AudioPacket(int32_t iDevice, uint32_t dwChannel, uint32_t dwSerial, uint64_t qwTime, int iSize)
{
    // Static because the packet only points at its payload, which must outlive this function.
    // Every block therefore shares the same bytes, and iSize must not exceed 65536.
    static const std::vector<uint8_t> payload(65536, 0x33);
    SMediaPacket packet;
    packet.dwDeviceID = static_cast<uint32_t>(iDevice);
    packet.iMediaType = 2;
    packet.dwChannelIndex = dwChannel;
    packet.dwPacketIndex = dwSerial;
    packet.qwTimestamp = qwTime;
    // Both flags together mark a block that fits in one packet, so no further fragments are
    // awaited.
    packet.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
    packet.pPayload = payload.data();
    packet.iPayloadLength = iSize;
    return packet;
}
