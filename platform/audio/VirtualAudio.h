#pragma once
// The virtual wave devices, "Virtual Output" and "Virtual Input": they
// consume and produce bytes at the format's byte rate on the layer's clock
// (UiClock), so tests on a fake clock are exact. The sink and the source
// chosen here are taken by each later open. Without a choice, the
// environment's OPSDESK_AUDIO_OUT and OPSDESK_AUDIO_IN (WAV paths) name
// them; with neither, output is discarded at its pace and input is silence.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/audio/WaveTypes.h"

inline constexpr const wchar_t* kVirtualOutputName = L"Virtual Output";
inline constexpr const wchar_t* kVirtualInputName = L"Virtual Input";

// Bytes in memory, shared between a test and a device.
class CAudioMemory {
public:
    // A sink keeps at most the limit and counts what it had to leave out.
    explicit CAudioMemory(size_t limit = size_t{256} << 20);
    CAudioMemory(const CAudioMemory&) = delete;
    CAudioMemory& operator=(const CAudioMemory&) = delete;

    void Append(const void* pData, size_t length);
    void Assign(std::vector<uint8_t> bytes);
    std::vector<uint8_t> Bytes() const;
    size_t Size() const;
    uint64_t DroppedBytes() const;
    // The format of the stream that last opened this memory as its sink.
    void SetFormat(const WAVEFORMATEX& format);
    WAVEFORMATEX Format() const;

private:
    mutable CPlatformMutex m_mutex;
    const size_t m_limit;
    std::vector<uint8_t> m_bytes;
    uint64_t m_dropped = 0;
    WAVEFORMATEX m_format;
};

struct SVirtualAudioSink {
    enum class EKind { Discard, WavFile, Memory };
    EKind eKind = EKind::Discard;
    std::string path;                      // WavFile: replaced by each open
    std::shared_ptr<CAudioMemory> pMemory;  // Memory: appended to
};

// A piece of a generated source: a sine of the frequency at half scale, or
// silence for 0 Hz.
struct SAudioToneSegment {
    uint32_t dwHertz = 0;
    uint32_t dwMilliseconds = 0;
};

struct SVirtualAudioSource {
    enum class EKind { Silence, WavFile, Memory, Generator };
    EKind eKind = EKind::Silence;
    std::string path;                      // WavFile: its format must be the open's
    std::shared_ptr<CAudioMemory> pMemory;  // Memory: bytes in the open's format
    // Generator: the segments in turn, and silence after the last.
    std::vector<SAudioToneSegment> sequence;
};

void AudioSetVirtualSink(const SVirtualAudioSink& sink);
void AudioSetVirtualSource(const SVirtualAudioSource& source);
// Back to the environment's choice.
void AudioResetVirtualDevices();

SVirtualAudioSink AudioVirtualSink();
SVirtualAudioSource AudioVirtualSource();
// Whether the environment names a virtual sink or source; the virtual
// device then comes first in its list.
bool AudioEnvironmentNamesOutput();
bool AudioEnvironmentNamesInput();
