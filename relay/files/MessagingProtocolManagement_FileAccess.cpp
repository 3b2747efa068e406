// Who may read, rename or delete a file of this side's storage: the file's
// kind names the device and permission that guard it, and the link's
// levels decide. Also the grants by which two device applications reach
// each other.
#include <string>
#include <vector>

#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordingSets.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "relay/files/PublishedFilesMap.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/MonitorChannel.h"

namespace {

// Answers whether a link may touch a stored file, and changes the mutual access of two devices. A
// file check builds the path, traces the file to a device through the published files or the
// recorder's classification, and compares the link's level with the required one. Files without a
// device are judged by the link's default level instead. The grant handler checks both devices,
// links and users before it edits m_pAccessTables, the same tables the default level is taken
// from.
constexpr int32_t kSoftwareUpdateSource = 2;

// A null pDeviceID leaves the device out of the entry, for refusals made before a device is known
// or where the file has none.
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

// Records both device IDs and the user name as the command claims them, since the refusal may be
// due to one of these not being found.
void LogAccessRefusal(IXMLLogger* pLogger, const wchar_t* wszText, const SCaptureDeviceCommand& command)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    message.AddIntParameter(L"Source device ID", command.m_iSourceDeviceID);
    message.AddWideStringParameter(L"Source user name", command.m_name);
    message.AddIntParameter(L"Target device ID", command.m_iDeviceID);
    message.Log(pLogger, LOG_LEVEL_WARNING);
}

// The link's own level for the device, as a "Set Device Access Level".
void SendDeviceAccessLevel(CMessagingConnectionContext* pContext, int32_t iDeviceID)
{
    SMaintenanceMessage message;
    message.m_eType = MaintenanceMessageSetDeviceAccessLevel;
    message.m_iDeviceID = iDeviceID;
    // The level is read at the moment of sending, so this must run after the tables are changed
    // for the peer to learn the new one.
    message.m_eDeviceAccessLevel = static_cast<AccessLevel>(pContext->GetDeviceAccessLevel(iDeviceID));
    pContext->SendXmlRecord(message, 0);
}

}  // namespace

// The root starts out empty and the outcome of GetStorageRoot is not passed on, so a caller sees
// only the resulting text.
std::wstring CMessagingProtocolManagement::GetStorageSourceFolder(int32_t iStorageSource)
{
    std::wstring root;
    GetStorageRoot(iStorageSource, root);
    return root;
}

bool CMessagingProtocolManagement::IsAcceptedFileName(const std::wstring& name)
{
    std::wstring joined;
    return IsPlainFileName(name) && JoinPathUnderRoot(L"/", name, joined);
}

bool CMessagingProtocolManagement::GetStorageDirectoryPath(int32_t iStorageSource,
                                                           const std::wstring& relativeDirectory, std::wstring& path)
{
    if (!JoinPathUnderRoot(GetStorageSourceFolder(iStorageSource), relativeDirectory, path, true))
        return false;
    // Callers append the file name directly to this path. Without the separator, directory "a" and
    // file "b.jpg" would run together as "ab.jpg".
    AddTrailingBackslash(path);
    return true;
}

// The same check as CheckServerFileAccess with refusals logged; a caller that only wants to probe
// can pass bLog as false there.
bool CMessagingProtocolManagement::IsLocalServerFileAccessAllowed(CMessagingConnectionContext* pContext,
                                                                  int32_t iStorageSource,
                                                                  const std::wstring& relativeDirectory,
                                                                  const std::wstring& fileName,
                                                                  const wchar_t* wszAction,
                                                                  EDevicePermission ePermission,
                                                                  AccessLevel requiredDefaultLevel)
{
    CTraceScope trace("MPM::ILSFAA");
    return CheckServerFileAccess(pContext, iStorageSource, relativeDirectory, fileName, wszAction, ePermission,
                                 requiredDefaultLevel, true);
}

