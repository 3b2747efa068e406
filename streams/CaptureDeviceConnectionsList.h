#pragma once
// The messaging links of one capture device, in the order they were added;
// the first is the device's default link. Each entry holds a reference.
// Every operation takes the list's own lock; calls into a link happen on
// a counted copy, outside it.
#include <vector>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"

class CMessagingConnectionContext;

class CCaptureDeviceConnectionsList {
public:
    using Snapshot = std::vector<CStickyPtr<CMessagingConnectionContext>>;

    CCaptureDeviceConnectionsList() = default;
    ~CCaptureDeviceConnectionsList();
    CCaptureDeviceConnectionsList(const CCaptureDeviceConnectionsList&) = delete;
    CCaptureDeviceConnectionsList& operator=(const CCaptureDeviceConnectionsList&) = delete;

    // Appends with a reference; no duplicate check.
    void Add(CMessagingConnectionContext* pContext);
    // True when it was the first (default) link; false for another or one
    // not in the list.
    bool Remove(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* GetDefault(CStickyPtr<CMessagingConnectionContext>& holder);
    // The shortest write queue, then the lower connection number; earlier
    // links win full ties.
    CMessagingConnectionContext* GetLeastLoaded(CStickyPtr<CMessagingConnectionContext>& holder);
    bool Find(CMessagingConnectionContext* pContext);
    int GetCount();
    // Counted copies of every link, in order.
    Snapshot Copy();
    // Releases every link.
    void ReleaseAll();

private:
    CMutualExclusion m_lock;
    std::vector<CMessagingConnectionContext*> m_contexts;  // counted
};
