/*
 * Looks up who holds an address by asking whois servers in turn on the entry's own thread. Run
 * drives the loop: QueryServer tries a connection on every interface at once, keeps one that
 * connected, sends the address and collects the reply, and Run then follows a referral or reads
 * the name and country. Connection events arrive through ManageConnectionProtocol and meet the
 * lookup thread in two events, m_connected and m_closed, and in the state under m_lock. Provider
 * and settings must be set before Start.
 */
#include "net/whois/AddressInformationEntry.h"

#include <algorithm>

#include "core/MutualExclusionLock.h"
#include "core/TraceScope.h"
#include "net/InternetConnection.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/interfaces/INetworkInterfaces.h"
#include "net/whois/WhoisFields.h"

// The buffer gets its full size here and never grows, so ReadAvailable can write at an offset into
// it.
CAddressInformationEntry::CAddressInformationEntry(const char* szAddress)
    : m_address(szAddress != nullptr ? szAddress : ""), m_answer(kWhoisAnswerSize)
{
}

CAddressInformationEntry::~CAddressInformationEntry() = default;

void CAddressInformationEntry::Start()
{
    // Taken before the thread exists, since the lookup may finish and release it before Start
    // returns.
    AddRef();  // the thread's
    if (!CSimpleThread::Start("lookup address", 0)) {
        // The state goes in before the event, so whoever wakes from WaitDone reads a final state.
        m_iState.store(ADDRESS_INFORMATION_FAILED, std::memory_order_release);
        m_done.Set();
        Release();
    }
}

int CAddressInformationEntry::ThreadMain(uintptr_t)
{
    Run();
    // The object may be gone now.
    return 0;
}

void CAddressInformationEntry::Run()
{
    CTraceScope scope("AIE::Run");
    std::string server = m_settings.firstServer;
    int iResult = ADDRESS_INFORMATION_FAILED;
    std::string text;
    for (;;) {
        m_iQueries.fetch_add(1, std::memory_order_relaxed);
        const int iReceived = QueryServer(server);
        // No connection or an empty reply ends the lookup as failed, even after earlier servers
        // answered with referrals.
        if (iReceived < 1)
            break;
        {
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            // Copied out because the next query reuses the buffer.
            text.assign(m_answer.data(), static_cast<size_t>(std::min(iReceived, kWhoisAnswerSize)));
        }
        const char* pText = text.data();
        const int iLength = static_cast<int>(text.size());
        std::string referral;
        // The first field found wins, and an answer with a referral is not searched for a name or
        // country.
        const bool bReferral = FindTextFieldValue(pText, iLength, "ReferralServer", referral) ||
                               FindTextFieldValue(pText, iLength, "refer", referral) ||
                               FindTextFieldValue(pText, iLength, "whois", referral);
        if (!bReferral) {
            std::string name, country;
            // Tried from best to last: the organisation, a company name from an e-mail address,
            // then the network's name in either spelling. Without any of them the lookup fails,
            // though a country found is still stored.
            if (FindTextFieldValue(pText, iLength, "OrgName", name) || FindCompanyNameFromEmail(pText, iLength, name) ||
                FindTextFieldValue(pText, iLength, "NetName", name) ||
                FindTextFieldValue(pText, iLength, "netname", name)) {
                iResult = ADDRESS_INFORMATION_DONE;
            }
            const bool bCountry = FindTextFieldValue(pText, iLength, "country", country) ||
                                  FindTextFieldValue(pText, iLength, "Country", country);
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            if (iResult == ADDRESS_INFORMATION_DONE)
                m_name = name;
            if (bCountry)
                m_country = country;
            break;
        }
        // The 8 characters of the scheme are cut only when at least one follows; a plain host name
        // passes unchanged.
        if (referral.size() >= 9 && referral.compare(0, 8, "whois://") == 0)
            referral.erase(0, 8);
        server = referral;
        // A referral in the tenth answer is not followed: the count is 10, the loop ends and the
        // result is still failed.
        if (m_iQueries.load(std::memory_order_relaxed) >= kWhoisMaxQueries)
            break;
    }
    // Name and country are written before this store, so a reader who sees the final state finds
    // them complete. The event must follow the state, and the release must come last.
    m_iState.store(iResult, std::memory_order_release);
    m_done.Set();
    Release();  // the thread's; nothing of the object is touched after it
}

