// The push application connections with two applications over memory.
#include <gtest/gtest.h>

#include "messaging/tests/PushTestSupport.h"
#include <stdlib.h>

#include "testing/CapturingXMLLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// Two applications share one connections object and one provider of in-memory links. Tests play
// the server by adding input to a link and raising its event, then read what the client wrote.
class PushConnectionsTest : public ::testing::Test {
protected:
    PushConnectionsTest()
    {
        connections.SetCallback(&callback);
        connections.SetLogger(&log);
        SFCMServiceSettings settings;
        settings.endpointHost = "127.0.52.9";
        settings.senderDomain = "fcm.test";
        connections.SetServiceSettings(settings);
        connections.SetSecureLayerFactory(PlainLayer());
        connections.AddApplication("alpha", 11, "key-a");
        connections.AddApplication("beta", 22, "key-b");
        // The name is already taken, so this record has no effect and alpha keeps sender 11 and
        // its first key.
        connections.AddApplication("alpha", 33, "key-ignored");
    }
    // Brings a client through its login. The index follows the order in which connections were
    // opened, so Connect must have been called for it before.
    void Ready(size_t i)
    {
        RaiseEvent(&connections, provider.Connection(i), CONNECTION_EVENT_CONNECTED);
        provider.Connection(i)->AddInput(push_script::ToReady());
        RaiseEvent(&connections, provider.Connection(i), CONNECTION_EVENT_READABLE);
        // The login output is thrown away, so a later TakeOutput returns only what the test itself
        // caused.
        provider.Connection(i)->TakeOutput();
    }

    // Members are destroyed in reverse order, so the connections go first, while the logger,
    // callback and provider they were given still exist.
    CCapturingXMLLogger log{0};
    CFakeFCMAppCallback callback;
    CPushTestProvider provider;
    CFCMConnections connections;
};

} // namespace

TEST_F(PushConnectionsTest, OneClientPerApplicationAndTheFirstRecordWins)
{
    EXPECT_TRUE(connections.Connect(&provider, "alpha"));
    EXPECT_TRUE(connections.Connect(&provider, "alpha"));
    EXPECT_TRUE(connections.Connect(&provider, "beta"));
    // The second Connect for alpha succeeds without opening anything: three calls, two
    // connections.
    EXPECT_EQ(provider.Count(), 2u);
    // With no array to fill, GetStatus returns the number of clients.
    EXPECT_EQ(connections.GetStatus(nullptr, 0), 2);
    RaiseEvent(&connections, provider.Connection(0), CONNECTION_EVENT_CONNECTED);
    // The server's script stops after the login features, which leaves alpha waiting for the
    // answer to its login. Beta has had no event at all and is still connecting.
    provider.Connection(0)->AddInput(push_script::kHeader + push_script::kSaslFeatures);
    RaiseEvent(&connections, provider.Connection(0), CONNECTION_EVENT_READABLE);
    EXPECT_NE(provider.Connection(0)->TakeOutput().find("ADExQGZjbS50ZXN0AGtleS1h"), std::string::npos)
        << "alpha logs in as 11@fcm.test with key-a";
    SFCMClientStatus status[3];
    ASSERT_EQ(connections.GetStatus(status, 3), 2);
    EXPECT_EQ(status[0].applicationName, "alpha");
    EXPECT_EQ(status[0].stateName, "Authenticating");
    EXPECT_EQ(status[1].applicationName, "beta");
    EXPECT_EQ(status[1].stateName, "Connecting");
    // With an array, the result is limited to its size: 1, although two clients exist.
    EXPECT_EQ(connections.GetStatus(status, 1), 1);
}

TEST_F(PushConnectionsTest, AnUnknownApplicationIsLoggedEveryTimeAndGetsNoClient)
{
    EXPECT_FALSE(connections.Connect(&provider, "gamma"));
    EXPECT_FALSE(connections.Connect(&provider, "gamma"));
    // A name must match as a whole; the beginning of a known name finds no record.
    EXPECT_FALSE(connections.Connect(&provider, "alph"));
    EXPECT_EQ(log.Count("Missing server parameters for FCM application"), 3);
    EXPECT_EQ(provider.Count(), 0u);
    EXPECT_EQ(connections.GetStatus(nullptr, 0), 0);
}

TEST_F(PushConnectionsTest, AStartFailureDropsTheClientAndTheNextConnectTriesAgain)
{
    provider.m_bFail = true;
    EXPECT_FALSE(connections.Connect(&provider, "alpha"));
    // A client whose start failed must not stay in the list, or the next Connect could take it for
    // a running one and open nothing.
    EXPECT_EQ(connections.GetStatus(nullptr, 0), 0);
    provider.m_bFail = false;
    EXPECT_TRUE(connections.Connect(&provider, "alpha"));
    EXPECT_EQ(connections.GetStatus(nullptr, 0), 1);
}

