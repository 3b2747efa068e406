/*
 * Holds the process-wide settings that the exports write and the report code reads back. The two
 * texts are copied in and out under one mutex, so a reader never gets a half-written name or path.
 * The main thread id and the UI flag are independent atomics that need no lock. The logger sits
 * outside this state, in the library's global pointer.
 */
#include "faultscribe/ReportSettings.h"

#include <atomic>
#include <cstring>
#include <cwchar>

#include "core/log/LogLevel.h"
#include "faultscribe/FaultScribe.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace {

struct SSettings {
    CPlatformMutex mutex;  // guards the two texts
    char szApplicationName[kApplicationNameSize] = "Unknown Application";
    wchar_t wszRootFolder[kRootFolderSize] = L"";
    std::atomic<uint32_t> dwMainThreadID{0};
    std::atomic<bool> bExceptionUI{false};
};

SSettings& Settings()
{
    // Allocated once and never deleted, so the settings stay usable while static objects are
    // destroyed at exit.
    static SSettings* const s_pSettings = new SSettings();
    return *s_pSettings;
}

// The longest prefix of at most maxBytes that does not end inside a UTF-8
// sequence.
size_t CutUTF8(const char* szText, size_t maxBytes)
{
    // Looks one byte past the limit to tell a text that fits from one that must be cut. With
    // maxBytes 2, the bytes 61 C3 A9 give 3; byte 2 (A9) continues a sequence, so the cut steps
    // back to 1 and drops the whole character.
    size_t length = strnlen(szText, maxBytes + 1);
    if (length <= maxBytes)
        return length;
    length = maxBytes;
    while (length > 0 && (static_cast<unsigned char>(szText[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

} // namespace

void CopyApplicationName(char* buffer, size_t size)
{
    if (size == 0)
        return;
    SSettings& settings = Settings();
    settings.mutex.Lock();
    const size_t length = strnlen(settings.szApplicationName, size - 1);
    memcpy(buffer, settings.szApplicationName, length);
    buffer[length] = '\0';
    settings.mutex.Unlock();
}

void CopyRootExceptionFilesFolder(wchar_t* buffer, size_t size)
{
    if (size == 0)
        return;
    SSettings& settings = Settings();
    settings.mutex.Lock();
    const size_t length = wcsnlen(settings.wszRootFolder, size - 1);
    wmemcpy(buffer, settings.wszRootFolder, length);
    buffer[length] = L'\0';
    settings.mutex.Unlock();
}

uint32_t GetMainThreadID()
{
    return Settings().dwMainThreadID.load(std::memory_order_relaxed);
}

bool IsExceptionUIEnabled()
{
    return Settings().bExceptionUI.load(std::memory_order_relaxed);
}

ITextLogger* GetExceptionsLog()
{
    return __atomic_load_n(&g_pGlobalLogger, __ATOMIC_ACQUIRE);
}

extern "C" int EnableExceptionUI(int iFlag)
{
    // Only the low byte counts: 0x100 clears the flag and returns 0, 0x1FF sets it and returns
    // 255.
    const int iLowByte = iFlag & 0xFF;
    Settings().bExceptionUI.store(iLowByte != 0, std::memory_order_relaxed);
    return iLowByte;
}

extern "C" ITextLogger* SetExceptionsLog(ITextLogger* pLog)
{
    // Pairs with the acquire load in GetExceptionsLog, so a thread that sees the pointer also sees
    // the logger's construction. No reference is taken here.
    __atomic_store_n(&g_pGlobalLogger, pLog, __ATOMIC_RELEASE);
    return pLog;
}

extern "C" uint32_t SetMainThreadID(void)
{
    const uint32_t dwThreadID = PlatformGetCurrentThreadId();
    Settings().dwMainThreadID.store(dwThreadID, std::memory_order_relaxed);
    return dwThreadID;
}

extern "C" void SetRootExceptionFilesFolder(const wchar_t* wszPath)
{
    SSettings& settings = Settings();
    settings.mutex.Lock();
    // Null or an empty path clears the folder; a longer one is cut to 259 characters to leave room
    // for the terminator.
    const size_t length = wszPath != nullptr ? wcsnlen(wszPath, kRootFolderSize - 1) : 0;
    if (length > 0)
        wmemcpy(settings.wszRootFolder, wszPath, length);
    settings.wszRootFolder[length] = L'\0';
    settings.mutex.Unlock();
}

extern "C" void SetWin32ExceptionAppName(const char* szName)
{
    // Unlike the root folder, a null name keeps the earlier one.
    if (szName == nullptr)
        return;
    SSettings& settings = Settings();
    settings.mutex.Lock();
    const size_t length = CutUTF8(szName, kApplicationNameSize - 1);
    memmove(settings.szApplicationName, szName, length);
    settings.szApplicationName[length] = '\0';
    settings.mutex.Unlock();
}
