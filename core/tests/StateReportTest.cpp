/*
 * Checks the text made from a chain of trace frames, and the helpers that walk the chain and test
 * pointers. Frames are pushed through a cell that holds the innermost one; the report starts there
 * and follows pOuter, giving a tagged frame one line of name=value pairs ended by "\r\n". Frames
 * and variables are linked by address, so the tests keep them and their values alive until the
 * report is written. Later tests bend these links by hand, point them into a guard page or shrink
 * the buffer, to fix where the text is cut and that the walk ends.
 */
#include "core/StateReport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "testing/CapturingLogger.h"
#include "testing/GuardPage.h"

namespace {

// Passes the shifted value unmasked, relying on HexDigitChar to use the low four bits: 0xAB with
// two digits gives 0xA and then 0xAB, written as "A" and "B".
std::string HexNumber(uint64_t value, int digits)
{
    std::string text = "0x";
    for (int i = digits - 1; i >= 0; --i)
        text += HexDigitChar(static_cast<unsigned int>(value >> (4 * i)));
    return text;
}

std::string PointerText(const void* p)
{
    return HexNumber(reinterpret_cast<uintptr_t>(p), 2 * static_cast<int>(sizeof(void*)));
}

// The extra byte keeps the vector from being empty at size 0. A negative length fails the check
// and then counts as 0, as it would otherwise turn into a huge size_t.
std::string Report(const STraceFrame* pFrame, int size = 4096)
{
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    const int length = WriteStateReport(pFrame, buffer.data(), size);
    EXPECT_GE(length, 0);
    EXPECT_LE(length, size);
    return std::string(buffer.data(), static_cast<size_t>(length < 0 ? 0 : length));
}

// One frame with one variable, on a chain of its own.
struct SOneVariable {
    // The members are set before this body runs, so the frame is pushed onto an empty chain. pCell
    // and the frame then point into this object, which therefore must not be copied or moved.
    SOneVariable(const char* szName, const void* pValue, int32_t iType, const char* szTag = "T")
    {
        PushTraceFrame(&frame, szTag, &pCell);
        InitTraceVariable(&variable, szName, pValue, iType);
        AddTraceVariable(&frame, &variable);
    }
    STraceFrame* pCell = nullptr;
    STraceFrame frame{};
    STraceVariable variable{};
};

} // namespace

