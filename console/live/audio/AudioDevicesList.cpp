#include "console/live/audio/AudioDevicesList.h"

#include "platform/audio/WaveApi.h"

int CAudioDevicesList::EnumerateInputDevices()
{
    const UINT uCount = waveInGetNumDevs();
    m_entries.reserve(m_entries.size() + uCount);
    for (UINT uDevice = 0; uDevice < uCount; ++uDevice) {
        WAVEINCAPSW caps;
        if (waveInGetDevCapsW(uDevice, &caps, sizeof(caps)) != MMSYSERR_NOERROR)
            continue;
        caps.szPname[MAXPNAMELEN - 1] = L'\0';
        m_entries.push_back({uDevice, caps.szPname, caps.dwFormats, caps.wChannels});
    }
    return static_cast<int>(m_entries.size());
}

int CAudioDevicesList::EnumerateOutputDevices()
{
    const UINT uCount = waveOutGetNumDevs();
    m_entries.reserve(m_entries.size() + uCount);
    for (UINT uDevice = 0; uDevice < uCount; ++uDevice) {
        WAVEOUTCAPSW caps;
        if (waveOutGetDevCapsW(uDevice, &caps, sizeof(caps)) != MMSYSERR_NOERROR)
            continue;
        caps.szPname[MAXPNAMELEN - 1] = L'\0';
        m_entries.push_back({uDevice, caps.szPname, caps.dwFormats, caps.wChannels});
    }
    return static_cast<int>(m_entries.size());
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
