/*
 * Plays the relay's part in tests: it supplies a messaging link with schedulers, pool packets,
 * settings and scripted answers, and logs what the link asks for. Callbacks that report an
 * operation go through RecordAndAnswer, which appends a line beginning with the operation's name
 * and looks up the answer a test has set for that name. Plain getters read the settings and leave
 * no line. One non-recursive mutex guards the log, the answers, the settings and the packet lists,
 * so helpers that lock it have to be called before a method takes it itself. Queued scheduler work
 * is moved along by DrainSchedulers.
 */
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"
#include "core/text/UTF8.h"
#include "messaging/context/MessagingConnectionContext.h"

namespace {

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format: parameter 1 is the format and the checked arguments start at 2.
std::string Format(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* szFormat, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, szFormat);
    // Writes at most 511 bytes and a terminating null, so a very long URL gives a shortened log
    // line and not an overrun.
    vsnprintf(buffer, sizeof(buffer), szFormat, args);
    va_end(args);
    return buffer;
}

// Neither std::string nor %s may be given a null pointer, so null becomes a visible word in the
// log.
std::string Text(const char* sz)
{
    return sz != nullptr ? sz : "(null)";
}

// The result carries one reference for the caller, which ReleaseScheduler drops.
IScheduler* NewScheduler()
{
    IScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    return pScheduler;
}

// Queued work is aborted while the scheduler still exists. The exchange clears the caller's
// pointer before Release runs, so a second call does nothing and a getter used meanwhile sees null
// instead of an object being destroyed.
void ReleaseScheduler(IScheduler*& pScheduler)
{
    if (pScheduler != nullptr) {
        pScheduler->AbortAll();
        std::exchange(pScheduler, nullptr)->Release();
    }
}

}  // namespace

CFakeRelayMessaging::CFakeRelayMessaging() : CFakeRelayMessaging(SOptions()) {}

// The main scheduler is created in every case. The other two are optional, and GetScheduler and
// GetStorageScheduler return the main one in place of a missing one.
CFakeRelayMessaging::CFakeRelayMessaging(const SOptions& options) : m_pool(options.iPoolPackets)
{
    m_pMain = NewScheduler();
    if (options.bSendingScheduler)
        m_pSending = NewScheduler();
    if (options.bStorageScheduler)
        m_pStorage = NewScheduler();
}

CFakeRelayMessaging::~CFakeRelayMessaging()
{
    ReleaseScheduler(m_pSending);
    ReleaseScheduler(m_pStorage);
    // The main scheduler goes last because the getters fall back to it once the other two are
    // gone.
    ReleaseScheduler(m_pMain);
}

IScheduler* CFakeRelayMessaging::MainScheduler()
{
    return m_pMain;
}

IScheduler* CFakeRelayMessaging::SendingScheduler()
{
    return m_pSending;
}

// Has no fallback, so a test can tell whether a separate storage scheduler exists.
IScheduler* CFakeRelayMessaging::StorageSchedulerOrNull()
{
    return m_pStorage;
}

// Polls each existing scheduler once per round, since work run on one may queue work on another. A
// round in which nothing ran ends the loop, and iRounds limits work that keeps queueing itself. If
// with iRounds 5 only the first round finds work, the second finds none and returns.
void CFakeRelayMessaging::DrainSchedulers(int iRounds)
{
    for (int i = 0; i < iRounds; ++i) {
        bool bRan = false;
        for (IScheduler* pScheduler : {m_pMain, m_pSending, m_pStorage}) {
            if (pScheduler != nullptr && pScheduler->Poll() == SCHEDULER_POLL_RAN)
                bRan = true;
        }
        if (!bRan)
            return;
    }
}

// Leaves the schedulers themselves in place, so the getters still return them afterwards.
void CFakeRelayMessaging::AbortSchedulers()
{
    for (IScheduler* pScheduler : {m_pMain, m_pSending, m_pStorage}) {
        if (pScheduler != nullptr)
            pScheduler->AbortAll();
    }
}

