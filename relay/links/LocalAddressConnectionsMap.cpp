/*
 * Holds one counted link per local address and picks which of several links should carry the next
 * output. The editing methods change m_entries and hand each reference they drop to a holder or
 * snapshot of the caller, so the final release happens when the caller lets go, not inside the
 * map. The choosing and measuring methods never touch m_entries: they work on a snapshot,
 * typically filled by CopyTo, whose own references keep the links alive. Nothing here locks, so
 * access to m_entries has to be serialized by the owner.
 */
#include "relay/links/LocalAddressConnectionsMap.h"

#include <algorithm>
#include <limits>

#include "core/Randomizer.h"
#include "core/TraceScope.h"
#include "messaging/context/MessagingConnectionContext.h"

namespace {

// Round trips above this (microseconds) are scaled down further.
constexpr int64_t kLongRoundTrip = 0x200000;

// Assign has to come before Release: the holder's own reference keeps the count above zero when
// the map's one is dropped.
void TakeReference(CMessagingConnectionContext* pContext, CStickyPtr<CMessagingConnectionContext>& holder)
{
    // The map's reference moves to the holder.
    holder.Assign(pContext);
    pContext->Release();
}

}  // namespace

CLocalAddressConnectionsMap::~CLocalAddressConnectionsMap()
{
    for (auto& entry : m_entries)
        entry.second->Release();
}

// A null link leaves the existing entry as it was. Setting the same link again is balanced: the
// new reference stays in the map and the old one goes to replaced.
void CLocalAddressConnectionsMap::Set(const std::string& address, CMessagingConnectionContext* pContext,
                                      CStickyPtr<CMessagingConnectionContext>& replaced)
{
    if (pContext == nullptr)
        return;
    pContext->AddRef();
    auto [it, bInserted] = m_entries.emplace(address, pContext);
    if (bInserted)
        return;
    CMessagingConnectionContext* pOld = std::exchange(it->second, pContext);
    TakeReference(pOld, replaced);
}

// The holder keeps the returned link alive. For an unknown address the result is null and the
// holder is not touched.
CMessagingConnectionContext* CLocalAddressConnectionsMap::Remove(const std::string& address,
                                                                 CStickyPtr<CMessagingConnectionContext>& holder)
{
    auto it = m_entries.find(address);
    if (it == m_entries.end())
        return nullptr;
    CMessagingConnectionContext* pContext = it->second;
    m_entries.erase(it);
    TakeReference(pContext, holder);
    return pContext;
}

// Searches by link, not by key, so a link stored under several addresses loses them all and
// appears in removed once for each.
void CLocalAddressConnectionsMap::RemoveContext(CMessagingConnectionContext* pContext, CSnapshot& removed)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second != pContext) {
            ++it;
            continue;
        }
        removed.emplace_back();
        TakeReference(it->second, removed.back());
        it = m_entries.erase(it);
    }
}

void CLocalAddressConnectionsMap::Clear(CSnapshot& removed)
{
    for (auto& entry : m_entries) {
        removed.emplace_back();
        TakeReference(entry.second, removed.back());
    }
    m_entries.clear();
}

void CLocalAddressConnectionsMap::CopyTo(CSnapshot& snapshot) const
{
    snapshot.reserve(snapshot.size() + m_entries.size());
    for (const auto& entry : m_entries)
        snapshot.emplace_back(entry.second);
}

