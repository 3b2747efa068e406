// Who may read, rename or delete a file of this side's storage: the file's
// kind names the device and permission that guard it, and the link's
// levels decide.
#include <string>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/MessagingConnectionContext.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingSets.h"
#include "recording/transfer/SoftwareUpdatesCollection.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/SoftwareUpdatesConfiguration.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/MonitorChannelsMap.h"
#include "streams/MonitorChannel.h"

namespace {

// Source 2 takes its folder from the software updates collection; other numbers are looked up in
// the recorder configuration.
constexpr int32_t kSoftwareUpdateSource = 2;

// pDeviceID is null when the refusal does not hang on a particular device, and the message then
// has no Device entry. The level is tested first so that no message is built just to be thrown
// away.
void LogFileRefusal(IXMLLogger* pLogger, const wchar_t* wszText, const std::wstring& directory,
                    const std::wstring& fileName, const wchar_t* wszAction, const int32_t* pDeviceID)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddWideStringParameter(L"Directory", directory);
    message.AddWideStringParameter(L"File", fileName);
    if (pDeviceID != nullptr)
        message.AddIntParameter(L"Device", *pDeviceID);
    message.AddWideCStringParameter(L"Action", wszAction != nullptr ? wszAction : L"");
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

}  // namespace

// An empty string means that no folder is known, either because the collection or the recorder is
// not there or because none is configured.
std::wstring CMessagingProtocolManagement::GetStorageSourceFolder(int32_t iStorageSource)
{
    if (iStorageSource == kSoftwareUpdateSource)
        return m_pSoftwareUpdates ? m_pSoftwareUpdates->GetConfiguration().m_rootDirectory : std::wstring();
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    return pConfiguration != nullptr ? pConfiguration->GetFolder(iStorageSource) : std::wstring();
}

// Resolves a relative directory under the source's root, and fails if the two cannot be joined
// there. The trailing backslash is part of the contract: callers append the file name directly, as
// in directory + fileName.
bool CMessagingProtocolManagement::GetStorageDirectoryPath(int32_t iStorageSource,
                                                           const std::wstring& relativeDirectory, std::wstring& path)
{
    if (!JoinPathUnderRoot(GetStorageSourceFolder(iStorageSource), relativeDirectory, path, true))
        return false;
    AddTrailingBackslash(path);
    return true;
}

bool CMessagingProtocolManagement::IsLocalServerFileAccessAllowed(CMessagingConnectionContext* pContext,
                                                                  int32_t iStorageSource,
                                                                  const std::wstring& relativeDirectory,
                                                                  const std::wstring& fileName,
                                                                  const wchar_t* wszAction,
                                                                  EDevicePermission ePermission,
                                                                  AccessLevel requiredDefaultLevel)
{
    CTraceScope trace("MPM::ILSFAA");
    if (iStorageSource == kSoftwareUpdateSource)
        return true;
    CStickyPtr<IXMLLogger> logger;
    std::wstring directory;
    int32_t iDeviceID = 0;
    int32_t iPermission = DevicePermissionUndefined;
    // A name that would leave the storage is no file of it.
    if (!GetStorageDirectoryPath(iStorageSource, relativeDirectory, directory) || !IsPlainFileName(fileName) ||
        !ClassifyStorageFile(directory + fileName, iDeviceID, iPermission)) {
        // When no full path could be formed, the log shows the relative directory that was asked
        // for.
        LogFileRefusal(GetLogger(logger), L"Server file access denied of unidentified file",
                       directory.empty() ? relativeDirectory : directory, fileName, wszAction, nullptr);
        return false;
    }
    // An id below 1 means the file belongs to no device, so there is no device right to ask for.
    // The link's default level is compared with requiredDefaultLevel instead, and ePermission
    // plays no part.
    if (iDeviceID < 1) {
        if (IsAccessLevelSufficient(GetContextDefaultAccessLevel(pContext), requiredDefaultLevel))
            return true;
        LogFileRefusal(GetLogger(logger), L"Server file access denied by default permission", directory, fileName,
                       wszAction, nullptr);
        return false;
    }
    // A permission named by the caller takes precedence over the one found from the file's kind;
    // DevicePermissionUndefined leaves the choice to the file.
    const EDevicePermission permission =
        ePermission != DevicePermissionUndefined ? ePermission : static_cast<EDevicePermission>(iPermission);
    if (VerifyFeaturePermission(iDeviceID, permission, pContext))
        return true;
    LogFileRefusal(GetLogger(logger), L"Server file access denied by device feature", directory, fileName, wszAction,
                   &iDeviceID);
    return false;
}

bool CMessagingProtocolManagement::VerifyFeaturePermission(int32_t iDeviceID, EDevicePermission ePermission,
                                                           CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::VFCP");
    if (pContext == nullptr)
        return true;
    // The permission is first translated into the access level it needs, so the decision is a
    // plain comparison of two levels. Device number 0 stands for no particular device and is
    // judged by the link's default level.
    const AccessLevel required = CMonitorChannelsMap::LookupLevelByCode(ePermission);
    const AccessLevel level =
        iDeviceID != 0 ? GetDeviceAccessLevelForContext(iDeviceID, pContext) : GetContextDefaultAccessLevel(pContext);
    return IsAccessLevelSufficient(level, required);
}

// Finds the level that holds when no device is named. A null link, or one whose IsAccepted() is
// false, gets the administrative level; an accepted link is judged by the access tables, and
// without tables it is forbidden.
AccessLevel CMessagingProtocolManagement::GetContextDefaultAccessLevel(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr || !pContext->IsAccepted())
        return AccessLevelAdministrative;
    if (!m_pAccessTables)
        return AccessLevelForbidden;
    CStickyPtr<IMonitorChannel> holder;
    // The cast gives null both when the link has no monitor channel and when its channel is of
    // another class; in both cases the tables' rule for unlisted users decides. The holder keeps
    // the channel while its level is read.
    if (CMonitorChannel* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder)))
        return pChannel->GetDefaultAccessLevel(*m_pAccessTables);
    return m_pAccessTables->GetAllowUnlistedUsers() ? m_pAccessTables->GetDefaultDeviceAccessLevel()
                                                    : AccessLevelForbidden;
}
