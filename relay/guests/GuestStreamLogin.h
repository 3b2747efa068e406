#pragma once
// The login a stream request may carry in its query: "up=<user>,<password>"
// (the web player pages add it to HTTP-FLV and RTMP stream names).
#include <string>

class CMessagingConnectionContext;
class CMessagingProtocolManagement;

// The name before a "?" goes to base, the query after it to query (empty
// without one).
void SplitStreamQuery(const std::string& name, std::string& base, std::string& query);
// Logs the link in as the "up" parameter's user: the text before the first
// comma at position 1 or later is the user name, the rest the password (the
// whole value is the name without such a comma). True without an "up"
// parameter or when the login succeeded.
bool LogInStreamUser(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                     const std::string& query);
