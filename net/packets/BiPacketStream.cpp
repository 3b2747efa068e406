/*
 * Runs the sessions of a two-way packet stream over datagrams. A client repeats its start packet
 * until a server start with the same session number arrives; both sides then send their features,
 * alive packets check that the session still matches, and an end packet closes it. Control packets
 * mostly go through the scheduler, whose entries hold a reference to the stream that is dropped
 * when they run or are aborted. The output lock is taken before the input lock, and the locks for
 * links, idle times and traffic come inside them. Clear brings queues, serials and counters back
 * to their start between sessions.
 */
#include "net/packets/BiPacketStream.h"

#include <algorithm>
#include <cstring>

#include "core/IScheduler.h"
#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/FormatText.h"
#include "net/PacketsSender.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/PacketStreamOwner.h"
#include "platform/SecureRandom.h"

namespace {

// The frame count travels in 16 bits.
constexpr uint32_t kMaxMapSize = 0xFFFF;

// The share of iValue in the sum of both, rounded down: 3 and 1 give 75, 1 and 2 give 33. Two
// zeros give 100 instead of a division by zero. The product is made in 64 bits, since 30000000 *
// 100 would not fit in an int.
int Percent(int iValue, int iOther)
{
    const int64_t sum = static_cast<int64_t>(iValue) + iOther;
    return sum == 0 ? 100 : static_cast<int>(static_cast<int64_t>(iValue) * 100 / sum);
}

double RawToMilliseconds(int64_t raw)
{
    return static_cast<double>(RawTimeToMicroseconds(raw)) / 1000.0;
}

}  // namespace

CBiPacketStream::CBiPacketStream()
    : m_resendTask(this, &CBiPacketStream::ExecuteResend, &CBiPacketStream::AbortDropReference),
      m_controlTask(this, &CBiPacketStream::ExecuteControl, &CBiPacketStream::AbortControl),
      m_clientStartTask(this, &CBiPacketStream::ExecuteClientStart, &CBiPacketStream::AbortDropReference),
      m_ackTask(this, &CBiPacketStream::ExecuteAck, &CBiPacketStream::AbortAck),
      m_multiAckTask(this, &CBiPacketStream::ExecuteMultiAck, &CBiPacketStream::AbortMultiAck),
      m_aliveTask(this, &CBiPacketStream::ExecuteAlive, &CBiPacketStream::AbortAlive)
{
    // A random start makes it unlikely that a new stream begins with the session number its peer
    // still knows from an earlier one. Without random bytes it starts at 0, and StartSession
    // counts on from there.
    uint8_t bySession = 0;
    if (!PlatformGetRandomBytes(&bySession, 1))
        bySession = 0;
    m_bySession.store(bySession);
    for (auto& count : m_scheduled)
        count.store(0);
    // Half a second serves as the round trip time from the start. Clear resets the count of round
    // trips but not these times, so a new session goes on with the last ones.
    m_rttLast = m_rttMin = m_rttMax = MicrosecondsToRawTime(500000);
    m_resendCap = MicrosecondsToRawTime(kBiPSResendCapMicroseconds);
    std::memset(m_pendingAcks, 0, sizeof(m_pendingAcks));
    m_idle.Start();
}

CBiPacketStream::~CBiPacketStream()
{
    CTraceScope trace("BiPS::~");
    // No entry is scheduled any more: each one held a reference.
    Clear(CONNECTION_STATE_DISCONNECTED);
    // Comes after Clear, which still needs the scheduler link to take its tasks off.
    ReleaseOwnerLinks();
}

CStickyPtr<IPacketsSender> CBiPacketStream::GetSender()
{
    // The counted pointer is made while the lock is held, so SetPacketsSender or ReleaseOwnerLinks
    // cannot release the object in between. GetOwner and GetSchedulerLink work the same way, and
    // callers must expect null from all three.
    CMutualExclusionLock lock(m_linksLock, kInfiniteWait);
    return CStickyPtr<IPacketsSender>(m_pSender);
}

CStickyPtr<IPacketStreamOwner> CBiPacketStream::GetOwner()
{
    CMutualExclusionLock lock(m_linksLock, kInfiniteWait);
    return CStickyPtr<IPacketStreamOwner>(m_pOwner);
}

CStickyPtr<IScheduler> CBiPacketStream::GetSchedulerLink()
{
    CMutualExclusionLock lock(m_linksLock, kInfiniteWait);
    return CStickyPtr<IScheduler>(m_pScheduler);
}

