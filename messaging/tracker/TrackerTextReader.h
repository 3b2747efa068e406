#pragma once
// Cuts a tracker's TCP byte stream into "*...#" messages. Fed whatever
// arrived; keeps its state between calls, so a message may arrive in any
// number of pieces. Bytes outside a message are skipped.
#include <cstddef>
#include <cstdint>
#include <functional>

class CTrackerTextReader {
public:
    static constexpr size_t kMaxText = 4096;

    enum EReadState : int { ReadStateUndefined = 0, ReadStateSearching = 1, ReadStateText = 5 };

    // Message: a whole text from "*" through "#". Overflow: kMaxText bytes
    // came without "#"; they are dropped and the search starts after them.
    enum class EEvent { Message, Overflow };
    using Sink = std::function<void(EEvent, const char* text, size_t length)>;

    // Takes every byte given; returns how many were skipped outside messages.
    size_t Feed(const char* data, size_t size, const Sink& sink);
    void Reset();

    EReadState GetReadState() const { return m_state; }
    size_t GetCollected() const { return m_collected; }

private:
    EReadState m_state = ReadStateSearching;
    size_t m_collected = 0;
    char m_text[kMaxText];
};
