/*
 * Exercises the plug-in as a loadable module and checks where FFmpeg's log messages go once it has
 * a logger. Some tests load the module, or private copies of it, through CMediaDeckModule, while
 * others call the player and logger functions directly. FFmpeg keeps one log callback for the
 * whole process, so the logger set by one test would still be there in the next; the tests that
 * set it directly end by detaching it. CFFmpegLogLoop keeps messages coming from another thread
 * while loggers, players and modules are released under it.
 */
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "core/io/IMediaStreamPlayer.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "plugins/mediadeck/ModuleLogger.h"
#include "plugins/mediadeck/tests/MediaDeckTestSupport.h"
#include "testing/RunTool.h"

namespace {

// Logs through FFmpeg on a thread of its own until stopped, counting.
class CFFmpegLogLoop {
public:
    explicit CFFmpegLogLoop(int iLevel)
        : m_thread([this, iLevel] {
              // The round is counted while the arguments are evaluated, before av_log runs, so the
              // newest counted message may still be on its way to the logger.
              while (!m_bStop.load())
                  av_log(nullptr, iLevel, "log loop message %d\n", static_cast<int>(m_iRounds.fetch_add(1)));
          })
    {
    }
    ~CFFmpegLogLoop() { Stop(); }
    // May be called again: the destructor calls it too, and after the first join the thread is no
    // longer joinable.
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Waits until the loop has logged that many more messages.
    bool RunFor(int iRounds)
    {
        // The target is relative to the count now: with 250 messages logged, RunFor(100) waits for
        // 350.
        const int iTarget = m_iRounds.load() + iRounds;
        for (int i = 0; i < 600000000 && m_iRounds.load() < iTarget; ++i)
            std::this_thread::yield();
        // Compared afresh, because the wait above also ends when its yields run out; that case
        // gives false.
        return m_iRounds.load() >= iTarget;
    }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iRounds{0};
    // Declared last, so that the flag and the counter exist before the thread starts reading them.
    std::thread m_thread;
};

// A counted test logger with one reference for the test.
CStickyHolder<CMediaDeckTestLogger> MakeLogger(int iLevel, std::atomic<bool>* pbDestroyed = nullptr)
{
    auto* pLogger = new AutoDeleteThreadObjectImpl<CMediaDeckTestLogger>(iLevel, pbDestroyed);
    // Counted before anything else sees the logger, so a later release by the module cannot take
    // the last reference while the test still reads it.
    pLogger->AddRef();
    return CStickyHolder<CMediaDeckTestLogger>(pLogger);
}

}  // namespace

TEST(Interop_nm, TheModuleExportsExactlyItsSixFunctions)
{
    REQUIRE_TOOL("nm");
    const SToolResult result = RunTool(std::string("nm -D --defined-only '") + MEDIADECK_MODULE_PATH + "'", "");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::set<std::string> names;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // The symbol name is what follows the last space: "0000000000001139 T Init" gives "Init".
        // A line without a space is taken whole.
        const size_t space = line.rfind(' ');
        names.insert(line.substr(space == std::string::npos ? 0 : space + 1));
    }
    // Comparing whole sets makes an extra export fail just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"CreateMediaStreamPlayer", "CreateAudioDecoder", "GetLibraryName",
                                            "SupportsSingleModuleMultiplePlayers", "Init", "Destroy"}))
        << result.output;
}

