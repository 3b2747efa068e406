/*
 * Checks the recorder's settings object: its defaults, its XML form, how secrets are stored, and
 * the dated folders it builds from the configured roots. Most tests put a settings struct in with
 * SetSettings, turn the object into XML text or read it from such text, and compare the struct
 * that GetSettings returns. The text is searched as plain characters, so element names, value
 * spellings and order are fixed here as well. The stress test replaces the settings in one thread
 * while another builds paths from them.
 */
#include "recording/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "core/text/Base64.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "recording/RecordingFileSet.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// Narrows each wide character by a cast, which keeps the text right only while the URI is plain
// ASCII.
std::string NamespaceText()
{
    std::string uri;
    for (const wchar_t* p = GetSystemXMLNamespaceURI(); *p != 0; ++p)
        uri.push_back(static_cast<char>(*p));
    return uri;
}

// Uses EXPECT because the fatal ASSERT macros of GoogleTest can only stand in functions returning
// void. A failed write is reported and the text returned anyway.
std::string WriteConfigText(CMediaRecorderConfiguration& config)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Session", GetSystemXMLNamespaceURI());
    EXPECT_TRUE(config.WriteXML(root));
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// The configuration is not reset first, so what it held before stays wherever the text says
// nothing; several tests rely on that. A missing element ends only this function, and the calling
// test goes on with the configuration unchanged.
void ReadConfigText(const std::string& text, CMediaRecorderConfiguration& config)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement element = root.FindChild(L"cvn:MediaRecorderConfig");
    ASSERT_TRUE(element.IsValid()) << text;
    EXPECT_TRUE(config.ReadXML(element));
}

// A hand-written document as an older program or another console wrote it.
std::string ConfigFixture(const std::string& attributes, const std::string& inner)
{
    // Both arguments are pasted in as they are: attributes need a leading space to stand apart
    // from the element name, and the inner text must already be well-formed, escaped XML.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cvn:Session xmlns:cvn=\"" + NamespaceText() +
           "\"><cvn:MediaRecorderConfig" + attributes + ">" + inner + "</cvn:MediaRecorderConfig></cvn:Session>";
}

// A setting lost between writing and reading is noticed only if its value here differs from the
// default, such as an event time of 90 against 60. A new setting needs a non-default value here
// and a line in ExpectSameSettings.
SMediaRecorderSettings EverySettingChanged()
{
    SMediaRecorderSettings s;
    // The umlaut shows whether non-ASCII text survives the conversion to UTF-8 and back.
    s.RootDirectory = L"/srv/recordings/Zürich";
    // Does not fit in 32 bits, so a narrower type anywhere on the way would change it.
    s.FileSizeSplitThreshold = 5'000'000'000LL;
    s.FileTimeSplitThreshold = 3600;
    s.BufferSize = 4'194'304;
    s.EnableFileSystemOptimizations = true;
    s.VerifyWrites = true;
    s.RecordIfMotionDetected = false;
    s.DeleteOldFiles = false;
    s.SignFiles = true;
    s.RecordLocations = false;
    s.RecordEvents = false;
    s.RecordVideoOnAlarm = true;
    s.RecordAudioOnAlarm = true;
    s.RecordingEventTime = 90;
    s.UseNamesInFiles = true;
    s.RecordMediaTraffic = true;
    s.AudioFileFormat = RecordingFormatWAV;
    s.VideoFileFormat = RecordingFormatMP4;
    s.AudioVideoFileFormat = RecordingFormatAVI;
    s.Encryption.Enable = true;
    s.Encryption.Key = L"scramble-Key ü";
    s.RemoteFileSystem.Type = RemoteFileSystemNFS;
    s.RemoteFileSystem.Address = L"nas.local:/export";
    s.RemoteFileSystem.UserName = L"recorder";
    // Holds characters that XML must escape. Written in clear, part of it would appear as
    // ss&amp;word, which is the form SecretsAreStoredProtected searches for.
    s.RemoteFileSystem.Password = L"p<a>ss&word\"";
    s.SeparateDeviceFolders = true;
    s.DownloadsRootDirectory = L"/srv/downloads";
    s.DownloadsSeparateDeviceFolders = true;
    return s;
}

