// Port tunnels under concurrent use: many clients whose events and device
// messages come from their own threads keep each client's commands in
// order, and tunnels removed while their datagram socket is busy go
// quietly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/ConnectionProtocolManagement.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "streams/tests/TunnelClientMessage.h"
#include "streams/tunnels/PortConnectionsMap.h"
#include "streams/tunnels/PortForwardingListener.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/streams/FakeTunnelUserMonitor.h"
#include "testing/fake_relay/streams/TunnelTestSupport.h"

namespace {

constexpr int32_t kStressDevice = 5;
constexpr int32_t kStressRule = 1;

}  // namespace

TEST(TunnelStress, EachClientKeepsItsOrderAcrossThreads)
{
    // The map keeps a pointer to the monitor, so the monitor is declared first and outlives it.
    // The connections are declared after the map and are destroyed before it, so the map must hold
    // no client by the end of the test.
    CFakeTunnelUserMonitor monitor;
    CPortConnectionsMap map(kStressDevice, kStressRule, &monitor);
    constexpr int kClients = 6;
    constexpr int kReads = 60;
    std::vector<std::unique_ptr<CMemoryConnection>> connections;
    for (int i = 0; i < kClients; ++i) {
        connections.push_back(std::make_unique<CMemoryConnection>());
        connections.back()->SetState(CONNECTION_STATE_CONNECTED);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        CMemoryConnection* pConnection = connections[i].get();
        // The local side of the client.
        threads.emplace_back([&map, pConnection] {
            map.HandleConnectionEvent(pConnection, CONNECTION_EVENT_CONNECTED);
            const int32_t iToken = map.FindToken(pConnection);
            map.HandleClientMessage(ClientMessage(kStressDevice, kStressRule, MonitorMessageClientConnected, iToken));
            for (int n = 0; n < kReads; ++n) {
                pConnection->AddInput("<" + std::to_string(n) + ">");
                map.HandleConnectionEvent(pConnection, CONNECTION_EVENT_READABLE);
            }
        });
        // The device's side, on a relay thread of its own.
        threads.emplace_back([&map, pConnection] {
            int32_t iToken = 0;
            // FindToken gives 0 until the other thread's connected event has put the client in the
            // map. Tokens start at 1, so 0 cannot be mistaken for a client.
            while ((iToken = map.FindToken(pConnection)) == 0)
                std::this_thread::yield();
            for (int n = 0; n < kReads; ++n) {
                std::string data = "[" + std::to_string(n) + "]";
                // Data may arrive here before the client counts as connected. The map writes it to
                // the local side all the same, since only the other direction waits for that
                // message.
                map.HandleClientMessage(ClientMessage(kStressDevice, kStressRule, MonitorMessageClientData, iToken, &data));
            }
        });
    }
    // A thread may return while another one still carries out its queued actions, but the runner
    // leaves only when the queue is empty. After the joins nothing is left to run.
    for (std::thread& thread : threads)
        thread.join();
    std::vector<int32_t> tokens;
    for (auto& pConnection : connections) {
        // The token has to be read before the closed event, which takes the client out of the map
        // and would leave 0 here.
        tokens.push_back(map.FindToken(pConnection.get()));
        map.HandleConnectionEvent(pConnection.get(), CONNECTION_EVENT_CLOSED);
    }

    for (int i = 0; i < kClients; ++i) {
        std::string expectedWrites;
        std::string expectedSends;
        for (int n = 0; n < kReads; ++n) {
            expectedWrites += "[" + std::to_string(n) + "]";
            expectedSends += "<" + std::to_string(n) + ">";
        }
        EXPECT_EQ(connections[i]->TakeOutput(), expectedWrites);
        std::vector<int32_t> types;
        std::string sends;
        // The monitor holds the commands of all six clients mixed together, so they are picked out
        // by token. Sends are joined into one string because the order of the bytes matters, not
        // how they were split.
        for (const auto& command : monitor.Commands()) {
            if (command.iReceiveToken != tokens[i])
                continue;
            types.push_back(command.iType);
            if (command.iType == CaptureDeviceCommandSend)
                sends += std::string(command.data.begin(), command.data.end());
        }
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types.front(), CaptureDeviceCommandConnect);
        EXPECT_EQ(types.back(), CaptureDeviceCommandDisconnect);
        EXPECT_EQ(sends, expectedSends);
        // The map took one reference for its entry and one for each queued write, 61 in all for a
        // client, and every one must have been given back.
        EXPECT_EQ(connections[i]->GetRefCount(), 0);
    }
}

TEST(TunnelStress, TunnelsRemovedWhileDatagramsArriveGoQuietly)
{
    CFakeTunnelUserMonitor monitor;
    CLoopbackNetwork network;
    CPortForwardingListener listener(&monitor, network.Provider());
    std::atomic<int> port{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop.load()) {
            const int iPort = port.load();
            // Until the first tunnel is open there is no port to send to. Later the sender keeps
            // using the old port between a removal and the next store, so datagrams also arrive
            // around the closing.
            if (iPort == 0) {
                std::this_thread::yield();
                continue;
            }
            to.sin_port = htons(static_cast<uint16_t>(iPort));
            sendto(s, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        close(s);
    });
    for (int i = 0; i < 40; ++i) {
        int iTcp = 0;
        int iUdp = 0;
        ASSERT_TRUE(listener.AddListener(kStressDevice, kStressRule, 2, iTcp, iUdp));
        port.store(iUdp);
        // The count is taken after the port is stored, and one more packet must follow. That shows
        // the new socket is relaying datagrams at the moment its tunnel is removed.
        const size_t before = monitor.Relay().SentPackets().size();
        ASSERT_TRUE(WaitFor([&] { return monitor.Relay().SentPackets().size() > before; }));
        listener.RemoveListener(kStressDevice, kStressRule);
    }
    stop.store(true);
    sender.join();
    network.StopPolling();
    EXPECT_EQ(listener.GetTunnelCount(), 0u);
}
