#include "core/io/FileWrappers.h"

#include <cstring>

#include "core/text/UTF8.h"

std::wstring GetWin32ErrorText(int iErrorCode)
{
    std::wstring text;
    // Codes without a name are the ones the system has no message for.
    if (strerrorname_np(iErrorCode) == nullptr)
        return text;
    char buffer[256];
    const char* szMessage = strerror_r(iErrorCode, buffer, sizeof(buffer));
    if (szMessage == nullptr)
        return text;
    const size_t length = strcspn(szMessage, "\r\n");
    UTF8ToWide(szMessage, length, text);
    return text;
}
