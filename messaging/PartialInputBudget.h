#pragma once
// One budget for the partial input of all links together: frames, XML
// texts, WebSocket payloads, HTTP bodies and RTMP messages that have begun
// but not yet ended. Each link's own bound holds a single message; this one
// keeps many links that each stop just short of theirs from holding the
// process's memory. A holding up to kSmallHolding always passes (it is
// counted), so links that send small messages keep streaming while large
// partial messages are refused.
#include <atomic>
#include <cstdint>

class CPartialInputBudget {
public:
    static constexpr int64_t kDefaultLimit = int64_t{256} * 1024 * 1024;
    static constexpr int64_t kSmallHolding = 64 * 1024;

    // The process's budget, which every link's holdings count against.
    static CPartialInputBudget& Process();

    // 0 turns the budget off (holdings are still counted).
    void SetLimit(int64_t llBytes) { m_llLimit = llBytes < 0 ? 0 : llBytes; }
    int64_t GetLimit() const { return m_llLimit.load(); }
    int64_t GetHeld() const { return m_llHeld.load(); }

    // A holding that grows from llFrom to llTo; false, with nothing
    // counted, when that passes the limit.
    bool Grow(int64_t llFrom, int64_t llTo);
    // Once what all hold has fallen kTrimStep below its peak, the
    // allocator returns its free pages to the system: freed blocks would
    // otherwise stay in the heap, and the process would keep what an attack
    // made it hold. Steady traffic, whose holdings come and go, does not
    // trim. The memory goes before its holding does.
    void Shrink(int64_t llBytes);

    static constexpr int64_t kTrimStep = int64_t{8} * 1024 * 1024;
    // Blocks from this size on are mapped on their own.
    static constexpr int kMappedBlock = 128 * 1024;

private:
    std::atomic<int64_t> m_llLimit{kDefaultLimit};
    std::atomic<int64_t> m_llHeld{0};
    std::atomic<int64_t> m_llPeak{0};  // since the last trim
};

// What one reader holds of the budget; given back when it goes. No lock:
// one reading thread at a time.
class CPartialInputShare {
public:
    explicit CPartialInputShare(CPartialInputBudget& budget = CPartialInputBudget::Process()) : m_budget(budget) {}
    ~CPartialInputShare() { Hold(0); }
    CPartialInputShare(const CPartialInputShare&) = delete;
    CPartialInputShare& operator=(const CPartialInputShare&) = delete;

    // Sets what this reader holds; false, with the holding unchanged, when
    // the growth is refused.
    bool Hold(int64_t llBytes);
    int64_t GetHeld() const { return m_llHeld; }

private:
    CPartialInputBudget& m_budget;
    int64_t m_llHeld = 0;
};
