/*
 * Answers questions about a device's configuration from its in-memory lists and makes the few
 * edits that keep those lists free of repeats. Lookups by position go through EntryAt, whose null
 * result becomes a false or 0 return before an output is written; lookups by value scan from the
 * front and return the first match or -1. The per-kind accessors for controls, control options and
 * input port channels merely pick a list and hand it to the shared helpers at the top. Callers
 * usually pair the two styles: a find method yields an index that the indexed getters accept. That
 * index holds only while the list is unchanged.
 */
#include "records/device/CaptureDeviceConfiguration.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/text/FormatText.h"
#include "records/device/IndexedEntries.h"

namespace {

// Shared by the five control lists. The outputs are assigned after the lookup has succeeded, so a
// caller may preset its own defaults and ignore a false return. The type goes out as the stored
// integer, with no check that it is one of the EDeviceControlType values.
bool GetControl(const std::vector<SDeviceControl>& controls, int32_t i, std::wstring& name, int32_t& type,
                std::wstring& defaultValue)
{
    const SDeviceControl* pControl = EntryAt(controls, i);
    if (pControl == nullptr)
        return false;
    name = pControl->Name;
    type = pControl->Type;
    defaultValue = pControl->DefaultValue;
    return true;
}

// Two lookups in a row: i picks the control, j the option inside it. False does not tell which
// index was outside its list, so a caller can walk j upward from 0 until false once it knows that
// control i exists. The control's type is not consulted; one without options answers false for j =
// 0.
bool GetControlOption(const std::vector<SDeviceControl>& controls, int32_t i, int32_t j, std::wstring& text)
{
    const SDeviceControl* pControl = EntryAt(controls, i);
    if (pControl == nullptr)
        return false;
    const std::wstring* pOption = EntryAt(pControl->Options, j);
    if (pOption == nullptr)
        return false;
    text = *pOption;
    return true;
}

bool GetChannelSet(const std::vector<SInputPortConfig>& ports, int32_t i, bool bVideo, std::set<int32_t>& channels)
{
    const SInputPortConfig* pPort = EntryAt(ports, i);
    if (pPort == nullptr)
        return false;
    const std::vector<int32_t>& source = bVideo ? pPort->VideoChannels : pPort->AudioChannels;
    // Cleared only once the port is known to exist, so a bad index leaves the caller's set as it
    // was. The set sorts and drops repeats: a stored list of 2, 0, 2 comes out as 0, 2. A port
    // without channels gives true and an empty set, which differs from false.
    channels.clear();
    channels.insert(source.begin(), source.end());
    return true;
}

bool Contains(const std::vector<int32_t>& values, int32_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

bool CCaptureDeviceConfiguration::GetImageSize(int32_t i, std::wstring& name, int32_t& width, int32_t& height,
                                               int32_t& maxFrameRate) const
{
    const SImageSize* pSize = EntryAt(ImageSizes, i);
    if (pSize == nullptr)
        return false;
    name = pSize->Name;
    width = pSize->Width;
    height = pSize->Height;
    maxFrameRate = pSize->MaxVideoFrameRate;
    return true;
}

// Both dimensions must match exactly, in the same order: 480x640 does not find 640x480. Name and
// frame rate play no part, which is why AddImageSize tests the same two fields before it appends.
int32_t CCaptureDeviceConfiguration::FindImageSize(int32_t width, int32_t height) const
{
    for (size_t i = 0; i < ImageSizes.size(); ++i) {
        if (ImageSizes[i].Width == width && ImageSizes[i].Height == height)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Works on locals that start from the first entry, so an empty list is turned away before front()
// is called. The result may be a size that no entry has: 1920x1080 at 15 and 640x1200 at 30 give
// 1920x1200 at 30.
bool CCaptureDeviceConfiguration::GetMaxImageSize(int32_t& width, int32_t& height, int32_t& maxFrameRate) const
{
    if (ImageSizes.empty())
        return false;
    int32_t nWidth = ImageSizes.front().Width;
    int32_t nHeight = ImageSizes.front().Height;
    int32_t nRate = ImageSizes.front().MaxVideoFrameRate;
    for (const SImageSize& size : ImageSizes) {
        nWidth = std::max(nWidth, size.Width);
        nHeight = std::max(nHeight, size.Height);
        nRate = std::max(nRate, size.MaxVideoFrameRate);
    }
    // VideoRotationViewerOnly leaves the figures as they are. The width must be raised first
    // because the height is then copied from it: 1920x1200 becomes 1920x1920.
    if (VideoRotation == VideoRotationYes) {
        nWidth = std::max(nWidth, nHeight);
        nHeight = nWidth;
    }
    width = nWidth;
    height = nHeight;
    maxFrameRate = nRate;
    return true;
}

// Width and height are minimised separately, so 640x480 and 352x576 give 352x480. Unlike the
// maximum, the result does not depend on VideoRotation.
bool CCaptureDeviceConfiguration::GetMinImageSize(int32_t& width, int32_t& height) const
{
    if (ImageSizes.empty())
        return false;
    int32_t nWidth = ImageSizes.front().Width;
    int32_t nHeight = ImageSizes.front().Height;
    for (const SImageSize& size : ImageSizes) {
        nWidth = std::min(nWidth, size.Width);
        nHeight = std::min(nHeight, size.Height);
    }
    width = nWidth;
    height = nHeight;
    return true;
}

void CCaptureDeviceConfiguration::AddImageSize(const wchar_t* wszName, int32_t width, int32_t height,
                                               int32_t maxFrameRate, bool& bChanged)
{
    for (SImageSize& size : ImageSizes) {
        if (size.Width != width || size.Height != height)
            continue;
        // A lower or equal rate changes nothing, so repeated calls can only raise an entry's
        // limit. The existing entry also keeps its name; wszName is used for a new entry alone.
        if (maxFrameRate > size.MaxVideoFrameRate) {
            size.MaxVideoFrameRate = maxFrameRate;
            bChanged = true;
        }
        return;
    }
    SImageSize size;
    if (wszName != nullptr && *wszName != 0)
        size.Name = wszName;
    else
        size.Name = FormatWString(L"%dx%d", width, height);
    size.Width = width;
    size.Height = height;
    size.MaxVideoFrameRate = maxFrameRate;
    ImageSizes.push_back(std::move(size));
    bChanged = true;
}

// Not const: it may overwrite DefaultImageSize. Since 0 is returned both for an empty list and for
// the first entry, check that ImageSizes has entries before using the result as an index.
int32_t CCaptureDeviceConfiguration::EnsureDefaultImageSize()
{
    if (ImageSizes.empty())
        return 0;
    // Only the dimensions are compared, so on a match DefaultImageSize keeps its own name and
    // frame rate even where the entry's differ.
    const int32_t index = FindImageSize(DefaultImageSize.Width, DefaultImageSize.Height);
    if (index >= 0)
        return index;
    DefaultImageSize = ImageSizes.front();
    return 0;
}

void CCaptureDeviceConfiguration::GetAudioSampleRates(std::vector<int32_t>& rates) const
{
    if (AudioSampleRates.empty())
        rates = {11025, 22050, 44100};
    else
        rates = AudioSampleRates;
}

// Searches the stored list alone, not the fallback rates of GetAudioSampleRates; with an empty
// list the answer is -1 for every rate.
int32_t CCaptureDeviceConfiguration::FindAudioSampleRate(int32_t rate) const
{
    const auto it = std::find(AudioSampleRates.begin(), AudioSampleRates.end(), rate);
    return it == AudioSampleRates.end() ? -1 : static_cast<int32_t>(it - AudioSampleRates.begin());
}

int32_t CCaptureDeviceConfiguration::GetMaxAudioSampleRate() const
{
    // Must stay equal to the largest fallback rate in GetAudioSampleRates, or the two methods
    // would disagree about a device without a list.
    if (AudioSampleRates.empty())
        return 44100;
    return *std::max_element(AudioSampleRates.begin(), AudioSampleRates.end());
}

int32_t CCaptureDeviceConfiguration::GetNearestAudioSampleRate(int32_t rate) const
{
    if (AudioSampleRates.empty())
        return rate;
    int32_t nearest = AudioSampleRates.front();
    // 64-bit: the distance between two 32-bit rates may not fit in 32 bits.
    int64_t nearestDistance = std::llabs(static_cast<int64_t>(nearest) - rate);
    for (int32_t candidate : AudioSampleRates) {
        const int64_t distance = std::llabs(static_cast<int64_t>(candidate) - rate);
        // Strictly less, so a tie keeps the earlier entry: with 8000, 16000 and 48000 stored,
        // 12000 is 4000 away from the first two and yields 8000.
        if (distance < nearestDistance) {
            nearest = candidate;
            nearestDistance = distance;
        }
    }
    return nearest;
}

int32_t CCaptureDeviceConfiguration::GetVideoCompressionAlgorithm(int32_t i) const
{
    const int32_t* pCode = EntryAt(VideoCompressionAlgorithms, i);
    // A stored code of 0 cannot be told from an index outside the list.
    return pCode != nullptr ? *pCode : 0;
}

bool CCaptureDeviceConfiguration::HasVideoCompressionAlgorithm(int32_t code) const
{
    return Contains(VideoCompressionAlgorithms, code);
}

bool CCaptureDeviceConfiguration::HasAudioCompressionAlgorithm(int32_t code) const
{
    return Contains(AudioCompressionAlgorithms, code);
}

// True with -1 is possible: it is the value an input port starts with. Output ports start at 0
// instead.
bool CCaptureDeviceConfiguration::GetInputPortDefaultValue(int32_t i, int32_t& value) const
{
    const SInputPortConfig* pPort = EntryAt(InputPorts, i);
    if (pPort == nullptr)
        return false;
    value = pPort->DefaultValue;
    return true;
}

bool CCaptureDeviceConfiguration::GetInputPortVideoChannels(int32_t i, std::set<int32_t>& channels) const
{
    return GetChannelSet(InputPorts, i, true, channels);
}

bool CCaptureDeviceConfiguration::GetInputPortAudioChannels(int32_t i, std::set<int32_t>& channels) const
{
    return GetChannelSet(InputPorts, i, false, channels);
}

bool CCaptureDeviceConfiguration::GetOutputPortDefaultValue(int32_t i, int32_t& value) const
{
    const SOutputPortConfig* pPort = EntryAt(OutputPorts, i);
    if (pPort == nullptr)
        return false;
    value = pPort->DefaultValue;
    return true;
}

bool CCaptureDeviceConfiguration::GetOutputPortPulseTime(int32_t i, int32_t& value) const
{
    const SOutputPortConfig* pPort = EntryAt(OutputPorts, i);
    if (pPort == nullptr)
        return false;
    value = pPort->PulseTimeMS;
    return true;
}

// Returns a position in PtzEngines, not the engine's DeviceID. An engine's VideoChannel starts at
// -1, so asking for channel -1 finds the first engine still holding that value.
int32_t CCaptureDeviceConfiguration::FindPtzEngineByVideoChannel(int32_t channel) const
{
    for (size_t i = 0; i < PtzEngines.size(); ++i) {
        if (PtzEngines[i].VideoChannel == channel)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceConfiguration::GetWebInterface(int32_t i, std::wstring& name) const
{
    const SWebInterface* pWeb = EntryAt(WebInterfaces, i);
    if (pWeb == nullptr)
        return false;
    name = pWeb->Name;
    return true;
}

bool CCaptureDeviceConfiguration::GetWebInterfaceAccessLevel(int32_t i, int32_t& level) const
{
    const SWebInterface* pWeb = EntryAt(WebInterfaces, i);
    if (pWeb == nullptr)
        return false;
    level = pWeb->DeviceAccessLevel;
    return true;
}

// The comparison is exact, including case. With repeated names the first one wins, and the index
// suits both GetWebInterface and GetWebInterfaceAccessLevel.
int32_t CCaptureDeviceConfiguration::FindWebInterface(const std::wstring& name) const
{
    for (size_t i = 0; i < WebInterfaces.size(); ++i) {
        if (WebInterfaces[i].Name == name)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Reads the list of type texts, which is separate from DiagnosticChannels; an index into one says
// nothing about the other.
bool CCaptureDeviceConfiguration::GetDiagnosticType(int32_t i, std::wstring& text) const
{
    const std::wstring* pType = EntryAt(DiagnosticTypes, i);
    if (pType == nullptr)
        return false;
    text = *pType;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelName(int32_t i, std::wstring& name) const
{
    const SDiagnosticChannel* pChannel = EntryAt(DiagnosticChannels, i);
    if (pChannel == nullptr)
        return false;
    name = pChannel->Name;
    return true;
}

// True with DiagnosticTypeUndefined means that the channel exists but has no type set; false means
// that there is no such channel.
bool CCaptureDeviceConfiguration::GetDiagnosticChannelType(int32_t i, int32_t& type) const
{
    const SDiagnosticChannel* pChannel = EntryAt(DiagnosticChannels, i);
    if (pChannel == nullptr)
        return false;
    type = pChannel->Type;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelEncoding(int32_t i, int32_t& encoding) const
{
    const SDiagnosticChannel* pChannel = EntryAt(DiagnosticChannels, i);
    if (pChannel == nullptr)
        return false;
    encoding = pChannel->Encoding;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelValuesPerSample(int32_t i, int32_t& count) const
{
    const SDiagnosticChannel* pChannel = EntryAt(DiagnosticChannels, i);
    if (pChannel == nullptr)
        return false;
    count = pChannel->NumValuesPerSample;
    return true;
}

bool CCaptureDeviceConfiguration::GetDiagnosticChannelSampleRate(int32_t i, int32_t& rate) const
{
    const SDiagnosticChannel* pChannel = EntryAt(DiagnosticChannels, i);
    if (pChannel == nullptr)
        return false;
    rate = pChannel->SampleRate;
    return true;
}

bool CCaptureDeviceConfiguration::GetAudioControl(int32_t i, std::wstring& name, int32_t& type,
                                                  std::wstring& defaultValue) const
{
    return GetControl(AudioControls, i, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetAudioOutControl(int32_t i, std::wstring& name, int32_t& type,
                                                     std::wstring& defaultValue) const
{
    return GetControl(AudioOutControls, i, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetVideoControl(int32_t i, std::wstring& name, int32_t& type,
                                                  std::wstring& defaultValue) const
{
    return GetControl(VideoControls, i, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetVideoEncoderControl(int32_t i, std::wstring& name, int32_t& type,
                                                         std::wstring& defaultValue) const
{
    return GetControl(VideoEncoderControls, i, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetDeviceControl(int32_t i, std::wstring& name, int32_t& type,
                                                   std::wstring& defaultValue) const
{
    return GetControl(DeviceControls, i, name, type, defaultValue);
}

bool CCaptureDeviceConfiguration::GetAudioControlOption(int32_t i, int32_t j, std::wstring& text) const
{
    return GetControlOption(AudioControls, i, j, text);
}

bool CCaptureDeviceConfiguration::GetAudioOutControlOption(int32_t i, int32_t j, std::wstring& text) const
{
    return GetControlOption(AudioOutControls, i, j, text);
}

bool CCaptureDeviceConfiguration::GetVideoControlOption(int32_t i, int32_t j, std::wstring& text) const
{
    return GetControlOption(VideoControls, i, j, text);
}

bool CCaptureDeviceConfiguration::GetVideoEncoderControlOption(int32_t i, int32_t j, std::wstring& text) const
{
    return GetControlOption(VideoEncoderControls, i, j, text);
}

bool CCaptureDeviceConfiguration::GetDeviceControlOption(int32_t i, int32_t j, std::wstring& text) const
{
    return GetControlOption(DeviceControls, i, j, text);
}

// The flag is left alone when the value is already present, so one flag can gather the outcome of
// several calls: adding 2 and then 3 to a list of 1, 2 gives 1, 2, 3 and true. The caller must set
// it to false beforehand. Existing entries keep their positions.
void CCaptureDeviceConfiguration::AddUniqueValue(std::vector<int32_t>& list, int32_t value, bool& bAdded)
{
    if (Contains(list, value))
        return;
    list.push_back(value);
    bAdded = true;
}
