/*
 * Checks a maintenance message by turning it into XML text, looking at that text and reading it
 * back into a second message. The message type decides which fields travel, so the tests set a
 * type first and then compare the children written, or the fields that come back, with what that
 * type should carry. Attached bytes take a path of their own: the text holds just their size, and
 * the message hands out a pointer to them. Each test builds its own messages, so the order of the
 * tests does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "records/messages/MaintenanceMessage.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// The local names of the children of the written cvn:MaintenanceMessage,
// in document order.
std::vector<std::wstring> MaintenanceChildNames(SMaintenanceMessage& message)
{
    // Writes the message and parses the result again, so the names come from the real text and not
    // from a table that could drift away from the writer. The round trip test relies on this to
    // learn which fields a type carries.
    std::vector<std::wstring> names;
    const std::string text = RecordMessageText(message);
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement element = root.FindChild(L"cvn:MaintenanceMessage");
    std::wstring name;
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        if (child.GetName(name))
            names.push_back(name);
    return names;
}

}  // namespace

TEST(MaintenanceMessage, TypeZeroWritesNothingAndTestMessageOnlyItsType)
{
    SMaintenanceMessage message;
    // A fresh message has type zero, and then even the enclosing element is left out, not just its
    // content.
    EXPECT_EQ(RecordMessageText(message).find("MaintenanceMessage"), std::string::npos);
    message.m_eType = MaintenanceMessageTestMessage;
    message.m_iPortNumber = 5;
    const std::string text = RecordMessageText(message);
    // The port number set above must not appear: a test message carries no fields, so its element
    // closes itself.
    EXPECT_NE(text.find("<cvn:MaintenanceMessage cvn:Type=\"Test Message\"/>"), std::string::npos) << text;
    EXPECT_EQ(message.GetKind(), 7);
}

TEST(MaintenanceMessage, NodeAttributesDefaults)
{
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageNodeAttributes;
    // The comparison is exact, so a child that is added, dropped or moved fails the test. Fields
    // still at their defaults are written as well, which is why untouched values such as 60, Any
    // and Undefined can be looked for in the text below.
    const std::vector<std::wstring> expected = {
        L"cvn:ApplicationName", L"cvn:ProductName",       L"cvn:Version",          L"cvn:TransportProtocol",
        L"cvn:Time",            L"cvn:Platform",          L"cvn:VersionNumber",    L"cvn:CanUpgradeSoftware",
        L"cvn:UsesLocalAddresses", L"cvn:SplitMessagePackets", L"cvn:DisconnectionTime"};
    EXPECT_EQ(MaintenanceChildNames(message), expected);
    const std::string text = RecordMessageText(message);
    EXPECT_NE(text.find("<cvn:DisconnectionTime>60</cvn:DisconnectionTime>"), std::string::npos) << text;
    EXPECT_NE(text.find("<cvn:TransportProtocol>Any</cvn:TransportProtocol>"), std::string::npos) << text;
    EXPECT_NE(text.find("<cvn:Platform>Undefined</cvn:Platform>"), std::string::npos) << text;
}

TEST(MaintenanceMessage, ContentOrderOfTypes)
{
    struct SCase {
        EMaintenanceMessageType type;
        std::vector<std::wstring> children;
    };
    // Pins both the set of children and their order for some of the types. The empty list for the
    // disconnect type means an element with its type attribute and no children.
    const std::vector<SCase> cases = {
        {MaintenanceMessageSetUDPPortNumber, {L"cvn:PortNumber"}},
        {MaintenanceMessageReady, {L"cvn:HasRecordableStorage", L"cvn:HasDownloadsFolder"}},
        {MaintenanceMessageRequestFileContent,
         {L"cvn:Directory", L"cvn:FileName", L"cvn:Offset", L"cvn:Size", L"cvn:ReceiveToken", L"cvn:FileTransferCategory"}},
        {MaintenanceMessageNodeLocalAddresses, {L"cvn:NetworkAppAddresses"}},
        {MaintenanceMessageStartNewConnections, {L"cvn:NetworkAppAddresses", L"cvn:Index"}},
        {MaintenanceMessageMediaRecordingStatus, {L"cvn:Recordings"}},
        {MaintenanceMessagePublishFile,
         {L"cvn:ReceiveToken", L"cvn:Address", L"cvn:FileName", L"cvn:DataSize", L"cvn:DeviceID"}},
        {MaintenanceMessageDeviceImageAddress, {L"cvn:DeviceID", L"cvn:Address"}},
        {MaintenanceMessageDisconnect, {}},
    };
    for (const SCase& c : cases) {
        SMaintenanceMessage message;
        message.m_eType = c.type;
        // Set for every case, though one row alone expects the category child. The other rows
        // thereby show that a filled field stays out of the text when the type does not carry it.
        message.m_iFileTransferCategory = 2;
        EXPECT_EQ(MaintenanceChildNames(message), c.children) << c.type;
    }
}

TEST(MaintenanceMessage, RoundTripOfEveryTypeKeepsItsFields)
{
    // Type numbers start at 1 and run up to the count of names, so a type added to the name table
    // is covered here without a change to the loop.
    for (int32_t iType = 1; iType <= g_nMaintenanceMessageTypeNames; ++iType) {
        SMaintenanceMessage source;
        source.m_eType = static_cast<EMaintenanceMessageType>(iType);
        // The values are chosen to be told apart from defaults and to be hard to carry: markup
        // characters that need escaping, a letter outside ASCII in the file name, a negative
        // connection token and the highest possible port number.
        source.m_applicationName = L"App & <x>";
        source.m_productName = L"Product";
        source.m_version = L"1.2";
        source.m_time = L"2026/01/02 03:04:05";
        source.m_directory = L"dir/sub";
        source.m_fileName = L"f\u00e9.bin";
        source.m_address = L"10.0.0.1";
        source.m_error = L"bad";
        source.m_name = L"Unit 7";
        source.m_iDeviceID = 77;
        source.m_iPortNumber = 8000;
        source.m_iConnectionToken = -5;
        source.m_iSize = 1234;
        source.m_iOffset = 99;
        source.m_iReceiveToken = 3;
        source.m_iVersionNumber = 42;
        source.m_iIndex = 2;
        source.m_iResult = 1;
        source.m_iDisconnectionTime = 30;
        source.m_eTransportProtocol = TransportProtocolUDP;
        source.m_eDeviceAccessLevel = AccessLevelActive;
        source.m_eApplicationType = ApplicationTypeConsole;
        source.m_ePlatform = PlatformLinuxX86x64;
        source.m_iFileTransferCategory = 3;
        SRecordingDescriptor recording;
        recording.Manual = true;
        source.m_recordings.Add(recording);
        source.m_bEnable = true;
        source.m_bCanUpgradeSoftware = true;
        source.m_bUsesLocalAddresses = true;
        source.m_bSplitMessagePackets = true;
        source.m_bHasRecordableStorage = true;
        source.m_bHasDownloadsFolder = true;
        source.m_iDataSize = 16;
        source.m_networkAppAddresses = {{L"192.168.1.2", 1}, {L"fe80::1", 65535}};
        source.m_deviceFeatures = {DevicePermissionWatchVideo, DevicePermissionViewFileTransfers};

        SMaintenanceMessage target;
        // The target starts fresh, so whatever it holds afterwards came either from the text or
        // from its defaults.
        const std::string text = WriteAndReadBack(source, L"cvn:MaintenanceMessage", target);
        // A wrong type would make each later comparison meaningless, so the test stops here.
        ASSERT_EQ(target.m_eType, source.m_eType) << text;
        // Every field is either carried or left at its default.
        SMaintenanceMessage defaults;
        const std::vector<std::wstring> children = MaintenanceChildNames(source);
        // Takes a pointer to a member of whatever type and the name of the child that holds it. If
        // the writer produced that child, the reader must bring back the source's value; if not,
        // the field must still be at its default. For the type that sets the UDP port, the
        // target's port must be 8000 while its device id must be the default and not 77.
        auto check = [&](auto SMaintenanceMessage::*field, const wchar_t* wszChild) {
            const bool bCarried =
                std::find(children.begin(), children.end(), std::wstring(L"cvn:") + wszChild) != children.end();
            if (bCarried)
                EXPECT_TRUE(target.*field == source.*field) << iType << " " << text;
            else
                EXPECT_TRUE(target.*field == defaults.*field) << iType << " " << text;
        };
        check(&SMaintenanceMessage::m_applicationName, L"ApplicationName");
        check(&SMaintenanceMessage::m_fileName, L"FileName");
        check(&SMaintenanceMessage::m_name, L"Name");
        check(&SMaintenanceMessage::m_iDeviceID, L"DeviceID");
        check(&SMaintenanceMessage::m_iPortNumber, L"PortNumber");
        check(&SMaintenanceMessage::m_iConnectionToken, L"ConnectionToken");
        check(&SMaintenanceMessage::m_iOffset, L"Offset");
        check(&SMaintenanceMessage::m_iDisconnectionTime, L"DisconnectionTime");
        check(&SMaintenanceMessage::m_eTransportProtocol, L"TransportProtocol");
        check(&SMaintenanceMessage::m_eDeviceAccessLevel, L"DeviceAccessLevel");
        check(&SMaintenanceMessage::m_eApplicationType, L"ApplicationType");
        check(&SMaintenanceMessage::m_ePlatform, L"Platform");
        check(&SMaintenanceMessage::m_iFileTransferCategory, L"FileTransferCategory");
        check(&SMaintenanceMessage::m_bEnable, L"Enable");
        check(&SMaintenanceMessage::m_bHasDownloadsFolder, L"HasDownloadsFolder");
        check(&SMaintenanceMessage::m_iDataSize, L"DataSize");
        check(&SMaintenanceMessage::m_iIndex, L"Index");
        // The lists are compared apart from the plain fields. Looking at the second address shows
        // that the entries keep their order, and that a port of 65535 survives without turning
        // negative.
        if (iType == MaintenanceMessageNodeLocalAddresses || iType == MaintenanceMessageStartNewConnections) {
            ASSERT_EQ(target.m_networkAppAddresses.size(), 2u);
            EXPECT_EQ(target.m_networkAppAddresses[1].m_address, L"fe80::1");
            EXPECT_EQ(target.m_networkAppAddresses[1].m_iPortNumber, 65535);
        } else {
            EXPECT_TRUE(target.m_networkAppAddresses.empty());
        }
        EXPECT_EQ(target.m_deviceFeatures.size(), iType == MaintenanceMessageDeviceAllowedFeatures ? 2u : 0u);
        EXPECT_EQ(target.m_recordings.GetCount(), iType == MaintenanceMessageMediaRecordingStatus ? 1 : 0);
    }
}

TEST(MaintenanceMessage, FileRequestRangeTravelsAsDecimalTextOfAnyWidth)
{
    struct SCase {
        int64_t llOffset;
        int64_t llSize;
        const char* szOffset;
        const char* szSize;
    };
    // The rows step across the 32-bit limit: 2147483647 is the largest signed 32-bit number, and 5
    // shifted left by 30 is 5368709120, which would come out as 1073741824 if its upper half were
    // lost.
    const SCase cases[] = {
        {0, 1000, "0", "1000"},
        {2147483647, 1, "2147483647", "1"},
        {int64_t(5) << 30, int64_t(3) << 31, "5368709120", "6442450944"},
    };
    for (const SCase& c : cases) {
        SMaintenanceMessage source;
        source.m_eType = MaintenanceMessageRequestFileContent;
        source.m_iOffset = c.llOffset;
        source.m_iSize = c.llSize;
        SMaintenanceMessage target;
        const std::string text = WriteAndReadBack(source, L"cvn:MaintenanceMessage", target);
        // The text is checked as well as the value read back, because a writer and a reader that
        // shorten a number in the same way could still agree with each other.
        EXPECT_NE(text.find(std::string("<cvn:Offset>") + c.szOffset + "</cvn:Offset>"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("<cvn:Size>") + c.szSize + "</cvn:Size>"), std::string::npos) << text;
        EXPECT_EQ(target.m_iOffset, c.llOffset);
        EXPECT_EQ(target.m_iSize, c.llSize);
    }
}

TEST(MaintenanceMessage, DeviceFeaturesByName)
{
    SMaintenanceMessage message;
    // Put there to show that reading replaces the list: the 9 must be gone afterwards.
    message.m_deviceFeatures = {9};
    ASSERT_TRUE(ReadRecordFromText(
        MessageFixture("<cvn:MaintenanceMessage cvn:Type=\"Device Allowed Features\"><cvn:DeviceID>4</cvn:DeviceID>"
                       "<cvn:DeviceFeatures><cvn:DeviceFeature cvn:Name=\"Watch Video\"/><cvn:DeviceFeature/>"
                       "<cvn:DeviceFeature cvn:Name=\"No Such Thing\"/><cvn:DeviceFeature cvn:Name=\"Hear Audio\"/>"
                       "</cvn:DeviceFeatures></cvn:MaintenanceMessage>"),
        L"cvn:MaintenanceMessage", message));
    EXPECT_EQ(message.m_iDeviceID, 4);
    // Four elements give two entries. The one without a name and the one with an unknown name are
    // skipped, leaving Watch Video as 1 and Hear Audio as 2.
    EXPECT_EQ(message.m_deviceFeatures, (std::vector<int32_t>{1, 2}));

    message.m_deviceFeatures = {40, DevicePermissionHearAudio};
    const std::string text = RecordMessageText(message);
    // The number 40 has no name, yet it still gets an element, just without the attribute. As the
    // reading above shows, such an element is skipped when read, so an unnamed feature does not
    // survive a round trip.
    EXPECT_NE(text.find("<cvn:DeviceFeatures><cvn:DeviceFeature/><cvn:DeviceFeature cvn:Name=\"Hear Audio\"/>"),
              std::string::npos)
        << text;
}

TEST(MaintenanceMessage, ReadingUnknownOrMissingTypeReadsNoContent)
{
    // The attribute is missing, unknown or names the undefined type. All three end the same way:
    // the read succeeds, the type is undefined and the port number of 9 in the text is passed
    // over, since without a type there is nothing to say which children belong to the message.
    for (const char* type : {"", " cvn:Type=\"Bogus\"", " cvn:Type=\"Undefined\""}) {
        SMaintenanceMessage message;
        ASSERT_TRUE(ReadRecordFromText(MessageFixture(std::string("<cvn:MaintenanceMessage") + type +
                                                      "><cvn:PortNumber>9</cvn:PortNumber></cvn:MaintenanceMessage>"),
                                       L"cvn:MaintenanceMessage", message));
        EXPECT_EQ(message.m_eType, MaintenanceMessageUndefined);
        EXPECT_EQ(message.m_iPortNumber, 0);
    }
}

TEST(MaintenanceMessage, AttachedDataNeverClaimsMoreThanIsThere)
{
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageBinaryPacket;
    uint8_t** ppData = nullptr;
    // Even with nothing attached the caller gets the address of the message's own pointer, so it
    // can look through it whatever the count is.
    EXPECT_EQ(message.GetAttachedData(&ppData), 0);
    ASSERT_EQ(ppData, &message.m_pAttachedData);

    // Attaching also sets the data size that is written to the text, so the two agree on the
    // sending side.
    message.SetAttachedData(bytes, 8);
    EXPECT_EQ(message.GetAttachedData(&ppData), 8);
    EXPECT_NE(RecordMessageText(message).find("<cvn:DataSize>8</cvn:DataSize>"), std::string::npos);

    // A receiver whose text claims more than arrived hands on nothing.
    SMaintenanceMessage received;
    ASSERT_TRUE(ReadRecordFromText(MessageFixture("<cvn:MaintenanceMessage cvn:Type=\"Binary Packet\">"
                                                  "<cvn:DataSize>100</cvn:DataSize></cvn:MaintenanceMessage>"),
                                   L"cvn:MaintenanceMessage", received));
    // The size from the text stays at 100 while 8 bytes arrived, so the count handed out is 0 and
    // not 8. A claim of 6 fits within the 8 and is passed on as 6, and a negative claim counts as
    // nothing.
    received.AttachReceivedData(bytes, 8);
    EXPECT_EQ(received.GetAttachedData(&ppData), 0);
    received.m_iDataSize = 6;
    EXPECT_EQ(received.GetAttachedData(&ppData), 6);
    received.m_iDataSize = -1;
    EXPECT_EQ(received.GetAttachedData(&ppData), 0);

    // Copies share the bytes.
    SMaintenanceMessage copy = message;
    // Both messages point at an array on this test's stack. Neither may free it, and it has to
    // outlive them both.
    EXPECT_EQ(copy.m_pAttachedData, bytes);
    message.Reset();
    EXPECT_EQ(message.m_pAttachedData, nullptr);
    EXPECT_EQ(message.m_iDisconnectionTime, 60);
}

TEST(MaintenanceMessage, TypeNames)
{
    // Names exist for 1 to 27, and the numbers on either side give null instead of reading outside
    // the table.
    EXPECT_EQ(GetMaintenanceMessageTypeName(0), nullptr);
    EXPECT_STREQ(GetMaintenanceMessageTypeName(1), L"Test Message");
    EXPECT_STREQ(GetMaintenanceMessageTypeName(27), L"Device Image Address");
    EXPECT_EQ(GetMaintenanceMessageTypeName(28), nullptr);
    int32_t iType = 0;
    EXPECT_TRUE(FindMaintenanceMessageType(L"Find Devices", iType));
    EXPECT_EQ(iType, 25);
    // The lookup by name is case-sensitive.
    EXPECT_FALSE(FindMaintenanceMessageType(L"find devices", iType));
}

TEST(Interop_xmllint, MaintenanceMessagesAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    // Puts markup characters and both kinds of quote into texts and an address, so that a missed
    // escape in some type is caught by an independent parser and not just by our own.
    for (int32_t iType = 1; iType <= g_nMaintenanceMessageTypeNames; ++iType) {
        SMaintenanceMessage message;
        message.m_eType = static_cast<EMaintenanceMessageType>(iType);
        message.m_error = L"<&\"'>";
        message.m_networkAppAddresses = {{L"a\"b<", 1}};
        message.m_deviceFeatures = {1, 40};
        ExpectXmllintAccepts(RecordMessageText(message));
    }
}