// ePermission replaces the permission derived from the file unless it is
// DevicePermissionUndefined. requiredDefaultLevel matters only for files that belong to no device.
bool CMessagingProtocolManagement::CheckServerFileAccess(CMessagingConnectionContext* pContext,
                                                         int32_t iStorageSource,
                                                         const std::wstring& relativeDirectory,
                                                         const std::wstring& fileName, const wchar_t* wszAction,
                                                         EDevicePermission ePermission,
                                                         AccessLevel requiredDefaultLevel, bool bLog)
{
    if (iStorageSource == kSoftwareUpdateSource)
        return true;
    CStickyPtr<IXMLLogger> holder;
    // With bLog false the logger stays null, so a quiet check relies on IsLogLevelEnabled turning
    // a null logger down.
    IXMLLogger* pLogger = bLog ? GetLogger(holder) : nullptr;
    std::wstring directory;
    int32_t iDeviceID = 0;
    int32_t iPermission = DevicePermissionUndefined;
    // A name that would leave the storage is no file of it. A file this
    // relay published is its device's, whatever its name or a description
    // beside it claims.
    const bool bInStorage =
        GetStorageDirectoryPath(iStorageSource, relativeDirectory, directory) && IsAcceptedFileName(fileName);
    // The published files are searched first, so that their device wins over the classification.
    // Find fills iDeviceID, while the permission is set here because the map supplies none.
    if (bInStorage && m_pPublishedFiles && m_pPublishedFiles->Find(directory + fileName, iDeviceID)) {
        iPermission = DevicePermissionViewFileTransfers;
    } else if (!bInStorage || !CMediaRecorder::ClassifyStorageFile(directory + fileName, iDeviceID, iPermission)) {
        // If no full directory could be built, the entry shows the relative one the peer asked
        // for.
        LogFileRefusal(pLogger, L"Server file access denied of unidentified file",
                       directory.empty() ? relativeDirectory : directory, fileName, wszAction, nullptr);
        return false;
    }
    // The file was recognised but has no device, for example with ID 0, so no device permission
    // can apply and the link's default level decides.
    if (iDeviceID < 1) {
        if (IsAccessLevelSufficient(GetContextDefaultAccessLevel(pContext), requiredDefaultLevel))
            return true;
        LogFileRefusal(pLogger, L"Server file access denied by default permission", directory, fileName,
                       wszAction, nullptr);
        return false;
    }
    // A caller that passes DevicePermissionUndefined for a published file is checked for
    // DevicePermissionViewFileTransfers; one that names a permission is checked for that instead.
    const EDevicePermission permission =
        ePermission != DevicePermissionUndefined ? ePermission : static_cast<EDevicePermission>(iPermission);
    if (VerifyFeaturePermission(iDeviceID, permission, pContext))
        return true;
    LogFileRefusal(pLogger, L"Server file access denied by device feature", directory, fileName, wszAction,
                   &iDeviceID);
    return false;
}

// Compares the level the link holds with the level the permission demands. A null pContext passes,
// as there is no peer to check, so callers must not use null for a link they failed to find.
bool CMessagingProtocolManagement::VerifyFeaturePermission(int32_t iDeviceID, EDevicePermission ePermission,
                                                           CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::VFCP");
    if (pContext == nullptr)
        return true;
    const AccessLevel required = CMonitorChannelsMap::LookupLevelByCode(ePermission);
    // Device ID 0 means no particular device here and falls back to the link's default level.
    const AccessLevel level =
        iDeviceID != 0 ? GetDeviceAccessLevelForContext(iDeviceID, pContext) : GetContextDefaultAccessLevel(pContext);
    return IsAccessLevelSufficient(level, required);
}

// The order of the tests matters: a link that does not count as accepted gets the administrative
// level even when there are no tables, while an accepted one is then forbidden everything.
AccessLevel CMessagingProtocolManagement::GetContextDefaultAccessLevel(CMessagingConnectionContext* pContext)
{
    if (pContext == nullptr || !pContext->CountsAsAccepted())
        return AccessLevelAdministrative;
    if (!m_pAccessTables)
        return AccessLevelForbidden;
    CStickyPtr<IMonitorChannel> holder;
    // The cast gives null both for a link without a monitor channel and for a channel of another
    // class; either way the link is treated as an unlisted user below.
    if (CMonitorChannel* pChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(holder)))
        return pChannel->GetDefaultAccessLevel(*m_pAccessTables);
    return m_pAccessTables->GetAllowUnlistedUsers() ? m_pAccessTables->GetDefaultDeviceAccessLevel()
                                                    : AccessLevelForbidden;
}

