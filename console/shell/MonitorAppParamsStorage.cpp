/*
 * Writes the console's settings to the session file and reads them back into the same live
 * records. Save and Load work through the record pointers, where a null one leaves its element out
 * or unread, and both use the file name set beforehand. Load finds each record by the name of its
 * element, so the order in the file is free between different records. Failures to write go to the
 * log with a cause taken from errno.
 */
#include "console/shell/MonitorAppParamsStorage.h"

#include <cerrno>

#include "console/shell/LocalMonitorSettings.h"
#include "core/TraceScope.h"
#include "core/io/FileErrorLog.h"
#include "core/log/LoggingParameters.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/MonitorConnectionParameters.h"
#include "records/console/SoftwareUpdatesConfiguration.h"
#include "records/device/RecordingsList.h"
#include "records/messages/MonitorIdentification.h"
#include "recording/MediaRecorderConfiguration.h"

namespace {

constexpr wchar_t kRootName[] = L"cvn:MonitorApplicationParameters";
constexpr int64_t kDefaultFileSizeSplitThreshold = 0x8000000;  // 128 MiB

} // namespace

// The recordings list exists from the start, which is why Save and Load use it without a null
// check.
CMonitorAppParamsStorage::CMonitorAppParamsStorage() : m_pRecordingsList(std::make_unique<CRecordingsList>()) {}

// Defined here, where CRecordingsList is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
CMonitorAppParamsStorage::~CMonitorAppParamsStorage() = default;

void CMonitorAppParamsStorage::SetRecorderDefaults()
{
    if (m_pMediaRecorderConfiguration == nullptr)
        return;
    // The settings are read, changed in one field and set again, so the other recorder settings
    // keep their values.
    SMediaRecorderSettings settings = m_pMediaRecorderConfiguration->GetSettings();
    settings.FileSizeSplitThreshold = kDefaultFileSizeSplitThreshold;
    m_pMediaRecorderConfiguration->SetSettings(settings);
}

bool CMonitorAppParamsStorage::Save()
{
    CTraceScope trace("MAPS::Save");
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(kRootName, GetSystemXMLNamespaceURI());
    if (m_pConnectionParameters != nullptr)
        m_pConnectionParameters->WriteXML(root);
    if (m_pMonitorIdentification != nullptr)
        m_pMonitorIdentification->WriteXML(root);
    if (m_pLocalMonitorSettings != nullptr)
        m_pLocalMonitorSettings->Save(root);
    if (m_pLoggingParameters != nullptr)
        m_pLoggingParameters->WriteXML(root);
    if (m_pMediaRecorderConfiguration != nullptr)
        m_pMediaRecorderConfiguration->WriteXML(root);
    if (m_pSoftwareUpdatesConfiguration != nullptr)
        m_pSoftwareUpdatesConfiguration->WriteXML(root);
    m_pRecordingsList->WriteMediaRecorderStatus(root);
    if (m_pAccessPermissionTables != nullptr)
        m_pAccessPermissionTables->WriteXML(root);

    // Cleared so that a value left by an earlier call is not reported as the cause. A failure that
    // sets no errno, such as an empty file name, is reported as EINVAL.
    errno = 0;
    if (m_fileName.empty() || !document.SaveToFile(m_fileName, kSessionFileMode)) {
        const int iError = errno != 0 ? errno : EINVAL;
        LogFileError(iError, "Error saving session file %ls: (%d) %ls", m_fileName.c_str());
        // Set again after the logging, which may itself have changed errno, since the caller reads
        // the cause there.
        errno = iError;
        return false;
    }
    return true;
}

bool CMonitorAppParamsStorage::Load()
{
    CTraceScope trace("MAPS::Load");
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(m_fileName);
    std::wstring name;
    // Checked before the loop, so a file that is rejected here has touched no record.
    if (!root.IsValid() || !root.GetName(name) || name != kRootName)
        return false;

    // These flags last for one load: the first element of its kind clears what an earlier session
    // left, a second one in the same file does not.
    bool bConnectionReset = false;
    bool bIdentificationReset = false;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        // A child without a name is skipped, and one with an unknown name matches no branch;
        // neither makes the load fail.
        if (!child.GetName(name))
            continue;
        if (name == L"cvn:ConnectionParameters") {
            if (m_pConnectionParameters == nullptr)
                continue;
            // A repeated element adds to the first one, field by field.
            if (!bConnectionReset)
                m_pConnectionParameters->Reset();
            bConnectionReset = true;
            m_pConnectionParameters->ReadXML(child);
        } else if (name == L"cvn:MonitorIdentification") {
            if (m_pMonitorIdentification == nullptr)
                continue;
            if (!bIdentificationReset)
                m_pMonitorIdentification->Clear();
            bIdentificationReset = true;
            m_pMonitorIdentification->ReadXML(child);
        } else if (name == L"cvn:LocalMonitorSettings") {
            if (m_pLocalMonitorSettings != nullptr)
                m_pLocalMonitorSettings->Load(child);
        } else if (name == L"cvn:LoggingParameters") {
            if (m_pLoggingParameters != nullptr)
                m_pLoggingParameters->ReadXML(child);
        } else if (name == L"cvn:MediaRecorderConfig") {
            if (m_pMediaRecorderConfiguration != nullptr)
                m_pMediaRecorderConfiguration->ReadXML(child);
        } else if (name == L"cvn:SoftwareUpdatesConfig") {
            if (m_pSoftwareUpdatesConfiguration != nullptr)
                m_pSoftwareUpdatesConfiguration->ReadXML(child);
        } else if (name == L"cvn:MediaRecorderStatus") {
            m_pRecordingsList->ReadMediaRecorderStatus(child);
        } else if (name == L"cvn:AccessPermissionTables") {
            if (m_pAccessPermissionTables == nullptr)
                continue;
            errno = 0;
            // Has to run before ReadXML, which reads the entries from this same element. A failure
            // to keep a password is only logged, and the tables are read all the same.
            if (!CompleteFirstStartPasswords(child, m_firstStartStore, m_madePasswords))
                LogFileError(errno != 0 ? errno : EINVAL,
                             "A password made at the first start could not be kept in %ls; it holds until the "
                             "program ends: (%d) %ls",
                             m_firstStartStore.c_str());
            m_pAccessPermissionTables->ReadXML(child);
        }
    }
    // Also true when elements were absent; their records keep the values they had before.
    return true;
}