// The scheduler is taken from the owner once and kept with its own reference. The new references
// are taken before the old ones are released, so setting the same owner again cannot destroy it. A
// null owner clears both links.
void CBiPacketStream::SetOwner(IPacketStreamOwner* pOwner)
{
    IScheduler* pScheduler = pOwner != nullptr ? pOwner->GetScheduler() : nullptr;
    if (pOwner != nullptr)
        pOwner->AddRef();
    if (pScheduler != nullptr)
        pScheduler->AddRef();
    IPacketStreamOwner* pOldOwner = nullptr;
    IScheduler* pOldScheduler = nullptr;
    {
        CMutualExclusionLock lock(m_linksLock, kInfiniteWait);
        pOldOwner = std::exchange(m_pOwner, pOwner);
        pOldScheduler = std::exchange(m_pScheduler, pScheduler);
    }
    // Released outside the lock: a last release may run anything.
    if (pOldOwner != nullptr)
        pOldOwner->Release();
    if (pOldScheduler != nullptr)
        pOldScheduler->Release();
}

void CBiPacketStream::SetPacketsSender(IPacketsSender* pSender)
{
    if (pSender != nullptr)
        pSender->AddRef();
    IPacketsSender* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_linksLock, kInfiniteWait);
        pOld = std::exchange(m_pSender, pSender);
    }
    if (pOld != nullptr)
        pOld->Release();
}

// From here on GetSender, GetOwner and GetSchedulerLink return null, so no control packet can be
// made or scheduled, and Connect fails until a sender is set again.
void CBiPacketStream::ReleaseOwnerLinks()
{
    IPacketsSender* pSender = nullptr;
    IPacketStreamOwner* pOwner = nullptr;
    IScheduler* pScheduler = nullptr;
    {
        CMutualExclusionLock lock(m_linksLock, kInfiniteWait);
        pSender = std::exchange(m_pSender, nullptr);
        pOwner = std::exchange(m_pOwner, nullptr);
        pScheduler = std::exchange(m_pScheduler, nullptr);
    }
    if (pSender != nullptr)
        pSender->Release();
    if (pOwner != nullptr)
        pOwner->Release();
    if (pScheduler != nullptr)
        pScheduler->Release();
}

void CBiPacketStream::SetRemoteAddress(const char* szAddress, int iPort)
{
    m_remoteAddress = szAddress != nullptr ? szAddress : "";
    m_iRemotePort = iPort;
}

STrafficCounter CBiPacketStream::GetTrafficCounter()
{
    CMutualExclusionLock lock(m_trafficLock, kInfiniteWait);
    return m_traffic;
}

// Sets the size of both queues and empties them. The peer's frame count is taken to equal the
// local one until a start packet tells otherwise.
void CBiPacketStream::AllocatePacketMaps(uint32_t uiMapSize)
{
    CTraceScope trace("BiPS::APM");
    STraceVariable sizeVariable;
    InitTraceVariable(&sizeVariable, "uiMapSize", &uiMapSize, TraceUInt32);
    AddTraceVariable(&trace, &sizeVariable);
    const uint32_t uiFrames = std::min(uiMapSize, kMaxMapSize);
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    m_iLocalFrames = m_iRemoteFrames = static_cast<int>(uiFrames);
    // Leaves a full map of serials below the 32-bit end: with 1000 frames the limit is 4294966295.
    // NeedsRestart compares the next serials with it, so a new session can begin before they wrap
    // to 0.
    m_dwSerialLimit = 0xFFFFFFFFu - uiFrames;
    // At least one packet in flight, or a tiny map would never send.
    m_iSendWindow = std::max(static_cast<int>(uiFrames * 3 / 4), uiFrames > 0 ? 1 : 0);
    ReleaseQueues();
}

// Sees to it that a queued packet goes back to its pool once, either from here or when its
// transport reports. The choice is made under the packet's lock, as the transport may be ending at
// the same moment; GiveBack is called after the lock is released.
void CBiPacketStream::ReleaseQueuedPacket(SBinaryPacketFields* pPacket)
{
    bool bGiveBack = false;
    {
        CMutualExclusionLock lock(pPacket->m_lock, kInfiniteWait);
        // A packet in transmission goes back when its transport reports.
        if (pPacket->m_iPoolStatus.load() == BPS_SEND_RESERVE)
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
        else
            bGiveBack = true;
    }
    if (bGiveBack)
        pPacket->GiveBack();
}

// The caller must hold the output and input locks, as AllocatePacketMaps and Clear do. With
// nothing queued, the write room is again the smaller of the two frame counts.
void CBiPacketStream::ReleaseQueues()
{
    for (auto& entry : m_output)
        ReleaseQueuedPacket(entry.second);
    m_output.clear();
    m_iOutputLength.store(0);
    m_iWriteRoom.store(std::min(m_iRemoteFrames, m_iLocalFrames));
    for (auto& entry : m_input)
        ReleaseQueuedPacket(entry.second);
    m_input.clear();
}

