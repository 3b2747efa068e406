#pragma once
// Predictable values for reproducible runs: 1, 2, 3 ..., a fixed time, a
// constant identifier.
#include <atomic>
#include <cstdint>

#include "core/Randomizer.h"

class CSerialNonRandomizer : public IRandomizer {
public:
    CSerialNonRandomizer() = default;
    ~CSerialNonRandomizer() override = default;

    int GetRandomNumber() override;
    // 2002-01-01 00:00:00 UTC.
    int64_t GetCurrentTime() override { return 1009843200; }
    uint32_t GetObjectIdentifier(const void*) override { return 1; }

private:
    std::atomic<uint32_t> m_dwCounter{0};
};

CSerialNonRandomizer* GetProcessSerialNonRandomizer();
