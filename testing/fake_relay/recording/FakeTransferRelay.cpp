/*
 * Plays both ends of a file transfer for tests: a seeded remote that answers download requests
 * with blocks, and a relay that serves web requests through upload agents. A request comes from a
 * device command or an XML record and is cut into queued blocks; nothing arrives until Pump hands
 * them to the download agent of that token. One mutex guards the remote's files, queue and random
 * source, and is let go before an agent is called. Shutdown releases both agent collections before
 * it aborts the schedulers.
 */
#include "testing/fake_relay/recording/FakeTransferRelay.h"

#include <algorithm>
#include <string>

#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/messages/MaintenanceMessage.h"
#include "recording/transfer/MediaDownloadAgent.h"

namespace {

std::string Narrow(const std::wstring& text)
{
    std::string out;
    WideToUTF8(text.c_str(), text.size(), out);
    return out;
}

}  // namespace

// ------------------------------------------------------------ remote side

void CScriptedFileRemote::SetBehaviour(const SBehaviour& behaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = behaviour;
    // Reseeding makes the picks, drops and repeats that follow repeatable for one seed. Blocks
    // already queued keep the size they were cut to, but meet the new rates and window.
    m_random.seed(behaviour.dwSeed);
}

void CScriptedFileRemote::AddFile(const std::wstring& name, std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[name] = std::move(bytes);
}

void CScriptedFileRemote::Request(int32_t iToken, const std::wstring& name, uint64_t qwOffset, uint64_t qwSize,
                                  CMessagingConnectionContext* pLink, int32_t iDeviceID)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(Narrow(name) + " " + std::to_string(qwOffset) + " " + std::to_string(qwSize));
    auto it = m_files.find(name);
    if (it == m_files.end()) {
        SBlock error;
        error.iToken = iToken;
        error.name = name;
        error.bMissing = true;
        error.pLink = pLink;
        error.iDeviceID = iDeviceID;
        m_queue.push_back(error);
        return;
    }
    const uint64_t qwFileSize = it->second.size();
    // The range is cut at the end of the file: offset 2000 and size 5000 in a 2500-byte file end
    // at 2500. An offset at or past the end gives qwEnd equal to qwOffset, so no block is queued.
    const uint64_t qwEnd = qwOffset + std::min(qwSize, qwFileSize > qwOffset ? qwFileSize - qwOffset : 0);
    // An empty file needs a block of its own, as the loop below would queue none and the agent
    // would not learn the size.
    if (qwFileSize == 0) {
        // Only the size travels.
        SBlock empty;
        empty.iToken = iToken;
        empty.name = name;
        empty.pLink = pLink;
        empty.iDeviceID = iDeviceID;
        m_queue.push_back(empty);
        return;
    }
    // With blocks of 1000, a request for all of 2500 bytes queues 1000, 1000 and 500. The block
    // size must be above 0, since it is what moves the loop on.
    for (uint64_t qwAt = qwOffset; qwAt < qwEnd;) {
        SBlock block;
        block.iToken = iToken;
        block.name = name;
        block.qwOffset = qwAt;
        block.iSize = static_cast<int>(std::min<uint64_t>(qwEnd - qwAt, static_cast<uint64_t>(m_behaviour.iBlockSize)));
        block.pLink = pLink;
        block.iDeviceID = iDeviceID;
        m_queue.push_back(block);
        qwAt += static_cast<uint64_t>(block.iSize);
    }
}

