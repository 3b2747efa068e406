/*
 * Replaces interfaces, sockets and connections with in-memory objects, so that code reacting to
 * address changes can be driven and observed step by step. A test edits the interface list with
 * Set; the next UpdateIfEnabled reports the edit, and the entries are then read by index.
 * Listeners opened at the provider report their creation and destruction back to its counters, so
 * the provider must outlive them. Lists of calls and events are kept under a mutex and given out
 * as copies, which lets a test read them while another thread adds to them.
 */
#pragma once
// Fakes for the network related entities and the providers map: an
// interface list the test edits, a provider whose datagram listeners only
// record, a connections set and listeners of address changes.
#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "testing/CapturingXMLLogger.h"
#include "net/NetworkConnectionsProvider.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/interfaces/IConnectionsSet.h"
#include "net/interfaces/NetworkAddressChangesListener.h"
#include "net/interfaces/INetworkInterfaces.h"

// A name and an address are enough in a braced list; priority and type then keep the defaults
// given here.
struct SFakeInterface {
    std::wstring name;
    std::string address;
    int iPriority = 5;
    int iType = EInterfaceTypeWired;
};

class CFakeInterfaces : public INetworkInterfaces {
public:
    // The next update reports a change when the list was edited.
    void Set(std::vector<SFakeInterface> entries)
    {
        // The list and the flag change under one lock, so no update can report the change and
        // still find the old entries. Setting an identical list counts as a change too.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries = std::move(entries);
        m_bChanged = true;
    }
    int GetCount() override
    {
        // The list may be replaced between this call and a later read by index, which is why the
        // getters check the index again.
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<int>(m_entries.size());
    }
    const wchar_t* GetName(int i) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!InRange(i))
            return nullptr;
        // The pointer must stay usable after the lock is released and the list replaced, so it
        // refers to a copy per thread. It holds only until the same thread calls GetName again, on
        // this or another instance. GetAddress has a separate copy, so one name and one address
        // can be held together.
        thread_local std::wstring copy;
        copy = m_entries[i].name;
        return copy.c_str();
    }
    const char* GetAddress(int i) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!InRange(i))
            return nullptr;
        thread_local std::string copy;
        copy = m_entries[i].address;
        return copy.c_str();
    }
    const char* GetMask(int) override { return "255.255.255.0"; }
    const char* GetGateway(int) override { return ""; }
    int GetPriority(int i) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return InRange(i) ? m_entries[i].iPriority : -1;
    }
    int GetType(int i) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return InRange(i) ? m_entries[i].iType : 0;
    }
    // The sink is not kept, so an edit is noticed only by calling UpdateIfEnabled.
    void SetChangesSink(INetworkInterfaceChangesSink*) override {}
    bool UpdateIfEnabled() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_iUpdates;
        // Reads and clears the flag in one step: after one Set the first call returns true and the
        // next false. The call is counted either way.
        const bool bChanged = m_bChanged;
        m_bChanged = false;
        return bChanged;
    }
    bool EnableUpdates(bool) override { return true; }
    int GetUpdates()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iUpdates;
    }

private:
    // Takes no lock itself; the caller must hold m_mutex, which cannot be locked twice by one
    // thread.
    bool InRange(int i) const { return i >= 0 && i < static_cast<int>(m_entries.size()); }

    std::mutex m_mutex;
    std::vector<SFakeInterface> m_entries;
    bool m_bChanged = false;
    int m_iUpdates = 0;
};

// Accepts every destination and claims the full length as sent, but passes nothing on and does not
// call the transport handler.
class CFakeSender : public IPacketsSender {
public:
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void*, int iLength, IDataTransportHandler*, void*) override { return iLength; }
    const char* GetDestinationAddress() override { return ""; }
    int GetPort() override { return 0; }
    bool IsReady() override { return true; }
};

// Records every listener it opens; each one counts as live until its last
// release.
class CFakeProvider : public INetworkConnectionsProvider {
public:
    class CReceiver : public IPacketsReceiver {
    public:
        // Name and address are copied, so the caller's buffers may be reused at once; null becomes
        // an empty string.
        CReceiver(CFakeProvider* pOwner, const wchar_t* wszName, const char* szAddress, int iPort)
            : m_pOwner(pOwner), m_name(wszName != nullptr ? wszName : L""),
              m_address(szAddress != nullptr ? szAddress : ""), m_iPort(iPort)
        {
            ++m_pOwner->m_iLive;
        }
        ~CReceiver() override { --m_pOwner->m_iLive; }
        // Only marks the listener: its port then reads -1, while name and address stay readable.
        // It still counts as live until it is destroyed, so a test can tell a closed listener from
        // a released one.
        void Disconnect() override { m_bDisconnected = true; }
        IPacketsSender* CreateSender() override
        {
            ++m_pOwner->m_iSenders;
            return new AutoDeleteThreadObjectImpl<CFakeSender>();
        }
        int GetPort() override { return m_bDisconnected ? -1 : m_iPort; }
        const char* GetAddress() override { return m_address.c_str(); }
        const wchar_t* GetInterfaceName() override { return m_name.c_str(); }
        bool IsDisconnected() const { return m_bDisconnected; }

