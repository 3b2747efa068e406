/*
 * Lists the machine's wave devices by querying their capabilities, and finds entries by name or
 * format. Both enumerations share a template that only appends, so their result is the size of the
 * whole list, earlier entries included.
 */
#include "console/live/audio/AudioDevicesList.h"

#include "platform/audio/WaveApi.h"

namespace {

// Appends every device whose capabilities can be read, in device order.
template <class Caps, class GetCaps>
int AppendDevices(std::vector<SAudioDeviceEntry>& entries, UINT uCount, GetCaps getCaps)
{
    entries.reserve(entries.size() + uCount);
    for (UINT uDevice = 0; uDevice < uCount; ++uDevice) {
        Caps caps;
        // A skipped device makes list index and device ID differ: if device 0 fails, device 1
        // becomes entry 0. Open devices by uDeviceID, not by index.
        if (getCaps(uDevice, &caps, static_cast<UINT>(sizeof(caps))) != MMSYSERR_NOERROR)
            continue;
        // The name is copied as a terminated string, so an end is forced here.
        caps.szPname[MAXPNAMELEN - 1] = L'\0';
        entries.push_back({uDevice, caps.szPname, caps.dwFormats, caps.wChannels});
    }
    return static_cast<int>(entries.size());
}

} // namespace

int CAudioDevicesList::EnumerateInputDevices()
{
    return AppendDevices<WAVEINCAPSW>(m_entries, waveInGetNumDevs(), waveInGetDevCapsW);
}

int CAudioDevicesList::EnumerateOutputDevices()
{
    return AppendDevices<WAVEOUTCAPSW>(m_entries, waveOutGetNumDevs(), waveOutGetDevCapsW);
}

int CAudioDevicesList::FindByName(const std::wstring& name) const
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}

int CAudioDevicesList::FindFirst44kStereo16() const
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if ((m_entries[i].dwFormats & WAVE_FORMAT_4S16) != 0)
            return static_cast<int>(i);
    }
    return -1;
}