// Ends whatever the stream was doing and leaves it in the given state. The session number, the
// server flag, the frame counts and sizes, the peer's features and the note of a wrong session all
// survive, so callers store a new session number before the call and new sizes after it. It takes
// both queue locks itself.
void CBiPacketStream::Clear(int iState)
{
    CTraceScope trace("BiPS::Clr");
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    if (CStickyPtr<IScheduler> scheduler = GetSchedulerLink()) {
        scheduler->RemoveTask2(&m_resendTask, nullptr, 0, 0);
        scheduler->RemoveTask1(&m_controlTask, nullptr);
        scheduler->RemoveTask1(&m_clientStartTask, nullptr);
        scheduler->RemoveTask1(&m_ackTask, nullptr);
        scheduler->RemoveTask1(&m_multiAckTask, nullptr);
        scheduler->RemoveTask1(&m_aliveTask, nullptr);
    }
    ReleaseQueues();
    m_bLogLocalResources.store(true);
    m_bLogGlobalResources.store(true);
    m_bLogOutputFull.store(true);
    m_dwNextOutSerial = m_dwNextInSerial = 0;
    m_iReadOffset = 0;
    m_iPendingAcks = 0;
    m_iState.store(iState);
    m_iNeverSent = m_iResent = m_iMultiAcks = m_iSingleAcks = 0;
    m_iNewData = m_iOldData = m_iNewAcks = m_iOldAcks = 0;
    m_iRttCount = 0;
    m_iQueuedBytes.store(0);
    m_iSentSinceReceived.store(0);
    m_iJoined = 0;
    for (auto& count : m_scheduled)
        count.store(0);
    m_outputBusy.Stop();
    {
        // The peer has not spoken in the new session yet. If the flag stayed set,
        // HandleClientStartPacket could turn away a start because of what was heard in the old
        // one.
        CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
        m_bHeard = false;
    }
    CMutualExclusionLock traffic(m_trafficLock, kInfiniteWait);
    m_traffic.Clear();
}

bool CBiPacketStream::SendPacket(SBinaryPacketFields* pPacket, IPacketsSender* pSender)
{
    CTraceScope trace("BiPS::SP");
    // The length is copied before sending, as the packet must not be read afterwards. A partial
    // send counts as a failure and adds nothing to the traffic.
    const int iLength = pPacket->m_iPacketLength;
    // The packet may be back in its pool once the sender returns.
    const int iSent = pSender->Send(pPacket->m_pBuffer, iLength, pPacket, nullptr);
    if (iSent != iLength)
        return false;
    CMutualExclusionLock traffic(m_trafficLock, kInfiniteWait);
    m_traffic.CountPacket(iLength + kBiPSDatagramOverhead);
    return true;
}

// Takes over the packet in either case. The pending count and the status must be stored before
// sending, because the transport may report before Send returns. Without a sender there will be no
// report, so the packet goes back at once.
void CBiPacketStream::SendOnce(SBinaryPacketFields* pPacket, IPacketsSender* pSender)
{
    pPacket->m_iPendingTransports.store(1);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    if (pSender != nullptr)
        SendPacket(pPacket, pSender);
    else
        pPacket->GiveBack();
}

// Returns a finished packet that the caller must send, schedule or give back, or null when there
// is no owner, no packet in the pool, or the packet cannot be built. Frame count, frame size and
// features are filled in for every type.
SBinaryPacketFields* CBiPacketStream::MakeControlPacket(int iType, uint8_t bySession)
{
    CStickyPtr<IPacketStreamOwner> owner = GetOwner();
    if (!owner)
        return nullptr;
    SBinaryPacketFields* pPacket = owner->AllocateBinaryPacket(iType);
    if (pPacket == nullptr)
        return nullptr;
    pPacket->m_bptPacketType = iType;
    pPacket->m_bySession = bySession;
    // AllocatePacketMaps keeps the frame count within 65535, so the cast loses nothing.
    pPacket->m_wFrames = static_cast<uint16_t>(m_iLocalFrames);
    pPacket->m_wFrameSize = static_cast<uint16_t>(kBiPSMaxFrameSize);
    pPacket->m_dwFlags = BIPS_FEATURE_MULTI_ACK | BIPS_FEATURE_ALIVE;
    pPacket->m_iPayloadLength = 0;
    if (!pPacket->CreatePacketFromInfo()) {
        pPacket->GiveBack();
        return nullptr;
    }
    return pPacket;
}

// Takes over the packet whether or not scheduling succeeds. The entry carries the packet as key1
// and the kind as key2, which ExecuteControl and AbortControl read back.
bool CBiPacketStream::ScheduleControlPacket(SBinaryPacketFields* pPacket, int iKind, const char* szName)
{
    CTraceScope trace("BiPS::SSP");
    pPacket->m_iPendingTransports.store(1);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    // The count and the reference come before Schedule, because the task may run on another thread
    // and give both back before Schedule returns.
    ++m_scheduled[iKind];
    AddRef();
    CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
    if (scheduler && scheduler->Schedule(0, szName, &m_controlTask, nullptr, nullptr,
                                         reinterpret_cast<uintptr_t>(pPacket), static_cast<uintptr_t>(iKind)))
        return true;
    // No transport will happen, so the packet is told of a failed one, and the count and the
    // reference taken above are undone.
    pPacket->OnTransported(nullptr, -786, 0);
    --m_scheduled[iKind];
    Release();
    return false;
}