IInternetConnection* CAddressInformationEntry::StartConnection(const std::string& server,
                                                               const wchar_t* wszInterfaceName,
                                                               const char* szLocalAddress)
{
    IInternetConnection* pConnection = m_pProvider->CreateReliableConnection();
    if (pConnection == nullptr)
        return nullptr;
    // The one reference of this connection. It passes to the caller on success; DropCandidate
    // gives it up on failure. The candidate list holds bare pointers.
    pConnection->AddRef();
    pConnection->SetInterfaceName(wszInterfaceName);
    pConnection->SetAddress(szLocalAddress);
    {
        // Listed before the connect, whose events may come at once.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_candidates.push_back(pConnection);
    }
    if (!pConnection->Connect(server.c_str(), true, kWhoisPort, this)) {
        DropCandidate(pConnection);
        return nullptr;
    }
    return pConnection;
}

void CAddressInformationEntry::DropCandidate(IInternetConnection* pConnection)
{
    {
        // Unlisted before the disconnect, so a close event it raises is not taken for a failed
        // connect. Erasing does nothing if a close event has already removed it.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_candidates.erase(std::remove(m_candidates.begin(), m_candidates.end(), pConnection), m_candidates.end());
    }
    pConnection->Disconnect();
    pConnection->Release();
}

// Call with m_lock held. It compares pointers only, so a connection from an earlier query is
// simply not found.
bool CAddressInformationEntry::IsCandidate(IInternetConnection* pConnection) const
{
    return std::find(m_candidates.begin(), m_candidates.end(), pConnection) != m_candidates.end();
}

int CAddressInformationEntry::QueryServer(const std::string& server)
{
    CTraceScope scope("AIE::QS");
    // Signals left from the previous server would otherwise end this query's waits at once.
    m_connected.Reset();
    m_closed.Reset();
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_iReceived = 0;
        m_pChosen = nullptr;
        m_bAllStarted = false;
    }
    if (m_pProvider == nullptr || server.empty())
        return 0;

    // Holds every connection started, including those a close event has since removed from
    // m_candidates, so that each one is released below.
    std::vector<IInternetConnection*> kept;
    INetworkInterfaces* pInterfaces = m_pProvider->GetNetworkInterfaces();
    if (pInterfaces != nullptr) {
        const int iCount = pInterfaces->GetCount();
        if (iCount <= 0)
            return 0;
        for (int i = 0; i < iCount; ++i) {
            // Copied at once: the list's texts live in per-thread buffers.
            const wchar_t* wszName = pInterfaces->GetName(i);
            const std::wstring name = wszName != nullptr ? wszName : L"";
            const char* szAddress = pInterfaces->GetAddress(i);
            const std::string address = szAddress != nullptr ? szAddress : "";
            if (IInternetConnection* pConnection = StartConnection(server, name.c_str(), address.c_str()))
                kept.push_back(pConnection);
        }
        if (kept.empty())
            return 0;
    } else {
        IInternetConnection* pConnection = StartConnection(server, nullptr, nullptr);
        if (pConnection == nullptr)
            return -1;
        kept.push_back(pConnection);
    }

    {
        // Connects that failed while others were still being started end
        // the wait only now, when no candidate is left.
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        m_bAllStarted = true;
        if (m_candidates.empty())
            m_connected.Set();
    }
    // Wakes on the first connect, when all have failed, or on timeout. The event does not tell
    // which, so the loop below reads each connection's state.
    m_connected.Wait(m_settings.dwConnectWaitMs);
    IInternetConnection* pChosen = nullptr;
    for (IInternetConnection* pConnection : kept) {
        // The first connected one in interface order wins, not the first to connect. With three
        // started and the last two connected, the second is chosen and the first and third are
        // dropped.
        if (pChosen == nullptr && pConnection->GetConnectionState() == CONNECTION_STATE_CONNECTED) {
            pChosen = pConnection;
            CMutualExclusionLock lock(m_lock, kInfiniteWait);
            m_candidates.erase(std::remove(m_candidates.begin(), m_candidates.end(), pConnection),
                               m_candidates.end());
            m_pChosen = pConnection;
        } else {
            DropCandidate(pConnection);
        }
    }
    if (pChosen == nullptr)
        return -1;

    // A whois query is one line ended by CR LF: a 9-character address sends 11 bytes.
    const std::string query = m_address + "\r\n";
    pChosen->Send(query.data(), static_cast<int>(query.size()), nullptr);
    // Input that came before the choice raised its event unheeded.
    ReadAvailable(pChosen);
    // The server's close marks the end of the reply, which readable events collect during the
    // wait. On timeout the bytes received so far still count as the answer.
    m_closed.Wait(m_settings.dwReplyWaitMs);

    int iReceived;
    {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // Cleared before the disconnect, so later events of this connection can neither write to
        // the buffer nor signal m_closed for the next query.
        m_pChosen = nullptr;
        iReceived = m_iReceived;
    }
    pChosen->Disconnect();
    pChosen->Release();
    return iReceived;
}

