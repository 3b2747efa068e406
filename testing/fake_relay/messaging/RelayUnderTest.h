#pragma once
// What the contract tests of the relay core's services need of the object
// under test (the fake now, the relay core later): the object, its pool
// and its schedulers.
#include <array>
#include <memory>

#include "messaging/IMessagingProtocolManagement.h"

class IRelayUnderTest {
public:
    virtual ~IRelayUnderTest() = default;
    virtual IMessagingProtocolManagement* Relay() = 0;
    // Runs every scheduler until nothing is due.
    virtual void DrainSchedulers() = 0;
    // Pool packets by state, BPS_AVAIL to BPS_RESERVED.
    virtual std::array<int, 5> CountPoolStates() = 0;
    virtual int GetPoolSize() = 0;
    virtual IScheduler* MainScheduler() = 0;
    // Null when the relay core runs without that thread.
    virtual IScheduler* SendingScheduler() = 0;
    virtual IScheduler* StorageScheduler() = 0;
    virtual void SetReleasing() = 0;
};

struct SRelayUnderTestOptions {
    bool bSendingScheduler = true;
    bool bStorageScheduler = true;
    int iPoolPackets = 32;
};

using RelayUnderTestFactory = std::unique_ptr<IRelayUnderTest> (*)(const SRelayUnderTestOptions& options);
