#include "core/SimpleThread.h"

#include <cxxabi.h>
#include <setjmp.h>

#include "core/AutoDeleteObject.h"
#include "core/Randomizer.h"
#include "core/StateReport.h"
#include "core/StickyHolder.h"
#include "core/ThreadExceptionSetup.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/text/FormatText.h"
#include "faultscribe/FaultScribe.h"
#include "platform/ExceptionSignals.h"

namespace {

constexpr size_t kThreadStackSize = 100000;

// Runs last on every way out of the entry, forced unwinding included.
struct SThreadEndCleanup {
    ~SThreadEndCleanup()
    {
        FreeThreadExceptionSetup();
        FreeThreadExVarsStorage();
    }
};

} // namespace

CSimpleThread::~CSimpleThread()
{
    PlatformCloseThreadHandle(&m_handle);
}

bool CSimpleThread::Start(const char* szName, uintptr_t param, uint32_t* pdwThreadID)
{
    if (szName == nullptr)
        szName = "";
    SSimpleThreadFunctionParameters* pBlock = new AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>();
    pBlock->pThread = this;
    pBlock->param = param;
    pBlock->name = szName;
    pBlock->AddRef();  // the starter's
    pBlock->AddRef();  // the new thread's

    PlatformCloseThreadHandle(&m_handle);
    const int iError = PlatformStartThread(kThreadStackSize, &CSimpleThread::ThreadEntry, pBlock, &m_handle);
    const uint32_t dwThreadID = iError == 0 ? m_handle.dwThreadID : 0;
    if (iError == 0) {
        m_iLastError = 0;
        pBlock->dwThreadID = dwThreadID;
        // From here on the thread may run its body and delete this object.
        pBlock->startDone.Set();
    } else {
        m_iLastError = iError;
        if (ITextLogger* pLogger = g_pGlobalLogger; IsLogLevelEnabled(pLogger, LOG_LEVEL_ERROR)) {
            const std::wstring errorText = GetWin32ErrorText(iError);
            pLogger->LogFormat(LOG_LEVEL_ERROR, "Error creating thread \"%s\": (%ld) %ls", szName,
                               static_cast<long>(iError), errorText.c_str());
        }
        pBlock->Release();  // the thread that never ran
    }
    if (pdwThreadID != nullptr)
        *pdwThreadID = dwThreadID;
    pBlock->Release();
    return iError == 0;
}

bool CSimpleThread::SetPriority(int iPriority)
{
    return PlatformSetThreadPriority(&m_handle, iPriority);
}

int CSimpleThread::WriteStateReport(char* buffer, int size)
{
    CTraceScope scope("ST::WSR");
    if (buffer == nullptr || size <= 0)
        return 0;
    int length = 0;
    if (const uint32_t dwThreadID = GetThreadID()) {
        const int written = FormatText(buffer, static_cast<size_t>(size), "Thread %ld\r\n", static_cast<long>(dwThreadID));
        if (written > 0 && written < size)
            length = written;
    }
    if (STraceFrame* pRoot = GetRootFrame()) {
        if (STraceFrame* pInnermost = FindInnermostTraceFrame(pRoot))
            length += ::WriteStateReport(pInnermost, buffer + length, size - length);
    }
    return length;
}

bool CSimpleThread::Join(int* piExitCode)
{
    return PlatformJoinThread(&m_handle, piExitCode);
}

void CSimpleThread::RunBody(SSimpleThreadFunctionParameters& block, int& iExitCode)
{
    CTraceScope root("Win32 Thread Main");
    CRandomizer::SeedThread();
    CSimpleThread* pThread = block.pThread;
    const uint32_t dwThreadID = PlatformGetCurrentThreadId();
    const char* szThreadName = block.name.c_str();
    STraceVariable nameVariable;
    STraceVariable idVariable;
    InitTraceVariable(&nameVariable, "szThreadName", &szThreadName, TraceString);
    InitTraceVariable(&idVariable, "dwThreadID", &dwThreadID, TraceInt32);
    AddTraceVariable(&root, &nameVariable);
    AddTraceVariable(&root, &idVariable);
    pThread->m_pRootFrame.store(&root, std::memory_order_release);
    pThread->m_dwThreadID.store(dwThreadID, std::memory_order_release);
    // The body may delete the thread object: nothing touches it after.
    iExitCode = pThread->ThreadMain(block.param);
}

int CSimpleThread::ThreadEntry(void* pArgument)
{
    // The thread's reference, released on every way out of the body.
    CStickyHolder<SSimpleThreadFunctionParameters> block(static_cast<SSimpleThreadFunctionParameters*>(pArgument));
    block->startDone.Wait(kPlatformInfinite);
    SThreadEndCleanup cleanup;
    InstallThreadExceptionTranslator(true);
    PlatformSetCurrentThreadName(block->name.c_str());
    return RunGuarded(*block.Get());
}

// Forced unwinding (pthread_exit, cancellation) has no exception object, so
// the documented catch of it binds a reference to null: not a fault here.
__attribute__((no_sanitize("null"))) int CSimpleThread::RunGuarded(SSimpleThreadFunctionParameters& block)
{
    sigjmp_buf faultExit;
    if (sigsetjmp(faultExit, 1) != 0) {
        // Back from the fault handler: the body's frames are gone, and so
        // are the trace frames it had open.
        if (STraceFrame** ppCell = GetAllocExVarsStorage())
            __atomic_store_n(ppCell, nullptr, __ATOMIC_RELEASE);
        return 1;
    }
    PlatformSetThreadFaultExit(&faultExit);
    int iExitCode = 1;
    try {
        RunBody(block, iExitCode);
    } catch (abi::__forced_unwind&) {
        PlatformSetThreadFaultExit(nullptr);
        throw;  // unwinding must finish, through the cleanup of the entry
    } catch (...) {
    }
    PlatformSetThreadFaultExit(nullptr);
    return iExitCode;
}
