// Files a peer hands over for the downloads folder, and the addresses
// devices give of their self images.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/IScheduler.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/io/NativePath.h"
#include "core/text/DateTime.h"
#include "core/text/http/URLEncoding.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/console/AccessLevel.h"
#include "records/messages/MaintenanceMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "relay/MessagingProtocolManagement.h"
#include "relay/monitors/MonitorHandlersVector.h"
#include "relay/files/PublishFileTask.h"
#include "relay/files/PublishedFilesMap.h"
#include "streams/CaptureDeviceChannel.h"

namespace {

// Stores a file handed over by a peer in a dated downloads folder and works out the web address
// under which it can be fetched. The request is checked on the messaging side first and then
// queued as a task on the storage scheduler, away from the link. Writing takes a file name that is
// still free, so existing files stay untouched, and the path is recorded for the later download
// check. Apart from that, a device's image address is kept on its channel and passed to the
// monitor handlers.
constexpr int kDefaultServerPort = 12654;
constexpr int kDownloadsFolder = 3;
constexpr int kResultWritten = 0;
constexpr int kResultInvalidDate = 2;
constexpr int kResultNoFolder = 3;
constexpr int kResultNotWritten = 4;
// Bounds the search for a free name, so a folder crowded with the same name ends in a failure and
// not in an endless loop.
constexpr int kMaxNameTries = 1000;

// The name with "_<n>" before its extension; n 1 is the name itself.
std::wstring NumberedName(const std::wstring& name, int n)
{
    if (n <= 1)
        return name;
    const size_t dot = name.rfind(L'.');
    const std::wstring suffix = L"_" + std::to_wstring(n);
    // A leading dot does not count as the start of an extension: with n 2, ".profile" gives
    // ".profile_2", while "photo.jpg" gives "photo_2.jpg" and "a.tar.gz" gives "a.tar_2.gz".
    if (dot == std::wstring::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Every byte on disk, or false.
bool WriteAll(int fd, const uint8_t* pData, size_t size)
{
    // write may take less than it is offered: of 5000 bytes a first call may take 4096, and the
    // loop goes on with the other 904. A size of 0 succeeds without a call, so an empty file can
    // be stored.
    while (size > 0) {
        const ssize_t n = write(fd, pData, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, because repeating it without progress could loop
        // for ever.
        if (n <= 0)
            return false;
        pData += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new file of the first free numbered name in the folder, holding all the
// bytes; the name written, or empty when none could be written (nothing is
// left behind then).
std::wstring WriteNewFile(const std::wstring& folder, const std::wstring& name, const uint8_t* pData, size_t size)
{
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const std::wstring candidate = NumberedName(name, n);
        std::wstring path;
        std::string native;
        if (!JoinPathUnderRoot(folder, candidate, path) || !WideToNativePath(path, native))
            return {};
        // O_EXCL makes the test for the name and its creation one step, so no existing file is
        // overwritten and two writers can't get the same name.
        const int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name is worth another number. Other errors, such as a missing folder or
            // right, would most likely meet the next name as well, so they end the search.
            if (errno == EEXIST)
                continue;
            return {};
        }
        const bool bWritten = WriteAll(fd, pData, size);
        // Closed on its own line, so the descriptor is freed after a failed write too. close can
        // report a write error that came late, hence its result counts.
        const bool bClosed = close(fd) == 0;
        if (bWritten && bClosed)
            return candidate;
        // This call created the file, so removing the partial copy can't hit a file of someone
        // else.
        unlink(native.c_str());
        return {};
    }
    return {};
}

}  // namespace

// Tests the name and the sender here and leaves the writing to a task. A refused request is
// answered at once with an empty address.
void CMessagingProtocolManagement::StartFilePublishing(CMessagingConnectionContext* pContext,
                                                       const SMaintenanceMessage& message)
{
    CTraceScope trace("MPM::PubF-1");
    if (pContext == nullptr)
        return;
    // Only the device itself, or a link trusted with Active rights by
    // default, fills the downloads that the web interface serves.
    CStickyPtr<CCaptureDeviceChannel> device;
    // Naming a device is not enough: the sender's connection has to be one of that device's
    // channel.
    const bool bOwnDevice = FindDevice(message.m_iDeviceID, device) != nullptr && device->FindConnection(pContext);
    if (!IsPlainFileName(message.m_fileName) ||
        (!bOwnDevice && !IsAccessLevelSufficient(GetContextDefaultAccessLevel(pContext), AccessLevelActive))) {
        SMaintenanceMessage answer = CPublishFileTask::BuildAnswer(message, kResultNotWritten, std::wstring());
        pContext->SendXmlRecord(answer, 0);
        return;
    }
    CStickyPtr<IScheduler> scheduler;
    if (GetStorageSchedulerHeld(scheduler) == nullptr)
        return;
    // Missing data or a negative length becomes 0. Without this, -1 would turn into a huge size_t.
    const int32_t iLength = message.m_pAttachedData != nullptr ? message.m_iAttachedDataLength : 0;
    auto* pTask = new CPublishFileTask(this, pContext, message, message.m_pAttachedData,
                                       static_cast<size_t>(iLength > 0 ? iLength : 0));
    scheduler->Schedule(0, "publish file", pTask, nullptr, nullptr, 0, 0);
}

// The address grows step by step, so after a failure it holds just the part built so far. It is
// complete only with kResultWritten.
int CMessagingProtocolManagement::PublishFileToDownloads(int32_t iDeviceID, const std::wstring& host,
                                                         const std::wstring& fileName, const uint8_t* pData,
                                                         size_t size, std::wstring& address)
{
    CTraceScope trace("MPM::PubF-2");
    address = L"http://" + host + L":" + std::to_wstring(kDefaultServerPort) + L"/Downloads/";
    SDateTime now{};
    GetLocalDateTime(now);
    if (!now.IsValid())
        return kResultInvalidDate;
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    std::wstring relative;
    std::wstring folder;
    if (pConfiguration == nullptr ||
        !pConfiguration->GetDatedFolderCreate(kDownloadsFolder, now, static_cast<uint32_t>(iDeviceID), relative,
                                              folder))
        return kResultNoFolder;
    // Turns the folder path into its form in the address: "A\B C" becomes "A/B+C". The folder on
    // disk keeps its own spelling.
    for (wchar_t& c : relative) {
        if (c == L'\\')
            c = L'/';
        if (c == L' ')
            c = L'+';
    }
    address += relative;
    if (!IsPlainFileName(fileName))
        return kResultNotWritten;
    wchar_t wszPrefix[16];
    // The time keeps names apart and in order: "a.jpg" at 09:05:07 becomes "09_05_07_a.jpg". A
    // second one within that second gets "09_05_07_a_2.jpg" from WriteNewFile.
    std::swprintf(wszPrefix, sizeof wszPrefix / sizeof wszPrefix[0], L"%02d_%02d_%02d_", now.hour, now.minute,
                  now.second);
    const std::wstring written = WriteNewFile(folder, wszPrefix + fileName, pData, size);
    if (written.empty())
        return kResultNotWritten;
    // The name follows no storage naming rule: only this record lets the
    // device's users download the file.
    std::wstring path;
    if (m_pPublishedFiles && JoinPathUnderRoot(folder, written, path))
        m_pPublishedFiles->Add(path, iDeviceID);
    // The name really written is encoded, not the one asked for, as a time and perhaps a number
    // were added. It is encoded as UTF-8 bytes, which are then widened one by one.
    std::string encoded = MakeUTF8String(written);
    URLEncodeInPlace(encoded);
    address += L"/" + std::wstring(encoded.begin(), encoded.end());
    return kResultWritten;
}

// False stands for an unknown device as well as for one without an address. For an unknown device
// the caller's string is left as it was.
bool CMessagingProtocolManagement::GetDeviceImageAddress(int32_t iDeviceID, std::wstring& address)
{
    CStickyPtr<CCaptureDeviceChannel> device;
    if (FindDevice(iDeviceID, device) == nullptr)
        return false;
    address = device->GetImageAddress();
    return !address.empty();
}

// Accepts an address only over a connection of the device concerned, so one device can't set the
// image of another.
void CMessagingProtocolManagement::SetDeviceImageAddress(const SMaintenanceMessage& message,
                                                         CMessagingConnectionContext* pContext)
{
    CTraceScope trace("MPM::SDI");
    CStickyPtr<CCaptureDeviceChannel> device;
    if (pContext == nullptr || FindDevice(message.m_iDeviceID, device) == nullptr ||
        !device->FindConnection(pContext))
        return;
    std::wstring address = message.m_address;
    std::string remote;
    if (!address.empty() && address[0] == L'/' && pContext->GetRemoteAddressText(remote)) {
        // A link this side opened knows the port it reached the peer at.
        const int iPort = !pContext->IsAccepted() && pContext->GetTcpRemotePort() > 0 ? pContext->GetTcpRemotePort()
                                                                                      : kDefaultServerPort;
        std::wstring remoteText;
        UTF8ToWide(remote.data(), remote.size(), remoteText);
        address = L"http://" + remoteText + L":" + std::to_wstring(iPort) + address;
    }
    // The channel and the monitors get the same completed address. An empty one clears the entry,
    // and GetDeviceImageAddress then returns false.
    device->SetImageAddress(address);
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->DeviceImageAddress(message.m_iDeviceID, address);
}
