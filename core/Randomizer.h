#pragma once
// The process randomizer, for what protects nothing: picks among candidates,
// jitter, test data. Values that protect something (keys, nonces, cookies,
// session ids, identifiers sent to peers) come from PlatformGetRandomBytes,
// also while the deterministic substitute is set.
#include <atomic>
#include <cstdint>

class IRandomizer {
public:
    // 0 to 32767; users that need bytes take the low 8 bits.
    virtual int GetRandomNumber() = 0;
    // Whole seconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t GetCurrentTime() = 0;
    // A value that identifies the object (not its address).
    virtual uint32_t GetObjectIdentifier(const void* pObject) = 0;

protected:
    virtual ~IRandomizer() = default;
};

class CRandomizer : public IRandomizer {
public:
    CRandomizer() = default;
    ~CRandomizer() override = default;

    // The calling thread's own 15-bit generator.
    int GetRandomNumber() override;
    int64_t GetCurrentTime() override;
    // Stable for an object within the process; the address mixed with a key
    // from the kernel, so that it does not give the address away.
    uint32_t GetObjectIdentifier(const void* pObject) override;

    // The substitute when one is set, else this randomizer.
    IRandomizer* GetEffective();
    // Sets the process-wide serial randomizer as the substitute; it stays.
    void UseSerialNonRandomizer();

    // Seeds the calling thread's generator from the low 32 bits of the time
    // in microseconds.
    static void SeedThread();

private:
    std::atomic<IRandomizer*> m_pSubstitute{nullptr};
};

CRandomizer* GetProcessRandomizer();