// Compares field by field with EXPECT, so one run names every field that differs. A field without
// a line here can be lost without any test that uses this function failing.
void ExpectSameSettings(const SMediaRecorderSettings& a, const SMediaRecorderSettings& b)
{
    EXPECT_EQ(a.RootDirectory, b.RootDirectory);
    EXPECT_EQ(a.FileSizeSplitThreshold, b.FileSizeSplitThreshold);
    EXPECT_EQ(a.FileTimeSplitThreshold, b.FileTimeSplitThreshold);
    EXPECT_EQ(a.BufferSize, b.BufferSize);
    EXPECT_EQ(a.EnableFileSystemOptimizations, b.EnableFileSystemOptimizations);
    EXPECT_EQ(a.VerifyWrites, b.VerifyWrites);
    EXPECT_EQ(a.RecordIfMotionDetected, b.RecordIfMotionDetected);
    EXPECT_EQ(a.DeleteOldFiles, b.DeleteOldFiles);
    EXPECT_EQ(a.SignFiles, b.SignFiles);
    EXPECT_EQ(a.RecordLocations, b.RecordLocations);
    EXPECT_EQ(a.RecordEvents, b.RecordEvents);
    EXPECT_EQ(a.RecordVideoOnAlarm, b.RecordVideoOnAlarm);
    EXPECT_EQ(a.RecordAudioOnAlarm, b.RecordAudioOnAlarm);
    EXPECT_EQ(a.RecordingEventTime, b.RecordingEventTime);
    EXPECT_EQ(a.UseNamesInFiles, b.UseNamesInFiles);
    EXPECT_EQ(a.RecordMediaTraffic, b.RecordMediaTraffic);
    EXPECT_EQ(a.AudioFileFormat, b.AudioFileFormat);
    EXPECT_EQ(a.VideoFileFormat, b.VideoFileFormat);
    EXPECT_EQ(a.AudioVideoFileFormat, b.AudioVideoFileFormat);
    EXPECT_EQ(a.Encryption.Enable, b.Encryption.Enable);
    EXPECT_EQ(a.Encryption.Key, b.Encryption.Key);
    EXPECT_EQ(a.RemoteFileSystem.Type, b.RemoteFileSystem.Type);
    EXPECT_EQ(a.RemoteFileSystem.Address, b.RemoteFileSystem.Address);
    EXPECT_EQ(a.RemoteFileSystem.UserName, b.RemoteFileSystem.UserName);
    EXPECT_EQ(a.RemoteFileSystem.Password, b.RemoteFileSystem.Password);
    EXPECT_EQ(a.SeparateDeviceFolders, b.SeparateDeviceFolders);
    EXPECT_EQ(a.DownloadsRootDirectory, b.DownloadsRootDirectory);
    EXPECT_EQ(a.DownloadsSeparateDeviceFolders, b.DownloadsSeparateDeviceFolders);
}

// The value of the first attribute of that name in the text.
std::string AttributeValue(const std::string& text, const std::string& name)
{
    // The name has to include its prefix, as the match is on plain text. For cvn:Enable="False"
    // the name has 10 characters and the value starts 12 after the match, past the equals sign and
    // the quote. The result is still in escaped form, and an absent attribute looks the same as an
    // empty one.
    const size_t at = text.find(name + "=\"");
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + name.size() + 2;
    return text.substr(start, text.find('"', start) - start);
}

TEST(MediaRecorderConfiguration, DefaultsAreThoseOfTheSettingsTable)
{
    CMediaRecorderConfiguration config;
    // Starting from changed values makes Reset do the work; a new object might hold the defaults
    // already.
    config.SetSettings(EverySettingChanged());
    config.Reset();
    const SMediaRecorderSettings s = config.GetSettings();
    EXPECT_TRUE(s.RootDirectory.empty());
    EXPECT_TRUE(s.DownloadsRootDirectory.empty());
    EXPECT_TRUE(s.RecordIfMotionDetected && s.DeleteOldFiles && s.RecordLocations && s.RecordEvents);
    EXPECT_FALSE(s.SignFiles || s.UseNamesInFiles || s.Encryption.Enable || s.SeparateDeviceFolders);
    EXPECT_EQ(s.RecordingEventTime, 60);
    EXPECT_EQ(s.AudioFileFormat, RecordingFormatRaw);
    EXPECT_EQ(s.VideoFileFormat, RecordingFormatRaw);
    EXPECT_EQ(s.AudioVideoFileFormat, RecordingFormatFLV);
    EXPECT_EQ(config.GetKind(), 8);
}