// The result is indexed by status value. The pool counts its free packets, and the other states
// are read from the packets that Hand has given out.
std::array<int, 5> CFakeRelayMessaging::CountPoolStates()
{
    std::array<int, 5> counts{};
    counts[BPS_AVAIL] = m_pool.GetNumAvailable();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Packets stay in this set after they are given back. Such a packet reads BPS_AVAIL and is
    // skipped below, because the pool's own count already includes it.
    for (SBinaryPacketFields* pPacket : m_handedOut) {
        const int iStatus = pPacket->m_iPoolStatus.load();
        if (iStatus > BPS_AVAIL && iStatus <= BPS_RESERVED)
            ++counts[static_cast<size_t>(iStatus)];
    }
    return counts;
}

std::vector<std::string> CFakeRelayMessaging::Calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

int CFakeRelayMessaging::CountCalls(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& call : m_calls) {
        // The name has to match the whole first word. HandleHttp does not count a line starting
        // with HandleHttpGet, since the next character is G and not a space, while a line that
        // consists of the name alone does count.
        if (call.compare(0, name.size(), name) == 0 && (call.size() == name.size() || call[name.size()] == ' '))
            ++n;
    }
    return n;
}

void CFakeRelayMessaging::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

// Returns a copy, so a caller sees one consistent set of values without holding the mutex.
CFakeRelayMessaging::SSettings CFakeRelayMessaging::GetSettings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void CFakeRelayMessaging::SetSettings(const SSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
}

// Changes one flag in a single locked step; a GetSettings followed by SetSettings could undo a
// change made by another thread in between.
void CFakeRelayMessaging::SetReleasing(bool bReleasing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.bReleasing = bReleasing;
}

// The name has to equal the string that the callback passes, such as HandleHttpGet. The answer is
// not used up by a call and holds until it is set again.
void CFakeRelayMessaging::SetAnswer(const std::string& operation, bool bAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[operation] = bAnswer;
}

void CFakeRelayMessaging::SetConnectionMessages(std::vector<std::string> messages)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectionMessages = std::move(messages);
}

void CFakeRelayMessaging::SetApplicationMessage(std::string message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applicationMessage = std::move(message);
}

// An empty list is not the same as no list: once set, even to nothing, it makes
// BuildDeviceMessagesById return true for this device.
void CFakeRelayMessaging::SetDeviceMessages(int32_t iDeviceID, std::vector<std::string> messages)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceMessages[iDeviceID] = std::move(messages);
}

// Kept as a plain pointer, so the handler has to stay alive until it is replaced or no longer
// asked for.
void CFakeRelayMessaging::SetConnectionEventHandler(IConnectionProtocolManagement* pHandler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pEventHandler = pHandler;
}

void CFakeRelayMessaging::SetPacketParser(IPacketParser* pParser)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pPacketParser = pParser;
}

// Lists the memory senders made here, not the scripted ones. The pointers stay good when m_senders
// grows, because growing moves the unique_ptrs and not the senders.
std::vector<CMemoryDatagramSender*> CFakeRelayMessaging::DatagramSenders()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CMemoryDatagramSender*> senders;
    for (const auto& p : m_senders)
        senders.push_back(p.get());
    return senders;
}

void CFakeRelayMessaging::Record(std::string line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(line));
}

bool CFakeRelayMessaging::Answer(const std::string& operation, bool bDefault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_answers.find(operation);
    return it != m_answers.end() ? it->second : bDefault;
}

// Logs first and looks up the answer second, so a refused operation is in the log too. For the URL
// /a with a body, HandleHttpGet leaves its name, context= with the pointer, and then url=/a
// body=1.
bool CFakeRelayMessaging::RecordAndAnswer(const char* szOperation, CMessagingConnectionContext* pContext,
                                          const std::string& detail, bool bDefault)
{
    std::string line = Format("%s context=%p", szOperation, static_cast<void*>(pContext));
    // The detail is added after formatting, so the size of Format's buffer does not limit it here.
    if (!detail.empty())
        line += " " + detail;
    Record(std::move(line));
    return Answer(szOperation, bDefault);
}

// Ends the life of a packet passed to the relay: the caller must not touch it afterwards. Type and
// device are logged before GiveBack, because the pool may hand the packet out again at once.
void CFakeRelayMessaging::TakeOverPacket(const char* szOperation, SBinaryPacketFields* pPacket)
{
    if (pPacket == nullptr) {
        Record(Format("%s packet=null", szOperation));
        return;
    }
    Record(Format("%s type=%d device=%u", szOperation, pPacket->m_bptPacketType, pPacket->m_dwDeviceID));
    pPacket->GiveBack();
}

