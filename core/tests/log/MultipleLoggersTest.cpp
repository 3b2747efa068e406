/*
 * Drives a fan-out logger with fake members that count their references and record what reaches
 * them. Text and XML members are registered as separate kinds, and a message of one kind goes to
 * the members of that kind. Two hooks on the fake run in the middle of a member call, so a test
 * can block the fan-out from another thread or re-enter it from the same one. The fakes are
 * declared before the fan-out in each test, because it still gives back its references when it is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/MultipleLoggers.h"
#include "core/log/XMLLogMessage.h"

namespace {

// Counts references without deleting itself, so a test can look at them.
class CFakeLogger : public IXMLLogger, public ITextLogger {
public:
    explicit CFakeLogger(int iLevel = 1) : m_iLevel(iLevel) {}
    int AddRef() override { return ++refs; }
    int Release() override { return --refs; }
    int GetLogLevel() override
    {
        // The hook runs on the calling thread before the level is returned, so a hook that waits
        // also keeps the caller waiting.
        if (onLevel)
            onLevel();
        return m_iLevel;
    }
    void LogMessage(int, CXMLLogMessage* pMessage) override
    {
        std::wstring text;
        // The empty line end makes the recorded text equal the bare message, L"xml" rather than
        // L"xml\r\n".
        LogMessageToText(pMessage->GetRoot(), text, L"");
        xmlTexts.push_back(text);
    }
    void LogText(int, const char* szText) override
    {
        texts.push_back(szText);
        if (onText)
            onText();
    }
    void LogFormat(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormatV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormatV(int, const char* szFormat, va_list args) override
    {
        // vsnprintf cuts at 127 characters plus the terminator, so expected texts must stay
        // shorter than that.
        char szBuffer[128];
        std::vsnprintf(szBuffer, sizeof(szBuffer), szFormat, args);
        texts.push_back(szBuffer);
    }

    std::atomic<int> refs{0};
    std::vector<std::string> texts;
    std::vector<std::wstring> xmlTexts;
    std::function<void()> onLevel;
    std::function<void()> onText;

private:
    int m_iLevel;
};

// A fan-out logger on the stack; its lifetime is the test's scope.
class CLocalLoggers : public CMultipleLoggers {
public:
    // Constant counts keep reference counting from ending the life of an object that the stack
    // owns.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
};

} // namespace

TEST(MultipleLoggers, WithoutMembersLevelThreeAndMessagesVanish)
{
    CLocalLoggers loggers;
    // An empty fan-out still has to answer with a level, and that answer is 3.
    EXPECT_EQ(loggers.GetLogLevel(), 3);
    loggers.LogText(3, "nobody");
    loggers.LogFormat(3, "%d", 1);
    CXMLLogMessage message(L"nobody");
    loggers.LogMessage(3, &message);
}

TEST(MultipleLoggers, KindsStaySeparateAndLevelIsLowest)
{
    // The levels differ, so the expected result of 1 shows that the lowest one wins although the
    // member with level 2 registered first.
    CFakeLogger recorder(2);
    CFakeLogger daily(1);
    {
        CLocalLoggers loggers;
        loggers.RegisterXMLLogger(&recorder);
        loggers.RegisterTextLogger(&recorder);
        loggers.RegisterXMLLogger(&daily);
        loggers.RegisterTextLogger(&daily);
        // A second registration of the same kind takes no further reference: daily was added once
        // for XML and twice for text, yet its count is 2.
        loggers.RegisterTextLogger(&daily);
        EXPECT_EQ(recorder.refs, 2);
        EXPECT_EQ(daily.refs, 2);
        EXPECT_EQ(loggers.GetLogLevel(), 1);

        loggers.LogText(2, "text");
        CXMLLogMessage message(L"xml");
        loggers.LogMessage(2, &message);
        EXPECT_EQ(daily.texts, std::vector<std::string>{"text"});
        EXPECT_EQ(daily.xmlTexts, std::vector<std::wstring>{L"xml"});
        EXPECT_EQ(recorder.texts, std::vector<std::string>{"text"});
        EXPECT_EQ(recorder.xmlTexts, std::vector<std::wstring>{L"xml"});
        EXPECT_EQ(recorder.refs, 2);  // snapshot references were given back
    }
    // Leaving the inner scope destroyed the fan-out, which released one reference for each kind.
    EXPECT_EQ(recorder.refs, 0);
    EXPECT_EQ(daily.refs, 0);
}

TEST(MultipleLoggers, FormatArgumentsReachEveryMember)
{
    CFakeLogger first;
    CFakeLogger second;
    CFakeLogger third;
    CLocalLoggers loggers;
    loggers.RegisterTextLogger(&first);
    loggers.RegisterTextLogger(&second);
    loggers.RegisterTextLogger(&third);
    // Reading a va_list uses it up, so each member needs a fresh copy. With one shared list, the
    // second and third member would format garbage.
    loggers.LogFormat(2, "%s %d %.1f", "abc", 42, 2.5);
    for (CFakeLogger* pLogger : {&first, &second, &third})
        EXPECT_EQ(pLogger->texts, std::vector<std::string>{"abc 42 2.5"});
}

TEST(MultipleLoggers, ManyMembersGoBeyondTheInlineSnapshot)
{
    // The fakes hold an atomic and cannot be copied or moved, so the vector is built at its final
    // size. Their addresses then stay valid for the registrations.
    std::vector<CFakeLogger> members(8);
    CLocalLoggers loggers;
    for (CFakeLogger& member : members)
        loggers.RegisterTextLogger(&member);
    loggers.LogText(1, "all");
    for (CFakeLogger& member : members) {
        EXPECT_EQ(member.texts, std::vector<std::string>{"all"});
        // The reference left is the one of the registration; those taken for the call are gone
        // again.
        EXPECT_EQ(member.refs, 1);
    }
    loggers.UnregisterAllLoggers();
    for (CFakeLogger& member : members)
        EXPECT_EQ(member.refs, 0);
}

TEST(MultipleLoggers, TextIsDroppedWhileTheListStaysBusy)
{
    std::mutex gate;
    std::condition_variable changed;
    bool bInside = false;
    bool bRelease = false;

    CFakeLogger stuck;
    CFakeLogger receiver;
    CLocalLoggers loggers;
    loggers.RegisterXMLLogger(&stuck);
    loggers.RegisterTextLogger(&receiver);
    // A level query that hangs keeps the fan-out lock busy.
    stuck.onLevel = [&] {
        // Waiting gives up the gate, which lets the test thread see bInside and later set
        // bRelease.
        std::unique_lock<std::mutex> lock(gate);
        bInside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return bRelease; });
    };
    std::thread holder([&] { loggers.GetLogLevel(); });
    {
        std::unique_lock<std::mutex> lock(gate);
        // Without this wait the text below could be logged before the holder has the lock, and
        // would then be delivered.
        changed.wait(lock, [&] { return bInside; });
    }
    // This call must return while the holder is still inside. If it waited for the list, bRelease
    // would never be set and the test would hang.
    loggers.LogText(3, "lost");
    {
        std::lock_guard<std::mutex> lock(gate);
        bRelease = true;
    }
    changed.notify_all();
    holder.join();
    // The holder has been joined, so no other thread can still be using the hook while it is
    // replaced.
    stuck.onLevel = nullptr;
    loggers.LogText(3, "delivered");
    EXPECT_EQ(receiver.texts, std::vector<std::string>{"delivered"});
}

TEST(MultipleLoggers, MemberMayUnregisterEverythingWhileLogging)
{
    CFakeLogger member;
    CFakeLogger other;
    CLocalLoggers loggers;
    loggers.RegisterTextLogger(&member);
    loggers.RegisterTextLogger(&other);
    // The hook changes the list from inside a member call, which works as long as the list is not
    // locked while members receive text.
    member.onText = [&] { loggers.UnregisterAllLoggers(); };
    loggers.LogText(2, "first");
    // The snapshot still reached the second member.
    EXPECT_EQ(other.texts, std::vector<std::string>{"first"});
    member.onText = nullptr;
    loggers.LogText(2, "second");
    EXPECT_EQ(member.texts, std::vector<std::string>{"first"});
    // The hook dropped the references of the registrations, and the end of the first LogText
    // dropped those of the snapshot.
    EXPECT_EQ(member.refs, 0);
    EXPECT_EQ(other.refs, 0);
    EXPECT_EQ(loggers.GetLogLevel(), 3);
}
