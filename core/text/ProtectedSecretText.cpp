/*
 * Seals a secret with the platform's user data protection and keeps it as Base64 text, and
 * reverses both steps on reading.
 */
#include "core/text/ProtectedSecretText.h"

#include <cstring>
#include <vector>

#include "core/text/Base64.h"
#include "core/text/UTF8.h"
#include "platform/DataProtection.h"

bool ProtectSecretText(const std::wstring& clear, std::wstring& stored)
{
    // clear and stored must be different strings, since this would empty the input too.
    stored.clear();
    if (clear.empty())
        return true;
    std::string utf8 = MakeUTF8String(clear);
    std::string sealed;
    const bool bSealed = PlatformProtectUserData(utf8.data(), utf8.size(), sealed);
    // The wipe comes before the result is tested, so it covers both outcomes.
    explicit_bzero(utf8.data(), utf8.size());
    if (!bSealed)
        return false;
    // Four characters for each started group of three bytes, plus one: 10 sealed bytes give 17.
    std::vector<wchar_t> text((sealed.size() + 2) / 3 * 4 + 1);
    const size_t n =
        Base64EncodeW(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(), text.data(), text.size());
    stored.assign(text.data(), n);
    return true;
}

std::wstring UnprotectSecretText(const std::wstring& stored)
{
    if (stored.empty())
        return stored;
    std::vector<uint8_t> bytes(stored.size() / 4 * 3 + 3);
    const size_t n = Base64DecodeW(stored.data(), stored.size(), bytes.data(), bytes.size());
    std::string plain;
    // A text that does not decode or unseal comes back unchanged, with no separate error signal.
    if (n == 0 || !PlatformUnprotectUserData(bytes.data(), n, plain))
        return stored;
    std::wstring clear;
    UTF8ToWide(plain.data(), plain.size(), clear);
    explicit_bzero(plain.data(), plain.size());
    return clear;
}