void CBiPacketStream::AnswerWithEnd(uint8_t bySession, const char* szName)
{
    // While one end packet is waiting, further calls add none, so a run of unwanted starts does
    // not queue an answer for each. The answer carries the peer's session number, since the
    // receiver of an end compares it with its own.
    if (m_scheduled[KIND_END].load() != 0)
        return;
    if (SBinaryPacketFields* pPacket = MakeControlPacket(BIPS_END, bySession))
        ScheduleControlPacket(pPacket, KIND_END, szName);
}

void CBiPacketStream::ExecuteControl(IScheduler*, uintptr_t key1, uintptr_t key2, bool*)
{
    {
        // The block lets the sender go before the Release below, after which no member may be
        // touched. The packet's status and pending count were set when it was scheduled, so
        // SendPacket is enough here.
        SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(key1);
        CStickyPtr<IPacketsSender> sender = GetSender();
        if (sender)
            SendPacket(pPacket, sender.Get());
        else
            pPacket->GiveBack();
        if (key2 < KIND_COUNT)
            --m_scheduled[key2];
    }
    Release();  // last: it may end the stream
}

// The counterpart of ExecuteControl for an entry that is dropped without running: packet, count
// and reference must all go back, or that kind of packet would stay blocked as already waiting.
void CBiPacketStream::AbortControl(IScheduler*, uintptr_t key1, uintptr_t key2)
{
    reinterpret_cast<SBinaryPacketFields*>(key1)->GiveBack();
    if (key2 < KIND_COUNT)
        --m_scheduled[key2];
    Release();
}

// Client start entries carry neither a packet nor a count, so the reference is all there is to
// undo.
void CBiPacketStream::AbortDropReference(IScheduler*, uintptr_t, uintptr_t)
{
    Release();
}

// Session and control.

void CBiPacketStream::StartSession(int iState)
{
    // The number wraps in 8 bits, so 255 is followed by 0. It changes before Clear, so that late
    // packets of the last session no longer match the one now starting.
    m_bySession.store(static_cast<uint8_t>(m_bySession.load() + 1));
    m_bServer.store(false);
    Clear(iState);
}

bool CBiPacketStream::StartClientStart()
{
    CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
    if (!scheduler)
        return false;
    // A repeat left over from an earlier start is removed first; otherwise two chains of start
    // packets would run side by side after a Reconnect.
    scheduler->RemoveTask1(&m_clientStartTask, nullptr);
    AddRef();
    if (scheduler->Schedule(0, "send client start packet", &m_clientStartTask, nullptr, nullptr, 0, 0))
        return true;
    Release();
    return false;
}

// Sends one start packet and schedules itself again for as long as the state is connecting. One
// reference is handed on from run to run, and is released when the chain ends.
void CBiPacketStream::ExecuteClientStart(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    {
        CTraceScope trace("BiPS::TTSCSP");
        CStickyPtr<IPacketStreamOwner> owner = GetOwner();
        // Once the session is open (or closed) the start is over, even when
        // this run raced with the removal of its entry.
        bool bAgain = owner && m_iState.load() == CONNECTION_STATE_CONNECTING;
        if (bAgain) {
            // An empty pool skips this round only, and a missing sender gives the packet back, but
            // the repeats go on in both cases. A packet that cannot be built ends them.
            SBinaryPacketFields* pPacket = owner->AllocateBinaryPacket(BIPS_CLIENT_START);
            if (pPacket != nullptr) {
                pPacket->m_bptPacketType = BIPS_CLIENT_START;
                pPacket->m_bySession = m_bySession.load();
                pPacket->m_wFrames = static_cast<uint16_t>(m_iLocalFrames);
                pPacket->m_wFrameSize = static_cast<uint16_t>(kBiPSMaxFrameSize);
                pPacket->m_iPayloadLength = 0;
                if (pPacket->CreatePacketFromInfo()) {
                    CStickyPtr<IPacketsSender> sender = GetSender();
                    SendOnce(pPacket, sender.Get());
                } else {
                    pPacket->GiveBack();
                    bAgain = false;
                }
            }
        }
        if (bAgain) {
            CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
            // The new entry takes over this run's reference.
            if (scheduler && scheduler->Schedule(2000000, "send client start packet", &m_clientStartTask, nullptr,
                                                 nullptr, 0, 0))
                return;
        }
    }
    Release();
}

// The arguments have no effect, because the peer is the one behind the sender already set. Without
// a ready sender the call fails before the running session is touched.
bool CBiPacketStream::Connect(const char*, bool, int, IConnectionProtocolManagement*)
{
    CStickyPtr<IPacketsSender> sender = GetSender();
    if (!sender || !sender->IsReady())
        return false;
    StartSession(CONNECTION_STATE_CONNECTING);
    return StartClientStart();
}