// Grants or withdraws access between a source and a target device. The result does not mean
// success: refusals, withdrawals and grants that need no further messages return true, while false
// comes from the opening guard and after device messages were sent to the target.
bool CMessagingProtocolManagement::HandleAllowUserDeviceAccess(const SCaptureDeviceCommand& command,
                                                               CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::FAUDAR");
    if (pContext == nullptr || !pContext->CountsAsAccepted() || !m_pAccessTables)
        return false;
    CStickyPtr<IXMLLogger> logger;
    IXMLLogger* pLogger = GetLogger(logger);
    // Logs and ends the command with true. The requesting peer is sent nothing about the refusal
    // from here.
    auto refuse = [&](const wchar_t* wszText) {
        LogAccessRefusal(pLogger, wszText, command);
        return true;
    };
    CStickyPtr<CCaptureDeviceChannel> source;
    if (FindDevice(command.m_iSourceDeviceID, source) == nullptr)
        return refuse(L"Source device not found for access");
    // The source device must be connected over the very link that asks, so a peer cannot make
    // requests in the name of someone else's device.
    if (!source->FindConnection(pContext))
        return refuse(L"Source device does not belong to requesting peer");
    CStickyPtr<CCaptureDeviceChannel> target;
    if (FindDevice(command.m_iDeviceID, target) == nullptr)
        return refuse(L"Target device not found for access");
    CStickyPtr<CMessagingConnectionContext> targetLink;
    // The target's default link serves twice: it identifies the target's user, and it later
    // carries the level and messages to the target.
    if (target->GetDefaultConnection(targetLink) == nullptr)
        return refuse(L"No target context");
    CStickyPtr<IMonitorChannel> targetHolder;
    CMonitorChannel* pTargetChannel = dynamic_cast<CMonitorChannel*>(targetLink->GetMonitorChannel(targetHolder));
    if (pTargetChannel == nullptr)
        return refuse(L"No target monitor channel");
    CMonitorIdentification targetUser;
    // The name and password come from the target's own session and not from the command, so the
    // requester cannot choose whom the grant is for.
    if (!pTargetChannel->GetSessionMonitorIdentification(targetUser))
        return refuse(L"No target monitor identification");
    // The requesting user is verified before any edit, for a withdraw too:
    // an unverified name would let anyone lower anyone's access.
    CStickyPtr<IMonitorChannel> sourceHolder;
    CMonitorChannel* pSourceChannel = dynamic_cast<CMonitorChannel*>(pContext->GetMonitorChannel(sourceHolder));
    if (pSourceChannel == nullptr)
        return refuse(L"No source monitor channel");
    if (!pSourceChannel->FindUserByName(command.m_name))
        return refuse(L"Source user identification could not be verified");

    CAccessPermissionTables::SMutualAccessRequest request;
    request.bGrant = command.m_bEnable;
    request.requestingUserName = command.m_name;
    request.iTargetDeviceID = command.m_iDeviceID;
    request.iSourceDeviceID = command.m_iSourceDeviceID;
    request.targetUserName = targetUser.m_userName;
    request.targetUserPassword = targetUser.m_password;
    // The result tells for each side whether its access changed, and only a changed side is
    // notified below.
    const CAccessPermissionTables::SMutualAccessChange change = m_pAccessTables->ChangeMutualDeviceAccess(request);
    // Each side learns its level for the other's device. With source 5 and target 9, the
    // requesting link is sent its level for 9 and the target link its level for 5.
    if (change.bRequestingSide)
        SendDeviceAccessLevel(pContext, command.m_iDeviceID);
    if (change.bTargetSide)
        SendDeviceAccessLevel(targetLink.Get(), command.m_iSourceDeviceID);
    // A withdrawal is complete once the levels are sent; what follows concerns grants only.
    if (!command.m_bEnable)
        return true;
    // If the requesting user already reaches AccessLevelActive on the target device, the target
    // needs no messages about the source.
    if (m_pAccessTables->IsUserDeviceAccessSufficient(command.m_name, command.m_iDeviceID, AccessLevelActive))
        return true;
    std::vector<std::string> messages;
    // The messages describe the source device and are built for the target's link, the one they
    // are sent on. If they cannot be built, the grant stays in the tables and the command still
    // ends with true.
    if (!BuildDeviceMessagesForMonitor(source.Get(), &messages, targetLink.Get()))
        return true;
    targetLink->SendXmlTextMessages(messages, 0);
    return false;
}
