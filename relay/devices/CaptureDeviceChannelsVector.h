#pragma once
// Some device channels, each with a reference, to act on after the
// registry's lock is gone.
#include <cstddef>
#include <vector>

class CCaptureDeviceChannel;
class CCaptureDeviceChannelsMap;
class IRelayRegistryServices;

class CCaptureDeviceChannelsVector {
public:
    explicit CCaptureDeviceChannelsVector(IRelayRegistryServices* pServices, size_t capacity = 5);
    ~CCaptureDeviceChannelsVector();
    CCaptureDeviceChannelsVector(const CCaptureDeviceChannelsVector&) = delete;
    CCaptureDeviceChannelsVector& operator=(const CCaptureDeviceChannelsVector&) = delete;

    // Takes a reference.
    void Insert(CCaptureDeviceChannel* pChannel);
    size_t GetCount() const { return m_channels.size(); }
    CCaptureDeviceChannel* Get(size_t i) const { return m_channels[i]; }
    void ReleaseAll();

    // Each device's video streams review their rates, and its routing
    // statistics go to the monitors when a link reports any.
    void HandleOneSecondPoll(CCaptureDeviceChannelsMap& registry);
    // The streams of each device are set again from its status, and the
    // open ones asked for again.
    void RequestStreams(CCaptureDeviceChannelsMap& registry);

private:
    IRelayRegistryServices* m_pServices;
    std::vector<CCaptureDeviceChannel*> m_channels;  // counted
};
