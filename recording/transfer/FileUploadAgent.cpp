#include "recording/transfer/FileUploadAgent.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/io/FileWrappers.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/http/MIMETypes.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "recording/transfer/RelayTransferServices.h"
#include "core/LockedSticky.h"
#include "messaging/web/WebServerExtension.h"

namespace {

// Pieces one run of the upload task sends before it yields the scheduler.
constexpr int kPiecesPerRun = 64;

// '/' between the components, none at either end.
std::wstring NormalizedRelativeFolder(const std::wstring& directory)
{
    std::wstring out;
    std::wstring component;
    auto flush = [&] {
        if (!component.empty()) {
            if (!out.empty())
                out.push_back(L'/');
            out += component;
            component.clear();
        }
    };
    for (const wchar_t c : directory) {
        if (IsPathSeparatorChar(c))
            flush();
        else
            component.push_back(c);
    }
    flush();
    return out;
}

}  // namespace

const char* GetUploadStateText(int iState)
{
    switch (iState) {
    case UploadStateIdle: return "Idle";
    case UploadStateSendingBlocks: return "Sending Blocks";
    case UploadStateWaitingForAck: return "Waiting for Ack";
    default: return "Undefined";
    }
}

// ---------------------------------------------------------------- blocks

bool SUploadFileBlock::OnTransported(const void*, int, int iResult)
{
    CTraceScope trace("FUA::HBTD");
    pAgent->OnBlockTransported(this, iResult);
    return true;
}

CUploadBlockStore::CUploadBlockStore(CFileUploadAgent* pAgent) : m_blocks(kBlocks)
{
    for (int i = 0; i < kBlocks; ++i) {
        m_blocks[static_cast<size_t>(i)].iSlot = i;
        m_blocks[static_cast<size_t>(i)].pAgent = pAgent;
    }
    Reset();
}

CUploadBlockStore::~CUploadBlockStore()
{
    for (SUploadFileBlock& block : m_blocks)
        if (block.pPacket != nullptr)
            block.pPacket->GiveBack();
}

void CUploadBlockStore::Reset()
{
    // Blocks still being sent are freed by their completion.
    m_used.erase(std::remove_if(m_used.begin(), m_used.end(),
                                [this](int iSlot) {
                                    SUploadFileBlock& block = Block(iSlot);
                                    if (block.iSendsInFlight > 0) {
                                        block.bMarkedForResend = false;
                                        block.bReleaseWhenSent = true;
                                        return true;
                                    }
                                    Recycle(&block);
                                    return true;
                                }),
                 m_used.end());
    m_free.clear();
    for (int i = kBlocks - 1; i >= 0; --i)
        if (!Block(i).bInUse)
            m_free.push_back(i);
    m_iMarked = 0;
    m_iWindow = kBlocks;
}

SUploadFileBlock* CUploadBlockStore::Take(uint64_t qwOffset)
{
    if (m_free.empty() || static_cast<int>(m_used.size()) >= m_iWindow)
        return nullptr;
    SUploadFileBlock& block = Block(m_free.back());
    m_free.pop_back();
    block.bInUse = true;
    block.bMarkedForResend = false;
    block.bReleaseWhenSent = false;
    block.iDataSize = 0;
    block.qwFileOffset = qwOffset;
    m_used.push_back(block.iSlot);
    return &block;
}

void CUploadBlockStore::Recycle(SUploadFileBlock* pBlock)
{
    if (pBlock->bMarkedForResend)
        --m_iMarked;
    pBlock->bMarkedForResend = false;
    pBlock->bReleaseWhenSent = false;
    pBlock->bInUse = false;
    if (pBlock->pPacket != nullptr) {
        pBlock->pPacket->GiveBack();
        pBlock->pPacket = nullptr;
    }
}

void CUploadBlockStore::Free(SUploadFileBlock* pBlock)
{
    auto it = std::find(m_used.begin(), m_used.end(), pBlock->iSlot);
    if (it != m_used.end())
        m_used.erase(it);
    if (pBlock->iSendsInFlight > 0) {
        if (pBlock->bMarkedForResend)
            --m_iMarked;
        pBlock->bMarkedForResend = false;
        pBlock->bReleaseWhenSent = true;
        return;
    }
    if (!pBlock->bInUse)
        return;
    Recycle(pBlock);
    m_free.push_back(pBlock->iSlot);
}

void CUploadBlockStore::Mark(SUploadFileBlock* pBlock)
{
    if (pBlock->bInUse && !pBlock->bReleaseWhenSent && !pBlock->bMarkedForResend) {
        pBlock->bMarkedForResend = true;
        ++m_iMarked;
    }
}

void CUploadBlockStore::Unmark(SUploadFileBlock* pBlock)
{
    if (pBlock->bMarkedForResend) {
        pBlock->bMarkedForResend = false;
        --m_iMarked;
    }
}

