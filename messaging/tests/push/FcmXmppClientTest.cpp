// The push service's XMPP client over an in-memory connection: the stream's
// tag structure, the log-in, the output queue, acknowledgements, failures
// and reconnection.
#include <gtest/gtest.h>

#include "core/text/Base64.h"
#include "messaging/push/FCMXMPPClient.h"
#include "messaging/push/XMPPStreamScanner.h"
#include "messaging/tests/PushTestSupport.h"
#include "testing/CapturingXMLLogger.h"

namespace {

using namespace push_script;

// Results of a stream fed to the scanner one ">" at a time.
std::vector<std::string> Scan(const std::string& stream)
{
    // One scanner serves the whole stream, because the set of open tags has to survive from one
    // call to the next.
    CXMPPStreamScanner scanner;
    std::vector<std::string> results;
    for (char c : stream) {
        scanner.Text() += c;
        // A tag can end only at '>', so the scanner is asked there and nowhere else. Whether this
        // one really ends a tag is its decision.
        if (c != '>')
            continue;
        std::string name, open;
        const EXMPPScanResult result = scanner.OnTagEnd(name, open);
        switch (result) {
        case XMPPScanHeader:
            results.push_back("header " + name);
            // The scanner leaves its text in place after a result; the caller has to clear it, or
            // the next stanza would start with the old one.
            scanner.ClearText();
            break;
        case XMPPScanStanza:
            // The text is read before it is cleared. It holds everything since the last clear,
            // including blanks between stanzas.
            results.push_back("stanza " + name + " " + scanner.Text());
            scanner.ClearText();
            break;
        case XMPPScanTail:
            results.push_back("tail");
            scanner.ClearText();
            break;
        // An inner tag or a '>' inside data: the text is kept, as the stanza is still growing.
        case XMPPScanMore:
            break;
        default:
            // An error ends the scan, so it is always the last entry. It carries the result's
            // number, the tag's name and the open tag it clashed with.
            results.push_back("error " + std::to_string(result) + " " + name + " " + open);
            return results;
        }
    }
    return results;
}

// One client of application "app" (sender 1234) on a memory connection,
// its own event owner.
class CClientBench {
public:
    // Everything is configured before Connect. The bench plays the event thread itself: nothing
    // happens on the connection until a test raises an event.
    explicit CClientBench(IXMLLogger* pLogger = nullptr)
    {
        pClient = new AutoDeleteThreadObjectImpl<CFCMXMPPClient>();
        // The bench's own reference, given back by Release in the destructor; the object is never
        // deleted directly.
        pClient->AddRef();
        pClient->SetApplication("app", 1234, "server-key");
        pClient->SetCallback(&callback);
        pClient->SetLogger(pLogger);
        SFCMServiceSettings settings;
        settings.endpointHost = "127.0.52.1";
        settings.senderDomain = "fcm.test";
        pClient->SetServiceSettings(settings);
        pClient->SetSecureLayerFactory(PlainLayer());
    }
    ~CClientBench()
    {
        // Close comes while the callback and the provider still exist, since members are destroyed
        // only after this body.
        pClient->Close();
        pClient->Release();
    }
    // Connect only begins the connection; the connected event, raised here by hand, lets the
    // client send its stream header. When Connect fails no event is raised.
    bool Start()
    {
        if (!pClient->Connect(&provider))
            return false;
        Event(CONNECTION_EVENT_CONNECTED);
        return true;
    }
    void Event(int iEvent) { RaiseEvent(pClient, Link(), iEvent); }
    // All the text arrives under a single readable event, so a test can put several stanzas in one
    // read.
    void Feed(const std::string& text)
    {
        Link()->AddInput(text);
        Event(CONNECTION_EVENT_READABLE);
    }
    // The newest connection, so at least one must have been made: call Start before Event, Feed or
    // Output.
    CPushMemoryConnection* Link() { return provider.Connection(provider.Count() - 1); }
    // Taking the output also empties it, so each call returns only what was sent since the one
    // before. Tests call it to discard the log-in traffic.
    std::string Output() { return Link()->TakeOutput(); }

