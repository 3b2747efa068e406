#pragma once
// A named thread. Its common entry makes every such thread reportable and
// crash-safe: the exception translator, the root trace frame "Win32 Thread
// Main" with the name and id, a seeded random generator, the body, and at
// the end the thread's trace storage freed. Nothing here waits for a thread
// to end and no destructor joins; the object must outlive its thread (or the
// body deletes its own object and touches nothing after that).
#include <atomic>
#include <cstdint>
#include <string>

#include "core/EventObject.h"
#include "core/Sticky.h"
#include "core/TraceFrame.h"
#include "platform/Thread.h"

class CSimpleThread {
public:
    CSimpleThread() = default;
    // Closes (detaches) the handle; the thread keeps running.
    virtual ~CSimpleThread();
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // The body; its result becomes the thread's exit code.
    virtual int ThreadMain(uintptr_t param) = 0;

    // Starts the thread under the name; the thread id goes to *pdwThreadID
    // when given.
    bool Start(const char* szName, uintptr_t param, uint32_t* pdwThreadID = nullptr);
    bool SetPriority(int iPriority);
    // "Thread <id>" and the thread's current chain; 0 before the first start.
    int WriteStateReport(char* buffer, int size);

    // Waits for the thread of the last start to end; false when there is
    // none to wait for (or on the thread itself).
    bool Join(int* piExitCode = nullptr);

    int GetLastError() const { return m_iLastError; }
    uint32_t GetThreadID() const { return m_dwThreadID.load(std::memory_order_acquire); }
    STraceFrame* GetRootFrame() const { return m_pRootFrame.load(std::memory_order_acquire); }

private:
    static int ThreadEntry(void* pArgument);
    static void RunBody(struct SSimpleThreadFunctionParameters& block, int& iExitCode);
    // RunBody, and the way out of a fault whose report let the process go on.
    static int RunGuarded(struct SSimpleThreadFunctionParameters& block);

    int m_iLastError = 0;
    // Written once by the thread, read by reports on other threads.
    std::atomic<uint32_t> m_dwThreadID{0};
    std::atomic<STraceFrame*> m_pRootFrame{nullptr};
    SPlatformThreadHandle m_handle;
};

// What a start hands to the new thread; counted, one reference for the
// starter and one for the thread.
struct SSimpleThreadFunctionParameters : public virtual ISticky {
    CSimpleThread* pThread = nullptr;
    uintptr_t param = 0;
    std::string name;
    uint32_t dwThreadID = 0;
    // Set once the starter is done with the thread object, which the body
    // may delete.
    CEventObject startDone;
};