SUploadFileBlock* CUploadBlockStore::FindResend()
{
    if (m_iMarked <= 0)
        return nullptr;
    for (auto it = m_used.begin(); it != m_used.end(); ++it) {
        SUploadFileBlock& block = Block(*it);
        if (block.bMarkedForResend) {
            const int iSlot = *it;
            m_used.erase(it);
            m_used.push_back(iSlot);
            return &block;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- agent

CFileUploadAgent::CFileUploadAgent()
    : m_taskUpload(this, &CFileUploadAgent::RunUpload, &CFileUploadAgent::AbortUpload),
      m_taskActivity(this, &CFileUploadAgent::RunActivityCheck, &CFileUploadAgent::AbortActivityCheck),
      m_taskSender(this, &CFileUploadAgent::RunSendPacket, &CFileUploadAgent::AbortSendPacket)
{
}

CFileUploadAgent::~CFileUploadAgent()
{
    // No task holds the agent any more, and a link that still named it
    // would hold a reference: only the references are left to drop.
    m_file.Close();
    ReplaceSticky(m_pConnection, static_cast<CMessagingConnectionContext*>(nullptr));
    ReplaceSticky(m_pWebContext, static_cast<IUploadWebCarrier*>(nullptr));
    ReplaceSticky(m_pStorageScheduler, static_cast<IScheduler*>(nullptr));
    ReplaceSticky(m_pMainScheduler, static_cast<IScheduler*>(nullptr));
    m_pBlocks.reset();
    ReplaceSticky(m_pRelay, static_cast<IRelayTransferServices*>(nullptr));
    ReplaceSticky(m_pLogger, static_cast<IXMLLogger*>(nullptr));
}

bool CFileUploadAgent::Lock(uint32_t dwMilliseconds)
{
    return m_lock.Lock(dwMilliseconds);
}

bool CFileUploadAgent::Unlock()
{
    return m_lock.Unlock();
}

void CFileUploadAgent::SetRelayCore(IRelayTransferServices* pRelay, IXMLLogger* pLogger)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ReplaceSticky(m_pRelay, pRelay);
    ReplaceSticky(m_pLogger, pLogger);
    ReplaceSticky(m_pStorageScheduler, pRelay != nullptr ? pRelay->GetStorageScheduler() : nullptr);
    ReplaceSticky(m_pMainScheduler, pRelay != nullptr ? pRelay->GetScheduler() : nullptr);
}

void CFileUploadAgent::SetCloseCallback(CloseCallback callback, void* pContext)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_closeCallback = callback;
    m_pCloseContext = pContext;
}

void CFileUploadAgent::SetConnection(CMessagingConnectionContext* pConnection)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ReplaceSticky(m_pConnection, pConnection);
}

void CFileUploadAgent::SetWebContext(IUploadWebCarrier* pContext)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    ReplaceSticky(m_pWebContext, pContext);
}

void CFileUploadAgent::SetKeyList(const uint32_t* pKeys, int iCount)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_keys.assign(pKeys, pKeys + (pKeys != nullptr && iCount > 0 ? iCount : 0));
}

void CFileUploadAgent::LogText(int iLevel, const wchar_t* wszText)
{
    if (IsLogLevelEnabled(m_pLogger, iLevel)) {
        CXMLLogMessage message(wszText);
        message.Log(m_pLogger, iLevel);
    }
}

bool CFileUploadAgent::Open(int iFolderKind, const std::wstring& directory, const std::wstring& name)
{
    CTraceScope trace("FUA::Open");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iIdleChecks = 0;
    if (m_pRelay == nullptr || !IsPlainFileName(name))
        return false;
    std::wstring root;
    if (!m_pRelay->GetStorageRoot(iFolderKind, root))
        return false;
    std::wstring folder;
    if (!JoinPathUnderRoot(root, directory, folder, true))
        return false;
    if (iFolderKind == 1 && m_pRelay->IsWritingFile(NormalizedRelativeFolder(directory), name)) {
        if (IsLogLevelEnabled(m_pLogger, 2)) {
            CXMLLogMessage message(L"Refusing to upload a file currently recording.");
            message.AddWideStringParameter(L"Directory", directory);
            message.AddWideStringParameter(L"Name", name);
            message.Log(m_pLogger, 2);
        }
        return false;
    }
    std::wstring path = folder;
    AddTrailingBackslash(path);
    path += name;
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (m_file.IsOpen() && path == m_path)
        return true;
    if (m_pBlocks)
        m_pBlocks->Reset();
    const size_t dot = name.rfind(L'.');
    m_extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    if (m_file.Open(path, FILE_ACCESS_READ, true)) {
        m_path = path;
        m_name = name;
        m_qwOffset = 0;
        m_iPendingHttpBytes = 0;
        m_qwFileSize = static_cast<uint64_t>(std::max<int64_t>(0, m_file.GetSize()));
        return true;
    }
    m_path.clear();
    m_qwOffset = 0;
    m_qwFileSize = 0;
    return false;
}

