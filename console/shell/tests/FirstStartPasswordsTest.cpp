// Passwords that a session leaves to the first start, through the session
// document's load: which entries get one, that only its hash is kept (in a
// store of mode 0600) and that later loads reuse it without showing it.
#include "console/shell/FirstStartPasswords.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/shell/MonitorAppParamsStorage.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/io/FileWrappers.h"
#include "core/text/UTF8.h"
#include "records/console/AccessPermissionTables.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// The shipped session's tables, with the user entries given; with device
// entries, only the listed devices are allowed.
std::string SessionWithUsers(const std::string& entries, const std::string& userLevels = std::string(),
                             const std::string& devices = std::string())
{
    // Without device entries AllowUnlistedDevices is True; with some it is False, and an unlisted
    // id is refused. Unlisted users are refused either way. The default level is Administrative,
    // so a user without an entry in userLevels counts as an administrator. The std::string around
    // True or False is what lets the literals be joined with +.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cvn:MonitorApplicationParameters xmlns:cvn=\"urn:corvane:cvn\"><cvn:AccessPermissionTables>"
           "<cvn:DefaultDeviceAccessLevel>Administrative</cvn:DefaultDeviceAccessLevel>"
           "<cvn:AllowUnlistedDevices>" + std::string(devices.empty() ? "True" : "False") +
           "</cvn:AllowUnlistedDevices>"
           "<cvn:AllowUnlistedUsers>False</cvn:AllowUnlistedUsers>"
           "<cvn:UserPasswordTable>" + entries + "</cvn:UserPasswordTable>"
           "<cvn:DevicePasswordTable>" + devices + "</cvn:DevicePasswordTable>"
           "<cvn:DefaultUserAccessPermissionsTable>" + userLevels + "</cvn:DefaultUserAccessPermissionsTable>"
           "</cvn:AccessPermissionTables></cvn:MonitorApplicationParameters>";
}

// Open means that the entry has neither a Password nor a PasswordHash.
const std::string kOpenAdministrator = "<cvn:UserPasswordEntry cvn:UserName=\"admin\"/>";

