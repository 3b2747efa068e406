#pragma once
// The newest software package per application type and platform in the
// software-updates folder, which a relay server offers to the programs that
// connect to it. The folder's files are outside input: every probe reads
// them with bounds checked.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "records/console/SoftwareUpdatesConfiguration.h"

// The names the system's own executables carry in their version blocks.
// Their defaults are set by the build.
struct SSoftwareUpdateNames {
    static constexpr int kInternalNames = 7;
    std::wstring companyName;
    std::wstring productName;
    // Media file player, device configuration program, client application,
    // monitor application, monitor client, server service, 64-bit server
    // service.
    std::wstring internalNames[kInternalNames];

    static SSoftwareUpdateNames Defaults();
};

struct SSoftwarePackageRecord {
    int32_t applicationType = 0;
    int32_t platform = 0;
    int32_t version = 0;
    std::wstring fileName;
    int32_t size = 0;
};

// Dotted versions packed a.b.c.d from the most significant byte; a first
// number of 128 or more does not fit a positive 32-bit value and gives -1,
// as does a text that is not four numbers.
int32_t PackDottedVersion(int64_t parsed);

class CSoftwareUpdatesCollection {
public:
    CSoftwareUpdatesCollection();
    explicit CSoftwareUpdatesCollection(const CSoftwareUpdatesConfiguration& configuration);
    CSoftwareUpdatesCollection(const CSoftwareUpdatesCollection&) = delete;
    CSoftwareUpdatesCollection& operator=(const CSoftwareUpdatesCollection&) = delete;

    void SetConfiguration(const CSoftwareUpdatesConfiguration& configuration);
    CSoftwareUpdatesConfiguration GetConfiguration() const;
    void SetNames(const SSoftwareUpdateNames& names);

    // Empties the map and fills it from the folder.
    void Rescan();
    // True when the pair has a package newer than the current version; the
    // folder text is emptied and the rest filled. Outputs stay otherwise.
    bool FindNewerPackage(int32_t applicationType, int32_t platform, int32_t currentVersion, std::wstring& folder,
                          std::wstring& fileName, int32_t& size, int32_t& version) const;
    // With a null array the number of packages; else up to capacity records
    // in map order, and how many were filled.
    int ListPackages(SSoftwarePackageRecord* pRecords, int capacity) const;

    // Each: the version (positive) with type and platform, or a code of 0
    // or less.
    int32_t ProbeLoaderImage(const std::wstring& path, int32_t& applicationType, int32_t& platform) const;
    int32_t ProbeArchive(const std::wstring& path, int32_t& applicationType, int32_t& platform) const;
    int32_t ProbeExecutable(const std::wstring& path, int32_t& applicationType, int32_t& platform) const;

private:
    struct SPackage {
        int32_t version = 0;
        std::wstring fileName;
        int32_t size = 0;
    };

    int32_t Probe(const std::wstring& path, const std::wstring& name, int32_t& applicationType,
                  int32_t& platform) const;

    mutable std::mutex m_mutex;
    std::map<std::pair<int32_t, int32_t>, SPackage> m_packages;
    CSoftwareUpdatesConfiguration m_configuration;
    SSoftwareUpdateNames m_names;
};
