// A record's message text and the bytes a link sends for it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/io/MemBlockPtr.h"
#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/MessageText.h"
#include "testing/CapturingXMLLogger.h"

namespace {

// Writes one fixed element and reports whatever pointer and count a test puts into its fields. The
// two are not checked against each other, which lets a test pair a count with no data or with far
// too little of it.
struct SProbeRecord final : IXMLAble {
    bool WriteXML(CXMLElement& parent) override
    {
        CXMLElement element = parent.AppendChild(L"cvn:Probe", GetSystemXMLNamespaceURI());
        element.SetAttribute(L"cvn:Type", nullptr, L"Test");
        return true;
    }
    bool ReadXML(CXMLElement&) override { return true; }
    int32_t GetAttachedData(uint8_t*** pppData) override
    {
        *pppData = &pData;
        return iCount;
    }
    int32_t GetKind() override { return 0; }
    uint8_t* pData = nullptr;
    int32_t iCount = 0;
};

}  // namespace

TEST(MessageText, ARecordIsTheOnlyChildOfAMessageWithoutDeclaration)
{
    SProbeRecord record;
    std::string text;
    BuildMessageText(record, text);
    // Finding the opening tag at position 0 also proves that no XML declaration stands before it.
    EXPECT_EQ(text.rfind("<cvn:Message", 0), 0u) << text;
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    ASSERT_TRUE(root.IsValid());
    std::wstring name;
    root.GetName(name);
    EXPECT_EQ(name, L"cvn:Message");
    CXMLElement child = root.GetFirstChild();
    child.GetName(name);
    EXPECT_EQ(name, L"cvn:Probe");
    EXPECT_FALSE(child.GetNextSibling().IsValid());
}

TEST(MessageText, AttachedDataFollowsOneZeroByteInTheJoinedBlock)
{
    SProbeRecord record;
    std::string text;
    CMemBlockPtr block;
    const void* pBuffer = nullptr;
    int iLength = 0;
    CCapturingXMLLogger logger(0);
    ASSERT_TRUE(PrepareMessage(record, text, block, pBuffer, iLength, &logger));
    // Without data the text itself goes out, uncopied.
    EXPECT_EQ(pBuffer, text.data());
    EXPECT_EQ(iLength, static_cast<int>(text.size()));

    // The zero in the middle shows that the length alone marks the end of the data.
    uint8_t data[] = {1, 2, 0, 4};
    record.pData = data;
    record.iCount = 4;
    ASSERT_TRUE(PrepareMessage(record, text, block, pBuffer, iLength, &logger));
    // One separating zero and four data bytes make five more than the text.
    EXPECT_EQ(iLength, static_cast<int>(text.size()) + 5);
    // The expected tail is built with its length given, because a plain literal would end at its
    // first zero.
    EXPECT_EQ(std::string(static_cast<const char*>(pBuffer), static_cast<size_t>(iLength)),
              text + std::string("\0\x01\x02\x00\x04", 5));
    // A count without data is no data.
    record.pData = nullptr;
    ASSERT_TRUE(PrepareMessage(record, text, block, pBuffer, iLength, &logger));
    EXPECT_EQ(pBuffer, text.data());
    EXPECT_EQ(logger.Count("Failed to allocate memory for message"), 0);
}

TEST(MessageText, AJoinedBlockThatCannotBeMadeFailsWithItsSizeLogged)
{
    SProbeRecord record;
    uint8_t byte = 0;
    record.pData = &byte;
    // Just one byte stands behind this count, so the call has to fail before it copies anything.
    record.iCount = INT32_MAX;
    std::string text;
    CMemBlockPtr block;
    const void* pBuffer = nullptr;
    int iLength = 0;
    CCapturingXMLLogger logger(3);
    EXPECT_FALSE(PrepareMessage(record, text, block, pBuffer, iLength, &logger));
    EXPECT_EQ(logger.Count("Failed to allocate memory for message"), 1);
    // The sum is made in 64 bits. A text of 100 bytes gives 100 + 2147483647 + 1 = 2147483748,
    // which no longer fits an int.
    EXPECT_EQ(logger.Count(std::to_string(static_cast<int64_t>(text.size()) + INT32_MAX + 1)), 1);
    // Failing without a logger must work just as well.
    EXPECT_FALSE(PrepareMessage(record, text, block, pBuffer, iLength, nullptr));
}