    CFakeFCMAppCallback callback;
    CPushTestProvider provider;
    CFCMXMPPClient* pClient;
};

// The extra members must bring their own leading comma. An empty type leaves "message_type" out
// altogether, which is how a message from a device looks.
std::string Json(const std::string& from, const std::string& type, const std::string& more = "")
{
    std::string json = "{\"from\":\"" + from + "\"";
    if (!type.empty())
        json += ",\"message_type\":\"" + type + "\"";
    return json + more + "}";
}

} // namespace

TEST(FcmXmppScanner, FindsHeaderStanzasAndTail)
{
    // The blank before <message> belongs to no tag and stays in the next stanza's text, hence the
    // two blanks in the fourth result. The self-closed <x/> must not count as left open.
    const std::string stream = kHeader + kSaslFeatures + kSuccess + " <message a='1'><x/>t</message></stream:stream>";
    const std::vector<std::string> results = Scan(stream);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], "header stream:stream");
    EXPECT_EQ(results[1], "stanza stream:features " + kSaslFeatures);
    EXPECT_EQ(results[2], "stanza success " + kSuccess);
    EXPECT_EQ(results[3], "stanza message  <message a='1'><x/>t</message>");
    EXPECT_EQ(results[4], "tail");
}

TEST(FcmXmppScanner, GreaterThanInTextOrAttributesIsNotATag)
{
    // Three '>' that end no tag: in an attribute value, in a JSON string and alone in the text.
    // The stanza is sent twice to show that the first leaves no state behind.
    const std::string stanza = "<message b='x>y'><gcm>{\"a\":\"1>0\"} > </gcm></message>";
    const std::vector<std::string> results = Scan(kHeader + stanza + stanza);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1], "stanza message " + stanza);
    EXPECT_EQ(results[2], "stanza message " + stanza);
}

// Text without a tag gives two empty names, hence the trailing blanks. A closing tag with nothing
// open names only itself, and a mismatched one names both: a was closed while b was open. The
// numbers are enumerator values, so reordering EXMPPScanResult breaks these strings.
TEST(FcmXmppScanner, BrokenStructures)
{
    EXPECT_EQ(Scan("abc>"), (std::vector<std::string>{"error 4  "}));
    EXPECT_EQ(Scan("</a>"), (std::vector<std::string>{"error 5 a "}));
    EXPECT_EQ(Scan(kHeader + "<a><b></a>").back(), "error 6 a b");
}

TEST(FcmXmppClient, ReachesReadyThroughXmlDeclarationsAtEverySplit)
{
    const std::string script = ToReady() + Message(Json("dev", "", ",\"category\":\"c\",\"message_id\":\"m9\","
                                                                   "\"data\":{\"k\":\"v>w\"}"));
    // Both ends are included: at k = 0 and k = size one of the two reads is empty and the other
    // brings the whole script. Each split gets a new client.
    for (size_t k = 0; k <= script.size(); ++k) {
        SCOPED_TRACE(k);
        CClientBench bench;
        ASSERT_TRUE(bench.Start());
        bench.Link()->AddInput(script.substr(0, k));
        bench.Event(CONNECTION_EVENT_READABLE);
        bench.Link()->AddInput(script.substr(k));
        bench.Event(CONNECTION_EVENT_READABLE);
        ASSERT_EQ(bench.pClient->GetState(), FCMClientReady);
        // The data reaches the callback serialised anew, with the '>' inside the string intact.
        ASSERT_EQ(bench.callback.Upstream(), (std::vector<std::string>{"app dev { \"k\":\"v>w\" }"}));
        const std::vector<std::string> sent = GcmTexts(bench.Output());
        // Exactly one acknowledgement wherever the cut falls, repeating the message's id and
        // addressed to its sender.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], "{ \"message_id\":\"m9\", \"message_type\":\"ack\", \"to\":\"dev\" }");
    }
}

