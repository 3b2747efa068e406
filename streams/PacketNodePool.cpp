/*
 * Keeps free nodes as a chain of indexes beside the node memory, so taking and returning one are
 * constant-time steps.
 */
#include "streams/PacketNodePool.h"

CPacketNodePool::CPacketNodePool(int iNodes)
    : m_iNodes(iNodes > 0 ? iNodes : 0), m_pNodes(new SNode[m_iNodes]), m_pNext(new int[m_iNodes])
{
    // Three nodes start as the chain 1, 2, -1 with m_iFree at 0.
    for (int i = 0; i < m_iNodes; ++i)
        m_pNext[i] = i + 1 < m_iNodes ? i + 1 : -1;
    m_iFree = m_iNodes > 0 ? 0 : -1;
}

void* CPacketNodePool::Take()
{
    if (m_iFree < 0) {
        ++m_iFailures;
        return nullptr;
    }
    const int i = m_iFree;
    m_iFree = m_pNext[i];
    m_pNext[i] = -2;
    if (++m_iInUse > m_iHighWater)
        m_iHighWater = m_iInUse;
    return &m_pNodes[i];
}

void CPacketNodePool::Return(void* pNode)
{
    SNode* p = static_cast<SNode*>(pNode);
    if (p < m_pNodes.get() || p >= m_pNodes.get() + m_iNodes)
        return;
    const int i = static_cast<int>(p - m_pNodes.get());
    // Linking a free node again would hand it out twice.
    if (m_pNext[i] != -2)
        return;
    m_pNext[i] = m_iFree;
    m_iFree = i;
    --m_iInUse;
}