TEST(StateReport, ChainOfThreeFramesWithEveryType)
{
    const uint32_t hex = 0x1234ABCDu;
    int target = 0;
    const void* pointer = &target;
    const void* nullPointer = nullptr;
    const int32_t negative = -1234567;
    const uint32_t unsignedValue = 7;
    const uint32_t bits = 5;
    // Texts and pointers are recorded by the address of the pointer variable, so the report reads
    // the pointer first and then what it points to.
    const char* szText = "stage one";
    const bool flag = true;
    const wchar_t* wszText = L"Gr\u00FC\u00DFe \U0001F600";
    // The magnitude of this value does not fit in an int64_t, so plain negation before printing
    // would overflow.
    const int64_t big = INT64_MIN;
    const uint8_t byte = 0xAB;
    const int16_t shortValue = -32768;
    const uint16_t word = 0xBEEF;
    const uint32_t unknown = 0xDEADBEEFu;

    STraceFrame* pCell = nullptr;
    STraceFrame outer{}, middle{}, inner{};
    PushTraceFrame(&outer, "Outer", &pCell);
    PushTraceFrame(&middle, "Middle", &pCell);
    PushTraceFrame(&inner, "Inner", &pCell);
    struct SVar {
        const char* szName;
        const void* pValue;
        int32_t iType;
        STraceFrame* pFrame;
    };
    // Signed types come out as grouped decimals and unsigned ones as fixed-width hex. Type 99 has
    // no format of its own and is written as 32-bit hex.
    const SVar vars[] = {
        {"h", &hex, TraceHex32, &outer},        {"p", &pointer, TracePointer, &outer},
        {"n", &nullPointer, TracePointer, &outer}, {"i", &negative, TraceInt32, &outer},
        {"u", &unsignedValue, TraceUInt32, &middle}, {"b", &bits, TraceBits32, &middle},
        {"s", &szText, TraceString, &middle},   {"f", &flag, TraceBool, &middle},
        {"w", &wszText, TraceWideString, &inner}, {"l", &big, TraceInt64, &inner},
        {"y", &byte, TraceByte, &inner},        {"sh", &shortValue, TraceInt16, &inner},
        {"wo", &word, TraceUInt16, &inner},     {"x", &unknown, 99, &inner},
    };
    STraceVariable records[sizeof(vars) / sizeof(vars[0])];
    for (size_t i = 0; i < sizeof(vars) / sizeof(vars[0]); ++i) {
        InitTraceVariable(&records[i], vars[i].szName, vars[i].pValue, vars[i].iType);
        AddTraceVariable(vars[i].pFrame, &records[i]);
    }

    // U+1F600 is expected as the surrogates D83D and DE00, three bytes apiece (ED A0 BD, ED B8
    // 80), not as the usual four-byte UTF-8 form. The literal is split before the "e" because a
    // hex escape takes in any hex digits that follow it.
    const std::string expected =
        "Inner w=\"Gr\xC3\xBC\xC3\x9F" "e \xED\xA0\xBD\xED\xB8\x80\" l=-9,223,372,036,854,775,808 y=0xAB"
        " sh=-32,768 wo=0xBEEF x=0xDEADBEEF\r\n"
        "Middle u=0x00000007 b=0b00000000000000000000000000000101 s=\"stage one\" f=True\r\n"
        "Outer h=0x1234ABCD p=" + PointerText(&target) + " n=NULL i=-1,234,567\r\n";
    EXPECT_EQ(Report(pCell), expected);
}

TEST(StateReport, GroupedDecimals)
{
    struct SCase {
        int64_t value;
        int32_t iType;
        const char* szText;
    };
    const SCase cases[] = {
        {0, TraceInt32, "0"},
        {999, TraceInt32, "999"},
        {1000, TraceInt32, "1,000"},
        {-1234567, TraceInt32, "-1,234,567"},
        {INT32_MIN, TraceInt32, "-2,147,483,648"},
        {INT32_MAX, TraceInt32, "2,147,483,647"},
        {1000000, TraceInt64, "1,000,000"},
        {INT64_MAX, TraceInt64, "9,223,372,036,854,775,807"},
        {-100, TraceInt64, "-100"},
        {-32768, TraceInt16, "-32,768"},
        {12345, TraceInt16, "12,345"},
    };
    for (const SCase& c : cases) {
        // One copy per width, so the report reads an object of the size its type names. INT64_MAX
        // is cut in v32 and v16, but pValue then points to v64.
        int32_t v32 = static_cast<int32_t>(c.value);
        int64_t v64 = c.value;
        int16_t v16 = static_cast<int16_t>(c.value);
        const void* pValue = c.iType == TraceInt64 ? static_cast<const void*>(&v64)
                             : c.iType == TraceInt16 ? static_cast<const void*>(&v16)
                                                     : static_cast<const void*>(&v32);
        SOneVariable chain("v", pValue, c.iType);
        EXPECT_EQ(Report(chain.pCell), std::string("T v=") + c.szText + "\r\n") << c.value;
    }
}