// Returns an index into figures. It is also 0 for an empty vector, so the caller must rule that
// out before using it. Equal candidates keep the lowest index.
size_t CLocalAddressConnectionsMap::ChooseMostAppropriate(const std::vector<SFigures>& figures, uint32_t dwRandom,
                                                          const char** pszStage)
{
    const char* szStage = "initial";
    size_t chosen = 0;
    if (!figures.empty()) {
        szStage = "get-variables";
        int64_t llSmallestRoundTrip = 0;
        bool bAnyRoundTrip = false;
        bool bAnyLength = false;
        bool bAnyDelay = false;
        for (const SFigures& each : figures) {
            if (each.llRoundTrip > 0) {
                if (!bAnyRoundTrip || each.llRoundTrip < llSmallestRoundTrip)
                    llSmallestRoundTrip = each.llRoundTrip;
                bAnyRoundTrip = true;
            }
            bAnyLength = bAnyLength || each.llQueueLength > 0;
            bAnyDelay = bAnyDelay || each.llQueueDelay > 0;
        }
        // The shift follows the smallest positive round trip: 3000000 is above the limit and
        // becomes 2 with shift 20, while 50000 becomes 48 with shift 10.
        const int iShift = llSmallestRoundTrip > kLongRoundTrip ? 20 : 10;
        if (bAnyDelay) {
            szStage = "queue-delay-time";
            for (size_t i = 1; i < figures.size(); ++i) {
                // A round trip of 30000 with a delay of 5000 beats 10000 with 40000, as 35000 is
                // less than 50000.
                if (figures[i].llRoundTrip + figures[i].llQueueDelay <
                    figures[chosen].llRoundTrip + figures[chosen].llQueueDelay)
                    chosen = i;
            }
        } else if (bAnyLength) {
            szStage = "queue-delay-size";
            auto score = [&](const SFigures& each) {
                // Ten queued at round trip 50000 score 10 * 48 = 480 and beat four at 200000,
                // which score 4 * 195 = 780. With no round trip measured, the lengths alone
                // decide.
                return bAnyRoundTrip ? each.llQueueLength * (each.llRoundTrip >> iShift) : each.llQueueLength;
            };
            for (size_t i = 1; i < figures.size(); ++i) {
                if (score(figures[i]) < score(figures[chosen]))
                    chosen = i;
            }
        } else {
            szStage = "random-connection";
            // Reached when no link reports a queue; round trips are ignored, which spreads the
            // load. With three links, 7 picks index 1.
            chosen = dwRandom % figures.size();
        }
    }
    if (pszStage != nullptr)
        *pszStage = szStage;
    return chosen;
}

// The result is a plain pointer, so the snapshot must outlive its use.
CMessagingConnectionContext* CLocalAddressConnectionsMap::GetMostAppropriateConnection(const CSnapshot& snapshot)
{
    CTraceScope trace("LACM::GMAC");
    if (snapshot.empty())
        return nullptr;
    // Every getter here takes only a link's connection lock, never its main
    // lock: the asking link holds its own.
    std::vector<SFigures> figures(snapshot.size());
    for (size_t i = 0; i < snapshot.size(); ++i) {
        figures[i].llQueueLength = snapshot[i]->GetCurrentWriteQueueLength();
        figures[i].llRoundTrip = snapshot[i]->GetLastRoundTripTime();
        figures[i].llQueueDelay = snapshot[i]->GetOutputQueueDelayTime();
    }
    const char* szStage = "initial";
    const uint32_t dwRandom = static_cast<uint32_t>(GetProcessRandomizer()->GetEffective()->GetRandomNumber());
    const size_t chosen = ChooseMostAppropriate(figures, dwRandom, &szStage);
    STraceVariable stage;
    InitTraceVariable(&stage, "szStage", szStage, TraceString);
    AddTraceVariable(&trace, &stage);
    return snapshot[chosen].Get();
}

double CLocalAddressConnectionsMap::GetAverageQueueSaturation(const CSnapshot& snapshot)
{
    double dSum = 0;
    int iCount = 0;
    for (const auto& context : snapshot) {
        const double dValue = context->GetQueueSaturation();
        // Values outside 0 to 1 count in neither sum nor divisor: 0.2, 0.6 and -1 average to 0.4.
        // If none is left, the result is -1.
        if (dValue >= 0 && dValue <= 1) {
            dSum += dValue;
            ++iCount;
        }
    }
    return iCount > 0 ? dSum / iCount : -1;
}

int64_t CLocalAddressConnectionsMap::GetShortestOutputQueueDelayTime(const CSnapshot& snapshot)
{
    // Without this, an empty snapshot would report the largest int64_t as its delay.
    if (snapshot.empty())
        return 0;
    int64_t llShortest = std::numeric_limits<int64_t>::max();
    for (const auto& context : snapshot)
        llShortest = std::min(llShortest, context->GetOutputQueueDelayTime());
    return llShortest;
}
