// A tiny HTTP responder made of the TCP server and connection, the
// buffered reader and the HTTP answer texts, asked by curl and by a TCP
// connection of the test provider over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/digest/URLParametersMap.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/text/http/HTMLPaging.h"
#include "core/text/http/HTTPResponse.h"
#include "core/text/http/MIMETypes.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/ConnectionsServer.h"
#include "net/InternetConnection.h"
#include "net/SocketTrafficListener.h"
#include "testing/RunTool.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// Used both to build the body and to check the size curl reports, so the two stay equal.
constexpr int kLargeBodySize = 200000;

// Answers GET and HEAD requests; every answer notes whether all its sends
// were accepted.
class CTinyHTTPResponder : public IConnectionProtocolManagement {
public:
    ~CTinyHTTPResponder() { CloseAll(); }

    // Each reader goes before its connection is disconnected, and the references are released only
    // after that, including those of connections that Forget put aside earlier. A second call
    // finds both containers empty and does nothing.
    void CloseAll()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto& [pConnection, pReader] : m_readers) {
            pReader.reset();
            pConnection->Disconnect();
            m_closed.push_back(pConnection);
        }
        m_readers.clear();
        // Released here, never inside an event of the connection itself.
        for (IInternetConnection* p : m_closed)
            p->Release();
        m_closed.clear();
    }

    // Events come from the polling thread while tests read the counters, so the whole event runs
    // under m_mutex. That mutex is not recursive, so code called from here must not take it again,
    // as Answered and Refused do.
    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                 IInternetConnection* pConnection, int iEvent, INetworkConnectionsProvider*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        switch (iEvent) {
        case CONNECTION_EVENT_CONNECTED:
            // This reference keeps the connection alive while it is a key in the maps or waits in
            // m_closed. CloseAll gives it back.
            pConnection->AddRef();
            m_readers[pConnection] = std::make_unique<CBufferedConnectionReader>(pConnection, 4096);
            break;
        case CONNECTION_EVENT_READABLE:
            Serve(pConnection);
            break;
        case CONNECTION_EVENT_CLOSED:
            Forget(pConnection);
            break;
        default:
            break;
        }
        return 0;
    }

    int Answered()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iAnswered;
    }
    int Refused()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iRefused;
    }