void CAddressInformationEntry::ReadAvailable(IInternetConnection* pConnection)
{
    // Both the lookup thread and the event callback come here; the lock keeps them from writing at
    // the same offset.
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    if (pConnection == nullptr || pConnection != m_pChosen)
        return;
    int iAvailable = pConnection->GetAvailableReadQueueSize();
    const int iFree = kWhoisAnswerSize - m_iReceived;
    if (iAvailable < 1 || iFree <= 0)
        return;
    // With 65000 bytes held and 1000 waiting, only the 536 that fit are read. Once the buffer is
    // full, further input is left unread.
    iAvailable = std::min(iAvailable, iFree);
    const int iRead = pConnection->Receive(m_answer.data() + m_iReceived, iAvailable);
    if (iRead > 0 && iRead <= iAvailable)
        m_iReceived += iRead;
}

int CAddressInformationEntry::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                       IInternetConnection* pConnection, int iEvent,
                                                       INetworkConnectionsProvider*)
{
    CTraceScope scope("AIE::MCP");
    STraceVariable variable;
    InitTraceVariable(&variable, "ceExtent", &iEvent, TraceInt32);
    AddTraceVariable(&scope, &variable);
    switch (iEvent) {
    case CONNECTION_EVENT_CONNECTED: {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        // A late connect of a dropped connection must not end the wait of the current query.
        if (IsCandidate(pConnection) || pConnection == m_pChosen)
            m_connected.Set();
        break;
    }
    case CONNECTION_EVENT_READABLE:
        ReadAvailable(pConnection);
        break;
    case CONNECTION_EVENT_CLOSED: {
        CMutualExclusionLock lock(m_lock, kInfiniteWait);
        if (pConnection != nullptr && pConnection == m_pChosen) {
            m_closed.Set();
        } else if (IsCandidate(pConnection)) {
            // A failed connect on one interface ends the wait only when
            // every interface has failed.
            m_candidates.erase(std::remove(m_candidates.begin(), m_candidates.end(), pConnection),
                               m_candidates.end());
            // While connections are still being started an empty list proves nothing, as the next
            // interface may succeed; QueryServer makes this check itself once all are started.
            if (m_bAllStarted && m_candidates.empty())
                m_connected.Set();
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

std::string CAddressInformationEntry::GetName()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_name;
}

// May hold a value after a failed lookup, when the answer had a country but no name.
std::string CAddressInformationEntry::GetCountry()
{
    CMutualExclusionLock lock(m_lock, kInfiniteWait);
    return m_country;
}
