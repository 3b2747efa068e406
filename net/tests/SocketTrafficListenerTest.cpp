// The one wait loop over all sockets: what is polled, what is served in
// which order, on which thread, and what becomes of handlers that close or
// leave during a pass. Real loopback sockets throughout.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/RawTime.h"
#include "testing/CapturingLogger.h"
#include "net/SocketTrafficListener.h"
#include "net/tests/LoopbackSockets.h"

namespace {

// Writes down every call; drains what it reads.
class CRecordingSocketHandler : public CCountedTestHandler {
public:
    // The wanted events are atomic because the test thread may change them through SetWanted while
    // a thread inside the listener asks for them.
    CRecordingSocketHandler(SOCKET s, int iWanted) : m_socket(s), m_iWanted(iWanted) {}

    int GetWaitEvents() override
    {
        ++m_iAsked;
        return m_iWanted.load();
    }
    SOCKET GetSocket() override { return m_socket; }
    void* HandleInput() override
    {
        Note("in");
        char buffer[256];
        // Reads without blocking until recv returns nothing more, so a UDP socket holding one
        // datagram takes two calls and is then no longer readable. Without the draining, a
        // following Wait(0) would serve the same data again instead of timing out.
        while (recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
        // Leaves from inside its own input call, on the thread that is serving it. The work
        // pointer is still returned afterwards, so the test can see whether its processing
        // follows.
        if (m_pRemoveOnInput != nullptr)
            m_pRemoveOnInput->RemoveHandler(this);
        // The address of a member serves as a mark: ProcessInput compares against it, and a
        // foreign or lost pointer is written down as "process?", which no expected list contains.
        return &m_token;
    }
    void ProcessInput(void* pWork) override { Note(pWork == &m_token ? "process" : "process?"); }
    void HandleOutput() override { Note("out"); }
    void HandleError() override { Note("error"); }

    // Returns a copy made under the lock, because tests look at the list while listener threads
    // may still be adding to it.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The pointer is neither atomic nor locked, so set it before the handler is registered.
    void RemoveOnInput(CSocketTrafficListener* pListener) { m_pRemoveOnInput = pListener; }
    // Changes only the value that the next question returns. A listener that already asked learns
    // of it through UpdateWaitEvents, by serving the handler, or by asking again because the
    // handler wanted nothing.
    void SetWanted(int iWanted) { m_iWanted = iWanted; }
    // How often the listener asked for the wanted events.
    int Asked() const { return m_iAsked.load(); }

private:
    void Note(const char* szCall)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(szCall);
    }

    SOCKET m_socket;
    std::atomic<int> m_iWanted;
    std::atomic<int> m_iAsked{0};
    int m_token = 0;
    CSocketTrafficListener* m_pRemoveOnInput = nullptr;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A naive socket owner that raises a closed event whenever it sees the end
// of its socket: it does not guard against being called again, so any call
// after its close shows up.
class CClosingHandler : public CCountedTestHandler {
public:
    CClosingHandler(CSocketTrafficListener& listener, SOCKET s, int iWanted)
        : m_listener(listener), m_socket(s), m_iWanted(iWanted)
    {
    }

    int GetWaitEvents() override { return m_iWanted; }
    SOCKET GetSocket() override { return m_socket; }
    void* HandleInput() override
    {
        NoteCallAfterClose();
        char buffer[64];
        // One read per call. A result of 0 is the end of the stream, and a negative one other than
        // EAGAIN is a broken connection; both close. Data beyond 64 bytes stays in the socket and
        // keeps it readable for a later pass.
        const ssize_t got = recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN))
            Close();
        return nullptr;
    }
    void ProcessInput(void*) override {}
    void HandleOutput() override
    {
        NoteCallAfterClose();
        // Becoming writable only says that the connect attempt is over. The pending socket error
        // tells a refused connect from an established one.
        if (PlatformTakePendingSocketError(m_socket) != 0) {
            Close();
        } else {
            // No UpdateWaitEvents is needed here, since a handler is asked again after it was
            // served. Still wanting output would make the connected socket ready at almost every
            // pass.
            m_iWanted = SOCKET_WAIT_INPUT;  // connected: now only reading
            m_bConnected = true;
        }
    }
    void HandleError() override
    {
        NoteCallAfterClose();
        Close();
    }

