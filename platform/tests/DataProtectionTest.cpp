/*
 * Checks that user data sealed by PlatformProtectUserData opens again unchanged, and that altered
 * data or another key is refused. The key is a file in the settings folder, made by the first
 * sealing. Each test therefore starts with a CSettingsHome, which points XDG_CONFIG_HOME at a
 * temporary folder and keeps the user's own key out of the test. The variable belongs to the whole
 * process, so these tests must not run side by side in one process.
 */
#include "platform/DataProtection.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/FileSystem.h"

namespace {

// Returning 0 keeps nftw walking even when an entry could not be removed.
int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
{
    remove(szPath);
    return 0;
}

// Points the settings folder at a private folder of its own for one test.
class CSettingsHome {
public:
    // The old value is copied before setenv, which may make the pointer from getenv invalid. The
    // flag tells an unset variable from an empty one.
    CSettingsHome()
    {
        PlatformMakePrivateTempFolder("corvane-protect-", m_path);
        const char* old = std::getenv("XDG_CONFIG_HOME");
        m_bHad = old != nullptr;
        if (m_bHad)
            m_old = old;
        // A settings folder that does not exist yet.
        setenv("XDG_CONFIG_HOME", (m_path + "/config").c_str(), 1);
    }
    ~CSettingsHome()
    {
        if (m_bHad)
            setenv("XDG_CONFIG_HOME", m_old.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // FTW_DEPTH visits a folder after its contents, so it is empty when removed. FTW_PHYS does
        // not follow links, so nothing outside the folder is deleted.
        nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_old;
    bool m_bHad = false;
};

std::string Protect(const std::string& plain)
{
    std::string sealed;
    EXPECT_TRUE(PlatformProtectUserData(plain.data(), plain.size(), sealed));
    return sealed;
}

TEST(DataProtection, RoundTripsValuesOfEveryLength)
{
    CSettingsHome home;
    // The lengths include zero, and the last value has a zero byte inside, which only survives if
    // the given size is used.
    for (const std::string& plain : {std::string(), std::string("k"), std::string("secret pass phrase"),
                                    std::string(1000, '\xA5'), std::string("a\0b", 3)}) {
        const std::string sealed = Protect(plain);
        EXPECT_EQ(sealed.size(), plain.size() + 32);
        // Short values may turn up in random bytes by chance.
        if (plain.size() >= 8) {
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        std::string opened;
        ASSERT_TRUE(PlatformUnprotectUserData(sealed.data(), sealed.size(), opened));
        EXPECT_EQ(opened, plain);
    }
}

TEST(DataProtection, KeyFileIsPrivateAndMadeOnce)
{
    CSettingsHome home;
    const std::string first = Protect("one");
    const std::string path = PlatformGetUserKeyPath();
    EXPECT_EQ(path, home.Path() + "/config/CVN/user.key");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const time_t made = st.st_mtime;
    const ino_t inode = st.st_ino;
    Protect("two");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The same inode and time show that the second sealing neither replaced nor rewrote the key.
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mtime, made);
}

TEST(DataProtection, SameValueSealsDifferentlyEachTime)
{
    CSettingsHome home;
    EXPECT_NE(Protect("same"), Protect("same"));
}

TEST(DataProtection, ChangedOrForeignBytesDoNotOpen)
{
    CSettingsHome home;
    const std::string sealed = Protect("the secret");
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::string changed = sealed;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        // The text set beforehand shows that a failed opening clears the output.
        std::string opened = "left over";
        EXPECT_FALSE(PlatformUnprotectUserData(changed.data(), changed.size(), opened)) << "byte " << i;
        EXPECT_TRUE(opened.empty());
    }
    std::string opened;
    const std::string cut = sealed.substr(0, sealed.size() - 1);
    EXPECT_FALSE(PlatformUnprotectUserData(cut.data(), cut.size(), opened));
    // At 50 bytes this is longer than the 32 that sealing adds, so its length alone does not rule
    // it out.
    const std::string clear = "plain text from an older file, long enough to pass";
    EXPECT_FALSE(PlatformUnprotectUserData(clear.data(), clear.size(), opened));
}

TEST(DataProtection, AnotherUsersKeyDoesNotOpen)
{
    std::string sealed;
    {
        CSettingsHome first;
        // The first folder and its key are removed at the end of this block.
        sealed = Protect("mine");
    }
    CSettingsHome second;
    std::string opened;
    EXPECT_FALSE(PlatformUnprotectUserData(sealed.data(), sealed.size(), opened));
    struct stat st;
    EXPECT_NE(stat(PlatformGetUserKeyPath().c_str(), &st), 0) << "opening must not make a key";
}

}  // namespace
