// The search cursor: a device's location at a time in a locations file,
// found by bisection in small reads and then line by line, with the place
// kept between calls so that forward searches read each line once.
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/TraceScope.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/LogLevel.h"
#include "records/history/LocationSearchFile.h"
#include "records/history/LocationsHistory.h"

namespace {

constexpr int kSearchBufferSize = 512;
constexpr int kSearchMaxLineLength = 512;
// Look-back window: every device is taken to log at least this often, so a
// scan that covers it finds the device's latest entry.
constexpr uint64_t kSearchWindow = 600000000ULL;  // 60 s in FILETIME ticks
constexpr int64_t kProbeBias = 256;
// A placed probe that lands this much before the look-back window ends the
// probing there.
constexpr uint64_t kEstimateSlack = kSearchWindow / 2;

} // namespace

struct CLocationsHistory::SSearchLine {
    SLocationHistoryEntry entry;
    int64_t llStart = 0;
    int64_t llEnd = 0;
};

void CLocationsHistory::ForgetRun()
{
    m_searchA = SLocationHistoryEntry();
    m_searchB = SLocationHistoryEntry();
    m_llAOffset = -1;
    m_bRunValid = false;
    m_bSearchAtEnd = false;
}

void CLocationsHistory::ResetSearch()
{
    ForgetRun();
    m_searchC = SLocationHistoryEntry();
    m_llReturnedOffset = -1;
    m_lastLineTime = 0;
    m_lastSearchTime = 0;
    m_pSearchReader.reset();
    if (m_pSearchConnection != nullptr) {
        m_pSearchConnection->Release();
        m_pSearchConnection = nullptr;
    }
}

bool CLocationsHistory::MoveSearchTo(int64_t llPosition)
{
    if (llPosition < 0)
        return false;
    m_pSearchConnection->SetPosition(llPosition);
    m_pSearchReader->SetPosition(llPosition);
    return true;
}

uint64_t CLocationsHistory::GetSearchReadCount() const
{
    return m_pSearchConnection != nullptr ? m_pSearchConnection->GetReadCount() : 0;
}

bool CLocationsHistory::CountPass()
{
    const uint64_t uiNumIterations = ++m_uiPasses;
    if (uiNumIterations <= m_uiPassLimit)
        return true;
    LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                          "Number of iterations to find location exceeds history file (%ls) size (%lld)",
                          m_filePath.c_str(), static_cast<long long>(m_file.GetSize()));
    return false;
}

CLocationsHistory::ELineRead CLocationsHistory::ReadSearchLine(SSearchLine& line)
{
    if (!CountPass())
        return LineBad;
    line.llStart = m_pSearchReader->GetPosition();
    std::string text;
    const int iResult = m_pSearchReader->ReadStringEndingWith(text, "\r\n", false, kSearchMaxLineLength);
    if (iResult == READER_TEXT_FOUND) {
        m_pSearchReader->Skip(2, true);
        line.llEnd = m_pSearchReader->GetPosition();
        return ParseLocationLine(text.data(), static_cast<int>(text.size()), line.entry) ? LineRead : LineBad;
    }
    if (iResult == READER_TEXT_OVERFLOW)
        return LineBad;
    // The end: a line still being written is read whole by a later search.
    return MoveSearchTo(line.llStart) ? LineEnd : LineBad;
}

CLocationsHistory::ELineRead CLocationsHistory::MoveToLineAtOrAfter(int64_t llPosition, int64_t& llLineStart)
{
    if (llPosition <= 0) {
        llLineStart = 0;
        return MoveSearchTo(0) ? LineRead : LineBad;
    }
    if (!CountPass())
        return LineBad;
    // From two bytes before: a line that starts exactly there is kept.
    const int64_t llFrom = llPosition >= 2 ? llPosition - 2 : 0;
    if (!MoveSearchTo(llFrom))
        return LineBad;
    std::string skipped;
    const int iResult = m_pSearchReader->ReadStringEndingWith(skipped, "\r\n", false, kSearchMaxLineLength + 2);
    if (iResult == READER_TEXT_FOUND) {
        m_pSearchReader->Skip(2, true);
        llLineStart = m_pSearchReader->GetPosition();
        return LineRead;
    }
    return iResult == READER_TEXT_OVERFLOW ? LineBad : LineEnd;
}

int CLocationsHistory::Answer(SLocationHistoryEntry& entry)
{
    entry = m_searchA;
    if (m_llAOffset == m_llReturnedOffset)
        return LOCATION_SEARCH_UNCHANGED;
    m_llReturnedOffset = m_llAOffset;
    return LOCATION_SEARCH_FOUND;
}