    bool Connected() const { return m_bConnected.load(); }
    int ClosedEvents() const { return m_iClosedEvents.load(); }
    int CallsAfterClose() const { return m_iCallsAfterClose.load(); }

private:
    void NoteCallAfterClose()
    {
        // Runs at the start of each input, output and error call, before that call can close. The
        // call that closes is therefore not counted itself, only those after it.
        if (m_iClosedEvents.load() > 0)
            ++m_iCallsAfterClose;
    }
    void Close()
    {
        // Unregisters before closing: once closed, the number can be given to a new socket while
        // the listener still holds it for this handler. There is no guard against a second run, so
        // a repeated close shows as a count of 2.
        m_listener.RemoveHandler(this);
        close(m_socket);
        ++m_iClosedEvents;
    }

    CSocketTrafficListener& m_listener;
    SOCKET m_socket;
    std::atomic<int> m_iWanted;
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_iClosedEvents{0};
    std::atomic<int> m_iCallsAfterClose{0};
};

// Waits until the listener reports a served pass, at most a bounded number
// of times.
int WaitUntilServed(CSocketTrafficListener& listener, int iTries = 50)
{
    // The last result is returned when no pass was served, so a failing expectation shows whether
    // the listener was idle, timed out or failed. With the default 50 tries of 100 ms, time-outs
    // add up to about 5 seconds.
    int iResult = 0;
    for (int i = 0; i < iTries; ++i) {
        iResult = listener.Wait(100);
        if (iResult == SOCKET_WAIT_SERVED)
            break;
    }
    return iResult;
}

// A TCP connection over loopback whose peer has reset it.
struct SResetConnection {
    SOCKET client = INVALID_SOCKET;
    bool Open()
    {
        const SOCKET server = OpenLoopbackTcpServer();
        if (server == INVALID_SOCKET)
            return false;
        client = StartLoopbackConnect(LocalPortOf(server));
        const SOCKET peer = AcceptWithin(server, 2000);
        // The accepted connection lives on without its listening socket, which has no further use
        // here.
        close(server);
        if (client == INVALID_SOCKET || peer == INVALID_SOCKET)
            return false;
        CloseWithReset(peer);
        // Bounded wait for the reset to arrive.
        pollfd entry{client, POLLIN, 0};
        // poll reports POLLERR and POLLHUP even though only POLLIN was requested. It does not take
        // the pending error away, so the listener under test still finds the socket in its reset
        // state.
        return poll(&entry, 1, 2000) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
    }
    // Tests declare the connection before the listener and the handler, so it is destroyed after
    // them and the socket stays open as long as they exist.
    ~SResetConnection()
    {
        if (client != INVALID_SOCKET)
            close(client);
    }
};

} // namespace

// Covers both ways to be idle: no handler at all, and a registered handler that wants no events.
TEST(SocketTrafficListener, NothingToWaitOnIsIdle)
{
    CSocketTrafficListener listener;
    EXPECT_EQ(listener.Wait(1000), SOCKET_WAIT_IDLE);

    const SOCKET s = OpenLoopbackUdp();
    ASSERT_NE(s, INVALID_SOCKET);
    CRecordingSocketHandler handler(s, SOCKET_WAIT_NONE);
    listener.AddHandler(&handler);
    // The listener holds one reference per registered handler. The handlers live on the test's
    // stack, so that reference must be back before the test returns; hence the checks for 0 after
    // removal.
    EXPECT_EQ(handler.GetRefs(), 1);
    EXPECT_EQ(listener.Wait(1000), SOCKET_WAIT_IDLE);
    listener.RemoveHandler(&handler);
    EXPECT_EQ(handler.GetRefs(), 0);
    EXPECT_EQ(listener.GetHandlerCount(), 0);
    close(s);
}

TEST(SocketTrafficListener, ReadableSocketGetsInputThenItsProcessing)
{
    CSocketTrafficListener listener;
    const SOCKET s = OpenLoopbackUdp();
    const SOCKET peer = OpenLoopbackUdp();
    ASSERT_NE(s, INVALID_SOCKET);
    CRecordingSocketHandler handler(s, SOCKET_WAIT_INPUT);
    listener.AddHandler(&handler);
    // Sent before the first wait, so the data is already there when the listener polls.
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(s), "x", 1));

    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"in", "process"}));
    // Served and drained: nothing more until new data comes.
    EXPECT_EQ(listener.Wait(0), SOCKET_WAIT_TIMEOUT);
    // Back to the one reference of the registration: serving must not leave an extra one behind.
    EXPECT_EQ(handler.GetRefs(), 1);
    listener.RemoveHandler(&handler);
    EXPECT_EQ(handler.GetRefs(), 0);
    close(s);
    close(peer);
}