TEST(MediaDeckModule, LoadedThroughTheLayerItNamesItselfAndServesManyPlayersPerModule)
{
    CMediaDeckModule module;
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    ASSERT_NE(module.pfnGetLibraryName, nullptr);
    EXPECT_STREQ(module.pfnGetLibraryName(), L"MediaDeck");
    // Compares the addresses, not the text: both calls must return the same string.
    EXPECT_EQ(module.pfnGetLibraryName(), module.pfnGetLibraryName());
    ASSERT_NE(module.pfnSupportsMultiplePlayers, nullptr);
    EXPECT_TRUE(module.pfnSupportsMultiplePlayers());
    ASSERT_NE(module.pfnInit, nullptr);
    ASSERT_NE(module.pfnDestroy, nullptr);
    module.pfnInit();
    // The destructor of module calls Destroy once more through Unload, so it has to bear being
    // called twice.
    EXPECT_EQ(module.pfnDestroy(), 0);

    // A copy that was never initialised is destroyed all the same.
    CMediaDeckModule copy(true);
    ASSERT_TRUE(copy.IsLoaded()) << copy.Error();
    // Destroy comes before the player is made, so this also shows that a copy still creates
    // players afterwards.
    EXPECT_EQ(copy.pfnDestroy(), 0);
    IMediaStreamPlayer* pPlayer = copy.pfnCreatePlayer();
    ASSERT_NE(pPlayer, nullptr);
    pPlayer->AddRef();
    EXPECT_EQ(pPlayer->GetInputMode(), 1);
    // Zero means the test held the only reference. The player has to go before the copy is
    // unloaded, since its code lives there.
    EXPECT_EQ(pPlayer->Release(), 0);
}

TEST(MediaDeckLog, FFmpegLevelsReachTheLoggerAsTheLevelsTheLoggerTakes)
{
    struct SLevel {
        int iFFmpeg;
        int iMapped;
    };
    const SLevel levels[] = {{AV_LOG_ERROR, 3}, {AV_LOG_WARNING, 2}, {AV_LOG_INFO, 1}, {AV_LOG_VERBOSE, 0}};
    for (int iLoggerLevel = 0; iLoggerLevel <= 3; ++iLoggerLevel) {
        for (const SLevel& level : levels) {
            CStickyHolder<CMediaDeckTestLogger> logger(MakeLogger(iLoggerLevel));
            // Until this call the logger of the previous pass is still the one installed.
            SetModuleLogger(logger.Get());
            av_log(nullptr, level.iFFmpeg, "level %d", level.iFFmpeg);
            const std::vector<std::string> texts = logger->Messages();
            // A message arrives when its mapped level is at least the logger's: at logger level 2
            // a warning (2) passes and an info message (1) does not.
            if (level.iMapped >= iLoggerLevel) {
                EXPECT_EQ(texts, std::vector<std::string>{"level " + std::to_string(level.iFFmpeg)})
                    << level.iFFmpeg << " at logger level " << iLoggerLevel;
                // These two checks together pin the level: a warning counts once from level 2 and
                // not at all from level 3.
                EXPECT_EQ(logger->MessagesFrom(level.iMapped).size(), 1u);
                EXPECT_TRUE(logger->MessagesFrom(level.iMapped + 1).empty());
            } else {
                EXPECT_TRUE(texts.empty()) << level.iFFmpeg << " at logger level " << iLoggerLevel;
            }
        }
    }

    // A long message is cut to what 3,072 bytes hold.
    CStickyHolder<CMediaDeckTestLogger> logger(MakeLogger(0));
    SetModuleLogger(logger.Get());
    const std::string longText(5000, 'x');
    av_log(nullptr, AV_LOG_ERROR, "%s", longText.c_str());
    ASSERT_EQ(logger->Count(), 1u);
    // 3,071 characters and the closing zero fill the 3,072 bytes.
    EXPECT_EQ(logger->Messages()[0], longText.substr(0, 3071));

    // Without a logger nothing arrives anywhere.
    SetModuleLogger(nullptr);
    av_log(nullptr, AV_LOG_ERROR, "dropped");
    EXPECT_EQ(logger->Count(), 1u);
    DetachModuleLogger();
}

TEST(MediaDeckLog, AMessageBeforeAnyLoggerIsDropped)
{
    char szFormat[] = "never %s";
    // The callback of a module without a logger, called as FFmpeg would.
    auto call = [&](const char* szValue, ...) {
        // szValue only marks where the variable arguments begin, so the format's %s takes the
        // "logged" after it.
        va_list args;
        va_start(args, szValue);
        FFmpegLogCallback(nullptr, AV_LOG_ERROR, szFormat, args);
        va_end(args);
    };
    // Drops whatever logger an earlier test may have left, so that the next call really finds
    // none.
    DetachModuleLogger();
    call(nullptr, "logged");
    CStickyHolder<CMediaDeckTestLogger> logger(MakeLogger(0));
    SetModuleLogger(logger.Get());
    call(nullptr, "logged");
    // Just the second call counts; had the first been held back for the next logger, there would
    // be two.
    EXPECT_EQ(logger->Count(), 1u);
    DetachModuleLogger();
}