// Where the lines of time `target` start, by the times at the ends of the
// range, a little before it; llLow when the range starts after it.
int64_t CLocationsHistory::EstimatePosition(uint64_t target, int64_t llLow, uint64_t lowTime, int64_t llHigh,
                                            uint64_t highTime)
{
    if (target <= lowTime || highTime <= lowTime)
        return llLow;
    const double dFraction = static_cast<double>(target - lowTime) / static_cast<double>(highTime - lowTime);
    const int64_t llEstimate =
        llLow + static_cast<int64_t>(dFraction * static_cast<double>(llHigh - llLow)) - kProbeBias;
    return llEstimate > llLow ? llEstimate : llLow;
}

int CLocationsHistory::Search(uint64_t T, int64_t llLow, int64_t llHigh, SLocationHistoryEntry& entry,
                              const SProbeTimes* pTimes)
{
    const int64_t llStart = llLow;
    const bool bReaderAtStart = m_pSearchReader->GetPosition() == llStart;
    bool bProbed = false;
    SSearchLine line;
    // With the times at the ends of the range known, probes are placed by
    // them, aimed a little before the look-back window; one that lands there
    // ends the probing. A placed probe that fails to halve the range is
    // followed by a plain middle one.
    const uint64_t aim = T > kSearchWindow + kEstimateSlack / 2 ? T - kSearchWindow - kEstimateSlack / 2 : 0;
    uint64_t lowTime = pTimes != nullptr ? pTimes->lowTime : 0;
    uint64_t highTime = pTimes != nullptr ? pTimes->highTime : 0;
    bool bPlace = pTimes != nullptr;
    while (llHigh - llLow > kSearchBufferSize) {
        int64_t llMid = (llLow + llHigh) / 2 - kProbeBias;
        const bool bPlaced = bPlace;
        if (bPlaced) {
            const int64_t llPlaced = EstimatePosition(aim, llLow, lowTime, llHigh, highTime);
            // The window reaches back to the start of the range.
            if (llPlaced <= llLow)
                break;
            if (llPlaced < llHigh)
                llMid = llPlaced;
        }
        if (llMid <= llLow)
            break;
        const int64_t llRange = llHigh - llLow;
        bProbed = true;
        int64_t llLineStart = 0;
        ELineRead result = MoveToLineAtOrAfter(llMid, llLineStart);
        if (result == LineBad) {
            ForgetRun();
            return LOCATION_SEARCH_NOT_HERE;
        }
        if (result == LineEnd || llLineStart >= llHigh) {
            // No line starts between the probe and the top of the range.
            llHigh = llMid;
            continue;
        }
        result = ReadSearchLine(line);
        if (result == LineBad) {
            ForgetRun();
            return LOCATION_SEARCH_NOT_HERE;
        }
        if (result == LineEnd) {
            llHigh = llMid;
            continue;
        }
        if (line.entry.Time + kSearchWindow < T) {
            llLow = line.llEnd;
            lowTime = line.entry.Time;
            m_lastLineTime = line.entry.Time;
            // Just before the window: reading on from here covers it.
            if (pTimes != nullptr && line.entry.Time + kSearchWindow + kEstimateSlack >= T)
                break;
        } else {
            llHigh = line.llStart;
            highTime = line.entry.Time;
        }
        bPlace = pTimes != nullptr && (!bPlaced || (llHigh - llLow) * 2 <= llRange);
    }
    if (llLow != llStart) {
        // Lines were passed over unread: an earlier entry of the device may
        // not be its latest any more.
        m_searchA = SLocationHistoryEntry();
        m_llAOffset = -1;
    }
    if ((bProbed || !bReaderAtStart) && !MoveSearchTo(llLow)) {
        ForgetRun();
        return LOCATION_SEARCH_NOT_HERE;
    }

    for (;;) {
        const ELineRead result = ReadSearchLine(line);
        if (result == LineBad) {
            ForgetRun();
            return LOCATION_SEARCH_NOT_HERE;
        }
        if (result == LineEnd) {
            m_searchB = SLocationHistoryEntry();
            m_bSearchAtEnd = true;
            m_bRunValid = true;
            m_lastSearchTime = T;
            // Only a time the file still covers is answered from it.
            if (m_llAOffset >= 0 && T <= m_lastLineTime)
                return Answer(entry);
            return LOCATION_SEARCH_NOT_HERE;
        }
        m_lastLineTime = line.entry.Time;
        if (line.entry.Time <= T) {
            if (line.entry.Location.DeviceID == m_iSearchDeviceID) {
                m_searchA = line.entry;
                m_llAOffset = line.llStart;
            }
            continue;
        }
        m_searchB = line.entry;
        m_llBOffset = line.llStart;
        m_bSearchAtEnd = false;
        m_bRunValid = true;
        m_lastSearchTime = T;
        if (m_llAOffset < 0)
            return LOCATION_SEARCH_NOT_HERE;
        return Answer(entry);
    }
}

