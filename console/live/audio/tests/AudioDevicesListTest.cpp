/*
 * Checks the lookups of the device list, first on hand-made entries and then on an enumeration
 * that includes the virtual devices. Lookups answer with an index into the list, or -1 when
 * nothing matches, as on an empty list.
 */
#include <gtest/gtest.h>

#include "console/live/audio/AudioDevicesList.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"

TEST(AudioDevicesList, FindsByExactNameAndByTheStereo16Format)
{
    CAudioDevicesList empty;
    EXPECT_EQ(empty.FindByName(L""), -1);
    EXPECT_EQ(empty.FindByName(L"Speakers"), -1);
    EXPECT_EQ(empty.FindFirst44kStereo16(), -1);

    CAudioDevicesList list;
    // Has a stereo format and a 16-bit format but not both in one, so the format search must pass
    // it over.
    list.Append({0, L"Speakers", WAVE_FORMAT_4S08 | WAVE_FORMAT_4M16, 2});
    list.Append({1, L"USB Audio", WAVE_FORMAT_4S16, 2});
    list.Append({2, L"usb audio", WAVE_FORMAT_ALL_STANDARD, 2});
    // A different case, a trailing space and a bare prefix must all miss.
    const struct {
        const wchar_t* szName;
        int iIndex;
    } cases[] = {{L"Speakers", 0}, {L"USB Audio", 1}, {L"usb audio", 2}, {L"USB audio", -1}, {L"USB Audio ", -1}, {L"USB", -1}, {L"", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(list.FindByName(c.szName), c.iIndex) << std::string(c.szName, c.szName + wcslen(c.szName));
    EXPECT_EQ(list.FindFirst44kStereo16(), 1);
}

// The virtual devices are listed; a second enumeration appends.
TEST(AudioDevicesList, EnumeratesTheVirtualDevicesAndAppends)
{
    CAudioDevicesList outputs;
    const int iCount = outputs.EnumerateOutputDevices();
    ASSERT_GE(iCount, 1);
    const int iVirtual = outputs.FindByName(kVirtualOutputName);
    ASSERT_GE(iVirtual, 0);
    EXPECT_EQ(outputs[static_cast<size_t>(iVirtual)].uDeviceID, LiveVirtualOutput());
    EXPECT_EQ(outputs.FindByName(L"virtual output"), -1);
    EXPECT_GE(outputs.FindFirst44kStereo16(), 0);
    // The call returns the list's new total, not the number it added.
    EXPECT_EQ(outputs.EnumerateOutputDevices(), 2 * iCount);

    CAudioDevicesList inputs;
    ASSERT_GE(inputs.EnumerateInputDevices(), 1);
    const int iInput = inputs.FindByName(kVirtualInputName);
    ASSERT_GE(iInput, 0);
    EXPECT_EQ(inputs[static_cast<size_t>(iInput)].uDeviceID, LiveVirtualInput());
}
