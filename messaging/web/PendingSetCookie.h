#pragma once
// A Set-Cookie value that the next 200 header of a link carries: the relay
// core gives a link that logged in by its request's own credentials the
// session cookie on that request's reply. Keyed by the link's serial id.
#include <cstdint>
#include <string>

void SetPendingSetCookie(int32_t iSerialId, const std::string& value);
// The value (empty without one), forgotten.
std::string TakePendingSetCookie(int32_t iSerialId);
// Appends "Set-Cookie: <value>" to a reply header that ends in an empty line.
void AddSetCookieLine(std::string& header, const std::string& value);
