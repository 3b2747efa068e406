/*
 * Does signed big-number arithmetic on 16-bit digits kept in 32-bit words, so that sums and
 * carries fit without special care. Additions and subtractions of every kind come down to one
 * signed addition over magnitudes; products and shifts are worked out here too, while modular
 * powers are converted to OpenSSL numbers and back. Add, subtract, multiply and shift build their
 * result aside and swap it in, so the target may also be an operand. Numbers must be initialised
 * first, and storage is wiped before it is freed.
 */
#include "security/ciphers/IntegerLayer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/bn.h>

#include "core/TraceScope.h"
#include "security/FatalSecurityError.h"

namespace rsaint {
namespace {

// 2^26 limbs are 2^30 bits, far beyond any key; larger requests are treated
// as failed allocations rather than left to overflow the int sizes.
constexpr size_t kMaxLimbs = size_t{1} << 26;

// calloc may return null for zero bytes, so at least one element is requested and null can only
// mean failure.
void* AllocateZeroed(size_t count, size_t size)
{
    void* p = std::calloc(count == 0 ? 1 : count, size);
    if (p == nullptr)
        FatalSecurityError("Out of memory");
    return p;
}

void FreeWiped(void* p, size_t bytes)
{
    if (p != nullptr) {
        explicit_bzero(p, bytes);
        std::free(p);
    }
}

// Heap bytes for the conversions; may hold key material, so wiped on release.
class CWipedBytes {
public:
    explicit CWipedBytes(size_t size) : m_size(size), m_p(static_cast<uint8_t*>(AllocateZeroed(size, 1))) {}
    ~CWipedBytes() { FreeWiped(m_p, m_size); }
    // A copy would free the same bytes twice.
    CWipedBytes(const CWipedBytes&) = delete;
    CWipedBytes& operator=(const CWipedBytes&) = delete;
    uint8_t* Data() { return m_p; }

private:
    size_t m_size;
    uint8_t* m_p;
};

// The sign of the number sits in the size field, so the limb count is its absolute value.
size_t Used(mpz_srcptr a)
{
    return static_cast<size_t>(a->size < 0 ? -a->size : a->size);
}

bool IsNegative(mpz_srcptr a)
{
    return a->size < 0;
}

// Grows the storage to n limbs (at least 1), keeping the value.
void Reserve(mpz_ptr r, size_t n)
{
    if (n == 0)
        n = 1;
    if (n > kMaxLimbs)
        FatalSecurityError("Out of memory");
    if (r->limbs != nullptr && static_cast<size_t>(r->alloc) >= n)
        return;
    // A fresh block is used because realloc could move the limbs and leave the old ones unwiped.
    auto* pLimbs = static_cast<uint32_t*>(AllocateZeroed(n, sizeof(uint32_t)));
    if (r->limbs != nullptr) {
        std::memcpy(pLimbs, r->limbs, Used(r) * sizeof(uint32_t));
        FreeWiped(r->limbs, static_cast<size_t>(r->alloc) * sizeof(uint32_t));
    }
    r->limbs = pLimbs;
    r->alloc = static_cast<int>(n);
}

// Drops zero top limbs of the n limbs in use and sets the sign.
void Normalise(mpz_ptr r, size_t n, bool bNegative)
{
    // The other functions rely on a nonzero top limb. Zero always ends with size 0, so there is no
    // negative zero.
    while (n > 0 && r->limbs[n - 1] == 0)
        --n;
    r->size = n == 0 ? 0 : (bNegative ? -static_cast<int>(n) : static_cast<int>(n));
}

// A result built aside and then moved into r, so that r may alias an operand.
class CScratch {
public:
    explicit CScratch(size_t n) { m_value = {0, 0, nullptr}; Reserve(&m_value, n); }
    ~CScratch() { mpz_clear(&m_value); }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;
    uint32_t* Limbs() { return m_value.limbs; }
    void MoveTo(mpz_ptr r, size_t n, bool bNegative)
    {
        Normalise(&m_value, n, bNegative);
        // The scratch leaves with r's former limbs, and its destructor wipes and frees them.
        std::swap(*r, m_value);
    }

private:
    SInteger m_value;
};

int CompareMagnitudes(const uint32_t* a, size_t an, const uint32_t* b, size_t bn)
{
    // Comparing the counts first is valid only because neither number has zero top limbs.
    if (an != bn)
        return an < bn ? -1 : 1;
    for (size_t i = an; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// out = a + b over max(an, bn) + 1 limbs.
void AddMagnitudes(uint32_t* out, const uint32_t* a, size_t an, const uint32_t* b, size_t bn)
{
    const size_t n = an > bn ? an : bn;
    uint32_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        // The largest sum is 0xFFFF + 0xFFFF + 1 = 0x1FFFF, so the carry is at most 1.
        const uint32_t sum = (i < an ? a[i] : 0) + (i < bn ? b[i] : 0) + carry;
        out[i] = sum & 0xFFFF;
        carry = sum >> 16;
    }
    out[n] = carry;
}

// out = a - b over an limbs, for |a| >= |b|.
void SubtractMagnitudes(uint32_t* out, const uint32_t* a, size_t an, const uint32_t* b, size_t bn)
{
    uint32_t borrow = 0;
    for (size_t i = 0; i < an; ++i) {
        const uint32_t subtrahend = (i < bn ? b[i] : 0) + borrow;
        if (a[i] >= subtrahend) {
            out[i] = a[i] - subtrahend;
            borrow = 0;
        } else {
            // Borrows from the next limb: 0 - 1 gives 0xFFFF with borrow 1. No borrow is left
            // after the top limb, given |a| >= |b|.
            out[i] = a[i] + 0x10000 - subtrahend;
            borrow = 1;
        }
    }
}

// r = (±a) + (±b) for any signs.
void SignedAdd(mpz_ptr r, const uint32_t* a, size_t an, bool bANegative, const uint32_t* b, size_t bn,
               bool bBNegative)
{
    // Equal signs add the magnitudes and keep the sign. For 5 + (-7) the magnitudes give 7 - 5 =
    // 2, and the larger operand's sign makes it -2.
    if (bANegative == bBNegative) {
        const size_t n = (an > bn ? an : bn) + 1;
        CScratch result(n);
        AddMagnitudes(result.Limbs(), a, an, b, bn);
        result.MoveTo(r, n, bANegative);
        return;
    }
    // Mixed signs: subtract the smaller magnitude from the larger one.
    if (CompareMagnitudes(a, an, b, bn) >= 0) {
        CScratch result(an);
        SubtractMagnitudes(result.Limbs(), a, an, b, bn);
        result.MoveTo(r, an, bANegative);
    } else {
        CScratch result(bn);
        SubtractMagnitudes(result.Limbs(), b, bn, a, an);
        result.MoveTo(r, bn, bBNegative);
    }
}

// A 32-bit value as limbs on the stack, so the _ui functions need no temporary number.
struct SSmall {
    uint32_t limbs[2];
    size_t n;
};

SSmall SplitValue(uint32_t value)
{
    // 0x12345 becomes the limbs 0x2345 and 1; 5 keeps one limb and 0 keeps none.
    SSmall small{{value & 0xFFFF, value >> 16}, 2};
    while (small.n > 0 && small.limbs[small.n - 1] == 0)
        --small.n;
    return small;
}

void CheckSubtraction(bool bANegative, bool bBNegative)
{
    if (bANegative != bBNegative)
        FatalSecurityError("Mismatch signs");
    if (bANegative)
        FatalSecurityError("May not be negative");
}

// Writes each limb as two bytes, low byte first, which is the order BN_lebin2bn reads. The caller
// frees the result.
BIGNUM* ToBigNum(mpz_srcptr a)
{
    const size_t n = Used(a);
    CWipedBytes bytes(2 * n);
    for (size_t i = 0; i < n; ++i) {
        bytes.Data()[2 * i] = static_cast<uint8_t>(a->limbs[i]);
        bytes.Data()[2 * i + 1] = static_cast<uint8_t>(a->limbs[i] >> 8);
    }
    BIGNUM* pNumber = BN_lebin2bn(bytes.Data(), static_cast<int>(2 * n), nullptr);
    if (pNumber == nullptr)
        FatalSecurityError("Out of memory");
    BN_set_negative(pNumber, IsNegative(a) ? 1 : 0);
    return pNumber;
}

void FromBigNum(mpz_ptr r, const BIGNUM* pNumber)
{
    const size_t byteCount = static_cast<size_t>(BN_num_bytes(pNumber));
    CWipedBytes bytes(byteCount);
    if (byteCount > 0 && BN_bn2lebinpad(pNumber, bytes.Data(), static_cast<int>(byteCount)) < 0)
        FatalSecurityError("Out of memory");
    // An odd byte count still needs a limb for its last byte: 3 bytes make 2 limbs, the upper one
    // with a zero high half.
    const size_t n = (byteCount + 1) / 2;
    Reserve(r, n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t low = bytes.Data()[2 * i];
        const uint32_t high = 2 * i + 1 < byteCount ? bytes.Data()[2 * i + 1] : 0;
        r->limbs[i] = low | (high << 8);
    }
    Normalise(r, n, BN_is_negative(pNumber) != 0);
}

void PowerModulo(mpz_ptr r, mpz_srcptr b, mpz_srcptr e, mpz_srcptr m, bool bSecretExponent)
{
    if (IsNegative(e))
        FatalSecurityError("May not be negative");
    // This check also guarantees that limbs[0] exists for the parity test that follows.
    if (m->size == 0)
        FatalSecurityError("Division by zero");
    // The constant-time power uses Montgomery arithmetic, which works only for odd moduli.
    if (bSecretExponent && (m->limbs[0] & 1) == 0)
        FatalSecurityError("Modulus must be odd");

    BN_CTX* pContext = bSecretExponent ? BN_CTX_secure_new() : BN_CTX_new();
    BIGNUM* pBase = ToBigNum(b);
    BIGNUM* pExponent = ToBigNum(e);
    BIGNUM* pModulus = ToBigNum(m);
    BIGNUM* pResult = BN_new();
    if (pContext == nullptr || pResult == nullptr)
        FatalSecurityError("Out of memory");
    BN_set_negative(pModulus, 0);  // the modulus counts by its magnitude
    // Has to be set before BN_mod_exp, which chooses its constant-time path by this flag.
    if (bSecretExponent)
        BN_set_flags(pExponent, BN_FLG_CONSTTIME);
    if (BN_mod_exp(pResult, pBase, pExponent, pModulus, pContext) != 1)
        FatalSecurityError("Out of memory");
    // Brings a negative remainder into range: -2 modulo 7 becomes 5.
    if (BN_is_negative(pResult) && BN_add(pResult, pResult, pModulus) != 1)
        FatalSecurityError("Out of memory");
    // r is written only now, after all operands were converted, so it may be the same object as b,
    // e or m.
    FromBigNum(r, pResult);
    BN_clear_free(pResult);
    BN_clear_free(pModulus);
    BN_clear_free(pExponent);
    BN_clear_free(pBase);
    BN_CTX_free(pContext);
}

} // namespace

void mpz_init(mpz_ptr r)
{
    // The fields must be cleared before Reserve, which would otherwise take stray values for
    // existing storage.
    r->alloc = 0;
    r->size = 0;
    r->limbs = nullptr;
    Reserve(r, 1);
}

void mpz_clear(mpz_ptr r)
{
    // Wipes by the allocated size, not the used one, so limbs left over from a larger value go
    // too. A second clear finds null and does nothing.
    FreeWiped(r->limbs, static_cast<size_t>(r->alloc) * sizeof(uint32_t));
    r->limbs = nullptr;
    r->alloc = 0;
    r->size = 0;
}

void mpz_set(mpz_ptr r, mpz_srcptr a)
{
    if (r == a)
        return;
    const size_t n = Used(a);
    Reserve(r, n);
    if (n > 0)
        std::memcpy(r->limbs, a->limbs, n * sizeof(uint32_t));
    r->size = a->size;
}

void mpz_init_set(mpz_ptr r, mpz_srcptr a)
{
    mpz_init(r);
    mpz_set(r, a);
}

void mpz_set_ui(mpz_ptr r, uint32_t value)
{
    // Two limbs hold any 32-bit value; Normalise then drops the upper one if it is zero.
    Reserve(r, 2);
    r->limbs[0] = value & 0xFFFF;
    r->limbs[1] = value >> 16;
    Normalise(r, 2, false);
}

void mpz_init_set_ui(mpz_ptr r, uint32_t value)
{
    mpz_init(r);
    mpz_set_ui(r, value);
}

int mpz_sgn(mpz_srcptr a)
{
    return a->size < 0 ? -1 : (a->size > 0 ? 1 : 0);
}

size_t mpz_size(mpz_srcptr a)
{
    return Used(a);
}

uint32_t mpz_getlimbn(mpz_srcptr a, long i)
{
    if (i < 0 || static_cast<size_t>(i) >= Used(a))
        return 0;
    return a->limbs[i];
}

size_t mpz_sizeinbase(mpz_srcptr a, int base)
{
    if (base != 2)
        FatalSecurityError("Invalid base");
    const size_t n = Used(a);
    if (n == 0)
        return 1;
    // Limbs below the top count 16 bits each, and the top one counts up to its highest set bit:
    // 0x10003 has 16 + 1 = 17 bits.
    size_t bits = (n - 1) * 16;
    for (uint32_t top = a->limbs[n - 1]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

void mpz_add(mpz_ptr r, mpz_srcptr a, mpz_srcptr b)
{
    CTraceScope scope("MPZ::Add");
    SignedAdd(r, a->limbs, Used(a), IsNegative(a), b->limbs, Used(b), IsNegative(b));
}

void mpz_add_ui(mpz_ptr r, mpz_srcptr a, uint32_t value)
{
    const SSmall small = SplitValue(value);
    SignedAdd(r, a->limbs, Used(a), IsNegative(a), small.limbs, small.n, false);
}

void mpz_sub(mpz_ptr r, mpz_srcptr a, mpz_srcptr b)
{
    CTraceScope scope("MPZ::Sub");
    CheckSubtraction(IsNegative(a), IsNegative(b));
    // Both operands are known to be non-negative here, so b is passed as negative to subtract it:
    // 3 - 5 gives -2.
    SignedAdd(r, a->limbs, Used(a), false, b->limbs, Used(b), true);
}

void mpz_sub_ui(mpz_ptr r, mpz_srcptr a, uint32_t value)
{
    CTraceScope scope("MPZ::SubUI");
    if (IsNegative(a))
        FatalSecurityError("May not be negative");
    const SSmall small = SplitValue(value);
    SignedAdd(r, a->limbs, Used(a), false, small.limbs, small.n, true);
}

void mpz_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b)
{
    CTraceScope scope("MPZ::Mul");
    const size_t an = Used(a);
    const size_t bn = Used(b);
    const size_t n = an + bn;
    // The product adds into these limbs row by row, so it depends on the scratch starting at zero.
    CScratch result(n);
    uint32_t* out = result.Limbs();
    for (size_t i = 0; i < an; ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < bn; ++j) {
            // Cannot overflow: 0xFFFF + 0xFFFF * 0xFFFF + 0xFFFF is 0xFFFFFFFF, so the carry also
            // fits one limb.
            const uint64_t t = out[i + j] + static_cast<uint64_t>(a->limbs[i]) * b->limbs[j] + carry;
            out[i + j] = static_cast<uint32_t>(t & 0xFFFF);
            carry = t >> 16;
        }
        out[i + bn] = static_cast<uint32_t>(carry);
    }
    result.MoveTo(r, n, IsNegative(a) != IsNegative(b));
}

void mpz_mul_2exp(mpz_ptr r, mpz_srcptr a, unsigned long bits)
{
    CTraceScope scope("MPZ::M2E");
    const size_t an = Used(a);
    if (an == 0) {
        Reserve(r, 1);
        r->size = 0;
        return;
    }
    // Refuses huge shifts before the limb count is formed; Reserve checks the exact total.
    if (bits / 16 > kMaxLimbs)
        FatalSecurityError("Out of memory");
    // A shift by 20 moves 1 whole limb and 4 bits. The limb 0xF001 becomes 0xF0010, which leaves
    // 0x0010 in limb 1 and 0xF in limb 2.
    const size_t limbShift = bits / 16;
    const unsigned bitShift = bits % 16;
    const size_t n = an + limbShift + 1;
    CScratch result(n);
    uint32_t* out = result.Limbs();
    for (size_t i = 0; i < an; ++i) {
        const uint32_t shifted = a->limbs[i] << bitShift;  // at most 31 bits
        out[i + limbShift] |= shifted & 0xFFFF;
        out[i + limbShift + 1] |= shifted >> 16;
    }
    result.MoveTo(r, n, IsNegative(a));
}

void mpz_com(mpz_ptr r, mpz_srcptr a)
{
    const uint32_t one = 1;
    // Adds -1 to the negated value: 5 gives -6, -6 gives 5, and 0 gives -1.
    SignedAdd(r, a->limbs, Used(a), !IsNegative(a), &one, 1, true);
}

void mpz_powm(mpz_ptr r, mpz_srcptr b, mpz_srcptr e, mpz_srcptr m)
{
    CTraceScope scope("MPZ::PowM");
    PowerModulo(r, b, e, m, false);
}

void mpz_powm_sec(mpz_ptr r, mpz_srcptr b, mpz_srcptr e, mpz_srcptr m)
{
    CTraceScope scope("MPZ::PowMS");
    PowerModulo(r, b, e, m, true);
}

void mpz_set_str_256_u(mpz_ptr r, size_t length, const uint8_t* pBytes)
{
    const size_t n = (length + 1) / 2;
    Reserve(r, n);
    for (size_t i = 0; i < n; ++i) {
        // Index of the limb's low byte, counted from the end. The bytes 01 02 03 give limb 0x0203
        // and then 0x0001, whose missing upper byte counts as zero.
        const size_t low = length - 1 - 2 * i;
        r->limbs[i] = pBytes[low] | (low > 0 ? static_cast<uint32_t>(pBytes[low - 1]) << 8 : 0);
    }
    Normalise(r, n, false);
}

void mpz_get_str_256(size_t length, uint8_t* pBytes, mpz_srcptr a)
{
    const size_t n = Used(a);
    // Fills the buffer from its last byte forwards to the first: 0x10203 in 4 bytes comes out as
    // 00 01 02 03. Limbs past the number read as zero.
    for (size_t i = 0; i < length; ++i) {
        const size_t limb = i / 2;
        const uint32_t value = limb < n ? a->limbs[limb] : 0;
        pBytes[length - 1 - i] = static_cast<uint8_t>(i % 2 == 0 ? value : value >> 8);
    }
}

} // namespace rsaint
