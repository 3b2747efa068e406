/*
 * Stores the running recordings, finds a recorder's Identifier by device and channel, and moves
 * the list to and from XML. SyncXML handles both directions through SyncRecording; the two
 * MediaRecorderStatus methods wrap it with a fixed direction.
 */
#include "records/device/RecordingsList.h"

#include <algorithm>

#include "core/TraceScope.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"

namespace {

// The device number is a child element, while each channel index is an attribute of its own group
// element; reading and writing share this one layout.
void SyncRecording(CXMLElement& item, bool bWrite, SRecordingDescriptor& entry)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(item, L"cvn:Identifier", wszURI, bWrite, entry.Identifier);
    SerializeBoolAttribute(item, L"cvn:Manual", wszURI, bWrite, entry.Manual);
    SerializeIntChild(item, L"cvn:DeviceID", wszURI, bWrite, entry.DeviceID);
    CXMLElement video = SyncGroupElement(item, L"cvn:VideoChannel", wszURI, bWrite);
    SerializeIntAttribute(video, L"cvn:Index", wszURI, bWrite, entry.VideoChannel);
    CXMLElement audio = SyncGroupElement(item, L"cvn:AudioChannel", wszURI, bWrite);
    SerializeIntAttribute(audio, L"cvn:Index", wszURI, bWrite, entry.AudioChannel);
}

} // namespace

void CRecordingsList::Add(const SRecordingDescriptor& descriptor)
{
    m_entries.push_back(descriptor);
}

void CRecordingsList::RemoveNonManual()
{
    std::erase_if(m_entries, [](const SRecordingDescriptor& entry) { return !entry.Manual; });
}

int32_t CRecordingsList::FindRecording(int32_t nDeviceID, int32_t nMediaType, int32_t nChannel, bool bManualOnly) const
{
    // Without this test the choice below would treat every type other than 1 as audio.
    if (nMediaType != 1 && nMediaType != 2)
        return -1;
    for (const SRecordingDescriptor& entry : m_entries) {
        if (entry.DeviceID != nDeviceID || (bManualOnly && !entry.Manual))
            continue;
        // A recording of video 0 with audio 2 is found as type 1, channel 0, but not as type 2,
        // channel 2, because its VideoChannel is not negative.
        if (nMediaType == 1 ? entry.VideoChannel == nChannel : (entry.AudioChannel == nChannel && entry.VideoChannel < 0))
            return entry.Identifier;
    }
    return -1;
}

// Both channels must match exactly, so a recording of video alone is found only when the caller
// passes the stored negative audio channel, by default -1.
int32_t CRecordingsList::FindIdentifier(int32_t nDeviceID, int32_t nVideoChannel, int32_t nAudioChannel,
                                        bool bManualOnly) const
{
    for (const SRecordingDescriptor& entry : m_entries) {
        if (entry.DeviceID == nDeviceID && entry.VideoChannel == nVideoChannel && entry.AudioChannel == nAudioChannel &&
            (!bManualOnly || entry.Manual))
            return entry.Identifier;
    }
    return -1;
}

bool CRecordingsList::SyncXML(CXMLElement& parent, bool bWrite)
{
    CTraceScope scope("RL::Sync");
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement container = SyncGroupElement(parent, L"cvn:Recordings", wszURI, bWrite);
    SerializeItemList(container, L"cvn:Recording", wszURI, bWrite, m_entries, SyncRecording);
    return container.IsValid();
}

bool CRecordingsList::WriteMediaRecorderStatus(CXMLElement& parent)
{
    // Each call appends another status element; an earlier one under the same parent is not
    // reused.
    CXMLElement status = parent.AppendChild(L"cvn:MediaRecorderStatus", GetSystemXMLNamespaceURI());
    return SyncXML(status, true);
}

bool CRecordingsList::ReadMediaRecorderStatus(CXMLElement& element)
{
    // The element must be the cvn:MediaRecorderStatus itself, since SyncXML looks for
    // cvn:Recordings directly below it.
    return SyncXML(element, false);
}
