/*
 * Stands in for a datagram socket by storing each accepted datagram as one string until
 * TakeDatagrams collects them. Whether Send accepts depends on m_destinationAddress, filled by
 * SetDestination for a dotted address or later by SetResolvedDestination, and on the blocked flag.
 * One mutex guards this state.
 */
#include "testing/MemoryDatagramSender.h"

#include <arpa/inet.h>

#include <utility>

namespace {

bool IsDottedAddress(const char* szHost)
{
    in_addr address;
    return szHost != nullptr && inet_pton(AF_INET, szHost, &address) == 1;
}

}  // namespace

bool CMemoryDatagramSender::SetDestination(const char* szHost, bool, bool, int iPort)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destinationHost = szHost != nullptr ? szHost : "";
    m_destinationAddress = IsDottedAddress(szHost) ? m_destinationHost : std::string();
    m_iDestinationPort = iPort;
    return !m_destinationAddress.empty();
}

// A missing destination is reported ahead of blocking, so a blocked sender without an address
// still answers TRANSPORT_RESULT_NO_DESTINATION.
int CMemoryDatagramSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler, void*)
{
    int iSent = 0;
    int iResult = TRANSPORT_RESULT_NO_DESTINATION;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_destinationAddress.empty() && iLength >= 0) {
            if (m_bBlocked) {
                iResult = TRANSPORT_RESULT_NOTHING_SENT;
            } else {
                m_datagrams.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
                iSent = iLength;
                iResult = TRANSPORT_RESULT_SENT;
            }
        }
    }
    // Called without the lock so that the handler may send again; it is told of failures too, with
    // a length of 0.
    if (pHandler != nullptr)
        pHandler->OnTransported(pData, iSent, iResult);
    return iSent;
}

const char* CMemoryDatagramSender::GetDestinationAddress()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destinationAddress.c_str();
}

bool CMemoryDatagramSender::IsReady()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_destinationAddress.empty();
}

// The text is stored unchecked; null or an empty string makes the sender not ready again. Host and
// port keep their values.
void CMemoryDatagramSender::SetResolvedDestination(const char* szAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destinationAddress = szAddress != nullptr ? szAddress : "";
}

void CMemoryDatagramSender::SetBlocked(bool bBlocked)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bBlocked = bBlocked;
}

std::vector<std::string> CMemoryDatagramSender::TakeDatagrams()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_datagrams, {});
}

std::string CMemoryDatagramSender::GetDestinationHost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destinationHost;
}

int CMemoryDatagramSender::GetDestinationPort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iDestinationPort;
}
