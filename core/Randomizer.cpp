/*
 * Supplies random numbers, the time and object identifiers through one interface, which a
 * process-wide substitute can take over. Callers reach the substitute only through GetEffective; a
 * direct call on the randomizer bypasses it. The number generator's state belongs to each thread,
 * while the identifier key is shared by the process.
 */
#include "core/Randomizer.h"

#include "core/SerialNonRandomizer.h"
#include "core/text/DateTime.h"
#include "platform/SecureRandom.h"

namespace {

// The runtime library's generator, kept per thread: 0 to 32767, seed 1 until
// the thread seeds it.
thread_local uint32_t t_dwGeneratorState = 1;

uint64_t IdentifierKey()
{
    // Drawn once and then kept, since a changed key would give the same object a new identifier.
    static const uint64_t s_key = [] {
        uint64_t key = 0;
        if (!PlatformGetRandomBytes(&key, sizeof(key)))
            key = GetSystemTimeMicroseconds() ^ 0x9E3779B97F4A7C15ULL;
        return key;
    }();
    return s_key;
}

uint64_t Mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

} // namespace

int CRandomizer::GetRandomNumber()
{
    // From state 1 the next state is 2745024, and its bits 16 to 30 give 41.
    t_dwGeneratorState = t_dwGeneratorState * 214013u + 2531011u;
    return static_cast<int>((t_dwGeneratorState >> 16) & 0x7FFF);
}

int64_t CRandomizer::GetCurrentTime()
{
    return GetUnixTimeSecondsInt64();
}

uint32_t CRandomizer::GetObjectIdentifier(const void* pObject)
{
    const uint64_t key = IdentifierKey();
    return static_cast<uint32_t>(Mix(Mix(reinterpret_cast<uintptr_t>(pObject) ^ key) + key));
}

IRandomizer* CRandomizer::GetEffective()
{
    IRandomizer* pSubstitute = m_pSubstitute.load(std::memory_order_acquire);
    return pSubstitute != nullptr ? pSubstitute : this;
}

void CRandomizer::UseSerialNonRandomizer()
{
    m_pSubstitute.store(GetProcessSerialNonRandomizer(), std::memory_order_release);
}

void CRandomizer::SeedThread()
{
    t_dwGeneratorState = static_cast<uint32_t>(GetSystemTimeMicroseconds());
}

CRandomizer* GetProcessRandomizer()
{
    static CRandomizer s_randomizer;
    return &s_randomizer;
}