TEST(StateReport, UnreadableMemoryIsReportedNotRead)
{
    CGuardPage guard;
    const void* bad = guard.Unreadable();
    {
        // Here &bad is readable and the address stored in it is not. Passing bad itself, as
        // further down, makes the value unreadable instead.
        SOneVariable chain("p", &bad, TracePointer);
        EXPECT_EQ(Report(chain.pCell), "T p=(BAD)" + PointerText(bad) + "\r\n");
    }
    {
        SOneVariable chain("s", &bad, TraceString);
        EXPECT_EQ(Report(chain.pCell), "T s=INVALID\r\n");
    }
    {
        SOneVariable chain("w", &bad, TraceWideString);
        EXPECT_EQ(Report(chain.pCell), "T w=INVALID\r\n");
    }
    {
        // A text that runs into the unreadable page is cut there.
        char* pText = guard.ReadableEnd(3);
        // No terminator is written: the three bytes are the last readable ones, so the page
        // boundary has to end the text.
        memcpy(pText, "abc", 3);
        const char* szText = pText;
        SOneVariable chain("s", &szText, TraceString);
        EXPECT_EQ(Report(chain.pCell), "T s=\"abc\"\r\n");
    }
    {
        // There are 63 readable bytes from here on, so it is the odd address, misaligned for
        // wchar_t, that gives NULL and not INVALID.
        const wchar_t* odd = reinterpret_cast<const wchar_t*>(guard.ReadableEnd(64) + 1);
        SOneVariable chain("w", &odd, TraceWideString);
        EXPECT_EQ(Report(chain.pCell), "T w=NULL\r\n");
    }
    {
        // Unreadable value or name: the variable is skipped, the next kept.
        int value = 5;
        SOneVariable chain("gone", bad, TraceInt32);
        STraceVariable badName{}, good{};
        InitTraceVariable(&badName, static_cast<const char*>(bad), &value, TraceInt32);
        InitTraceVariable(&good, "kept", &value, TraceInt32);
        AddTraceVariable(&chain.frame, &badName);
        AddTraceVariable(&chain.frame, &good);
        EXPECT_EQ(Report(chain.pCell), "T kept=5\r\n");
    }
    {
        // An unreadable variable record ends the list, not the frame.
        int value = 5;
        SOneVariable chain("first", &value, TraceInt32);
        chain.variable.pNext = reinterpret_cast<STraceVariable*>(guard.Unreadable());
        EXPECT_EQ(Report(chain.pCell), "T first=5\r\n");
    }
}

TEST(StateReport, BrokenChainsEndTheText)
{
    CGuardPage guard;
    STraceFrame* pCell = nullptr;
    STraceFrame outer{}, inner{};
    PushTraceFrame(&outer, "Outer", &pCell);
    PushTraceFrame(&inner, "Inner", &pCell);

    // A frame whose tag is null is skipped without a line.
    inner.szTag = nullptr;
    EXPECT_EQ(Report(pCell), "Outer\r\n");
    inner.szTag = "Inner";

    outer.szTag = guard.Unreadable();
    EXPECT_EQ(Report(pCell), "Inner\r\n");
    outer.szTag = "Outer";

    inner.pOuter = reinterpret_cast<STraceFrame*>(guard.Unreadable());
    EXPECT_EQ(Report(pCell), "Inner\r\n");
    // This address lies inside a readable frame, but on a 64-bit build it is misaligned for a
    // struct that holds pointers. The text still ends after Inner.
    inner.pOuter = reinterpret_cast<STraceFrame*>(reinterpret_cast<char*>(&outer) + 4);
    EXPECT_EQ(Report(pCell), "Inner\r\n");
    EXPECT_EQ(Report(reinterpret_cast<STraceFrame*>(guard.Unreadable())), "");
    EXPECT_EQ(Report(nullptr), "");

    // Loops of frames without tags or of skipped variables still end.
    inner.szTag = nullptr;
    outer.szTag = nullptr;
    inner.pOuter = &outer;
    outer.pOuter = &inner;
    // Skipped frames use no room, so a full buffer can never stop this loop; the walk needs a
    // limit of its own.
    EXPECT_EQ(Report(&inner), "");
    STraceFrame single{};
    STraceVariable looped{};
    int value = 1;
    PushTraceFrame(&single, "L", &pCell);
    InitTraceVariable(&looped, guard.Unreadable(), &value, TraceInt32);
    AddTraceVariable(&single, &looped);
    looped.pNext = &looped;
    // The push linked single to the looped frames still in pCell. Cutting that link leaves the
    // looping variable as the one thing under test.
    single.pOuter = nullptr;
    EXPECT_EQ(Report(&single), "L\r\n");
}