private:
    // Runs during an event of the connection, so it puts the pointer aside for CloseAll instead of
    // releasing it. A connection without a reader has been handled already, so a closed event
    // after Serve has given up does not add it twice, which would release it twice.
    void Forget(IInternetConnection* pConnection)
    {
        auto it = m_readers.find(pConnection);
        if (it == m_readers.end())
            return;
        m_readers.erase(it);
        m_requests.erase(pConnection);
        m_closed.push_back(pConnection);
    }

    // Answers every complete request header the reader can supply, because one readable event may
    // cover several requests.
    void Serve(IInternetConnection* pConnection)
    {
        auto it = m_readers.find(pConnection);
        if (it == m_readers.end())
            return;
        CBufferedConnectionReader& reader = *it->second;
        for (;;) {
            // The string belongs to the connection and not to this call, so it is still there when
            // a header is completed by a later event.
            std::string& request = m_requests[pConnection];
            const int iResult = reader.ReadStringEndingWith(request, "\r\n\r\n", true, 8192);
            if (iResult == READER_TEXT_NOT_YET)
                break;
            // Any other result ends the connection. Forget destroys the reader that the local
            // reference points to, so the function must return at once.
            if (iResult != READER_TEXT_FOUND) {
                pConnection->Disconnect();
                Forget(pConnection);
                return;
            }
            // The request is copied first because clearing empties the map's own string, which has
            // to be empty before the next header is read into it.
            const std::string header = request;
            request.clear();
            const bool bAccepted = Answer(header, pConnection);
            ++(bAccepted ? m_iAnswered : m_iRefused);
        }
        // Looked at only after the loop, so requests that arrived just before the peer closed are
        // still answered.
        if (reader.GetReadQueueState() == READ_QUEUE_STATE_CLOSED) {
            pConnection->Disconnect();
            Forget(pConnection);
        }
    }

    static bool Answer(const std::string& header, IConnection* pConnection)
    {
        const size_t firstSpace = header.find(' ');
        // When there is no first space, npos is passed on; searching from npos + 1 would wrap to 0
        // and start over. One check below then covers both spaces.
        const size_t secondSpace = firstSpace == std::string::npos ? firstSpace : header.find(' ', firstSpace + 1);
        if (secondSpace == std::string::npos)
            return SendHTTPResponse(400, "Bad Request", "text/plain", false, "", 0, pConnection);
        const std::string method = header.substr(0, firstSpace);
        // For "GET /list?from=20 HTTP/1.1" the spaces are at 3 and 17, so this takes 13 characters
        // from position 4: "/list?from=20".
        const std::string target = header.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        CURLParametersMap parameters;
        std::string path;
        SplitURLQuery(target, path, parameters);
        const bool bHead = method == "HEAD";
        // HEAD passes no body but still the length 3, so the header announces the same
        // Content-Length as for GET. The flag true leaves out the no-cache fields, which /fresh
        // gets by passing false.
        if (path == "/hello")
            return SendHTTPOK("text/plain", true, bHead ? nullptr : "abc", 3, pConnection);
        if (path == "/fresh")
            return SendHTTPOK("text/plain", false, "abc", 3, pConnection);
        if (path == "/moved") {
            std::string to;
            parameters.GetValue("to", to);
            return SendHTTPRedirectPage(pConnection, 1, to.c_str());
        }
        if (path == "/list") {
            std::string page = "<html><body>";
            int iFirst = 0;
            int iEnd = 0;
            // With 20 entries a page and 45 in all there are three pages, starting at 0, 20 and
            // 40.
            AppendPagingButtons(page, parameters, path, 20, 45, iFirst, iEnd);
            page += "</body></html>";
            return SendHTTPOK("text/html", false, page.data(), static_cast<int>(page.size()), pConnection);
        }
        // Any name below /files/ is served with the same body; only the content type depends on
        // the path.
        if (path.compare(0, 7, "/files/") == 0) {
            std::string type;
            GetMIMETypeOfPath(path, type);
            const std::string body(kLargeBodySize, 'z');
            return SendHTTPOK(type.c_str(), true, body.data(), static_cast<int>(body.size()), pConnection);
        }
        const std::string page = "<html><body>Not found</body></html>";
        return SendHTTPResponse(404, "Not Found", "text/html", false, page.data(), static_cast<int>(page.size()),
                                pConnection);
    }

    std::mutex m_mutex;
    std::map<IInternetConnection*, std::unique_ptr<CBufferedConnectionReader>> m_readers;
    std::map<IInternetConnection*, std::string> m_requests;
    // Connections that have lost their reader but still hold the reference taken when they
    // connected.
    std::vector<IInternetConnection*> m_closed;
    int m_iAnswered = 0;
    int m_iRefused = 0;
};

