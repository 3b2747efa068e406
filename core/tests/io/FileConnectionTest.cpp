// A file seen as a connection: writes with their completions, reads through
// the buffered reader, and the states at the end of the file and after the
// file is forgotten.
#include "core/io/FileConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/io/FileAccess.h"
#include "testing/ScratchFolder.h"

namespace {

class CCompletions : public IDataTransportHandler {
public:
    // Keeps the pointer as it came, without copying the bytes. The tests compare it by address to
    // see that the completion names the sender's own buffer.
    bool OnTransported(const void* pData, int iByteCount, int iResult) override
    {
        m_done.push_back({pData, iByteCount, iResult});
        return true;
    }
    struct SDone {
        const void* pData;
        int iBytes;
        int iResult;
    };
    std::vector<SDone> m_done;
};

// Holds a reference for the whole test, so the connection outlives the readers that are created
// and destroyed in the test bodies.
class FileConnection : public ::testing::Test {
protected:
    FileConnection() : m_pConnection(new AutoDeleteSimpleObjectImpl<CFileConnection>())
    {
        m_pConnection->AddRef();
    }
    ~FileConnection() override { m_pConnection->Release(); }

    CScratchFolder m_folder;
    CFileConnection* m_pConnection;
};

} // namespace

TEST_F(FileConnection, WritesThenReadsLinesBackToTheEnd)
{
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.Path(L"events.txt"), FILE_ACCESS_CREATE_ALWAYS, false));
    m_pConnection->SetFile(&file);
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    // With an open file both queue lengths are -1; without one they are 0, as the last test shows.
    EXPECT_EQ(m_pConnection->GetAvailableWriteQueueLength(), -1);
    EXPECT_EQ(m_pConnection->GetMaxWriteQueueLength(), -1);
    CCompletions completions;
    const std::string text = "first\nsecond\nthird";
    EXPECT_EQ(m_pConnection->Send(text.data(), static_cast<int>(text.size()), &completions),
              static_cast<int>(text.size()));
    // The completion has already arrived when Send returns, so the caller's buffer is done with by
    // then.
    ASSERT_EQ(completions.m_done.size(), 1u);
    EXPECT_EQ(completions.m_done[0].pData, text.data());
    EXPECT_EQ(completions.m_done[0].iBytes, static_cast<int>(text.size()));
    EXPECT_EQ(completions.m_done[0].iResult, TRANSPORT_RESULT_SENT);
    EXPECT_EQ(m_pConnection->GetFilePosition(), text.size());
    // The write left the file's offset at its end, 18 bytes in. Being there counts as EMPTY and
    // not as CLOSED, since the file is still open.
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
    EXPECT_EQ(m_pConnection->GetAvailableReadQueueSize(), 0);

    // The connection has no offset of its own. Moving the file is enough to change its position,
    // state and available size.
    ASSERT_TRUE(file.Seek(0));
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_WAITING);
    EXPECT_EQ(m_pConnection->GetFilePosition(), 0u);
    EXPECT_EQ(m_pConnection->GetAvailableReadQueueSize(), static_cast<int>(text.size()));
    std::vector<std::string> lines;
    {
        // Seven bytes fit at a time, fewer than the 18 of the text, so lines have to be put
        // together across refills.
        CBufferedConnectionReader reader(m_pConnection, 8);
        std::string line;
        while (reader.ReadStringEndingWith(line, "\n", false, 0) == READER_TEXT_FOUND) {
            lines.push_back(line);
            line.clear();
            // The scan leaves the newline unread. Without this skip the next scan would match the
            // same newline at once and the loop would add empty lines without end.
            reader.Skip(1, true);
        }
        // The unfinished last line is taken as far as it goes.
        EXPECT_EQ(line, "third");
        EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
        EXPECT_EQ(reader.GetPosition(), static_cast<int64_t>(text.size()));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
    EXPECT_EQ(m_pConnection->GetAvailableReadQueueSize(), 0);
    EXPECT_EQ(m_pConnection->Reconnect(), RECONNECT_IMPOSSIBLE);
    EXPECT_EQ(m_pConnection->GetFilePosition(), text.size());
}

TEST_F(FileConnection, StartsAtTheFilesOffsetAndSeeksWithTheReader)
{
    const std::wstring path = m_folder.Path(L"history.txt");
    ASSERT_EQ(WriteBufferToFile(path, "0123456789abcdef", 16), 16);
    CFileAccess file;
    ASSERT_TRUE(file.Open(path, FILE_ACCESS_READ, true));
    // The offset is set before the file is handed over, to show that SetFile does not rewind it.
    ASSERT_TRUE(file.Seek(4));
    m_pConnection->SetFile(&file);
    EXPECT_EQ(m_pConnection->GetFilePosition(), 4u);
    CBufferedConnectionReader reader(m_pConnection, 64);
    // The reader starts counting at 0 and does not ask the connection for an offset, so it has to
    // be told where the file stands.
    reader.SetPosition(4);
    char out[4];
    ASSERT_EQ(reader.Read(out, 3, false), 3);
    EXPECT_EQ(std::string(out, 3), "456");
    EXPECT_EQ(reader.GetPosition(), 7);
    // A seek of the file, then the reader is told where it stands.
    ASSERT_TRUE(file.Seek(12));
    // The read below must give "cdef" and not "789a", so bytes buffered before the seek are not
    // served after SetPosition.
    reader.SetPosition(12);
    ASSERT_EQ(reader.Read(out, 4, true), 4);
    EXPECT_EQ(std::string(out, 4), "cdef");
    EXPECT_EQ(reader.GetPosition(), 16);
    // Writing to a file opened for reading is a short write.
    CCompletions completions;
    // A write that fails on an open file still reports a completion, with the short-write result.
    // Without a file, Send returns -1 and the handler is not called.
    EXPECT_LE(m_pConnection->Send("xy", 2, &completions), 0);
    ASSERT_EQ(completions.m_done.size(), 1u);
    EXPECT_EQ(completions.m_done[0].iResult, TRANSPORT_RESULT_SHORT_WRITE);
}

TEST_F(FileConnection, WithoutAFile)
{
    char buffer[4];
    CCompletions completions;
    EXPECT_EQ(m_pConnection->Send("ab", 2, &completions), -1);
    EXPECT_TRUE(completions.m_done.empty());
    EXPECT_EQ(m_pConnection->Receive(buffer, 4), -1);
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    // CLOSED here, against EMPTY at the end of an open file, lets a caller tell "no file" from "no
    // more data for now".
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
    EXPECT_EQ(m_pConnection->GetAvailableReadQueueSize(), 0);
    EXPECT_EQ(m_pConnection->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(m_pConnection->GetMaxWriteQueueLength(), 0);
    EXPECT_EQ(m_pConnection->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(m_pConnection->GetOutputQueueDelayTime(), 0);
    EXPECT_EQ(m_pConnection->Reconnect(), RECONNECT_IMPOSSIBLE);

    // Forgetting a file leaves it open for its owner.
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.Path(L"kept.txt"), FILE_ACCESS_CREATE_ALWAYS, false));
    m_pConnection->SetFile(&file);
    // Disconnect makes the connection forget the file without closing it; closing stays with the
    // owner.
    m_pConnection->Disconnect();
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    // A closed file counts as no open file.
    m_pConnection->SetFile(&file);
    file.Close();
    EXPECT_EQ(m_pConnection->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(m_pConnection->GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
    EXPECT_EQ(m_pConnection->GetAvailableWriteQueueLength(), 0);
}