// Takes the packet out of the free state before the caller sees it and remembers it for
// CountPoolStates.
SBinaryPacketFields* CFakeRelayMessaging::Hand(SBinaryPacketFields* pPacket, int iType)
{
    pPacket->m_iPoolStatus.store(BPS_LOCK);
    pPacket->m_bptPacketType = iType;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handedOut.insert(pPacket);
    return pPacket;
}

SBinaryPacketFields* CFakeRelayMessaging::AllocateBinaryPacket(int iType)
{
    SBinaryPacketFields* pPacket = m_pool.GetAvailablePacket();
    // An empty pool is logged as well, with the word failed, so a test can find requests that got
    // no packet.
    Record(Format("AllocateBinaryPacket type=%d%s", iType, pPacket == nullptr ? " failed" : ""));
    return pPacket != nullptr ? Hand(pPacket, iType) : nullptr;
}

bool CFakeRelayMessaging::AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets, int iType)
{
    // Succeeds only if the pool delivers exactly iCount packets. A count of zero or less fails
    // without asking the pool.
    const bool bTaken = iCount > 0 && m_pool.GetMultipleAvailablePackets(iCount, iCount, ppPackets) == iCount;
    Record(Format("AllocateMultipleBinaryPackets count=%d type=%d%s", iCount, iType, bTaken ? "" : " failed"));
    if (!bTaken)
        return false;
    for (int i = 0; i < iCount; ++i)
        Hand(ppPackets[i], iType);
    return true;
}

int CFakeRelayMessaging::GetFreeBinaryPacketsCount()
{
    return m_pool.GetNumAvailable();
}

IScheduler* CFakeRelayMessaging::GetScheduler()
{
    return m_pSending != nullptr ? m_pSending : m_pMain;
}

// Differs from GetFreeBinaryPacketsCount by adding the packets that CountReusablePackets reports.
int CFakeRelayMessaging::GetObtainablePacketsCount()
{
    return m_pool.GetNumAvailable() + CountReusablePackets();
}

// Reserves one packet for each polling thread but never less than one: 4 threads give 4, and 0 or
// 1 gives 1.
int CFakeRelayMessaging::GetPacketReserve()
{
    const int iThreads = GetSettings().iPollingThreads;
    return iThreads > 1 ? iThreads : 1;
}

IScheduler* CFakeRelayMessaging::GetStorageScheduler()
{
    return m_pStorage != nullptr ? m_pStorage : m_pMain;
}

bool CFakeRelayMessaging::IsReleasing()
{
    return GetSettings().bReleasing;
}

bool CFakeRelayMessaging::AcceptsInsecureLinks()
{
    return GetSettings().bAcceptsInsecureLinks;
}

bool CFakeRelayMessaging::AcceptsSecureLinks()
{
    return GetSettings().bAcceptsSecureLinks;
}

bool CFakeRelayMessaging::GetOutgoingMonitorMessagesSwitch()
{
    return GetSettings().bOutgoingMonitorMessages;
}

int CFakeRelayMessaging::GetMaxPacketDataSize()
{
    return GetSettings().iMaxPacketDataSize;
}

int CFakeRelayMessaging::GetPacketStreamMapSize()
{
    return GetSettings().iPacketStreamMapSize;
}

int CFakeRelayMessaging::GetTlsVerbose()
{
    return GetSettings().iTlsVerbose;
}

IConnectionProtocolManagement* CFakeRelayMessaging::GetConnectionEventHandler()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pEventHandler;
}

IPacketParser* CFakeRelayMessaging::GetPacketParser()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pPacketParser;
}

IPacketsSender* CFakeRelayMessaging::CreateDatagramSender(INetworkConnectionsProvider* pProvider,
                                                          const wchar_t* wszInterfaceName, const char* szLocalAddress)
{
    // Logged before the mutex is taken, since Record locks it too. The attempt is therefore in the
    // log even if the settings then refuse a sender.
    Record(Format("CreateDatagramSender provider=%p interface=%ls local=%s", static_cast<void*>(pProvider),
                  wszInterfaceName != nullptr ? wszInterfaceName : L"(null)", Text(szLocalAddress).c_str()));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_settings.bDatagramSenders)
        return nullptr;
    // Scripted senders are handed out first, in the order they were added and each for one call.
    // Memory senders are made once that list is empty.
    if (!m_scriptedSenders.empty()) {
        IPacketsSender* pScripted = m_scriptedSenders.front();
        m_scriptedSenders.erase(m_scriptedSenders.begin());
        pScripted->AddRef();
        return pScripted;
    }
    // The number follows from how many memory senders exist: the first gets 41000 and the second
    // 41001. Scripted senders use up none.
    m_senders.push_back(std::make_unique<CMemoryDatagramSender>(41000 + static_cast<int>(m_senders.size())));
    CMemoryDatagramSender* pSender = m_senders.back().get();
    pSender->AddRef();
    return pSender;
}