int CLocationsHistory::FindByTime(int32_t iDeviceID, uint64_t tvTime, SLocationHistoryEntry& entry)
{
    CTraceScope scope("LH::FBT");
    const wchar_t* wszLogFilePath = m_filePath.c_str();
    STraceVariable pathVariable;
    InitTraceVariable(&pathVariable, "wszLogFilePath", &wszLogFilePath, TraceWideString);
    AddTraceVariable(&scope, &pathVariable);
    STraceVariable passesVariable;
    InitTraceVariable(&passesVariable, "uiNumIterations", &m_uiPasses, TraceInt64);
    AddTraceVariable(&scope, &passesVariable);
    const uint64_t T = tvTime;

    if (iDeviceID != m_iSearchDeviceID) {
        ForgetRun();
        m_llReturnedOffset = -1;
        m_iSearchDeviceID = iDeviceID;
    }

    // Answers the state already holds.
    if (m_bRunValid && m_llAOffset >= 0 && T >= m_searchA.Time) {
        if (m_bSearchAtEnd ? T <= m_lastLineTime : T < m_searchB.Time)
            return Answer(entry);
    }
    if (m_searchC.Time != 0 && T < m_searchC.Time)
        return LOCATION_SEARCH_NOT_HERE;
    if (m_bRunValid && !m_bSearchAtEnd && m_llAOffset < 0 && T >= m_lastSearchTime && T < m_searchB.Time)
        return LOCATION_SEARCH_NOT_HERE;

    if (!m_file.IsOpen())
        return LOCATION_SEARCH_NOT_HERE;
    const int64_t llSize = m_file.GetSize();
    if (llSize <= 0)
        return LOCATION_SEARCH_NOT_HERE;
    m_uiPasses = 0;
    m_uiPassLimit = static_cast<uint64_t>(llSize / 20);

    if (m_pSearchReader == nullptr) {
        auto* pConnection = new AutoDeleteSimpleObjectImpl<CLocationSearchFile>();
        pConnection->AddRef();
        pConnection->SetFile(&m_file);
        pConnection->SetPosition(m_file.Tell());
        m_pSearchConnection = pConnection;
        m_pSearchReader = std::make_unique<CBufferedConnectionReader>(pConnection, kSearchBufferSize);
        m_pSearchReader->SetPosition(pConnection->GetPosition());
    }
    m_pSearchConnection->SetSize(llSize);

    if (m_searchC.Time == 0) {
        SSearchLine first;
        if (!MoveSearchTo(0) || ReadSearchLine(first) != LineRead || first.llStart != 0)
            return LOCATION_SEARCH_NOT_HERE;
        m_searchC = first.entry;
        ForgetRun();
        if (!MoveSearchTo(0))
            return LOCATION_SEARCH_NOT_HERE;
        if (T < m_searchC.Time)
            return LOCATION_SEARCH_NOT_HERE;
    }

    if (m_bRunValid && T >= m_lastSearchTime) {
        const int64_t llPosition = m_pSearchReader->GetPosition();
        if (!m_bSearchAtEnd && T >= m_searchB.Time) {
            // Forward: B is the first line of the rest.
            if (m_searchB.Location.DeviceID == iDeviceID) {
                m_searchA = m_searchB;
                m_llAOffset = m_llBOffset;
            }
            m_lastLineTime = m_searchB.Time;
            const uint64_t bTime = m_searchB.Time;
            m_searchB = SLocationHistoryEntry();
            m_bRunValid = false;
            // Far ahead: bisect the rest; near: read on.
            const int64_t llHigh = T > bTime + kSearchWindow ? llSize : llPosition;
            return Search(T, llPosition, llHigh, entry, nullptr);
        }
        if (m_bSearchAtEnd) {
            if (llSize <= llPosition)
                return LOCATION_SEARCH_NOT_HERE;
            // The file has grown since the end was reached.
            m_bRunValid = false;
            m_bSearchAtEnd = false;
            return Search(T, llPosition, llPosition, entry, nullptr);
        }
    }
    // Backwards from a known entry of the device: the answer lies before A,
    // and the probes are placed by the times of the first line and of A.
    if (m_llAOffset >= 0 && T < m_searchA.Time) {
        const SProbeTimes times{m_searchC.Time, m_searchA.Time};
        const int64_t llHigh = m_llAOffset;
        ForgetRun();
        return Search(T, 0, llHigh, entry, &times);
    }
    // No usable place: search the whole file.
    ForgetRun();
    return Search(T, 0, llSize, entry, nullptr);
}
