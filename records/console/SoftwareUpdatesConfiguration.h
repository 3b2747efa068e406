#pragma once
// Where the console keeps software-update packages and whether it offers
// them to devices; stored in the console's application parameters.
#include <cstdint>
#include <string>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"

class CSoftwareUpdatesConfiguration final : public IXMLAble {
public:
    CSoftwareUpdatesConfiguration() = default;
    CSoftwareUpdatesConfiguration(const CSoftwareUpdatesConfiguration&) = default;
    CSoftwareUpdatesConfiguration& operator=(const CSoftwareUpdatesConfiguration&) = default;
    ~CSoftwareUpdatesConfiguration() = default;

    bool m_bEnableSoftwareUpdates = false;
    std::wstring m_rootDirectory;

    // Appends cvn:SoftwareUpdatesConfig: cvn:RootDirectory, then
    // cvn:EnableSoftwareUpdates.
    bool WriteXML(CXMLElement& parent) override;
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    bool SyncXML(CXMLElement& element, bool bWrite);
    void Clear();
};
