#pragma once
// The relay core's registry of web-server extensions and of the extension
// context of each link they have seen. Requests are offered to the
// extension that served the link last, then to every registered one in
// order of identity; the first that takes a request serves the link.
#include <map>
#include <set>

#include "core/MutualExclusion.h"
#include "core/StickyHolder.h"

class CMessagingConnectionContext;
class CWebServerExtContextImpl;
class IWebServerExtContext;
class IWebServerExtension;

class CWebServerExtContextsMap {
public:
    CWebServerExtContextsMap() = default;
    ~CWebServerExtContextsMap();
    CWebServerExtContextsMap(const CWebServerExtContextsMap&) = delete;
    CWebServerExtContextsMap& operator=(const CWebServerExtContextsMap&) = delete;

    // A second registration of the same object changes nothing.
    void RegisterExtension(IWebServerExtension* pExtension);
    // The link's extension context, made on first use; the map keeps the
    // reference (none is added for the caller).
    IWebServerExtContext* GetExtensionContext(CMessagingConnectionContext* pContext);

    bool DispatchGet(CMessagingConnectionContext* pContext, const char* szUrl, bool bSendBody);
    bool DispatchPost(CMessagingConnectionContext* pContext, const char* szUrl, const uint8_t* pBody,
                      int64_t llLength);
    bool DispatchAcceptLargeContent(CMessagingConnectionContext* pContext, const char* szUrl, int64_t llLength);
    // Tells the extension serving the link; a link no request reached has
    // no extension context, and none is made for it here.
    void NotifyWritable(CMessagingConnectionContext* pContext);
    void RemoveExtensionContext(CMessagingConnectionContext* pContext);
    int GetContextCount();

private:
    template <typename Offer>
    bool Dispatch(CMessagingConnectionContext* pContext, const Offer& offer);
    // With a reference in the holder; null when absent and not to be made.
    CWebServerExtContextImpl* Find(CMessagingConnectionContext* pContext, bool bCreate,
                                   CStickyPtr<CWebServerExtContextImpl>& holder);

    CMutualExclusion m_csMap;
    std::set<IWebServerExtension*> m_setExtensions;
    std::map<CMessagingConnectionContext*, CWebServerExtContextImpl*> m_mapContexts;  // counted
};
