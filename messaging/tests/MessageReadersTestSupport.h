#pragma once
// Feeds bytes to an accepted link on the fake relay core in pieces, one
// readable event each, and gives what reached the relay core: the message
// handler calls and the packets, without the link's address.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "core/io/BufferCompression.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

inline std::string XmlMessage(const std::string& children)
{
    return "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\">" + children + "</cvn:Message>";
}

inline std::string Frame(const std::string& body)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>(n >> (8 * i)));
    return frame + body;
}

inline std::string Deflate(const std::string& text)
{
    std::string out(text.size() + 1024, '\0');
    int iSize = static_cast<int>(out.size());
    EXPECT_EQ(DeflateBuffer(out.data(), iSize, text.data(), static_cast<int>(text.size())), 0);
    out.resize(static_cast<size_t>(iSize));
    return out;
}

struct SReadOutcome {
    std::vector<std::string> calls;  // handler and packet calls, in order
    std::vector<std::string> logs;
    bool bLastResult = true;
    int iDisconnects = 0;
};

struct SReaderSetup {
    int iPayloadRead = 0;
    bool bKeepPackets = false;
    uint32_t dwFrameBodyLimit = CMessagingConnectionContext::kDefaultFrameBodyLimit;
    int iLogLevel = 1;
};

// The handler and packet calls of the fake, without the link's address.
inline std::vector<std::string> HandlerCalls(CFakeRelayMessaging& relay)
{
    static const std::regex kContext(" context=(0x[0-9a-fA-F]+|\\(nil\\))");
    std::vector<std::string> calls;
    for (const std::string& call : relay.Calls()) {
        if (call.rfind("Handle", 0) == 0 || call.rfind("ProcessContextPacket", 0) == 0)
            calls.push_back(std::regex_replace(call, kContext, ""));
    }
    return calls;
}

// The pieces end at the cuts (ascending offsets inside the bytes).
inline SReadOutcome FeedInPieces(const std::string& bytes, const std::vector<size_t>& cuts,
                                 const SReaderSetup& setup = SReaderSetup(), CFakeRelayMessaging* pRelay = nullptr)
{
    CFakeRelayMessaging ownRelay;
    CFakeRelayMessaging& relay = pRelay != nullptr ? *pRelay : ownRelay;
    relay.SetPayloadRead(setup.iPayloadRead);
    relay.SetAnswer("ProcessContextPacket", setup.bKeepPackets);
    CCapturingXMLLogger logger(setup.iLogLevel);
    CMemoryConnection connection;
    SReadOutcome outcome;
    {
        auto link = NewLink();
        link->StartTcpClientProtocol(&relay, &connection, true, "127.0.0.5", "127.0.0.5", 4000, false, &logger,
                                     nullptr, ConnectionFormatUnknown, false);
        link->SetFrameBodyLimit(setup.dwFrameBodyLimit);
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(bytes.size());
        for (size_t end : ends) {
            if (end > from)
                connection.AddInput(bytes.substr(from, end - from));
            from = end;
            CMutualExclusionLock lock(link->MainLock(), kInfiniteWait);
            outcome.bLastResult = link->DetectProtocol();
        }
        link->ReleaseResources();
    }
    relay.AbortSchedulers();
    outcome.calls = HandlerCalls(relay);
    outcome.logs = logger.Lines();
    outcome.iDisconnects = connection.GetDisconnectCount();
    return outcome;
}

// Every offset for small samples; for large ones the given offsets and
// iRandom seeded random ones.
inline std::vector<size_t> SplitOffsets(size_t size, const std::vector<size_t>& chosen, int iRandom)
{
    std::vector<size_t> offsets;
    if (iRandom < 0) {
        for (size_t k = 1; k < size; ++k)
            offsets.push_back(k);
        return offsets;
    }
    offsets = chosen;
    std::mt19937 random(20261217);
    std::uniform_int_distribution<size_t> pick(1, size - 1);
    for (int i = 0; i < iRandom; ++i)
        offsets.push_back(pick(random));
    return offsets;
}

inline int CountLogs(const SReadOutcome& outcome, const std::string& text)
{
    int n = 0;
    for (const std::string& line : outcome.logs)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}