bool CFileUploadAgent::SetUploadOffset(uint64_t qwOffset, uint64_t qwLength)
{
    CTraceScope trace("FUA::SUL");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (!m_file.IsOpen()) {
        LogText(3, L"Invalid file");
        return false;
    }
    m_qwFileSize = static_cast<uint64_t>(std::max<int64_t>(0, m_file.GetSize()));
    if (qwOffset > m_qwFileSize) {
        if (IsLogLevelEnabled(m_pLogger, 2)) {
            CXMLLogMessage message(L"File upload offset exceeds file size");
            message.AddWideStringParameter(L"Path", m_path);
            message.AddInt64Parameter(L"Offset", static_cast<int64_t>(qwOffset));
            message.AddInt64Parameter(L"Size", static_cast<int64_t>(m_qwFileSize));
            message.Log(m_pLogger, 2);
        }
        return false;
    }
    bool bKept = false;
    if (m_pBlocks) {
        const std::vector<int> used = m_pBlocks->Used();
        for (const int iSlot : used) {
            SUploadFileBlock& block = m_pBlocks->Block(iSlot);
            const uint64_t qwEnd = block.qwFileOffset + static_cast<uint64_t>(block.iDataSize);
            if (qwLength == 0 || block.qwFileOffset < qwOffset || qwEnd - qwOffset > qwLength) {
                m_pBlocks->Free(&block);
            } else {
                bKept = true;
                if (block.iSendsInFlight == 0)
                    m_pBlocks->Mark(&block);
            }
        }
    }
    if (qwOffset != m_qwOffset && !bKept)
        m_qwOffset = qwOffset;  // reads are positioned, so no seek can fail
    m_qwRemaining = m_qwFileSize - qwOffset;
    if (qwLength != 0 && qwLength <= m_qwRemaining)
        m_qwRemaining = qwLength;
    m_bPartial = m_qwRemaining < m_qwFileSize;
    return true;
}

int CFileUploadAgent::SetHttpRange(bool bHasRange, int64_t llStart, int64_t llLength, bool bSuffix)
{
    uint64_t qwSize = 0;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
        if (!m_file.IsOpen())
            return UploadRangeFailed;
        qwSize = static_cast<uint64_t>(std::max<int64_t>(0, m_file.GetSize()));
    }
    uint64_t qwOffset = 0;
    uint64_t qwLength = 0;
    // An empty file is served whole (200 with no body) whatever was asked.
    if (bHasRange && qwSize > 0) {
        if (bSuffix) {
            if (llLength <= 0)
                return UploadRangeNotSatisfiable;
            const uint64_t qwWanted = static_cast<uint64_t>(llLength);
            // A suffix longer than the file is the whole file.
            if (qwWanted < qwSize) {
                qwOffset = qwSize - qwWanted;
                qwLength = qwWanted;
            }
        } else {
            if (llStart < 0 || static_cast<uint64_t>(llStart) >= qwSize)
                return UploadRangeNotSatisfiable;
            qwOffset = static_cast<uint64_t>(llStart);
            qwLength = llLength > 0 ? static_cast<uint64_t>(llLength) : 0;
        }
    }
    return SetUploadOffset(qwOffset, qwLength) ? UploadRangeServed : UploadRangeFailed;
}

bool CFileUploadAgent::StartUpload()
{
    CTraceScope trace("FUA::StUp");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_iState == UploadStateSendingBlocks)
        return true;
    m_iState = UploadStateSendingBlocks;
    m_bActive = true;
    if (IsLogLevelEnabled(m_pLogger, 1)) {
        CXMLLogMessage message(L"Start HTTP file upload agent");
        message.AddIntParameter(L"index", m_iIndex);
        message.AddPointerParameter(L"Context", m_pConnection);
        message.AddPointerParameter(L"Web-Context", m_pWebContext);
        message.AddWideStringParameter(L"File", m_path);
        message.AddInt64Parameter(L"Offset", static_cast<int64_t>(m_qwOffset));
        message.AddInt64Parameter(L"Size", static_cast<int64_t>(m_qwRemaining));
        message.Log(m_pLogger, 1);
    }
    if (m_iMode == UploadModeHttp) {
        if (!SendHTTPHeader()) {
            m_bActive = false;
            return false;
        }
    } else if (m_iMode != UploadModeBlocks) {
        return false;
    }
    if (m_qwRemaining > 0) {
        ContinueUpload("start upload");
        if (!m_bUploadQueued) {
            m_bActive = false;
            return false;
        }
        return true;
    }
    if (m_iMode == UploadModeHttp) {
        // The header said Content-Length 0: nothing follows it.
        MakeInactive();
        return true;
    }
    m_iState = UploadStateWaitingForAck;
    if (!SendEmptyDataPacket()) {
        m_bActive = false;
        return false;
    }
    return true;
}

bool CFileUploadAgent::SendHTTPHeader()
{
    CTraceScope trace("FUA::SHTTPH");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    std::string contentType;
    std::string extension;
    WideToUTF8(m_extension.c_str(), m_extension.size(), extension);
    GetMIMEType(extension.data(), static_cast<int>(extension.size()), contentType);
    char szHeader[kMaxHeaderLength + 1];
    int iLength = 0;
    if (m_bPartial) {
        iLength = std::snprintf(szHeader, sizeof(szHeader),
                                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64
                                "/%" PRIu64 "\r\n",
                                m_qwOffset, m_qwOffset + m_qwRemaining - 1, m_qwFileSize);
    } else {
        iLength = std::snprintf(szHeader, sizeof(szHeader), "HTTP/1.1 200 OK\r\n");
    }
    if (iLength < 0 || iLength >= kMaxHeaderLength)
        return false;
    const int iMore = std::snprintf(szHeader + iLength, sizeof(szHeader) - static_cast<size_t>(iLength),
                                    "Server: CVN\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=%d\r\n"
                                    "Content-Type: %s\r\nAccept-Ranges: bytes\r\nContent-Length: %" PRIu64
                                    "\r\n\r\n",
                                    static_cast<int>(m_llInactivityTime / 1000000), contentType.c_str(),
                                    m_qwRemaining);
    if (iMore < 0 || iLength + iMore > kMaxHeaderLength)
        return false;
    iLength += iMore;
    m_swResponse.Start();
    m_bResponseTiming = true;
    if (!SendHttpBytes(szHeader, iLength)) {
        m_bActive = false;
        return false;
    }
    return true;
}