TEST(SocketTrafficListener, TimeOutReturnsTwoAndCountsTheWaitedTimeOnce)
{
    CSocketTrafficListener listener;
    const SOCKET s = OpenLoopbackUdp();
    CRecordingSocketHandler handler(s, SOCKET_WAIT_INPUT);
    listener.AddHandler(&handler);
    // Reading the waited time also resets it, so this call clears whatever was counted before the
    // measured wait. The second read further down relies on the same rule and expects 0.
    listener.GetWaitedTime();

    // 50 ms are 50000 microseconds; the lower bound of 45000 leaves 5 ms for differences between
    // the clocks.
    EXPECT_EQ(listener.Wait(50), SOCKET_WAIT_TIMEOUT);
    // poll waits at least its time-out.
    EXPECT_GE(RawTimeToMicroseconds(listener.GetWaitedTime()), 45000);
    EXPECT_EQ(listener.GetWaitedTime(), 0);
    EXPECT_TRUE(handler.Calls().empty());
    listener.RemoveHandler(&handler);
    close(s);
}

TEST(SocketTrafficListener, InputComesBeforeErrorAndOutputLast)
{
    SResetConnection connection;
    ASSERT_TRUE(connection.Open());
    CSocketTrafficListener listener;
    // After the reset the socket is readable, in error and writable at once, so a single pass has
    // to make all the calls and their order becomes visible. Processing belongs to the input and
    // comes before the error.
    CRecordingSocketHandler handler(connection.client, SOCKET_WAIT_BOTH);
    listener.AddHandler(&handler);

    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"in", "process", "error", "out"}));
    listener.RemoveHandler(&handler);
    EXPECT_EQ(handler.GetRefs(), 0);
}

TEST(SocketTrafficListener, SameSocketTwiceKeepsTheFirstHandler)
{
    CSocketTrafficListener listener;
    const SOCKET s = OpenLoopbackUdp();
    const SOCKET peer = OpenLoopbackUdp();
    CRecordingSocketHandler first(s, SOCKET_WAIT_INPUT);
    CRecordingSocketHandler second(s, SOCKET_WAIT_INPUT);
    listener.AddHandler(&first);
    listener.AddHandler(&second);
    // The second registration for the same socket is dropped without taking a reference, so that
    // handler may go away without being removed.
    EXPECT_EQ(second.GetRefs(), 0);
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(s), "x", 1));

    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    // Two calls, "in" and "process", are one served pass.
    EXPECT_EQ(first.Calls().size(), 2u);
    EXPECT_TRUE(second.Calls().empty());
    // Removing a handler that is not the registered one leaves it alone.
    listener.RemoveHandler(&second);
    EXPECT_EQ(listener.GetHandlerCount(), 1);
    listener.RemoveHandler(&first);
    EXPECT_EQ(first.GetRefs(), 0);
    close(s);
    close(peer);
}

// The work that the input returned is still processed although the handler has left. Only the
// error and output calls of the same pass are dropped.
TEST(SocketTrafficListener, HandlerThatLeavesDuringInputGetsNothingMore)
{
    SResetConnection connection;
    ASSERT_TRUE(connection.Open());
    CSocketTrafficListener listener;
    CRecordingSocketHandler handler(connection.client, SOCKET_WAIT_BOTH);
    handler.RemoveOnInput(&listener);
    listener.AddHandler(&handler);

    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    // Ready for error and output as well, but gone after its input.
    EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"in", "process"}));
    // Idle rather than timed out, because the only handler is gone.
    EXPECT_EQ(listener.Wait(0), SOCKET_WAIT_IDLE);
    EXPECT_EQ(handler.GetRefs(), 0);
}

