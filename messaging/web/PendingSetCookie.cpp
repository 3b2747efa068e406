/*
 * Puts one more cookie line into an already built reply header.
 */
#include "messaging/web/PendingSetCookie.h"

void AddSetCookieLine(std::string& header, const std::string& value)
{
    const size_t end = header.rfind("\r\n\r\n");
    if (value.empty() || end == std::string::npos)
        return;
    // The offset of 2 keeps the last line's own CRLF; the other CRLF still closes the header.
    header.insert(end + 2, "Set-Cookie: " + value + "\r\n");
}