bool CFileUploadAgent::SendHttpBytes(const void* pData, int iLength)
{
    CMessagingConnectionContext* pConnection = m_pConnection;
    IUploadWebCarrier* pWeb = m_pWebContext;
    if (pConnection == nullptr && pWeb == nullptr)
        return false;
    if (pWeb != nullptr)
        pWeb->AddRef();
    if (pConnection != nullptr)
        pConnection->AddRef();
    const int iDepth = m_lock.GetLockCount();
    for (int i = 0; i < iDepth; ++i)
        m_lock.Unlock();
    // The link copies the bytes; no completion is asked for, so a block
    // still queued never points at an agent that is gone.
    const bool bSent = pWeb != nullptr ? pWeb->Send(pData, iLength) : pConnection->SendMessage(pData, iLength, nullptr);
    for (int i = 0; i < iDepth; ++i)
        m_lock.Lock(kInfiniteWait);
    if (pWeb != nullptr)
        pWeb->Release();
    if (pConnection != nullptr)
        pConnection->Release();
    return bSent;
}

int CFileUploadAgent::ReadPiece(uint64_t qwOffset, uint8_t* pBuffer, int iSize)
{
    CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
    if (!m_file.IsOpen())
        return -1;
    return m_file.ReadAt(static_cast<int64_t>(qwOffset), pBuffer, iSize);
}

SBinaryPacketFields* CFileUploadAgent::BuildControlPacket(int iType, uint64_t qwOffset, bool bFileData)
{
    if (m_pRelay == nullptr)
        return nullptr;
    SBinaryPacketFields* pPacket = m_pRelay->AllocateBinaryPacket(iType);
    if (pPacket == nullptr)
        return nullptr;
    pPacket->m_bptPacketType = iType;
    pPacket->m_route = m_keys;
    pPacket->m_dwToken = m_dwToken;
    pPacket->m_dwDeviceID = static_cast<uint32_t>(m_iTransferId);
    if (bFileData) {
        pPacket->m_qwTransferLength = m_qwFileSize;
        pPacket->m_qwFileOffset = qwOffset;
        pPacket->m_dwBlockCRC = 0;
        pPacket->m_pPayloadPtr = nullptr;
        pPacket->m_iPayloadLength = 0;
    }
    if (!pPacket->CreatePacketFromInfo()) {
        pPacket->GiveBack();
        return nullptr;
    }
    return pPacket;
}

bool CFileUploadAgent::ScheduleControlPacket(SBinaryPacketFields* pPacket)
{
    return pPacket != nullptr && ScheduleOnLink(m_pConnection, pPacket);
}

bool CFileUploadAgent::ScheduleOnLink(CMessagingConnectionContext* pConnection, SBinaryPacketFields* pPacket)
{
    if (pConnection == nullptr) {
        pPacket->GiveBack();
        return false;
    }
    // Back to the pool once sent.
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    pPacket->m_pCompletionHandler = nullptr;
    return pConnection->ScheduleSendPacket(pPacket, false);
}

bool CFileUploadAgent::SendFileEndPacket()
{
    CTraceScope trace("FUA::SFEP");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return ScheduleControlPacket(BuildControlPacket(22, 0, false));
}

bool CFileUploadAgent::SendEmptyDataPacket()
{
    CTraceScope trace("FUA::SEDP");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return ScheduleControlPacket(BuildControlPacket(m_iTransferId > 0 ? 15 : 14, m_qwOffset, true));
}

void CFileUploadAgent::SendBlocksSentPacket()
{
    CTraceScope trace("FUA::SBSM");
    SBinaryPacketFields* pPacket = BuildControlPacket(m_iTransferId >= 1 ? 23 : 24, 0, false);
    if (pPacket == nullptr) {
        LogText(2, L"Failed to create blocks send message");
        return;
    }
    m_swResponse.Start();
    m_bResponseTiming = true;
    ScheduleControlPacket(pPacket);
}

void CFileUploadAgent::ReleaseBlock(SUploadFileBlock* pBlock)
{
    if (m_pBlocks && pBlock != nullptr)
        m_pBlocks->Free(pBlock);
}

void CFileUploadAgent::MarkForResend(SUploadFileBlock* pBlock)
{
    if (m_pBlocks && pBlock->iSendsInFlight == 0)
        m_pBlocks->Mark(pBlock);
}