TEST_F(PushConnectionsTest, MessagesGoToTheirApplicationsClientUntilDisconnectAll)
{
    connections.Connect(&provider, "alpha");
    connections.Connect(&provider, "beta");
    // Both clients finish their login before anything is queued, so a message can be looked for in
    // the output at once.
    Ready(0);
    Ready(1);
    CJSONObject data;
    data.SetMemberString(L"x", "1");
    EXPECT_TRUE(connections.EnqueueDownstreamMessage("beta", "tb", nullptr, &data));
    EXPECT_FALSE(connections.EnqueueDownstreamMessage("gamma", "tg", nullptr, &data));
    // Alpha is ready too, so its empty output shows that the message was routed by application
    // name.
    EXPECT_TRUE(GcmTexts(provider.Connection(0)->TakeOutput()).empty());
    const std::vector<std::string> beta = GcmTexts(provider.Connection(1)->TakeOutput());
    ASSERT_EQ(beta.size(), 1u);
    EXPECT_EQ(Member(ParseJson(beta[0]), L"to"), "tb");
    // Events reach the client of their connection.
    provider.Connection(0)->AddInput(push_script::Message("{\"from\":\"ta\",\"message_type\":\"nack\"}"));
    RaiseEvent(&connections, provider.Connection(0), CONNECTION_EVENT_READABLE);
    // A nack is reported as a failure, with the application's name and the token from the
    // message's "from" member.
    EXPECT_EQ(callback.Failures(), (std::vector<std::string>{"alpha ta"}));

    connections.DisconnectAll();
    // Earlier output was already taken, so the end tag is all that closing writes: the stream is
    // ended properly and not just cut off.
    EXPECT_EQ(provider.Connection(0)->TakeOutput(), "</stream:stream>");
    EXPECT_EQ(connections.GetStatus(nullptr, 0), 0);
    EXPECT_FALSE(connections.EnqueueDownstreamMessage("beta", "tb", nullptr, &data));
    // A late event of a dropped client's connection goes nowhere.
    RaiseEvent(&connections, provider.Connection(1), CONNECTION_EVENT_CLOSED);
    // The closed event must not make a dropped client open its connection again.
    EXPECT_EQ(provider.Connection(1)->m_iReconnects.load(), 0);
    EXPECT_TRUE(connections.Connect(&provider, "beta"));
    // Connecting after DisconnectAll builds a new client on a third connection; the second one is
    // not used again.
    EXPECT_EQ(provider.Count(), 3u);
}

TEST(PushServiceSettings, RoundTripWithTheKeyProtectedAndAnOlderClearKeyRead)
{
    CScratchFolder folder;
    const char* szOld = getenv("XDG_CONFIG_HOME");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string old = szOld != nullptr ? szOld : "";
    // The server key is protected with a per-user key kept below this folder. The variable is set
    // before writing and stays the same until the reading is done, so both use the same key.
    setenv("XDG_CONFIG_HOME", folder.Native().c_str(), 1);
    SFCMServiceSettings settings;
    settings.endpointHost = "127.0.52.7";
    settings.senderDomain = "fcm.test";
    settings.trustAnchorFolder = "/tmp/anchors";
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Settings", L"urn:corvane:cvn");
    // The settings are written as a child element of the given root, which is why the reader is
    // handed that child and not the root.
    ASSERT_TRUE(WriteFCMServiceSettings(root, settings, {{77, "alpha", "top-secret"}}));
    std::string text;
    document.ToUTF8Text(text);
    // The saved text must not contain the key as it was given, while the reading below has to
    // return exactly that key.
    EXPECT_EQ(text.find("top-secret"), std::string::npos);
    SFCMServiceSettings read;
    std::vector<SFCMApplication> applications;
    ASSERT_TRUE(ReadFCMServiceSettings(root.FindChild(L"cvn:PushService"), read, applications));
    EXPECT_EQ(read.endpointHost, "127.0.52.7");
    EXPECT_EQ(read.senderDomain, "fcm.test");
    EXPECT_EQ(read.trustAnchorFolder, "/tmp/anchors");
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications[0].name, "alpha");
    EXPECT_EQ(applications[0].llSenderID, 77);
    EXPECT_EQ(applications[0].serverKey, "top-secret");

    // Here the key is in clear and neither endpoint nor anchor folder is named. The reader has to
    // accept the key as it stands and leave the defaults for the rest.
    const std::string older = "<cvn:PushService xmlns:cvn=\"urn:corvane:cvn\"><cvn:Application cvn:Name=\"b\" "
                              "cvn:SenderID=\"5\" cvn:Key=\"clear-key\"/></cvn:PushService>";
    CXMLDocument olderDocument;
    SFCMServiceSettings defaults;
    std::vector<SFCMApplication> olderApplications;
    ASSERT_TRUE(ReadFCMServiceSettings(olderDocument.LoadFromText(older.data(), static_cast<int32_t>(older.size())),
                                       defaults, olderApplications));
    EXPECT_EQ(defaults.endpointHost, "fcm-xmpp.googleapis.com");
    EXPECT_EQ(defaults.trustAnchorFolder, "/etc/ssl/certs");
    ASSERT_EQ(olderApplications.size(), 1u);
    EXPECT_EQ(olderApplications[0].serverKey, "clear-key");
    // An unset variable and an empty one are different things, so it is removed again if it was
    // not set before.
    if (szOld != nullptr)
        setenv("XDG_CONFIG_HOME", old.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}