// Unlike Connect it does not ask whether the sender is ready: the start packet is repeated anyway
// until the state changes.
int CBiPacketStream::Reconnect()
{
    StartSession(CONNECTION_STATE_CONNECTING);
    return StartClientStart() ? RECONNECT_STARTED : RECONNECT_FAILED;
}

void CBiPacketStream::Disconnect()
{
    // A repeated call does nothing, and a call after the peer's end packet sends no end back.
    if (m_iState.load() == CONNECTION_STATE_DISCONNECTED)
        return;
    if (IsLogging(LOG_LEVEL_WARNING)) {
        CXMLLogMessage message(L"Disconnecting packet stream.");
        AddPeerParameters(message);
        message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
    }
    Clear(CONNECTION_STATE_DISCONNECTED);
    // The end packet is sent directly and not through the scheduler: a scheduled one would find no
    // sender after ReleaseOwnerLinks and go back to the pool unsent.
    CStickyPtr<IPacketStreamOwner> owner = GetOwner();
    CStickyPtr<IPacketsSender> sender = GetSender();
    if (owner && sender) {
        if (SBinaryPacketFields* pPacket = MakeControlPacket(BIPS_END, m_bySession.load())) {
            pPacket->m_iPendingTransports.store(1);
            pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
            sender->Send(pPacket->m_pBuffer, pPacket->m_iPacketLength, pPacket, nullptr);
        }
    }
    ReleaseOwnerLinks();
}

void CBiPacketStream::LogStart(const wchar_t* wszText, int iLevel, SBinaryPacketFields* pPacket)
{
    if (!IsLogging(iLevel))
        return;
    CXMLLogMessage message(wszText);
    AddPeerParameters(message);
    message.AddIntParameter(L"Session", pPacket->m_bySession);
    message.AddIntParameter(L"Frames", pPacket->m_wFrames);
    message.AddIntParameter(L"Frame-Size", pPacket->m_wFrameSize);
    message.Log(m_pLogger.load(), iLevel);
}

// Say session 7 is open. While its peer has not been heard lately, another start for 7 is answered
// again with the queues kept, and a start for 8 replaces the session. While the peer is heard, a
// start for 7 is dropped quietly, and one for 8 is noted, logged and dropped. A stream that is not
// a server answers with an end packet.
bool CBiPacketStream::HandleClientStartPacket(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("BiPS::HCSP");
    if (!GetOwner())
        return false;
    const bool bServer = m_bServer.load();
    LogStart(L"Client start packet stream", bServer ? LOG_LEVEL_STATUS : LOG_LEVEL_WARNING, pPacket);
    if (!bServer) {
        AnswerWithEnd(pPacket->m_bySession, "send client connection end packet");
        return false;
    }
    // A repeat of the open session's start (a duplicate, or a client that
    // lost the answer) is answered again without throwing the session's
    // data away.
    const bool bRepeat =
        pPacket->m_bySession == m_bySession.load() && m_iState.load() == CONNECTION_STATE_CONNECTED;
    // Once the peer has spoken in the session, a start is a late duplicate
    // or someone else's: the session goes only when its peer has fallen
    // silent, and a restarting peer repeats its start until then.
    if (m_iState.load() == CONNECTION_STATE_CONNECTED && IsPeerHeard()) {
        if (!bRepeat) {
            NoteWrongSession();
            LogInvalidSession(L"Client start ignored for a session in use", pPacket->m_bySession, true);
        }
        return false;
    }
    // An answer is still waiting to be sent, so this start gets none of its own. If it carried
    // another session number, a later repeat of it can be taken up.
    if (m_scheduled[KIND_SERVER_START].load() != 0)
        return true;
    OpenServerSession(pPacket, bRepeat);
    // By now m_bySession equals the number in the start packet, which is what the client compares
    // the answer with.
    if (SBinaryPacketFields* pAnswer = MakeControlPacket(BIPS_SERVER_START, m_bySession.load())) {
        ScheduleControlPacket(pAnswer, KIND_SERVER_START, "send server start packet");
        SendFeatures();
    }
    return true;
}

// Opens the session like HandleClientStartPacket, but sends no server start packet and does not
// look at a session already open: whatever was queued is dropped.
bool CBiPacketStream::OpenAnsweredSession(SBinaryPacketFields* pStart)
{
    CTraceScope trace("BiPS::OAS");
    if (!GetOwner() || !m_bServer.load())
        return false;
    LogStart(L"Client start packet stream", LOG_LEVEL_STATUS, pStart);
    OpenServerSession(pStart, false);
    SendFeatures();
    return true;
}