TEST(FcmXmppClient, SendsTheHeaderCredentialsAndBindRequest)
{
    CCapturingXMLLogger log(0);
    CClientBench bench(&log);
    ASSERT_TRUE(bench.Start());
    EXPECT_EQ(bench.Link()->GetLastConnectHost(), "127.0.52.1");
    EXPECT_EQ(bench.Link()->GetLastConnectPort(), 5235);
    const std::string header =
        "<stream:stream to=\"fcm.test\" version=\"1.0\" xmlns=\"jabber:client\" "
        "xmlns:stream=\"http://etherx.jabber.org/streams\">";
    EXPECT_EQ(bench.Output(), header);
    bench.Feed(kHeader + kSaslFeatures);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientAuthenticating);
    const std::string auth = bench.Output();
    // The PLAIN form: an empty identity, NUL, the user, NUL, the key, so 1 + 13 + 1 + 10 = 25
    // bytes. The length is given because the NULs would end the string early, and the literal is
    // split because "\0" followed by 1234 would be read as the octal escape \012.
    const std::string credentials = std::string("\0" "1234@fcm.test\0server-key", 25);
    // 25 bytes become 36 characters of Base64; the zeroed rest of the buffer terminates them.
    char encoded[64] = {};
    Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), encoded, sizeof(encoded));
    EXPECT_EQ(auth, std::string("<auth mechanism=\"PLAIN\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">") + encoded +
                        "</auth>");
    bench.Feed(kSuccess);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientAuthenticated);
    // XMPP restarts the stream after a successful log-in, so the client sends its header again and
    // the server answers with a new one.
    EXPECT_EQ(bench.Output(), header);
    bench.Feed(kHeader + kBindFeatures);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientBind);
    EXPECT_EQ(bench.Output(), "<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>");
    bench.Feed(kBound);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientReady);
    // Neither the key nor its encoding, nor any stanza text, reaches the log.
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("server-key"), std::string::npos) << line;
        EXPECT_EQ(line.find(encoded), std::string::npos) << line;
        EXPECT_EQ(line.find("1@fcm.test/r"), std::string::npos) << line;
    }
    // The two feature lists, the success and the bind result; stream headers are not counted as
    // stanzas.
    EXPECT_EQ(log.Count("FCM XMPP XML Message"), 4);
    EXPECT_EQ(log.Count("Sending authentication reply"), 1);
}

TEST(FcmXmppClient, RefusedCredentialsStop)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    // The rest of a successful log-in follows the refusal in the same read, and must not move the
    // client out of the failure state.
    bench.Feed(kHeader + kSaslFeatures + kFailure + kHeader + kBindFeatures);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientAuthenticationFailure);
}

TEST(FcmXmppClient, QueuedMessagesGoOutAtReadyNumberedInOrderAndTheTwentyFirstIsRefused)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    CJSONObject data;
    for (int i = 1; i <= 20; ++i) {
        // One object is changed and reused for all twenty. The check of n below therefore proves
        // that a queued message keeps the data as it was at the call.
        data.SetMemberInt(L"n", i);
        EXPECT_TRUE(bench.pClient->EnqueueDownstreamMessage("tok" + std::to_string(i), nullptr, &data));
    }
    // Before Ready the queue takes twenty messages and reports the next as not accepted.
    EXPECT_FALSE(bench.pClient->EnqueueDownstreamMessage("tok21", nullptr, &data));
    bench.Output();
    bench.Feed(ToReady());
    const std::vector<std::string> sent = GcmTexts(bench.Output());
    ASSERT_EQ(sent.size(), 20u);
    std::string prefix;
    prefix.assign(bench.pClient->GetMessageIdPrefix().begin(), bench.pClient->GetMessageIdPrefix().end());
    ASSERT_EQ(prefix.size(), 19u);
    EXPECT_EQ(prefix.substr(0, 2), "0x");
    for (int i = 1; i <= 20; ++i) {
        const CJSONObject message = ParseJson(sent[i - 1]);
        // Numbers start at 1 and follow the order of the calls, not the order of any reply.
        EXPECT_EQ(Member(message, L"message_id"), prefix + std::to_string(i));
        EXPECT_EQ(Member(message, L"to"), "tok" + std::to_string(i));
        int n = 0;
        message.GetMember(L"data").GetMemberInt(L"n", n);
        EXPECT_EQ(n, i);
        // A null notification leaves the member out.
        EXPECT_EQ(message.GetMember(L"notification").GetValue(), nullptr);
    }
    // In Ready a message goes out at once; an empty object is left out.
    CJSONObject empty;
    empty.SetMemberInt(L"x", 1);
    empty.SetMember(L"x", CJSONObject());
    EXPECT_TRUE(bench.pClient->EnqueueDownstreamMessage("now", &empty, &data));
    const std::vector<std::string> now = GcmTexts(bench.Output());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].find("notification"), std::string::npos);
    // 21 and not 22: the refused message used up no number.
    EXPECT_EQ(Member(ParseJson(now[0]), L"message_id"), prefix + "21");
}