// A refused connect can be ready for error and output in the same pass. Whichever call comes first
// closes the handler, and the other must then not be made, which CallsAfterClose checks.
TEST(SocketTrafficListener, RefusedConnectAndPeerResetGiveOneClosedEventEach)
{
    CSocketTrafficListener listener;

    // A bound port that does not listen refuses connections.
    const SOCKET bound = PlatformCreateSocket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system pick a free port, which LocalPortOf then reads back for the connect.
    ASSERT_TRUE(PlatformBindIPv4(bound, htonl(INADDR_LOOPBACK), 0));
    const SOCKET refused = StartLoopbackConnect(LocalPortOf(bound));
    ASSERT_NE(refused, INVALID_SOCKET);
    CClosingHandler refusedHandler(listener, refused, SOCKET_WAIT_OUTPUT);

    const SOCKET server = OpenLoopbackTcpServer();
    const SOCKET client = StartLoopbackConnect(LocalPortOf(server));
    const SOCKET peer = AcceptWithin(server, 2000);
    ASSERT_NE(peer, INVALID_SOCKET);
    CClosingHandler resetHandler(listener, client, SOCKET_WAIT_OUTPUT);

    listener.AddHandler(&refusedHandler);
    listener.AddHandler(&resetHandler);
    // The peer resets once the connection is established and seen.
    bool bResetSent = false;
    // Ends as soon as both handlers have removed themselves, or after 100 passes of at most 100 ms
    // each, about 10 seconds.
    for (int i = 0; i < 100 && listener.GetHandlerCount() > 0; ++i) {
        listener.Wait(100);
        // Waits for the output pass that saw the connection. An earlier reset could merge with the
        // connect result, and the handler would then never reach its reading state.
        if (resetHandler.Connected() && !bResetSent) {
            CloseWithReset(peer);
            bResetSent = true;
        }
    }
    EXPECT_TRUE(bResetSent);
    EXPECT_EQ(listener.GetHandlerCount(), 0);
    EXPECT_EQ(refusedHandler.ClosedEvents(), 1);
    EXPECT_EQ(resetHandler.ClosedEvents(), 1);
    EXPECT_EQ(refusedHandler.CallsAfterClose(), 0);
    EXPECT_EQ(resetHandler.CallsAfterClose(), 0);
    EXPECT_EQ(refusedHandler.GetRefs(), 0);
    EXPECT_EQ(resetHandler.GetRefs(), 0);
    // The two client sockets were closed by their handlers and the peer by its reset, so only
    // these two are left to close.
    close(bound);
    close(server);
}

TEST(SocketTrafficListener, FailedPollIsLoggedAndTheSocketsWaitAgain)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    CSocketTrafficListener listener;
    const SOCKET a = OpenLoopbackUdp();
    const SOCKET b = OpenLoopbackUdp();
    CRecordingSocketHandler handlerA(a, SOCKET_WAIT_INPUT);
    CRecordingSocketHandler handlerB(b, SOCKET_WAIT_INPUT);
    listener.AddHandler(&handlerA);
    listener.AddHandler(&handlerB);

    // Makes polls fail with the given error until it is set back to 0. That has to happen before
    // the next wait, which is meant to work again.
    PlatformFailPollsForTesting(EINVAL);
    const int iResult = listener.Wait(100);
    PlatformFailPollsForTesting(0);

    EXPECT_EQ(iResult, SOCKET_WAIT_FAILED);
    EXPECT_EQ(listener.GetLastSocketError(), EINVAL);
    const std::vector<std::string> messages = logger.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The text holds the number and wording that Linux gives for EINVAL.
    EXPECT_EQ(messages[0], "Failed to poll: socket error 22 = Invalid argument");

    // The failed pass must leave both sockets registered and armed. Socket a only sends here; b
    // receives and is the one served.
    ASSERT_TRUE(SendUdp(a, LocalPortOf(b), "x", 1));
    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    EXPECT_EQ(handlerB.Calls().size(), 2u);
    listener.RemoveHandler(&handlerA);
    listener.RemoveHandler(&handlerB);
    close(a);
    close(b);
}

TEST(SocketTrafficListener, InterruptedPollIsATimeOutWithoutLogLine)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    struct sigaction action{};
    // An empty handler is enough to interrupt poll. Without one, the default action of SIGUSR1
    // would end the whole test process.
    action.sa_handler = [](int) {};
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    CSocketTrafficListener listener;
    const SOCKET s = OpenLoopbackUdp();
    CRecordingSocketHandler handler(s, SOCKET_WAIT_INPUT);
    listener.AddHandler(&handler);
    std::atomic<int> iResult{0};
    std::atomic<bool> bDone{false};
    std::thread waiter([&] {
        // Long enough that only a signal ends it early.
        iResult = listener.Wait(60000);
        bDone = true;
    });
    const pthread_t thread = waiter.native_handle();
    // A signal may arrive before the thread has reached its poll and is then lost to the test, so
    // it is repeated every millisecond, up to 5000 times, until the wait returns.
    for (int i = 0; i < 5000 && !bDone; ++i) {
        pthread_kill(thread, SIGUSR1);
        usleep(1000);
    }
    // Join before the old action is restored, so that no late signal meets the default action. The
    // thread handle also stays valid for pthread_kill until this join.
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(iResult.load(), SOCKET_WAIT_TIMEOUT);
    EXPECT_TRUE(logger.Messages().empty());
    EXPECT_TRUE(handler.Calls().empty());
    listener.RemoveHandler(&handler);
    close(s);
}

