/*
 * Lets a test play the push service by hand, without sockets. Scripted text is queued as input on
 * a memory connection, and RaiseEvent then tells the connections object to read it, within the
 * same call. What the client writes stays in that connection until it is taken, and GcmTexts cuts
 * the JSON out of it. The connected event has to come before the first input. The provider owns
 * the connections and hands out plain pointers, so it must outlive the client that uses them.
 */
#pragma once
// Fakes for the push messaging tests: the relay core's two push callbacks,
// a connections provider of in-memory connections, the push service's side
// of the stream as scripted text, and a fixture with one application whose
// client is brought to Ready over memory.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/json/JSONObject.h"
#include "core/xml/XMLDocument.h"
#include "messaging/push/FCMAppCallback.h"
#include "messaging/push/FCMConnections.h"
#include "messaging/push/FCMDevice.h"
#include "messaging/push/FCMDevicesCallback.h"
#include "net/NetworkConnectionsProvider.h"
#include "testing/MemoryConnection.h"

// What the push service sends.
namespace push_script {
// The stream element stays open on purpose: the features and stanzas that follow are its children.
inline const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='fcm.test' version='1.0'>";
inline const std::string kSaslFeatures =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
    "</mechanisms></stream:features>";
inline const std::string kSuccess = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
// Takes the place of kSuccess in a script where the login is refused; ToReady does not use it.
inline const std::string kFailure =
    "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>";
inline const std::string kBindFeatures =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
inline const std::string kBound =
    "<iq type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>1@fcm.test/r</jid></bind></iq>";
// Everything up to Ready.
inline std::string ToReady()
{
    // The header comes twice because XMPP starts a new stream after a successful SASL login; the
    // bind feature belongs to the second stream.
    return kHeader + kSaslFeatures + kSuccess + kHeader + kBindFeatures + kBound;
}
// A message stanza carrying the JSON text (escaped as servers escape it).
inline std::string Message(const std::string& json)
{
    // Each input character is replaced once, so the & of an added entity is not escaped again:
    // {"a":"<"} becomes {&quot;a&quot;:&quot;&lt;&quot;}. A > may stand in XML text and is left as
    // it is.
    std::string escaped;
    for (char c : json) {
        if (c == '<')
            escaped += "&lt;";
        else if (c == '&')
            escaped += "&amp;";
        else if (c == '"')
            escaped += "&quot;";
        else
            escaped += c;
    }
    return "<message><gcm xmlns='google:mobile:data'>" + escaped + "</gcm></message>";
}
} // namespace push_script

// Turns each call into one line, such as "app nack-me" for an unreachable device, so tests can
// compare whole lists.
class CFakeFCMAppCallback : public IFCMAppCallback {
public:
    void OnFcmMessageFromDevice(const std::string& application, const std::string& token,
                              const CJSONObject& data) override
    {
        // The text is made before the lock is taken, so the lock covers only the change to the
        // list.
        std::string text;
        data.ToUTF8Text(text);
        std::lock_guard<std::mutex> lock(m_mutex);
        upstream.push_back(application + " " + token + " " + text);
    }
    void OnFcmDeviceUnreachable(const std::string& application, const std::string& token) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        failures.push_back(application + " " + token);
    }
    // Copies: the calls come on polling threads.
    std::vector<std::string> Upstream()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return upstream;
    }
    std::vector<std::string> Failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return failures;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> upstream;
    std::vector<std::string> failures;
};

// The list is public and has no lock, so it suits only calls made on the thread that reads it.
class CFakeFCMDevicesCallback : public IFCMDevicesCallback {
public:
    void OnFcmDeviceRemoved(int32_t iDeviceID, const std::string& reason) override
    {
        removed.push_back(std::to_string(iDeviceID) + " " + reason);
    }
    std::vector<std::string> removed;
};

// An in-memory connection whose reconnect can be scripted.
class CPushMemoryConnection : public CMemoryConnection {
public:
    // Counts the attempt and returns the scripted result. Only RECONNECT_STARTED also marks the
    // connection as connected; other results leave its state alone.
    int Reconnect() override
    {
        ++m_iReconnects;
        if (m_iReconnectResult == RECONNECT_STARTED)
            SetState(CONNECTION_STATE_CONNECTED);
        return m_iReconnectResult;
    }
    // Atomic, so a test can read the count while attempts are made on another thread. The result
    // below is a plain int, to be set before any attempt.
    std::atomic<int> m_iReconnects{0};
    int m_iReconnectResult = RECONNECT_STARTED;
};

