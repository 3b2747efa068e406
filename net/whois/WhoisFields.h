#pragma once
// Field lookups in the text of a whois answer.
#include <string>

// The value of the first line "key:value" (at the start of the text or
// right after a line feed), trimmed of blanks and control characters; true
// also for an empty value. Case-sensitive.
bool FindTextFieldValue(const char* pText, int iLength, const char* szKey, std::string& value);
// The first label of the first mail domain in the text that has a dot
// after it ("noc@example.net" gives "example").
bool FindCompanyNameFromEmail(const char* pText, int iLength, std::string& name);