int CFileUploadAgent::SendNextBlock()
{
    CTraceScope trace("FUA::SNB");
    if (m_pConnection == nullptr && m_pWebContext == nullptr) {
        LogText(2, L"File Upload: no connection");
        return UploadNoConnection;
    }
    if (m_pConnection != nullptr && !m_pConnection->IsConnected()) {
        LogText(2, L"File Upload: connection not valid");
        return UploadNoConnection;
    }
    SUploadFileBlock* pBlock = nullptr;
    bool bAgain = false;
    if (m_iMode == UploadModeBlocks) {
        if (!m_pBlocks)
            m_pBlocks = std::make_unique<CUploadBlockStore>(this);
        pBlock = m_pBlocks->FindResend();
        if (pBlock != nullptr) {
            ++m_iResends;
            bAgain = true;
        } else if (m_pBlocks->CountMarked() > 0) {
            if (IsLogLevelEnabled(m_pLogger, 2)) {
                CXMLLogMessage message(L"Failed to find file block to resend");
                message.AddIntParameter(L"Num-Blocks", m_pBlocks->CountMarked());
                message.Log(m_pLogger, 2);
            }
        }
        if (pBlock == nullptr) {
            if (m_qwRemaining == 0)
                return UploadNothingToSend;
            pBlock = m_pBlocks->Take(m_qwOffset);
            if (pBlock == nullptr) {
                LogText(1, L"File Upload: no block to send");
                return UploadMustWait;
            }
        }
    } else if (m_iMode == UploadModeHttp) {
        if (m_iPendingHttpBytes > 0) {
            ++m_iResends;
            bAgain = true;
        } else if (m_qwRemaining == 0) {
            return UploadNothingToSend;
        }
    } else {
        LogText(2, L"File Upload: invalid protocol");
        return UploadInvalidMode;
    }

    int iBytes = 0;
    if (!bAgain) {
        const uint64_t qwOffset = m_qwOffset;
        const int iWanted = static_cast<int>(std::min<uint64_t>(m_qwRemaining, kPieceSize));
        uint8_t abPiece[kPieceSize];
        CStopwatch swRead;
        swRead.Start();
        // The read runs with the agent lock let go; the file lock keeps the
        // file open meanwhile.
        const int iDepth = m_lock.GetLockCount();
        for (int i = 0; i < iDepth; ++i)
            m_lock.Unlock();
        const int iRead = ReadPiece(qwOffset, abPiece, iWanted);
        for (int i = 0; i < iDepth; ++i)
            m_lock.Lock(kInfiniteWait);
        ++m_iPiecesRead;
        if (iRead <= 0 || iRead > iWanted) {
            LogText(2, L"File Upload: cannot read file");
            m_qwRemaining = 0;
            ReleaseBlock(pBlock);
            if (m_iMode == UploadModeBlocks)
                SendFileEndPacket();
            return UploadReadFailure;
        }
        iBytes = iRead;
        m_readBuffer.assign(abPiece, abPiece + iRead);
        if (m_iMode == UploadModeBlocks) {
            if (m_pRelay->GetFreeBinaryPacketsCount() <= kMinFreePackets) {
                LogText(1, L"File Upload: not enough available packets");
                ReleaseBlock(pBlock);
                return UploadMustWait;
            }
            SBinaryPacketFields* pPacket = m_pRelay->AllocateBinaryPacket(m_iTransferId > 0 ? 15 : 14);
            if (pPacket == nullptr) {
                LogText(1, L"File Upload: binary packet allocation failure");
                ReleaseBlock(pBlock);
                return UploadMustWait;
            }
            const bool bShort = iRead < iWanted;
            pPacket->m_bptPacketType = m_iTransferId > 0 ? 15 : 14;
            pPacket->m_route = m_keys;
            pPacket->m_dwToken = m_dwToken;
            pPacket->m_dwDeviceID = static_cast<uint32_t>(m_iTransferId);
            pPacket->m_dwPacketIndex = static_cast<uint32_t>(pBlock->iSlot);
            pPacket->m_qwTransferLength = bShort ? qwOffset + static_cast<uint64_t>(iRead) : m_qwFileSize;
            pPacket->m_qwFileOffset = qwOffset;
            pPacket->m_dwBlockCRC = static_cast<uint32_t>(crc32(0L, abPiece, static_cast<uInt>(iRead)));
            pPacket->m_pPayloadPtr = abPiece;
            pPacket->m_iPayloadLength = iRead;
            pPacket->m_bPayloadInline = true;
            const bool bBuilt = pPacket->CreatePacketFromInfo();
            pPacket->m_pPayloadPtr = nullptr;
            if (!bBuilt) {
                pPacket->GiveBack();
                ReleaseBlock(pBlock);
                return UploadMustWait;
            }
            pBlock->pPacket = pPacket;
            pBlock->iDataSize = iRead;
            pBlock->qwFileOffset = qwOffset;
        }
        m_qwOffset += static_cast<uint64_t>(iRead);
        m_qwRemaining -= static_cast<uint64_t>(iRead);
        if (iRead < iWanted)
            m_qwRemaining = 0;  // the file ends here
        if (m_iMode == UploadModeBlocks && !m_bResponseReceived)
            m_qwRemaining = 0;  // the first piece goes out alone
    } else {
        iBytes = m_iMode == UploadModeBlocks ? pBlock->iDataSize : m_iPendingHttpBytes;
    }

    m_iState = UploadStateSendingBlocks;
    if (m_iMode == UploadModeBlocks) {
        AddRef();
        m_pBlocks->Unmark(pBlock);
        ++pBlock->iSendsInFlight;
        ++m_iPiecesSent;
        if (m_pMainScheduler == nullptr ||
            !m_pMainScheduler->Schedule(0, "send file packet", &m_taskSender, nullptr, nullptr,
                                        static_cast<uintptr_t>(pBlock->iSlot), 0)) {
            --pBlock->iSendsInFlight;
            --m_iPiecesSent;
            m_pBlocks->Mark(pBlock);
            Release();
            return UploadSchedulingFailure;
        }
    } else {
        const uint32_t dwWritable = m_dwWritableEvents;
        const std::vector<uint8_t> piece = m_readBuffer;
        if (!SendHttpBytes(piece.data(), static_cast<int>(piece.size()))) {
            m_iPendingHttpBytes = static_cast<int>(piece.size());
            // A writable event came while the send failed: try again now.
            return dwWritable != m_dwWritableEvents ? UploadBlockInUse : UploadMustWait;
        }
        m_iPendingHttpBytes = 0;
        ++m_iPiecesSent;
        if (m_qwRemaining == 0) {
            if (IsLogLevelEnabled(m_pLogger, 1)) {
                CXMLLogMessage message(L"HTTP file upload done");
                message.AddIntParameter(L"index", m_iIndex);
                message.AddWideStringParameter(L"filename", m_name);
                message.Log(m_pLogger, 1);
            }
            DetachConnection();
        }
    }
    m_traffic.CountPacket(iBytes);
    return UploadSent;
}

