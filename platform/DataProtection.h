#pragma once
// Per-user protection of the secrets kept in settings files: AES-256-GCM
// under a random key of the user, kept in <settings folder>/CVN/user.key
// (mode 0600, made at first use). A protected value is "CVP1", a 12-byte
// random nonce, the cipher text and the 16-byte tag; it opens only with the
// same user's key and fails on any change.
#include <cstddef>
#include <string>

// False when no key can be read or made, or no nonce can be had.
bool PlatformProtectUserData(const void* pData, size_t size, std::string& protectedBytes);
// False (output emptied) when the bytes are not a value protected with this
// user's key, or were changed; no key is made for that.
bool PlatformUnprotectUserData(const void* pData, size_t size, std::string& plainBytes);
// The key file's path; empty when no settings folder is known.
std::string PlatformGetUserKeyPath();
