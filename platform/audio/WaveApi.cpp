/*
 * Implements the waveOut and waveIn calls on top of two backends, ALSA and a virtual one, whose
 * devices are merged into one numbered list per direction. Opening picks a list entry, has its
 * backend make a stream, and files that stream under a numeric handle; later calls look the handle
 * up and forward to the stream. One mutex guards the lists and handle maps, and it is released
 * before a stream or backend is asked to open, close or play. Stream formats sit in a separate map
 * under their own mutex, so that byte positions can be turned into samples or milliseconds.
 */
#include "platform/audio/WaveApi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/audio/AudioSupport.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveDevice.h"
#include "platform/ui/ThreadMessageQueue.h"

// Only the callback kind is kept from the open flags. What dwCallback holds depends on that kind:
// a thread id or a function address.
CWaveNotifier::CWaveNotifier(void* hDevice, DWORD dwFlags, uintptr_t dwCallback, uintptr_t dwInstance)
    : m_hDevice(hDevice), m_dwKind(dwFlags & CALLBACK_TYPEMASK), m_dwCallback(dwCallback), m_dwInstance(dwInstance)
{
}

// A function callback runs right here on the calling thread, so a caller should hold no lock the
// callback might need. Without a callback there is nothing to deliver, and that counts as success;
// false can only come from a failed post to a thread.
bool CWaveNotifier::Notify(UINT uMsg, uintptr_t dwParam) const
{
    switch (m_dwKind) {
    case CALLBACK_THREAD:
        return PostThreadMessage(static_cast<uint32_t>(m_dwCallback), uMsg, reinterpret_cast<WPARAM>(m_hDevice),
                                 static_cast<LPARAM>(dwParam));
    case CALLBACK_FUNCTION:
        reinterpret_cast<WAVECALLBACK>(m_dwCallback)(m_hDevice, uMsg, m_dwInstance, dwParam, 0);
        return true;
    default:
        return true;
    }
}

// Besides the ranges, the derived fields must agree with the basic ones: 2 channels of 16 bits
// need a block of 4 bytes, and at 48000 Hz exactly 192000 bytes per second. Within these limits
// the products stay far below 32 bits.
bool IsPlayablePcmFormat(const WAVEFORMATEX& format)
{
    const WORD bits = format.wBitsPerSample;
    return format.wFormatTag == WAVE_FORMAT_PCM && format.nChannels >= 1 && format.nChannels <= 8
        && (bits == 8 || bits == 16 || bits == 24 || bits == 32) && format.nSamplesPerSec >= 1000
        && format.nSamplesPerSec <= 384000 && format.nBlockAlign == format.nChannels * bits / 8
        && format.nAvgBytesPerSec == format.nSamplesPerSec * format.nBlockAlign;
}

