/*
 * Joins the arrival figures of two records of a packet flow and prints them as one line.
 */
#include "net/packets/PacketArrivalStatistics.h"

#include "core/text/FormatText.h"

void SPacketArrivalStatistics::Merge(const SPacketArrivalStatistics& other)
{
    // An empty record takes over the other's times. Otherwise, with a first time of 10 s, an other
    // record ending at 131 s exceeds 10 + 120 and replaces this one, while one ending at 130 s is
    // added.
    if (iArrived == 0) {
        qwFirstTime = other.qwFirstTime;
        qwLastTime = other.qwLastTime;
        iHighest = other.iHighest;
    } else if (other.qwFirstTime < qwFirstTime || qwFirstTime + 120000000ull < other.qwLastTime) {
        // A record of a later (or restarted) flow replaces this one.
        *this = other;
        return;
    } else {
        if (other.iHighest > iHighest)
            iHighest = other.iHighest;
        if (other.qwLastTime > qwLastTime)
            qwLastTime = other.qwLastTime;
    }
    iArrived += other.iArrived;
    iMissing += other.iMissing;
    qwDataBytes += other.qwDataBytes;
}

int SPacketArrivalStatistics::Format(char* szBuffer, size_t size) const
{
    // A last time before the first gives 0 instead of a huge unsigned difference.
    const uint64_t span = qwLastTime >= qwFirstTime ? qwLastTime - qwFirstTime : 0;
    return FormatText(szBuffer, size, "#arrived: %d ; #missing: %d ; data: %lld bytes ; tspan: %d seconds\r\n",
                      iArrived, iMissing, static_cast<long long>(qwDataBytes), static_cast<int>(span / 1000000));
}