// The pointer is stored without a reference, so the sender has to live until CreateDatagramSender
// has handed it out.
void CFakeRelayMessaging::AddDatagramSender(IPacketsSender* pSender)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scriptedSenders.push_back(pSender);
}

// The result follows the releasing flag alone; an answer scripted for this name is looked up but
// not used.
bool CFakeRelayMessaging::HandleConnectionTermination(CMessagingConnectionContext* pContext)
{
    RecordAndAnswer("HandleConnectionTermination", pContext, "");
    return !IsReleasing();
}

void CFakeRelayMessaging::ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                               bool& bRelease)
{
    // Unless a test scripts true, the packet stays with the link and bRelease is left as it came.
    // A null packet is logged as type -1.
    const bool bKeep = RecordAndAnswer("ProcessContextPacket", pContext,
                                       Format("type=%d", pPacket != nullptr ? pPacket->m_bptPacketType : -1), false);
    if (bKeep && pPacket != nullptr) {
        // A packet parsed in the link's frame block is copied out before it
        // is kept past the call.
        if (!pPacket->DetachBuffer())
            return;
        // Cleared only once the packet has its own buffer. On the early return above the caller
        // still releases the packet, so it is not lost.
        bRelease = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.push_back(pPacket);
    }
}

// Hands the list over and leaves an empty one behind, so it is now up to the caller to give these
// packets back.
std::vector<SBinaryPacketFields*> CFakeRelayMessaging::TakeKeptPackets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_kept, {});
}

// Sets how many payload bytes DescribeMessage asks for; zero or less turns the reading off.
void CFakeRelayMessaging::SetPayloadRead(int iLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iPayloadRead = iLength;
}

// Builds the detail part of a log line from what the message offers. With a cvn:Id of 7 and a
// payload abc it gives id=7 payload=abc; either part may be missing, and without both the result
// is empty.
std::string CFakeRelayMessaging::DescribeMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer)
{
    std::string detail;
    std::wstring id;
    if (pBuffer != nullptr && CMessagingConnectionContext::GetMessageElement(pBuffer).GetAttribute(L"cvn:Id", id)) {
        std::string utf8;
        WideToUTF8(id.c_str(), id.size(), utf8);
        detail = "id=" + utf8;
    }
    // Copied out so that the mutex is free when the link is called below; a callback from there
    // into this object would otherwise deadlock.
    int iPayload;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        iPayload = m_iPayloadRead;
    }
    if (iPayload > 0 && pContext != nullptr && pBuffer != nullptr) {
        std::string payload(static_cast<size_t>(iPayload), '\0');
        const int n = pContext->ReadAdditionalData(pBuffer, payload.data(), iPayload);
        // The read may deliver less than was asked for. With 10 asked and 4 delivered the string
        // keeps 4 characters, and a result of 0 or below leaves it empty.
        payload.resize(static_cast<size_t>(n > 0 ? n : 0));
        detail += (detail.empty() ? "" : " ") + std::string("payload=") + payload;
    }
    return detail;
}

// DescribeMessage runs before anything is logged, so the payload has been read from the link by
// the time the line appears. The message handlers below work alike, each under its own name, so a
// test can script an answer for each kind.
bool CFakeRelayMessaging::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                           SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleCaptureDeviceConfigMessage", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                           SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleCaptureDeviceStatusMessage", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                          SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleCaptureDeviceRulesMessage", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleCaptureDeviceEvent", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                             SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleMonitorIdentificationMessage", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                            SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleCaptureDeviceCommandMessage", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleMonitorMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleMonitorMessage", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleMaintenanceMessageElement(CMessagingConnectionContext* pContext,
                                                          SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleMaintenanceMessageElement", pContext, DescribeMessage(pContext, pBuffer));
}