namespace {

// One line of the merged device list. The position in the list is the public device number, while
// index is the backend's own number: with two ALSA outputs in front, the first virtual output is
// device 2 but has index 0.
struct SWaveDeviceEntry {
    IWaveBackend* pBackend;
    size_t index;
    SWaveDeviceInfo info;
    // An exclusive entry takes one stream at a time; bOpen is tested only for these.
    bool bExclusive;
    bool bOpen = false;
};

// Ties a stream to its place in the device list, so that closing can release the entry. The shared
// pointer lets a call in progress keep the stream alive while another thread closes it.
template <typename TStream>
struct SOpenWave {
    std::shared_ptr<TStream> pStream;
    size_t device;
};

struct SWaveState {
    CPlatformMutex mutex;
    bool bListed = false;
    std::unique_ptr<IWaveBackend> pVirtual;
    std::unique_ptr<IWaveBackend> pAlsa;
    std::vector<SWaveDeviceEntry> outputs;
    std::vector<SWaveDeviceEntry> inputs;
    std::unordered_map<uintptr_t, SOpenWave<IWaveOutStream>> openOutputs;
    std::unordered_map<uintptr_t, SOpenWave<IWaveInStream>> openInputs;
    // Outputs and inputs draw from the same counter, so a handle of one direction is never found
    // in the other's map.
    uintptr_t nextHandle = 1;  // never used twice, so a closed handle stays dead
    UINT uOutputDevice = WAVE_MAPPER;
};

SWaveState& WaveState()
{
    // Allocated on first use and never freed, so calls made during static destruction still find
    // it.
    static auto* pState = new SWaveState();
    return *pState;
}

void AppendDevices(std::vector<SWaveDeviceEntry>* pList, IWaveBackend* pBackend, const std::vector<SWaveDeviceInfo>& infos,
                   bool bExclusive)
{
    // The backend's numbering restarts at 0 for each appended group, whatever the list already
    // holds.
    for (size_t i = 0; i < infos.size(); ++i)
        pList->push_back({pBackend, i, infos[i], bExclusive});
}

// Under the state's mutex. ALSA's devices come first, so a machine with a
// card plays on it; the virtual one leads when the environment names its
// file, so a black-box run uses it wherever it runs.
void ListDevicesLocked(SWaveState& state)
{
    if (state.bListed)
        return;
    // The list is cached from here on; a device plugged in later shows up only after
    // AudioRefreshDevices.
    state.bListed = true;
    state.outputs.clear();
    state.inputs.clear();
    // The virtual backend survives a refresh, while the ALSA one is built anew and may be null.
    if (!state.pVirtual)
        state.pVirtual = MakeVirtualWaveBackend();
    state.pAlsa = MakeAlsaWaveBackend();
    // Without ALSA the virtual devices count as first. The two flags are separate, so the
    // environment can put the virtual output in front and leave the inputs led by the card.
    const bool bVirtualOutFirst = AudioEnvironmentNamesOutput() || !state.pAlsa;
    const bool bVirtualInFirst = AudioEnvironmentNamesInput() || !state.pAlsa;
    if (bVirtualOutFirst)
        AppendDevices(&state.outputs, state.pVirtual.get(), state.pVirtual->OutputDevices(), true);
    // ALSA outputs are the only shared entries: several streams may be open on one of them at
    // once.
    if (state.pAlsa)
        AppendDevices(&state.outputs, state.pAlsa.get(), state.pAlsa->OutputDevices(), false);
    if (!bVirtualOutFirst)
        AppendDevices(&state.outputs, state.pVirtual.get(), state.pVirtual->OutputDevices(), true);
    if (bVirtualInFirst)
        AppendDevices(&state.inputs, state.pVirtual.get(), state.pVirtual->InputDevices(), true);
    if (state.pAlsa)
        AppendDevices(&state.inputs, state.pAlsa.get(), state.pAlsa->InputDevices(), true);
    if (!bVirtualInFirst)
        AppendDevices(&state.inputs, state.pVirtual.get(), state.pVirtual->InputDevices(), true);
}

// Cuts the name to fit and always ends it with a zero, so a full-length name loses its tail rather
// than its terminator.
void CopyName(const std::wstring& name, wchar_t (&target)[MAXPNAMELEN])
{
    const size_t length = std::min<size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy_n(name.data(), length, target);
    target[length] = L'\0';
}

template <typename TCaps>
MMRESULT GetCaps(bool bOutput, UINT_PTR uDeviceID, TCaps* pCaps, UINT cbCaps)
{
    // A larger size is accepted, but only the fields known here are filled.
    if (pCaps == nullptr || cbCaps < sizeof(TCaps))
        return MMSYSERR_INVALPARAM;
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    ListDevicesLocked(state);
    const std::vector<SWaveDeviceEntry>& list = bOutput ? state.outputs : state.inputs;
    size_t index = static_cast<size_t>(uDeviceID);
    // The mapper value may arrive as 32 bits widened with zeros or as a pointer-sized -1; both
    // mean the first listed device. With an empty list even the mapper is a bad device.
    if (static_cast<UINT>(uDeviceID) == WAVE_MAPPER || uDeviceID == static_cast<UINT_PTR>(-1))
        index = 0;
    if (index >= list.size())
        return MMSYSERR_BADDEVICEID;
    *pCaps = TCaps{};
    CopyName(list[index].info.name, pCaps->szPname);
    pCaps->dwFormats = list[index].info.dwFormats;
    pCaps->wChannels = list[index].info.wChannels;
    return MMSYSERR_NOERROR;
}

// Resolves the device number; SIZE_MAX for none.
size_t DeviceIndex(const std::vector<SWaveDeviceEntry>& list, UINT uDeviceID)
{
    const size_t index = uDeviceID == WAVE_MAPPER ? 0 : uDeviceID;
    return index < list.size() ? index : SIZE_MAX;
}

// Exactly one known callback kind is allowed, and next to it only the query flag; another bit
// makes the open fail instead of being ignored.
bool ValidOpenFlags(DWORD fdwOpen)
{
    const DWORD kind = fdwOpen & CALLBACK_TYPEMASK;
    return (kind == CALLBACK_NULL || kind == CALLBACK_THREAD || kind == CALLBACK_FUNCTION)
        && (fdwOpen & ~(CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY)) == 0;
}

// Works in three steps: under the mutex it checks the request and reserves the device, without the
// mutex the backend opens the stream, and under the mutex again it files the stream or gives the
// reservation back. Arguments that need no device list are checked before the first step.
template <typename TStream, typename THandle>
MMRESULT OpenWave(bool bOutput, THandle* phDevice, UINT uDeviceID, const WAVEFORMATEX* pFormat, uintptr_t dwCallback,
                  uintptr_t dwInstance, DWORD fdwOpen)
{
    if (pFormat == nullptr)
        return MMSYSERR_INVALPARAM;
    if (!ValidOpenFlags(fdwOpen))
        return MMSYSERR_INVALFLAG;
    if ((fdwOpen & CALLBACK_TYPEMASK) == CALLBACK_FUNCTION && dwCallback == 0)
        return MMSYSERR_INVALPARAM;
    if (!IsPlayablePcmFormat(*pFormat))
        return WAVERR_BADFORMAT;
    SWaveState& state = WaveState();
    state.mutex.Lock();
    ListDevicesLocked(state);
    std::vector<SWaveDeviceEntry>& list = bOutput ? state.outputs : state.inputs;
    const size_t index = DeviceIndex(list, uDeviceID);
    if (index == SIZE_MAX) {
        state.mutex.Unlock();
        return MMSYSERR_BADDEVICEID;
    }
    // A query ends before the handle pointer and the busy state are looked at, so a null phDevice
    // is fine and a device in use still answers yes. The backend is not asked.
    if ((fdwOpen & WAVE_FORMAT_QUERY) != 0) {
        state.mutex.Unlock();
        return MMSYSERR_NOERROR;
    }
    if (phDevice == nullptr) {
        state.mutex.Unlock();
        return MMSYSERR_INVALPARAM;
    }
    SWaveDeviceEntry& entry = list[index];
    if (entry.bExclusive && entry.bOpen) {
        state.mutex.Unlock();
        return MMSYSERR_ALLOCATED;
    }
    // Marked before the mutex is released, so a second open of an exclusive device is refused
    // while the backend is still at work on the first.
    entry.bOpen = true;
    // The number is used up even if the open fails.
    const uintptr_t handle = state.nextHandle++;
    IWaveBackend* pBackend = entry.pBackend;
    const size_t backendIndex = entry.index;
    state.mutex.Unlock();

    void* hDevice = reinterpret_cast<void*>(handle);
    // The stream needs the notifier from the start, so the handle is chosen before the stream
    // exists.
    const CWaveNotifier notifier(hDevice, fdwOpen, dwCallback, dwInstance);
    std::unique_ptr<TStream> pStream;
    MMRESULT result;
    if constexpr (std::is_same_v<TStream, IWaveOutStream>)
        result = pBackend->OpenOutput(backendIndex, *pFormat, notifier, &pStream);
    else
        result = pBackend->OpenInput(backendIndex, *pFormat, notifier, &pStream);

    {
        CAudioLock lock(state.mutex);
        if (result != MMSYSERR_NOERROR) {
            // Without this, one failed open would leave an exclusive device refused as allocated.
            list[index].bOpen = false;
            return result;
        }
        OpenStreams<TStream>(state)[handle] = {std::shared_ptr<TStream>(std::move(pStream)), index};
    }
    *phDevice = reinterpret_cast<THandle>(handle);
    // Sent with the mutex released and the handle already filed and stored, so a callback can call
    // back into this API with it.
    notifier.Notify(bOutput ? WOM_OPEN : WIM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

template <typename TStream>
constexpr bool kIsOutput = std::is_same_v<TStream, IWaveOutStream>;

template <typename TStream>
auto& OpenStreams(SWaveState& state)
{
    if constexpr (kIsOutput<TStream>)
        return state.openOutputs;
    else
        return state.openInputs;
}

// The handle is a counter value and is never dereferenced, so a stale or made-up one simply
// misses. The returned copy keeps the stream alive after the mutex is released.
template <typename TStream, typename THandle>
std::shared_ptr<TStream> FindStream(THandle hDevice)
{
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    auto& open = OpenStreams<TStream>(state);
    auto it = open.find(reinterpret_cast<uintptr_t>(hDevice));
    return it == open.end() ? nullptr : it->second.pStream;
}

std::shared_ptr<IWaveOutStream> FindOutput(HWAVEOUT hwo)
{
    return FindStream<IWaveOutStream>(hwo);
}

std::shared_ptr<IWaveInStream> FindInput(HWAVEIN hwi)
{
    return FindStream<IWaveInStream>(hwi);
}

// Call under the state's mutex. It frees the device entry before erasing, because the entry's
// number is stored in the element being erased.
template <typename TMap>
void ForgetHandle(TMap& map, std::vector<SWaveDeviceEntry>& list, uintptr_t handle)
{
    auto it = map.find(handle);
    if (it == map.end())
        return;
    if (it->second.device < list.size())
        list[it->second.device].bOpen = false;
    map.erase(it);
}

// A null buffer is accepted only with a zero length.
bool ValidHeader(const WAVEHDR* pHeader, UINT cbHeader)
{
    return pHeader != nullptr && cbHeader >= sizeof(WAVEHDR) && (pHeader->lpData != nullptr || pHeader->dwBufferLength == 0);
}

// Preparing does nothing but set a flag, so doing it twice is harmless. A queued header is
// refused, since the stream still has it.
MMRESULT PrepareHeader(bool bFound, WAVEHDR* pHeader, UINT cbHeader)
{
    if (!bFound)
        return MMSYSERR_INVALHANDLE;
    if (!ValidHeader(pHeader, cbHeader))
        return MMSYSERR_INVALPARAM;
    if ((pHeader->dwFlags & WHDR_INQUEUE) != 0)
        return WAVERR_STILLPLAYING;
    pHeader->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT UnprepareHeader(bool bFound, WAVEHDR* pHeader, UINT cbHeader)
{
    if (!bFound)
        return MMSYSERR_INVALHANDLE;
    // Looser than ValidHeader on purpose of order: the buffer pointer is not looked at, so a
    // header whose lpData was already cleared can still be unprepared.
    if (pHeader == nullptr || cbHeader < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    if ((pHeader->dwFlags & WHDR_INQUEUE) != 0)
        return WAVERR_STILLPLAYING;
    pHeader->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Converts from bytes: at 44100 Hz with 4-byte blocks, 88200 bytes are 22050 samples or 500 ms. A
// zeroed format yields 0 for both instead of dividing by zero. Results are cut to 32 bits, so long
// streams wrap.
MMRESULT FillTime(MMTIME* pTime, UINT cbTime, uint64_t bytes, const WAVEFORMATEX& format)
{
    if (pTime == nullptr || cbTime < sizeof(MMTIME))
        return MMSYSERR_INVALPARAM;
    const uint64_t frames = format.nBlockAlign == 0 ? 0 : bytes / format.nBlockAlign;
    switch (pTime->wType) {
    case TIME_SAMPLES:
        pTime->u.sample = static_cast<DWORD>(frames);
        break;
    case TIME_MS:
        pTime->u.ms = static_cast<DWORD>(format.nSamplesPerSec == 0 ? 0 : frames * 1000 / format.nSamplesPerSec);
        break;
    default:
        // An unsupported unit is answered in bytes, and wType is changed to tell the caller so.
        pTime->wType = TIME_BYTES;
        pTime->u.cb = static_cast<DWORD>(bytes);
        break;
    }
    return MMSYSERR_NOERROR;
}

// The formats of open streams, for the position's other units.
struct SStreamFormats {
    CPlatformMutex mutex;
    std::unordered_map<uintptr_t, WAVEFORMATEX> formats;
};

SStreamFormats& StreamFormats()
{
    static auto* pFormats = new SStreamFormats();
    return *pFormats;
}

void RememberFormat(uintptr_t handle, const WAVEFORMATEX& format)
{
    SStreamFormats& formats = StreamFormats();
    CAudioLock lock(formats.mutex);
    formats.formats[handle] = format;
}

void ForgetFormat(uintptr_t handle)
{
    SStreamFormats& formats = StreamFormats();
    CAudioLock lock(formats.mutex);
    formats.formats.erase(handle);
}

// An unknown handle gives a zeroed format, which FillTime accepts.
WAVEFORMATEX FormatOf(uintptr_t handle)
{
    SStreamFormats& formats = StreamFormats();
    CAudioLock lock(formats.mutex);
    auto it = formats.formats.find(handle);
    return it == formats.formats.end() ? WAVEFORMATEX{} : it->second;
}

// Takes the first exact match on the backend's full name, not on the shortened one GetCaps hands
// out. No match gives WAVE_MAPPER, so a caller cannot tell a missing device from the default
// choice.
UINT FindDevice(bool bOutput, const wchar_t* szName)
{
    if (szName == nullptr)
        return WAVE_MAPPER;
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    ListDevicesLocked(state);
    const std::vector<SWaveDeviceEntry>& list = bOutput ? state.outputs : state.inputs;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].info.name == szName)
            return static_cast<UINT>(i);
    return WAVE_MAPPER;
}

template <typename TStream>
UINT CountDevices()
{
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    ListDevicesLocked(state);
    return static_cast<UINT>((kIsOutput<TStream> ? state.outputs : state.inputs).size());
}

template <typename TStream, typename THandle>
MMRESULT OpenRemembered(THandle* phDevice, UINT uDeviceID, const WAVEFORMATEX* pFormat, uintptr_t dwCallback,
                        uintptr_t dwInstance, DWORD fdwOpen)
{
    const MMRESULT result =
        OpenWave<TStream>(kIsOutput<TStream>, phDevice, uDeviceID, pFormat, dwCallback, dwInstance, fdwOpen);
    // A query opens nothing and may come with a null phDevice, so the handle is read only after a
    // real open.
    if (result == MMSYSERR_NOERROR && (fdwOpen & WAVE_FORMAT_QUERY) == 0)
        RememberFormat(reinterpret_cast<uintptr_t>(*phDevice), *pFormat);
    return result;
}

// The stream is closed without the state's mutex held. If it refuses, the handle and its device
// stay registered and the caller can try again.
template <typename TStream, typename THandle>
MMRESULT CloseStream(THandle hDevice)
{
    const std::shared_ptr<TStream> pStream = FindStream<TStream>(hDevice);
    if (!pStream)
        return MMSYSERR_INVALHANDLE;
    const MMRESULT result = pStream->Close();
    if (result == MMSYSERR_NOERROR) {
        SWaveState& state = WaveState();
        CAudioLock lock(state.mutex);
        const uintptr_t handle = reinterpret_cast<uintptr_t>(hDevice);
        // pStream still holds a reference here, so erasing the map's copy does not destroy the
        // stream under the mutex.
        ForgetHandle(OpenStreams<TStream>(state), kIsOutput<TStream> ? state.outputs : state.inputs, handle);
        // Takes the formats mutex inside the state's. Nothing here nests them the other way round,
        // and new code must not either, or two threads could deadlock.
        ForgetFormat(handle);
    }
    return result;
}

template <typename TStream, typename THandle>
MMRESULT StreamTime(THandle hDevice, MMTIME* pTime, UINT cbTime)
{
    const std::shared_ptr<TStream> pStream = FindStream<TStream>(hDevice);
    if (!pStream)
        return MMSYSERR_INVALHANDLE;
    return FillTime(pTime, cbTime, pStream->PositionBytes(), FormatOf(reinterpret_cast<uintptr_t>(hDevice)));
}

// Runs the call on a stream kept alive by its shared pointer, with the state's mutex already
// released, so a notification sent during the call can enter this API.
template <typename TStream, typename THandle, typename TCall>
MMRESULT CallStream(THandle hDevice, TCall call)
{
    const std::shared_ptr<TStream> pStream = FindStream<TStream>(hDevice);
    return pStream ? call(*pStream) : MMSYSERR_INVALHANDLE;
}

} // namespace

UINT waveOutGetNumDevs()
{
    return CountDevices<IWaveOutStream>();
}

MMRESULT waveOutGetDevCapsW(UINT_PTR uDeviceID, WAVEOUTCAPSW* pCaps, UINT cbCaps)
{
    return GetCaps(true, uDeviceID, pCaps, cbCaps);
}

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pFormat, uintptr_t dwCallback,
                     uintptr_t dwInstance, DWORD fdwOpen)
{
    return OpenRemembered<IWaveOutStream>(phwo, uDeviceID, pFormat, dwCallback, dwInstance, fdwOpen);
}

MMRESULT waveOutClose(HWAVEOUT hwo)
{
    return CloseStream<IWaveOutStream>(hwo);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pHeader, UINT cbHeader)
{
    return PrepareHeader(FindOutput(hwo) != nullptr, pHeader, cbHeader);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pHeader, UINT cbHeader)
{
    return UnprepareHeader(FindOutput(hwo) != nullptr, pHeader, cbHeader);
}

MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pHeader, UINT cbHeader)
{
    const std::shared_ptr<IWaveOutStream> pStream = FindOutput(hwo);
    if (!pStream)
        return MMSYSERR_INVALHANDLE;
    // Only the header's shape is checked here; the prepared and queued flags are left to the
    // stream.
    if (!ValidHeader(pHeader, cbHeader))
        return MMSYSERR_INVALPARAM;
    return pStream->Write(pHeader);
}

MMRESULT waveOutPause(HWAVEOUT hwo)
{
    return CallStream<IWaveOutStream>(hwo, [](auto& stream) { return stream.Pause(); });
}

MMRESULT waveOutRestart(HWAVEOUT hwo)
{
    return CallStream<IWaveOutStream>(hwo, [](auto& stream) { return stream.Restart(); });
}

MMRESULT waveOutReset(HWAVEOUT hwo)
{
    return CallStream<IWaveOutStream>(hwo, [](auto& stream) { return stream.Reset(); });
}

MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pTime, UINT cbTime)
{
    return StreamTime<IWaveOutStream>(hwo, pTime, cbTime);
}