    private:
        CFakeProvider* m_pOwner;
        std::wstring m_name;
        std::string m_address;
        int m_iPort;
        std::atomic<bool> m_bDisconnected{false};
    };

    explicit CFakeProvider(INetworkInterfaces* pInterfaces = nullptr) : m_pInterfaces(pInterfaces) {}

    IInternetConnection* CreateReliableConnection() override { return nullptr; }
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreatePacketsReceiver(const wchar_t* wszName, const char* szAddress, int* piPort, bool,
                                            IPacketParser*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Recorded before the failure check and before a port is chosen, so refused opens appear
        // too and a request for any port shows as ":0". A missing port pointer shows as ":-1".
        m_opened.push_back(std::string(szAddress != nullptr ? szAddress : "") + ":" +
                           std::to_string(piPort != nullptr ? *piPort : -1));
        if (m_bFail)
            return nullptr;
        // A request for port 0 gets the next number, 40000 and then 40001, written back to the
        // caller. Other ports are kept as asked, and the same one may be opened twice.
        if (piPort != nullptr && *piPort == 0)
            *piPort = m_iNextPort++;
        return new AutoDeleteThreadObjectImpl<CReceiver>(this, wszName, szAddress, piPort != nullptr ? *piPort : 0);
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetLogger(ITextLogger*) override {}
    int GetProviderStatus() override { return 3; }
    bool IsProviderAvailable() override { return true; }
    int GetTransportFlags() override { return 0; }
    // Returns how many times it has been called, not a number of addresses.
    int FindLocalIPAddresses() override { return ++m_iRefreshes; }
    bool IsLocalAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return m_pInterfaces; }
    int GetDNSServerAddresses(const wchar_t*, const char*, std::vector<std::string>*) override { return 0; }
    int GetDefaultInterfaceType() override { return 0; }

    void Fail(bool bFail) { m_bFail = bFail; }
    // "address:requested port" of every open, in order.
    std::vector<std::string> Opened()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_opened;
    }
    int Live() const { return m_iLive.load(); }
    int Refreshes() const { return m_iRefreshes.load(); }
    int Senders() const { return m_iSenders.load(); }

private:
    // Not owned, and null unless a list was passed in; it must outlive the provider.
    INetworkInterfaces* m_pInterfaces;
    std::mutex m_mutex;
    std::vector<std::string> m_opened;
    bool m_bFail = false;
    int m_iNextPort = 40000;
    std::atomic<int> m_iLive{0};
    std::atomic<int> m_iRefreshes{0};
    std::atomic<int> m_iSenders{0};
};

class CFakeConnectionsSet : public IConnectionsSet {
public:
    int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Nothing is disconnected. The address is copied into a string, so it must not be null,
        // and the caller's buffer may go away afterwards.
        calls.emplace_back(pProvider, szLocalAddress);
        return iResult;
    }
    std::vector<std::pair<INetworkConnectionsProvider*, std::string>> Calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return calls;
    }
    // The count to report for each call, set by the test beforehand.
    int iResult = 0;

private:
    std::mutex m_mutex;
    std::vector<std::pair<INetworkConnectionsProvider*, std::string>> calls;
};

// Keeps "new <address>", "lost <address>" and "disconnect" in order; its
// count never deletes, so the test can see every reference handed back.
class CRecordingAddressListener : public INetworkAddressChangesListener {
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void Disconnect() override { Keep("disconnect"); }
    // Only the address is kept, so events from different interfaces or providers look alike. It is
    // joined to a string and must not be null.
    void HandleNewNetworkAddress(INetworkConnectionsProvider*, const wchar_t*, int, int, const char* szAddress) override
    {
        Keep(std::string("new ") + szAddress);
    }
    void HandleLostLocalAddress(INetworkConnectionsProvider*, const wchar_t*, int, int, const char* szAddress) override
    {
        Keep(std::string("lost ") + szAddress);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    int Refs() const { return m_iRefs.load(); }

private:
    void Keep(std::string event)
    {
        // All three callbacks pass through this one lock, so the list shows their order even
        // across threads.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::atomic<int> m_iRefs{0};
};
