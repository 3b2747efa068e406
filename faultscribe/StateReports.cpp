/*
 * Writes the trace chains of registered threads as text, for all threads or for the main one.
 * Every writer works in the room its caller has left and passes back a length below that room, so
 * pieces can be appended one after another without overrunning the buffer. The registry stays
 * locked for a whole walk, because a thread that ends meanwhile would otherwise free the cell
 * being read.
 */
#include "faultscribe/StateReports.h"

#include "core/StateReport.h"
#include "core/TraceScope.h"
#include "core/text/FormatText.h"
#include "faultscribe/FaultScribe.h"
#include "faultscribe/ReportSettings.h"
#include "faultscribe/ThreadRegistry.h"

namespace {

// FormatText's result as a piece: its length when it fit, else 0.
int Piece(int iResult, int room)
{
    return iResult > 0 && iResult < room ? iResult : 0;
}

} // namespace

bool HasRegisteredThreads()
{
    CThreadRegistry& registry = GetThreadRegistry();
    registry.Lock();
    const bool bAny = registry.GetCount() > 0;
    registry.Unlock();
    return bAny;
}

int WriteThreadSection(uint32_t dwThreadID, STraceFrame** ppCell, char* buffer, int room)
{
    int length = Piece(FormatText(buffer, static_cast<size_t>(room), "Thread %d\r\n", static_cast<int>(dwThreadID)), room);
    if (length == 0)
        return 0;
    // An empty cell means that the thread has no open frame; its section is then just the id and
    // the separator.
    if (const STraceFrame* pFrame = LoadCell(ppCell)) {
        const int chain = WriteStateReport(pFrame, buffer + length, room - length);
        // A chain that failed or did not fit is left out together with the separator; the "Thread"
        // line still counts.
        if (chain <= 0 || chain >= room - length)
            return length;
        length += chain;
    }
    length += Piece(FormatText(buffer + length, static_cast<size_t>(room - length), "===============\r\n"), room - length);
    return length;
}

int WriteAllThreadsReport(char* buffer, int room)
{
    if (buffer == nullptr || room <= 0)
        return 0;
    // Opened before the count is taken, so the calling thread is registered and included: two
    // workers and the caller give "(3)".
    CTraceScope scope("TSM::PASR");
    char szApplicationName[kApplicationNameSize];
    CopyApplicationName(szApplicationName, sizeof(szApplicationName));

    CThreadRegistry& registry = GetThreadRegistry();
    registry.Lock();
    int length = Piece(FormatText(buffer, static_cast<size_t>(room), "%s: Application Threads (%d)\r\n===============\r\n",
                                  szApplicationName, registry.GetCount()),
                       room);
    if (length > 0) {
        for (const auto& [dwThreadID, ppCell] : registry.GetEntries()) {
            const int section = WriteThreadSection(dwThreadID, ppCell, buffer + length, room - length);
            // A section that does not fit is skipped, not the rest of the walk: a shorter one
            // after it may still fit.
            if (section > 0 && section < room - length)
                length += section;
        }
    }
    registry.Unlock();
    return length;
}

int WriteMainThreadSection(char* buffer, int room)
{
    if (buffer == nullptr || room <= 0 || !HasRegisteredThreads())
        return 0;
    const uint32_t dwMainThreadID = GetMainThreadID();
    CThreadRegistry& registry = GetThreadRegistry();
    registry.Lock();
    int length = 0;
    const auto& entries = registry.GetEntries();
    const auto it = entries.find(dwMainThreadID);
    // The id is 0 until SetMainThreadID is called, so a process that never calls it gets this line
    // with 0.
    if (it == entries.end())
        length = Piece(FormatText(buffer, static_cast<size_t>(room), "Main(?) thread ID %d not found.",
                                  static_cast<int>(dwMainThreadID)),
                       room);
    else
        length = WriteThreadSection(it->first, it->second, buffer, room);
    registry.Unlock();
    return length;
}

extern "C" int WriteThreadsStateReport(char* buffer, int size)
{
    // The check must come before WriteAllThreadsReport, whose own scope registers the caller and
    // would make an empty registry look used.
    if (buffer == nullptr || size <= 0 || !HasRegisteredThreads())
        return 0;
    return WriteAllThreadsReport(buffer, size);
}

extern "C" int WriteMainThreadStateReport(char* buffer, int size)
{
    return WriteMainThreadSection(buffer, size);
}
