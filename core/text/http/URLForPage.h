#pragma once
// A URL as it may stand inside a quoted HTML attribute or a quoted script
// string of a generated page: nothing in it can end the quotes, start a
// tag or an entity, or turn it into a script URL.
#include <cstddef>
#include <string>

// Appends the URL: '&' as "&amp;", every byte that is not a plain URL
// character (quotes, '<', '>', '\', blanks, controls, bytes above 0x7F)
// as "%XX"; the colon of a scheme other than http and https also becomes
// "%3A", so such a URL reads as a relative path.
void AppendURLForPage(std::string& out, const char* pURL, size_t length);