void CFileUploadAgent::ContinueUpload(const char* szReason)
{
    if (m_bUploadQueued) {
        m_bUploadKick = true;
        return;
    }
    if (m_pStorageScheduler == nullptr)
        return;
    AddRef();
    m_bUploadQueued = true;
    m_bUploadKick = false;
    if (!m_pStorageScheduler->Schedule(0, szReason, &m_taskUpload, nullptr, nullptr, 0, 0)) {
        m_bUploadQueued = false;
        Release();
    }
}

void CFileUploadAgent::MakeInactive()
{
    m_bActive = false;
    DetachConnection();
    m_iIdleChecks = kIdleChecksToClose;
}

void CFileUploadAgent::RunUpload(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    CTraceScope trace("FUA::TA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    bool bAgain = false;
    for (int iRun = 0; iRun < kPiecesPerRun && m_bActive && m_iState == UploadStateSendingBlocks; ++iRun) {
        m_bUploadKick = false;
        bAgain = false;
        if (m_iMode == UploadModeBlocks) {
            if (m_pConnection == nullptr || !m_pConnection->CanSendFileData()) {
                m_iState = UploadStateWaitingForAck;
                break;
            }
            const int iResult = SendNextBlock();
            if (iResult == UploadSent || iResult == UploadBlockInUse) {
                bAgain = true;
                continue;
            }
            if (iResult == UploadNothingToSend) {
                ++m_iWaits;
                m_iState = UploadStateWaitingForAck;
                SendBlocksSentPacket();
            } else {
                m_iState = UploadStateWaitingForAck;
            }
            break;
        }
        if (m_qwRemaining == 0 && m_iPendingHttpBytes == 0) {
            MakeInactive();
            break;
        }
        const int iResult = SendNextBlock();
        if (iResult == UploadSent || iResult == UploadBlockInUse) {
            bAgain = true;
            continue;
        }
        if (iResult == UploadReadFailure)
            MakeInactive();
        else
            m_iState = UploadStateWaitingForAck;
        break;
    }
    // A wake-up that came while this run went on.
    if (m_bUploadKick && m_bActive) {
        m_bUploadKick = false;
        m_iState = UploadStateSendingBlocks;
        bAgain = true;
    }
    if (bAgain && m_bActive && m_iState == UploadStateSendingBlocks) {
        *pbReschedule = true;
        return;
    }
    m_bUploadQueued = false;
    lock.Unlock();
    Release();
}

void CFileUploadAgent::AbortUpload(IScheduler*, uintptr_t, uintptr_t)
{
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_bUploadQueued = false;
    }
    Release();
}

void CFileUploadAgent::RunSendPacket(IScheduler*, uintptr_t key1, uintptr_t, bool*)
{
    CTraceScope trace("FUA::TTSBP");
    SBinaryPacketFields* pPacket = nullptr;
    CMessagingConnectionContext* pConnection = nullptr;
    SUploadFileBlock* pBlock = nullptr;
    uint64_t qwOffset = 0;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_pBlocks && key1 < static_cast<uintptr_t>(CUploadBlockStore::kBlocks)) {
            pBlock = &m_pBlocks->Block(static_cast<int>(key1));
            pPacket = pBlock->pPacket;
            qwOffset = pBlock->qwFileOffset;
        }
        pConnection = m_pConnection;
        if (pConnection != nullptr)
            pConnection->AddRef();
        if (pBlock != nullptr && (pPacket == nullptr || pConnection == nullptr)) {
            --pBlock->iSendsInFlight;
            MarkForResend(pBlock);
            pBlock = nullptr;
        }
        if (pBlock != nullptr)
            pBlock->swSent.Start();
    }
    // The reference taken when this was scheduled is held until the send
    // completes: the link may complete later, from another thread.
    if (pBlock != nullptr) {
        if (!pConnection->SendPacketWithHandler(pPacket, pBlock) && IsLogLevelEnabled(m_pLogger, 1)) {
            CXMLLogMessage message(L"Upload file block failed");
            message.AddInt64Parameter(L"offset", static_cast<int64_t>(qwOffset));
            message.Log(m_pLogger, 1);
        }
    } else {
        Release();
    }
    if (pConnection != nullptr)
        pConnection->Release();
}

