/*
 * Implements GF(2^255) as polynomials in X of degree below 17 with coefficients in GF(2^15).
 * Coefficient products and quotients go through log and antilog tables, which InitFieldTables must
 * build first; until then they come out as 0. Multiplying, squaring and inverting fold high
 * degrees back with Reduce, and FieldNormalise trims leading zeros, so that count is the degree
 * plus one and zero has count 0.
 */
#include "security/signature/FieldElement.h"

#include <mutex>
#include <utility>

namespace {

constexpr uint32_t kSmallFieldOrder = 32767;  // nonzero elements of GF(2^15)
constexpr uint16_t kSmallFieldReduction = 0x8003;  // t^15 + t + 1
constexpr uint16_t kMissingLogarithm = 0x7FFF;

uint16_t g_antilog[32768];
uint16_t g_log[32768];
std::once_flag g_tablesOnce;

void BuildTables()
{
    uint32_t value = 1;
    for (uint32_t i = 0; i < kSmallFieldOrder; ++i) {
        g_antilog[i] = static_cast<uint16_t>(value);
        value <<= 1;
        // Bit 15 stands for t^15, which equals t + 1, so the XOR clears it and adds 3. From 0x4000
        // the shift gives 0x8000 and the XOR 0x0003, making g_antilog[15] 3.
        if (value & 0x8000)
            value ^= kSmallFieldReduction;
    }
    g_antilog[kSmallFieldOrder] = 1;
    g_log[0] = kMissingLogarithm;
    for (uint32_t i = 0; i < kSmallFieldOrder; ++i)
        g_log[g_antilog[i]] = static_cast<uint16_t>(i);
}

// Folds degrees 17 and above back: X^17 = X^3 + 1.
void Reduce(SFieldElement& a)
{
    // The order must be downwards, because a fold can land at degree 17 or above: degree 32 goes
    // to 15 and 18, and 18 then goes to 1 and 4.
    for (int degree = a.count - 1; degree >= kFieldDegree; --degree) {
        const uint16_t c = a.coefficients[degree];
        if (c == 0)
            continue;
        a.coefficients[degree] = 0;
        a.coefficients[degree - 17] ^= c;
        a.coefficients[degree - 14] ^= c;
    }
    if (a.count > kFieldDegree)
        a.count = kFieldDegree;
    FieldNormalise(a);
}

int Degree(const SFieldElement& a)
{
    return a.count - 1;
}

// a += c * X^shift * b over the polynomial ring (no reduction).
void AddScaledShifted(SFieldElement& a, uint16_t c, int shift, const SFieldElement& b)
{
    for (int i = 0; i < b.count && i + shift < kFieldStorage; ++i)
        a.coefficients[i + shift] ^= SmallFieldMultiply(c, b.coefficients[i]);
    const int top = b.count + shift < kFieldStorage ? b.count + shift : kFieldStorage;
    if (top > a.count)
        a.count = top;
    // When c is the ratio of the leading coefficients the top terms cancel, and this trim lowers
    // the degree, which the loop in FieldInvert needs in order to end.
    FieldNormalise(a);
}

} // namespace

void InitFieldTables()
{
    std::call_once(g_tablesOnce, BuildTables);
}

uint16_t SmallFieldMultiply(uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
        return 0;
    // Logarithms add modulo 32767: 2 times 0x4000 has logs 1 + 14 = 15, giving 3. Both operands
    // must be below 32768 to index the tables.
    return g_antilog[(uint32_t{g_log[a]} + g_log[b]) % kSmallFieldOrder];
}

uint16_t SmallFieldDivide(uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
        return 0;
    // Adding the order first keeps the unsigned difference from wrapping when b has the larger
    // logarithm.
    return g_antilog[(kSmallFieldOrder + g_log[a] - g_log[b]) % kSmallFieldOrder];
}

SFieldElement FieldFromConstant(uint16_t value)
{
    SFieldElement a;
    a.coefficients[0] = value;
    a.count = value != 0 ? 1 : 0;
    return a;
}

void FieldNormalise(SFieldElement& a)
{
    // The clamp comes first so that the loop below cannot read past the array.
    if (a.count > kFieldStorage)
        a.count = kFieldStorage;
    while (a.count > 0 && a.coefficients[a.count - 1] == 0)
        --a.count;
}

