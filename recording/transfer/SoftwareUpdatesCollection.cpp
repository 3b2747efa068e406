/*
 * Scans one folder for update packages, reads each one's version, application type and platform
 * from its contents, and keeps the newest per type and platform pair. Rescan picks a probe by file
 * extension and swaps a freshly built map in, from which FindNewerPackage and ListPackages answer
 * without touching the disk. One mutex guards the configuration, the names and the map, and is not
 * held during file access. New settings therefore show up in the answers only after the next
 * Rescan.
 */
#include "recording/transfer/SoftwareUpdatesCollection.h"

#include <climits>
#include <cstring>
#include <vector>

#include "core/io/FileAccess.h"
#include "core/io/FileWrappers.h"
#include "core/io/GZFile.h"
#include "core/io/NativePath.h"
#include "core/log/LogLevel.h"
#include "core/text/AsciiText.h"
#include "core/text/ByteOrder.h"
#include "core/text/DottedNumbers.h"
#include "core/text/TextSearch.h"
#include "core/text/UTF8.h"
#include "platform/PEVersionInfo.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"
#include "recording/transfer/TarArchive.h"

#ifndef CORVANE_COMPANY_NAME
// A build may define this name and the next itself to change what ProbeExecutable accepts by
// default.
#define CORVANE_COMPANY_NAME L"Corvane"
#endif
#ifndef CORVANE_PRODUCT_NAME
#define CORVANE_PRODUCT_NAME L"Corvane OpsDesk"
#endif

namespace {

constexpr uint8_t kLoaderMarker[4] = {0x01, 0x2F, 0x38, 0xA5};
constexpr int kLoaderRecord = 16;
constexpr int kLoaderBlock = 1024;

// Joined to a name by position alone: a match at position 3 of internalNames takes row 3, {3, 5}.
// Adding or moving a name means changing the rows, the list in Defaults and kInternalNames
// together.
struct SInternalNameRow {
    int32_t applicationType;
    int32_t platform;
};

// Rows in the order of SSoftwareUpdateNames::internalNames.
constexpr SInternalNameRow kInternalNameRows[SSoftwareUpdateNames::kInternalNames] = {
    {9, 5}, {6, 5}, {5, 5}, {3, 5}, {4, 5}, {8, 5}, {8, 6},
};

bool HasExtension(const std::wstring& name, const wchar_t* wszExtension)
{
    std::wstring extension;
    GetFileExtension(name, extension);
    return CompareNoCaseW(extension.c_str(), wszExtension) == 0;
}

// Reads until the count or the end; the bytes read.
int ReadFully(IFileReader& reader, void* pBuffer, int iSize)
{
    int got = 0;
    while (got < iSize) {
        // One read may deliver less than asked, so it continues from what has arrived. An error
        // ends the loop like the end of data does, and the caller sees only a shorter count.
        const int n = reader.Read(static_cast<uint8_t*>(pBuffer) + got, iSize - got);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// A field of the description from at up to the next blank, with "_" made a
// blank; false when no blank ends it or it is empty.
bool TakeNameField(const char* szText, size_t& at, std::wstring& name)
{
    const char* blank = std::strchr(szText + at, ' ');
    if (blank == nullptr || blank == szText + at)
        return false;
    std::string field(szText + at, static_cast<size_t>(blank - (szText + at)));
    for (char& ch : field) {
        if (ch == '_')
            ch = ' ';
    }
    UTF8ToWide(field.data(), field.size(), name);
    at = static_cast<size_t>(blank - szText) + 1;
    return true;
}

}  // namespace

SSoftwareUpdateNames SSoftwareUpdateNames::Defaults()
{
    SSoftwareUpdateNames names;
    names.companyName = CORVANE_COMPANY_NAME;
    names.productName = CORVANE_PRODUCT_NAME;
    const wchar_t* internal[kInternalNames] = {L"MediaDeck", L"EmulSet", L"CvnClient", L"OpsDesk",
                                               L"OpsDeskClient", L"CvnServerService", L"CvnServerService64"};
    for (int i = 0; i < kInternalNames; ++i)
        names.internalNames[i] = internal[i];
    return names;
}

// Versions are kept as non-negative int32_t values so that they compare directly and negatives can
// mean failure. A parse failure passed in as a negative and a value such as 2147483648 both give
// -1.
int32_t PackDottedVersion(int64_t parsed)
{
    if (parsed < 0 || parsed > INT32_MAX)
        return -1;
    return static_cast<int32_t>(parsed);
}

CSoftwareUpdatesCollection::CSoftwareUpdatesCollection() : m_names(SSoftwareUpdateNames::Defaults()) {}

CSoftwareUpdatesCollection::CSoftwareUpdatesCollection(const CSoftwareUpdatesConfiguration& configuration)
    : m_configuration(configuration), m_names(SSoftwareUpdateNames::Defaults())
{
}

void CSoftwareUpdatesCollection::SetConfiguration(const CSoftwareUpdatesConfiguration& configuration)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configuration = configuration;
}

CSoftwareUpdatesConfiguration CSoftwareUpdatesCollection::GetConfiguration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configuration;
}