void CBiPacketStream::OpenServerSession(SBinaryPacketFields* pStart, bool bRepeat)
{
    // Clear comes before the output lock is taken below, as it takes that lock itself. It also
    // sets the write room from the old frame counts, so the room is worked out again once the
    // peer's values are in. A repeat merely restarts the idle time.
    if (!bRepeat) {
        m_bySession.store(pStart->m_bySession);
        Clear(CONNECTION_STATE_CONNECTED);
    }
    {
        CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
        m_idle.Start();
    }
    if (bRepeat)
        return;
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    // A zero in the packet means that the peer gave no value, and the stream's own is used. What
    // is sent stays between 1 and kBiPSMaxFrameSize, however large a size the peer names.
    m_iFrameSize = pStart->m_wFrameSize != 0 ? pStart->m_wFrameSize : kBiPSMaxFrameSize;
    m_iSendFrameSize.store(std::clamp(m_iFrameSize, 1, kBiPSMaxFrameSize));
    m_iRemoteFrames = pStart->m_wFrames != 0 ? pStart->m_wFrames : m_iLocalFrames;
    m_iWriteRoom.store(WriteRoom());
    // The window is three quarters of the smaller map, and at least one frame: 100 remote and 400
    // local frames give 75, and a single frame gives 1 instead of 0.
    const int iFrames = std::min(m_iRemoteFrames, m_iLocalFrames);
    m_iSendWindow = std::max(iFrames * 3 / 4, iFrames > 0 ? 1 : 0);
}

// The client's half of the opening. A server that gets such a packet answers with an end, and an
// answer to an earlier start is dropped because its session number no longer matches.
bool CBiPacketStream::HandleServerStartPacket(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("BiPS::HSSP");
    const bool bServer = m_bServer.load();
    LogStart(L"Server start packet stream", bServer ? LOG_LEVEL_WARNING : LOG_LEVEL_STATUS, pPacket);
    if (bServer) {
        AnswerWithEnd(pPacket->m_bySession, "send server connection end packet");
        return false;
    }
    if (pPacket->m_bySession != m_bySession.load()) {
        LogInvalidSession(L"Invalid session for server start packet", pPacket->m_bySession, true);
        return false;
    }
    // The answer has come, so the repeated client start is no longer needed.
    if (CStickyPtr<IScheduler> scheduler = GetSchedulerLink())
        scheduler->RemoveTask1(&m_clientStartTask, nullptr);
    {
        CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
        m_idle.Start();
    }
    {
        CMutualExclusionLock output(m_outputLock, kInfiniteWait);
        m_iFrameSize = pPacket->m_wFrameSize != 0 ? pPacket->m_wFrameSize : kBiPSMaxFrameSize;
        m_iSendFrameSize.store(std::clamp(m_iFrameSize, 1, kBiPSMaxFrameSize));
        m_iRemoteFrames = pPacket->m_wFrames != 0 ? pPacket->m_wFrames : m_iLocalFrames;
        m_iWriteRoom.store(WriteRoom());
    }
    SendFeatures();
    // Set last, so that whoever sees the connected state finds the peer's frame count and size in
    // place.
    m_iState.store(CONNECTION_STATE_CONNECTED);
    return true;
}

// Clears the session but keeps the owner, sender and scheduler links, so Reconnect can start a new
// one on the same stream.
bool CBiPacketStream::HandleEndPacket(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("BiPS::HEP");
    if (!IsSessionMatch(pPacket->m_bySession))
        return false;
    Clear(CONNECTION_STATE_DISCONNECTED);
    return true;
}

bool CBiPacketStream::IsSessionMatch(uint8_t bySession)
{
    // There are just 256 session numbers, so a stray packet can match by chance. A server that has
    // lately seen a wrong number therefore ignores even a matching end, until
    // kBiPSPeerSilenceMicroseconds have passed without another wrong one.
    if (bySession != m_bySession.load()) {
        NoteWrongSession();
        return false;
    }
    if (!IsGuessing())
        return true;
    LogInvalidSession(L"Session end ignored after wrong sessions", bySession, true);
    return false;
}

void CBiPacketStream::NoteHeard()
{
    CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
    // The flag goes with the timer because the time alone cannot tell a peer that was never heard
    // from one heard long ago.
    m_heard.Start();
    m_bHeard = true;
}

bool CBiPacketStream::HasPeerSpoken()
{
    CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
    return m_bHeard;
}

bool CBiPacketStream::IsPeerHeard()
{
    // Stricter than HasPeerSpoken, which stays true for the rest of the session: here the last
    // sign of the peer must also be recent.
    CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
    return m_bHeard && !m_heard.HasElapsed(kBiPSPeerSilenceMicroseconds);
}

void CBiPacketStream::NoteWrongSession()
{
    // A client sees the server's late packets of its last session whenever
    // it starts a new one; only a server counts them.
    if (!m_bServer.load())
        return;
    CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
    m_wrongSession.Start();
    m_bWrongSession = true;
}

bool CBiPacketStream::IsGuessing()
{
    if (!m_bServer.load())
        return false;
    CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
    return m_bWrongSession && !m_wrongSession.HasElapsed(kBiPSPeerSilenceMicroseconds);
}

