#pragma once
// MIME types by file extension, for the content type of served files.
#include <string>

// The extension without its dot, compared in lower case. Not in the table:
// "application/" and the lower-cased extension, false. An extension with a
// byte other than a-z, 0-9, '.', '+' or '-' (after lower-casing) never
// reaches a header: it gives "application/octet-stream", false.
bool GetMIMEType(const char* pExtension, int iLength, std::string& mimeType);
// The extension is what follows the last '.' after the last '/' (none when
// there is no such dot).
bool GetMIMETypeOfPath(const std::string& path, std::string& mimeType);
// Found in the table, and an "image/" type.
bool IsImageExtension(const char* pExtension, int iLength);
bool IsImageFileName(const std::wstring& path);