// The player's logger lives on while FFmpeg's messages still go to it.
TEST(MediaDeckLog, ALoggerReleasedWithItsPlayerWhileAnotherThreadLogsStaysValid)
{
    // Outside the block, because the logger's destructor writes to it and it is read after the
    // loop has ended.
    std::atomic<bool> bDestroyed{false};
    {
        CMediaDeckTestLogger* pLogger = new AutoDeleteThreadObjectImpl<CMediaDeckTestLogger>(0, &bDestroyed);
        pLogger->AddRef();
        IMediaStreamPlayer* pPlayer = CMediaDeck::Create();
        pPlayer->AddRef();
        pPlayer->SetLogger(pLogger);
        CFFmpegLogLoop loop(AV_LOG_VERBOSE);
        ASSERT_TRUE(loop.RunFor(100));
        // The test's reference goes, then the player with its own.
        pLogger->Release();
        pPlayer->Release();
        // Neither the test nor the player holds the logger now, so reading it relies on the
        // reference the module keeps.
        const size_t count = pLogger->Count();
        ASSERT_TRUE(loop.RunFor(1000));
        EXPECT_FALSE(bDestroyed.load());
        EXPECT_GT(pLogger->Count(), count);
        // Replaced while the loop logs: released once no message holds it.
        SetModuleLogger(nullptr);
        ASSERT_TRUE(loop.RunFor(1000));
    }
    // Leaving the block joined the logging thread, so no message can still be holding the logger
    // here.
    EXPECT_TRUE(bDestroyed.load());
    DetachModuleLogger();
}

// FFmpeg's callback is process-wide: unloading the copy whose callback is
// installed must not leave FFmpeg calling into unmapped code.
TEST(MediaDeckModule, OneOfTwoPrivateCopiesIsUnloadedWhileTheOtherLogs)
{
    CMediaDeckModule second(true);
    ASSERT_TRUE(second.IsLoaded()) << second.Error();
    second.pfnInit();
    CStickyHolder<CMediaDeckTestLogger> secondLogger(MakeLogger(0));
    IMediaStreamPlayer* pSecondPlayer = second.pfnCreatePlayer();
    ASSERT_NE(pSecondPlayer, nullptr);
    pSecondPlayer->AddRef();
    pSecondPlayer->SetLogger(secondLogger.Get());

    // Verbose messages map to level 0, the lowest, which loggers made with level 0 accept.
    CFFmpegLogLoop loop(AV_LOG_VERBOSE);
    {
        CMediaDeckModule first(true);
        ASSERT_TRUE(first.IsLoaded()) << first.Error();
        first.pfnInit();
        CStickyHolder<CMediaDeckTestLogger> firstLogger(MakeLogger(0));
        {
            // The player lives in an inner block so that it is released before its module is
            // unloaded.
            CStickyHolder<IMediaStreamPlayer> firstPlayer(first.pfnCreatePlayer());
            firstPlayer->AddRef();
            firstPlayer->SetLogger(firstLogger.Get());
            ASSERT_TRUE(firstLogger->WaitForCount(100));
        }
        // The messages that arrived above show that this copy's callback was the installed one.
        // The destructor's later Unload finds no module and returns.
        first.Unload();
        ASSERT_TRUE(loop.RunFor(1000));
    }
    // The copy still loaded takes FFmpeg's messages again at its next logger.
    const size_t count = secondLogger->Count();
    // Setting the same logger again is enough; it need not be a new one.
    pSecondPlayer->SetLogger(secondLogger.Get());
    EXPECT_TRUE(secondLogger->WaitForCount(count + 100));
    // Ends the messages before the second player and its module go.
    loop.Stop();
    pSecondPlayer->Release();
    second.Unload();
}
