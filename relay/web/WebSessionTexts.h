#pragma once
// Texts of the web sessions that pages and tests share.
#include <string>

class CMessagingConnectionContext;

// Whether a login or logout page may send the browser to the address: a
// path of this server, absolute or relative (no scheme, not "//" or "/\",
// no control character).
bool IsLocalRedirect(const std::string& target);
// The Set-Cookie value of the session cookie; an empty value empties it.
std::string FormatSessionCookie(const std::string& value);
// Whether a Host header is a host name or address with an optional port.
bool IsPlainHostText(const std::string& host);
// The "usid" cookie the link's request presented, or empty.
std::string SessionCookieOf(CMessagingConnectionContext* pContext);
