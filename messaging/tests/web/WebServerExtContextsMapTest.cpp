// Web-server extensions: who is asked in which order, the data slots, what
// an extension reads of a link, and the links no request reached.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "messaging/web/WebServerExtContextsMap.h"
#include "messaging/web/WebServerExtension.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeWebRelay.h"

namespace {

// Takes the requests whose URL begins with its prefix; writes down every
// call in the shared log.
class CPrefixExtension : public IWebServerExtension {
public:
    // The log is kept by reference, so it must outlive the extension. Both extensions write to the
    // same vector, which is what makes the order of calls between them visible.
    CPrefixExtension(std::string name, std::string prefix, std::vector<std::string>& log)
        : m_name(std::move(name)), m_prefix(std::move(prefix)), m_log(log)
    {
    }
    bool HandleGet(IWebServerExtContext* pContext, const char* szUrl, bool) override
    {
        // Logged before the prefix is checked, so a declined call leaves an entry too.
        m_log.push_back(m_name + " get " + szUrl);
        // With 0 as the last position, rfind can match only at the start: "/b1" against "/a" gives
        // npos, not 0, and the request is declined.
        if (std::string(szUrl).rfind(m_prefix, 0) != 0)
            return false;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        pContext->Send(reply.data(), static_cast<int>(reply.size()));
        return true;
    }
    // Takes or declines without sending anything, so only GETs that were taken leave bytes on the
    // connection.
    bool HandlePost(IWebServerExtContext*, const char* szUrl, const uint8_t*, int64_t) override
    {
        m_log.push_back(m_name + " post " + szUrl);
        return std::string(szUrl).rfind(m_prefix, 0) == 0;
    }
    bool AcceptLargeContent(IWebServerExtContext*, const char* szUrl, int64_t) override
    {
        m_log.push_back(m_name + " large " + szUrl);
        return std::string(szUrl).rfind(m_prefix, 0) == 0;
    }
    // Keeps the pointers in the order they come back, so a test can see which extension got which
    // value and that none came twice.
    void ReleaseConnectionData(void* pData) override { released.push_back(pData); }
    void HandleWritable(IWebServerExtContext*) override { m_log.push_back(m_name + " writable"); }

    std::vector<void*> released;

private:
    std::string m_name;
    std::string m_prefix;
    std::vector<std::string>& m_log;
};

class WebServerExtensions : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_link->StartTcpClientProtocol(&m_relay, &m_connection, true, "", "127.0.0.5", 4000, false, &m_logger,
                                       nullptr, ConnectionFormatUnknown, false);
    }
    void TearDown() override
    {
        // The context goes first, while the link it belongs to is still intact.
        m_map.RemoveExtensionContext(m_link.get());
        m_link->ReleaseResources();
        m_relay.AbortSchedulers();
    }
    // Ordered by identity, as the registry orders them.
    void RegisterBoth()
    {
        // The first extension is registered twice. The duplicate must not count: a full round
        // later logs E0 once, not twice.
        m_map.RegisterExtension(m_pFirst);
        m_map.RegisterExtension(m_pSecond);
        m_map.RegisterExtension(m_pFirst);
    }
    // Returns the log and leaves it empty, so each expectation covers only the calls since the one
    // before.
    std::vector<std::string> TakeLog() { return std::exchange(m_log, {}); }

    // Declared before the extensions, which bind a reference to it when they are constructed.
    std::vector<std::string> m_log;
    // Elements of one array have ascending addresses, so E0 comes before E1 in a registry ordered
    // by identity, on every run.
    CPrefixExtension m_extensions[2] = {{"E0", "/a", m_log}, {"E1", "/b", m_log}};
    CPrefixExtension* m_pFirst = &m_extensions[0];
    CPrefixExtension* m_pSecond = &m_extensions[1];
    // Declared after the extensions, so it is destroyed before the objects whose pointers it was
    // given.
    CWebServerExtContextsMap m_map;
    CFakeWebRelay m_relay;
    CCapturingXMLLogger m_logger{3};
    CMemoryConnection m_connection;
    LinkPtr m_link = NewLink();
};

}  // namespace