TEST(MediaRecorderConfiguration, EverySettingRoundTrips)
{
    CMediaRecorderConfiguration source;
    source.SetSettings(EverySettingChanged());
    const std::string text = WriteConfigText(source);
    // A second object, so the values can only have come through the text.
    CMediaRecorderConfiguration target;
    ReadConfigText(text, target);
    ExpectSameSettings(target.GetSettings(), EverySettingChanged());
    // Formats and file system types are stored by name, switches as True or False and sizes in
    // decimal. Changing a spelling would change the file format.
    EXPECT_NE(text.find("<cvn:AudioVideoFileFormat>AVI</cvn:AudioVideoFileFormat>"), std::string::npos) << text;
    EXPECT_NE(text.find("<cvn:RemoteFileSystemType>NFS</cvn:RemoteFileSystemType>"), std::string::npos) << text;
    EXPECT_NE(text.find("<cvn:SignFiles>True</cvn:SignFiles>"), std::string::npos) << text;
    EXPECT_NE(text.find("<cvn:FileSizeSplitThreshold>5000000000<"), std::string::npos) << text;
    // This switch is stored as an attribute, unlike the ones above, which are elements.
    EXPECT_EQ(AttributeValue(text, "cvn:SeparateDeviceFolders"), "True");
}

TEST(MediaRecorderConfiguration, SettingsAreWrittenInTableOrder)
{
    CMediaRecorderConfiguration config;
    config.SetSettings(EverySettingChanged());
    const std::string text = WriteConfigText(config);
    const char* order[] = {"cvn:RootDirectory>", "cvn:FileSizeSplitThreshold", "cvn:FileTimeSplitThreshold",
                           "cvn:BufferSize", "cvn:EnableFileSystemOptimizations", "cvn:VerifyWrites",
                           "cvn:RecordIfMotionDetected", "cvn:DeleteOldFiles", "cvn:SignFiles",
                           "cvn:RecordLocations", "cvn:RecordEvents", "cvn:RecordVideoOnAlarm",
                           "cvn:RecordAudioOnAlarm", "cvn:RecordingEventTime", "cvn:UseNamesInFiles",
                           "cvn:RecordMediaTraffic", "cvn:AudioFileFormat", "cvn:VideoFileFormat",
                           "cvn:AudioVideoFileFormat", "cvn:Encryption", "cvn:RemoteFileSystem", "cvn:Downloads"};
    // Each name is searched with its opening bracket, so closing tags do not match, and find
    // returns the first place. Zero is a valid start because the session's root element comes
    // before all of the settings.
    size_t last = 0;
    for (const char* name : order) {
        const size_t at = text.find(std::string("<") + name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(MediaRecorderConfiguration, KeyIsNeitherWrittenNorReadWithEncryptionOff)
{
    CMediaRecorderConfiguration config;
    SMediaRecorderSettings s;
    s.Encryption.Enable = false;
    s.Encryption.Key = L"kept-key";
    config.SetSettings(s);
    const std::string text = WriteConfigText(config);
    // The key stays in the object but is left out of the text, so a file saved with encryption off
    // cannot bring it back.
    EXPECT_EQ(text.find("cvn:Key"), std::string::npos) << text;
    EXPECT_EQ(AttributeValue(text, "cvn:Enable"), "False");

    // The key in this text differs from the one held, which shows that it is skipped and does not
    // replace or clear the old one.
    ReadConfigText(ConfigFixture("", "<cvn:Encryption cvn:Enable=\"False\" cvn:Key=\"other\"/>"), config);
    EXPECT_FALSE(config.GetEncryption().Enable);
    EXPECT_EQ(config.GetEncryption().Key, L"kept-key");
}

TEST(MediaRecorderConfiguration, MissingElementsKeepTheCurrentValues)
{
    // The three cases leave out everything, then only the contents of two groups, then the
    // attributes of the encryption element. Starting from changed settings also catches a reader
    // that falls back to defaults for what it does not find.
    const std::string cases[] = {
        ConfigFixture("", ""),
        ConfigFixture("", "<cvn:Downloads/><cvn:RemoteFileSystem/>"),
        ConfigFixture("", "<cvn:Encryption/>"),
    };
    for (const std::string& fixture : cases) {
        CMediaRecorderConfiguration config;
        config.SetSettings(EverySettingChanged());
        ReadConfigText(fixture, config);
        ExpectSameSettings(config.GetSettings(), EverySettingChanged());
    }
}

TEST(MediaRecorderConfiguration, SecretsAreStoredProtected)
{
    CMediaRecorderConfiguration config;
    config.SetSettings(EverySettingChanged());
    const std::string text = WriteConfigText(config);
    EXPECT_EQ(text.find("scramble-Key"), std::string::npos) << text;
    EXPECT_EQ(text.find("ss&amp;word"), std::string::npos) << text;
    const std::string key = AttributeValue(text, "cvn:Key");
    // The stored key is Base64 text whose decoded bytes begin with the four characters CVP1; more
    // than 4 bytes means that something follows this marker.
    uint8_t bytes[256];
    const size_t n = Base64Decode(key.data(), key.size(), bytes, sizeof(bytes));
    ASSERT_GT(n, 4u) << key;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "CVP1");
    // Writing again seals afresh: no stored text repeats.
    EXPECT_NE(AttributeValue(WriteConfigText(config), "cvn:Key"), key);
}

TEST(MediaRecorderConfiguration, ClearSecretsOfOlderFilesAreRead)
{
    CMediaRecorderConfiguration config;
    // Neither secret is in the protected form here, and both are taken over character for
    // character.
    ReadConfigText(ConfigFixture("", "<cvn:Encryption cvn:Enable=\"True\" cvn:Key=\"older-clear-key\"/>"
                                     "<cvn:RemoteFileSystem><cvn:RemoteFileSystemType>SMB</cvn:RemoteFileSystemType>"
                                     "<cvn:Address>\\\\nas\\rec</cvn:Address><cvn:UserName>u</cvn:UserName>"
                                     "<cvn:Password>Q0xFQVI=</cvn:Password></cvn:RemoteFileSystem>"),
                   config);
    const SMediaRecorderSettings s = config.GetSettings();
    EXPECT_TRUE(s.Encryption.Enable);
    EXPECT_EQ(s.Encryption.Key, L"older-clear-key");
    EXPECT_EQ(s.RemoteFileSystem.Type, RemoteFileSystemSMB);
    EXPECT_EQ(s.RemoteFileSystem.Address, L"\\\\nas\\rec");
    // Base64 text that is no protected value is a clear password too.
    EXPECT_EQ(s.RemoteFileSystem.Password, L"Q0xFQVI=");
}

TEST(MediaRecorderConfiguration, RemoteDetailsOnlyWithARemoteType)
{
    CMediaRecorderConfiguration config;
    SMediaRecorderSettings s;
    // An address without a remote type lives only in memory: the text gets the type None and no
    // address, so loading it does not restore the address.
    s.RemoteFileSystem.Address = L"unused";
    config.SetSettings(s);
    const std::string text = WriteConfigText(config);
    EXPECT_NE(text.find("<cvn:RemoteFileSystemType>None<"), std::string::npos) << text;
    EXPECT_EQ(text.find("cvn:Address"), std::string::npos) << text;
}

TEST(Interop_xmllint, MediaRecorderConfigPassesXmllint)
{
    REQUIRE_TOOL("xmllint");
    // Runs once with the values of a new object and once with everything changed, as the two give
    // different sets of elements.
    for (const bool bChanged : {false, true}) {
        CMediaRecorderConfiguration config;
        if (bChanged)
            config.SetSettings(EverySettingChanged());
        const std::string text = WriteConfigText(config);
        // The text goes in on standard input. With --noout a well-formed document prints nothing,
        // and 2>&1 puts messages into the output, so even a warning with exit code 0 fails the
        // test. No schema is involved, only well-formedness.
        const SToolResult result = RunTool("xmllint --noout - 2>&1", text);
        EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << text;
        EXPECT_TRUE(result.output.empty()) << result.output;
    }
}

// One row holds the two roots and two switches to set, the arguments of the call and the expected
// outcome. In the rows kind 1 stands for recordings, 2 for software updates and 3 for downloads.
struct SDatedFolderCase {
    const char* name;
    std::wstring root;
    std::wstring downloadsRoot;
    bool bSeparate;
    bool bDownloadsSeparate;
    int32_t iKind;
    uint32_t dwDevice;
    int32_t iMonth;
    bool bResult;
    std::wstring relative;
    std::wstring path;
};

TEST(MediaRecorderConfiguration, DatedFolders)
{
    // The relative part is an optional device folder, then year, month number with name, and day;
    // the path puts the root before it and adds a slash unless the root ends in a slash or
    // backslash. Downloads for device 12 in month 11 give Device 12/2024/11 November/15 below /dl.
    // Without a downloads root they go below the recordings root but still follow their own device
    // folder switch. A month out of range is no failure, it is named Undefined.
    const SDatedFolderCase cases[] = {
        {"recordings with device folders", L"/rec", L"", true, false, 1, 7, 3, true, L"Device 7/2024/03 March/15",
         L"/rec/Device 7/2024/03 March/15"},
        {"recordings without device folders", L"/rec", L"", false, true, 1, 7, 3, true, L"2024/03 March/15",
         L"/rec/2024/03 March/15"},
        {"downloads with their own device folders", L"/rec", L"/dl", false, true, 3, 12, 11, true,
         L"Device 12/2024/11 November/15", L"/dl/Device 12/2024/11 November/15"},
        {"downloads without a root use the recordings root", L"/rec", L"", true, false, 3, 7, 1, true,
         L"2024/01 January/15", L"/rec/2024/01 January/15"},
        {"device 0 has no device folder", L"/rec", L"", true, false, 1, 0, 3, true, L"2024/03 March/15",
         L"/rec/2024/03 March/15"},
        {"root ending in a slash", L"/rec/", L"", false, false, 1, 7, 3, true, L"2024/03 March/15",
         L"/rec/2024/03 March/15"},
        {"root ending in a backslash", L"D:\\Rec\\", L"", false, false, 1, 7, 3, true, L"2024/03 March/15",
         L"D:\\Rec\\2024/03 March/15"},
        {"month 13", L"/rec", L"", false, false, 1, 7, 13, true, L"2024/13 Undefined/15", L"/rec/2024/13 Undefined/15"},
        {"software updates keep no device folder", L"/rec", L"/dl", true, true, 2, 7, 3, true, L"2024/03 March/15",
         L"/rec/2024/03 March/15"},
        {"empty root fails", L"", L"/dl", true, true, 1, 7, 3, false, L"", L""},
        {"empty root fails for downloads too", L"", L"", true, true, 3, 7, 3, false, L"", L""},
    };
    for (const SDatedFolderCase& c : cases) {
        CMediaRecorderConfiguration config;
        SMediaRecorderSettings s;
        s.RootDirectory = c.root;
        s.DownloadsRootDirectory = c.downloadsRoot;
        s.SeparateDeviceFolders = c.bSeparate;
        s.DownloadsSeparateDeviceFolders = c.bDownloadsSeparate;
        config.SetSettings(s);
        // Hour, minute and second are set but appear in none of the expected paths.
        SDateTime date{2024, c.iMonth, 15, 10, 20, 30};
        std::wstring relative;
        std::wstring path;
        EXPECT_EQ(config.GetDatedFolder(c.iKind, date, c.dwDevice, relative, path), c.bResult) << c.name;
        // After a failure the two strings are not compared, so their content is left open.
        if (c.bResult) {
            EXPECT_EQ(relative, c.relative) << c.name;
            EXPECT_EQ(path, c.path) << c.name;
        }
    }
}

TEST(MediaRecorderConfiguration, DeviceFoldersAndSeparateDownloads)
{
    CMediaRecorderConfiguration config;
    SMediaRecorderSettings s;
    s.RootDirectory = L"/rec";
    s.DownloadsRootDirectory = L"/rec";
    s.SeparateDeviceFolders = true;
    config.SetSettings(s);
    // Equal roots mean that downloads have no folder of their own.
    EXPECT_FALSE(config.HasSeparateDownloadsFolder());
    EXPECT_TRUE(config.KeepsDeviceFolders());
    std::wstring folder;
    config.GetRecordingsDeviceFolder(5, folder);
    // The name comes with its slash, ready to be put before a further part.
    EXPECT_EQ(folder, L"Device 5/");
    config.GetDownloadsDeviceFolder(5, folder);
    // The string still holds Device 5/ from the call before, so the function has to clear it when
    // downloads keep no device folders.
    EXPECT_EQ(folder, L"");

    // The roots are compared as text: /rec/ and /rec count as different although they name the
    // same directory, and GetFolder returns each as it was set.
    s.DownloadsRootDirectory = L"/rec/";
    s.SeparateDeviceFolders = false;
    config.SetSettings(s);
    EXPECT_TRUE(config.HasSeparateDownloadsFolder());
    EXPECT_FALSE(config.KeepsDeviceFolders());
    EXPECT_EQ(config.GetFolder(StorageFolderDownloads), L"/rec/");
    EXPECT_EQ(config.GetFolder(StorageFolderRecording), L"/rec");
    // An empty downloads root counts as not separate, matching the fallback to the recordings root
    // in DatedFolders.
    s.DownloadsRootDirectory.clear();
    config.SetSettings(s);
    EXPECT_FALSE(config.HasSeparateDownloadsFolder());
}

TEST(MediaRecorderConfiguration, DatedFolderCreateMakesEveryFolder)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    CMediaRecorderConfiguration config;
    SMediaRecorderSettings s;
    // The test does not create this folder itself, so the call has to make the root as well as the
    // four levels below it.
    s.RootDirectory = scratch.Path(L"root");
    s.SeparateDeviceFolders = true;
    config.SetSettings(s);
    IMediaRecorderConfiguration& storage = config;
    std::wstring relative;
    std::wstring path;
    ASSERT_TRUE(storage.GetDatedFolderCreate(1, SDateTime{2024, 3, 15, 0, 0, 0}, 7, relative, path));
    struct stat st;
    // Asks the file system directly instead of trusting the returned path.
    ASSERT_EQ(stat((scratch.Native() + "/root/Device 7/2024/03 March/15").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(relative, L"Device 7/2024/03 March/15");
}

TEST(MediaRecorderConfigurationStress, ReadersSeeWholeSettingsWhileTheyAreRewritten)
{
    CMediaRecorderConfiguration config;
    std::atomic<bool> bStop{false};
    SMediaRecorderSettings a;
    // The two settings differ in root and in device folder switch together, so a path built from a
    // mix of them can be recognised. The very different lengths also make the string's storage
    // change between writes.
    a.RootDirectory = std::wstring(300, L'a');
    a.SeparateDeviceFolders = true;
    SMediaRecorderSettings b;
    b.RootDirectory = std::wstring(5, L'b');
    config.SetSettings(a);
    std::thread writer([&] {
        // Odd rounds set a, even ones b. The flag ends the loop early once the reader has finished
        // its own rounds.
        for (int i = 0; i < 20000 && !bStop; ++i)
            config.SetSettings(i % 2 ? a : b);
    });
    int mismatches = 0;
    for (int i = 0; i < 20000; ++i) {
        std::wstring relative;
        std::wstring path;
        config.GetDatedFolder(1, SDateTime{2024, 3, 15, 0, 0, 0}, 7, relative, path);
        // A path from b is far shorter than 300 characters; compare then takes what there is and
        // reports a difference.
        const bool bA = path.compare(0, 300, a.RootDirectory) == 0;
        // A path from settings a has the device folder, one from b has not.
        if (bA != (relative.rfind(L"Device 7/", 0) == 0))
            ++mismatches;
    }
    bStop = true;
    // The thread uses local variables by reference, so it must have ended before they go out of
    // scope. The mismatch count needs no atomic because only this thread touches it.
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
