#include "security/securesession/RSAKeyPair.h"

#include <cstdlib>

#include "core/TraceScope.h"
#include "faultscribe/FaultScribe.h"
#include "security/securesession/ModularArithmetic.h"

SRSAKeyPair GenerateRSAKeyPair(int bits)
{
    CTraceScope scope("RSA::GKP");
    const BigInt e("65537");
    SRSAKeyPair pair;
    BigInt phi, g, d, y;
    bool bDistinct = false;
    do {
        const BigInt p = GeneratePrime((bits + 1) / 2);
        const BigInt q = GeneratePrime(bits - (bits + 1) / 2);
        // p = q (possible for short keys) would give a modulus that cannot
        // be decrypted with d.
        bDistinct = p != q;
        pair.privateKey.modulus = p * q;
        phi = (p - BigInt::One) * (q - BigInt::One);
        ExtendedEuclid(e, phi, g, d, y);
    } while (!bDistinct || g != BigInt::One);
    if (!d.IsPositive())
        d += phi;
    if (!d.IsPositive()) {
        FatalProgramError("Cant get positive d, WTF !!!??");
        std::abort();  // not reached
    }
    pair.privateKey.exponent = d;
    pair.publicKey.modulus = pair.privateKey.modulus;
    pair.publicKey.exponent = e;
    return pair;
}

const SRSAKeyPair& GetProcessRSAKeyPair()
{
    CTraceScope scope("RSA::GPKP");
    // Never freed: sessions copy it for as long as the process runs.
    static const SRSAKeyPair* const s_pPair = new SRSAKeyPair(GenerateRSAKeyPair(1024));
    return *s_pPair;
}
