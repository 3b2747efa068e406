/*
 * Hands out non-zero 32-bit tokens, unique among those still live, from one set under one mutex; a
 * token given back may be drawn again.
 */
#include "messaging/ConnectionTokens.h"

#include <mutex>
#include <unordered_set>

#include "platform/SecureRandom.h"

namespace {

std::mutex& TokensLock()
{
    static std::mutex lock;
    return lock;
}

std::unordered_set<int32_t>& LiveTokens()
{
    static std::unordered_set<int32_t> tokens;
    return tokens;
}

// The caller must hold TokensLock(), which also guards the fallback counter.
int32_t DrawToken()
{
    // Without a random source the tokens are still unique, if guessable.
    static uint32_t s_dwFallback = 0;
    uint32_t dwValue = 0;
    if (!PlatformGetRandomBytes(&dwValue, sizeof(dwValue)))
        dwValue = ++s_dwFallback;
    return static_cast<int32_t>(dwValue);
}

}  // namespace

int32_t TakeConnectionToken()
{
    std::lock_guard<std::mutex> lock(TokensLock());
    for (;;) {
        const int32_t iToken = DrawToken();
        // insert() reports false for a live token, so duplicates are drawn again, as is 0.
        if (iToken != 0 && LiveTokens().insert(iToken).second)
            return iToken;
    }
}

void GiveBackConnectionToken(int32_t iToken)
{
    std::lock_guard<std::mutex> lock(TokensLock());
    LiveTokens().erase(iToken);
}