bool CFakeRelayMessaging::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                                    SMessageBuffer* pBuffer)
{
    return RecordAndAnswer("HandleCaptureDeviceStatusExtensionMessage", pContext, DescribeMessage(pContext, pBuffer));
}

// A scripted false leaves the caller's vector untouched. Otherwise its contents are replaced as a
// whole, with an empty list if that is what the test has set.
bool CFakeRelayMessaging::BuildConnectionMessages(std::vector<std::string>& messages,
                                                  CMessagingConnectionContext* pContext)
{
    if (!RecordAndAnswer("BuildConnectionMessages", pContext, ""))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    messages = m_connectionMessages;
    return true;
}

bool CFakeRelayMessaging::BuildApplicationMessage(std::string& message, CMessagingConnectionContext* pContext)
{
    if (!RecordAndAnswer("BuildApplicationMessage", pContext, ""))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    message = m_applicationMessage;
    return true;
}

// The result depends on whether SetDeviceMessages was called for this device, and an answer
// scripted for this name is ignored. For an unknown device the vector is left as it was.
bool CFakeRelayMessaging::BuildDeviceMessagesById(int32_t iDeviceID, std::vector<std::string>& messages,
                                                  CMessagingConnectionContext* pContext)
{
    RecordAndAnswer("BuildDeviceMessagesById", pContext, Format("device=%d", iDeviceID));
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_deviceMessages.find(iDeviceID);
    if (it == m_deviceMessages.end())
        return false;
    messages = it->second;
    return true;
}

// Answers are found by operation name alone, so a scripted one applies to every device and level.
// The log line tells the requests apart.
bool CFakeRelayMessaging::IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                AccessLevel level)
{
    return RecordAndAnswer("IsDeviceAccessAllowed", pContext, Format("device=%d level=%d", iDeviceID, level));
}

// The level comes from the settings and is the same for every device; a scripted answer does not
// change it.
AccessLevel CFakeRelayMessaging::GetDeviceAccessLevelForContext(int32_t iDeviceID,
                                                                CMessagingConnectionContext* pContext)
{
    RecordAndAnswer("GetDeviceAccessLevelForContext", pContext, Format("device=%d", iDeviceID));
    return GetSettings().accessLevel;
}

// Logs where the packet came from but not the tracker message itself.
void CFakeRelayMessaging::HandleTrackerPacket(CMessagingConnectionContext* pContext, const char* szRemoteAddress,
                                              int iRemotePort, const STrackerMessage&)
{
    RecordAndAnswer("HandleTrackerPacket", pContext,
                    Format("remote=%s port=%d", Text(szRemoteAddress).c_str(), iRemotePort));
}

// No link takes part in this call, so the line has no context field and Record and Answer are used
// directly. A send counts as successful unless a test scripts false. Of the data only the length
// is logged.
bool CFakeRelayMessaging::SendFcmDataMessage(const char* szApplication, const char* szToken, const uint8_t*,
                                             int iLength)
{
    Record(Format("SendFcmDataMessage application=%s token=%s length=%d", Text(szApplication).c_str(),
                  Text(szToken).c_str(), iLength));
    return Answer("SendFcmDataMessage", true);
}

bool CFakeRelayMessaging::HandleHttpGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody)
{
    return RecordAndAnswer("HandleHttpGet", pContext, Format("url=%s body=%d", Text(szUrl).c_str(), bSendBody));
}

bool CFakeRelayMessaging::HandleHttpPost(CMessagingConnectionContext* pContext, const char* szUrl,
                                         const uint8_t* pBody, int64_t llLength)
{
    // The cast matches %lld on platforms where int64_t is a plain long. A null body gets its own
    // mark, which tells it from an empty one.
    return RecordAndAnswer("HandleHttpPost", pContext,
                           Format("url=%s length=%lld%s", Text(szUrl).c_str(), static_cast<long long>(llLength),
                                  pBody == nullptr ? " body=null" : ""));
}

// Large content is refused by default, so a test that wants it delivered has to script true
// beforehand.
bool CFakeRelayMessaging::AcceptLargeHttpContent(CMessagingConnectionContext* pContext, const char* szUrl,
                                                 int64_t llLength)
{
    return RecordAndAnswer("AcceptLargeHttpContent", pContext,
                           Format("url=%s length=%lld", Text(szUrl).c_str(), static_cast<long long>(llLength)), false);
}