// Gives the full 64-bit count, for streams whose position no longer fits the 32-bit fields of
// MMTIME.
MMRESULT waveOutGetPositionBytes64(HWAVEOUT hwo, uint64_t* pBytes)
{
    const std::shared_ptr<IWaveOutStream> pStream = FindOutput(hwo);
    if (!pStream)
        return MMSYSERR_INVALHANDLE;
    if (pBytes == nullptr)
        return MMSYSERR_INVALPARAM;
    *pBytes = pStream->PositionBytes();
    return MMSYSERR_NOERROR;
}

UINT waveInGetNumDevs()
{
    return CountDevices<IWaveInStream>();
}

MMRESULT waveInGetDevCapsW(UINT_PTR uDeviceID, WAVEINCAPSW* pCaps, UINT cbCaps)
{
    return GetCaps(false, uDeviceID, pCaps, cbCaps);
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pFormat, uintptr_t dwCallback,
                    uintptr_t dwInstance, DWORD fdwOpen)
{
    return OpenRemembered<IWaveInStream>(phwi, uDeviceID, pFormat, dwCallback, dwInstance, fdwOpen);
}

MMRESULT waveInClose(HWAVEIN hwi)
{
    return CloseStream<IWaveInStream>(hwi);
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pHeader, UINT cbHeader)
{
    return PrepareHeader(FindInput(hwi) != nullptr, pHeader, cbHeader);
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pHeader, UINT cbHeader)
{
    return UnprepareHeader(FindInput(hwi) != nullptr, pHeader, cbHeader);
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pHeader, UINT cbHeader)
{
    const std::shared_ptr<IWaveInStream> pStream = FindInput(hwi);
    if (!pStream)
        return MMSYSERR_INVALHANDLE;
    // Unlike output, recording refuses an empty buffer, as there would be nothing to fill.
    if (!ValidHeader(pHeader, cbHeader) || pHeader->dwBufferLength == 0)
        return MMSYSERR_INVALPARAM;
    return pStream->AddBuffer(pHeader);
}

