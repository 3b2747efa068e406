/*
 * Passes each log call on to the registered loggers, XML messages to one list and texts to the
 * other. A delivery takes a referenced copy of its list under the lock and calls the members after
 * releasing it, so a slow member, or one that logs back through this object, does not block the
 * list. Each list holds one reference per member from registration until all are unregistered.
 */
#include "core/log/MultipleLoggers.h"

#include <algorithm>

#include "core/InlineSlotsAllocator.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"

namespace {

// A delivery waits this long for the list, then drops the message.
constexpr uint32_t kSnapshotWaitMs = 10;
constexpr size_t kInlineMembers = 5;

// References to the members of one array, taken under the lock and used
// without it; the usual few members need no heap.
template <class T>
class TSnapshot {
public:
    // Reserving up front lets one allocation serve up to five members, where growing step by step
    // would ask for several.
    TSnapshot() : m_members(Allocator(&m_store)) { m_members.reserve(kInlineMembers); }
    ~TSnapshot()
    {
        // The references last until delivery is over, so a member unregistered meanwhile stays
        // alive; this release may then be its last and destroy it here.
        for (T* pMember : m_members)
            pMember->Release();
    }
    TSnapshot(const TSnapshot&) = delete;
    TSnapshot& operator=(const TSnapshot&) = delete;

    bool Take(CMutualExclusion& lock, const std::vector<T*>& source)
    {
        CMutualExclusionLock guard(lock, kSnapshotWaitMs);
        // On failure the snapshot stays empty, so the destructor has nothing to release.
        if (!guard.IsLocked())
            return false;
        for (T* pMember : source) {
            pMember->AddRef();
            m_members.push_back(pMember);
        }
        return true;
    }

    template <class F>
    void ForEach(F&& deliver) const
    {
        for (T* pMember : m_members)
            deliver(pMember);
    }

private:
    using Allocator = TInlineSlotsAllocator<T*, 1, InlineSlotBytesForPointers(kInlineMembers)>;
    // Must stay declared before the vector, whose allocator points to it: it is then built first
    // and destroyed last.
    typename Allocator::Store m_store;
    std::vector<T*, Allocator> m_members;
};

// Registering the same pointer again changes nothing, so a member gets each message once and holds
// a single reference per list. The search and the insertion share one lock so that two threads
// cannot both add it.
template <class T>
void RegisterOnce(CMutualExclusion& lock, std::vector<T*>& loggers, T* pLogger)
{
    if (pLogger == nullptr)
        return;
    CMutualExclusionLock guard(lock, 0xFFFFFFFFu);
    if (std::find(loggers.begin(), loggers.end(), pLogger) != loggers.end())
        return;
    pLogger->AddRef();
    loggers.push_back(pLogger);
}

} // namespace

CMultipleLoggers::CMultipleLoggers() = default;

CMultipleLoggers::~CMultipleLoggers()
{
    UnregisterAllLoggers();
}

void CMultipleLoggers::RegisterXMLLogger(IXMLLogger* pLogger)
{
    CTraceScope trace("ML::RXMLL");
    RegisterOnce(m_lock, m_xmlLoggers, pLogger);
}

void CMultipleLoggers::RegisterTextLogger(ITextLogger* pLogger)
{
    CTraceScope trace("ML::RTL");
    RegisterOnce(m_lock, m_textLoggers, pLogger);
}

void CMultipleLoggers::UnregisterAllLoggers()
{
    CTraceScope trace("ML::UL");
    std::vector<IXMLLogger*> xmlLoggers;
    std::vector<ITextLogger*> textLoggers;
    {
        // Swapping empties both lists in one step: later deliveries find no members, while those
        // with a snapshot already taken finish normally.
        CMutualExclusionLock guard(m_lock, 0xFFFFFFFFu);
        xmlLoggers.swap(m_xmlLoggers);
        textLoggers.swap(m_textLoggers);
    }
    // Released outside the lock: a last release destroys a member, whose
    // shutdown may log through this object.
    for (IXMLLogger* pLogger : xmlLoggers)
        pLogger->Release();
    for (ITextLogger* pLogger : textLoggers)
        pLogger->Release();
}

// The lowest level among the members, so a caller that checks it first skips only what no member
// would record: members at 2 and 1 give 1, and no members give 3. The members are asked with the
// lock held, so their GetLogLevel must not wait for a thread that needs this list.
int CMultipleLoggers::GetLogLevel()
{
    CTraceScope trace("ML::GLLS");
    CMutualExclusionLock guard(m_lock, 0xFFFFFFFFu);
    int iLevel = LOG_LEVEL_ERROR;
    for (IXMLLogger* pLogger : m_xmlLoggers)
        iLevel = std::min(iLevel, pLogger->GetLogLevel());
    for (ITextLogger* pLogger : m_textLoggers)
        iLevel = std::min(iLevel, pLogger->GetLogLevel());
    return iLevel;
}

// The level is not tested here; it is passed along and each member applies its own threshold.
void CMultipleLoggers::LogMessage(int iLevel, CXMLLogMessage* pMessage)
{
    CTraceScope trace("ML::LMXML");
    TSnapshot<IXMLLogger> snapshot;
    if (snapshot.Take(m_lock, m_xmlLoggers))
        snapshot.ForEach([&](IXMLLogger* pLogger) { pLogger->LogMessage(iLevel, pMessage); });
}

void CMultipleLoggers::LogText(int iLevel, const char* szText)
{
    CTraceScope trace("ML::LMT");
    TSnapshot<ITextLogger> snapshot;
    if (snapshot.Take(m_lock, m_textLoggers))
        snapshot.ForEach([&](ITextLogger* pLogger) { pLogger->LogText(iLevel, szText); });
}

void CMultipleLoggers::LogFormat(int iLevel, const char* szFormat, ...)
{
    CTraceScope trace("ML::LMF");
    va_list args;
    va_start(args, szFormat);
    LogFormatV(iLevel, szFormat, args);
    va_end(args);
}

void CMultipleLoggers::LogFormatV(int iLevel, const char* szFormat, va_list args)
{
    CTraceScope trace("ML::LMV");
    TSnapshot<ITextLogger> snapshot;
    if (!snapshot.Take(m_lock, m_textLoggers))
        return;
    // Each member consumes its own copy of the argument list.
    snapshot.ForEach([&](ITextLogger* pLogger) {
        va_list copy;
        va_copy(copy, args);
        pLogger->LogFormatV(iLevel, szFormat, copy);
        va_end(copy);
    });
}