TEST(StateReport, RoomRules)
{
    // 10 bytes or less give nothing.
    SOneVariable tiny("v", "", TraceBool, "A");
    EXPECT_EQ(Report(tiny.pCell, 10), "");
    EXPECT_EQ(Report(tiny.pCell, 11), "A\r\n");
    // "A" and " v=" take 4 of the 20 bytes and leave 16, enough for a value. With 11 bytes they
    // would leave 7, so the variable is dropped.
    EXPECT_EQ(Report(tiny.pCell, 20), "A v=False\r\n");

    // Bits are written only with more than 40 bytes of room left.
    const uint32_t bits = 1;
    SOneVariable chain("b", &bits, TraceBits32);
    // "T b=" takes 4 bytes: 45 leaves 41, which is enough, and 44 leaves exactly 40, which is not.
    // The name stays even when the digits are left out.
    EXPECT_EQ(Report(chain.pCell, 45), "T b=0b00000000000000000000000000000001\r\n");
    EXPECT_EQ(Report(chain.pCell, 44), "T b=\r\n");

    // A long text is cut so that 15 bytes of room stay free, and is closed.
    const std::string longText(200, 'x');
    const char* szLong = longText.c_str();
    SOneVariable text("s", &szLong, TraceString);
    // The opening "T s=" and its quote take 5 bytes, so 64 - 5 - 15 leaves 44 characters.
    EXPECT_EQ(Report(text.pCell, 64), "T s=\"" + std::string(44, 'x') + "\"\r\n");

    // A wide text that does not fit with 15 bytes to spare is left out.
    const std::wstring wideText(60, L'y');
    const wchar_t* wszLong = wideText.c_str();
    SOneVariable wide("w", &wszLong, TraceWideString);
    // Unlike a narrow text, a wide one is not shortened. After 5 bytes of lead-in, 60 characters
    // do not fit in 64 bytes, while 81 leaves 16 to spare.
    EXPECT_EQ(Report(wide.pCell, 64), "T w=\r\n");
    EXPECT_EQ(Report(wide.pCell, 81), "T w=\"" + std::string(60, 'y') + "\"\r\n");

    // A name that leaves less than 15 bytes ends the variables.
    int value = 3;
    SOneVariable name("a_rather_long_variable_name", &value, TraceInt32);
    EXPECT_EQ(Report(name.pCell, 40), "T\r\n");
}

TEST(StateReport, NeverWritesPastTheBuffer)
{
    int value = -42;
    const char* szText = "some stage";
    const wchar_t* wszText = L"wide stage";
    const uint32_t bits = 0xF0F0F0F0u;
    STraceFrame* pCell = nullptr;
    STraceFrame outer{}, inner{};
    STraceVariable a{}, b{}, c{}, d{};
    PushTraceFrame(&outer, "Outer::Tag", &pCell);
    PushTraceFrame(&inner, "Inner::Tag", &pCell);
    InitTraceVariable(&a, "iValue", &value, TraceInt32);
    InitTraceVariable(&b, "szStage", &szText, TraceString);
    InitTraceVariable(&c, "wszStage", &wszText, TraceWideString);
    InitTraceVariable(&d, "dwBits", &bits, TraceBits32);
    AddTraceVariable(&inner, &a);
    AddTraceVariable(&inner, &b);
    AddTraceVariable(&outer, &c);
    AddTraceVariable(&outer, &d);
    const std::string full = Report(pCell);
    ASSERT_FALSE(full.empty());
    for (int size = 0; size <= static_cast<int>(full.size()) + 16; ++size) {
        // The 32 bytes past size keep their fill value unless the report writes beyond the room it
        // was given.
        std::vector<char> buffer(static_cast<size_t>(size) + 32, '\x7F');
        const int length = WriteStateReport(pCell, buffer.data(), size);
        ASSERT_GE(length, 0);
        ASSERT_LE(length, size);
        for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], '\x7F') << "size " << size;
        }
        // Bits need 40 bytes of room beyond their own.
        if (size >= static_cast<int>(full.size()) + 8) {
            // The full text has 120 bytes and the bits start after 84. A size of 128 therefore
            // leaves 44 bytes there, more than the 40 that must be exceeded; smaller sizes may
            // lose the digits.
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(length)), full);
        }
    }
}