TEST(SocketTrafficListener, MoreSocketsThanTheStackEntriesAreAllWaitedOn)
{
    CSocketTrafficListener listener;
    std::vector<SOCKET> sockets;
    std::vector<std::unique_ptr<CRecordingSocketHandler>> handlers;
    for (int i = 0; i < 130; ++i) {
        sockets.push_back(OpenLoopbackUdp());
        ASSERT_NE(sockets.back(), INVALID_SOCKET);
        handlers.push_back(std::make_unique<CRecordingSocketHandler>(sockets.back(), SOCKET_WAIT_INPUT));
        listener.AddHandler(handlers.back().get());
    }
    // The datagram goes to the socket registered last, the 130th. A wait that covered only the
    // first part of the list would miss it.
    ASSERT_TRUE(SendUdp(sockets[0], LocalPortOf(sockets.back()), "x", 1));
    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    EXPECT_EQ(handlers.back()->Calls().size(), 2u);
    for (size_t i = 0; i < handlers.size(); ++i) {
        listener.RemoveHandler(handlers[i].get());
        close(sockets[i]);
    }
}

TEST(SocketTrafficListener, ChangedWantsReachAThreadAlreadyWaiting)
{
    // A UDP socket is always writable, but the handler first wants input
    // only. A wait that did not learn of the change would end by its limit.
    CSocketTrafficListener listener;
    const SOCKET s = OpenLoopbackUdp();
    ASSERT_NE(s, INVALID_SOCKET);
    CRecordingSocketHandler handler(s, SOCKET_WAIT_INPUT);
    listener.AddHandler(&handler);
    std::atomic<int> iResult{0};
    std::atomic<bool> bStarted{false};
    std::thread waiter([&] {
        bStarted = true;
        iResult = listener.Wait(60000);
    });
    while (!bStarted)
        std::this_thread::yield();
    usleep(20000);  // most likely inside the wait by now; either way it must see the change
    // The new value must be in place before UpdateWaitEvents, which makes the listener ask for it.
    handler.SetWanted(SOCKET_WAIT_OUTPUT);
    listener.UpdateWaitEvents(&handler);
    waiter.join();

    EXPECT_EQ(iResult.load(), SOCKET_WAIT_SERVED);
    // Exactly one call: the single Wait returns after its served pass, although the socket stays
    // writable.
    EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"out"}));
    listener.RemoveHandler(&handler);
    close(s);
}

namespace {

// Registers a second handler from its input, as a listening server does
// with a link it accepted, and watches for a while whether another thread
// serves that one before this input is over.
class CRegisteringHandler : public CRecordingSocketHandler {
public:
    CRegisteringHandler(SOCKET s, CSocketTrafficListener& listener, CRecordingSocketHandler& added)
        : CRecordingSocketHandler(s, SOCKET_WAIT_INPUT), m_listener(listener), m_added(added)
    {
    }
    void* HandleInput() override
    {
        // The base class notes the call and drains the socket first, so the datagram that started
        // this pass does not make it readable again.
        void* pWork = CRecordingSocketHandler::HandleInput();
        // Only the first input registers the other handler; exchange returns the old value, so any
        // later input leaves here.
        if (m_bRegistered.exchange(true))
            return pWork;
        m_listener.AddHandler(&m_added);
        // Holds this input open for up to 30 times 10 ms. The other thread waits at most 50 ms at
        // a time, so within these 300 ms it gets several chances to serve the added socket too
        // early.
        for (int i = 0; i < 30 && m_added.Calls().empty(); ++i)
            usleep(10000);
        m_bServedMeanwhile = !m_added.Calls().empty();
        return pWork;
    }
    bool ServedMeanwhile() const { return m_bServedMeanwhile.load(); }

private:
    CSocketTrafficListener& m_listener;
    CRecordingSocketHandler& m_added;
    std::atomic<bool> m_bRegistered{false};
    std::atomic<bool> m_bServedMeanwhile{false};
};

} // namespace