// Hands out in-memory connections and keeps them for the test.
class CPushTestProvider : public INetworkConnectionsProvider {
public:
    // The provider keeps ownership and returns a plain pointer. Each connection is its own heap
    // object, so earlier pointers stay valid when the vector grows. With m_bFail set nothing is
    // created and the caller gets null.
    IInternetConnection* CreateReliableConnection() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bFail)
            return nullptr;
        m_connections.push_back(std::make_unique<CPushMemoryConnection>());
        return m_connections.back().get();
    }
    // The push client needs only reliable connections, so this and the other creating calls return
    // null.
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreatePacketsReceiver(const wchar_t*, const char*, int*, bool, IPacketParser*) override
    {
        return nullptr;
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetLogger(ITextLogger*) override {}
    int GetProviderStatus() override { return 3; }
    bool IsProviderAvailable() override { return true; }
    int GetTransportFlags() override { return 0; }
    int FindLocalIPAddresses() override { return 0; }
    bool IsLocalAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int GetDNSServerAddresses(const wchar_t*, const char*, std::vector<std::string>*) override { return 0; }
    int GetDefaultInterfaceType() override { return 0; }

    // The index is the order of creation; one past the end gives null, which callers must check
    // before use.
    CPushMemoryConnection* Connection(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_connections.size() ? m_connections[i].get() : nullptr;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.size();
    }
    bool m_bFail = false;

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<CPushMemoryConnection>> m_connections;
};

// The secure layer left out: the stream runs on the memory connection.
inline FCMSecureLayerFactory PlainLayer()
{
    // Returns the same connection it was given. The AddRef gives the returned pointer a reference
    // of its own, apart from the one the caller already has.
    return [](IInternetConnection* pTcp) {
        pTcp->AddRef();
        return pTcp;
    };
}

// Calls the owner directly, so its handling has finished when this returns. The addresses and
// ports are fixed filler; the connection and the event are what vary.
inline void RaiseEvent(IConnectionProtocolManagement* pOwner, IInternetConnection* pConnection, int iEvent)
{
    pOwner->ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", 5235, "127.0.0.1", 40000, pConnection, iEvent,
                                     nullptr);
}

// The JSON texts of the message stanzas in what the client sent.
inline std::vector<std::string> GcmTexts(const std::string& output)
{
    std::vector<std::string> texts;
    // Moving on from at + 1 finds the next stanza. One without its closing tag ends the search, so
    // half-written output is not parsed.
    for (size_t at = output.find("<message"); at != std::string::npos; at = output.find("<message", at + 1)) {
        const size_t end = output.find("</message>", at);
        if (end == std::string::npos)
            break;
        // The 10 is the length of the closing tag, which belongs to the stanza: for
        // "<message>a</message>" at is 0, end is 10 and 20 characters are taken.
        const std::string stanza = output.substr(at, end + 10 - at);
        CXMLDocument document;
        CXMLElement root = document.LoadFromText(stanza.data(), static_cast<int32_t>(stanza.size()));
        std::string json;
        // Reading through the parser undoes the XML escaping, so the result is plain JSON for
        // ParseJson.
        root.FindChildByNamespace(L"gcm", L"google:mobile:data").GetTextUTF8(json);
        texts.push_back(json);
    }
    return texts;
}

inline CJSONObject ParseJson(const std::string& text)
{
    CJSONObject object;
    object.FromUTF8Text(text.data(), text.size());
    return object;
}

inline std::string Member(const CJSONObject& object, const wchar_t* wszName)
{
    std::string value;
    object.GetMemberUTF8(wszName, value);
    return value;
}

// No AddRef is made here, so whoever receives the device has to take the reference.
inline CFCMDevice* NewPushDevice(int32_t iDeviceID, const std::string& application, const std::string& token)
{
    CFCMDevice* pDevice = new AutoDeleteThreadObjectImpl<CFCMDevice>();
    pDevice->SetDeviceID(iDeviceID);
    pDevice->SetApplicationName(application);
    pDevice->SetToken(token);
    return pDevice;
}

// Application "app" (sender 1234) connected over memory and in Ready.
class CPushServiceFixture {
public:
    // With bReady false it stops after the connected event, before the service has said anything,
    // so a test can feed its own login script.
    explicit CPushServiceFixture(bool bReady = true)
    {
        connections.SetCallback(&callback);
        SFCMServiceSettings settings;
        settings.endpointHost = "127.0.0.1";
        settings.senderDomain = "fcm.test";
        connections.SetServiceSettings(settings);
        // Has to be set before Connect, so that the stream runs on the memory connection from the
        // start.
        connections.SetSecureLayerFactory(PlainLayer());
        connections.AddApplication("app", 1234, "server-key");
        connections.Connect(&provider, "app");
        // Connect must have asked the provider for a connection by now, because Link() is null
        // until then.
        RaiseEvent(&connections, Link(), CONNECTION_EVENT_CONNECTED);
        if (bReady)
            Feed(push_script::ToReady());
        // Throws away what the client wrote during the login, so a test sees only what it causes
        // itself.
        Link()->TakeOutput();
    }
    CPushMemoryConnection* Link(size_t i = 0) { return provider.Connection(i); }
    void Feed(const std::string& text, size_t i = 0)
    {
        // The input is queued first, as the event makes the client read at once. Link(i) must
        // exist.
        Link(i)->AddInput(text);
        RaiseEvent(&connections, Link(i), CONNECTION_EVENT_READABLE);
    }
    // Takes the output away, so each call gives only the messages written since the last one.
    std::vector<std::string> SentJson(size_t i = 0) { return GcmTexts(Link(i)->TakeOutput()); }

    CFakeFCMAppCallback callback;
    CPushTestProvider provider;
    // Declared last and so destroyed first, while the provider and the callback it points to still
    // exist.
    CFCMConnections connections;
};