// The test's names and passwords are ASCII.
std::wstring WideOf(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The hash as text, to search the store for and to build entries from; this relies on one password
// giving the same hash each time.
std::string HashOf(const std::string& password)
{
    std::wstring hash;
    HashAccessPassword(WideOf(password), hash);
    return MakeUTF8String(hash);
}

int ModeOf(const std::wstring& path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
    // gives -1, which equals no mode.
    return stat(Native(path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class FirstStartPasswords : public testing::Test {
protected:
    // Loads the session into fresh tables; the passwords the load made.
    std::vector<SFirstStartPassword> Load(const std::string& session, const std::wstring& store)
    {
        WriteFile(m_folder.Path(L"session.cvn"), session);
        // Fresh tables and a local storage object leave the store file as the one thing that
        // carries over from load to load, so a made password that is still admitted later must
        // have come from there.
        m_tables = CAccessPermissionTables();
        CMonitorAppParamsStorage storage;
        storage.m_pAccessPermissionTables = &m_tables;
        storage.SetFileName(m_folder.Path(L"session.cvn"));
        storage.SetFirstStartStore(store);
        // Loading must succeed even when the store is broken or absent.
        EXPECT_TRUE(storage.Load());
        return storage.TakeMadePasswords();
    }
    bool Admits(const std::string& user, const std::string& password)
    {
        return m_tables.CheckUserPassword(WideOf(user), WideOf(password));
    }
    bool AdmitsDevice(int32_t iDeviceID, const std::string& password)
    {
        return m_tables.CheckDevicePassword(iDeviceID, WideOf(password));
    }
    std::wstring StorePath() const { return m_folder.Path(L"FirstStartPasswords.xml"); }

    CScratchFolder m_folder;
    CAccessPermissionTables m_tables;
};

} // namespace

TEST_F(FirstStartPasswords, AnOpenAdministratorGetsOnePasswordThatLaterLoadsKeepUnshown)
{
    const std::vector<SFirstStartPassword> made = Load(SessionWithUsers(kOpenAdministrator), StorePath());
    ASSERT_EQ(made.size(), 1u);
    const std::string password = made[0].password;
    // The second argument decides whether the line shows the password.
    EXPECT_EQ(FormatFirstStartPassword(made[0], true), "web administrator: admin, password: " + password);
    EXPECT_EQ(FormatFirstStartPassword(made[0], false).find(password), std::string::npos);
    EXPECT_GE(password.size(), 16u);
    EXPECT_TRUE(Admits("admin", password));
    // The open entry alone would admit the empty password, as the viewer's does in a later test;
    // the made password puts an end to that.
    EXPECT_FALSE(Admits("admin", ""));
    EXPECT_FALSE(Admits("anybody", "anything"));
    // Only the hash is kept, where only this user reads it.
    EXPECT_EQ(ModeOf(StorePath()), 0600);
    const std::string stored = ReadFile(StorePath());
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_NE(stored.find(HashOf(password)), std::string::npos) << stored;

    // Nothing is made and the same password is admitted, so this load took the hash from the
    // store; the file's text stays as it was.
    EXPECT_TRUE(Load(SessionWithUsers(kOpenAdministrator), StorePath()).empty());
    EXPECT_TRUE(Admits("admin", password));
    EXPECT_EQ(ReadFile(StorePath()), stored);

    // A damaged hash in the store would lock the administrator out unseen.
    WriteFile(StorePath(), "<cvn:FirstStartPasswords xmlns:cvn=\"urn:corvane:cvn\"><cvn:AccessPermissionTables>"
                           "<cvn:UserPasswordTable><cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:PasswordHash=\"" +
                               HashOf("lost") + "0\"/></cvn:UserPasswordTable></cvn:AccessPermissionTables>"
                           "</cvn:FirstStartPasswords>");
    // The added 0 leaves the XML well formed but the hash malformed, so the load makes a new
    // password instead of keeping an entry that nobody could match. The next load makes none,
    // which shows that the new hash replaced the damaged one in the store.
    const std::vector<SFirstStartPassword> renewed = Load(SessionWithUsers(kOpenAdministrator), StorePath());
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_TRUE(Admits("admin", renewed[0].password));
    EXPECT_TRUE(Load(SessionWithUsers(kOpenAdministrator), StorePath()).empty());
    EXPECT_TRUE(Admits("admin", renewed[0].password));

    // Another home makes another password.
    const std::vector<SFirstStartPassword> other =
        Load(SessionWithUsers(kOpenAdministrator), m_folder.Path(L"other.xml"));
    // The session is the same and just the store's path differs, so the password does not follow
    // from the session.
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].password, password);
}

TEST_F(FirstStartPasswords, AnOpenDeviceEntryGetsItsOwnPasswordBesideTheAdministrators)
{
    // Device 1 is open and device 2 has a password. Because the list is not empty, unlisted
    // devices are refused.
    const std::string devices = "<cvn:DevicePasswordEntry cvn:DeviceID=\"1\"/>"
                                "<cvn:DevicePasswordEntry cvn:DeviceID=\"2\" cvn:Password=\"given\"/>";
    const std::string session = SessionWithUsers(kOpenAdministrator, std::string(), devices);
    const std::vector<SFirstStartPassword> made = Load(session, StorePath());
    // The administrator's password comes first, then the device's; the indexes below rest on this
    // order.
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[1].label, "device");
    const std::string password = made[1].password;
    EXPECT_EQ(FormatFirstStartPassword(made[1], true), "device: 1, password: " + password);
    EXPECT_GE(password.size(), 16u);
    EXPECT_NE(password, made[0].password);
    // Device 1 takes neither the empty password nor the administrator's, and the unlisted 4242 is
    // refused even with the password made for device 1.
    struct SCase {
        int32_t iDeviceID;
        std::string password;
        bool bAdmitted;
    } cases[] = {{1, password, true}, {1, "", false},     {1, made[0].password, false},
                 {2, "given", true},  {4242, "", false}, {4242, password, false}};
    for (const SCase& c : cases)
        EXPECT_EQ(AdmitsDevice(c.iDeviceID, c.password), c.bAdmitted) << c.iDeviceID << " " << c.password;
    const std::string stored = ReadFile(StorePath());
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_NE(stored.find(HashOf(password)), std::string::npos) << stored;

    // Kept for later starts, and shown no more.
    EXPECT_TRUE(Load(session, StorePath()).empty());
    // One store file must give back both hashes, the device's and the user's.
    EXPECT_TRUE(AdmitsDevice(1, password));
    EXPECT_TRUE(Admits("admin", made[0].password));
    EXPECT_EQ(ReadFile(StorePath()), stored);
}

