/*
 * Stores the update directory and the update switch as two child elements, with SyncXML doing both
 * directions for WriteXML and ReadXML.
 */
#include "records/console/SoftwareUpdatesConfiguration.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordSync.h"

bool CSoftwareUpdatesConfiguration::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:SoftwareUpdatesConfig", GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

bool CSoftwareUpdatesConfiguration::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

// The record lives entirely in its XML, so it reports zero attached blocks and leaves the caller's
// pointer untouched.
int32_t CSoftwareUpdatesConfiguration::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t CSoftwareUpdatesConfiguration::GetKind()
{
    return XMLRecordSoftwareUpdatesConfiguration;
}

bool CSoftwareUpdatesConfiguration::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Both results are taken before they are combined; joining the calls with && would skip the
    // switch whenever the directory is missing.
    const bool bRoot = SerializeStringChild(element, L"cvn:RootDirectory", wszURI, bWrite, m_rootDirectory);
    const bool bEnable = SerializeBoolChild(element, L"cvn:EnableSoftwareUpdates", wszURI, bWrite, m_bEnableSoftwareUpdates);
    return bRoot && bEnable;
}

// Gives the same state as a newly constructed object.
void CSoftwareUpdatesConfiguration::Clear()
{
    m_rootDirectory.clear();
    m_bEnableSoftwareUpdates = false;
}
