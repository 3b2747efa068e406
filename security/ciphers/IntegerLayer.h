#pragma once
// Arbitrary-precision signed integers for the RSA of the key exchange: the
// subset of the GMP mpz interface the handshake needs, on 16-bit limbs, with
// the modular power done by OpenSSL's big numbers. Errors of the callers
// (a sign the operation does not allow, an unknown base, a zero modulus) and
// allocation failures end the program.
//
// The names are GMP's, kept inside a namespace so that they never clash with
// the mpz_* of the real GMP that Nettle brings. gmp.h turns those names into
// macros, so this header and gmp.h cannot share a translation unit; code that
// holds Nettle's GMP-based key structures goes through RSAPower.h instead.
#if defined(__GNU_MP__)
#error "IntegerLayer.h cannot be used together with gmp.h; use security/ciphers/RSAPower.h"
#endif

#include <cstddef>
#include <cstdint>

namespace rsaint {

// Limbs hold one 16-bit digit each in a 32-bit word, least significant first;
// |size| limbs are in use, the top one nonzero; a negative size is a negative
// number.
struct SInteger {
    int alloc;
    int size;
    uint32_t* limbs;
};

typedef SInteger mpz_t[1];
typedef SInteger* mpz_ptr;
typedef const SInteger* mpz_srcptr;

void mpz_init(mpz_ptr r);
// Frees (and wipes) the limbs; the object is empty until initialised again.
void mpz_clear(mpz_ptr r);
void mpz_set(mpz_ptr r, mpz_srcptr a);
void mpz_init_set(mpz_ptr r, mpz_srcptr a);
void mpz_set_ui(mpz_ptr r, uint32_t value);
void mpz_init_set_ui(mpz_ptr r, uint32_t value);

int mpz_sgn(mpz_srcptr a);
// Limbs in use (16-bit limbs).
size_t mpz_size(mpz_srcptr a);
// Limb i, 0 outside the limbs in use.
uint32_t mpz_getlimbn(mpz_srcptr a, long i);
// Base 2 only: the bit count, 1 for zero.
size_t mpz_sizeinbase(mpz_srcptr a, int base);

void mpz_add(mpz_ptr r, mpz_srcptr a, mpz_srcptr b);
void mpz_add_ui(mpz_ptr r, mpz_srcptr a, uint32_t value);
// a and b of the same sign, a not negative; the result may be negative.
void mpz_sub(mpz_ptr r, mpz_srcptr a, mpz_srcptr b);
void mpz_sub_ui(mpz_ptr r, mpz_srcptr a, uint32_t value);
void mpz_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b);
void mpz_mul_2exp(mpz_ptr r, mpz_srcptr a, unsigned long bits);
// r = -a - 1
void mpz_com(mpz_ptr r, mpz_srcptr a);

// r = b^e mod |m|, 0 <= r < |m|; e not negative, m not zero.
void mpz_powm(mpz_ptr r, mpz_srcptr b, mpz_srcptr e, mpz_srcptr m);
// The same with the exponent kept secret: constant time in e; m must be odd.
void mpz_powm_sec(mpz_ptr r, mpz_srcptr b, mpz_srcptr e, mpz_srcptr m);

// Octet strings, most significant byte first (the names of Nettle's helpers).
// r = the unsigned value of the bytes.
void mpz_set_str_256_u(mpz_ptr r, size_t length, const uint8_t* pBytes);
// The least significant length bytes of |a|, zero-padded at the front.
void mpz_get_str_256(size_t length, uint8_t* pBytes, mpz_srcptr a);

} // namespace rsaint
