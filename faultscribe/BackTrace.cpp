/*
 * Captures the calling thread's return addresses, looks up a symbol for each and formats them by
 * hand into the caller's buffer. CLineWriter tracks the space used and refuses what does not fit
 * whole, which ends the trace.
 */
#include "faultscribe/BackTrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstring>

#include "core/StateReport.h"

namespace {

// backtrace gives the innermost calls first, so a deeper stack loses its outermost callers.
constexpr int kMaxAddresses = 60;

class CLineWriter {
public:
    CLineWriter(char* buffer, int room) : m_buffer(buffer), m_room(room > 0 ? static_cast<size_t>(room) : 0) {}

    size_t Length() const { return m_length; }

    // The line is added whole, and only when one byte stays free after it.
    bool AddLine(uintptr_t address, const char* szName)
    {
        // Two digits per byte after "0x", 18 characters for a 64-bit address. The loop takes the
        // highest digit first, with shifts from 60 down to 0.
        char line[2 + 2 * sizeof(uintptr_t)];
        line[0] = '0';
        line[1] = 'x';
        for (size_t i = 0; i < 2 * sizeof(uintptr_t); ++i)
            line[2 + i] = HexDigitChar(static_cast<unsigned int>(address >> (4 * (2 * sizeof(uintptr_t) - 1 - i))));
        const size_t nameLength = szName != nullptr ? strlen(szName) : 0;
        const size_t total = sizeof(line) + (szName != nullptr ? 3 + nameLength : 0) + 2;
        // Refusing equality keeps the length below the room, so the subtraction cannot wrap; a
        // room of 0 refuses everything.
        if (total >= m_room - m_length)
            return false;
        Put(line, sizeof(line));
        if (szName != nullptr) {
            Put(" - ", 3);
            Put(szName, nameLength);
        }
        Put("\r\n", 2);
        return true;
    }

    bool AddText(const char* szText)
    {
        const size_t length = strlen(szText);
        if (length >= m_room - m_length)
            return false;
        Put(szText, length);
        return true;
    }

private:
    void Put(const char* text, size_t count)
    {
        memcpy(m_buffer + m_length, text, count);
        m_length += count;
    }

    char* m_buffer;
    size_t m_room;
    size_t m_length = 0;
};

} // namespace

int WriteBackTrace(char* buffer, int room)
{
    if (buffer == nullptr || room <= 0)
        return 0;
    CLineWriter writer(buffer, room);
    // The first addresses are the report's own functions, kept as they are.
    void* addresses[kMaxAddresses];
    const int count = backtrace(addresses, kMaxAddresses);
    if (count <= 0) {
        writer.AddText("No backtrace:\r\n");
        return static_cast<int>(writer.Length());
    }
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        const char* szName = nullptr;
        // dladdr can succeed by finding only the module, leaving the symbol name null.
        if (dladdr(addresses[i], &info) != 0 && info.dli_sname != nullptr && *info.dli_sname != '\0')
            szName = info.dli_sname;
        // Stops at the first line that does not fit; a shorter later line would leave an unnoticed
        // gap.
        if (!writer.AddLine(reinterpret_cast<uintptr_t>(addresses[i]), szName))
            break;
    }
    return static_cast<int>(writer.Length());
}
