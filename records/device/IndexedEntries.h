#pragma once
// Entries of the device records' lists by the signed index their accessors
// take: an index outside the list selects nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

inline bool IsValidIndex(int32_t i, size_t size)
{
    return i >= 0 && static_cast<size_t>(i) < size;
}

template <typename TItem>
TItem* EntryAt(std::vector<TItem>& items, int32_t i)
{
    return IsValidIndex(i, items.size()) ? &items[static_cast<size_t>(i)] : nullptr;
}

template <typename TItem>
const TItem* EntryAt(const std::vector<TItem>& items, int32_t i)
{
    return IsValidIndex(i, items.size()) ? &items[static_cast<size_t>(i)] : nullptr;
}

// The broadcast (d 0) or recording (d 1) encoder of a status' video channel
// i, const with a const status; nullptr when there is none.
template <typename TStatus>
auto VideoEncoderAt(TStatus& status, int32_t i, int32_t d) -> decltype(&status.VideoChannels[0].BroadcastEncoder)
{
    auto* pChannel = EntryAt(status.VideoChannels, i);
    if (pChannel == nullptr)
        return nullptr;
    switch (d) {
    case 0: return &pChannel->BroadcastEncoder;
    case 1: return &pChannel->RecordingEncoder;
    default: return nullptr;
    }
}