void CFileUploadAgent::AbortSendPacket(IScheduler*, uintptr_t key1, uintptr_t)
{
    CTraceScope trace("FUA::ASBP");
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (m_pBlocks && key1 < static_cast<uintptr_t>(CUploadBlockStore::kBlocks)) {
            SUploadFileBlock& block = m_pBlocks->Block(static_cast<int>(key1));
            --block.iSendsInFlight;
            --m_iPiecesSent;
            if (block.bReleaseWhenSent && block.iSendsInFlight == 0)
                m_pBlocks->Free(&block);
            else
                MarkForResend(&block);
        }
    }
    Release();
}

void CFileUploadAgent::OnBlockTransported(SUploadFileBlock* pBlock, int iResult)
{
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (pBlock->iSendsInFlight > 0)
            --pBlock->iSendsInFlight;
        if (pBlock->bReleaseWhenSent) {
            if (pBlock->iSendsInFlight == 0 && m_pBlocks)
                m_pBlocks->Free(pBlock);
        } else if (iResult != TRANSPORT_RESULT_SENT) {
            MarkForResend(pBlock);
            m_iState = UploadStateWaitingForAck;
        }
    }
    Release();
}

bool CFileUploadAgent::OnTransported(const void*, int, int)
{
    return true;
}

bool CFileUploadAgent::AcknowledgeOffset(uint64_t qwOffset)
{
    const std::vector<int> used = m_pBlocks->Used();
    for (const int iSlot : used) {
        SUploadFileBlock& block = m_pBlocks->Block(iSlot);
        if (block.qwFileOffset == qwOffset && !block.bReleaseWhenSent) {
            m_pBlocks->SetAckTime(block.swSent.GetElapsedMicroseconds());
            m_pBlocks->Free(&block);
            return true;
        }
        // Sent before the acknowledged one and lower: lost on the way.
        if (block.qwFileOffset < qwOffset)
            MarkForResend(&block);
    }
    return false;
}

bool CFileUploadAgent::HandleBlockAcknowledge(uint64_t qwOffset)
{
    CTraceScope trace("FUA::HBA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iIdleChecks = 0;
    if (!m_pBlocks)
        return false;
    const bool bReleased = AcknowledgeOffset(qwOffset);
    if (bReleased && m_iState == UploadStateWaitingForAck) {
        m_iState = UploadStateSendingBlocks;
        ContinueUpload("block released -> continue upload");
    }
    return bReleased;
}

void CFileUploadAgent::HandleMultipleBlocksAcknowledge(int iCount, const uint8_t* pOffsets)
{
    CTraceScope trace("FUA::HMBA");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iIdleChecks = 0;
    if (!m_pBlocks || pOffsets == nullptr)
        return;
    bool bReleased = false;
    for (int i = 0; i < iCount; ++i) {
        uint64_t qwOffset = 0;
        for (int b = 7; b >= 0; --b)
            qwOffset = (qwOffset << 8) | pOffsets[static_cast<size_t>(i) * 8 + static_cast<size_t>(b)];
        bReleased = AcknowledgeOffset(qwOffset) || bReleased;
    }
    if (bReleased) {
        m_iState = UploadStateSendingBlocks;
        ContinueUpload("blocks released -> continue upload");
    }
}

void CFileUploadAgent::HandleResponse()
{
    CTraceScope trace("FUA::HR");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iIdleChecks = 0;
    if (m_bResponseTiming) {
        m_bResponseReceived = true;
        m_llResponseTime = m_swResponse.GetElapsedMicroseconds();
        m_bResponseTiming = false;
    }
}

void CFileUploadAgent::ReadNextHTTPBlock()
{
    CTraceScope trace("FUA::CWRB");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_iIdleChecks = 0;
    ++m_dwWritableEvents;
    if (m_bActive && m_iState == UploadStateWaitingForAck && (m_qwRemaining > 0 || m_iPendingHttpBytes > 0)) {
        m_iState = UploadStateSendingBlocks;
        ContinueUpload("read next http block");
    }
}

void CFileUploadAgent::SetInactivityTime(int64_t llMicroseconds)
{
    CTraceScope trace("FUA::SMIT");
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    m_llInactivityTime = llMicroseconds;
    if (m_pStorageScheduler == nullptr)
        return;
    m_pStorageScheduler->RemoveTask1(&m_taskActivity, nullptr);
    AddRef();
    if (!m_pStorageScheduler->Schedule(std::max<int64_t>(1, llMicroseconds / 10), "file upload activity check",
                                       &m_taskActivity, nullptr, nullptr, 0, 0))
        Release();
}

void CFileUploadAgent::RunActivityCheck(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule)
{
    CTraceScope trace("FUA::ACTA");
    CloseCallback callback = nullptr;
    void* pContext = nullptr;
    int iIndex = 0;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (++m_iIdleChecks < kIdleChecksToClose) {
            *pbReschedule = true;
            return;
        }
        if (IsLogLevelEnabled(m_pLogger, 2)) {
            CXMLLogMessage message(L"Inactive file upload agent will be closed");
            message.AddIntParameter(L"index", m_iIndex);
            message.AddWideStringParameter(L"filename", m_name);
            message.AddInt64Parameter(L"idle-time", m_llInactivityTime / 1000000);
            message.Log(m_pLogger, 2);
        }
        m_bActive = false;
        callback = m_closeCallback;
        pContext = m_pCloseContext;
        iIndex = m_iIndex;
    }
    if (callback != nullptr)
        callback(pContext, iIndex);
    Release();
}