// The URL is joined as a string and not through Format, so even a long one is logged whole. The
// RTSP request handlers below do the same.
bool CFakeRelayMessaging::HandleRtspOptionsRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    return RecordAndAnswer("HandleRtspOptionsRequest", pContext, "url=" + Text(szUrl));
}

bool CFakeRelayMessaging::HandleRtspDescribeRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    return RecordAndAnswer("HandleRtspDescribeRequest", pContext, "url=" + Text(szUrl));
}

bool CFakeRelayMessaging::HandleRtspSetupRequest(CMessagingConnectionContext* pContext, const char* szUrl,
                                                 const char* szTransport)
{
    return RecordAndAnswer("HandleRtspSetupRequest", pContext,
                           "url=" + Text(szUrl) + " transport=" + Text(szTransport));
}

bool CFakeRelayMessaging::HandleRtspPlayRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    return RecordAndAnswer("HandleRtspPlayRequest", pContext, "url=" + Text(szUrl));
}

bool CFakeRelayMessaging::HandleRtspTeardownRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    return RecordAndAnswer("HandleRtspTeardownRequest", pContext, "url=" + Text(szUrl));
}

bool CFakeRelayMessaging::HandleRtspGetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    return RecordAndAnswer("HandleRtspGetParameterRequest", pContext, "url=" + Text(szUrl));
}

bool CFakeRelayMessaging::HandleRtspSetParameterRequest(CMessagingConnectionContext* pContext, const char* szUrl)
{
    return RecordAndAnswer("HandleRtspSetParameterRequest", pContext, "url=" + Text(szUrl));
}

// A null transport or session shows up as (null), so the log tells it from an empty string.
bool CFakeRelayMessaging::HandleRtspServerReply(CMessagingConnectionContext* pContext, int iStatusCode,
                                                const char* szTransport, const char* szSession)
{
    return RecordAndAnswer("HandleRtspServerReply", pContext,
                           Format("code=%d transport=%s session=%s", iStatusCode, Text(szTransport).c_str(),
                                  Text(szSession).c_str()));
}

// The chunk reader is left untouched, so the line shows that a packet came but nothing of its
// content.
bool CFakeRelayMessaging::HandleRtmpPacket(CMessagingConnectionContext* pContext, SRtmpChunkReader&)
{
    return RecordAndAnswer("HandleRtmpPacket", pContext, "");
}

bool CFakeRelayMessaging::HandleRtmpClientConnect(CMessagingConnectionContext* pContext)
{
    return RecordAndAnswer("HandleRtmpClientConnect", pContext, "");
}

bool CFakeRelayMessaging::HandleRtspClientConnect(CMessagingConnectionContext* pContext)
{
    return RecordAndAnswer("HandleRtspClientConnect", pContext, "");
}

bool CFakeRelayMessaging::SendSocialNetwork1WebRequest(CMessagingConnectionContext* pContext,
                                                       SSocialNetwork1Parameters*)
{
    return RecordAndAnswer("SendSocialNetwork1WebRequest", pContext, "");
}

// Logs only the length of the reply and leaves the parameters alone.
void CFakeRelayMessaging::HandleSocialNetwork1WebReply(CMessagingConnectionContext* pContext, const uint8_t*,
                                                       int iLength, SSocialNetwork1Parameters*)
{
    RecordAndAnswer("HandleSocialNetwork1WebReply", pContext, Format("length=%d", iLength));
}

// A cookie identifies no monitor until a test scripts true. Its text is logged, so the test can
// check which value the link passed on.
bool CFakeRelayMessaging::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                            const char* szCookie)
{
    return RecordAndAnswer("HandleCookieMonitorIdentification", pContext, "cookie=" + Text(szCookie), false);
}

// There is no result to return, so the looked-up answer is dropped and the log line is the only
// effect.
void CFakeRelayMessaging::StartWebSocketMonitor(CMessagingConnectionContext* pContext)
{
    RecordAndAnswer("StartWebSocketMonitor", pContext, "");
}

std::wstring CFakeRelayMessaging::GetApplicationName()
{
    return GetSettings().applicationName;
}

// The value comes from the settings and not from a clock, so time stands still until a test moves
// it and results that depend on it can be repeated.
int64_t CFakeRelayMessaging::GetRunningTime()
{
    return GetSettings().llRunningTime;
}