// Two threads wait all along; the added socket has data from the start.
TEST(SocketTrafficListener, ASocketRegisteredWhileServingIsServedOnlyAfterThatPass)
{
    CSocketTrafficListener listener;
    const SOCKET first = OpenLoopbackUdp();
    const SOCKET second = OpenLoopbackUdp();
    const SOCKET peer = OpenLoopbackUdp();
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_NE(second, INVALID_SOCKET);
    CRecordingSocketHandler added(second, SOCKET_WAIT_INPUT);
    CRegisteringHandler registering(first, listener, added);
    // This data is there before the socket is registered, so it is readable from the moment it
    // joins and only the listener's own rule can delay it.
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(second), "x", 1));
    listener.AddHandler(&registering);
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    // One thread stays busy inside the registering input while the other is free to serve the
    // added socket; with a single thread the test would prove nothing.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!bStop.load())
                listener.Wait(50);
        });
    }
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(first), "x", 1));
    for (int i = 0; i < 500 && added.Calls().empty(); ++i)
        usleep(10000);
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(registering.ServedMeanwhile());
    EXPECT_EQ(added.Calls(), (std::vector<std::string>{"in", "process"}));
    listener.RemoveHandler(&registering);
    listener.RemoveHandler(&added);
    EXPECT_EQ(added.GetRefs(), 0);
    close(first);
    close(second);
    close(peer);
}

TEST(SocketTrafficListener, HandlersAreAskedAgainOnlyWhenTheirWantsCanHaveChanged)
{
    CSocketTrafficListener listener;
    const SOCKET quiet = OpenLoopbackUdp();
    const SOCKET paused = OpenLoopbackUdp();
    const SOCKET peer = OpenLoopbackUdp();
    CRecordingSocketHandler quietHandler(quiet, SOCKET_WAIT_INPUT);
    CRecordingSocketHandler pausedHandler(paused, SOCKET_WAIT_NONE);
    listener.AddHandler(&quietHandler);
    listener.AddHandler(&pausedHandler);
    // Nobody reads this datagram while the handler wants nothing. It stays in the socket and is
    // served after the later change to input.
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(paused), "p", 1));

    // Idle passes ask the one wanting something nothing more; the one that
    // wants nothing is asked at every pass, and is served once it wants
    // input without telling the listener.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(listener.Wait(0), SOCKET_WAIT_TIMEOUT);
    EXPECT_EQ(quietHandler.Asked(), 1);
    // Ten passes with one question each, plus one beyond them, make at least 11. The quiet handler
    // is asked once in all over the same passes.
    EXPECT_GE(pausedHandler.Asked(), 11);
    pausedHandler.SetWanted(SOCKET_WAIT_INPUT);
    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    EXPECT_EQ(pausedHandler.Calls(), (std::vector<std::string>{"in", "process"}));

    // Served: asked once more, for the next arming.
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(quiet), "q", 1));
    EXPECT_EQ(WaitUntilServed(listener), SOCKET_WAIT_SERVED);
    EXPECT_EQ(quietHandler.Calls(), (std::vector<std::string>{"in", "process"}));
    // One question before the idle passes and one after being served make 2. The idle pass that
    // follows must not add a third.
    EXPECT_EQ(quietHandler.Asked(), 2);
    EXPECT_EQ(listener.Wait(0), SOCKET_WAIT_TIMEOUT);
    EXPECT_EQ(quietHandler.Asked(), 2);

    listener.RemoveHandler(&quietHandler);
    listener.RemoveHandler(&pausedHandler);
    close(quiet);
    close(paused);
    close(peer);
}

