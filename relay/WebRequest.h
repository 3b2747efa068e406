#pragma once
// A web request as the route handlers see it, and a row of the route tables.
#include <string>

#include "core/digest/URLParametersMap.h"
#include "relay/MessagingProtocolManagement.h"

// One request as the handlers see it.
struct CMessagingProtocolManagement::SWebRequest {
    CMessagingConnectionContext* pContext = nullptr;
    std::string path;   // up to the first "?"
    std::string lower;  // the path with A-Z lowered
    std::string query;
    CURLParametersMap parameters;
    bool bSendBody = true;
};

struct CMessagingProtocolManagement::SWebRoute {
    enum EMatch { LowerExact, RawExact, LowerPrefix };
    const char* szPath;
    EMatch match;
    bool (CMessagingProtocolManagement::*pHandler)(SWebRequest&, const SWebRoute&);
    // The static file's name and type, for SendWebStaticFile.
    const char* szFile = nullptr;
    const char* szContentType = nullptr;
};
