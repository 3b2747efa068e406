#pragma once
// The fixed pieces of the plain HTTP/1.1 answers to browsers and phone
// applications. Each writes through the connection it is given; a send
// counts as accepted when the connection took every byte.
#include <string>

class CURLParametersMap;
class IConnection;

// "HTTP/1.1 <status> <reason>", Content-Type, Content-Length and, unless
// caching is allowed, the no-cache lines, in one send. False, with nothing
// sent, for a header above 199 characters, a reason or content type with a
// control character (no header lines can be slipped in), or a negative
// length.
bool SendHTTPHeader(int iStatus, const char* szReason, const char* szContentType, bool bAllowCaching,
                    int iContentLength, IConnection* pConnection);
// The header with Content-Length iBodyLength, then the body in a second send
// when there is one; true when every send was accepted. No body follows a
// header that was not.
bool SendHTTPResponse(int iStatus, const char* szReason, const char* szContentType, bool bAllowCaching,
                      const void* pBody, int iBodyLength, IConnection* pConnection);
bool SendHTTPOK(const char* szContentType, bool bAllowCaching, const void* pBody, int iBodyLength,
                IConnection* pConnection);
// A page that sends the browser on to the URL after the delay. The URL is
// escaped for the page (core/text/URLForPage.h).
bool SendHTTPRedirectPage(IConnection* pConnection, int iSeconds, const char* szURL);
// 200 with the SOAP 1.2 content type and action header, then the envelope.
bool SendSOAPResponse(const std::string& body, IConnection* pConnection);

// path gets the text before the first '?' (all of it without one); the
// query after it is added to the parameters. Returns path.
std::string& SplitURLQuery(const std::string& url, std::string& path, CURLParametersMap& parameters);
