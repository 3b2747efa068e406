#pragma once
// Publish requests this side sent and still waits the answer of, by request
// token. This program sends none of its own, so answers that arrive and
// links that end normally find nothing here.
#include <cstdint>
#include <map>

#include "core/MutualExclusion.h"

class CMessagingConnectionContext;
struct SMaintenanceMessage;

class CRequestedFilePublishMap {
public:
    CRequestedFilePublishMap() = default;
    ~CRequestedFilePublishMap();
    CRequestedFilePublishMap(const CRequestedFilePublishMap&) = delete;
    CRequestedFilePublishMap& operator=(const CRequestedFilePublishMap&) = delete;

    // A request sent on the link; false when the token is taken.
    bool AddRequest(int32_t iToken, CMessagingConnectionContext* pContext);
    // The answer of the link to a request of its own: the request ends.
    // False when none waited.
    bool HandleFilePublished(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // The link's requests end with it.
    void HandleContextDeleted(CMessagingConnectionContext* pContext);
    int GetCount();

private:
    CMutualExclusion m_lock;
    std::map<int32_t, CMessagingConnectionContext*> m_requests;  // counted
};
