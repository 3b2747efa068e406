#pragma once
// The stored form of a secret in a settings or registrations file: the
// Base64 text of its bytes protected for this user. A stored value that does
// not open is taken as clear text, as older files wrote it.
#include <string>

// False when the value cannot be protected; it must then not be stored.
bool ProtectSecretText(const std::wstring& clear, std::wstring& stored);
std::wstring UnprotectSecretText(const std::wstring& stored);
