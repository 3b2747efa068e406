/*
 * Exercises the registry calls against an XML file in a temporary settings folder, so the user's
 * own store is not touched. CRegistryTestStore redirects the folder through the environment and
 * has to exist before the first registry call of a test. The tests write through keys and read
 * back through new handles, other processes or a replaced file, and damage the file on purpose to
 * see it taken as empty. The last two use xmllint and socat and are skipped where those are not
 * installed.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/RegistryStore.h"
#include "platform/ServiceLog.h"

namespace {

// Points the store at a folder of its own for the test's life.
class CRegistryTestStore {
public:
    CRegistryTestStore()
    {
        EXPECT_TRUE(PlatformMakePrivateTempFolder("registry-test-", m_folder));
        // The old value is copied because setenv may invalidate the pointer from getenv. The
        // optional keeps an unset variable apart from an empty one, so the destructor can restore
        // either.
        if (const char* szOld = getenv("XDG_CONFIG_HOME"))
            m_old = szOld;
        setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
    }
    ~CRegistryTestStore()
    {
        if (m_old)
            setenv("XDG_CONFIG_HOME", m_old->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // Runs after the environment is restored. The quotes keep a path with blanks as one
        // argument to rm.
        std::string command = "rm -rf '" + m_folder + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string File() const { return m_folder + "/CVN/registry.xml"; }
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
    std::optional<std::string> m_old;
};

struct SRegistryLogCapture {
    // The sink holds this object's address, so the object must stay in place until the destructor
    // takes the sink away.
    SRegistryLogCapture() { PlatformSetServiceLogSink(&Sink, this); }
    ~SRegistryLogCapture() { PlatformSetServiceLogSink(nullptr, nullptr); }
    static void Sink(void* pContext, int, const std::string& line) { static_cast<SRegistryLogCapture*>(pContext)->lines.push_back(line); }
    std::vector<std::string> lines;
};

SRegistryValue Text(const std::wstring& text)
{
    SRegistryValue v;
    v.type = REG_SZ;
    v.text = text;
    return v;
}

SRegistryValue Number(uint32_t number)
{
    SRegistryValue v;
    v.type = REG_DWORD;
    v.number = number;
    return v;
}

// The values of a key in enumeration order.
std::vector<std::wstring> ValueNames(HKEY hKey)
{
    std::vector<std::wstring> names;
    std::wstring name;
    // Enumeration goes by index from 0 and stops at the first result other than success, so a
    // failure also ends the list.
    for (uint32_t i = 0; RegEnumValue(hKey, i, name) == ERROR_SUCCESS; ++i)
        names.push_back(name);
    return names;
}

// Compares the fields of every type, so data left in a field that the type does not use also
// counts as a difference.
bool SameValue(const SRegistryValue& a, const SRegistryValue& b)
{
    return a.type == b.type && a.text == b.text && a.texts == b.texts && a.number == b.number && a.bytes == b.bytes;
}

}  // namespace

TEST(PlatformRegistry, SetQueryEnumerateAndDeleteMakeARoundTrip)
{
    CRegistryTestStore store;
    HKEY hKey = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\CVN\\EmulSet", KEY_ALL_ACCESS | KEY_WOW64_32KEY, &hKey, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

    SRegistryValue multi;
    multi.type = REG_MULTI_SZ;
    multi.texts = {L"first", L"", L"<&\"> \U0001F4E1"};
    SRegistryValue binary;
    binary.type = REG_BINARY;
    binary.bytes = {0x00, 0xFF, 0x10, 0x7F};
    // The values hold what XML cannot carry as plain text: markup characters, a control character
    // and an embedded null. The largest 32-bit number, an empty string and an empty entry inside a
    // list are the edge cases.
    const std::vector<std::pair<std::wstring, SRegistryValue>> values = {
        {L"Name", Text(L"Station <1> & \"quoted\"")},
        {L"Control", Text(std::wstring(L"bell\x01 tab\t end") + L'\0' + L"after")},
        {L"Port", Number(0xFFFFFFFFu)},
        {L"Blob", binary},
        {L"List", multi},
        {L"Empty", Text(L"")},
    };
    for (const auto& [name, value] : values)
        ASSERT_EQ(RegSetValueEx(hKey, name, value), ERROR_SUCCESS);
    RegCloseKey(hKey);

    // Names match without regard to case; the store keeps the written form.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"software\\cvn\\EMULSET", KEY_READ | KEY_WOW64_64KEY, &hKey), ERROR_SUCCESS);
    // Reads back through a path in other case and with the other WOW64 flag, so both flags must
    // lead to the same key.
    for (const auto& [name, value] : values) {
        SRegistryValue read;
        ASSERT_EQ(RegQueryValueEx(hKey, name, &read), ERROR_SUCCESS);
        EXPECT_TRUE(SameValue(read, value)) << std::string(name.begin(), name.end());
    }
    // With a null output the call only tells whether the value exists.
    EXPECT_EQ(RegQueryValueEx(hKey, L"port", nullptr), ERROR_SUCCESS);
    // The names come back sorted, not in the order they were set.
    EXPECT_EQ(ValueNames(hKey), (std::vector<std::wstring>{L"Blob", L"Control", L"Empty", L"List", L"Name", L"Port"}));
    EXPECT_EQ(RegDeleteValue(hKey, L"NAME"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(hKey, L"Name"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(hKey, L"Name", nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(hKey);

    HKEY hChild = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\CVN\\OpsDesk", 0, &hChild), ERROR_SUCCESS);
    RegCloseKey(hChild);
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\CVN\\EmulSet", 0, &hChild, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(hChild);
    HKEY hParent = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"Software\\CVN", 0, &hParent), ERROR_SUCCESS);
    std::vector<std::wstring> keys;
    std::wstring name;
    for (uint32_t i = 0; RegEnumKeyEx(hParent, i, name) == ERROR_SUCCESS; ++i)
        keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"EmulSet", L"OpsDesk"}));
    // Two sub-keys have the indexes 0 and 1, so 2 is the first past the end.
    EXPECT_EQ(RegEnumKeyEx(hParent, 2, name), ERROR_NO_MORE_ITEMS);

    // The machine tree is another tree.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Software\\CVN", 0, &hKey), ERROR_FILE_NOT_FOUND);
    // A key with sub-keys stays; leaves go.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, L"Software\\CVN"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(hParent, L"OpsDesk"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(hParent, L"OpsDesk"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyEx(hParent, L"OpsDesk", 0, &hKey), ERROR_FILE_NOT_FOUND);
    RegCloseKey(hParent);

    // What is saved is what a new process reads: a child checks it.
    const pid_t child = fork();
    // The child leaves through _exit in either case. A normal return would run the destructor of
    // its copy of the store and delete the folder the parent still uses.
    if (child == 0) {
        HKEY hRead = nullptr;
        SRegistryValue read;
        const bool bOk = RegOpenKeyEx(HKEY_CURRENT_USER, L"Software\\CVN\\EmulSet", 0, &hRead) == ERROR_SUCCESS &&
                         RegQueryValueEx(hRead, L"List", &read) == ERROR_SUCCESS && SameValue(read, multi) &&
                         RegQueryValueEx(hRead, L"Control", &read) == ERROR_SUCCESS && SameValue(read, values[1].second);
        _exit(bOk ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(stat(store.File().c_str(), &st), 0);
    // The file may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlatformRegistry, ACorruptStoreReadsAsEmptyWithALogLine)
{
    CRegistryTestStore store;
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\CVN", 0, &hKey), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(hKey, L"Kept", Number(1)), ERROR_SUCCESS);
    RegCloseKey(hKey);
    std::string good;
    {
        std::ifstream in(store.File());
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Nesting this deep must be refused by a limit, as a reader that recursed once per level could
    // run out of stack.
    std::string deep = "<registry><root name=\"HKEY_CURRENT_USER\">";
    for (int i = 0; i < 100000; ++i)
        deep += "<key name=\"a\">";
    // Among these are a number above the 32-bit maximum of 4294967295, a binary value with an odd
    // count of hex digits, an unknown entity, a UTF-8 lead byte without its second byte, and a
    // root that is not closed.
    const std::vector<std::string> corrupt = {
        good.substr(0, good.size() / 2),
        "\x89PNG garbage \xff\xfe",
        "",
        deep,
        "<registry><root name=\"HKEY_CURRENT_USER\"><value name=\"x\" type=\"REG_DWORD\">99999999999</value></root></registry>",
        "<registry><root name=\"HKEY_CURRENT_USER\"><value name=\"x\" type=\"REG_BINARY\">abc</value></root></registry>",
        "<registry><root name=\"HKEY_CURRENT_USER\"><value name=\"x\" type=\"REG_SZ\"><string>&bogus;</string></value></root></registry>",
        "<registry><root name=\"HKEY_CURRENT_USER\"><key name=\"\xc3\"></key></root></registry>",
        "<registry><root name=\"HKEY_CURRENT_USER\"></registry>",
    };
    for (const std::string& text : corrupt) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the key is opened.
        std::ofstream(store.File(), std::ios::trunc | std::ios::binary) << text;
        // A new capture for each text, so the count of one log line belongs to this text alone.
        SRegistryLogCapture log;
        EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"Software\\CVN", 0, &hKey), ERROR_FILE_NOT_FOUND) << text.substr(0, 60);
        ASSERT_EQ(log.lines.size(), 1u) << text.substr(0, 60);
        EXPECT_NE(log.lines[0].find("taken as empty"), std::string::npos);
    }
    // A write after that makes a good store again.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\CVN", 0, &hKey), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(hKey, L"Again", Number(2)), ERROR_SUCCESS);
    // "Kept" is gone: the new store starts from the empty one and does not recover old values.
    EXPECT_EQ(ValueNames(hKey), std::vector<std::wstring>{L"Again"});
    RegCloseKey(hKey);

    // Keys nest only as deep as the reader takes: the deepest one allowed
    // reads back from the file, one level more is refused.
    std::wstring deepKey = L"Software\\CVN";
    // Two levels are there already and the loop adds 198, which makes 200; the one more tried
    // below would be level 201.
    for (int i = 2; i < 200; ++i)
        deepKey += L"\\k";
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, deepKey, 0, &hKey), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(hKey, L"Deep", Number(3)), ERROR_SUCCESS);
    RegCloseKey(hKey);
    HKEY hTooDeep = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, deepKey + L"\\k", 0, &hTooDeep), ERROR_INVALID_PARAMETER);
    // A copy of the file under the same name is read afresh.
    const std::string copy = store.File() + ".copy";
    // The move puts a different file under the same name, so what was held from the old file
    // cannot answer the reads below.
    ASSERT_EQ(system(("cp '" + store.File() + "' '" + copy + "' && mv '" + copy + "' '" + store.File() + "'").c_str()), 0);
    SRegistryLogCapture log;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, deepKey, 0, &hKey), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueEx(hKey, L"Deep", nullptr), ERROR_SUCCESS);
    RegCloseKey(hKey);
    // No log line means that the file was accepted, with its deepest key.
    EXPECT_TRUE(log.lines.empty());
}

TEST(PlatformRegistry, TwoProcessesWritingAThousandValuesEachLoseNone)
{
    CRegistryTestStore store;
    constexpr int kValues = 1000;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = fork();
        // Both children write to the same key under different names. Each write changes the one
        // shared file, so if two writes overlapped without a lock, one could overwrite the other's
        // value.
        if (children[p] == 0) {
            HKEY hKey = nullptr;
            bool bOk = RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\CVN\\Shared", 0, &hKey) == ERROR_SUCCESS;
            for (int i = 0; bOk && i < kValues; ++i)
                bOk = RegSetValueEx(hKey, L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i), Number(static_cast<uint32_t>(i))) ==
                      ERROR_SUCCESS;
            RegCloseKey(hKey);
            _exit(bOk ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"Software\\CVN\\Shared", 0, &hKey), ERROR_SUCCESS);
    // A lost update shows up as fewer than 2000 names.
    EXPECT_EQ(ValueNames(hKey).size(), 2u * kValues);
    for (int p = 0; p < 2; ++p) {
        // Steps of 111 sample ten values per process, from 0 to 999.
        for (int i = 0; i < kValues; i += 111) {
            SRegistryValue read;
            ASSERT_EQ(RegQueryValueEx(hKey, L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i), &read), ERROR_SUCCESS);
            EXPECT_EQ(read.number, static_cast<uint32_t>(i));
        }
    }
    RegCloseKey(hKey);
}

TEST(Interop_xmllint, TheStoreFileIsWellFormedXml)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    CRegistryTestStore store;
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\TypeLib\\<&\"'>", 0, &hKey), ERROR_SUCCESS);
    SRegistryValue multi;
    multi.type = REG_MULTI_SZ;
    // A control character and the sequence "]]>" may not stand as they are in XML text, so the
    // writer has to encode them.
    multi.texts = {L"a\x02z", L"]]>", L"caf\u00E9"};
    SRegistryValue binary;
    binary.type = REG_BINARY;
    binary.bytes = {1, 2, 3};
    // The empty name is a value like the others and has to survive as an empty attribute.
    ASSERT_EQ(RegSetValueEx(hKey, L"", Text(L"default <value> & \x1f")), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(hKey, L"multi", multi), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(hKey, L"bytes", binary), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(hKey, L"n", Number(7)), ERROR_SUCCESS);
    RegCloseKey(hKey);
    const std::string command = "xmllint --noout '" + store.File() + "'";
    // xmllint exits with 0 only when the file parses; --noout keeps it from printing the document.
    EXPECT_EQ(system(command.c_str()), 0);
}

TEST(Interop_socat, APtyNamedInTheSettingAppearsInSerialComm)
{
    if (system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    CRegistryTestStore store;
    const std::string link = store.Folder() + "/ttyCVN0";
    const std::string other = store.Folder() + "/ttyCVN1";
    const pid_t socat = fork();
    if (socat == 0) {
        const std::string a = "pty,raw,link=" + link;
        const std::string b = "pty,raw,link=" + other;
        // Returns only when the exec fails; the child then has to end here and not go on with the
        // test.
        execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits up to ten seconds, 200 times 50 ms, for socat to make the link.
    for (int i = 0; i < 200 && access(link.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(link.c_str(), F_OK), 0) << "socat made no pty";

    auto listed = [] {
        std::vector<std::wstring> names;
        HKEY hKey = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, &hKey) != ERROR_SUCCESS)
            return names;
        names = ValueNames(hKey);
        RegCloseKey(hKey);
        return names;
    };
    // Widens byte by byte, which is right for ASCII paths.
    const std::wstring wideLink(link.begin(), link.end());
    auto contains = [&](const std::vector<std::wstring>& names) { return std::find(names.begin(), names.end(), wideLink) != names.end(); };
    // The pty exists by now but has not been named in the setting, so its mere presence must not
    // list it.
    EXPECT_FALSE(contains(listed()));
    // The second path does not exist and must be left out of the list.
    PlatformSetExtraSerialDevices({link, store.Folder() + "/missing"});
    const std::vector<std::wstring> names = listed();
    EXPECT_TRUE(contains(names));
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::wstring& n) { return n.find(L"/missing") != std::wstring::npos; }), 0);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, &hKey), ERROR_SUCCESS);
    SRegistryValue value;
    ASSERT_EQ(RegQueryValueEx(hKey, wideLink, &value), ERROR_SUCCESS);
    EXPECT_EQ(value.type, REG_SZ);
    EXPECT_EQ(value.text, wideLink);
    // This key is built from the devices present, so writing to it is refused.
    EXPECT_EQ(RegSetValueEx(hKey, L"COM9", Text(L"x")), ERROR_ACCESS_DENIED);
    RegCloseKey(hKey);
    // The device list outlives the test, so it is cleared before the pty goes away.
    PlatformSetExtraSerialDevices({});
    kill(socat, SIGTERM);
    // Collects the ended child so that it does not stay behind as a zombie.
    waitpid(socat, nullptr, 0);
}