TEST_F(FirstStartPasswords, EntriesThatAreNotOpenAdministratorsStayAsTheSessionGivesThem)
{
    const std::string viewerLevel =
        "<cvn:AccessPermissionEntry cvn:UserName=\"viewer\" cvn:DeviceAccessLevel=\"Passive\"/>";
    struct SCase {
        const char* szName;
        std::string session;
        const char* szUser;
        std::string password;  // admitted after the load
    };
    // In the third case the first entry for admin decides, and the later open one changes nothing.
    // The viewer's entry is open too, but its Passive level keeps it from getting a password, so
    // the empty one goes on working.
    const SCase cases[] = {
        {"plain password", SessionWithUsers("<cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:Password=\"given\"/>"),
         "admin", "given"},
        {"hash", SessionWithUsers("<cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:PasswordHash=\"" +
                                  HashOf("given") + "\"/>"),
         "admin", "given"},
        {"later entry of a user that has one",
         SessionWithUsers("<cvn:UserPasswordEntry cvn:UserName=\"admin\" cvn:Password=\"given\"/>" +
                          kOpenAdministrator),
         "admin", "given"},
        {"user below Administrative", SessionWithUsers("<cvn:UserPasswordEntry cvn:UserName=\"viewer\"/>", viewerLevel),
         "viewer", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        EXPECT_TRUE(Load(c.session, StorePath()).empty());
        EXPECT_TRUE(Admits(c.szUser, c.password));
        // No password made, so no store file either. The cases share one path, so a file left by
        // one would also fail those after it.
        EXPECT_FALSE(FileExists(StorePath()));
    }
    // A session without tables keeps the defaults: everybody is admitted.
    EXPECT_TRUE(Load("<cvn:MonitorApplicationParameters xmlns:cvn=\"urn:corvane:cvn\"/>", StorePath()).empty());
    EXPECT_TRUE(Admits("anybody", "anything"));
    EXPECT_FALSE(FileExists(StorePath()));
}

TEST_F(FirstStartPasswords, APasswordThatCannotBeKeptHoldsForTheRunAndIsLogged)
{
    const std::wstring broken = m_folder.Path(L"broken.xml");
    // Cut off inside the start tag, so it cannot be parsed.
    WriteFile(broken, "<cvn:FirstStartPasswords");
    struct SCase {
        const char* szName;
        std::wstring store;
    };
    // An empty path stands for having no store at all.
    const SCase cases[] = {{"store that does not parse", broken}, {"no store", std::wstring()}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CCapturingLogger logger;
        // Declared after the logger, so it is destroyed first, while the logger still exists.
        CGlobalLoggerScope scope(&logger);
        const std::vector<SFirstStartPassword> made = Load(SessionWithUsers(kOpenAdministrator), c.store);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(Admits("admin", made[0].password));
        // Even when it cannot be kept, the password closes the entry: the empty one is refused for
        // this run.
        EXPECT_FALSE(Admits("admin", ""));
        // Exactly one error must tell of the failure, and it must not contain the password itself.
        const std::vector<std::string> errors = logger.MessagesFrom(LOG_LEVEL_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("could not be kept"), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find(made[0].password), std::string::npos);
    }
    // Whatever it held is not overwritten.
    EXPECT_EQ(ReadFile(broken), "<cvn:FirstStartPasswords");
}