// The responder on a loopback port, served by one polling thread.
class CRunningResponder {
public:
    CRunningResponder() : m_provider(&m_listener)
    {
        m_pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
        m_pServer->AddRef();
        m_pServer->SetProvider(&m_provider);
        m_pServer->SetOwner(&m_responder);
        // The port starts as 0 and Listen writes the one in use into it. The tests check that it
        // is above 0 before they send anything.
        if (m_pServer->Listen("127.0.0.1", &m_iPort))
            m_listener.AddHandler(m_pServer);
        m_thread = std::thread([this] {
            while (!m_bStop.load()) {
                const int iResult = m_listener.Wait(20);
                // Without this pause the loop would spin when Wait comes back at once because it
                // has nothing to wait for or has failed.
                if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // The polling thread is joined first, so no event can be running while the server and the
    // remaining connections are closed and released.
    ~CRunningResponder()
    {
        m_bStop = true;
        m_thread.join();
        m_pServer->Disconnect();
        m_pServer->Release();
        m_responder.CloseAll();
    }

    int Port() const { return m_iPort; }
    std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_iPort) + path; }
    CTinyHTTPResponder& Responder() { return m_responder; }
    CTestConnectionsProvider& Provider() { return m_provider; }

private:
    CSocketTrafficListener m_listener;
    CTestConnectionsProvider m_provider;
    CTinyHTTPResponder m_responder;
    CConnectionsServer* m_pServer = nullptr;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// curl bounded in time and kept off any proxy.
std::string Curl(const std::string& arguments)
{
    // Only the output is returned, so a curl that fails shows up as a text that does not match.
    return RunTool("curl -s --noproxy '*' --max-time 20 " + arguments, "").output;
}

// Holds the two fields without the blank line that ends a header; the expected texts add that
// themselves.
const std::string kNoCache = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

// A client made by the test provider: sends one request, reads the answer
// through the buffered reader.
class CHTTPClient : public IConnectionProtocolManagement {
public:
    explicit CHTTPClient(std::string request) : m_request(std::move(request)) {}
    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                 IInternetConnection* pConnection, int iEvent, INetworkConnectionsProvider*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (iEvent == CONNECTION_EVENT_CONNECTED) {
            // The reader exists before the request is sent, so it is ready for the first readable
            // event.
            m_pReader = std::make_unique<CBufferedConnectionReader>(pConnection, 1024);
            // True only if one Send took the whole request; the rest is not sent later.
            m_bSent = pConnection->Send(m_request.data(), static_cast<int>(m_request.size()), nullptr) ==
                      static_cast<int>(m_request.size());
        } else if (iEvent == CONNECTION_EVENT_READABLE && m_pReader) {
            if (m_iHeader != READER_TEXT_FOUND)
                m_iHeader = m_pReader->ReadStringEndingWith(m_header, "\r\n\r\n", true, 4096);
            // A second test and not an else, because the body may arrive together with the end of
            // the header. Once found, the header is not read again and later events go straight to
            // the body.
            if (m_iHeader == READER_TEXT_FOUND) {
                char chunk[512];
                for (int n; (n = m_pReader->Read(chunk, sizeof(chunk), true)) > 0;)
                    m_body.append(chunk, static_cast<size_t>(n));
            }
        } else if (iEvent == CONNECTION_EVENT_CLOSED) {
            m_bClosed = true;
        }
        m_changed.notify_all();
        return 0;
    }
    // Also returns true when the connection closed early, so the caller still has to check the
    // body. False means that 20 seconds passed without either.
    bool WaitForBody(size_t length)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_body.size() >= length || m_bClosed; });
    }
    // Called before the connection is released, since the reader was made on it. Readable events
    // that come later find no reader and are ignored.
    void DropReader()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pReader.reset();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_request;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    bool m_bSent = false;
    bool m_bClosed = false;
    int m_iHeader = READER_TEXT_NOT_YET;
    std::string m_header;
    std::string m_body;
};

} // namespace

TEST(HTTPResponder, AnswersATestProviderConnection)
{
    CRunningResponder running;
    ASSERT_GT(running.Port(), 0);
    CHTTPClient client("GET /fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    IInternetConnection* pConnection = running.Provider().CreateReliableConnection();
    ASSERT_NE(pConnection, nullptr);
    // The test's own reference, held until the Release below, so the pointer stays valid after
    // Disconnect.
    pConnection->AddRef();
    EXPECT_EQ(running.Provider().GetConnectionsCreated(), 1);
    ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, running.Port(), &client));
    ASSERT_TRUE(client.WaitForBody(3));
    {
        // The fields are also written by the polling thread, so the test takes the client's mutex
        // to read them.
        std::lock_guard<std::mutex> guard(client.m_mutex);
        EXPECT_TRUE(client.m_bSent);
        EXPECT_EQ(client.m_header,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n" + kNoCache + "\r\n");
        EXPECT_EQ(client.m_body, "abc");
    }
    client.DropReader();
    pConnection->Disconnect();
    pConnection->Release();
    EXPECT_EQ(running.Responder().Refused(), 0);
}

