/*
 * Makes and checks signatures with numbers modulo the curve order n. Signing draws a secret k,
 * sets r to the x coordinate of k * G plus the message value e, and s to k - x * r. Verifying
 * rebuilds the point k * G from r, s and the public key, subtracts its x coordinate from r and
 * compares what remains with e. The functions that multiply points call InitFieldTables first,
 * because the field arithmetic works from those tables.
 */
#include "security/signature/SignatureScheme.h"

#include "platform/SecureRandom.h"
#include "security/signature/FieldElement.h"

namespace {

// Secrets are cleared through volatile stores, which the compiler keeps.
void Wipe(SWordNumber& a)
{
    volatile uint16_t* pWords = a.words;
    for (int i = 0; i < kMaxNumberWords; ++i)
        pWords[i] = 0;
    a.count = 0;
}

int PassPhraseDigit(unsigned char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A' + 10;
    return -1;
}

// 1 <= k < n from the kernel's random source. n has 241 bits, so about one
// draw in two is kept.
bool DrawSecretNumber(const SWordNumber& n, SWordNumber& k)
{
    const int bits = NumberBitLength(n);
    const int words = (bits + 15) / 16;
    // Values out of range are drawn again, not reduced modulo n, which would make some k likelier
    // than others. At about one in two kept, 128 misses in a row are practically impossible.
    for (int attempt = 0; attempt < 128; ++attempt) {
        SWordNumber candidate;
        if (!PlatformGetRandomBytes(candidate.words, sizeof(uint16_t) * static_cast<size_t>(words)))
            return false;
        // For 241 bits, words is 16 and 241 % 16 is 1, so the mask leaves a single bit of the top
        // word.
        if (bits % 16 != 0)
            candidate.words[words - 1] &= static_cast<uint16_t>((1u << (bits % 16)) - 1);
        candidate.count = words;
        NumberNormalise(candidate);
        if (!NumberIsZero(candidate) && NumberCompare(candidate, n) < 0) {
            k = candidate;
            Wipe(candidate);
            return true;
        }
    }
    return false;
}

} // namespace

SWordNumber MessageValueFromHash(const uint32_t intermediateHash[5])
{
    SWordNumber e;
    for (int i = 0; i < 4; ++i) {
        e.words[2 * i] = static_cast<uint16_t>(intermediateHash[i]);
        e.words[2 * i + 1] = static_cast<uint16_t>(intermediateHash[i] >> 16);
    }
    // Four words of 32 bits and these 16 make 144 bits, so e is already below the 241-bit n.
    e.words[8] = static_cast<uint16_t>(intermediateHash[4]);
    e.count = 9;
    return e;
}

SWordNumber PrivateKeyFromPassPhrase(const char* szPassPhrase)
{
    SWordNumber x;
    if (szPassPhrase == nullptr)
        return x;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szPassPhrase); *p != 0; ++p) {
        if (*p <= 32 || *p >= 0x80)
            continue;
        const int digit = PassPhraseDigit(*p);
        if (digit < 0)
            break;
        // Letters beyond f exceed 15 and carry into the digit before. "1 aZ" runs 1, then 16 + 10
        // = 26, then 16 * 26 + 35 = 451, with the space skipped.
        x = NumberAdd(NumberShiftLeft(x, 4), NumberFromUInt64(static_cast<uint64_t>(digit)));
    }
    SWordNumber reduced = NumberModulo(x, GetCurveOrder());
    Wipe(x);
    return reduced;
}

SCurvePoint PublicKeyFromPassPhrase(const char* szPassPhrase)
{
    InitFieldTables();
    return PointMultiply(PrivateKeyFromPassPhrase(szPassPhrase), GetCurveBasePoint());
}

bool SignMessageValue(const SWordNumber& e, const SWordNumber& x, SWordNumber& r, SWordNumber& s)
{
    InitFieldTables();
    const SWordNumber& n = GetCurveOrder();
    for (;;) {
        SWordNumber k;
        if (!DrawSecretNumber(n, k))
            return false;
        const SCurvePoint q = PointMultiply(k, GetCurveBasePoint());
        const SWordNumber candidate = NumberModulo(NumberAdd(PackFieldElement(q.x), e), n);
        // r = 0 would leave s without the key (about one in 2^241): new k.
        if (NumberIsZero(candidate))
            continue;
        const SWordNumber t = NumberModMultiply(x, candidate, n);
        SWordNumber value = k;
        // Numbers are unsigned, so n is added before a subtraction that would go below zero. With
        // n = 11, k = 3 and t = 5, s is 3 + 11 - 5 = 9. As k and t are both below n, so is s.
        if (NumberCompare(t, value) > 0)
            value = NumberAdd(value, n);
        r = candidate;
        s = NumberSubtract(value, t);
        Wipe(k);
        Wipe(value);
        return true;
    }
}

bool VerifyMessageValue(const SWordNumber& e, const SWordNumber& r, const SWordNumber& s, const SCurvePoint& publicKey)
{
    InitFieldTables();
    const SWordNumber& n = GetCurveOrder();
    if (NumberCompare(r, n) >= 0 || NumberCompare(s, n) >= 0)
        return false;
    // With publicKey = x * G this is (k - x * r) * G + r * x * G, in which the key cancels and k *
    // G remains.
    const SCurvePoint point = PointAdd(PointMultiply(s, GetCurveBasePoint()), PointMultiply(r, publicKey));
    const SWordNumber v = NumberModulo(PackFieldElement(point.x), n);
    SWordNumber u = r;
    // The same step as in signing: r - v modulo n without going below zero, relying on r and v
    // both being below n.
    if (NumberCompare(v, u) > 0)
        u = NumberAdd(u, n);
    u = NumberSubtract(u, v);
    return NumberCompare(u, NumberModulo(e, n)) == 0;
}

std::string SignatureToText(const SWordNumber& r, const SWordNumber& s)
{
    return NumberToHex(r) + ":" + NumberToHex(s);
}

bool SignatureFromText(const std::string& text, SWordNumber& r, SWordNumber& s)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    // Parsed into locals first, so r and s keep their old values when either half is refused.
    SWordNumber newR, newS;
    if (!NumberFromHex(text.data(), colon, newR) || !NumberFromHex(text.data() + colon + 1, text.size() - colon - 1, newS))
        return false;
    NumberNormalise(newR);
    NumberNormalise(newS);
    const SWordNumber& n = GetCurveOrder();
    if (NumberCompare(newR, n) >= 0 || NumberCompare(newS, n) >= 0)
        return false;
    r = newR;
    s = newS;
    return true;
}
