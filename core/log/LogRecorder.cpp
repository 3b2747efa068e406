/*
 * Turns log calls into XML documents and keeps them, with their time, in a queue bounded by the
 * inherited message limit. Text and formatted calls build a small document first, and all kinds
 * meet in AddMessage, which hands them to Record. One lock covers the queue and the total:
 * recording gives up at once when the lock is busy, while reading, clearing and exporting wait for
 * it. The count of lost messages is atomic because it is raised without the lock.
 */
#include "core/log/LogRecorder.h"

#include <cstdio>

#include "core/MutualExclusionLock.h"
#include "core/io/FileAccess.h"
#include "core/log/XMLLogMessage.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLSystemNamespace.h"

namespace {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

CXMLDocument MakeTextDocument(const char* szText)
{
    std::wstring text;
    // A null text still gives a message, with an empty text attribute.
    if (szText != nullptr)
        UTF8ToWide(szText, std::char_traits<char>::length(szText), text);
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    root.SetAttribute(L"cvn:Text", GetSystemXMLNamespaceURI(), text);
    return document;
}

void WriteUTF8(CFileAccess& file, const std::wstring& text)
{
    std::string bytes;
    WideToUTF8(text.data(), text.size(), bytes);
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

CLogRecorder::CLogRecorder() = default;
CLogRecorder::~CLogRecorder() = default;

void CLogRecorder::LogMessage(int iLevel, CXMLLogMessage* pMessage)
{
    if (pMessage == nullptr || iLevel < m_iLevel)
        return;
    AddMessage(pMessage->GetDocument());
}

void CLogRecorder::LogText(int iLevel, const char* szText)
{
    if (iLevel < m_iLevel)
        return;
    AddMessage(MakeTextDocument(szText));
}

void CLogRecorder::LogFormat(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormatV(iLevel, szFormat, args);
    va_end(args);
}

void CLogRecorder::LogFormatV(int iLevel, const char* szFormat, va_list args)
{
    if (iLevel < m_iLevel || szFormat == nullptr)
        return;
    char szBuffer[500];
    // Clearing the first byte here and the last one after formatting leaves a terminated string
    // whatever the formatter did.
    szBuffer[0] = '\0';
    // The standard bounded formatter, through the system's format conventions;
    // a longer text keeps its first 499 bytes.
    const std::string format = TranslateFormat(szFormat);
    std::vsnprintf(szBuffer, sizeof(szBuffer), format.c_str(), args);
    szBuffer[sizeof(szBuffer) - 1] = '\0';
    LogText(iLevel, szBuffer);
}

// Makes no level test of its own: LogMessage and LogText filter first, so a direct caller records
// at any level.
void CLogRecorder::AddMessage(const CXMLDocument& document)
{
    // A thread that already holds the lock (an export whose file error is
    // logged back into this recorder) must not change the queue it walks.
    if (m_lock.IsLockedByCurrentThread()) {
        m_iLostCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    CMutualExclusionLock guard(m_lock, 0);
    if (!guard.IsLocked()) {
        m_iLostCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Reading and zeroing in one step means a loss counted by another thread meanwhile lands
    // either in this note or in the next, never in neither.
    const int iLost = m_iLostCount.exchange(0, std::memory_order_relaxed);
    if (iLost > 0) {
        const std::string note = FormatString("%d message%s could not be logged", iLost, iLost > 1 ? "s" : "");
        // The note takes a queue place and counts in the total like a message, so with a full
        // queue this call pushes out two old entries.
        Record(MakeTextDocument(note.c_str()));
    }
    Record(document);
}

void CLogRecorder::Record(const CXMLDocument& document)
{
    const int iMax = m_iMaxMessages;
    if (iMax > 0) {
        // A loop, because the limit may have been lowered since the last message: going from 200
        // entries to a limit of 50 removes 151, and the new one makes 50.
        while (m_messages.size() >= static_cast<size_t>(iMax))
            m_messages.pop_front();
    }
    m_messages.push_back(SRecordedLogMessage{GetSystemFileTime(), document});
    ++m_iTotalCount;
}

int CLogRecorder::GetMessageCount()
{
    CMutualExclusionLock guard(m_lock, kWaitForever);
    return static_cast<int>(m_messages.size());
}

int CLogRecorder::GetTotalCount()
{
    CMutualExclusionLock guard(m_lock, kWaitForever);
    return m_iTotalCount;
}

bool CLogRecorder::GetMessage(int iIndex, int iCallerTotal, uint64_t& fileTime, CXMLDocument& document)
{
    CMutualExclusionLock guard(m_lock, kWaitForever);
    const int iMax = m_iMaxMessages;
    int64_t llIndex = iIndex;
    // Shift by the messages the size limit pushed out since the caller read
    // its total; with no limit nothing is pushed out.
    if (iMax > 0 && iMax < m_iTotalCount) {
        // The number of messages pushed out is the total less the limit, then and now, and the
        // index moves down by the difference. With a limit of 200, index 10 read at total 250 (50
        // out) becomes 7 at total 253 (53 out).
        const int64_t llDroppedThen = iCallerTotal > iMax ? static_cast<int64_t>(iCallerTotal) - iMax : 0;
        const int64_t llDroppedNow = static_cast<int64_t>(m_iTotalCount) - iMax;
        llIndex -= llDroppedNow - llDroppedThen;
    }
    // A message pushed out in the meantime ends up below zero, such as index 2 shifted by 3, and
    // the outputs stay untouched.
    if (llIndex < 0 || llIndex >= static_cast<int64_t>(m_messages.size()))
        return false;
    const SRecordedLogMessage& entry = m_messages[static_cast<size_t>(llIndex)];
    // Copied while the lock is held, since the entry may be removed as soon as it is released.
    fileTime = entry.fileTime;
    document = entry.document;
    return true;
}

void CLogRecorder::Clear()
{
    CMutualExclusionLock guard(m_lock, kWaitForever);
    m_messages.clear();
}

bool CLogRecorder::SaveAsText(const std::wstring& path, const std::wstring& lineEnd)
{
    CFileAccess file;
    if (!file.Open(path, 2, false))
        return false;
    // Opening the file and writing its first bytes come before the lock, so other threads can go
    // on recording during them.
    WriteUTF8BOM(file);
    CMutualExclusionLock guard(m_lock, kWaitForever);
    SDateTime previous{};
    bool bFirst = true;
    // The lock is held for the whole walk, file writes included; messages other threads log
    // meanwhile are counted as lost.
    for (const SRecordedLogMessage& entry : m_messages) {
        SDateTime local{};
        FileTimeToLocalDateTime(entry.fileTime, local);
        std::wstring line;
        // A date line precedes the first entry and each entry whose local day differs from the one
        // before, so 23:59:58 followed by 00:00:01 gets a new heading.
        if (bFirst || local.year != previous.year || local.month != previous.month || local.day != previous.day) {
            line += FormatWString(L"Date (dd/mm/yyyy): %02d/%02d/%04d%ls", local.day, local.month, local.year,
                                  lineEnd.c_str());
        }
        bFirst = false;
        previous = local;
        line += FormatWString(L"%02d:%02d:%02d ", local.hour, local.minute, local.second);
        LogMessageToText(entry.document.GetRootElement(), line, lineEnd.c_str());
        WriteUTF8(file, line);
    }
    guard.Unlock();
    file.Close();
    return true;
}

bool CLogRecorder::SaveAsXML(const std::wstring& path)
{
    CXMLDocument output;
    CXMLElement root = output.CreateRootElement(L"cvn:LogMessages", GetSystemXMLNamespaceURI());
    {
        // The lock covers only the copying into the output document; the file is written after it
        // is released, so a slow disk costs no messages. The recorded time is not copied.
        CMutualExclusionLock guard(m_lock, kWaitForever);
        for (const SRecordedLogMessage& entry : m_messages)
            root.AppendCopy(entry.document.GetRootElement());
    }
    return output.SaveToFile(path);
}
