// The record reader takes the bytes a record declares after its text: all
// of them, or it fails; a hostile size allocates nothing. Run on its own
// (the sanitizer build caps every allocation there).
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/MemBlockPtr.h"
#include "net/ConnectionProtocolManagement.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/MemoryConnection.h"

namespace attached_data_test {

using relay_test::WaitFor;

namespace {

// Holds what one call of the record reader produced. The bytes are copied into a string because
// the message and its memory block are locals of the handler and end with it.
struct SRead {
    bool bRead = false;
    int32_t iDeclared = 0;
    std::string data;
    int iBlockSize = 0;
};

// The relay core reading every maintenance message with its data.
class CReadingRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;

    bool HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override
    {
        SMaintenanceMessage message;
        CMemBlockPtr block;
        SRead read;
        // The result is recorded even when the read fails, so a test can see how far it got: with
        // 8 bytes declared and 5 arriving, bRead is false and data is still "ABCDE".
        read.bRead = ReadRecordWithAttachedData(pContext, message, block, pBuffer);
        read.iDeclared = message.m_iDataSize;
        if (message.m_pAttachedData != nullptr)
            read.data.assign(reinterpret_cast<const char*>(message.m_pAttachedData),
                             static_cast<size_t>(message.m_iAttachedDataLength));
        read.iBlockSize = block.GetSize();
        // Taken only after the read, so Reads() is not held up while the reader waits for bytes.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reads.push_back(read);
        return true;
    }
    std::vector<SRead> Reads()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_reads;
    }

protected:
    ~CReadingRelay() override = default;

private:
    std::mutex m_mutex;
    std::vector<SRead> m_reads;
};

// Builds the text alone, with a declared size that need not match any data. That is how a case can
// announce -1 or INT_MAX and then choose freely what follows.
std::string MessageDeclaring(int32_t iSize)
{
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageBinaryPacket;
    message.m_iDataSize = iSize;
    std::string text;
    BuildMessageText(message, text);
    return text;
}

TEST(Labeled_AttachedDataBounds, ARecordGetsExactlyTheBytesItDeclares)
{
    struct SCase {
        const char* szName;
        int32_t iDeclared;
        std::string following;  // after the text and its zero byte
        bool bRead;
        std::string data;
    } cases[] = {
        {"8 declared, 8 follow", 8, "ABCDEFGH", true, "ABCDEFGH"},
        {"8 declared, 5 arrive", 8, "ABCDE", false, "ABCDE"},
        {"a negative size", -1, "ABCDEFGH", false, ""},
        {"the largest size", INT_MAX, "ABCDEFGH", false, ""},
        {"nothing declared", 0, "", true, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CRunningRelay<CReadingRelay> relay({.bServer = false});
        CMemoryConnection connection;
        connection.SetLocal("127.0.0.1", 12654);
        relay->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 4000, "127.0.0.1", 12654, &connection,
                                        CONNECTION_EVENT_CONNECTED, &relay.Provider());
        std::string input = MessageDeclaring(c.iDeclared);
        // One zero byte separates the text from its data. A record that declares nothing gets
        // neither, so the next message starts right after the text.
        if (c.iDeclared != 0)
            input += std::string(1, '\0') + c.following;
        connection.AddInput(input);
        if (!c.bRead || c.iDeclared == 0) {
            // A short or refused read ends the input there; a record without
            // data leaves the next message in place.
            if (c.iDeclared == 0)
                connection.AddInput(MessageDeclaring(0));
            else
                connection.EndInput();
        }
        // The connected event came first; this one reports input that is already complete, so a
        // short read meets the end of the input instead of waiting for more.
        relay->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 4000, "127.0.0.1", 12654, &connection,
                                        CONNECTION_EVENT_READABLE, &relay.Provider());
        ASSERT_TRUE(WaitFor([&] { return !relay->Reads().empty(); }));
        const SRead read = relay->Reads().front();
        EXPECT_EQ(read.iDeclared, c.iDeclared);
        EXPECT_EQ(read.bRead, c.bRead);
        EXPECT_EQ(read.data, c.data);
        // A block size of 0 shows that a refused size was turned down before the block was given
        // memory for it.
        if (c.iDeclared < 0 || c.iDeclared == INT_MAX) {
            EXPECT_EQ(read.iBlockSize, 0);
        }
        // The second message is read only if the first took no byte beyond its own text.
        if (c.iDeclared == 0) {
            EXPECT_TRUE(WaitFor([&] { return relay->Reads().size() == 2; }));
        }
        // The connection is declared after the relay and so is destroyed before it. Stopping here
        // ends the relay's use of it first.
        relay.Stop();
    }
}

}  // namespace

}  // namespace attached_data_test