TEST(StateReport, FindsChainEnds)
{
    CGuardPage guard;
    STraceFrame* pCell = nullptr;
    STraceFrame a{}, b{}, c{};
    PushTraceFrame(&a, "A", &pCell);
    PushTraceFrame(&b, "B", &pCell);
    PushTraceFrame(&c, "C", &pCell);
    EXPECT_EQ(FindInnermostTraceFrame(&a), &c);
    EXPECT_EQ(FindInnermostTraceFrame(&c), &c);
    EXPECT_EQ(FindOutermostTraceFrame(&c), &a);
    EXPECT_EQ(FindInnermostTraceFrame(nullptr), nullptr);
    EXPECT_EQ(FindOutermostTraceFrame(reinterpret_cast<STraceFrame*>(guard.Unreadable())), nullptr);
    b.pInner = reinterpret_cast<STraceFrame*>(guard.Unreadable());
    // An unreadable link ends the walk at the last frame that could be read.
    EXPECT_EQ(FindInnermostTraceFrame(&a), &b);
    // A loop ends.
    b.pInner = &a;
    const STraceFrame* pFound = FindInnermostTraceFrame(&a);
    // Either frame will do, since which one is returned depends on the step at which the walk
    // gives up.
    EXPECT_TRUE(pFound == &a || pFound == &b);
}

TEST(StateReport, ReadablePointer)
{
    CGuardPage guard;
    EXPECT_TRUE(IsReadablePointer(guard.ReadableEnd(16), 16));
    EXPECT_FALSE(IsReadablePointer(guard.ReadableEnd(16), 17));
    EXPECT_FALSE(IsReadablePointer(guard.Unreadable(), 1));
    EXPECT_FALSE(IsReadablePointer(nullptr, 1));
    EXPECT_TRUE(IsReadablePointer(guard.ReadableEnd(4096), 4096));
}

TEST(StateReport, HexDigits)
{
    EXPECT_EQ(HexDigitChar(0), '0');
    EXPECT_EQ(HexDigitChar(9), '9');
    EXPECT_EQ(HexDigitChar(10), 'A');
    EXPECT_EQ(HexDigitChar(0x1F), 'F');
}

TEST(StateReport, LogsTheThreadsReportForDiagnostics)
{
    CCapturingLogger logger(LOG_LEVEL_WARNING);
    CGlobalLoggerScope scope(&logger);
    CTraceScope frame("SR::Log");
    LogThreadsStateReport("State on request");
    const auto messages = logger.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("State on request:\r\n", 0), 0u);
    EXPECT_NE(messages[0].find(": Application Threads ("), std::string::npos);
    // The calling thread reports on itself, so a frame opened during the call stands above
    // SR::Log.
    EXPECT_NE(messages[0].find("TSM::PASR\r\nSR::Log\r\n"), std::string::npos);

    // The report passes a logger set to WARNING but not one set to ERROR.
    CCapturingLogger quiet(LOG_LEVEL_ERROR);
    CGlobalLoggerScope quietScope(&quiet);
    LogThreadsStateReport("not logged");
    EXPECT_TRUE(quiet.Messages().empty());
}
