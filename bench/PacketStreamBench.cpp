// Goodput of the reliable UDP packet stream through the seeded relay (20 ms
// delay, duplicates and reordering) at 0, 1 and 5 % loss, with TCP over
// loopback and no loss as the reference, all in one run.
//   packet_stream_bench [megabytes]   (default 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/packets/BiPacketStream.h"
#include "testing/DatagramRelay.h"
#include "testing/PacketStreamPeer.h"

namespace {

constexpr uint32_t kMapSize = 1024;
// Room for two full maps and 256 packets more: 2 x 1024 + 256 = 2304, given to each peer.
constexpr int kPoolPackets = 2 * kMapSize + 256;

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// MB/s through the relay; negative when the transfer did not finish.
double StreamGoodput(const std::vector<uint8_t>& data, double dLossPercent)
{
    SRelayConditions conditions;
    conditions.dLossPercent = dLossPercent;
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 2;
    conditions.dReorderPercent = 5;
    CPacketStreamPeer server(kMapSize, kPoolPackets);
    CPacketStreamPeer client(kMapSize, kPoolPackets);
    if (!server.Open() || !client.Open())
        return -1;
    // Declared after the peers, so it is destroyed before them on each way out.
    CDatagramRelay relay(1, conditions);
    // The order is fixed by the ports: the relay needs the opened server's port, and the client
    // connects to the relay's front port instead of the server.
    if (!relay.Start(server.GetPort()) || !client.ConnectTo(relay.GetFrontPort()) || !client.WaitConnected(5000))
        return -1;
    const auto start = std::chrono::steady_clock::now();
    // The clock stops when the server has all the bytes, not when the client has handed them over.
    if (!client.WriteAll(data.data(), data.size(), 120000) || !server.WaitReceived(data.size(), 120000))
        return -1;
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    const bool bExact = server.TakeReceived() == data;
    client.Close();
    server.Close();
    // A megabyte is 1,048,576 bytes here, so 2 MB in 0.5 s are 4 MB/s. Data that arrived altered
    // counts as not finished.
    return bExact ? static_cast<double>(data.size()) / 1048576.0 / seconds : -1;
}

double TcpGoodput(const std::vector<uint8_t>& data)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 at bind, so the kernel picks a free one; getsockname writes it into
    // address, which connect uses below.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    size_t received = 0;
    std::thread reader([&] {
        const int s = accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buffer(65536);
        for (ssize_t n; s >= 0 && (n = recv(s, buffer.data(), buffer.size(), 0)) > 0;)
            received += static_cast<size_t>(n);
        if (s >= 0)
            close(s);
    });
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        for (size_t offset = 0; offset < data.size();) {
            // send may take only part of the rest, so offset moves by what was taken. MSG_NOSIGNAL
            // turns a broken connection into an error return instead of SIGPIPE.
            const ssize_t n = send(s, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            offset += static_cast<size_t>(n);
        }
    }
    // Has to come before the join: the close ends the stream, recv returns 0 and the reader leaves
    // its loop. After the join, received can be read without a lock, and the time covers the
    // receiving side too.
    close(s);
    reader.join();
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    close(listener);
    return received == data.size() ? static_cast<double>(data.size()) / 1048576.0 / seconds : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int iAsked = argc > 1 ? std::atoi(argv[1]) : 2;
    // Text that is no number becomes 0 in atoi and, like values above 1024, falls back to 2.
    const size_t megabytes = static_cast<size_t>(iAsked > 0 && iAsked <= 1024 ? iAsked : 2);
    std::vector<uint8_t> data(megabytes << 20);
    // The bytes depend only on their position, so all transfers carry the same data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const double tcp = TcpGoodput(data);
    std::printf("TCP over loopback, no loss: %.1f MB/s\n", tcp);
    std::printf("stream through the relay, map size %u, 20 ms delay, 2 %% duplicates, 5 %% reordered:\n", kMapSize);
    // The 0 % run still has the relay's delay, duplicates and reordering, so it is not a repeat of
    // the TCP reference.
    for (double loss : {0.0, 1.0, 5.0}) {
        const double goodput = StreamGoodput(data, loss);
        if (goodput < 0)
            std::printf("  %.0f %% loss: did not finish\n", loss);
        else
            std::printf("  %.0f %% loss: %.2f MB/s (%.4f of TCP)\n", loss, goodput, tcp > 0 ? goodput / tcp : 0.0);
    }
    return 0;
}