int CScriptedFileRemote::Pump(int iBlocks)
{
    int iTaken = 0;
    // The queue is read anew each round, so blocks that an agent asks for during Deliver can go
    // out in the same call. Dropped blocks count as taken.
    while (iTaken < iBlocks) {
        std::vector<SBlock> deliver;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty())
                break;
            // The window never exceeds the queue: a window of 5 over 3 blocks picks among those 3.
            // A window of 1 keeps the queue's order.
            const int iWindow = std::max(1, std::min<int>(m_behaviour.iReorderWindow, static_cast<int>(m_queue.size())));
            const int iPick = static_cast<int>(m_random() % static_cast<uint32_t>(iWindow));
            SBlock block = m_queue[static_cast<size_t>(iPick)];
            m_queue.erase(m_queue.begin() + iPick);
            std::uniform_real_distribution<double> chance(0.0, 1.0);
            // Drop and repeat are drawn separately: a block that is both arrives once, one that is
            // only repeated arrives twice. An error block is exempt from both, so loss cannot hide
            // a missing file.
            const bool bDrop = !block.bMissing && chance(m_random) < m_behaviour.dDropRate;
            const bool bRepeat = !block.bMissing && chance(m_random) < m_behaviour.dDuplicateRate;
            if (!bDrop)
                deliver.push_back(block);
            if (bRepeat)
                deliver.push_back(block);
        }
        ++iTaken;
        for (const SBlock& block : deliver)
            Deliver(block);
    }
    return iTaken;
}

void CScriptedFileRemote::Deliver(const SBlock& block)
{
    if (block.bMissing) {
        // The remote side's "File Request Error".
        m_downloads.RemoveAgent(block.iToken, DownloadResultFailed);
        return;
    }
    std::string bytes;
    uint64_t qwSize = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_files.find(block.name);
        if (it == m_files.end())
            return;
        bytes.assign(it->second, static_cast<size_t>(block.qwOffset), static_cast<size_t>(block.iSize));
        qwSize = it->second.size();
    }
    // No lock of the remote is held: the agent's sink may ask for more.
    bool bDone = false;
    {
        // The agent's handle lives only in this scope and bDone carries the verdict out, so
        // RemoveAgent runs after the handle is gone. A block whose agent is not found is ignored.
        CLockedAgent<CFileDownloadAgent> agent = m_downloads.FindAgent(block.iToken, block.pLink, block.iDeviceID);
        if (!agent)
            return;
        if (!agent->IsSizeKnown())
            agent->SetFileSize(qwSize);
        if (block.iSize > 0)
            agent->HandleFileBlock(block.qwOffset, block.iSize, bytes.data());
        bDone = agent->IsFinishedOrIdle();
    }
    if (bDone)
        m_downloads.RemoveAgent(block.iToken, DownloadResultComplete);
}

int CScriptedFileRemote::CountQueued()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_queue.size());
}

std::vector<std::string> CScriptedFileRemote::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void CScriptedFileRemote::OnXmlRecord(CMessagingConnectionContext* pLink, IXMLAble& record)
{
    auto* pMessage = dynamic_cast<SMaintenanceMessage*>(&record);
    if (pMessage == nullptr || pMessage->m_eType != MaintenanceMessageRequestFileContent)
        return;
    // The request carries its link here and device id 0; a device command does the reverse, with a
    // null link and its own device id.
    Request(pMessage->m_iReceiveToken, pMessage->m_fileName, static_cast<uint64_t>(pMessage->m_iOffset),
            static_cast<uint64_t>(pMessage->m_iSize), pLink, 0);
}

// ------------------------------------------------------------ relay

CFakeTransferRelay::CFakeTransferRelay(const SOptions& options)
    : CFakeRelayRecording(options), m_uploads(this), m_downloads(this), m_remote(m_downloads)
{
    m_downloads.SetChunkSize(1000);
}

CFakeTransferRelay::~CFakeTransferRelay()
{
    Shutdown();
}

void CFakeTransferRelay::Shutdown()
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    m_uploads.ReleaseAll();
    m_downloads.ReleaseAll();
    AbortSchedulers();
}

std::vector<std::string> CFakeTransferRelay::Acknowledgements()
{
    std::lock_guard<std::mutex> lock(m_ackMutex);
    return m_acks;
}