TEST(FcmXmppClient, ServiceMessagesByType)
{
    CClientBench bench;  // no logger: the failure is reported all the same
    ASSERT_TRUE(bench.Start());
    bench.Feed(ToReady());
    bench.Output();
    // One read with good and bad messages mixed. The control message comes last, after the text
    // that is not JSON and the ack without "from", so counting it shows that neither stopped the
    // reading.
    bench.Feed(Message(Json("t1", "ack")) + Message(Json("t1", "receipt")) + Message(Json("t1", "ack")) +
               Message(Json("t2", "nack", ",\"error\":\"BAD_REGISTRATION\"")) +
               Message(Json("t3", "", ",\"data\":{}")) + Message("{not json") + Message("{\"message_type\":\"ack\"}") +
               Message(Json("t4", "control", ",\"control_type\":\"OTHER\"")));
    SFCMClientStatus status;
    bench.pClient->GetStatus(status);
    EXPECT_EQ(status.applicationName, "app");
    EXPECT_EQ(status.stateName, "Ready");
    // Three acks were fed, but the one without "from" is not counted.
    EXPECT_EQ(status.dwAcks, 2u);
    EXPECT_EQ(status.dwReceipts, 1u);
    EXPECT_EQ(status.dwNacks, 1u);
    // An unknown control type is counted and otherwise changes nothing: the state is still Ready.
    EXPECT_EQ(status.dwControlMessages, 1u);
    EXPECT_EQ(status.dwUpstreamMessages, 0u);
    // Only the nack is reported, with the application and the token that failed.
    EXPECT_EQ(bench.callback.Failures(), (std::vector<std::string>{"app t2"}));
    // Without "category" a message is neither passed on nor acknowledged.
    EXPECT_TRUE(bench.callback.Upstream().empty());
    EXPECT_EQ(bench.Output(), "");
}

TEST(FcmXmppClient, DrainingThenALossStaysDraining)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    bench.Feed(ToReady() + Message(Json("x", "control", ",\"control_type\":\"CONNECTION_DRAINING\"")));
    EXPECT_EQ(bench.pClient->GetState(), FCMClientDraining);
    CJSONObject data;
    data.SetMemberInt(L"n", 1);
    // Accepted although the service is draining; the empty output at the end shows that it was
    // held back.
    EXPECT_TRUE(bench.pClient->EnqueueDownstreamMessage("tok", nullptr, &data));  // queued, not sent
    bench.Output();
    bench.Event(CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientDraining);
    // Unlike a loss in Ready, a loss while draining starts no reconnection.
    EXPECT_EQ(bench.Link()->m_iReconnects.load(), 0);
    EXPECT_EQ(bench.Output(), "");
}

TEST(FcmXmppClient, ALossInReadyReconnectsAndRestartsTheCounter)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    bench.Feed(ToReady());
    CJSONObject data;
    data.SetMemberInt(L"n", 1);
    bench.pClient->EnqueueDownstreamMessage("a", nullptr, &data);
    bench.pClient->EnqueueDownstreamMessage("b", nullptr, &data);
    bench.Feed(Message(Json("a", "ack")));
    const std::vector<std::string> before = GcmTexts(bench.Output());
    ASSERT_EQ(before.size(), 2u);
    // The link's state is set before the event, so that the client already finds it disconnected
    // when it handles the loss.
    bench.Link()->SetState(CONNECTION_STATE_DISCONNECTED);
    bench.Event(CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(bench.Link()->m_iReconnects.load(), 1);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientConnecting);
    SFCMClientStatus status;
    bench.pClient->GetStatus(status);
    // The count of reconnections survives the loss, while the acks and the message counter start
    // again from zero.
    EXPECT_EQ(status.dwReconnections, 1u);
    EXPECT_EQ(status.dwAcks, 0u);
    EXPECT_EQ(status.dwMessageCounter, 0u);
    // Half a stanza of the old stream is forgotten.
    bench.Event(CONNECTION_EVENT_CONNECTED);
    bench.Feed(ToReady());
    bench.pClient->EnqueueDownstreamMessage("c", nullptr, &data);
    const std::vector<std::string> after = GcmTexts(bench.Output());
    ASSERT_EQ(after.size(), 1u);
    // The prefix is kept and the counter restarts, so ids repeat: "a" and "b" had the prefix with
    // 1 and 2, and "c" has it with 1 again.
    EXPECT_EQ(Member(ParseJson(after[0]), L"message_id"), Member(ParseJson(before[0]), L"message_id"));
    // A reconnection that cannot start leaves the client disconnected.
    bench.Link()->m_iReconnectResult = RECONNECT_IMPOSSIBLE;
    bench.Event(CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(bench.pClient->GetState(), FCMClientDisconnected);
}

