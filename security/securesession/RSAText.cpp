/*
 * Turns bytes into decimal numbers and applies RSA powers to them chunk by chunk. EncryptRSAText
 * sizes its chunks by the digit count of the modulus, and the decrypting functions walk from space
 * to space and turn digit triples back into bytes. DecryptRSAText ends the program on a piece that
 * is too large, while TryDecryptRSAText checks each piece and returns false.
 */
#include "security/securesession/RSAText.h"

#include <cstdlib>

#include "core/TraceScope.h"
#include "security/FatalSecurityError.h"
#include "security/securesession/ModularArithmetic.h"

namespace {

// Eight digits give chunks of (8 - 2) / 3 = 2 bytes. Below 5 digits the chunk would be 0 and the
// loop in EncryptRSAText would not advance.
constexpr uint32_t kMinimumModulusDigits = 8;

// Bytes from digit triples; false when a triple is above 255 or the digits
// are not the leading 1 and whole triples.
bool DecodeChunkStrictly(const BigInt& number, std::string& plain)
{
    const uint32_t digits = number.GetDigitCount();
    // A chunk of c bytes has 3c + 1 digits, so the count leaves 1 when divided by 3, and at least
    // 4 digits are needed to hold a byte.
    if (digits < 4 || digits % 3 != 1 || number.GetDigit(digits - 1) != 1)
        return false;
    for (uint32_t j = 0; j < digits / 3; ++j) {
        // Position 0 is the ones digit of the number. In 1660560, j = 0 reads 0, 6, 5 and gives
        // 65; j = 1 reads 0, 6, 6 and gives 66.
        const unsigned value = 100u * number.GetDigit(3 * j) + 10u * number.GetDigit(3 * j + 1) + number.GetDigit(3 * j + 2);
        if (value > 255)
            return false;
        // Bytes appended before a later triple fails stay in plain, so the caller has to pass a
        // string it can throw away.
        plain.push_back(static_cast<char>(value));
    }
    return true;
}

} // namespace

BigInt EncodeTextAsNumber(const uint8_t* pBytes, size_t count)
{
    std::string digits;
    digits.reserve(3 * count + 1);
    // Without this leading 1, zero digits at the top would vanish from the number, and with them
    // trailing zero bytes of the text.
    digits.push_back('1');
    for (size_t i = count; i > 0; --i) {
        const unsigned value = pBytes[i - 1];
        digits.push_back(static_cast<char>('0' + value % 10));
        digits.push_back(static_cast<char>('0' + value / 10 % 10));
        digits.push_back(static_cast<char>('0' + value / 100));
    }
    return BigInt(digits);
}

std::string DecodeNumberAsText(const BigInt& number)
{
    std::string bytes;
    const uint32_t count = number.GetDigitCount() / 3;
    bytes.reserve(count);
    for (uint32_t j = 0; j < count; ++j) {
        const unsigned value = 100u * number.GetDigit(3 * j) + 10u * number.GetDigit(3 * j + 1) + number.GetDigit(3 * j + 2);
        // A triple above 255 wraps here (300 becomes 44), where DecodeChunkStrictly would refuse
        // it.
        bytes.push_back(static_cast<char>(static_cast<uint8_t>(value)));
    }
    return bytes;
}

std::string EncryptRSAText(const std::string& text, const SRSAKey& publicKey)
{
    CTraceScope scope("RSA::Enc");
    const uint32_t modulusDigits = publicKey.modulus.GetDigitCount();
    if (modulusDigits < kMinimumModulusDigits)
        FatalSecurityError("Error RSA01: Keys must be at least 8 digits long.");
    // Every encoded chunk (3c + 1 digits) stays below the modulus.
    const size_t chunk = (modulusDigits - 2) / 3;
    const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string encrypted;
    // A 309-digit modulus gives chunks of 102 bytes, encoded as 307 digits. An empty text gives an
    // empty result.
    for (size_t at = 0; at < text.size(); at += chunk) {
        const size_t count = text.size() - at < chunk ? text.size() - at : chunk;
        const BigInt number = EncodeTextAsNumber(pBytes + at, count);
        encrypted += ModularPower(number, publicKey.exponent, publicKey.modulus).ToString();
        encrypted.push_back(' ');
    }
    return encrypted;
}

std::string DecryptRSAText(const std::string& encrypted, const SRSAKeyPair& keyPair)
{
    CTraceScope scope("RSA::Dec");
    const SRSAKey& key = keyPair.privateKey;
    if (key.modulus.GetDigitCount() < kMinimumModulusDigits)
        FatalSecurityError("Error RSA01: Keys must be at least 8 digits long.");
    std::string plain;
    size_t start = 0;
    for (size_t space = encrypted.find(' '); space != std::string::npos; space = encrypted.find(' ', start)) {
        const BigInt piece(encrypted.substr(start, space - start));
        // Encryption yields remainders below the modulus, so a larger piece cannot come from it.
        if (piece >= key.modulus)
            FatalSecurityError("Error RSA02: Chunk too large.");
        plain += DecodeNumberAsText(ModularPower(piece, key.exponent, key.modulus));
        start = space + 1;
    }
    return plain;
}

bool TryDecryptRSAText(const char* pText, size_t length, const SRSAKeyPair& keyPair, size_t maxPlainBytes,
                       std::string& plain)
{
    CTraceScope scope("RSA::TDec");
    const SRSAKey& key = keyPair.privateKey;
    const uint32_t modulusDigits = key.modulus.GetDigitCount();
    if (modulusDigits < kMinimumModulusDigits || (pText == nullptr && length > 0))
        return false;
    std::string result;
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        // A text without a space passes with an empty result, so the caller still has to check the
        // content.
        if (pText[i] != ' ')
            continue;
        BigInt piece;
        if (!TryParseDecimal(pText + start, i - start, modulusDigits, piece) || piece >= key.modulus)
            return false;
        // The size is checked after each piece, so an overlong text stops at the piece that
        // crosses the limit.
        if (!DecodeChunkStrictly(ModularPower(piece, key.exponent, key.modulus), result) || result.size() > maxPlainBytes)
            return false;
        start = i + 1;
    }
    plain = result;
    return true;
}
