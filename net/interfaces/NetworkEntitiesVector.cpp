/*
 * Keeps one reference per entity from Add until destruction, so an entity the map drops in the
 * meantime stays alive while the snapshot walks it.
 */
#include "net/interfaces/NetworkEntitiesVector.h"

#include "core/TraceScope.h"
#include "net/interfaces/NetworkRelatedEntities.h"

CNetworkEntitiesVector::~CNetworkEntitiesVector()
{
    for (CNetworkRelatedEntities* pEntities : m_entities)
        pEntities->Release();
}

void CNetworkEntitiesVector::Add(CNetworkRelatedEntities* pEntities)
{
    if (pEntities == nullptr)
        return;
    pEntities->AddRef();
    m_entities.push_back(pEntities);
}

int CNetworkEntitiesVector::TestNetworkChanges()
{
    CTraceScope scope("NEV::TNC");
    int iChanged = 0;
    for (CNetworkRelatedEntities* pEntities : m_entities) {
        // No early exit: with three entities of which two changed, all are tested and the result
        // is 2.
        if (pEntities->TestNetworkChanges())
            ++iChanged;
    }
    return iChanged;
}

void CNetworkEntitiesVector::DisconnectEntities()
{
    CTraceScope scope("NEV::DE");
    for (CNetworkRelatedEntities* pEntities : m_entities)
        pEntities->DisconnectEntities();
}