void CSoftwareUpdatesCollection::SetNames(const SSoftwareUpdateNames& names)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names = names;
}

// Returns the version when positive; 0 stands for an extension it does not know and negative
// values for a probe's failure. It must be called without m_mutex, which ProbeExecutable locks and
// which is not recursive.
int32_t CSoftwareUpdatesCollection::Probe(const std::wstring& path, const std::wstring& name,
                                          int32_t& applicationType, int32_t& platform) const
{
    if (HasExtension(name, L".ldr"))
        return ProbeLoaderImage(path, applicationType, platform);
    if (HasExtension(name, L".tgz"))
        return ProbeArchive(path, applicationType, platform);
    if (HasExtension(name, L".exe"))
        return ProbeExecutable(path, applicationType, platform);
    return 0;
}

void CSoftwareUpdatesCollection::Rescan()
{
    const CSoftwareUpdatesConfiguration configuration = GetConfiguration();
    std::map<std::pair<int32_t, int32_t>, SPackage> packages;
    std::wstring folder = configuration.m_rootDirectory;
    // Without a root folder the map stays empty and still replaces the old one, so packages found
    // earlier are no longer offered.
    if (!folder.empty()) {
        std::vector<std::wstring> names;
        FindFiles(folder, L"", names);
        AddTrailingBackslash(folder);
        for (const std::wstring& name : names) {
            int32_t applicationType = 0;
            int32_t platform = 0;
            const std::wstring path = folder + name;
            const int32_t version = Probe(path, name, applicationType, platform);
            if (version <= 0) {
                LogFormattedIfEnabled(g_pGlobalLogger, LOG_LEVEL_WARNING,
                                      "Failed to find software update properties for file: %ls", name.c_str());
                continue;
            }
            const int64_t size = GetFileSizeByName(path);
            // Sizes beyond the 32-bit field are capped at INT32_MAX, so that value can mean a
            // larger file.
            const int32_t size32 = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
            SPackage& entry = packages[{applicationType, platform}];
            // A fresh entry has version 0, below every package.
            if (entry.version < version)
                entry = SPackage{version, name, size32};
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old map ends up in the local variable, which is destroyed after the lock is released, so
    // readers do not wait for its cleanup.
    m_packages.swap(packages);
}

// The outputs are written only when true is returned. The folder comes back empty because packages
// lie directly in the root folder.
bool CSoftwareUpdatesCollection::FindNewerPackage(int32_t applicationType, int32_t platform, int32_t currentVersion,
                                                  std::wstring& folder, std::wstring& fileName, int32_t& size,
                                                  int32_t& version) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_packages.find({applicationType, platform});
    if (found == m_packages.end() || found->second.version <= currentVersion)
        return false;
    folder.clear();
    fileName = found->second.fileName;
    size = found->second.size;
    version = found->second.version;
    return true;
}

// With a null array it returns the number of packages, otherwise how many it filled, at most
// capacity. The lock is not held between two calls, so a Rescan in between can make the second
// number differ from the first.
int CSoftwareUpdatesCollection::ListPackages(SSoftwarePackageRecord* pRecords, int capacity) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pRecords == nullptr)
        return static_cast<int>(m_packages.size());
    int filled = 0;
    for (const auto& [key, package] : m_packages) {
        if (filled >= capacity)
            break;
        pRecords[filled++] = SSoftwarePackageRecord{key.first, key.second, package.version, package.fileName,
                                                    package.size};
    }
    return filled;
}

// Searches the file block by block for a 16-byte record: the marker, the version in big-endian
// order, then type and platform in little-endian order. The first match decides; reaching the end
// without one gives -2.
int32_t CSoftwareUpdatesCollection::ProbeLoaderImage(const std::wstring& path, int32_t& applicationType,
                                                     int32_t& platform) const
{
    CFileAccess file;
    if (!file.Open(path, FILE_ACCESS_READ, true))
        return -1;
    if (file.GetSize() < kLoaderRecord)
        return -2;
    uint8_t buffer[kLoaderBlock];
    int kept = 0;
    for (;;) {
        // At most 15 bytes are carried over, so there is always room for at least 1009 new ones
        // and the requested count never drops to zero.
        const int n = file.Read(buffer + kept, kLoaderBlock - kept);
        if (n <= 0)
            return -2;
        const int length = kept + n;
        if (length >= kLoaderRecord) {
            // Only where the whole record lies in the block.
            const int at = FindBytes(buffer, length - (kLoaderRecord - 4), kLoaderMarker, 4);
            if (at >= 0) {
                const uint8_t* record = buffer + at;
                const uint32_t type = ReadU32LE(record + 8);
                const uint32_t plat = ReadU32LE(record + 12);
                // An out-of-range type or platform becomes 0 instead of failing the probe; the
                // file is then listed under 0.
                applicationType = type >= 19 ? 0 : static_cast<int32_t>(type);
                platform = plat >= 28 ? 0 : static_cast<int32_t>(plat);
                return static_cast<int32_t>(ReadU32BE(record + 4));
            }
        }
        // A record may start in the last 15 bytes and end in the next block.
        kept = length < kLoaderRecord - 1 ? length : kLoaderRecord - 1;
        // From a full block, bytes 1009 to 1023 move to the front and the next read is placed
        // behind them. After very short reads the source and target can overlap, which memmove
        // allows.
        std::memmove(buffer, buffer + length - kept, static_cast<size_t>(kept));
    }
}

