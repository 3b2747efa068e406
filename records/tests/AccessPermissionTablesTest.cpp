/*
 * Exercises the access permission tables through their public calls, through XML text and through
 * external command line tools. Tables are built in code with grow-then-set calls or read from a
 * hand-made message, and are then asked password and level questions. Two helpers form a loop: one
 * writes the tables under a message root, the other loads a text and reads the tables element
 * back, so a test can compare answers or whole texts across a round trip. A shared sample feeds
 * the round trip and the XML tool tests. Each test builds its own tables, so the order of the
 * tests does not matter.
 */
#include "records/console/AccessPermissionTables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"
#include "records/xml/RecordUTF8.h"

namespace {

// Puts the tables under a message root of their own, the same shape that ReadTables looks for, so
// the result can be handed straight to it.
std::string TablesText(CAccessPermissionTables& tables)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    tables.WriteXML(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// False means that the root has no tables element, and the tables are then left as they were. The
// read goes into the tables it is given: a setting the element lacks keeps its earlier value, so a
// caller that wants a clean result must pass a fresh object.
bool ReadTables(const std::string& text, CAccessPermissionTables& tables)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement element = root.FindChild(L"cvn:AccessPermissionTables");
    if (!element.IsValid())
        return false;
    tables.ReadXML(element);
    return true;
}

// Growing appends one entry at the end, which is why the index to fill is the count minus one
// after the call. ASSERT_TRUE needs a function that returns void, and a failure here leaves only
// this helper, not the test that called it.
void AddUser(CAccessPermissionTables& tables, const std::wstring& name, const std::wstring& password, bool bPlain)
{
    tables.GrowUserPasswordTable();
    ASSERT_TRUE(tables.SetUserPasswordEntry(tables.GetUserPasswordEntriesCount() - 1, name, password, bPlain));
}

// The first argument is the level held and the second the level asked for. Equal levels suffice,
// and the comparison is by signed number, so -1 falls short of Undefined while Undefined is enough
// for -5.
TEST(AccessLevelTest, SufficiencyIsSignedAtLeast)
{
    EXPECT_TRUE(IsAccessLevelSufficient(AccessLevelActive, AccessLevelActive));
    EXPECT_TRUE(IsAccessLevelSufficient(AccessLevelAdministrative, AccessLevelAware));
    EXPECT_FALSE(IsAccessLevelSufficient(AccessLevelAware, AccessLevelPassive));
    EXPECT_FALSE(IsAccessLevelSufficient(-1, AccessLevelUndefined));
    EXPECT_TRUE(IsAccessLevelSufficient(AccessLevelUndefined, -5));
}

// With no entries at all, each question falls through to the general settings: unlisted users and
// devices are let in whatever the password, and the default level is Administrative.
TEST(AccessPermissionTablesTest, DefaultsAdmitEveryoneAsAdministrative)
{
    CAccessPermissionTables tables;
    // The empty name and a non-ASCII name take the same path as an ordinary one, because none of
    // them has an entry.
    for (const wchar_t* wszUser : {L"", L"alice", L"\u00E9"}) {
        EXPECT_TRUE(tables.CheckUserPassword(wszUser, L"anything"));
        EXPECT_EQ(tables.GetUserDefaultAccessLevel(wszUser), AccessLevelAdministrative);
    }
    // Zero, a negative id and the largest int32 are included to show that no device number has a
    // special meaning here.
    for (int32_t nDevice : {0, 1, -1, 2147483647}) {
        EXPECT_TRUE(tables.CheckDevicePassword(nDevice, L""));
        EXPECT_EQ(tables.GetDeviceDefaultAccessLevel(nDevice), AccessLevelAdministrative);
        EXPECT_EQ(tables.GetUserDeviceAccessLevel(L"bob", nDevice), AccessLevelAdministrative);
        EXPECT_TRUE(tables.IsUserDeviceAccessSufficient(L"bob", nDevice, AccessLevelAdministrative));
        EXPECT_TRUE(tables.IsDeviceDefaultAccessSufficient(nDevice, AccessLevelAdministrative));
    }
    EXPECT_FALSE(tables.HasHashedUserPassword());
}

// A check first looks for the user's entry and compares the password with that entry alone. The
// setting for unlisted users matters only when the name has no entry.
TEST(AccessPermissionTablesTest, UserPasswordChecks)
{
    CAccessPermissionTables tables;
    // Must be off for the table of cases below: otherwise names without an entry, such as "Alice",
    // "alice " and "dave", would be let in and the cases that expect false would fail.
    tables.SetAllowUnlistedUsers(false);
    AddUser(tables, L"alice", L"Secret", true);
    AddUser(tables, L"bob", L"p\u00E4ss", false);
    // An empty password is a real password: it lets in an empty text and refuses "x", so an entry
    // with no password does not mean free access.
    AddUser(tables, L"carol", L"", true);
    AddUser(tables, L"alice", L"Other", true);  // never consulted
    const struct {
        const wchar_t* user;
        const wchar_t* password;
        bool expected;
    } cases[] = {
        {L"alice", L"Secret", true},  {L"alice", L"secret", false}, {L"alice", L"Secre", false},
        {L"alice", L"Secret1", false}, {L"alice", L"Other", false}, {L"alice", L"", false},
        {L"Alice", L"Secret", false}, {L"alice ", L"Secret", false}, {L"bob", L"p\u00E4ss", true},
        {L"bob", L"pass", false},     {L"bob", L"", false},         {L"carol", L"", true},
        {L"carol", L"x", false},      {L"dave", L"", false},
    };
    // The cases cover a difference in letter case, a shorter and a longer password, and names that
    // differ by case or a trailing blank. Both names and passwords must match exactly.
    for (const auto& c : cases)
        EXPECT_EQ(tables.CheckUserPassword(c.user, c.password), c.expected);

    // Only the setting changes, not the entries: "dave" now gets in with whatever he gives, while
    // "alice" is listed and still needs her own password.
    tables.SetAllowUnlistedUsers(true);
    EXPECT_TRUE(tables.CheckUserPassword(L"dave", L"whatever"));
    EXPECT_FALSE(tables.CheckUserPassword(L"alice", L"whatever"));

    // The start value shows whether a failed call writes to its output. It is set again before the
    // two failing calls because the successful one has replaced it.
    std::wstring password = L"untouched";
    EXPECT_TRUE(tables.GetUserPlainPassword(L"alice", password));
    EXPECT_EQ(password, L"Secret");
    password = L"untouched";
    // This entry was set with the plain flag off, so there is no plain text to give back, although
    // the password check for the same user works.
    EXPECT_FALSE(tables.GetUserPlainPassword(L"bob", password));
    EXPECT_FALSE(tables.GetUserPlainPassword(L"dave", password));
    EXPECT_EQ(password, L"untouched");
    // The entry for "bob" is what makes this true; freshly made tables answer false.
    EXPECT_TRUE(tables.HasHashedUserPassword());
}

// Covers password hashes as they stand in a file. The stored text is compared as it is, so an
// entry with the right digits in lower case is refused.
TEST(AccessPermissionTablesTest, StoredHashesFromFiles)
{
    std::wstring hash;
    HashAccessPassword(L"pw", hash);
    // The hash consists of hexadecimal digits, so copying each wide character into a char loses
    // nothing.
    std::string upper(hash.begin(), hash.end()), lower = upper;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Both unlisted settings are False, so each positive answer below must come from an entry in
    // this text and not from a general permission.
    const std::string text = MessageFixture(
        "<cvn:AccessPermissionTables><cvn:AllowUnlistedUsers>False</cvn:AllowUnlistedUsers>"
        "<cvn:AllowUnlistedDevices>False</cvn:AllowUnlistedDevices><cvn:UserPasswordTable>"
        "<cvn:UserPasswordEntry cvn:UserName=\"up\" cvn:PasswordHash=\"" + upper + "\" cvn:Password=\"plain\"/>"
        "<cvn:UserPasswordEntry cvn:UserName=\"low\" cvn:PasswordHash=\"" + lower + "\"/>"
        "</cvn:UserPasswordTable><cvn:DevicePasswordTable>"
        "<cvn:DevicePasswordEntry cvn:DeviceID=\"5\" cvn:PasswordHash=\"" + upper + "\"/>"
        "<cvn:DevicePasswordEntry cvn:DeviceID=\"6\" cvn:Password=\"dev\"/>"
        "<cvn:DevicePasswordEntry cvn:PasswordHash=\"" + upper + "\"/>"
        "</cvn:DevicePasswordTable></cvn:AccessPermissionTables>");
    CAccessPermissionTables tables;
    ASSERT_TRUE(ReadTables(text, tables));
    // The hash decides; the plain text beside it is not looked at.
    EXPECT_TRUE(tables.CheckUserPassword(L"up", L"pw"));
    // This entry has both a hash of "pw" and the plain text "plain". Accepting "plain" would mean
    // that the hash had been passed over.
    EXPECT_FALSE(tables.CheckUserPassword(L"up", L"plain"));
    // The password is right, but the stored digits are in lower case while HashAccessPassword
    // yields upper case, so the texts differ.
    EXPECT_FALSE(tables.CheckUserPassword(L"low", L"pw"));
    EXPECT_TRUE(tables.CheckDevicePassword(5, L"pw"));
    EXPECT_FALSE(tables.CheckDevicePassword(5, L"PW"));
    EXPECT_TRUE(tables.CheckDevicePassword(6, L"dev"));
    // Guards against reading a lacking device id as 0: the third entry carries the hash of "pw",
    // and device 0 would be let in by it if it were kept.
    EXPECT_FALSE(tables.CheckDevicePassword(0, L"pw"));
    // The entry without a device id names no device.
    EXPECT_EQ(tables.GetDevicePasswordEntriesCount(), 2);
}

// Setting a device password takes no plain flag, unlike the call for users; what is written out is
// the hash alone.
TEST(AccessPermissionTablesTest, DevicePasswordsAreStoredHashed)
{
    CAccessPermissionTables tables;
    tables.GrowDevicePasswordTable();
    ASSERT_TRUE(tables.SetDevicePasswordEntry(0, 77, L"k3y"));
    EXPECT_TRUE(tables.CheckDevicePassword(77, L"k3y"));
    EXPECT_FALSE(tables.CheckDevicePassword(77, L"K3Y"));
    EXPECT_TRUE(tables.CheckDevicePassword(78, L"k3y"));  // unlisted, allowed
    // Device 78 has no entry, so this setting alone turns its answer from true to false.
    tables.SetAllowUnlistedDevices(false);
    EXPECT_FALSE(tables.CheckDevicePassword(78, L"k3y"));
    const std::string text = TablesText(tables);
    // Searching the whole text, not one attribute, also catches the password if it were written in
    // some other place. The hash is looked for afterwards to show that the entry was written at
    // all.
    EXPECT_EQ(text.find("k3y"), std::string::npos);
    std::wstring hash;
    HashAccessPassword(L"k3y", hash);
    EXPECT_NE(text.find(std::string(hash.begin(), hash.end())), std::string::npos);
}

// A level is looked up in four steps, and the first hit decides: the entry for user and device,
// the default of the device, the default of the user, then the general default. For device 3,
// which has no entry, "ann" gets Advanced from her user default and "cy" gets Aware from the
// general one.
TEST(AccessPermissionTablesTest, LevelResolution)
{
    CAccessPermissionTables tables;
    tables.SetDefaultDeviceAccessLevel(AccessLevelAware);
    tables.GrowUserDeviceAccessTable();
    // Together with the next entry this makes a duplicate key. The lower index wins, so "ann" gets
    // Active on device 1 and not Forbidden.
    tables.SetUserDeviceAccessEntry(0, L"ann", 1, AccessLevelActive);
    tables.GrowUserDeviceAccessTable();
    tables.SetUserDeviceAccessEntry(1, L"ann", 1, AccessLevelForbidden);  // shadowed
    tables.GrowDefaultDeviceAccessTable();
    tables.SetDefaultDeviceAccessEntry(0, 1, AccessLevelPassive);
    tables.GrowDefaultDeviceAccessTable();
    tables.SetDefaultDeviceAccessEntry(1, 2, AccessLevelSearchable);
    // Default user entries only come from files: add them to the written
    // element and read it back.
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    tables.WriteXML(root);
    CXMLElement element = root.FindChild(L"cvn:AccessPermissionTables");
    // The writer puts out this table even when it has no entries, so it can be found here and
    // filled.
    CXMLElement defaults = element.FindChild(L"cvn:DefaultUserAccessPermissionsTable");
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement entry = defaults.AppendChild(L"cvn:AccessPermissionEntry", wszURI);
    // In this table the user name is an attribute. Entries of the table for user and device carry
    // the name as a child element instead, so the two forms must not be mixed up.
    entry.SetAttribute(L"cvn:UserName", wszURI, L"ann");
    entry.SetAttribute(L"cvn:DeviceAccessLevel", wszURI, L"Advanced");
    entry = defaults.AppendChild(L"cvn:AccessPermissionEntry", wszURI);
    entry.SetAttribute(L"cvn:UserName", wszURI, L"bo");
    entry.SetAttribute(L"cvn:DeviceAccessLevel", wszURI, L"Location Aware");
    // Reads back into the same object. The lists are rebuilt from the element rather than added
    // to, so the entries set above are not doubled by this.
    tables.ReadXML(element);
    ASSERT_EQ(tables.GetDefaultUserAccessEntriesCount(), 2);

    const struct {
        const wchar_t* user;
        int32_t device;
        AccessLevel expected;
    } cases[] = {
        {L"ann", 1, AccessLevelActive},      // own entry, first of two
        {L"bo", 1, AccessLevelPassive},      // another user's entry does not apply; device default decides
        {L"ann", 2, AccessLevelSearchable},  // device default before the user default
        {L"ann", 3, AccessLevelAdvanced},    // user default
        {L"bo", 3, AccessLevelLocationAware},
        {L"cy", 3, AccessLevelAware},        // general default
        {L"ANN", 1, AccessLevelPassive},
    };
    // Case by case this walks down the four steps. "ANN" on device 1 matches no user entry because
    // of its case and so gets the device default, Passive.
    for (const auto& c : cases)
        EXPECT_EQ(tables.GetUserDeviceAccessLevel(c.user, c.device), c.expected);
    EXPECT_EQ(tables.GetDeviceDefaultAccessLevel(1), AccessLevelPassive);
    EXPECT_EQ(tables.GetDeviceDefaultAccessLevel(3), AccessLevelAware);
    // Without a device there is only the user default and then the general one to consult; the
    // Active entry for device 1 plays no part.
    EXPECT_EQ(tables.GetUserDefaultAccessLevel(L"ann"), AccessLevelAdvanced);
    EXPECT_TRUE(tables.IsUserDeviceAccessSufficient(L"ann", 1, AccessLevelActive));
    EXPECT_FALSE(tables.IsUserDeviceAccessSufficient(L"ann", 1, AccessLevelAdvanced));
    // Device 2 has a default of Searchable, which ranks below Aware, and the general default of
    // Aware does not lift it.
    EXPECT_FALSE(tables.IsDeviceDefaultAccessSufficient(2, AccessLevelAware));
}

// Each indexed call must report a bad index by returning false and must leave its outputs alone.
// The second half takes the one valid entry through set, find, get and remove.
TEST(AccessPermissionTablesTest, IndexedOperationsRefuseBadIndexes)
{
    CAccessPermissionTables tables;
    // One entry in each of the four tables makes 0 the only valid index, so 1 below is the first
    // index past the end.
    tables.GrowUserPasswordTable();
    tables.GrowDevicePasswordTable();
    tables.GrowDefaultDeviceAccessTable();
    tables.GrowUserDeviceAccessTable();
    std::wstring name = L"keep";
    int32_t nDevice = 9;
    AccessLevel level = AccessLevelActive;
    // The last value is the lowest int32. It is written as a subtraction because 2147483648 does
    // not fit an int, so negating it would not give an int constant.
    for (int32_t nIndex : {-1, 1, 1000, -2147483647 - 1}) {
        EXPECT_FALSE(tables.GetUserName(nIndex, name));
        EXPECT_FALSE(tables.SetUserPasswordEntry(nIndex, L"x", L"y", true));
        EXPECT_FALSE(tables.RemoveUserPasswordEntry(nIndex));
        EXPECT_FALSE(tables.GetPasswordDeviceId(nIndex, nDevice));
        EXPECT_FALSE(tables.SetDevicePasswordEntry(nIndex, 1, L"y"));
        EXPECT_FALSE(tables.RemoveDevicePasswordEntry(nIndex));
        EXPECT_FALSE(tables.GetDefaultDeviceAccessEntry(nIndex, nDevice, level));
        EXPECT_FALSE(tables.SetDefaultDeviceAccessEntry(nIndex, 1, AccessLevelAware));
        EXPECT_FALSE(tables.RemoveDefaultDeviceAccessEntry(nIndex));
        EXPECT_FALSE(tables.GetUserDeviceAccessEntry(nIndex, name, nDevice, level));
        EXPECT_FALSE(tables.SetUserDeviceAccessEntry(nIndex, L"x", 1, AccessLevelAware));
        EXPECT_FALSE(tables.RemoveUserDeviceAccessEntry(nIndex));
    }
    // These three were passed as outputs to all the failing calls of the loop, so one unwanted
    // write would show here.
    EXPECT_EQ(name, L"keep");
    EXPECT_EQ(nDevice, 9);
    EXPECT_EQ(level, AccessLevelActive);

    // A grown entry has empty texts; then set, found, removed.
    EXPECT_TRUE(tables.GetUserName(0, name));
    EXPECT_EQ(name, L"");
    EXPECT_TRUE(tables.SetUserPasswordEntry(0, L"u", L"p", true));
    EXPECT_EQ(tables.FindUserPasswordEntry(L"u"), 0);
    // Finding is by exact name, and -1 stands for no match. That value can be passed on to the
    // indexed calls, which refuse it.
    EXPECT_EQ(tables.FindUserPasswordEntry(L"U"), -1);
    EXPECT_TRUE(tables.SetUserDeviceAccessEntry(0, L"u", 4, AccessLevelAware));
    EXPECT_EQ(tables.FindUserDeviceAccessEntry(L"u", 4), 0);
    // Both parts of the key have to match; the right user with another device is not found.
    EXPECT_EQ(tables.FindUserDeviceAccessEntry(L"u", 5), -1);
    EXPECT_TRUE(tables.GetUserDeviceAccessEntry(0, name, nDevice, level));
    EXPECT_EQ(name, L"u");
    EXPECT_EQ(nDevice, 4);
    EXPECT_EQ(level, AccessLevelAware);
    EXPECT_TRUE(tables.SetDevicePasswordEntry(0, 12, L"p"));
    EXPECT_EQ(tables.FindDevicePasswordEntry(12), 0);
    EXPECT_TRUE(tables.RemoveUserPasswordEntry(0));
    EXPECT_EQ(tables.GetUserPasswordEntriesCount(), 0);
    EXPECT_EQ(tables.FindUserPasswordEntry(L"u"), -1);
    tables.ClearDevicePasswordTable();
    tables.ClearDefaultDeviceAccessTable();
    tables.ClearUserDeviceAccessTable();
    EXPECT_EQ(tables.GetDevicePasswordEntriesCount() + tables.GetDefaultDeviceAccessEntriesCount() +
                  tables.GetUserDeviceAccessEntriesCount(),
              0);
}

// Covers both ways to store a user password, one device password, one device default and one entry
// for user and device. The user defaults stay empty, and the outline test counts on that table
// being written all the same.
CAccessPermissionTables SampleTables()
{
    CAccessPermissionTables tables;
    tables.SetDefaultDeviceAccessLevel(AccessLevelPassive);
    tables.SetAllowUnlistedDevices(false);
    tables.SetAllowUnlistedUsers(false);
    // The characters &, < and > must be escaped in XML, so this password breaks the round trip or
    // the tool tests if the writer leaves them as they are.
    AddUser(tables, L"alice", L"Secret & <more>", true);
    AddUser(tables, L"bob", L"hashed", false);
    tables.GrowDevicePasswordTable();
    tables.SetDevicePasswordEntry(0, 17, L"dev");
    tables.GrowDefaultDeviceAccessTable();
    tables.SetDefaultDeviceAccessEntry(0, 17, AccessLevelLocationAware);
    tables.GrowUserDeviceAccessTable();
    tables.SetUserDeviceAccessEntry(0, L"alice", 17, AccessLevelAdministrative);
    return tables;
}

// Checks the answers first and the text last. The answers show what a user of the tables would
// see; the equal texts also cover values that no question here asks for.
TEST(AccessPermissionTablesTest, RoundTripThroughText)
{
    CAccessPermissionTables source = SampleTables();
    CAccessPermissionTables back;
    ASSERT_TRUE(ReadTables(TablesText(source), back));
    EXPECT_EQ(back.GetDefaultDeviceAccessLevel(), AccessLevelPassive);
    EXPECT_FALSE(back.GetAllowUnlistedDevices());
    EXPECT_FALSE(back.GetAllowUnlistedUsers());
    EXPECT_EQ(back.GetUserPasswordEntriesCount(), 2);
    EXPECT_TRUE(back.CheckUserPassword(L"alice", L"Secret & <more>"));
    EXPECT_TRUE(back.CheckUserPassword(L"bob", L"hashed"));
    EXPECT_FALSE(back.CheckUserPassword(L"carl", L""));
    EXPECT_TRUE(back.CheckDevicePassword(17, L"dev"));
    EXPECT_EQ(back.GetUserDeviceAccessLevel(L"alice", 17), AccessLevelAdministrative);
    // "bob" has no entry of his own, so device 17 gives him its default, Location Aware. Device 18
    // has no default either and leaves him with the general level, Passive.
    EXPECT_EQ(back.GetUserDeviceAccessLevel(L"bob", 17), AccessLevelLocationAware);
    EXPECT_EQ(back.GetUserDeviceAccessLevel(L"bob", 18), AccessLevelPassive);
    // The text holds what it held (a second write is identical).
    EXPECT_EQ(TablesText(back), TablesText(source));
}

// Single settings and lists behave differently when the element lacks them: a setting keeps its
// earlier value, while a list ends up empty. Both halves of the test depend on the target holding
// something before the read.
TEST(AccessPermissionTablesTest, ReadingKeepsWhatTheElementLacks)
{
    CAccessPermissionTables tables = SampleTables();
    // The value 9 has no level name, so the writer leaves the whole element out instead of writing
    // a number, as the search below confirms.
    tables.SetDefaultDeviceAccessLevel(static_cast<AccessLevel>(9));
    tables.SetUserDeviceAccessEntry(0, L"alice", 17, static_cast<AccessLevel>(-1));
    const std::string text = TablesText(tables);
    EXPECT_EQ(text.find("cvn:DefaultDeviceAccessLevel"), std::string::npos);

    CAccessPermissionTables back;
    // Set to something other than the starting default, so that a kept value can be told from one
    // that the read has reset.
    back.SetDefaultDeviceAccessLevel(AccessLevelSearchable);
    ASSERT_TRUE(ReadTables(text, back));
    EXPECT_EQ(back.GetDefaultDeviceAccessLevel(), AccessLevelSearchable);
    // The entry without a level stays and grants nothing.
    std::wstring name;
    int32_t nDevice = 0;
    // Starts as Active so that the Undefined expected below must have been written by the call.
    AccessLevel level = AccessLevelActive;
    ASSERT_TRUE(back.GetUserDeviceAccessEntry(0, name, nDevice, level));
    EXPECT_EQ(level, AccessLevelUndefined);

    const std::string partial = MessageFixture(
        "<cvn:AccessPermissionTables><cvn:DefaultDeviceAccessLevel>active</cvn:DefaultDeviceAccessLevel>"
        "<cvn:AllowUnlistedDevices>no</cvn:AllowUnlistedDevices>"
        "<cvn:UserDeviceAccessPermissionsTable>"
        "<cvn:AccessPermissionEntry cvn:UserName=\"attr\" cvn:DeviceID=\"3\" cvn:DeviceAccessLevel=\"Active\"/>"
        "<cvn:Other/>"
        "<cvn:AccessPermissionEntry cvn:DeviceAccessLevel=\"Aware\"><cvn:UserName>kid</cvn:UserName>"
        "<cvn:DeviceID>3</cvn:DeviceID></cvn:AccessPermissionEntry>"
        "</cvn:UserDeviceAccessPermissionsTable></cvn:AccessPermissionTables>");
    CAccessPermissionTables kept = SampleTables();
    ASSERT_TRUE(ReadTables(partial, kept));
    // The text says "active" in lower case, which is not a level name, so the earlier Passive
    // stays.
    EXPECT_EQ(kept.GetDefaultDeviceAccessLevel(), AccessLevelPassive);
    EXPECT_FALSE(kept.GetAllowUnlistedDevices());
    EXPECT_FALSE(kept.GetAllowUnlistedUsers());
    // The sample had two users, one device password and one device default. Their tables do not
    // occur in this text, and the read has emptied them.
    EXPECT_EQ(kept.GetUserPasswordEntriesCount(), 0);
    EXPECT_EQ(kept.GetDevicePasswordEntriesCount(), 0);
    EXPECT_EQ(kept.GetDefaultDeviceAccessEntriesCount(), 0);
    // Name and device as attributes are not read: that entry names no device.
    ASSERT_EQ(kept.GetUserDeviceAccessEntriesCount(), 1);
    ASSERT_TRUE(kept.GetUserDeviceAccessEntry(0, name, nDevice, level));
    // The element in between with an unknown name is skipped, and the entry with children is the
    // one kept, so it stands at index 0.
    EXPECT_EQ(name, L"kid");
    EXPECT_EQ(nDevice, 3);
    EXPECT_EQ(level, AccessLevelAware);
}

// Compares the password hash with that of md5sum over the same UTF-8 bytes, which fixes both the
// algorithm and the encoding that the stored hashes rely on.
TEST(Interop_md5sum, PasswordHashesMatchTheTool)
{
    REQUIRE_TOOL("md5sum");
    // The samples grow from no bytes through ASCII to characters that take two, three and four
    // bytes in UTF-8. The last one holds code points above U+FFFF in single elements, which needs
    // a 32-bit wchar_t.
    const std::wstring passwords[] = {
        L"",
        L"password",
        L"P@ss w0rd!",
        L"p\u00E4ssw\u00F6rt\u00DF",
        L"\u5BC6\u7801",
        std::wstring(L"emoji") + static_cast<wchar_t>(0x1F600) + static_cast<wchar_t>(0x10348),
    };
    for (const std::wstring& password : passwords) {
        std::string utf8;
        CodePointsToUTF8(password, utf8);
        const SToolResult result = RunTool("md5sum", utf8);
        ASSERT_EQ(result.exitCode, 0);
        // The tool prints 32 hexadecimal digits followed by a file name, so only the first 32
        // characters are the hash.
        std::string expected = result.output.substr(0, 32);
        // The tool prints lower case and HashAccessPassword gives upper case, so the expected text
        // is raised before the two are compared.
        for (char& c : expected)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::wstring hash;
        HashAccessPassword(password, hash);
        EXPECT_EQ(std::string(hash.begin(), hash.end()), expected) << utf8;

        CAccessPermissionTables tables;
        // With the plain flag off, the check has to go through the stored hash, which tests
        // setting and checking with the same samples.
        AddUser(tables, L"u", password, false);
        EXPECT_TRUE(tables.CheckUserPassword(L"u", password));
    }
    // Four-byte sequences, as the tool sees the text.
    std::string utf8;
    // Traced by hand: 0x1F600 splits into the bit groups 0, 0x1F, 0x18 and 0, and adding the UTF-8
    // markers gives F0, 9F, 98 and 80.
    CodePointsToUTF8(std::wstring(1, static_cast<wchar_t>(0x1F600)), utf8);
    EXPECT_EQ(utf8, "\xF0\x9F\x98\x80");
}

// The sample contains a password with markup characters, so a parser outside this program also
// judges the escaping.
TEST(Interop_xmllint, AccessPermissionTablesAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CAccessPermissionTables tables = SampleTables();
    ExpectXmllintAccepts(TablesText(tables));
}

// Fixes the order of elements as another program sees it. On each line of the expected outline the
// attributes stand in alphabetical order, so it says nothing about the order in which they were
// written.
TEST(Interop_xmlstarlet, AccessPermissionTablesOrder)
{
    REQUIRE_TOOL("xmlstarlet");
    CAccessPermissionTables tables = SampleTables();
    const std::string text = TablesText(tables);
    // The first user shows Password and the second PasswordHash, never both. The device default
    // has its id as an attribute, while the entry for user and device has name and id as children,
    // which is the form the reader asks for.
    EXPECT_EQ(XmlstarletOutline(text),
              "cvn:Message\ncvn:AccessPermissionTables\n"
              "cvn:DefaultDeviceAccessLevel\ncvn:AllowUnlistedDevices\ncvn:AllowUnlistedUsers\n"
              "cvn:UserPasswordTable\n"
              "cvn:UserPasswordEntry @cvn:Password @cvn:UserName\n"
              "cvn:UserPasswordEntry @cvn:PasswordHash @cvn:UserName\n"
              "cvn:DevicePasswordTable\ncvn:DevicePasswordEntry @cvn:DeviceID @cvn:PasswordHash\n"
              "cvn:DefaultDeviceAccessPermissionsTable\ncvn:AccessPermissionEntry @cvn:DeviceAccessLevel @cvn:DeviceID\n"
              "cvn:DefaultUserAccessPermissionsTable\n"
              "cvn:UserDeviceAccessPermissionsTable\ncvn:AccessPermissionEntry @cvn:DeviceAccessLevel\n"
              "cvn:UserName\ncvn:DeviceID\n");
    EXPECT_EQ(XmlstarletValue(text, "//cvn:DefaultDeviceAccessLevel"), "Passive");
    EXPECT_EQ(XmlstarletValue(text, "//cvn:AllowUnlistedUsers"), "False");
    EXPECT_EQ(XmlstarletValue(text, "//cvn:DefaultDeviceAccessPermissionsTable/cvn:AccessPermissionEntry/@cvn:DeviceAccessLevel"),
              "Location Aware");
    // The tool gives back the value with its escapes resolved, so this is the password as it was
    // set.
    EXPECT_EQ(XmlstarletValue(text, "//cvn:UserPasswordEntry[1]/@cvn:Password"), "Secret & <more>");
    EXPECT_EQ(XmlstarletValue(text, "//cvn:UserDeviceAccessPermissionsTable//cvn:UserName"), "alice");
}

} // namespace