TEST_F(WebServerExtensions, TheServingExtensionIsAskedFirstThenEveryOneInOrder)
{
    RegisterBoth();
    EXPECT_TRUE(m_map.DispatchGet(m_link.get(), "/b1", true));
    // Nobody serves the link yet, so the round starts at E0, which declines "/b1", and ends with
    // E1, which takes it.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"E0 get /b1", "E1 get /b1"}));
    // E1 served last: asked first, and it takes this one too.
    EXPECT_TRUE(m_map.DispatchGet(m_link.get(), "/b2", true));
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"E1 get /b2"}));
    // It declines: the others are asked, it too in its turn, and E0 takes it.
    EXPECT_TRUE(m_map.DispatchPost(m_link.get(), "/a1", nullptr, 0));
    // E1 is asked as the serving extension, then the round starts from E0. E0 takes the request,
    // so the round never gets to E1 again.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"E1 post /a1", "E0 post /a1"}));
    m_map.NotifyWritable(m_link.get());
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"E0 writable"}));
    // Nobody takes it: nobody serves the link.
    EXPECT_FALSE(m_map.DispatchAcceptLargeContent(m_link.get(), "/c", 5000));
    // E0 took the POST, so it is asked first, and once more in the full round before E1: three
    // entries for two extensions.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"E0 large /c", "E0 large /c", "E1 large /c"}));
    m_map.NotifyWritable(m_link.get());
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{}));
    // One reply each for "/b1" and "/b2", both from E1. The POST and the large-content question
    // added nothing.
    EXPECT_EQ(m_connection.TakeOutput(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(WebServerExtensions, DataSlotsAreOnePerExtensionAndLinkAndGoBackWithTheLink)
{
    static int s_first = 1;
    static int s_second = 2;
    RegisterBoth();
    {
        // Lives in its own block, so that the values can be checked once before and once after the
        // link is destroyed.
        auto other = NewLink();
        m_map.DispatchGet(other.get(), "/a", true);
        IWebServerExtContext* pOnA = m_map.GetExtensionContext(other.get());
        // GetHandlerData names no extension: it gives the slot of the one now serving the link,
        // here E0 because it took "/a".
        void** ppFirst = pOnA->GetHandlerData();
        ASSERT_NE(ppFirst, nullptr);
        EXPECT_EQ(*ppFirst, nullptr);
        *ppFirst = &s_first;
        EXPECT_EQ(pOnA->GetHandlerData(), ppFirst);
        // E0 declines "/b" and E1 takes it, so the same context now hands out E1's slot.
        m_map.DispatchGet(other.get(), "/b", true);
        void** ppSecond = pOnA->GetHandlerData();
        EXPECT_NE(ppSecond, ppFirst);
        *ppSecond = &s_second;
        m_map.DispatchGet(other.get(), "/a", true);
        EXPECT_EQ(pOnA->GetHandlerData(), ppFirst);
        // Another link has slots of its own.
        m_map.DispatchGet(m_link.get(), "/a", true);
        // This slot is never filled and its link is still alive at the end, so it adds nothing to
        // the released list.
        EXPECT_NE(m_map.GetExtensionContext(m_link.get())->GetHandlerData(), ppFirst);
        m_map.RemoveExtensionContext(other.get());
        // Removing the context alone returns no values; they stay with the link until it is
        // destroyed.
        EXPECT_TRUE(m_pFirst->released.empty());
    }
    // The link is gone: each extension has its value back.
    EXPECT_EQ(m_pFirst->released, (std::vector<void*>{&s_first}));
    // Each value goes back to the extension that stored it, exactly once.
    EXPECT_EQ(m_pSecond->released, (std::vector<void*>{&s_second}));
}

TEST_F(WebServerExtensions, AWritableEventOnALinkNeverDispatchedMakesNoContext)
{
    RegisterBoth();
    m_map.NotifyWritable(m_link.get());
    EXPECT_EQ(m_map.GetContextCount(), 0);
    // No context was made, so the link's count is still the one reference held by the fixture.
    EXPECT_EQ(RefCount(m_link.get()), 1);
    EXPECT_TRUE(TakeLog().empty());
    // Neither prefix matches "/zzz", but being dispatched is enough to give the link a context.
    m_map.DispatchGet(m_link.get(), "/zzz", true);
    EXPECT_EQ(m_map.GetContextCount(), 1);
    m_map.RemoveExtensionContext(m_link.get());
    EXPECT_EQ(m_map.GetContextCount(), 0);
    // With the context removed, the fixture's reference is again the only one.
    EXPECT_EQ(RefCount(m_link.get()), 1);
}

TEST_F(WebServerExtensions, AnExtensionReadsTheRequestOfItsLink)
{
    // Asking for the context creates it, even though nothing has been dispatched on this link.
    IWebServerExtContext* pExt = m_map.GetExtensionContext(m_link.get());
    // No request record yet.
    EXPECT_EQ(pExt->GetHost(), nullptr);
    EXPECT_EQ(pExt->GetCookie(), nullptr);
    uint64_t qwStart = 0;
    uint64_t qwLength = 0;
    EXPECT_FALSE(pExt->GetRange(qwStart, qwLength));
    EXPECT_EQ(pExt->GetFreeWriteQueueSpace(), m_connection.GetAvailableWriteQueueLength());
    m_link->SetConnectionNumber(17);
    EXPECT_EQ(pExt->GetConnectionId(), 17);
    class CReadingRelay : public CFakeWebRelay {
    public:
        explicit CReadingRelay(CWebServerExtContextsMap& map) : m_map(map) {}
        bool HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody) override
        {
            IWebServerExtContext* p = m_map.GetExtensionContext(pContext);
            uint64_t qwStart = 0;
            uint64_t qwLength = 0;
            // Runs inside the request callback and copies the values into a string that outlives
            // it. A std::string cannot be built from a null pointer, so the request below must
            // carry all three headers.
            seen = std::string(p->GetHost()) + "|" + p->GetCookie() + "|" + p->GetAuthorization() + "|" +
                   (p->GetRange(qwStart, qwLength) ? std::to_string(qwStart) + "+" + std::to_string(qwLength) : "");
            return CFakeWebRelay::HandleHttpGet(pContext, szUrl, bSendBody);
        }
        CWebServerExtContextsMap& m_map;
        std::string seen;
    } relay(m_map);
    CMemoryConnection connection;
    auto link = NewLink();
    link->StartTcpClientProtocol(&relay, &connection, true, "", "127.0.0.5", 4000, false, &m_logger, nullptr,
                                 ConnectionFormatUnknown, false);
    // Both ends of a byte range are inclusive: 10-19 starts at 10 and has 19 - 10 + 1 = 10 bytes,
    // hence "10+10" below.
    connection.AddInput("GET /f HTTP/1.1\r\nHost: h:1\r\nCookie: usid=x\r\nAuthorization: Basic y\r\n"
                        "Range: bytes=10-19\r\n\r\n");
    {
        // DetectProtocol is called with the link's main lock held, here and in the other tests.
        CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
        link->DetectProtocol();
    }
    EXPECT_EQ(relay.seen, "h:1|usid=x|Basic y|10+10");
    // The map belongs to the fixture and outlives this local link, so its context is removed by
    // hand.
    m_map.RemoveExtensionContext(link.get());
    link->ReleaseResources();
    relay.AbortSchedulers();
}

TEST_F(WebServerExtensions, WithoutExtensionsTheBuiltInPagesAnswer)
{
    EXPECT_FALSE(m_map.DispatchGet(m_link.get(), "/a", true));
    // With nobody registered, the dispatch fails without even making a context.
    EXPECT_EQ(m_map.GetContextCount(), 0);
    // Through the fake relay core, which asks its own registry first.
    m_connection.AddInput("GET /page HTTP/1.1\r\n\r\nPOST /up HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" +
                          std::string(5000, 'p'));
    // Both requests are already queued; each pass takes the lock afresh.
    for (int i = 0; i < 2; ++i) {
        CMutualExclusionLock lock(m_link->MainLock(), kInfiniteWait);
        m_link->DetectProtocol();
    }
    const std::string output = m_connection.TakeOutput();
    EXPECT_NE(output.find("Hello from the fake relay"), std::string::npos) << output;
    // No extension accepts the 5000-byte body, so the POST is refused.
    EXPECT_NE(output.find("HTTP/1.1 413 content too large"), std::string::npos) << output;
    EXPECT_EQ(m_relay.Extensions().GetContextCount(), 0);
}