MMRESULT waveInStart(HWAVEIN hwi)
{
    return CallStream<IWaveInStream>(hwi, [](auto& stream) { return stream.Start(); });
}

MMRESULT waveInStop(HWAVEIN hwi)
{
    return CallStream<IWaveInStream>(hwi, [](auto& stream) { return stream.Stop(); });
}

MMRESULT waveInReset(HWAVEIN hwi)
{
    return CallStream<IWaveInStream>(hwi, [](auto& stream) { return stream.Reset(); });
}

MMRESULT waveInGetPosition(HWAVEIN hwi, MMTIME* pTime, UINT cbTime)
{
    return StreamTime<IWaveInStream>(hwi, pTime, cbTime);
}

// The number is stored unchecked and only handed back by AudioOutputDevice. Opening does not
// consult it: WAVE_MAPPER still means the first listed device.
void AudioSetOutputDevice(UINT uDeviceID)
{
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    state.uOutputDevice = uDeviceID;
}

UINT AudioOutputDevice()
{
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    return state.uOutputDevice;
}

UINT AudioFindOutputDevice(const wchar_t* szName)
{
    return FindDevice(true, szName);
}

UINT AudioFindInputDevice(const wchar_t* szName)
{
    return FindDevice(false, szName);
}

bool AudioRefreshDevices()
{
    SWaveState& state = WaveState();
    CAudioLock lock(state.mutex);
    // Open streams remember positions in the current lists, and relisting also replaces the ALSA
    // backend, so nothing is changed while a stream is registered in either direction.
    if (!state.openOutputs.empty() || !state.openInputs.empty())
        return false;
    // Clearing the flag is what makes the next call rebuild the lists instead of returning at
    // once. Device numbers obtained earlier may mean other devices afterwards.
    state.bListed = false;
    ListDevicesLocked(state);
    return true;
}