TEST(Interop_curl, AnswersWithTheFixedHeaders)
{
    REQUIRE_TOOL("curl");
    CRunningResponder running;
    ASSERT_GT(running.Port(), 0);

    EXPECT_EQ(Curl("-i " + running.URL("/hello")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(Curl("-i " + running.URL("/fresh")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n" + kNoCache + "\r\nabc");
    // HEAD: the header with the body's length and no body.
    EXPECT_EQ(Curl("-I " + running.URL("/hello")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
    const std::string missing = Curl("-i " + running.URL("/nowhere"));
    // The status line with its line break is exactly 24 characters long.
    EXPECT_EQ(missing.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_NE(missing.find("\r\n\r\n<html><body>Not found</body></html>"), std::string::npos);
    EXPECT_EQ(running.Responder().Refused(), 0);
}

TEST(Interop_curl, OneConnectionCarriesSeveralRequests)
{
    REQUIRE_TOOL("curl");
    CRunningResponder running;
    // curl reuses the connection: the second request is read from the same
    // reader after the first answer.
    const std::string out = Curl("-w '[%{num_connects}]' " + running.URL("/hello") + " " + running.URL("/hello") +
                                 " " + running.URL("/fresh"));
    // num_connects is the number of new connections a transfer needed: 1 for the first, then 0 for
    // the two that reuse it.
    EXPECT_EQ(out, "abc[1]abc[0]abc[0]");
    EXPECT_EQ(running.Responder().Answered(), 3);
}

TEST(Interop_curl, LargeBodyTypesRedirectAndPaging)
{
    REQUIRE_TOOL("curl");
    CRunningResponder running;
    // The upper-case extension must give the same type as a lower-case one.
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code} %{size_download} %{content_type}' " +
                   running.URL("/files/snap.PNG")),
              "200 " + std::to_string(kLargeBodySize) + " image/png");
    EXPECT_EQ(Curl("-o /dev/null -w '%{content_type}' " + running.URL("/files/x.bin")), "application/bin");
    // The extension holds an encoded line break. It must give the general type and not be copied
    // into the Content-Type header.
    EXPECT_EQ(Curl("-o /dev/null -w '%{content_type}' '" + running.URL("/files/x.b%0D%0Ain") + "'"),
              "application/octet-stream");

    const std::string moved = Curl("-i '" + running.URL("/moved?to=/list%3Ffrom%3D20%27%3E%3Cb%3E") + "'");
    EXPECT_NE(moved.find("Content-Type: text/html\r\n"), std::string::npos);
    // The parameter decodes to /list?from=20'><b>. The page must encode the quote and the angle
    // brackets again, or the quote would end the content attribute early.
    EXPECT_NE(moved.find("content='1; url=/list?from=20%27%3E%3Cb%3E'"), std::string::npos) << moved;

    const std::string list = Curl(running.URL("/list?from=20"));
    // Entry 20 starts the second page of 20, 45 entries fill three pages, and the next page starts
    // at 40.
    EXPECT_NE(list.find("Page 2 of 3"), std::string::npos) << list;
    EXPECT_NE(list.find("window.location=\"/list?from=40\""), std::string::npos) << list;
    EXPECT_EQ(running.Responder().Refused(), 0);
    // Three files, one redirect and one list. curl does not follow the redirect without -L, so it
    // adds no sixth request.
    EXPECT_EQ(running.Responder().Answered(), 5);
}
