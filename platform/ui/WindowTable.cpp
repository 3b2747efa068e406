/*
 * Keeps the window records in one process-wide table and turns HWND values into live records. A
 * handle packs a slot number with the slot's generation, so a handle kept after its window has
 * died no longer matches once the slot is reused. Allocate fills a slot for the calling thread,
 * FindOwn hands the record back to that thread, and Retire ends its life and frees the slot. Link,
 * ReadClientRect, ReadNames and TopLevelWindows copy data out under the table's mutex instead of
 * giving out record pointers.
 */
#include "platform/ui/WindowTable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/ui/WindowThreadCheck.h"

namespace {

constexpr int kIndexBits = 24;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;

// Records are held by pointer, so growing the vector does not move a record whose address Allocate
// or FindOwn has already returned. Retired records stay in the vector for reuse.
struct STable {
    CPlatformMutex mutex;
    std::vector<std::unique_ptr<SWindowRecord>> records;
    std::vector<uint32_t> freeSlots;
    uint64_t nextOrder = 1;
};

STable& Table()
{
    static auto* pTable = new STable();  // outlives every thread's last call
    return *pTable;
}

// The low 24 bits hold index + 1, which keeps a valid handle from being null. Slot 0 in generation
// 1 gives 0x1000001; FindLocked takes it apart again as index 1 and generation 1.
HWND MakeHandle(uint32_t index, uint32_t generation)
{
    return reinterpret_cast<HWND>(static_cast<uintptr_t>((uint64_t{generation} << kIndexBits) | (index + 1)));
}

// The live record the handle names, with the table locked.
SWindowRecord* FindLocked(STable& table, HWND hWnd)
{
    const uint64_t value = reinterpret_cast<uintptr_t>(hWnd);
    const uint64_t index = value & kIndexMask;
    // Zero covers the null handle, as slots are stored from 1 upwards.
    if (index == 0 || index > table.records.size())
        return nullptr;
    SWindowRecord* pRecord = table.records[index - 1].get();
    if (!pRecord->bAlive || pRecord->generation != static_cast<uint32_t>(value >> kIndexBits))
        return nullptr;
    return pRecord;
}

#ifdef NDEBUG
constexpr bool kWindowThreadChecksByDefault = false;
#else
constexpr bool kWindowThreadChecksByDefault = true;
#endif

std::atomic<bool> g_bWindowThreadChecks{kWindowThreadChecksByDefault};

void ReportAndAbort(const char* szCall, HWND hWnd, uint32_t dwWindowThread, uint32_t dwCallingThread)
{
    std::fprintf(stderr, "%s on window %p of thread %u from thread %u: window calls belong to the window's thread\n",
                 szCall, static_cast<void*>(hWnd), dwWindowThread, dwCallingThread);
    std::abort();
}

// Never null, since UiSetForeignWindowCallReport swaps null for the default; FindOwn calls it
// without a check.
std::atomic<UiForeignWindowCallReport> g_foreignCallReport{&ReportAndAbort};

} // namespace

bool UiWindowThreadChecksOn()
{
    return g_bWindowThreadChecks.load(std::memory_order_relaxed);
}

bool UiSetWindowThreadChecks(bool bOn)
{
    return g_bWindowThreadChecks.exchange(bOn);
}

UiForeignWindowCallReport UiSetForeignWindowCallReport(UiForeignWindowCallReport report)
{
    return g_foreignCallReport.exchange(report != nullptr ? report : &ReportAndAbort);
}

