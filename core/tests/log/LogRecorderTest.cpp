/*
 * Exercises a log recorder from logging calls through to reading back, export and settings.
 * Messages go in as plain text, formatted text or XML, and the helpers turn stored entries back
 * into strings for comparison. Reading by index depends on the total the caller last saw, because
 * old entries may have been dropped since. Other tests hold the recorder's lock to force losses,
 * write exports to a scratch folder and read them back, and pass the settings through XML.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/log/LogRecorder.h"
#include "core/log/XMLLogMessage.h"
#include "testing/ScratchFolder.h"
#include "core/text/DateTime.h"
#include "core/xml/XMLDocument.h"

namespace {

// Test objects live on the stack, so the reference calls must not delete them. The using line
// makes the lock reachable from the tests, which hold it to make logging fail.
class CTestRecorder : public CLogRecorder {
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    using CLogRecorder::GetLock;
};

std::wstring TextAt(CLogRecorder& recorder, int iIndex, int iCallerTotal)
{
    uint64_t fileTime = 0;
    CXMLDocument document;
    if (!recorder.GetMessage(iIndex, iCallerTotal, fileTime, document))
        return L"<none>";
    std::wstring text;
    LogMessageToText(document.GetRootElement(), text, L"");
    return text;
}

// Reads the total once and pairs it with every index. The result is a consistent snapshot only
// while no other thread is logging.
std::vector<std::wstring> AllTexts(CLogRecorder& recorder)
{
    std::vector<std::wstring> texts;
    const int iTotal = recorder.GetTotalCount();
    for (int i = 0; i < recorder.GetMessageCount(); ++i)
        texts.push_back(TextAt(recorder, i, iTotal));
    return texts;
}

// Narrows the path one character at a time, which works for ASCII paths only. Binary mode keeps
// the \r\n line ends and the leading bytes as they are on disk.
std::string ReadFile(const std::wstring& path)
{
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

TEST(LogRecorder, LevelDecidesWhatIsRecorded)
{
    CTestRecorder recorder;
    EXPECT_EQ(recorder.GetLogLevel(), 2);
    recorder.LogText(1, "ignored");
    // The bytes C3 A9 are UTF-8 for é, so the stored wide text must hold the single character
    // U+00E9.
    recorder.LogText(2, "kept \xC3\xA9");
    recorder.LogFormat(1, "%d", 1);
    recorder.LogFormat(3, "n=%d %S", 7, L"wide");
    CXMLLogMessage message(L"xml");
    message.AddIntParameter(L"A", 1);
    recorder.LogMessage(1, &message);
    recorder.LogMessage(2, &message);
    EXPECT_EQ(AllTexts(recorder), (std::vector<std::wstring>{L"kept \u00e9", L"n=7 wide", L"xml A=\"1\""}));
    // Lowering the threshold to 0 lets a level 0 message in, taking the three entries above to
    // four.
    recorder.SetLogLevel(0);
    recorder.LogText(0, "now");
    EXPECT_EQ(recorder.GetMessageCount(), 4);
}

// 600 characters go in and 499 come out: overlong formatted text is shortened, not rejected.
TEST(LogRecorder, FormattedTextIsCutTo499Bytes)
{
    CTestRecorder recorder;
    const std::string long600(600, 'x');
    recorder.LogFormat(2, "%s", long600.c_str());
    EXPECT_EQ(AllTexts(recorder), std::vector<std::wstring>{std::wstring(499, L'x')});
}

TEST(LogRecorder, LimitKeepsNewestAndIndexFollowsCallerTotal)
{
    CTestRecorder recorder;
    recorder.m_iMaxMessages = 3;
    for (int i = 1; i <= 5; ++i)
        recorder.LogFormat(2, "m%d", i);
    EXPECT_EQ(recorder.GetMessageCount(), 3);
    // The total counts every entry ever stored, including m1 and m2, which the limit of 3 pushed
    // out.
    EXPECT_EQ(recorder.GetTotalCount(), 5);
    EXPECT_EQ(AllTexts(recorder), (std::vector<std::wstring>{L"m3", L"m4", L"m5"}));

    recorder.m_iMaxMessages = 10;
    // Clear empties the list but does not reset the total: 5 from before plus 10 new entries gives
    // 15.
    recorder.Clear();
    for (int i = 1; i <= 10; ++i)
        recorder.LogFormat(2, "n%d", i);
    ASSERT_EQ(recorder.GetTotalCount(), 15);
    const int iSeen = recorder.GetTotalCount();
    recorder.LogText(2, "n11");
    recorder.LogText(2, "n12");
    // The total moved from 15 to 17 while the list stayed at 10 entries, so an index taken at 15
    // shifts down by 2. Index 2 becomes position 0, now n3; index 9 becomes 7, which is n10; index
    // 1 becomes -1, because n2 is gone.
    EXPECT_EQ(TextAt(recorder, 2, iSeen), L"n3");
    EXPECT_EQ(TextAt(recorder, 9, iSeen), L"n10");
    EXPECT_EQ(TextAt(recorder, 1, iSeen), L"<none>");
    EXPECT_EQ(TextAt(recorder, 9, recorder.GetTotalCount()), L"n12");
    EXPECT_EQ(TextAt(recorder, 10, recorder.GetTotalCount()), L"<none>");
    EXPECT_EQ(TextAt(recorder, -1, recorder.GetTotalCount()), L"<none>");
}

// A limit of zero or below means nothing is dropped. Positions then never move, so index 0 must
// still give "a" although the total has grown by 300 since it was taken.
TEST(LogRecorder, IndexesStayPutWhenEverythingIsKept)
{
    for (int iMax : {0, -5}) {
        CTestRecorder recorder;
        recorder.m_iMaxMessages = iMax;
        recorder.LogText(2, "a");
        const int iSeen = recorder.GetTotalCount();
        for (int i = 0; i < 300; ++i)
            recorder.LogText(2, "more");
        EXPECT_EQ(recorder.GetMessageCount(), 301);
        EXPECT_EQ(TextAt(recorder, 0, iSeen), L"a") << iMax;
    }
}

TEST(LogRecorder, LostMessagesBecomeANote)
{
    CTestRecorder recorder;
    struct SCase {
        int iLost;
        const wchar_t* wszNote;
    };
    for (const SCase& c : {SCase{2, L"2 messages could not be logged"}, SCase{1, L"1 message could not be logged"}}) {
        recorder.Clear();
        std::thread holder([&] {
            // The logging calls come from the very thread that owns the lock, and they are still
            // lost rather than stored.
            CMutualExclusionLock guard(recorder.GetLock(), 0xFFFFFFFFu);
            for (int i = 0; i < c.iLost; ++i)
                recorder.LogText(2, "lost");
        });
        holder.join();
        // The first message to get through after a loss stores the note ahead of itself.
        recorder.LogText(2, "after");
        EXPECT_EQ(AllTexts(recorder), (std::vector<std::wstring>{c.wszNote, L"after"}));
    }
    // Two rounds of one note plus one message make 4. Clear keeps the total, and lost messages add
    // to it only through their note.
    EXPECT_EQ(recorder.GetTotalCount(), 4);
}

TEST(LogRecorder, StressFloodWhileLockIsHeldNeverBlocksAndCountsLosses)
{
    CTestRecorder recorder;
    // Keeps every entry, since a dropped note would make the sums at the end come out short.
    recorder.m_iMaxMessages = 0;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;

    std::atomic<bool> bStop{false};
    std::atomic<bool> bHeld{false};
    std::thread holder([&] {
        // Holds the lock for the whole first phase, then keeps taking it.
        {
            CMutualExclusionLock guard(recorder.GetLock(), 0xFFFFFFFFu);
            // Set only once the lock is taken, so no logger starts before the recorder is blocked.
            bHeld = true;
            while (!bStop.load())
                std::this_thread::yield();
        }
        for (int i = 0; i < 200; ++i) {
            CMutualExclusionLock guard(recorder.GetLock(), 0xFFFFFFFFu);
            // Yields while still holding the lock, giving the loggers a chance to run into it.
            std::this_thread::yield();
        }
    });
    while (!bHeld.load())
        std::this_thread::yield();

    std::vector<std::thread> loggers;
    std::atomic<int> iFinished{0};
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                recorder.LogText(2, "flood");
            ++iFinished;
        });
    }
    // Every logger finishes although the lock never came free.
    for (std::thread& logger : loggers)
        logger.join();
    // Reached only if logging does not wait for the lock: bStop is set after the joins, so a
    // waiting logger would hang the test here.
    EXPECT_EQ(iFinished.load(), kThreads);
    bStop = true;
    EXPECT_EQ(recorder.GetMessageCount(), 0);

    // Second phase: the holder keeps grabbing the lock while the flood runs.
    loggers.clear();
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                recorder.LogText(2, "flood");
        });
    }
    for (std::thread& logger : loggers)
        logger.join();
    holder.join();
    // Logged after all threads have ended, so the lock is free and losses still pending are turned
    // into a note. Without it the last losses would be missing from the sum.
    recorder.LogText(2, "last");

    // Every message is either recorded or counted in a note.
    int iRecorded = 0;
    int iLost = 0;
    int iNotes = 0;
    for (const std::wstring& text : AllTexts(recorder)) {
        if (text == L"flood") {
            ++iRecorded;
        } else if (text != L"last") {
            int iCount = 0;
            // Reads the leading number of a note; "1 message" and "2 messages" both match the
            // pattern.
            ASSERT_EQ(std::swscanf(text.c_str(), L"%d message", &iCount), 1) << std::string(text.begin(), text.end());
            iLost += iCount;
            ++iNotes;
        }
    }
    // The whole first phase, 8 * 2000 = 16000 messages, met a held lock, so at least that many are
    // lost. Recorded and lost together must give the 32000 sent in both phases.
    EXPECT_GE(iLost, kThreads * kPerThread);
    EXPECT_EQ(iRecorded + iLost, 2 * kThreads * kPerThread);
    // The extra 1 is "last"; notes count as entries of their own.
    EXPECT_EQ(recorder.GetTotalCount(), iRecorded + iNotes + 1);
}

TEST(LogRecorder, TextExportWritesDateLinesPerDay)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CTestRecorder recorder;
    recorder.LogText(2, "one");
    recorder.LogText(2, "two \xC3\xA9");
    const std::wstring path = folder.Path(L"log.txt");
    ASSERT_TRUE(recorder.SaveAsText(path, L"\r\n"));
    const std::string content = ReadFile(path);
    ASSERT_GE(content.size(), 3u);
    // The file starts with the three-byte UTF-8 mark, so the date line begins at offset 3. The
    // next search starts at 4 to step past that first "Date".
    EXPECT_EQ(content.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(content.find("Date (dd/mm/yyyy): "), 3u);
    EXPECT_EQ(content.find("Date", 4), std::string::npos);  // one day, one date line
    EXPECT_NE(content.find(" one\r\n"), std::string::npos);
    EXPECT_NE(content.find(" two \xC3\xA9\r\n"), std::string::npos);
    // Saving into a folder that does not exist reports failure.
    EXPECT_FALSE(recorder.SaveAsText(folder.Path(L"missing/log.txt"), L"\r\n"));
}

TEST(LogRecorder, XMLExportCopiesMessageElements)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CTestRecorder recorder;
    CXMLLogMessage message(L"T");
    message.AddIntParameter(L"Port", 5000);
    recorder.LogMessage(3, &message);
    recorder.LogText(3, "plain");
    const std::wstring path = folder.Path(L"log.xml");
    ASSERT_TRUE(recorder.SaveAsXML(path));
    CXMLDocument reread;
    CXMLElement root = reread.LoadFromFile(path);
    std::wstring name;
    ASSERT_TRUE(root.GetName(name));
    EXPECT_EQ(name, L"cvn:LogMessages");
    std::wstring text;
    // LogMessageToText appends to the string and ends each message with the separator, so one
    // comparison covers order, count and content.
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        LogMessageToText(child, text, L"|");
    EXPECT_EQ(text, L"T Port=\"5000\"|plain|");
}

TEST(LoggingParameters, WriteAndReadBack)
{
    CTestRecorder written;
    written.m_iLevel = 3;
    written.m_iMaxMessages = 42;
    written.m_bAutoRefresh = true;
    CXMLDocument document;
    CXMLElement session = document.CreateRootElement(L"cvn:Session", L"urn:corvane:cvn");
    ASSERT_TRUE(written.WriteXML(session));
    std::wstring xml;
    document.ToText(xml);
    EXPECT_NE(xml.find(L"<cvn:LogSeverity>Error</cvn:LogSeverity>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<cvn:MaxNumberOfLogMessages>42</cvn:MaxNumberOfLogMessages>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<cvn:AutoRefresh>True</cvn:AutoRefresh>"), std::wstring::npos);

    // A fresh recorder starts from the defaults, so matching values must have come from the XML.
    CTestRecorder read;
    CXMLElement element = session.FindChild(L"cvn:LoggingParameters");
    ASSERT_TRUE(read.ReadXML(element));
    EXPECT_EQ(read.m_iLevel, 3);
    EXPECT_EQ(read.m_iMaxMessages, 42);
    EXPECT_TRUE(read.m_bAutoRefresh);
    EXPECT_EQ(read.GetKind(), 6);
    uint8_t** ppData = reinterpret_cast<uint8_t**>(1);
    EXPECT_EQ(read.GetAttachedData(&ppData), 0);

    written.m_iLevel = 7;  // no name: the element is left out
    CXMLDocument other;
    CXMLElement parent = other.CreateRootElement(L"cvn:Session", L"urn:corvane:cvn");
    written.WriteXML(parent);
    EXPECT_FALSE(parent.FindChild(L"cvn:LoggingParameters").FindChild(L"cvn:LogSeverity").IsValid());
}

TEST(LoggingParameters, ReadingTakesOnlyExactLevelNames)
{
    struct SCase {
        const wchar_t* wszXML;
        int iLevel;
        int iMax;
        bool bRefresh;
    };
    // Expected values equal to the defaults (2, 200, false) show that the input was ignored. An
    // unknown level name keeps level 2, and a valid Status after a bad one is not picked up, or
    // the level would be 1. A limit that is not a number becomes 0 instead of staying at 200.
    // AutoRefresh is found inside LogViewer, and "yes" counts as true.
    const SCase cases[] = {
        {L"<cvn:LoggingParameters><cvn:LogSeverity>Error</cvn:LogSeverity></cvn:LoggingParameters>", 3, 200, false},
        {L"<cvn:LoggingParameters><cvn:LogSeverity>error</cvn:LogSeverity></cvn:LoggingParameters>", 2, 200, false},
        {L"<cvn:LoggingParameters><cvn:LogSeverity>Bad</cvn:LogSeverity><cvn:LogSeverity>Status</cvn:LogSeverity>"
         L"</cvn:LoggingParameters>",
         2, 200, false},
        {L"<cvn:LoggingParameters><cvn:MaxNumberOfLogMessages>abc</cvn:MaxNumberOfLogMessages>"
         L"<cvn:LogViewer><cvn:AutoRefresh>yes</cvn:AutoRefresh></cvn:LogViewer></cvn:LoggingParameters>",
         2, 0, true},
        {L"<cvn:LoggingParameters/>", 2, 200, false},
    };
    for (const SCase& c : cases) {
        CXMLDocument document;
        CXMLElement element = document.LoadFromTextW(c.wszXML);
        ASSERT_TRUE(element.IsValid());
        // Created anew for each case so that no setting carries over from the one before.
        CTestRecorder recorder;
        recorder.ReadXML(element);
        EXPECT_EQ(recorder.m_iLevel, c.iLevel) << std::string(c.wszXML, c.wszXML + wcslen(c.wszXML));
        EXPECT_EQ(recorder.m_iMaxMessages, c.iMax);
        EXPECT_EQ(recorder.m_bAutoRefresh, c.bRefresh);
    }
}