TEST(FcmXmppClient, ABrokenStreamIsClosedAndTheStateKept)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    bench.Feed(ToReady());
    bench.Output();
    // </message> arrives while <gcm> is open, the same mismatch that the scanner reports as error
    // 6.
    bench.Feed("<message><gcm></message>");
    EXPECT_EQ(bench.Output(), "</stream:stream>");
    EXPECT_EQ(bench.Link()->GetDisconnectCount(), 1);
    // The state alone does not reveal a broken stream; it still reads Ready after the disconnect.
    EXPECT_EQ(bench.pClient->GetState(), FCMClientReady);
    // Nothing more is read from it.
    bench.Feed(Message(Json("a", "nack")));
    EXPECT_TRUE(bench.callback.Failures().empty());
}

TEST(FcmXmppClient, OversizedStanzaClosesTheStream)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    bench.Feed(ToReady());
    bench.Output();
    // The filler alone is as long as the limit, so the tags around it push the stanza over.
    bench.Feed("<message><gcm>" + std::string(CFCMXMPPClient::kMaxStanzaText, 'x') + "</gcm></message>");
    EXPECT_EQ(bench.Link()->GetDisconnectCount(), 1);
}

TEST(FcmXmppClient, ConnectFailuresLeaveStateInvalid)
{
    CPushMemoryConnection refusing;  // outlives the client
    CClientBench bench;
    bench.provider.m_bFail = true;
    // Connect is called directly, because the provider makes no connection here and Start's event
    // would have no link to go to.
    EXPECT_FALSE(bench.pClient->Connect(&bench.provider));
    EXPECT_EQ(bench.pClient->GetState(), FCMClientInvalid);
    bench.provider.m_bFail = false;
    // A connection whose start fails at once.
    refusing.SetConnectAnswer(false, CONNECTION_STATE_DISCONNECTED);
    // The layer ignores the provider's connection and hands out the refusing one. It adds a
    // reference for the receiver, as the object itself lives on the stack.
    bench.pClient->SetSecureLayerFactory([&refusing](IInternetConnection*) {
        refusing.AddRef();
        return static_cast<IInternetConnection*>(&refusing);
    });
    EXPECT_FALSE(bench.pClient->Connect(&bench.provider));
    EXPECT_EQ(bench.pClient->GetState(), FCMClientInvalid);
    // The start was tried once and not repeated.
    EXPECT_EQ(refusing.GetConnectCount(), 1);
}

TEST(FcmXmppClient, CloseEndsTheStreamAndIgnoresLaterEvents)
{
    CClientBench bench;
    ASSERT_TRUE(bench.Start());
    bench.Feed(ToReady());
    bench.Output();
    // The bench's destructor calls Close a second time, so it has to tolerate repeated calls.
    bench.pClient->Close();
    EXPECT_EQ(bench.pClient->GetState(), FCMClientClosing);
    EXPECT_EQ(bench.Output(), "</stream:stream>");
    bench.Feed(Message(Json("a", "nack")));
    // In Ready this event would reconnect; after Close neither it nor the nack before it has any
    // effect.
    bench.Event(CONNECTION_EVENT_CLOSED);
    EXPECT_TRUE(bench.callback.Failures().empty());
    EXPECT_EQ(bench.Link()->m_iReconnects.load(), 0);
}