namespace window_table {

// Retired slots are taken before the vector grows. The thread ID, life flag and creation order are
// set here, whatever the initial record holds.
SWindowRecord* Allocate(SWindowRecord&& initial, HWND* phWnd)
{
    STable& table = Table();
    table.mutex.Lock();
    uint32_t index;
    if (!table.freeSlots.empty()) {
        index = table.freeSlots.back();
        // The last slot retired is the first reused, which is why handles rely on the generation
        // to tell old from new.
        table.freeSlots.pop_back();
    } else if (table.records.size() < kIndexMask - 1) {
        index = static_cast<uint32_t>(table.records.size());
        table.records.push_back(std::make_unique<SWindowRecord>());
    } else {
        table.mutex.Unlock();
        *phWnd = nullptr;
        return nullptr;
    }
    SWindowRecord* pRecord = table.records[index].get();
    // The slot's generation must survive the move below, which overwrites the whole record.
    // Without this the slot would restart at the initial record's generation and old handles could
    // match again.
    const uint32_t generation = pRecord->generation;
    *pRecord = std::move(initial);
    pRecord->generation = generation;
    pRecord->bAlive = true;
    pRecord->dwThreadID = PlatformGetCurrentThreadId();
    pRecord->creationOrder = table.nextOrder++;
    *phWnd = MakeHandle(index, generation);
    table.mutex.Unlock();
    return pRecord;
}

// A dead or null handle gives null without a report; only a live window of another thread is
// reported. If the report returns instead of aborting, the caller still gets null.
SWindowRecord* FindOwn(HWND hWnd, const char* szCall)
{
    STable& table = Table();
    const uint32_t dwThreadID = PlatformGetCurrentThreadId();
    uint32_t dwWindowThread = 0;
    table.mutex.Lock();
    SWindowRecord* pRecord = FindLocked(table, hWnd);
    if (pRecord != nullptr && pRecord->dwThreadID != dwThreadID) {
        dwWindowThread = pRecord->dwThreadID;
        pRecord = nullptr;
    }
    table.mutex.Unlock();
    // Reported outside the lock: the report may look at windows itself.
    if (dwWindowThread != 0 && UiWindowThreadChecksOn())
        g_foreignCallReport.load()(szCall, hWnd, dwWindowThread, dwThreadID);
    return pRecord;
}

// The shared pointers are copied under the lock, so the queue and surface stay alive for the
// caller even if the window is retired right after. On failure the link is left as it was.
bool Link(HWND hWnd, SWindowLink* pLink)
{
    STable& table = Table();
    table.mutex.Lock();
    const SWindowRecord* pRecord = FindLocked(table, hWnd);
    if (pRecord != nullptr) {
        pLink->dwThreadID = pRecord->dwThreadID;
        pLink->pQueue = pRecord->pQueue;
        pLink->pSurface = pRecord->pSurface;
    }
    table.mutex.Unlock();
    return pRecord != nullptr;
}

void SetRect(SWindowRecord* pRecord, const RECT& rect)
{
    STable& table = Table();
    table.mutex.Lock();
    pRecord->rect = rect;
    table.mutex.Unlock();
}

// Moves the rectangle to the origin: {10, 20, 110, 70} reads as {0, 0, 100, 50}. The output is
// untouched when the window is not live.
bool ReadClientRect(HWND hWnd, RECT* pRect)
{
    STable& table = Table();
    table.mutex.Lock();
    const SWindowRecord* pRecord = FindLocked(table, hWnd);
    if (pRecord != nullptr)
        *pRect = RECT{0, 0, pRecord->rect.right - pRecord->rect.left, pRecord->rect.bottom - pRecord->rect.top};
    table.mutex.Unlock();
    return pRecord != nullptr;
}

// A second call with the same handle does nothing, because the generation has moved on; the slot
// therefore cannot enter the free list twice.
void Retire(HWND hWnd)
{
    STable& table = Table();
    // Declared ahead of the lock so that they take over the record's references and drop them when
    // the function returns, after the unlock.
    std::shared_ptr<CThreadMessageQueue> pQueue;
    std::shared_ptr<CWindowSurface> pSurface;
    std::shared_ptr<void> pControlState;
    table.mutex.Lock();
    if (SWindowRecord* pRecord = FindLocked(table, hWnd)) {
        pRecord->bAlive = false;
        const uint32_t index = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(hWnd) & kIndexMask) - 1);
        // A slot whose generation would wrap is never used again.
        if (++pRecord->generation != 0)
            table.freeSlots.push_back(index);
        pQueue = std::move(pRecord->pQueue);
        pSurface = std::move(pRecord->pSurface);
        pControlState = std::move(pRecord->pControlState);
        pRecord->text.clear();
        pRecord->className.clear();
        pRecord->children.clear();
    }
    table.mutex.Unlock();
    // Released outside the lock: their destructors may take other locks.
}

void SetText(SWindowRecord* pRecord, const std::wstring& text)
{
    STable& table = Table();
    table.mutex.Lock();
    pRecord->text = text;
    table.mutex.Unlock();
}

// A snapshot: windows may be created or retired as soon as the lock is dropped, so a returned
// handle can already be dead.
std::vector<HWND> TopLevelWindows()
{
    STable& table = Table();
    std::vector<std::pair<uint64_t, HWND>> found;
    table.mutex.Lock();
    for (uint32_t i = 0; i < table.records.size(); ++i) {
        const SWindowRecord& record = *table.records[i];
        if (record.bAlive && record.hWndParent == nullptr)
            found.emplace_back(record.creationOrder, MakeHandle(i, record.generation));
    }
    table.mutex.Unlock();
    // Slot order is not age order once slots are reused, so the oldest window is put first by its
    // creation number.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HWND> handles;
    handles.reserve(found.size());
    for (const auto& entry : found)
        handles.push_back(entry.second);
    return handles;
}

// Either output may be null when the caller wants just the other name.
bool ReadNames(HWND hWnd, std::wstring* pClassName, std::wstring* pText)
{
    STable& table = Table();
    table.mutex.Lock();
    const SWindowRecord* pRecord = FindLocked(table, hWnd);
    if (pRecord != nullptr) {
        if (pClassName != nullptr)
            *pClassName = pRecord->className;
        if (pText != nullptr)
            *pText = pRecord->text;
    }
    table.mutex.Unlock();
    return pRecord != nullptr;
}

} // namespace window_table
