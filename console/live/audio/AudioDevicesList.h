#pragma once
// The wave devices of the machine, in device order.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/audio/WaveTypes.h"

struct SAudioDeviceEntry {
    UINT uDeviceID = 0;
    std::wstring name;
    DWORD dwFormats = 0;
    WORD wChannels = 0;
};

class CAudioDevicesList {
public:
    // Append the devices whose capabilities can be read; the list is not
    // emptied first. The number of entries.
    int EnumerateInputDevices();
    int EnumerateOutputDevices();
    void Append(const SAudioDeviceEntry& entry) { m_entries.push_back(entry); }

    // The first entry with exactly this name (case-sensitive), or -1.
    int FindByName(const std::wstring& name) const;
    // The first entry that plays 44.1 kHz stereo 16-bit, or -1.
    int FindFirst44kStereo16() const;

    size_t GetCount() const { return m_entries.size(); }
    const SAudioDeviceEntry& operator[](size_t index) const { return m_entries[index]; }

private:
    std::vector<SAudioDeviceEntry> m_entries;
};
