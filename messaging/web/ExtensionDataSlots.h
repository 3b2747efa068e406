#pragma once
// The private value each web-server extension keeps on one link; when the
// link goes away every extension gets its value back.
#include <map>

#include "core/MutualExclusion.h"
#include "core/MutualExclusionLock.h"
#include "messaging/web/WebServerExtension.h"

class CExtensionDataSlots {
public:
    CExtensionDataSlots() = default;
    ~CExtensionDataSlots()
    {
        for (auto& slot : m_mapSlots)
            slot.first->ReleaseConnectionData(slot.second);
    }
    CExtensionDataSlots(const CExtensionDataSlots&) = delete;
    CExtensionDataSlots& operator=(const CExtensionDataSlots&) = delete;

    // The same slot for the same extension, zero when new; std::map keeps
    // its address while the link lives.
    void** GetSlot(IWebServerExtension* pExtension)
    {
        CMutualExclusionLock lock(m_csSlots, kInfiniteWait);
        return &m_mapSlots.emplace(pExtension, nullptr).first->second;
    }

private:
    CMutualExclusion m_csSlots;
    std::map<IWebServerExtension*, void*> m_mapSlots;
};
