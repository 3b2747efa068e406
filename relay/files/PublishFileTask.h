#pragma once
// One publish request on its way to the storage thread: it holds the
// request, its own copy of the file bytes and the link to answer, and
// deletes itself once run or dropped.
#include <cstdint>
#include <vector>

#include "core/IScheduledTask.h"
#include "records/messages/MaintenanceMessage.h"

class CMessagingConnectionContext;
class CMessagingProtocolManagement;

class CPublishFileTask final : public IScheduledTask {
public:
    // Takes a reference on the relay core and the link.
    CPublishFileTask(CMessagingProtocolManagement* pRelay, CMessagingConnectionContext* pContext,
                     const SMaintenanceMessage& request, const uint8_t* pData, size_t size);
    ~CPublishFileTask() override;
    CPublishFileTask(const CPublishFileTask&) = delete;
    CPublishFileTask& operator=(const CPublishFileTask&) = delete;

    // Writes the file and answers with "File Published"; then deletes itself.
    void Execute(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2, bool* pbReschedule) override;
    void OnAbort(IScheduler* pScheduler, uintptr_t key1, uintptr_t key2) override;

    // The answer to a request: its token, the result and the address.
    static SMaintenanceMessage BuildAnswer(const SMaintenanceMessage& request, int iResult,
                                           const std::wstring& address);

private:
    CMessagingProtocolManagement* m_pRelay;  // counted
    CMessagingConnectionContext* m_pContext;  // counted
    SMaintenanceMessage m_request;            // without its attached data
    std::vector<uint8_t> m_data;
};
