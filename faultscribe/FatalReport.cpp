#include "faultscribe/FatalReport.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/StateReport.h"
#include "core/log/LogLevel.h"
#include "core/text/ThreadSleep.h"
#include "faultscribe/BackTrace.h"
#include "faultscribe/FaultScribe.h"
#include "faultscribe/ReportFile.h"
#include "faultscribe/ReportMail.h"
#include "faultscribe/ReportSettings.h"
#include "faultscribe/StateReports.h"
#include "faultscribe/ThreadRegistry.h"
#include "platform/ExceptionSignals.h"
#include "platform/ReportHooks.h"
#include "platform/Thread.h"

namespace {

// Fatal reports may come from a signal handler: everything here works in
// static buffers and formats by hand, without allocating.
char g_reportBuffer[kReportBufferSize];
std::atomic<uint32_t> g_dwFatalThreadID{0};

struct SExceptionName {
    uint32_t dwCode;
    const char* szName;
};

constexpr SExceptionName kExceptionNames[] = {
    {0xC0000005u, "Access Violation"},
    {0xC000008Cu, "Array Bounds Exceeded"},
    {0x80000003u, "Breakpoint"},
    {0x80000002u, "Data Misalignment"},
    {0xC000008Du, "Denormal Float operand"},
    {0xC000008Eu, "Float divided by zero"},
    {0xC000008Fu, "Inexact float result"},
    {0xC0000090u, "Invalid float operation"},
    {0xC0000091u, "Float overflow"},
    {0xC0000092u, "Float stack overflow"},
    {0xC0000093u, "Float underflow"},
    {0xC000001Du, "Illegal instruction"},
    {0xC0000006u, "Page load error"},
    {0xC0000094u, "Integer divided by zero"},
    {0xC0000095u, "Integer overflow"},
    {0xC0000026u, "Invalid disposition"},
    {0xC0000025u, "Noncontinuable exception"},
    {0xC0000096u, "Invalid instruction in machine mode"},
    {0x80000004u, "Debug Step"},
    {0xC00000FDu, "Stack overflow"},
};

const char* ExceptionName(uint32_t dwCode)
{
    for (const SExceptionName& entry : kExceptionNames) {
        if (entry.dwCode == dwCode)
            return entry.szName;
    }
    return "Unknown exception";
}

// One fatal report at a time; a thread that comes back into fatal handling
// while it runs one (a report function failed) ends the process at once.
void EnterFatalHandling()
{
    const uint32_t dwSelf = PlatformGetCurrentThreadId();
    uint32_t dwExpected = 0;
    while (!g_dwFatalThreadID.compare_exchange_weak(dwExpected, dwSelf)) {
        if (dwExpected == dwSelf)
            _exit(1);
        dwExpected = 0;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void LeaveFatalHandling()
{
    g_dwFatalThreadID.store(0);
}

// Appends as much of the text as fits, keeping room for nothing else.
size_t Append(char* buffer, size_t length, size_t size, const char* szText)
{
    while (*szText != '\0' && length < size)
        buffer[length++] = *szText++;
    return length;
}

// "%s 6.6.0.0\r\n%s\r\n" with the application name and the text, cut to fit.
int WriteReportHeader(const char* szText)
{
    char szApplicationName[kApplicationNameSize];
    CopyApplicationName(szApplicationName, sizeof(szApplicationName));
    // One byte stays free, as the formatted form keeps room for its NUL.
    const size_t size = sizeof(g_reportBuffer) - 1;
    size_t length = Append(g_reportBuffer, 0, size, szApplicationName);
    length = Append(g_reportBuffer, length, size, " 6.6.0.0\r\n");
    length = Append(g_reportBuffer, length, size, szText != nullptr ? szText : "");
    length = Append(g_reportBuffer, length, size, "\r\n");
    return static_cast<int>(length);
}

void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

} // namespace

int HandleFatalReport(int iLength)
{
    // The file first, with plain system calls; the log allocates and may
    // not come back when the fault broke the heap.
    const bool bFileWritten = WriteReportFile(g_reportBuffer, iLength);
    WriteAll(STDERR_FILENO, g_reportBuffer, static_cast<size_t>(iLength));
    if (ITextLogger* pLog = GetExceptionsLog(); IsLogLevelEnabled(pLog, LOG_LEVEL_ERROR)) {
        pLog->LogFormat(LOG_LEVEL_ERROR, "%.*s", iLength, g_reportBuffer);
        LogReportFileFailures();
    }

    const bool bDialog = IsExceptionUIEnabled();
    if (!bDialog) {
        SleepMilliseconds(1000);
    } else if (PlatformReportMessageBox("An error has happened. Send error report?", "Program Error") ==
               kReportAnswerYes) {
        SendReportByMail(g_reportBuffer, iLength);
    } else if (bFileWritten) {
        PlatformShellOpen(GetReportFilePath());
    }

    const uint32_t dwMainThreadID = GetMainThreadID();
    if (bDialog && dwMainThreadID != 0 && dwMainThreadID != PlatformGetCurrentThreadId()) {
        // The main thread ends the process through its normal shutdown. With
        // no message loop to tell, nothing would end it: end it here.
        const int iPosted = PlatformPostQuitToThread(dwMainThreadID, 1);
        if (iPosted != 0) {
            LeaveFatalHandling();
            return iPosted;
        }
    }
    _exit(1);
}

extern "C" int FatalProgramError(const char* szText)
{
    EnterFatalHandling();
    int length = WriteReportHeader(szText);
    if (STraceFrame** ppCell = GetCurrentThreadCell()) {
        if (const STraceFrame* pFrame = LoadCell(ppCell)) {
            const int room = kReportBufferSize - length;
            const int chain = WriteStateReport(pFrame, g_reportBuffer + length, room);
            if (chain > 0 && chain < room)
                length += chain;
        }
    }
    const int room = kReportBufferSize - length;
    const int backTrace = WriteBackTrace(g_reportBuffer + length, room);
    if (backTrace > 0 && backTrace < room)
        length += backTrace;
    return HandleFatalReport(length);
}

extern "C" int FatalProgramState(const char* szText)
{
    EnterFatalHandling();
    int length = WriteReportHeader(szText);
    if (HasRegisteredThreads()) {
        const int room = kReportBufferSize - length;
        const int report = WriteAllThreadsReport(g_reportBuffer + length, room);
        if (report > 0 && report < room)
            length += report;
    }
    return HandleFatalReport(length);
}

extern "C" int WinExceptionHandler(unsigned int uCode, EXCEPTION_POINTERS* pPointers)
{
    uint32_t dwCode = uCode;
    const void* pAddress = nullptr;
    if (pPointers != nullptr && pPointers->ExceptionRecord != nullptr) {
        dwCode = pPointers->ExceptionRecord->ExceptionCode;
        pAddress = pPointers->ExceptionRecord->ExceptionAddress;
    }
    // "%s in 0x%p": the address in all its upper-case hex digits.
    char szText[100];
    size_t length = Append(szText, 0, sizeof(szText) - 1, ExceptionName(dwCode));
    length = Append(szText, length, sizeof(szText) - 1, " in 0x");
    const uintptr_t address = reinterpret_cast<uintptr_t>(pAddress);
    for (int i = 2 * static_cast<int>(sizeof(address)) - 1; i >= 0 && length < sizeof(szText) - 1; --i)
        szText[length++] = HexDigitChar(static_cast<unsigned int>(address >> (4 * i)));
    szText[length] = '\0';
    FatalProgramError(szText);
    return 0;
}