void CFileUploadAgent::AbortActivityCheck(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

void CFileUploadAgent::OnConnectionTerminated()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (IsLogLevelEnabled(m_pLogger, 2)) {
        CXMLLogMessage message(L"File upload connection terminated");
        message.AddIntParameter(L"index", m_iIndex);
        message.AddWideStringParameter(L"File", m_path);
        message.Log(m_pLogger, 2);
    }
    m_iIdleChecks = kIdleChecksToClose;
}

void CFileUploadAgent::DetachConnection()
{
    CTraceScope trace("FUA::DetCC");
    CMessagingConnectionContext* pConnection = nullptr;
    IUploadWebCarrier* pWeb = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        pConnection = std::exchange(m_pConnection, nullptr);
        pWeb = std::exchange(m_pWebContext, nullptr);
    }
    if (pConnection != nullptr) {
        pConnection->SetHttpUploadAgent(nullptr);
        pConnection->Release();
    }
    if (pWeb != nullptr) {
        pWeb->SetHttpUploadAgent(nullptr);
        pWeb->Release();
    }
}

void CFileUploadAgent::Close()
{
    CTraceScope trace("FUA::Close");
    IScheduler* pStorage = nullptr;
    IScheduler* pMain = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_bActive = false;
        m_iState = UploadStateIdle;
        {
            CMutualExclusionLock fileLock(m_fileLock, kInfiniteWait);
            m_file.Close();
        }
        if (IsLogLevelEnabled(m_pLogger, 1)) {
            CXMLLogMessage message(L"File upload agent close");
            message.AddIntParameter(L"index", m_iIndex);
            message.Log(m_pLogger, 1);
        }
        pStorage = std::exchange(m_pStorageScheduler, nullptr);
        pMain = std::exchange(m_pMainScheduler, nullptr);
    }
    DetachConnection();
    // The removed tasks' aborts drop their references; none of them can be
    // the last one while the caller holds its own.
    if (pStorage != nullptr) {
        pStorage->RemoveTask1(&m_taskUpload, nullptr);
        pStorage->RemoveTask1(&m_taskActivity, nullptr);
        pStorage->Release();
    }
    if (pMain != nullptr) {
        pMain->RemoveTask1(&m_taskSender, nullptr);
        pMain->Release();
    }
}

double CFileUploadAgent::GetProgress()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_qwFileSize == 0 ? 0.0 : static_cast<double>(m_qwOffset) / static_cast<double>(m_qwFileSize);
}

bool CFileUploadAgent::IsUploading()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_bActive && (m_iState == UploadStateSendingBlocks || m_iState == UploadStateWaitingForAck);
}

bool CFileUploadAgent::Matches(CMessagingConnectionContext* pConnection, const uint32_t* pKeys, int iCount,
                               uint32_t dwToken)
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (m_pWebContext != nullptr || m_pConnection != pConnection || m_dwToken != dwToken)
        return false;
    if (static_cast<int>(m_keys.size()) != std::max(iCount, 0))
        return false;
    return iCount <= 0 || std::equal(m_keys.begin(), m_keys.end(), pKeys);
}

int CFileUploadAgent::GetWindow() const
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_pBlocks ? m_pBlocks->GetWindow() : CUploadBlockStore::kBlocks;
}

bool CFileUploadAgent::ShrinkWindow()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (!m_pBlocks || m_pBlocks->GetWindow() <= 1)
        return false;
    const int iWindow = m_pBlocks->GetWindow();
    const int iNew = std::max(1, iWindow * 3 / 4);
    m_pBlocks->SetWindow(iNew);
    return iNew != iWindow;
}

void CFileUploadAgent::GetStatus(SFileUploadStatus& status)
{
    CMessagingConnectionContext* pConnection = nullptr;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        status.szState = GetUploadStateText(m_iState);
        status.path = m_path;
        status.dProgress = m_qwFileSize == 0 ? 0.0 : static_cast<double>(m_qwOffset) / static_cast<double>(m_qwFileSize);
        status.traffic = m_traffic;
        status.llInactivityTime = m_llInactivityTime;
        pConnection = m_pConnection;
        if (pConnection != nullptr)
            pConnection->AddRef();
    }
    status.remoteAddress.clear();
    if (pConnection != nullptr) {
        pConnection->GetRemoteAddressText(status.remoteAddress);
        pConnection->Release();
    }
}
