#pragma once
// A snapshot of the providers map's entities, one reference each, in map
// order, worked on without the map's lock.
#include <vector>

class CNetworkRelatedEntities;
class IXMLLogger;

class CNetworkEntitiesVector {
public:
    CNetworkEntitiesVector() = default;
    ~CNetworkEntitiesVector();
    CNetworkEntitiesVector(const CNetworkEntitiesVector&) = delete;
    CNetworkEntitiesVector& operator=(const CNetworkEntitiesVector&) = delete;

    // Takes a reference.
    void Add(CNetworkRelatedEntities* pEntities);
    // Not counted: the map that made the snapshot holds it.
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    IXMLLogger* GetLogger() const { return m_pLogger; }

    // How many entities found their interface list changed.
    int TestNetworkChanges();
    void DisconnectEntities();

private:
    std::vector<CNetworkRelatedEntities*> m_entities;
    IXMLLogger* m_pLogger = nullptr;
};
