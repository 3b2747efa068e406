#pragma once
// A first-in, first-out queue of capture-device commands, each kept with the
// connection context it came from. The relay core keeps one for the
// commands it runs itself; every push device keeps one for the commands that
// wait until the device connects. Every operation holds the queue's lock.
#include <cstdint>
#include <deque>
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"
#include "records/messages/CaptureDeviceCommand.h"

class CMessagingConnectionContext;

class CCaptureDeviceCommandQueue {
public:
    CCaptureDeviceCommandQueue() = default;
    ~CCaptureDeviceCommandQueue();
    CCaptureDeviceCommandQueue(const CCaptureDeviceCommandQueue&) = delete;
    CCaptureDeviceCommandQueue& operator=(const CCaptureDeviceCommandQueue&) = delete;

    // Appends a copy of the command (its attached bytes copied too); the
    // context, when given, gets a reference. The entry count after it.
    int Enqueue(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The oldest entry: its command copied out, its context handed to the
    // holder (which releases what it held). The attached bytes go to pData
    // and the command points at them; without pData the command carries none.
    // False, and nothing touched, when the queue is empty.
    bool Dequeue(SCaptureDeviceCommand& command, CStickyPtr<CMessagingConnectionContext>& context,
                 std::vector<uint8_t>* pData = nullptr);
    // Entries of the context lose it; "Text Message" entries stay without a
    // context, the others go. The count removed.
    int RemoveCommandsWithContext(CMessagingConnectionContext* pContext);
    // Compares a command about to be queued with the waiting ones: removes
    // the first one it supersedes and tells whether to queue the new one.
    void CheckIncomingCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext,
                              bool& bKeep);
    int GetCount();

private:
    struct SEntry {
        SCaptureDeviceCommand command;
        std::vector<uint8_t> data;  // the command's attached bytes, owned here
        CMessagingConnectionContext* pContext = nullptr;  // counted
    };

    static void ReleaseContext(SEntry& entry);

    CMutualExclusion m_lock;
    std::deque<SEntry> m_entries;
};
