#pragma once
// A fixed RSA pair for the tests of the secure session's RSA: its modulus has
// 309 digits, so that texts are cut into chunks of 102 bytes.
#include <cstddef>
#include <string>

#include "security/securesession/RSAKeyPair.h"

inline const char kModulus309[] =
    "1342586799991157853063388915831430676434309970844460183640623388582841409852940441738620329806213898158193792"
    "0906009746765147004999223939562259349958974032356386638376705456024284024595516666363298170027685038437274469"
    "3637964754948454618727036909270530355492240076058428953040424888135504924785113492723768873";
inline const char kPrivateExponent[] =
    "1950261125153092567734785308866017675458844762872768199377257832874353452523001206242529493225987810010529151"
    "5788823533149854202601982377074432612357818143333220824568165191327871189103488318006417865214673915599370826"
    "591361800678035800963186452272915077694357502744875328986212958070201361279866614906151873";

inline SRSAKeyPair FixedKeyPair()
{
    SRSAKeyPair pair;
    pair.privateKey.modulus = BigInt(kModulus309);
    pair.privateKey.exponent = BigInt(kPrivateExponent);
    pair.publicKey.modulus = pair.privateKey.modulus;
    pair.publicKey.exponent = BigInt(65537u);
    return pair;
}

// The bytes 0, 1, 2, ... 255, 0, 1, ... up to the count.
inline std::string AllByteValues(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text.push_back(static_cast<char>(i % 256));
    return text;
}
