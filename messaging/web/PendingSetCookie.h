#pragma once
// The session cookie on a reply: the relay core gives a link that logged in
// by its request's own credentials the cookie on that request's reply (the
// link keeps it until its next 200 header).
#include <string>

// Appends "Set-Cookie: <value>" to a reply header that ends in an empty line.
void AddSetCookieLine(std::string& header, const std::string& value);
