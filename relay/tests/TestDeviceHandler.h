/*
 * Answers the relay's questions about a device from records that the test fills in directly, and
 * keeps the commands, media packets and send failures it is given for the test to look at. The
 * getters return pointers to the handler's own members, so a change the test makes shows at the
 * next read, and the handler must outlive their use. The mutex covers the commands alone, and
 * WaitCommand polls that list.
 */
#pragma once
// A capture device served inside the program, for the tests: its records,
// and what the relay core hands it. Commands may come on polling threads.
#include <mutex>
#include <vector>

#include "core/io/MediaPacket.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/device/GeoFencesList.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/devices/CaptureDeviceHandler.h"
#include "relay/tests/RelayTestSupport.h"

class CTestDeviceHandler : public ICaptureDeviceHandler {
public:
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    CCaptureDeviceRules rules;
    CCaptureDeviceStatusExtension extension;
    CGeoFencesList fences;
    std::vector<SCaptureDeviceCommand> commands;  // under m_mutex
    std::vector<SMediaPacket> media;
    int iSendFailures = 0;
    bool bHasStatus = true;  // false: a device that has no status yet

    CCaptureDeviceConfiguration* GetConfiguration() override { return &configuration; }
    // Null is how a device without a status shows itself; the record in status is kept meanwhile.
    CCaptureDeviceStatus* GetStatus() override { return bHasStatus ? &status : nullptr; }
    CCaptureDeviceRules* GetRules() override { return &rules; }
    CCaptureDeviceStatusExtension* GetStatusExtension() override { return &extension; }
    CGeoFencesList* GetGeoFences() override { return &fences; }
    void HandleRecordingStatus(int32_t) override {}
    void HandlePacketSendFailure() override { ++iSendFailures; }
    void HandleStorageFunctionalState(int32_t) override {}
    void HandleCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        commands.push_back(command);
    }
    void HandleMediaPacket(const SMediaPacket& record) override { media.push_back(record); }
    void HandleMonitorMessage(const SMonitorMessage&) override {}

    // The first command of the type in the time.
    bool WaitCommand(int iType, int iMilliseconds, SCaptureDeviceCommand* pCommand = nullptr)
    {
        // Each poll searches from the start of a list that is never emptied here. A command that
        // came before the call therefore counts, and a second wait for the same type finds the
        // same first command again.
        return relay_test::WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const SCaptureDeviceCommand& command : commands) {
                    if (command.m_eType == iType) {
                        // Copied while the lock is held, as a push_back on another thread could
                        // move the elements.
                        if (pCommand != nullptr)
                            *pCommand = command;
                        return true;
                    }
                }
                return false;
            },
            iMilliseconds);
    }

private:
    std::mutex m_mutex;
};
