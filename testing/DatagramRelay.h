#pragma once
// A seeded stand-in for a bad network path: forwards datagrams between a
// client-facing loopback port and a target loopback port, dropping,
// delaying, duplicating and reordering them. Each datagram's fate depends
// only on the seed, its direction and its number in that direction, so the
// same seed makes the same decisions in every run.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct SRelayConditions {
    double dLossPercent = 0;
    int64_t delayMicroseconds = 0;
    double dDuplicatePercent = 0;
    // A reordered datagram waits up to this much longer than the others.
    double dReorderPercent = 0;
    int64_t reorderMicroseconds = 10000;
};

struct SRelayDecision {
    bool bDrop = false;
    bool bDuplicate = false;
    int64_t delayMicroseconds = 0;
    int64_t duplicateDelayMicroseconds = 0;

    bool operator==(const SRelayDecision&) const = default;
};

// Directions.
enum : int {
    RELAY_TO_TARGET = 0,  // from the client-facing port to the target
    RELAY_TO_CLIENT = 1,
};

// The decision of one datagram; a pure function.
SRelayDecision DecideRelayDatagram(uint64_t seed, const SRelayConditions& conditions, int iDirection,
                                   uint64_t index);

class CDatagramRelay {
public:
    CDatagramRelay(uint64_t seed, const SRelayConditions& conditions);
    ~CDatagramRelay();
    CDatagramRelay(const CDatagramRelay&) = delete;
    CDatagramRelay& operator=(const CDatagramRelay&) = delete;

    // Binds both sockets on 127.0.0.1 and starts forwarding to the target
    // port. False when a socket cannot be opened.
    bool Start(int iTargetPort);
    void Stop();
    // The conditions for the datagrams that arrive from now on.
    void SetConditions(const SRelayConditions& conditions);
    // Where the client sends to.
    int GetFrontPort() const { return m_iFrontPort; }

    struct SCounts {
        uint64_t received = 0;
        uint64_t dropped = 0;
        uint64_t duplicated = 0;
        uint64_t forwarded = 0;  // copies sent, duplicates included
    };
    SCounts GetCounts(int iDirection);
    // The decisions taken so far in that direction, in datagram order
    // (the first kKeptDecisions of them).
    std::vector<SRelayDecision> GetDecisions(int iDirection);
    static constexpr size_t kKeptDecisions = 100000;

private:
    struct SHeld {
        int64_t due;  // microseconds on the steady clock
        uint64_t order;
        int iDirection;
        std::vector<uint8_t> bytes;
    };

    void Run();
    void ReceiveAll(int iDirection, int64_t now);
    void SendDue(int64_t now);

    uint64_t m_seed;
    SRelayConditions m_conditions;
    int m_front = -1;
    int m_back = -1;
    int m_iFrontPort = 0;
    int m_iTargetPort = 0;
    // The client's address, learnt from what reaches the front port.
    uint32_t m_dwClientAddress = 0;
    uint16_t m_wClientPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;

    std::mutex m_mutex;  // conditions, counts and decisions
    SCounts m_counts[2];
    std::vector<SRelayDecision> m_decisions[2];
    uint64_t m_next[2] = {0, 0};

    std::vector<SHeld> m_held;  // a heap on (due, order); relay thread only
    uint64_t m_order = 0;
};