bool CFakeTransferRelay::SendDeviceCommandWithOption(const SCaptureDeviceCommand& command, int iOption)
{
    // The base answer is dropped: the caller gets true whether or not the remote has the file.
    CFakeRelayRecording::SendDeviceCommandWithOption(command, iOption);
    if (command.m_eType == CaptureDeviceCommandRequestFileContent)
        m_remote.Request(command.m_iReceiveToken, command.m_name, static_cast<uint64_t>(command.m_llPosition),
                         static_cast<uint64_t>(command.m_llSize), nullptr, command.m_iDeviceID);
    return true;
}

CMediaDownloadAgent* CFakeTransferRelay::CreateMediaDownloadAgent()
{
    CFakeRelayRecording::CreateMediaDownloadAgent();
    CMediaRecorderConfiguration* pConfiguration = GetRecordingConfiguration();
    if (pConfiguration == nullptr)
        return nullptr;
    return new CMediaDownloadAgent(this, pConfiguration, &m_downloads);
}

bool CFakeTransferRelay::SendFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                    CMessagingConnectionContext* pConnection, int iStorageHostType)
{
    // Noted before the base call, which takes the packet over. Type 55 with m_wCount 12 gives "55
    // 12"; another type, such as 37, gives "37 1".
    if (pPacket != nullptr) {
        std::lock_guard<std::mutex> lock(m_ackMutex);
        m_acks.push_back(std::to_string(pPacket->m_bptPacketType) + " " +
                         std::to_string(pPacket->m_bptPacketType == 55 ? pPacket->m_wCount : 1));
    }
    return CFakeRelayRecording::SendFileBlockRequestPacket(pPacket, pConnection, iStorageHostType);
}

bool CFakeTransferRelay::HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody)
{
    CFakeRelayRecording::HandleHttpGet(pContext, szUrl, bSendBody);
    std::wstring url;
    const std::string text = szUrl != nullptr ? szUrl : "";
    UTF8ToWide(text.data(), text.size(), url);
    // "/a/b/c.mp4" gives directory "a/b" and name "c.mp4"; "/c.mp4" gives an empty directory.
    const size_t slash = url.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? url : url.substr(slash + 1);
    const std::wstring directory = slash == std::wstring::npos || slash == 0 ? std::wstring() : url.substr(1, slash - 1);
    CLockedAgent<CFileUploadAgent> agent = m_uploads.CreateAgent();
    if (!agent)
        return pContext->SendHttpTextReply(500, "Internal Server Error");
    // The index is kept because the handle is reset before RemoveAgent wherever the agent is
    // removed below.
    const int iIndex = agent->GetIndex();
    agent->SetProtocol(UploadModeHttp);
    agent->SetConnection(pContext);
    if (!agent->Open(1, directory, name)) {
        agent.Reset();
        m_uploads.RemoveAgent(iIndex);
        return pContext->SendHttpTextReply(404, "Not Found");
    }
    int64_t llStart = 0;
    int64_t llLength = 0;
    bool bSuffix = false;
    const bool bRange = pContext->GetHttpRange(llStart, llLength, bSuffix);
    // Called without a range as well, with the range flag false; the request goes on only for
    // UploadRangeServed.
    const int iRange = agent->SetHttpRange(bRange, llStart, llLength, bSuffix);
    if (iRange != UploadRangeServed) {
        agent.Reset();
        m_uploads.RemoveAgent(iIndex);
        return iRange == UploadRangeNotSatisfiable ? pContext->SendHttpTextReply(416, "Range Not Satisfiable")
                                                   : pContext->SendHttpTextReply(404, "Not Found");
    }
    if (!bSendBody) {
        const bool bSent = agent->SendHTTPHeader();
        agent.Reset();
        m_uploads.RemoveAgent(iIndex);
        return bSent;
    }
    // The context gets the agent before the upload starts. After a good start the agent is left in
    // m_uploads, as it has to outlive this call.
    pContext->SetHttpUploadAgent(agent.Get());
    if (!agent->StartUpload()) {
        agent.Reset();
        m_uploads.RemoveAgent(iIndex);
        return false;
    }
    return true;
}
