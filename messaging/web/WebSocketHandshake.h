#pragma once
// The pieces of the WebSocket upgrade that need no link: SHA-1, the
// Sec-WebSocket-Accept value and the Origin rule.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kWebSocketProtocol[] = "cvn";

void Sha1Digest(const void* pData, size_t length, uint8_t abDigest[20]);
// 40 upper-case hexadecimal digits.
std::string Sha1HexString(const void* pData, size_t length);
// Of the text's UTF-8 bytes.
std::string Sha1HexString(const std::wstring& text);

// Base64 of the SHA-1 of the key as received followed by the GUID.
std::string ComputeWebSocketAccept(const std::string& key);

// The session cookie rides on every upgrade a browser makes, so a page of
// another site must not get one: an http(s) Origin must name the Host
// (default ports of the Origin's scheme assumed). No Origin, "null" and the
// schemes of applications pass.
bool IsWebSocketOriginAllowed(const std::string& origin, const std::string& host);
