#pragma once
// A signed integer of any size kept as decimal digits, least significant
// first. Its values travel as decimal text, so conversion both ways is exact
// and cheap. Numbers of up to 319 digits live in two 512-byte blocks inside
// the object (two, so that a number can take its new array before it frees
// the old one); anything larger comes from the heap.
//
// Every error is fatal (FatalProgramError). Text from outside the program
// goes through TryParseDecimal first, which fails instead.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/InlineSlotsAllocator.h"

class BigInt {
public:
    static const BigInt Zero;
    static const BigInt One;
    static const BigInt MaxUInt32;  // 4294967295

    BigInt();
    // Optional "+" or "-", then decimal digits; leading zeros are skipped.
    explicit BigInt(const char* szText);
    explicit BigInt(const std::string& text);
    explicit BigInt(uint32_t value);
    BigInt(const BigInt& other);
    BigInt& operator=(const BigInt& other);
    ~BigInt();

    // Most significant digit first, "-" in front of a negative value.
    std::string ToString() const;
    // Counted from the least significant digit (index 0).
    uint8_t GetDigit(uint32_t index) const;
    uint32_t GetDigitCount() const { return m_uDigitCount; }
    // True for zero and positive values.
    bool IsPositive() const { return m_bPositive; }
    bool IsZero() const { return m_uDigitCount == 1 && m_pDigits[0] == 0; }
    uint32_t GetCapacity() const { return m_uCapacity; }
    bool IsStoredInline() const;

    // -1, 0 or 1 as this is below, equal to or above the other.
    int Compare(const BigInt& other) const;

    BigInt operator-() const;
    BigInt Abs() const;
    BigInt& operator+=(const BigInt& other);
    BigInt& operator-=(const BigInt& other);
    BigInt& operator*=(const BigInt& other);
    // Truncates toward zero.
    BigInt& operator/=(const BigInt& other);
    // Has the sign of the dividend.
    BigInt& operator%=(const BigInt& other);
    BigInt& operator--();
    // Times 10^digits.
    BigInt ShiftLeft(uint32_t digits) const;

    friend BigInt operator+(const BigInt& a, const BigInt& b);
    friend BigInt operator-(const BigInt& a, const BigInt& b);
    friend BigInt operator*(const BigInt& a, const BigInt& b);
    friend BigInt operator/(const BigInt& a, const BigInt& b);
    friend BigInt operator%(const BigInt& a, const BigInt& b);

private:
    static constexpr size_t kInlineBlockBytes = 512;
    using Allocator = TInlineSlotsAllocator<uint8_t, 2, kInlineBlockBytes>;

    struct SCapacityTag {};
    // Zero with room for the given number of digits.
    BigInt(SCapacityTag, uint32_t capacity, const char* szError);

    static uint32_t StandardCapacity(uint32_t digits);
    uint8_t* AllocateDigits(uint32_t capacity, const char* szError);
    void FreeDigits();
    void SetFromText(const char* pText, size_t length, const char* szError);
    void Normalise();
    static void DivideMagnitudes(const BigInt& dividend, const BigInt& divisor, BigInt* pQuotient, BigInt* pRemainder);
    static BigInt AddMagnitudes(const BigInt& a, const BigInt& b);
    // |a| - |b| for |a| >= |b|.
    static BigInt SubtractMagnitudes(const BigInt& a, const BigInt& b);
    static int CompareMagnitudes(const BigInt& a, const BigInt& b);

    uint8_t* m_pDigits = nullptr;
    uint32_t m_uDigitCount = 1;
    uint32_t m_uCapacity = 0;
    bool m_bPositive = true;
    Allocator::Store m_store;
};

inline bool operator==(const BigInt& a, const BigInt& b) { return a.Compare(b) == 0; }
inline bool operator!=(const BigInt& a, const BigInt& b) { return a.Compare(b) != 0; }
inline bool operator<(const BigInt& a, const BigInt& b) { return a.Compare(b) < 0; }
inline bool operator<=(const BigInt& a, const BigInt& b) { return a.Compare(b) <= 0; }
inline bool operator>(const BigInt& a, const BigInt& b) { return a.Compare(b) > 0; }
inline bool operator>=(const BigInt& a, const BigInt& b) { return a.Compare(b) >= 0; }

// For text from outside the program: exactly length characters, all decimal
// digits (no sign), 1 to maxDigits of them. False, with value unchanged, on
// anything else.
bool TryParseDecimal(const char* pText, size_t length, size_t maxDigits, BigInt& value);