bool CBiPacketStream::HandleFeaturesPacket(SBinaryPacketFields* pPacket)
{
    CTraceScope trace("BiPS::HFP");
    // The output lock keeps Clear out between the session check and the storing of the features.
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    if (pPacket->m_bySession != m_bySession.load()) {
        NoteWrongSession();
        return false;
    }
    NoteHeard();
    // SendAlive reads these flags and sends nothing to a peer that has not announced
    // BIPS_FEATURE_ALIVE.
    m_dwRemoteFeatures.store(pPacket->m_dwFlags);
    if (IsLogging(LOG_LEVEL_STATUS)) {
        CXMLLogMessage message(L"Packet stream features");
        AddPeerParameters(message);
        message.AddIntParameter(L"Features", static_cast<int>(pPacket->m_dwFlags));
        message.Log(m_pLogger.load(), LOG_LEVEL_STATUS);
    }
    return true;
}

// True means that the packet belongs to the current session. For a wrong session a server sends a
// reset, built in the received packet, so the answer needs none from the pool. The packet keeps
// its session number, so the peer gets back the one it used.
bool CBiPacketStream::HandleAlivePacket(SBinaryPacketFields* pPacket, bool* pbGiveBack)
{
    CTraceScope trace("BiPS::MAP");
    if (pPacket->m_bySession == m_bySession.load()) {
        NoteHeard();
        return true;
    }
    NoteWrongSession();
    if (!m_bServer.load() || m_scheduled[KIND_RESET].load() != 0 || !GetSchedulerLink())
        return false;
    // The received packet becomes the answer.
    pPacket->m_bptPacketType = BIPS_RESET;
    pPacket->m_iPayloadLength = 0;
    if (!pPacket->CreatePacketFromInfo())
        return false;
    // Set once the reset is built, as ScheduleControlPacket takes over the packet even when it
    // fails. On the earlier returns the flag is untouched and the packet remains the caller's.
    if (pbGiveBack != nullptr)
        *pbGiveBack = false;
    ScheduleControlPacket(pPacket, KIND_RESET, "send reset stream packet after wrong alive session");
    return false;
}

// False says that the peer has not announced alive packets. True does not promise that one was
// sent: it is also the result when one is already waiting, when there is no scheduler, and when
// scheduling fails.
bool CBiPacketStream::SendAlive()
{
    if ((m_dwRemoteFeatures.load() & BIPS_FEATURE_ALIVE) == 0)
        return false;
    if (m_scheduled[KIND_ALIVE].load() != 0)
        return true;
    CStickyPtr<IScheduler> scheduler = GetSchedulerLink();
    if (!scheduler)
        return true;
    ++m_scheduled[KIND_ALIVE];
    AddRef();
    if (!scheduler->Schedule(0, "send alive packet", &m_aliveTask, nullptr, nullptr, 0, 0)) {
        --m_scheduled[KIND_ALIVE];
        Release();
    }
    return true;
}

void CBiPacketStream::ExecuteAlive(IScheduler*, uintptr_t, uintptr_t, bool*)
{
    {
        CTraceScope trace("BiPS::TTSAP");
        // The packet is made when the task runs and not when it is scheduled, so it carries the
        // session number of that moment.
        if (SBinaryPacketFields* pPacket = MakeControlPacket(BIPS_ALIVE, m_bySession.load())) {
            CStickyPtr<IPacketsSender> sender = GetSender();
            SendOnce(pPacket, sender.Get());
        }
        --m_scheduled[KIND_ALIVE];
    }
    Release();
}

void CBiPacketStream::AbortAlive(IScheduler*, uintptr_t, uintptr_t)
{
    --m_scheduled[KIND_ALIVE];
    Release();
}

void CBiPacketStream::SendFeatures()
{
    // While a features packet is waiting, another would tell the peer nothing new.
    if (m_scheduled[KIND_FEATURES].load() != 0)
        return;
    if (SBinaryPacketFields* pPacket = MakeControlPacket(BIPS_FEATURES, m_bySession.load()))
        ScheduleControlPacket(pPacket, KIND_FEATURES, "send features packet");
}

// Queries.

int CBiPacketStream::GetConnectionState()
{
    return m_iState.load();
}

int CBiPacketStream::GetCurrentWriteQueueLength()
{
    return m_iQueuedBytes.load();
}

int CBiPacketStream::GetReadQueueState()
{
    // The first entry has the lowest serial, and data is ready only when that is the next one
    // expected. If 5 is expected and 7 is first, the queue counts as empty while 5 may still
    // arrive, and as closed once the stream is disconnected.
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    if (m_input.empty())
        return READ_QUEUE_STATE_EMPTY;
    if (m_input.begin()->first == m_dwNextInSerial)
        return READ_QUEUE_STATE_WAITING;
    return m_iState.load() == CONNECTION_STATE_DISCONNECTED ? READ_QUEUE_STATE_CLOSED : READ_QUEUE_STATE_EMPTY;
}

int CBiPacketStream::GetMaxWriteQueueLength()
{
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    // A limit in bytes: the smaller frame count times the smaller frame size, so neither side's
    // map is exceeded.
    return std::min(m_iRemoteFrames, m_iLocalFrames) * std::min(m_iFrameSize, kBiPSMaxFrameSize);
}