TEST(SocketTrafficListener, SocketNumberTakenOverDuringAWaitIsNotServedForTheOldHandler)
{
    CSocketTrafficListener listener;
    const SOCKET old = OpenLoopbackUdp();
    CRecordingSocketHandler oldHandler(old, SOCKET_WAIT_INPUT);
    listener.AddHandler(&oldHandler);
    std::atomic<bool> bStop{false};
    std::thread waiter([&] {
        while (!bStop)
            listener.Wait(20);
    });

    // The waiter may be inside poll on this very number now. The listener must drop the old
    // handler even though that poll can still report the number as ready.
    listener.RemoveHandler(&oldHandler);
    close(old);
    // POSIX hands out the lowest free descriptor, so closing the old socket just before makes
    // reuse likely. The expectations also hold if the number differs.
    const SOCKET reused = OpenLoopbackUdp();  // most likely the same number
    CRecordingSocketHandler newHandler(reused, SOCKET_WAIT_INPUT);
    listener.AddHandler(&newHandler);
    const SOCKET peer = OpenLoopbackUdp();
    ASSERT_TRUE(SendUdp(peer, LocalPortOf(reused), "x", 1));
    for (int i = 0; i < 500 && newHandler.Calls().empty(); ++i)
        usleep(2000);
    bStop = true;
    waiter.join();

    EXPECT_TRUE(oldHandler.Calls().empty());
    EXPECT_EQ(newHandler.Calls(), (std::vector<std::string>{"in", "process"}));
    // Checked after the join, when no pass is running that could still hold a reference.
    EXPECT_EQ(oldHandler.GetRefs(), 0);
    listener.RemoveHandler(&newHandler);
    close(reused);
    close(peer);
}

namespace {

// Checks that no other thread serves the same socket while one does; the
// serving lasts until its processing ends.
class CExclusiveHandler : public CCountedTestHandler {
public:
    explicit CExclusiveHandler(SOCKET s) : m_socket(s) {}

    int GetWaitEvents() override { return SOCKET_WAIT_INPUT; }
    SOCKET GetSocket() override { return m_socket; }
    void* HandleInput() override
    {
        // exchange returns the old value: true means that another thread has begun on this socket
        // and not yet finished its processing. The flag is cleared only in ProcessInput, so the
        // span covers both calls.
        if (m_bBusy.exchange(true))
            ++m_iOverlaps;
        // One datagram per pass: the socket stays readable while this
        // thread still works on it.
        char buffer[64];
        if (recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
            ++m_iReceived;
        return this;
    }
    void ProcessInput(void*) override
    {
        usleep(100);  // a wider window for a second server
        m_bBusy = false;
    }
    // Only input is ever wanted, so an output or error call is counted as an overlap to make the
    // test fail.
    void HandleOutput() override { ++m_iOverlaps; }
    void HandleError() override { ++m_iOverlaps; }

    int Received() const { return m_iReceived.load(); }
    int Overlaps() const { return m_iOverlaps.load(); }

private:
    SOCKET m_socket;
    std::atomic<bool> m_bBusy{false};
    std::atomic<int> m_iReceived{0};
    std::atomic<int> m_iOverlaps{0};
};

} // namespace

TEST(SocketTrafficListenerStress, SeveralPollingThreadsNeverServeOneSocketAtOnce)
{
    constexpr int kSockets = 8;
    constexpr int kThreads = 4;
    constexpr int kDatagramsPerSocket = 60;
    CSocketTrafficListener listener;
    std::vector<SOCKET> sockets;
    std::vector<std::unique_ptr<CExclusiveHandler>> handlers;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(OpenLoopbackUdp());
        ASSERT_NE(sockets.back(), INVALID_SOCKET);
        handlers.push_back(std::make_unique<CExclusiveHandler>(sockets.back()));
        listener.AddHandler(handlers.back().get());
    }

    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!bStop)
                listener.Wait(10);
        });
    }
    const SOCKET sender = OpenLoopbackUdp();
    // Going round all sockets, instead of filling one after the other, keeps several of them
    // readable at once, so the threads compete for them.
    for (int round = 0; round < kDatagramsPerSocket; ++round) {
        for (SOCKET s : sockets)
            SendUdp(sender, LocalPortOf(s), "d", 1);
    }
    auto total = [&] {
        int iSum = 0;
        for (auto& handler : handlers)
            iSum += handler->Received();
        return iSum;
    };
    // Waits until all 8 times 60, that is 480, datagrams are read, but no longer than 2500 times 2
    // ms, about 5 seconds.
    for (int i = 0; i < 2500 && total() < kSockets * kDatagramsPerSocket; ++i)
        usleep(2000);
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();

    // The exact total shows that no socket was left unarmed with data still in it.
    EXPECT_EQ(total(), kSockets * kDatagramsPerSocket);
    for (auto& handler : handlers) {
        EXPECT_EQ(handler->Overlaps(), 0);
        listener.RemoveHandler(handler.get());
        EXPECT_EQ(handler->GetRefs(), 0);
    }
    for (SOCKET s : sockets)
        close(s);
    close(sender);
}
