/*
 * Holds the process-wide choice of virtual sink and source, and the byte store a test and a device
 * share. The setters keep a copy of the choice and a flag under one mutex; the getters return that
 * copy or, with the flag clear, build a choice from the environment at the time of the call.
 * CAudioMemory guards its own state with a separate mutex.
 */
#include "platform/audio/VirtualAudio.h"

#include <cstdlib>
#include <cstring>

#include "platform/audio/AudioSupport.h"

CAudioMemory::CAudioMemory(size_t limit) : m_limit(limit) {}

void CAudioMemory::Append(const void* pData, size_t length)
{
    CAudioLock lock(m_mutex);
    const size_t room = m_bytes.size() < m_limit ? m_limit - m_bytes.size() : 0;
    // With a limit of 10 and 8 bytes held, appending 5 takes 2 and adds 3 to the dropped count.
    const size_t taken = length < room ? length : room;
    const auto* p = static_cast<const uint8_t*>(pData);
    m_bytes.insert(m_bytes.end(), p, p + taken);
    m_dropped += length - taken;
}

void CAudioMemory::Assign(std::vector<uint8_t> bytes)
{
    CAudioLock lock(m_mutex);
    // The limit is not applied here, so the size may exceed it; Append therefore compares before
    // it subtracts.
    m_bytes = std::move(bytes);
    m_dropped = 0;
}

std::vector<uint8_t> CAudioMemory::Bytes() const
{
    CAudioLock lock(m_mutex);
    return m_bytes;
}

size_t CAudioMemory::Size() const
{
    CAudioLock lock(m_mutex);
    return m_bytes.size();
}

uint64_t CAudioMemory::DroppedBytes() const
{
    CAudioLock lock(m_mutex);
    return m_dropped;
}

void CAudioMemory::SetFormat(const WAVEFORMATEX& format)
{
    CAudioLock lock(m_mutex);
    m_format = format;
}

WAVEFORMATEX CAudioMemory::Format() const
{
    CAudioLock lock(m_mutex);
    return m_format;
}

namespace {

struct SVirtualChoice {
    CPlatformMutex mutex;
    // The flags tell a chosen default from no choice: a sink set to Discard still overrides the
    // environment.
    bool bSinkSet = false;
    bool bSourceSet = false;
    SVirtualAudioSink sink;
    SVirtualAudioSource source;
};

SVirtualChoice& VirtualChoice()
{
    // Not deleted, so it remains usable while static objects are destroyed at exit.
    static auto* pChoice = new SVirtualChoice();
    return *pChoice;
}

const char* EnvironmentPath(const char* szName)
{
    const char* szPath = getenv(szName);
    // A variable set to an empty string counts as unset.
    return szPath != nullptr && *szPath != '\0' ? szPath : nullptr;
}

} // namespace

void AudioSetVirtualSink(const SVirtualAudioSink& sink)
{
    SVirtualChoice& choice = VirtualChoice();
    CAudioLock lock(choice.mutex);
    choice.sink = sink;
    choice.bSinkSet = true;
}

void AudioSetVirtualSource(const SVirtualAudioSource& source)
{
    SVirtualChoice& choice = VirtualChoice();
    CAudioLock lock(choice.mutex);
    choice.source = source;
    choice.bSourceSet = true;
}

void AudioResetVirtualDevices()
{
    SVirtualChoice& choice = VirtualChoice();
    CAudioLock lock(choice.mutex);
    choice.sink = SVirtualAudioSink{};
    choice.source = SVirtualAudioSource{};
    choice.bSinkSet = false;
    choice.bSourceSet = false;
}

SVirtualAudioSink AudioVirtualSink()
{
    SVirtualChoice& choice = VirtualChoice();
    {
        CAudioLock lock(choice.mutex);
        if (choice.bSinkSet)
            return choice.sink;
    }
    SVirtualAudioSink sink;
    if (const char* szPath = EnvironmentPath("OPSDESK_AUDIO_OUT")) {
        sink.eKind = SVirtualAudioSink::EKind::WavFile;
        sink.path = szPath;
    }
    return sink;
}

SVirtualAudioSource AudioVirtualSource()
{
    SVirtualChoice& choice = VirtualChoice();
    {
        CAudioLock lock(choice.mutex);
        if (choice.bSourceSet)
            return choice.source;
    }
    SVirtualAudioSource source;
    if (const char* szPath = EnvironmentPath("OPSDESK_AUDIO_IN")) {
        source.eKind = SVirtualAudioSource::EKind::WavFile;
        source.path = szPath;
    }
    return source;
}

bool AudioEnvironmentNamesOutput()
{
    return EnvironmentPath("OPSDESK_AUDIO_OUT") != nullptr;
}

bool AudioEnvironmentNamesInput()
{
    return EnvironmentPath("OPSDESK_AUDIO_IN") != nullptr;
}
