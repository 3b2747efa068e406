/*
 * Collects message bytes in a fixed buffer and hands each finished text to the sink during Feed.
 * While searching it skips to the next "*"; while in a text it copies up to "#" or until the
 * buffer is full. The sink gets a pointer into that buffer, which the next message overwrites, so
 * it must copy what it wants to keep.
 */
#include "messaging/tracker/TrackerTextReader.h"

#include <cstring>

size_t CTrackerTextReader::Feed(const char* data, size_t size, const Sink& sink)
{
    size_t skipped = 0;
    size_t i = 0;
    while (i < size) {
        if (m_state != ReadStateText) {
            const void* star = memchr(data + i, '*', size - i);
            if (!star) {
                skipped += size - i;
                return skipped;
            }
            const size_t at = static_cast<const char*>(star) - data;
            skipped += at - i;
            i = at;
            m_state = ReadStateText;
            m_collected = 0;
        }
        // Append up to the "#" (or up to the buffer's end).
        const size_t room = kMaxText - m_collected;
        const size_t avail = size - i;
        // There is always room here, since a full buffer is emptied at once. A "#" as byte 4096
        // still completes a message.
        const size_t look = avail < room ? avail : room;
        const void* hash = memchr(data + i, '#', look);
        if (hash) {
            const size_t n = static_cast<const char*>(hash) - (data + i) + 1;
            memcpy(m_text + m_collected, data + i, n);
            m_collected += n;
            i += n;
            m_state = ReadStateSearching;
            sink(EEvent::Message, m_text, m_collected);
            m_collected = 0;
            continue;
        }
        memcpy(m_text + m_collected, data + i, look);
        m_collected += look;
        i += look;
        if (m_collected == kMaxText) {
            m_state = ReadStateSearching;
            sink(EEvent::Overflow, m_text, m_collected);
            m_collected = 0;
        }
    }
    return skipped;
}

void CTrackerTextReader::Reset()
{
    m_state = ReadStateSearching;
    m_collected = 0;
}
