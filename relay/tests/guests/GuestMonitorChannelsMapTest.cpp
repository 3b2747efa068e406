/*
 * Checks the registry of guest channels: the media ports it deals out, the IDs it gives, the
 * references it holds, how guests are found from a stream's targets, and how their status texts
 * are put into one buffer. Reference counts are read by calling AddRef, which returns the new
 * count, and then undoing it with Release. The counts expected therefore include one for the probe
 * itself.
 */
#include "relay/guests/GuestMonitorChannelsMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "streams/GuestMonitorChannel.h"
#include "streams/MediaStreamTarget.h"

namespace guest_monitor_channels_map_test {

namespace {

// A guest held by the test with a reference of its own.
CStickyHolder<CGuestMonitorChannel> MakeGuest()
{
    // The holder takes over the reference added here without adding another: once the registry is
    // gone, a probing AddRef gives 2.
    CGuestMonitorChannel* pGuest = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
    pGuest->AddRef();
    return CStickyHolder<CGuestMonitorChannel>(pGuest);
}

std::string StatusOf(CGuestMonitorChannel* pGuest)
{
    // A result of zero or less gives an empty string, which the describing test rules out before
    // it relies on the lengths.
    std::vector<char> buffer(4096);
    const int n = pGuest->WriteStatus(buffer.data(), static_cast<int>(buffer.size()));
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

TEST(GuestMonitorChannelsMap, MediaPortsRunThroughTheEvenPortsAndStartAgain)
{
    CGuestMonitorChannelsMap guests;
    std::vector<int> ports;
    // One full round is 284 ports, from 5432 to 5432 + 2 * 283 = 5998. The 285th call shows the
    // return to the start and the one after the loop shows that it goes on from there.
    for (int i = 0; i < 285; ++i)
        ports.push_back(guests.GetNextMediaPort());
    for (int i = 0; i < 284; ++i)
        ASSERT_EQ(ports[static_cast<size_t>(i)], 5432 + 2 * i);
    EXPECT_EQ(ports.back(), 5432);
    EXPECT_EQ(ports[283], 5998);
    EXPECT_EQ(guests.GetNextMediaPort(), 5434);
}

TEST(GuestMonitorChannelsMap, GuestsGetIdsFromOneAndKeepAReferenceWhileRegistered)
{
    auto first = MakeGuest();
    auto second = MakeGuest();
    {
        CGuestMonitorChannelsMap guests;
        EXPECT_EQ(guests.InsertGuestMonitorChannel(first.Get()), 1);
        EXPECT_EQ(guests.InsertGuestMonitorChannel(second.Get()), 2);
        EXPECT_EQ(first->GetGuestId(), 1);
        EXPECT_EQ(second->GetGuestId(), 2);
        CStickyPtr<CGuestMonitorChannel> found;
        EXPECT_EQ(guests.FindGuestMonitorChannel(2, found), second.Get());
        // A miss also empties the pointer, which still held the second guest from the call before.
        EXPECT_EQ(guests.FindGuestMonitorChannel(3, found), nullptr);
        EXPECT_FALSE(found);
        EXPECT_TRUE(guests.RemoveGuestMonitorChannel(1));
        EXPECT_FALSE(guests.RemoveGuestMonitorChannel(1));
        // A guest that registers again gets a fresh ID: 1 was freed but is not given out again.
        EXPECT_EQ(guests.InsertGuestMonitorChannel(first.Get()), 3);
        EXPECT_EQ(guests.GetCount(), 2);
    }
    // The registry's references went with it: ours are the last.
    EXPECT_EQ(first->AddRef(), 2);
    first->Release();
}

TEST(GuestMonitorChannelsMap, AStreamsTargetsFindTheirGuestsInOrderWithAReferenceEach)
{
    auto first = MakeGuest();
    auto second = MakeGuest();
    CGuestMonitorChannelsMap guests;
    const int32_t iFirst = guests.InsertGuestMonitorChannel(first.Get());
    const int32_t iSecond = guests.InsertGuestMonitorChannel(second.Get());
    // Monitors and guests gone are passed by.
    const SMediaStreamTarget targets[] = {{STREAM_TARGET_GUEST, iSecond},
                                          {STREAM_TARGET_REMOTE, iFirst},
                                          {STREAM_TARGET_GUEST, 99},
                                          {STREAM_TARGET_GUEST, iFirst}};
    std::vector<CStickyPtr<CGuestMonitorChannel>> found;
    // The remote target carries the first guest's ID, so a lookup that ignored the target type
    // would return three guests instead of two.
    guests.FindGuestsOfTargets(targets, 4, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Get(), second.Get());
    EXPECT_EQ(found[1].Get(), first.Get());
    // Ours, the registry's and the one found.
    EXPECT_EQ(first->AddRef(), 4);
    first->Release();
    found.clear();
    EXPECT_EQ(first->AddRef(), 3);
    first->Release();
    guests.FindGuestsOfTargets(nullptr, 0, found);
    EXPECT_TRUE(found.empty());
}

TEST(GuestMonitorChannelsMap, DescribingStopsBeforeTheGuestThatDoesNotFit)
{
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    CGuestMonitorChannelsMap registry;
    for (int i = 0; i < 3; ++i) {
        // The temporary holder lets go at the end of this statement; from then on the element in
        // the vector keeps the guest alive.
        guests.emplace_back(MakeGuest().Get());
        registry.InsertGuestMonitorChannel(guests.back().Get());
    }
    // Taken after registration, which sets the guest's ID, so the texts are those of guests in the
    // state the registry describes.
    const std::string a = StatusOf(guests[0].Get()), b = StatusOf(guests[1].Get()), c = StatusOf(guests[2].Get());
    ASSERT_FALSE(a.empty());
    // The terminating zero needs room too. A buffer of exactly the three lengths therefore loses
    // the third guest, and one of exactly the first length gets no guest at all.
    struct SCase {
        const char* szName;
        size_t size;
        std::string text;
    } cases[] = {
        {"all fit", a.size() + b.size() + c.size() + 1, a + b + c},
        {"the third does not fit", a.size() + b.size() + c.size(), a + b},
        {"nothing fits", a.size(), ""},
    };
    for (const SCase& each : cases) {
        SCOPED_TRACE(each.szName);
        // Filled with 'x' so that a missing terminator would show up in the text read back. The
        // returned length leaves the terminator out.
        std::vector<char> buffer(each.size, 'x');
        EXPECT_EQ(registry.DescribeGuests(buffer.data(), static_cast<int>(each.size)),
                  static_cast<int>(each.text.size()));
        EXPECT_EQ(std::string(buffer.data()), each.text);
    }
}

}  // namespace

}  // namespace guest_monitor_channels_map_test
