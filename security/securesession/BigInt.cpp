/*
 * Does signed decimal arithmetic by the schoolbook methods, with one digit in each byte. The
 * public operators settle signs and simple cases, then leave the digit work to helpers that look
 * at magnitudes alone. What the helpers produce goes through Normalise, which strips leading zeros
 * and makes zero positive; comparison, the zero test and the division estimate rely on that form.
 * A digit array and its capacity must change together, since the capacity is needed again to free
 * the array.
 */
#include "security/securesession/BigInt.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/TraceScope.h"
#include "security/FatalSecurityError.h"

namespace {

// Digits of the largest unsigned 32-bit value: the leading digits that the
// quotient estimate reads as one number stay below this many.
constexpr uint32_t kMaxUInt32Digits = 10;
// More digits than any number this program handles could need; keeps the
// capacity arithmetic inside 32 bits.
constexpr uint32_t kMaxDigitCount = 0x40000000u;

bool IsDigitChar(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Zero counts as one digit, which is also how BigInt stores it.
uint32_t DecimalDigitsOf(uint32_t value)
{
    uint32_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

} // namespace

const BigInt BigInt::Zero;
const BigInt BigInt::One(1u);
const BigInt BigInt::MaxUInt32(4294967295u);

// Leaves spare room so that a number can grow without a new array. 319 digits give 510 + 1 = 511
// bytes, which fits a 512-byte inline block; 320 give 513, which does not. The product is formed
// in 64 bits because the largest accepted count times 8 passes 32 bits.
uint32_t BigInt::StandardCapacity(uint32_t digits)
{
    if (digits == 0 || digits > kMaxDigitCount)
        FatalSecurityError("Error BIGINT01: BigInt creation error (out of memory?).");
    // The integer part of digits * 1.6 + 1.
    return static_cast<uint32_t>(uint64_t{digits} * 8 / 5 + 1);
}

// The caller stores the pointer and the capacity itself, so the current array stays in place. The
// zero fill matters: multiplication and the quotient in DivideMagnitudes add to digits they have
// not written before.
uint8_t* BigInt::AllocateDigits(uint32_t capacity, const char* szError)
{
    uint8_t* pDigits = nullptr;
    try {
        pDigits = Allocator(&m_store).allocate(capacity);
    } catch (const std::bad_alloc&) {
        FatalSecurityError(szError);
    }
    std::memset(pDigits, 0, capacity);
    return pDigits;
}

// The capacity must still be the one the array was allocated with. Both fields are reset, so a
// second call does nothing.
void BigInt::FreeDigits()
{
    if (m_pDigits != nullptr)
        Allocator(&m_store).deallocate(m_pDigits, m_uCapacity);
    m_pDigits = nullptr;
    m_uCapacity = 0;
}

BigInt::BigInt()
{
    m_pDigits = AllocateDigits(10, "Error BIGINT02: BigInt creation error (out of memory?).");
    m_uCapacity = 10;
}

BigInt::BigInt(SCapacityTag, uint32_t capacity, const char* szError)
{
    m_pDigits = AllocateDigits(capacity, szError);
    m_uCapacity = capacity;
}

BigInt::BigInt(const char* szText)
{
    // Replaced first because strlen must not be given a null pointer.
    const char* pText = szText != nullptr ? szText : "";
    SetFromText(pText, std::strlen(pText), "Error BIGINT05: BigInt creation error (out of memory?).");
}

BigInt::BigInt(const std::string& text)
{
    SetFromText(text.data(), text.size(), "Error BIGINT07: BigInt creation error (out of memory?).");
}

// Digits are split off from the low end, which is the storage order: 305 is stored as 5, 0, 3.
BigInt::BigInt(uint32_t value)
{
    const uint32_t digits = DecimalDigitsOf(value);
    m_uCapacity = StandardCapacity(digits);
    m_pDigits = AllocateDigits(m_uCapacity, "Error BIGINT06: BigInt creation error (out of memory?).");
    m_uDigitCount = digits;
    for (uint32_t i = 0; i < digits; ++i) {
        m_pDigits[i] = static_cast<uint8_t>(value % 10);
        value /= 10;
    }
}

BigInt::BigInt(const BigInt& other) : m_uDigitCount(other.m_uDigitCount), m_bPositive(other.m_bPositive)
{
    const uint64_t digits = other.m_uDigitCount;
    uint32_t capacity = other.m_uCapacity;
    // The other's capacity is taken over only if it is neither tight nor wasteful. For 100 digits,
    // 103 to 400 are kept and anything else becomes 161. The 64-bit digit count keeps 4 * digits
    // from wrapping.
    if (digits + 2 >= capacity || capacity > 4 * digits)
        capacity = StandardCapacity(other.m_uDigitCount);
    m_pDigits = AllocateDigits(capacity, "Error BIGINT08: BigInt creation error (out of memory?).");
    m_uCapacity = capacity;
    std::memcpy(m_pDigits, other.m_pDigits, other.m_uDigitCount);
}

BigInt& BigInt::operator=(const BigInt& other)
{
    if (this == &other)
        return *this;
    const uint64_t digits = other.m_uDigitCount;
    // The present array is reused when it has at least two digits to spare and is at most four
    // times the digit count; for 100 digits that means 102 to 400.
    if (m_uCapacity < digits + 2 || m_uCapacity > 4 * digits) {
        // The new array first: on failure the number keeps its old one.
        const uint32_t capacity = StandardCapacity(other.m_uDigitCount);
        uint8_t* pDigits = AllocateDigits(capacity, "Error BIGINT09: BigInt assignment error (out of memory?).");
        FreeDigits();
        m_pDigits = pDigits;
        m_uCapacity = capacity;
    } else {
        // Clears the old digits, which could otherwise remain above a shorter new value.
        std::memset(m_pDigits, 0, m_uCapacity);
    }
    std::memcpy(m_pDigits, other.m_pDigits, other.m_uDigitCount);
    m_uDigitCount = other.m_uDigitCount;
    m_bPositive = other.m_bPositive;
    return *this;
}

BigInt::~BigInt()
{
    FreeDigits();
}

// For constructors only: it overwrites the array pointer without freeing anything. Text such as
// "-007" is read as sign, skipped zeros and the single digit 7, giving -7, while "-0" becomes
// plain zero.
void BigInt::SetFromText(const char* pText, size_t length, const char* szError)
{
    if (length == 0)
        FatalSecurityError("Error BIGINT03: Input string empty.");
    size_t start = 0;
    bool bPositive = true;
    if (pText[0] == '+' || pText[0] == '-') {
        bPositive = pText[0] == '+';
        start = 1;
    }
    while (start < length && pText[start] == '0')
        ++start;
    for (size_t i = start; i < length; ++i) {
        if (!IsDigitChar(pText[i]))
            FatalSecurityError("Error BIGINT04: Input string contains characters other than digits.");
    }
    const size_t count = length - start;
    if (count > kMaxDigitCount)
        FatalSecurityError(szError);
    // When only zeros were given, the value still needs one digit, and the zero-filled array
    // supplies it.
    const uint32_t digits = count == 0 ? 1 : static_cast<uint32_t>(count);
    m_uCapacity = StandardCapacity(digits);
    m_pDigits = AllocateDigits(m_uCapacity, szError);
    m_uDigitCount = digits;
    for (size_t i = 0; i < count; ++i)
        m_pDigits[i] = static_cast<uint8_t>(pText[length - 1 - i] - '0');
    m_bPositive = count == 0 ? true : bPositive;
}

// Restores the stored form after digit work: no leading zeros, at least one digit, and no negative
// zero. Digits 5, 0, 0 with a count of 3 become a count of 1. Set the sign before calling this, or
// a zero result could stay negative.
void BigInt::Normalise()
{
    while (m_uDigitCount > 1 && m_pDigits[m_uDigitCount - 1] == 0)
        --m_uDigitCount;
    if (IsZero())
        m_bPositive = true;
}

// Finds out by address: the digits are inline exactly when the pointer equals the start of one of
// the slots.
bool BigInt::IsStoredInline() const
{
    for (const auto& slot : m_store.slots) {
        if (m_pDigits == slot)
            return true;
    }
    return false;
}

std::string BigInt::ToString() const
{
    std::string text;
    text.reserve(m_uDigitCount + 1);
    if (!m_bPositive)
        text.push_back('-');
    for (uint32_t i = m_uDigitCount; i > 0; --i)
        text.push_back(static_cast<char>('0' + m_pDigits[i - 1]));
    return text;
}

uint8_t BigInt::GetDigit(uint32_t index) const
{
    if (index >= m_uDigitCount)
        FatalSecurityError("Error BIGINT15: Index out of range.");
    return m_pDigits[index];
}

// More digits means a larger number only because neither side has leading zeros. With equal
// counts, the first difference from the top decides.
int BigInt::CompareMagnitudes(const BigInt& a, const BigInt& b)
{
    if (a.m_uDigitCount != b.m_uDigitCount)
        return a.m_uDigitCount < b.m_uDigitCount ? -1 : 1;
    for (uint32_t i = a.m_uDigitCount; i > 0; --i) {
        if (a.m_pDigits[i - 1] != b.m_pDigits[i - 1])
            return a.m_pDigits[i - 1] < b.m_pDigits[i - 1] ? -1 : 1;
    }
    return 0;
}

// Differing signs settle it at once, which is right for zero too because zero is kept positive.
// For two negatives the magnitude order is reversed: -7 is below -3.
int BigInt::Compare(const BigInt& other) const
{
    if (m_bPositive != other.m_bPositive)
        return m_bPositive ? 1 : -1;
    const int magnitude = CompareMagnitudes(*this, other);
    return m_bPositive ? magnitude : -magnitude;
}

BigInt BigInt::operator-() const
{
    BigInt result(*this);
    // Zero is left alone, since a negative zero would compare as unequal to zero.
    if (!result.IsZero())
        result.m_bPositive = !m_bPositive;
    return result;
}

BigInt BigInt::Abs() const
{
    BigInt result(*this);
    result.m_bPositive = true;
    return result;
}

// Ignores both signs and returns a positive sum; the caller sets the sign. One extra place takes
// the last carry, as in 95 + 7 = 102, and Normalise drops it when it is zero.
BigInt BigInt::AddMagnitudes(const BigInt& a, const BigInt& b)
{
    const uint32_t longest = a.m_uDigitCount > b.m_uDigitCount ? a.m_uDigitCount : b.m_uDigitCount;
    BigInt result(SCapacityTag{}, StandardCapacity(longest + 1), "Error BIGINT01: BigInt creation error (out of memory?).");
    uint32_t carry = 0;
    for (uint32_t i = 0; i < longest; ++i) {
        const uint32_t sum = carry + (i < a.m_uDigitCount ? a.m_pDigits[i] : 0) + (i < b.m_uDigitCount ? b.m_pDigits[i] : 0);
        result.m_pDigits[i] = static_cast<uint8_t>(sum % 10);
        carry = sum / 10;
    }
    result.m_pDigits[longest] = static_cast<uint8_t>(carry);
    result.m_uDigitCount = longest + 1;
    result.Normalise();
    return result;
}

// The first argument must have the larger or equal magnitude, or the final borrow would be lost. A
// digit that falls below zero gets 10 added and borrows from the next: for 52 - 7, 2 - 7 = -5
// becomes 5, and 5 - 1 leaves 4.
BigInt BigInt::SubtractMagnitudes(const BigInt& a, const BigInt& b)
{
    BigInt result(SCapacityTag{}, StandardCapacity(a.m_uDigitCount), "Error BIGINT01: BigInt creation error (out of memory?).");
    int borrow = 0;
    for (uint32_t i = 0; i < a.m_uDigitCount; ++i) {
        int digit = a.m_pDigits[i] - borrow - (i < b.m_uDigitCount ? b.m_pDigits[i] : 0);
        borrow = digit < 0 ? 1 : 0;
        if (digit < 0)
            digit += 10;
        result.m_pDigits[i] = static_cast<uint8_t>(digit);
    }
    result.m_uDigitCount = a.m_uDigitCount;
    result.Normalise();
    return result;
}

// The second Normalise runs after the sign is copied, because -5 + 5 would otherwise end as a
// negative zero.
BigInt operator+(const BigInt& a, const BigInt& b)
{
    if (a.m_bPositive == b.m_bPositive) {
        BigInt result = BigInt::AddMagnitudes(a, b);
        result.m_bPositive = a.m_bPositive;
        result.Normalise();
        return result;
    }
    // Different signs: the larger magnitude decides the sign.
    if (BigInt::CompareMagnitudes(a, b) >= 0) {
        BigInt result = BigInt::SubtractMagnitudes(a, b);
        result.m_bPositive = a.m_bPositive;
        result.Normalise();
        return result;
    }
    BigInt result = BigInt::SubtractMagnitudes(b, a);
    result.m_bPositive = b.m_bPositive;
    result.Normalise();
    return result;
}

// With different signs the magnitudes add up and the sign of a holds: -3 - 4 = -7. With equal
// signs the smaller magnitude is taken from the larger, and the sign flips if b was the larger: 3
// - 5 gives 2, then -2.
BigInt operator-(const BigInt& a, const BigInt& b)
{
    if (a.m_bPositive != b.m_bPositive) {
        BigInt result = BigInt::AddMagnitudes(a, b);
        result.m_bPositive = a.m_bPositive;
        result.Normalise();
        return result;
    }
    const int magnitude = BigInt::CompareMagnitudes(a, b);
    if (magnitude == 0)
        return BigInt();
    if (magnitude > 0) {
        BigInt result = BigInt::SubtractMagnitudes(a, b);
        result.m_bPositive = a.m_bPositive;
        result.Normalise();
        return result;
    }
    BigInt result = BigInt::SubtractMagnitudes(b, a);
    result.m_bPositive = !a.m_bPositive;
    result.Normalise();
    return result;
}

// Adds one row for each digit of a straight into the result. For 12 * 34, the row for 2 leaves 68,
// and the row for 1, one place up, turns it into 408. The product has at most as many digits as
// both factors together.
BigInt operator*(const BigInt& a, const BigInt& b)
{
    CTraceScope scope("BI::Mul");
    if (a.IsZero() || b.IsZero())
        return BigInt();
    const uint64_t places = uint64_t{a.m_uDigitCount} + b.m_uDigitCount;
    if (places > kMaxDigitCount)
        FatalSecurityError("Error BIGINT01: BigInt creation error (out of memory?).");
    BigInt result(BigInt::SCapacityTag{}, BigInt::StandardCapacity(static_cast<uint32_t>(places)),
                  "Error BIGINT01: BigInt creation error (out of memory?).");
    uint8_t* r = result.m_pDigits;
    for (uint32_t i = 0; i < a.m_uDigitCount; ++i) {
        const uint32_t ai = a.m_pDigits[i];
        uint32_t carry = 0;
        for (uint32_t j = 0; j < b.m_uDigitCount; ++j) {
            const uint32_t t = carry + b.m_pDigits[j] * ai + r[i + j];  // at most 99
            r[i + j] = static_cast<uint8_t>(t % 10);
            carry = t / 10;
        }
        // No earlier row has reached this place, so it is still 0 and takes the carry, at most 9,
        // without overflow.
        r[i + b.m_uDigitCount] = static_cast<uint8_t>(r[i + b.m_uDigitCount] + carry);
    }
    result.m_uDigitCount = static_cast<uint32_t>(places);
    result.m_bPositive = a.m_bPositive == b.m_bPositive;
    result.Normalise();
    return result;
}

namespace {

// The number read from the count leading digits of a magnitude (count <= 9).
uint32_t LeadingDigits(const uint8_t* pDigits, uint32_t digitCount, uint32_t count)
{
    // Nine digits give at most 999999999, which fits in 32 bits. The count must not exceed
    // digitCount.
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i)
        value = value * 10 + pDigits[digitCount - 1 - i];
    return value;
}

} // namespace

// Long division that takes off many quotient digits in each pass. The divisor must not be zero,
// and both numbers must be normalised, so that the leading digits used as a divisor are never 0.
// Signs are left to the callers, and either output pointer may be null. Results are assigned only
// at the end, from local numbers.
void BigInt::DivideMagnitudes(const BigInt& dividend, const BigInt& divisor, BigInt* pQuotient, BigInt* pRemainder)
{
    // Estimates work on leading digits read as 32-bit numbers: at most nine
    // of them, one fewer than the digits of the largest such number.
    static_assert(kMaxUInt32Digits == 10, "estimate width");
    const uint32_t nd = divisor.m_uDigitCount;
    const uint8_t* d = divisor.m_pDigits;

    BigInt rest(dividend);
    rest.m_bPositive = true;
    const uint32_t quotientPlaces =
        dividend.m_uDigitCount >= nd ? dividend.m_uDigitCount - nd + 2 : 2;
    BigInt quotient(SCapacityTag{}, StandardCapacity(quotientPlaces), "Error BIGINT01: BigInt creation error (out of memory?).");
    // The estimate q has at most nine digits, so a product has at most nd + 9.
    BigInt product(SCapacityTag{}, StandardCapacity(nd + kMaxUInt32Digits), "Error BIGINT01: BigInt creation error (out of memory?).");

    // Before each pass, dividend = quotient * divisor + rest. Each pass moves at least one
    // multiple of the divisor from the rest to the quotient, so the loop ends with a rest below
    // the divisor.
    while (CompareMagnitudes(rest, divisor) >= 0) {
        const uint32_t nr = rest.m_uDigitCount;
        const uint32_t lead = nr - nd;
        uint32_t q;
        uint32_t shift = 0;
        // Both readings drop the same number of low digits, so no shift is needed. Below nine
        // digits nothing is dropped and the estimate is exact: 12345 / 67 gives 184 at once and
        // leaves 17.
        if (lead <= 8) {
            const uint32_t restDigits = nr < 9 ? nr : 9;
            q = LeadingDigits(rest.m_pDigits, nr, restDigits) / LeadingDigits(d, nd, restDigits - lead);
        } else {
            // The quotient is too long for one estimate, so q supplies its top digits and the
            // shift the remaining places. For 100000000000 / 99, lead is 10 and q = 100000000 / 99
            // = 1010101, seven digits, so shift is 3. That pass takes off 99 * 1010101000 and
            // leaves 1000; the next finds 10 and leaves 10, for a quotient of 1010101010.
            q = LeadingDigits(rest.m_pDigits, nr, 9) / LeadingDigits(d, nd, nd < 8 ? nd : 8);
            shift = lead - DecimalDigitsOf(q);
        }

        // Lower the estimate until q * divisor fits into the rest; it never
        // reaches 0 since the divisor itself fits.
        for (;;) {
            uint64_t carry = 0;
            uint32_t places = 0;
            for (uint32_t i = 0; i < nd; ++i) {
                // Needs 64 bits: 9 * 999999999 is already past the 32-bit range.
                const uint64_t t = uint64_t{d[i]} * q + carry;
                product.m_pDigits[places++] = static_cast<uint8_t>(t % 10);
                carry = t / 10;
            }
            while (carry > 0) {
                product.m_pDigits[places++] = static_cast<uint8_t>(carry % 10);
                carry /= 10;
            }
            product.m_uDigitCount = places;
            product.Normalise();

            // Compare product * 10^shift with the rest.
            int order = 0;
            const uint64_t shiftedCount = uint64_t{product.m_uDigitCount} + shift;
            // Neither side has leading zeros, so different lengths decide without looking at
            // digits.
            if (shiftedCount != nr) {
                order = shiftedCount < nr ? -1 : 1;
            } else {
                for (uint32_t i = nr; i > 0 && order == 0; --i) {
                    const uint32_t at = i - 1;
                    const uint8_t pd = at >= shift ? product.m_pDigits[at - shift] : 0;
                    if (pd != rest.m_pDigits[at])
                        order = pd < rest.m_pDigits[at] ? -1 : 1;
                }
            }
            if (order <= 0)
                break;
            // Dropping the divisor's low digits can make the estimate too high. For 100000000000 /
            // 1999, q starts as 100000000 / 1; the product is too large, so q falls to 10000000,
            // which fits. Going too low is harmless, since later passes collect what is left.
            if (shift > 0)
                --shift;
            else if (q >= 10)
                q /= 10;
            else
                --q;
        }

        // rest -= product * 10^shift
        int borrow = 0;
        for (uint32_t i = shift; i < nr; ++i) {
            const uint32_t at = i - shift;
            int digit = rest.m_pDigits[i] - borrow - (at < product.m_uDigitCount ? product.m_pDigits[at] : 0);
            borrow = digit < 0 ? 1 : 0;
            if (digit < 0)
                digit += 10;
            rest.m_pDigits[i] = static_cast<uint8_t>(digit);
            // With the product used up and nothing borrowed, the higher digits stay as they are.
            if (borrow == 0 && at + 1 >= product.m_uDigitCount)
                break;
        }
        rest.Normalise();

        // quotient += q * 10^shift; the sum never passes the final quotient,
        // which fits in quotientPlaces - 1 digits.
        uint32_t carry = 0;
        uint32_t at = shift;
        // Passes can add to the same quotient places, so the digits of q are added with a carry
        // instead of being stored.
        while (q > 0 || carry > 0) {
            if (at >= quotient.m_uCapacity)
                FatalSecurityError("Error BIGINT01: BigInt creation error (out of memory?).");
            const uint32_t sum = quotient.m_pDigits[at] + q % 10 + carry;
            q /= 10;
            quotient.m_pDigits[at] = static_cast<uint8_t>(sum % 10);
            carry = sum / 10;
            ++at;
        }
        if (at > quotient.m_uDigitCount)
            quotient.m_uDigitCount = at;
    }
    quotient.Normalise();
    if (pQuotient != nullptr)
        *pQuotient = quotient;
    if (pRemainder != nullptr)
        *pRemainder = rest;
}

// Works on magnitudes and sets the sign afterwards, which truncates toward zero: -7 / 2 gives 3,
// then -3. A dividend smaller than the divisor gives 0 without any division.
BigInt operator/(const BigInt& a, const BigInt& b)
{
    CTraceScope scope("BI::Div");
    if (b.IsZero())
        FatalSecurityError("Error BIGINT11: Attempt to divide by zero.");
    if (a.IsZero())
        return BigInt();
    const int magnitude = BigInt::CompareMagnitudes(a, b);
    if (magnitude < 0)
        return BigInt();
    if (magnitude == 0)
        return a.m_bPositive == b.m_bPositive ? BigInt::One : -BigInt::One;
    BigInt quotient;
    BigInt::DivideMagnitudes(a, b, &quotient, nullptr);
    quotient.m_bPositive = a.m_bPositive == b.m_bPositive;
    quotient.Normalise();
    return quotient;
}

// The sign of the divisor plays no part: -7 % 3 and -7 % -3 both give -1. A dividend of smaller
// magnitude, zero included, is returned as it is.
BigInt operator%(const BigInt& a, const BigInt& b)
{
    CTraceScope scope("BI::Mod");
    if (b.IsZero())
        FatalSecurityError("Error BIGINT12: Attempt to divide by zero.");
    const int magnitude = BigInt::CompareMagnitudes(a, b);
    if (magnitude < 0)
        return a;
    if (magnitude == 0)
        return BigInt();
    BigInt remainder;
    BigInt::DivideMagnitudes(a, b, nullptr, &remainder);
    remainder.m_bPositive = a.m_bPositive;
    remainder.Normalise();
    return remainder;
}

// The sum is complete before the assignment starts, so a number may be added to itself. The other
// compound operators work the same way.
BigInt& BigInt::operator+=(const BigInt& other)
{
    return *this = *this + other;
}

BigInt& BigInt::operator-=(const BigInt& other)
{
    return *this = *this - other;
}

BigInt& BigInt::operator*=(const BigInt& other)
{
    return *this = *this * other;
}

BigInt& BigInt::operator/=(const BigInt& other)
{
    return *this = *this / other;
}

BigInt& BigInt::operator%=(const BigInt& other)
{
    return *this = *this % other;
}

// Goes through signed subtraction, so zero becomes -1.
BigInt& BigInt::operator--()
{
    return *this = *this - One;
}

// The low places come from the zero-filled array, and the digits are copied above them: 42 shifted
// by 3 is stored as 0, 0, 0, 2, 4. Zero is returned unchanged, because added places would give it
// leading zeros.
BigInt BigInt::ShiftLeft(uint32_t digits) const
{
    if (IsZero() || digits == 0)
        return *this;
    const uint64_t places = uint64_t{m_uDigitCount} + digits;
    if (places + 2 > kMaxDigitCount)
        FatalSecurityError("Error BIGINT01: BigInt creation error (out of memory?).");
    uint32_t capacity = StandardCapacity(static_cast<uint32_t>(places));
    if (capacity < places + 2)
        capacity = static_cast<uint32_t>(places + 2);
    BigInt result(SCapacityTag{}, capacity, "Error BIGINT01: BigInt creation error (out of memory?).");
    std::memcpy(result.m_pDigits + digits, m_pDigits, m_uDigitCount);
    result.m_uDigitCount = static_cast<uint32_t>(places);
    result.m_bPositive = m_bPositive;
    return result;
}

// Checks every character before building the number, since the constructor treats bad text as
// fatal. Leading zeros count toward maxDigits, so "007" is refused when the limit is 2.
bool TryParseDecimal(const char* pText, size_t length, size_t maxDigits, BigInt& value)
{
    if (pText == nullptr || length == 0 || length > maxDigits)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (!IsDigitChar(pText[i]))
            return false;
    }
    // Built with an explicit length, so the text needs no terminating zero.
    value = BigInt(std::string(pText, length));
    return true;
}
