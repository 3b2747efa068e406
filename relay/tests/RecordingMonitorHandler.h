/*
 * Records what a monitor handler is told, so that a test can check it afterwards. Commands, device
 * statuses and media packets are copied into vectors under one mutex, and the getters hand out
 * copies made under the same mutex, so a test can read while another thread still delivers. The
 * other callbacks only raise an atomic counter or, for the access level, overwrite the last value.
 */
#pragma once
// A local monitor handler that keeps what the relay core told it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "core/StickyHolder.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/messages/MonitorMessage.h"
#include "streams/MonitorBehaviorBase.h"

class CRecordingMonitorHandler : public CMonitorBehaviorBase {
public:
    void HandleMonitorCommand(const SMonitorMessage& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(message);
    }
    // Playback packets and playback statuses raise the same counter, so m_iPlayback gives their
    // sum and not which of the two came.
    bool HandlePlaybackPacket(const SPlaybackPacket&) override
    {
        ++m_iPlayback;
        return true;
    }
    void HandlePlaybackStatus(const SPlaybackStatus&) override { ++m_iPlayback; }
    void HandleBinaryPacket(const SBinaryPacketFields&) override { ++m_iBinary; }
    // The copy keeps its iPayloadLength although the pointer is cleared, so a test may compare
    // lengths but must not read payload bytes.
    void HandleMediaPacket(const SMediaPacket& packet) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_media.push_back(packet);
        m_media.back().pPayload = nullptr;  // the bytes are not ours to keep
    }
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(status);
    }
    void HandleCaptureDeviceRules(const CCaptureDeviceRules&) override { ++m_iRules; }
    void HandleStatusExtension(const CCaptureDeviceStatusExtension&) override { ++m_iExtensions; }
    // Keeps just the latest level and drops the device ID; 0 is also the value before the first
    // call.
    void HandleDeviceAccessLevel(int32_t, AccessLevel level) override { m_iLevel = static_cast<int>(level); }
    void HandleErrorMessage(const std::wstring&) override { ++m_iErrors; }

    std::vector<SMonitorMessage> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::vector<CCaptureDeviceStatus> Statuses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }

    // The live media packets, in the order they came (without payload).
    std::vector<SMediaPacket> Media()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_media;
    }

    std::atomic<int> m_iPlayback{0};
    std::atomic<int> m_iBinary{0};
    std::atomic<int> m_iRules{0};
    std::atomic<int> m_iExtensions{0};
    std::atomic<int> m_iLevel{0};
    std::atomic<int> m_iErrors{0};

protected:
    // Protected, so a plain local object or a delete through this type does not compile; the
    // AutoDeleteThreadObjectImpl wrapper made in NewRecordingHandler derives from the class and
    // can destroy it.
    ~CRecordingMonitorHandler() override = default;

private:
    std::mutex m_mutex;
    std::vector<SMonitorMessage> m_commands;
    std::vector<CCaptureDeviceStatus> m_statuses;
    std::vector<SMediaPacket> m_media;
};

inline CStickyPtr<CRecordingMonitorHandler> NewRecordingHandler()
{
    return CStickyPtr<CRecordingMonitorHandler>(new AutoDeleteThreadObjectImpl<CRecordingMonitorHandler>());
}