bool FieldIsZero(const SFieldElement& a)
{
    for (int i = 0; i < a.count; ++i) {
        if (a.coefficients[i] != 0)
            return false;
    }
    return true;
}

bool FieldIsEqual(const SFieldElement& a, const SFieldElement& b)
{
    const int n = a.count > b.count ? a.count : b.count;
    for (int i = 0; i < n; ++i) {
        const uint16_t ca = i < a.count ? a.coefficients[i] : 0;
        const uint16_t cb = i < b.count ? b.coefficients[i] : 0;
        if (ca != cb)
            return false;
    }
    return true;
}

SFieldElement FieldAdd(const SFieldElement& a, const SFieldElement& b)
{
    SFieldElement r;
    r.count = a.count > b.count ? a.count : b.count;
    for (int i = 0; i < r.count; ++i)
        r.coefficients[i] = static_cast<uint16_t>((i < a.count ? a.coefficients[i] : 0) ^ (i < b.count ? b.coefficients[i] : 0));
    FieldNormalise(r);
    return r;
}

SFieldElement FieldMultiply(const SFieldElement& a, const SFieldElement& b)
{
    SFieldElement r;
    if (a.count == 0 || b.count == 0)
        return r;
    for (int i = 0; i < a.count && i < kFieldDegree; ++i) {
        if (a.coefficients[i] == 0)
            continue;
        for (int j = 0; j < b.count && j < kFieldDegree; ++j)
            r.coefficients[i + j] ^= SmallFieldMultiply(a.coefficients[i], b.coefficients[j]);
    }
    const int na = a.count < kFieldDegree ? a.count : kFieldDegree;
    const int nb = b.count < kFieldDegree ? b.count : kFieldDegree;
    r.count = na + nb - 1;
    Reduce(r);
    return r;
}

SFieldElement FieldSquare(const SFieldElement& a)
{
    SFieldElement r;
    if (a.count == 0)
        return r;
    const int n = a.count < kFieldDegree ? a.count : kFieldDegree;
    // Cross terms occur twice and cancel under XOR, so only the squared coefficients remain, at
    // doubled degrees.
    for (int i = 0; i < n; ++i)
        r.coefficients[2 * i] = SmallFieldMultiply(a.coefficients[i], a.coefficients[i]);
    r.count = 2 * n - 1;
    Reduce(r);
    return r;
}

SFieldElement FieldInvert(const SFieldElement& a)
{
    SFieldElement u = a;
    FieldNormalise(u);
    // Zero has no inverse and comes back as zero, so a caller that divides must rule it out
    // beforehand.
    if (u.count == 0)
        return u;
    // Extended Euclid against the field polynomial X^17 + X^3 + 1, keeping
    // g1 * a = u and g2 * a = v (mod the polynomial).
    SFieldElement v;
    v.coefficients[0] = 1;
    v.coefficients[3] = 1;
    v.coefficients[17] = 1;
    v.count = 18;
    SFieldElement g1 = FieldFromConstant(1);
    SFieldElement g2;
    // Each round cancels the leading term of u. For a = X, the swap and a shift of 16 leave u =
    // X^3 + 1 and g1 = X^16; a shift of 2 then leaves u = 1 and g1 = X^16 + X^2, the inverse. The
    // field polynomial is irreducible, so u reaches a nonzero constant and not zero.
    while (Degree(u) > 0) {
        int shift = Degree(u) - Degree(v);
        if (shift < 0) {
            std::swap(u, v);
            std::swap(g1, g2);
            shift = -shift;
        }
        const uint16_t c = SmallFieldDivide(u.coefficients[u.count - 1], v.coefficients[v.count - 1]);
        AddScaledShifted(u, c, shift, v);
        AddScaledShifted(g1, c, shift, g2);
    }
    // u is now a nonzero constant.
    const uint16_t scale = SmallFieldDivide(1, u.coefficients[0]);
    SFieldElement r;
    r.count = g1.count;
    for (int i = 0; i < g1.count; ++i)
        r.coefficients[i] = SmallFieldMultiply(g1.coefficients[i], scale);
    Reduce(r);
    return r;
}