int64_t CBiPacketStream::GetOutputQueueDelayTime()
{
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    if (m_output.empty())
        return 0;
    // The age of the first packet in the queue, whose m_qwValue4 is read as a raw time. The result
    // is in raw time units, not microseconds, and a negative difference becomes 0.
    const int64_t waited = GetRawTime() - static_cast<int64_t>(m_output.begin()->second->m_qwValue4);
    return waited > 0 ? waited : 0;
}

bool CBiPacketStream::IsIdleFor(int64_t iMicroseconds)
{
    CMutualExclusionLock idle(m_idleLock, kInfiniteWait);
    return m_idle.HasElapsed(iMicroseconds);
}

bool CBiPacketStream::IsOutputQueueEmpty()
{
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    return m_output.empty();
}

int64_t CBiPacketStream::GetOutputDelay()
{
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    // Gives the last round trip time, or the time m_outputBusy has been running if that is longer,
    // so a stalled output shows before a new round trip is measured. The result is in raw time
    // units.
    if (!m_bOutputBusyRan)
        return m_rttLast;
    return std::max(m_rttLast, m_outputBusy.GetElapsedRaw());
}

bool CBiPacketStream::NeedsRestart()
{
    // Left to the client, since it is the side that starts sessions. Either direction coming near
    // the end of its serials is enough.
    if (m_bServer.load())
        return false;
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    return m_dwNextOutSerial > m_dwSerialLimit || m_dwNextInSerial > m_dwSerialLimit;
}

// Logging.

bool CBiPacketStream::IsLogging(int iLevel)
{
    IXMLLogger* pLogger = m_pLogger.load();
    return pLogger != nullptr && iLevel >= pLogger->GetLogLevel();
}

void CBiPacketStream::AddPeerParameters(CXMLLogMessage& message)
{
    message.AddStringParameter(L"Remote-Address", m_remoteAddress);
    message.AddIntParameter(L"Remote-Port", m_iRemotePort);
}

void CBiPacketStream::AddSessionParameters(CXMLLogMessage& message, uint8_t byPacketSession)
{
    message.AddIntParameter(L"Packet-Session", byPacketSession);
    message.AddIntParameter(L"Current-Session", m_bySession.load());
}

void CBiPacketStream::LogInvalidSession(const wchar_t* wszText, uint8_t byPacketSession, bool bWithStatus)
{
    if (!IsLogging(LOG_LEVEL_WARNING))
        return;
    CXMLLogMessage message(wszText);
    AddPeerParameters(message);
    AddSessionParameters(message, byPacketSession);
    if (bWithStatus)
        message.AddIntParameter(L"Connection-Status", m_iState.load());
    message.Log(m_pLogger.load(), LOG_LEVEL_WARNING);
}

int CBiPacketStream::WriteStatus(char* szBuffer, size_t size)
{
    // Both queue locks are held so that serials, queue sizes and counters belong to one moment.
    // They are taken in the same order as in Clear, or the two could block each other. Each
    // percentage is a count's share of itself and its counterpart, so before any traffic both
    // sides of a pair show 100%.
    CMutualExclusionLock output(m_outputLock, kInfiniteWait);
    CMutualExclusionLock input(m_inputLock, kInfiniteWait);
    return FormatText(
        szBuffer, size,
        "BiPS Session=%d SerOut=%d POutSize=%d SerIn=%d PInSize=%d SendQByteSize=%d\r\n"
        "     RTTCount=%d LastRTT=%gms MinRTT=%gms MaxRTT=%gms\r\n"
        "     Joined=%d Pending=%d Resent=%d Last-Resend-Time=%gms\r\n"
        "     New-Data=%d (%d%%) Old-Data=%d (%d%%)\r\n"
        "     New-Ack=%d (%d%%) Old-Ack=%d (%d%%) Multi-Acks=%d (%d%%) Max-Sent-Acks=%d\r\n",
        m_bySession.load(), static_cast<int>(m_dwNextOutSerial), static_cast<int>(m_output.size()),
        static_cast<int>(m_dwNextInSerial), static_cast<int>(m_input.size()), m_iQueuedBytes.load(), m_iRttCount,
        RawToMilliseconds(m_rttLast), RawToMilliseconds(m_rttMin), RawToMilliseconds(m_rttMax), m_iJoined,
        m_iNeverSent, m_iResent, RawToMilliseconds(m_lastResendDelay), m_iNewData, Percent(m_iNewData, m_iOldData),
        m_iOldData, Percent(m_iOldData, m_iNewData), m_iNewAcks, Percent(m_iNewAcks, m_iOldAcks), m_iOldAcks,
        Percent(m_iOldAcks, m_iNewAcks), m_iMultiAcks, Percent(m_iMultiAcks, m_iSingleAcks), m_iMaxSentAcks);
}