// Expects partitions.txt to begin with version, type and platform, each followed by a blank. The
// outputs are set only once all three are understood.
int32_t CSoftwareUpdatesCollection::ProbeArchive(const std::wstring& path, int32_t& applicationType,
                                                 int32_t& platform) const
{
    // Declared before the archive, which keeps a pointer to it, so on an early return the archive
    // is destroyed first.
    CGZFile gz;
    if (!gz.Open(path, 1, true))
        return -1;
    CTarArchive archive;
    archive.SetSource(&gz);
    uint64_t memberSize = 0;
    char text[101] = {};
    if (!archive.FindMember("partitions.txt", memberSize))
        return -3;
    // Only the first 100 bytes matter, which leaves the last of the 101 for the terminator. An
    // empty member gives an empty text, and the missing blank then ends in -3.
    const int wanted = memberSize < 100 ? static_cast<int>(memberSize) : 100;
    // Read straight from gz: this relies on FindMember leaving the stream at the start of the
    // member's data.
    const int got = ReadFully(gz, text, wanted);
    text[got > 0 ? got : 0] = 0;
    archive.Close();
    gz.Close();

    const char* blank = std::strchr(text, ' ');
    if (blank == nullptr || blank == text)
        return -3;
    const int32_t version = PackDottedVersion(ParseDottedQuad(text, static_cast<int>(blank - text), '.'));
    if (version < 0)
        return -1;
    size_t at = static_cast<size_t>(blank - text) + 1;
    std::wstring typeName;
    if (!TakeNameField(text, at, typeName))
        return -3;
    int32_t type = 0;
    if (!FindEnumValue(g_aApplicationTypeNames, g_nApplicationTypeNames, typeName.c_str(), type))
        return -4;
    std::wstring platformName;
    if (!TakeNameField(text, at, platformName))
        return -3;
    int32_t plat = 0;
    if (!FindEnumValue(g_aPlatformNames, g_nPlatformNames, platformName.c_str(), plat))
        return -5;
    applicationType = type;
    platform = plat;
    return version;
}

int32_t CSoftwareUpdatesCollection::ProbeExecutable(const std::wstring& path, int32_t& applicationType,
                                                    int32_t& platform) const
{
    SSoftwareUpdateNames names;
    {
        // The names are copied so that reading the executable below does not hold the mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        names = m_names;
    }
    std::string native;
    std::vector<SPEVersionString> strings;
    if (!WideToNativePath(path, native) || !PlatformReadFileVersionStrings(native.c_str(), strings))
        return -3;
    const wchar_t* wszTable = L"040904b0";
    std::wstring value;
    // Company and product must match exactly, case included; the separate return values tell which
    // check failed.
    if (!PlatformFindVersionString(strings, wszTable, L"CompanyName", value) || value != names.companyName)
        return -7;
    if (!PlatformFindVersionString(strings, wszTable, L"ProductName", value) || value != names.productName)
        return -8;
    if (!PlatformFindVersionString(strings, wszTable, L"ProductVersion", value))
        return -2;
    const int32_t version =
        PackDottedVersion(ParseDottedQuadW(value.c_str(), static_cast<int>(value.size()), L'.'));
    if (version <= 0)
        return -2;
    if (!PlatformFindVersionString(strings, wszTable, L"InternalName", value))
        return -9;
    for (int i = 0; i < SSoftwareUpdateNames::kInternalNames; ++i) {
        // An empty entry switches its row off; without this test it would match a file whose
        // InternalName is empty.
        if (!names.internalNames[i].empty() && value == names.internalNames[i]) {
            applicationType = kInternalNameRows[i].applicationType;
            platform = kInternalNameRows[i].platform;
            return version;
        }
    }
    return -4;
}

// The defaults above stay in this file.
#undef CORVANE_COMPANY_NAME
#undef CORVANE_PRODUCT_NAME
