/*
 * Turns a chain of trace frames into text, one line per tagged frame from the given frame
 * outwards, with its variables as name=value. The chain may belong to another running thread, so
 * frames, variables and texts are copied through the PlatformSafe functions, and a bad link ends a
 * walk instead of faulting. A bounded writer tracks the position in the caller's buffer. Finding
 * the innermost frame is a separate step before writing.
 */
#include "core/StateReport.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "faultscribe/FaultScribe.h"
#include "platform/SafeMemory.h"

namespace {

// A torn or corrupt chain may loop; these bound the walk.
constexpr int kMaxFrames = 10000;
constexpr int kMaxVariablesPerFrame = 1000;
constexpr int kMaxLinkSteps = 65536;

bool IsFrameAligned(const void* pFrame)
{
    return reinterpret_cast<uintptr_t>(pFrame) % alignof(STraceFrame) == 0;
}

// Works on a copy, so that a link is tested and followed from one snapshot. A misaligned address
// is refused before any read.
bool ReadFrame(const STraceFrame* pFrame, STraceFrame* pCopy)
{
    return pFrame != nullptr && IsFrameAligned(pFrame) && PlatformSafeCopy(pCopy, pFrame, sizeof(*pCopy));
}

// Put adds no terminating zero. Code that writes through End() must check Room() itself and then
// call Advance, which checks nothing.
class CReportWriter {
public:
    CReportWriter(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {}

    size_t Room() const { return m_size - m_length; }
    size_t Length() const { return m_length; }
    char* End() { return m_buffer + m_length; }
    void Advance(size_t count) { m_length += count; }

    // Writes the whole text or nothing.
    bool Put(const char* text, size_t count)
    {
        if (count > Room())
            return false;
        memcpy(End(), text, count);
        m_length += count;
        return true;
    }
    bool Put(const char* text) { return Put(text, strlen(text)); }

private:
    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

// Highest digit first: value 0x1F with 4 digits is shifted by 12, 8, 4 and 0 and gives 0x001F.
size_t FormatHex(char* out, uint64_t value, int digits)
{
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < digits; ++i)
        out[2 + i] = HexDigitChar(static_cast<unsigned int>(value >> (4 * (digits - 1 - i))));
    return static_cast<size_t>(digits) + 2;
}

// Decimal with a ',' before every group of three digits.
size_t FormatGroupedDecimal(char* out, int64_t value)
{
    char reversed[32];
    size_t count = 0;
    // Negated as unsigned, because the magnitude of INT64_MIN does not fit in int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int digits = 0;
    // Lowest digit first, and at least one, so zero gives 0. For -1234567 this collects 765,432,1
    // and the copy below yields -1,234,567.
    do {
        if (digits > 0 && digits % 3 == 0)
            reversed[count++] = ',';
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (value < 0)
        reversed[count++] = '-';
    for (size_t i = 0; i < count; ++i)
        out[i] = reversed[count - 1 - i];
    return count;
}

size_t FormatBits(char* out, uint32_t value)
{
    out[0] = '0';
    out[1] = 'b';
    for (int i = 0; i < 32; ++i)
        out[2 + i] = (value >> (31 - i)) & 1 ? '1' : '0';
    return 34;
}

// Strings copy just their pointer here; the text is read later. Unknown codes take 4 bytes, as the
// default case of WriteValue expects.
size_t ValueSize(int32_t iType)
{
    switch (iType) {
    case TracePointer:
    case TraceString:
    case TraceWideString:
        return sizeof(void*);
    case TraceInt64:
        return 8;
    case TraceBool:
    case TraceByte:
        return 1;
    case TraceInt16:
    case TraceUInt16:
        return 2;
    default:
        return 4;
    }
}

// The text cut so that at least 15 bytes of room stay free, in quotes.
void WriteQuotedString(CReportWriter& writer, const char* szText)
{
    // Tested first, since a failed copy below would look like an empty text.
    if (!IsReadablePointer(szText, 1)) {
        writer.Put("INVALID");
        return;
    }
    const size_t room = writer.Room();
    const size_t capacity = room >= 16 ? room - 16 : 0;
    char* pStart = writer.End();
    *pStart = '"';
    bool bCut = false;
    const long copied = PlatformSafeCopyString(pStart + 1, szText, capacity, &bCut);
    writer.Advance(1 + (copied > 0 ? static_cast<size_t>(copied) : 0));
    writer.Put("\"", 1);
}

// Reads wide units through a small window, so a text is read in chunks.
class CWideReader {
public:
    explicit CWideReader(const wchar_t* pText) : m_pText(pText) {}

    // False at an unreadable unit.
    bool Read(size_t index, wchar_t* pUnit)
    {
        if (index < m_start || index >= m_start + m_count) {
            m_start = index;
            m_count = 0;
            // Never across a page, where one part could be unreadable.
            const uintptr_t address = reinterpret_cast<uintptr_t>(m_pText + index);
            // With 4-byte units, an address 8 bytes before a page end gives 2 units, and the next
            // refill starts on the new page.
            size_t count = (4096 - (address & 4095)) / sizeof(wchar_t);
            if (count > kWindow)
                count = kWindow;
            if (count == 0 || !PlatformSafeCopy(m_window, m_pText + index, count * sizeof(wchar_t)))
                return false;
            m_count = count;
        }
        *pUnit = m_window[index - m_start];
        return true;
    }

private:
    static constexpr size_t kWindow = 32;
    const wchar_t* m_pText;
    wchar_t m_window[kWindow];
    size_t m_start = 0;
    size_t m_count = 0;
};

// UTF-8 of one code point, UTF-16 unit by unit as the system writes it: a
// code point above U+FFFF becomes its two surrogates. 0 for no code point.
size_t EncodeUnitsUTF8(uint32_t c, char* out)
{
    auto encodeUnit = [](uint32_t unit, char* p) -> size_t {
        if (unit < 0x80) {
            p[0] = static_cast<char>(unit);
            return 1;
        }
        if (unit < 0x800) {
            p[0] = static_cast<char>(0xC0 | (unit >> 6));
            p[1] = static_cast<char>(0x80 | (unit & 0x3F));
            return 2;
        }
        p[0] = static_cast<char>(0xE0 | (unit >> 12));
        p[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        p[2] = static_cast<char>(0x80 | (unit & 0x3F));
        return 3;
    };
    if (c <= 0xFFFF)
        return encodeUnit(c, out);
    if (c > 0x10FFFF)
        return 0;
    // U+1F600 gives v = 0xF600, so the units D83D and DE00, 3 bytes each: the 6 that the caller's
    // array holds.
    const uint32_t v = c - 0x10000;
    const size_t n = encodeUnit(0xD800 | (v >> 10), out);
    return n + encodeUnit(0xDC00 | (v & 0x3FF), out + n);
}

void WriteQuotedWideString(CReportWriter& writer, const wchar_t* wszText)
{
    CWideReader reader(wszText);
    wchar_t unit = 0;
    if (!reader.Read(0, &unit)) {
        writer.Put("INVALID");
        return;
    }
    // Nothing at all unless the whole text leaves 15 bytes of room.
    const size_t room = writer.Room();
    size_t length = 0;
    // Counts units, not bytes. With 100 bytes of room a text of 84 units passes, and one of 85 or
    // more writes nothing.
    while (length + 15 < room && reader.Read(length, &unit) && unit != 0)
        ++length;
    if (length + 15 >= room)
        return;
    writer.Put("\"", 1);
    for (size_t i = 0; i < length; ++i) {
        if (!reader.Read(i, &unit) || unit == 0)
            break;
        char bytes[6];
        const size_t count = EncodeUnitsUTF8(static_cast<uint32_t>(unit), bytes);
        // The count above took one byte per unit; longer encodings can still run out of room, and
        // the text is then cut here.
        if (writer.Room() < count + 15)
            break;
        writer.Put(bytes, count);
    }
    writer.Put("\"", 1);
}

// value is a local copy with no alignment promised, hence the memcpy in the cases. Numbers are
// built in text and written at the end.
void WriteValue(CReportWriter& writer, int32_t iType, const unsigned char* value)
{
    char text[40];
    size_t length = 0;
    switch (iType) {
    case TracePointer: {
        const void* p;
        memcpy(&p, value, sizeof(p));
        if (p == nullptr) {
            writer.Put("NULL");
            return;
        }
        if (!IsReadablePointer(p, 1)) {
            memcpy(text, "(BAD)", 5);
            length = 5;
        }
        length += FormatHex(text + length, reinterpret_cast<uintptr_t>(p), 2 * sizeof(void*));
        break;
    }
    case TraceInt32: {
        int32_t v;
        memcpy(&v, value, sizeof(v));
        length = FormatGroupedDecimal(text, v);
        break;
    }
    case TraceBits32: {
        if (writer.Room() <= 40)
            return;
        uint32_t v;
        memcpy(&v, value, sizeof(v));
        length = FormatBits(text, v);
        break;
    }
    case TraceString: {
        const char* p;
        memcpy(&p, value, sizeof(p));
        if (p == nullptr)
            writer.Put("NULL");
        else
            WriteQuotedString(writer, p);
        return;
    }
    case TraceBool:
        writer.Put(value[0] != 0 ? "True" : "False");
        return;
    case TraceWideString: {
        const wchar_t* p;
        memcpy(&p, value, sizeof(p));
        // A misaligned address is shown as null, because CWideReader needs whole units up to a
        // page end.
        if (p == nullptr || reinterpret_cast<uintptr_t>(p) % alignof(wchar_t) != 0)
            writer.Put("NULL");
        else
            WriteQuotedWideString(writer, p);
        return;
    }
    case TraceInt64: {
        int64_t v;
        memcpy(&v, value, sizeof(v));
        length = FormatGroupedDecimal(text, v);
        break;
    }
    case TraceByte:
        length = FormatHex(text, value[0], 2);
        break;
    case TraceInt16: {
        int16_t v;
        memcpy(&v, value, sizeof(v));
        length = FormatGroupedDecimal(text, v);
        break;
    }
    case TraceUInt16: {
        uint16_t v;
        memcpy(&v, value, sizeof(v));
        length = FormatHex(text, v, 4);
        break;
    }
    default: {  // TraceHex32, TraceUInt32 and unknown codes
        uint32_t v;
        memcpy(&v, value, sizeof(v));
        length = FormatHex(text, v, 8);
        break;
    }
    }
    // Put writes all or nothing, so a number too long for the room leaves name= without a value.
    writer.Put(text, length);
}

// False when the list must stop.
bool WriteVariable(CReportWriter& writer, const STraceVariable& variable)
{
    const size_t room = writer.Room();
    if (room <= 15)
        return false;
    // The name goes after the blank; it is kept only when all of it fits.
    char* pName = writer.End() + 1;
    bool bCut = false;
    // Copied to its final place but not counted until Advance, so the early returns below add
    // nothing to the report.
    const long nameLength = PlatformSafeCopyString(pName, variable.szName, room - 15, &bCut);
    if (nameLength < 0 || bCut)
        return true;  // unreadable name: skip the variable
    // Read before the name is committed, so an unreadable value leaves no lone name= behind.
    unsigned char value[8];
    if (!PlatformSafeCopy(value, variable.pValue, ValueSize(variable.iType)))
        return true;  // unreadable value: skip the variable
    // With a room of 40 the name may have 24 characters; the blank and the equals sign then leave
    // 14 bytes for value and line end.
    if (static_cast<size_t>(nameLength) >= room - 15)
        return false;
    *writer.End() = ' ';
    writer.Advance(1 + static_cast<size_t>(nameLength));
    writer.Put("=", 1);
    WriteValue(writer, variable.iType, value);
    return true;
}

} // namespace

bool IsReadablePointer(const void* pAddress, size_t length)
{
    return pAddress != nullptr && PlatformIsReadable(pAddress, length);
}

// Moves pFrame on only after the next frame has been read, so the result is the last readable one.
// Null when the start itself cannot be read. A looping chain ends at whatever frame the step limit
// reaches.
STraceFrame* FindInnermostTraceFrame(STraceFrame* pFrame)
{
    STraceFrame copy;
    if (!ReadFrame(pFrame, &copy))
        return nullptr;
    for (int i = 0; i < kMaxLinkSteps && copy.pInner != nullptr; ++i) {
        STraceFrame* pNext = copy.pInner;
        if (!ReadFrame(pNext, &copy))
            break;
        pFrame = pNext;
    }
    return pFrame;
}

STraceFrame* FindOutermostTraceFrame(STraceFrame* pFrame)
{
    STraceFrame copy;
    if (!ReadFrame(pFrame, &copy))
        return nullptr;
    for (int i = 0; i < kMaxLinkSteps && copy.pOuter != nullptr; ++i) {
        STraceFrame* pNext = copy.pOuter;
        if (!ReadFrame(pNext, &copy))
            break;
        pFrame = pNext;
    }
    return pFrame;
}

char HexDigitChar(unsigned int uValue)
{
    return "0123456789ABCDEF"[uValue & 0xF];
}

// Start from the innermost frame to get the whole chain, since the walk follows pOuter alone.
// Returns the characters written, without a terminating zero; a caller that needs one must keep a
// byte.
int WriteStateReport(const STraceFrame* pFrame, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    CTraceScope scope("::WSR");
    CReportWriter writer(buffer, static_cast<size_t>(size));
    for (int frames = 0; pFrame != nullptr && frames < kMaxFrames; ++frames) {
        STraceFrame frame;
        // More than 10 bytes must be left to begin a frame, which also keeps Room() - 2 from
        // wrapping.
        if (writer.Room() <= 10 || !ReadFrame(pFrame, &frame))
            break;
        // Moved on before the tag test, so that continue cannot revisit an untagged frame.
        pFrame = frame.pOuter;
        if (frame.szTag == nullptr)
            continue;
        bool bCut = false;
        const long tagLength = PlatformSafeCopyString(writer.End(), frame.szTag, writer.Room() - 2, &bCut);
        // The tag is counted only when whole; otherwise the report ends after the previous line.
        // The 2 bytes held back are for the line end.
        if (tagLength < 0 || bCut || static_cast<size_t>(tagLength) >= writer.Room() - 2)
            break;
        writer.Advance(static_cast<size_t>(tagLength));

        const STraceVariable* pVariable = frame.pFirstVariable;
        for (int i = 0; pVariable != nullptr && i < kMaxVariablesPerFrame; ++i) {
            STraceVariable variable;
            if (!PlatformSafeCopy(&variable, pVariable, sizeof(variable)))
                break;
            // Ends this frame's variables only; the line is still closed and the outer frames
            // follow while room lasts.
            if (!WriteVariable(writer, variable))
                break;
            pVariable = variable.pNext;
        }
        if (!writer.Put("\r\n", 2))
            break;
    }
    return static_cast<int>(writer.Length());
}

void LogThreadsStateReport(const char* szTitle)
{
    ITextLogger* pLogger = g_pGlobalLogger;
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    if (szTitle == nullptr)
        szTitle = "";
    constexpr int kSize = 16384;
    // Without memory the length is 0 and the title is logged alone.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSize]);
    const int length = buffer ? WriteThreadsStateReport(buffer.get(), kSize) : 0;
    // The longest length accepted is 16383, since the terminating zero below needs the last byte.
    if (length < 1 || length > kSize - 1) {
        pLogger->LogFormat(LOG_LEVEL_WARNING, "%s", szTitle);
        return;
    }
    buffer[length] = '\0';
    pLogger->LogFormat(LOG_LEVEL_WARNING, "%s:\r\n%s", szTitle, buffer.get());
}
