#pragma once
// The recordings that are running: reported by a device in its status,
// carried by maintenance messages and kept by the console so that they can
// be resumed after a restart.
#include <cstdint>
#include <vector>

#include "core/xml/XMLElement.h"

struct SRecordingDescriptor {
    int32_t Identifier = -1;    // the recorder's number for the recording
    int32_t DeviceID = 0;
    int32_t VideoChannel = -1;  // channel index, negative for none
    int32_t AudioChannel = -1;
    bool Manual = false;        // started by an operator

    bool operator==(const SRecordingDescriptor&) const = default;
};

class CRecordingsList {
public:
    CRecordingsList() = default;
    ~CRecordingsList() = default;

    void Add(const SRecordingDescriptor& descriptor);
    void RemoveNonManual();
    // Media type 1 (video) matches the video channel whatever the audio
    // channel; 2 (audio) matches only recordings of audio alone. The first
    // match's Identifier, or -1.
    int32_t FindRecording(int32_t nDeviceID, int32_t nMediaType, int32_t nChannel, bool bManualOnly) const;
    int32_t FindIdentifier(int32_t nDeviceID, int32_t nVideoChannel, int32_t nAudioChannel, bool bManualOnly) const;

    // The cvn:Recordings container under the parent (created on writing).
    bool SyncXML(CXMLElement& parent, bool bWrite);
    // The session form: a new cvn:MediaRecorderStatus holding cvn:Recordings.
    bool WriteMediaRecorderStatus(CXMLElement& parent);
    bool ReadMediaRecorderStatus(CXMLElement& element);

    int32_t GetCount() const { return static_cast<int32_t>(m_entries.size()); }
    const std::vector<SRecordingDescriptor>& GetEntries() const { return m_entries; }
    void Clear() { m_entries.clear(); }

    bool operator==(const CRecordingsList&) const = default;

private:
    std::vector<SRecordingDescriptor> m_entries;
};
