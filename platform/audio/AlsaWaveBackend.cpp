// The ALSA devices. One thread per open device does every ALSA call of
// that device: it writes or reads the queued headers, carries out the
// caller's pause, reset, stop and position requests, and sends every
// report, so reports keep their order and a header is never touched once
// it has come back.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "platform/Thread.h"
#include "platform/audio/AudioSupport.h"
#include "platform/audio/WaveDevice.h"

namespace {

constexpr size_t kAlsaThreadStack = 256 * 1024;
// The buffer holds 200 ms in periods of 50 ms. Both are wishes, which the device may round to what
// it supports.
constexpr unsigned kAlsaBufferMicroseconds = 200000;
constexpr unsigned kAlsaPeriodMicroseconds = 50000;

// Installed as ALSA's error handler so that its messages are not printed to stderr.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

snd_pcm_format_t AlsaFormat(WORD wBits)
{
    switch (wBits) {
    case 8:
        return SND_PCM_FORMAT_U8;
    case 16:
        return SND_PCM_FORMAT_S16_LE;
    // The packed form with three bytes per sample, so a stereo frame takes 6 bytes.
    case 24:
        return SND_PCM_FORMAT_S24_3LE;
    default:
        return SND_PCM_FORMAT_S32_LE;
    }
}

std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Requests a caller can leave for the device's thread. None marks the slot as empty, which also
// tells the waiting caller that its request is done.
enum class EAlsaCommand { None, Pause, Restart, Start, Stop, Reset, Position, Close };

// One class serves both directions, chosen by m_bPlayback. Callers queue headers or leave a
// command, then wake the thread in Run, which does the work. Where both mutexes are needed,
// m_controlMutex is taken before m_mutex. Commands must come from other threads: the device's
// thread would wait for itself.
class CAlsaStream final : public IWaveOutStream, public IWaveInStream {
public:
    CAlsaStream(bool bPlayback, const WAVEFORMATEX& format, const CWaveNotifier& notifier)
        : m_bPlayback(bPlayback), m_format(format), m_notifier(notifier)
    {
    }

    ~CAlsaStream() override
    {
        // The thread is joined before the PCM and the wake descriptor are closed, because it uses
        // both. This also cleans up after an Open that failed halfway, since members not yet set
        // up keep their null or -1 values.
        Finish();
        if (m_pPcm != nullptr)
            snd_pcm_close(m_pPcm);
        if (m_iWakeFd >= 0)
            close(m_iWakeFd);
    }

    // The thread is started last, when the PCM, the pause flag and the wake descriptor it relies
    // on are ready. On failure, what was opened so far is left to the destructor.
    MMRESULT Open(const std::string& name)
    {
        const int error = snd_pcm_open(&m_pPcm, name.c_str(), m_bPlayback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                                       SND_PCM_NONBLOCK);
        if (error < 0) {
            // Keeps the destructor from closing a PCM that was never opened.
            m_pPcm = nullptr;
            return error == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NOTENABLED;
        }
        snd_pcm_hw_params_t* pParams = nullptr;
        snd_pcm_hw_params_alloca(&pParams);
        unsigned rate = m_format.nSamplesPerSec;
        unsigned bufferTime = kAlsaBufferMicroseconds;
        unsigned periodTime = kAlsaPeriodMicroseconds;
        // The near call may settle on another rate and write it back, for example 48000 for a
        // requested 44100. That is refused, because nothing here resamples and the sound would run
        // at the wrong speed.
        if (snd_pcm_hw_params_any(m_pPcm, pParams) < 0
            || snd_pcm_hw_params_set_access(m_pPcm, pParams, SND_PCM_ACCESS_RW_INTERLEAVED) < 0
            || snd_pcm_hw_params_set_format(m_pPcm, pParams, AlsaFormat(m_format.wBitsPerSample)) < 0
            || snd_pcm_hw_params_set_channels(m_pPcm, pParams, m_format.nChannels) < 0
            || snd_pcm_hw_params_set_rate_near(m_pPcm, pParams, &rate, nullptr) < 0 || rate != m_format.nSamplesPerSec)
            return WAVERR_BADFORMAT;
        // The results are ignored on purpose: a device that cannot meet these times is still
        // usable with its own.
        snd_pcm_hw_params_set_buffer_time_near(m_pPcm, pParams, &bufferTime, nullptr);
        snd_pcm_hw_params_set_period_time_near(m_pPcm, pParams, &periodTime, nullptr);
        if (snd_pcm_hw_params(m_pPcm, pParams) < 0)
            return WAVERR_BADFORMAT;
        m_bCanPause = snd_pcm_hw_params_can_pause(pParams) != 0;
        if (snd_pcm_prepare(m_pPcm) < 0)
            return MMSYSERR_ERROR;
        m_iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_iWakeFd < 0)
            return MMSYSERR_NOMEM;
        if (PlatformStartThread(kAlsaThreadStack, &CAlsaStream::ThreadEntry, this, &m_thread) != 0)
            return MMSYSERR_NOMEM;
        return MMSYSERR_NOERROR;
    }

    MMRESULT Write(WAVEHDR* pHeader) override { return Enqueue(pHeader); }
    MMRESULT AddBuffer(WAVEHDR* pHeader) override
    {
        // Cleared before queueing, as the device's thread may fill the header as soon as it is in
        // the queue.
        pHeader->dwBytesRecorded = 0;
        return Enqueue(pHeader);
    }
    MMRESULT Pause() override { return Command(EAlsaCommand::Pause); }
    MMRESULT Restart() override { return Command(EAlsaCommand::Restart); }
    MMRESULT Start() override { return Command(EAlsaCommand::Start); }
    MMRESULT Stop() override { return Command(EAlsaCommand::Stop); }
    MMRESULT Reset() override { return Command(EAlsaCommand::Reset); }

    MMRESULT Close() override
    {
        // Held through the whole close, so no other caller's command can come between the steps.
        // Command is therefore told not to take it again.
        CAudioLock control(m_controlMutex);
        {
            CAudioLock lock(m_mutex);
            if (m_bClosed)
                return MMSYSERR_INVALHANDLE;
            if (!m_queue.empty())
                return WAVERR_STILLPLAYING;
        }
        Command(EAlsaCommand::Close, false);
        // The thread has ended before the close report is sent, so no header report can follow it.
        // The destructor's own Finish then finds nothing left to join.
        Finish();
        m_notifier.Notify(m_bPlayback ? WOM_CLOSE : WIM_CLOSE, 0);
        return MMSYSERR_NOERROR;
    }

    uint64_t PositionBytes() override
    {
        // The command itself does nothing; Carry updates m_position after each command. On a
        // closed stream the last known position is returned.
        Command(EAlsaCommand::Position);
        CAudioLock lock(m_mutex);
        return m_position;
    }

private:
    // A header in the queue, which stays the caller's memory. The offset counts the bytes already
    // written or recorded, so a partial transfer goes on where it stopped.
    struct SQueued {
        WAVEHDR* pHeader;
        size_t offset;
    };

    static int ThreadEntry(void* pArgument)
    {
        PlatformSetCurrentThreadName("ALSA audio");
        static_cast<CAlsaStream*>(pArgument)->Run();
        return 0;
    }

    void Wake()
    {
        // Several wakes before the next read add up in the counter and are taken by that one read.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_iWakeFd, &one, sizeof(one));
    }

    // Checks and flag changes happen under m_mutex, together with the push. WHDR_INQUEUE keeps a
    // header from being queued twice.
    MMRESULT Enqueue(WAVEHDR* pHeader)
    {
        CAudioLock lock(m_mutex);
        if (m_bClosed)
            return MMSYSERR_INVALHANDLE;
        if ((pHeader->dwFlags & WHDR_PREPARED) == 0)
            return WAVERR_UNPREPARED;
        if ((pHeader->dwFlags & WHDR_INQUEUE) != 0)
            return WAVERR_STILLPLAYING;
        pHeader->dwFlags = (pHeader->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        m_queue.push_back({pHeader, 0});
        Wake();
        return MMSYSERR_NOERROR;
    }

    // Hands the request to the device's thread and waits until it is done.
    MMRESULT Command(EAlsaCommand eCommand, bool bTakeControl = true)
    {
        if (bTakeControl)
            m_controlMutex.Lock();
        MMRESULT result = MMSYSERR_NOERROR;
        {
            CAudioLock lock(m_mutex);
            // Without a running thread nobody would empty the slot, and the wait below would not
            // end.
            if (m_bClosed || !m_thread.bValid) {
                result = MMSYSERR_INVALHANDLE;
            } else {
                m_eCommand = eCommand;
                Wake();
                // Run empties the slot only after the reports caused by the command have gone out.
                // The loop guards against a wait that returns early.
                while (m_eCommand != EAlsaCommand::None)
                    m_done.WaitUntil(m_mutex, SPlatformDeadline::AfterMilliseconds(kPlatformInfinite));
                // Set under the same lock, so a header offered afterwards is refused.
                if (eCommand == EAlsaCommand::Close)
                    m_bClosed = true;
            }
        }
        if (bTakeControl)
            m_controlMutex.Unlock();
        return result;
    }

    // Asks the thread to end and waits for it. A successful join resets the handle, so a second
    // call does nothing.
    void Finish()
    {
        if (m_thread.bValid) {
            {
                CAudioLock lock(m_mutex);
                m_bEnd = true;
            }
            Wake();
            PlatformJoinThread(&m_thread, nullptr);
        }
    }

    // Takes headers off the queue for reporting; the caller holds m_mutex and sends the reports
    // later. With bAll every header goes back. Without it, only a partly filled recording header
    // does: one with offset 1200 returns with dwBytesRecorded 1200, while untouched headers stay
    // queued and playback returns none.
    void ReturnHeaders(std::vector<WAVEHDR*>* pReturned, bool bAll)
    {
        while (!m_queue.empty()) {
            SQueued& front = m_queue.front();
            if (!bAll && (m_bPlayback || front.offset == 0))
                break;
            if (!m_bPlayback)
                front.pHeader->dwBytesRecorded = static_cast<DWORD>(front.offset);
            MarkHeaderDone(front.pHeader);
            pReturned->push_back(front.pHeader);
            m_queue.pop_front();
            if (!bAll)
                break;
        }
    }

    // On the thread, with m_mutex held.
    void Carry(EAlsaCommand eCommand, std::vector<WAVEHDR*>* pReturned)
    {
        switch (eCommand) {
        case EAlsaCommand::Pause:
            // The hardware is paused only if it can be and is running. Otherwise m_bPaused alone
            // stops Transfer from feeding the device, which still plays what it already holds.
            if (!m_bPaused && m_bCanPause && snd_pcm_state(m_pPcm) == SND_PCM_STATE_RUNNING)
                m_bHardwarePaused = snd_pcm_pause(m_pPcm, 1) == 0;
            m_bPaused = true;
            break;
        case EAlsaCommand::Restart:
            // Only a pause the hardware really took is released.
            if (m_bHardwarePaused)
                snd_pcm_pause(m_pPcm, 0);
            m_bHardwarePaused = false;
            m_bPaused = false;
            break;
        case EAlsaCommand::Start:
            // A second start is ignored. The prepare is needed because an earlier drop leaves the
            // PCM unable to start.
            if (!m_bStarted) {
                snd_pcm_prepare(m_pPcm);
                snd_pcm_start(m_pPcm);
            }
            m_bStarted = true;
            break;
        case EAlsaCommand::Stop:
            if (m_bStarted)
                snd_pcm_drop(m_pPcm);
            m_bStarted = false;
            ReturnHeaders(pReturned, false);
            break;
        case EAlsaCommand::Reset:
            // Dropping discards what the device still holds, and preparing makes it ready for new
            // data. Only then are the headers returned, and the position starts again from 0.
            snd_pcm_drop(m_pPcm);
            snd_pcm_prepare(m_pPcm);
            m_bHardwarePaused = false;
            m_bStarted = false;
            ReturnHeaders(pReturned, true);
            m_frames = 0;
            break;
        case EAlsaCommand::Close:
            // Played out before the device goes, as a done header promises.
            if (m_bPlayback && !m_bPaused) {
                // The PCM was opened non-blocking, and a drain in that mode would return at once
                // instead of waiting for the sound to end.
                snd_pcm_nonblock(m_pPcm, 0);
                snd_pcm_drain(m_pPcm);
            } else {
                snd_pcm_drop(m_pPcm);
            }
            break;
        case EAlsaCommand::Position:
        case EAlsaCommand::None:
            break;
        }
        // Runs after every command. The delay is the number of frames written but not yet heard;
        // for recording, or if the query fails, it counts as 0.
        snd_pcm_sframes_t delay = 0;
        if (!m_bPlayback || snd_pcm_delay(m_pPcm, &delay) < 0 || delay < 0)
            delay = 0;
        // Limited to m_frames so that the unsigned subtraction cannot wrap. With 48000 frames
        // written, a delay of 9600 and 4-byte frames, the position is 38400 * 4 = 153600 bytes.
        const uint64_t pending = std::min<uint64_t>(static_cast<uint64_t>(delay), m_frames);
        m_position = (m_frames - pending) * m_format.nBlockAlign;
    }

    // One transfer for the front header; false when the device cannot take
    // or give anything now.
    bool Transfer(std::vector<WAVEHDR*>* pFinished)
    {
        WAVEHDR* pHeader = nullptr;
        size_t offset = 0;
        {
            CAudioLock lock(m_mutex);
            // Playback runs unless paused, recording only once started. WaitForWork uses the same
            // condition to decide whether to watch the device.
            if (m_queue.empty() || (m_bPlayback ? m_bPaused : !m_bStarted))
                return false;
            pHeader = m_queue.front().pHeader;
            offset = m_queue.front().offset;
        }
        // Only this thread takes headers off the queue, so the front stays
        // ours while the lock is let go.
        const size_t frameBytes = m_format.nBlockAlign;
        // Only whole frames are transferred. An empty header gives 0 frames, skips the device and
        // is finished below.
        const size_t frames = (pHeader->dwBufferLength - offset) / frameBytes;
        snd_pcm_sframes_t done = 0;
        if (frames > 0) {
            done = m_bPlayback ? snd_pcm_writei(m_pPcm, pHeader->lpData + offset, frames)
                               : snd_pcm_readi(m_pPcm, pHeader->lpData + offset, frames);
            if (done == -EAGAIN)
                return false;
            // Recovers from an underrun, overrun or suspend. The offset is unchanged, so returning
            // true makes Run try the same data again.
            if (done < 0 && snd_pcm_recover(m_pPcm, static_cast<int>(done), 1) == 0)
                return true;
            // A failed recording leaves its header in the queue, where a stop or reset can still
            // return it.
            if (done < 0 && !m_bPlayback) {
                return false;
            }
        }
        CAudioLock lock(m_mutex);
        SQueued& front = m_queue.front();
        if (done < 0) {
            // A device that fails for good still returns what it was given.
            front.offset = pHeader->dwBufferLength;
        } else {
            front.offset += static_cast<size_t>(done) * frameBytes;
            m_frames += static_cast<uint64_t>(done);
        }
        // A rest smaller than one frame can never be transferred, so the header counts as done.
        // With 4-byte frames, a 1002-byte buffer is finished at offset 1000.
        if (pHeader->dwBufferLength - front.offset < frameBytes) {
            if (!m_bPlayback)
                pHeader->dwBytesRecorded = static_cast<DWORD>(front.offset);
            MarkHeaderDone(pHeader);
            pFinished->push_back(pHeader);
            m_queue.pop_front();
        }
        return true;
    }

    // Each round carries out a waiting command, sends its reports, releases the caller, and then
    // tries one transfer. It sleeps only when nothing moved. Reports are sent without m_mutex
    // held.
    void Run()
    {
        std::vector<WAVEHDR*> reports;
        std::vector<pollfd> fds;
        for (;;) {
            reports.clear();
            bool bEnd = false;
            bool bCommand = false;
            {
                CAudioLock lock(m_mutex);
                // Read together with the command, so a command already waiting is still completed
                // before the thread ends and its caller is not left hanging.
                bEnd = m_bEnd;
                if (m_eCommand != EAlsaCommand::None) {
                    Carry(m_eCommand, &reports);
                    bCommand = true;
                }
            }
            // Reports go out before the caller of a reset or stop goes on.
            for (WAVEHDR* pHeader : reports)
                m_notifier.Notify(m_bPlayback ? WOM_DONE : WIM_DATA, reinterpret_cast<uintptr_t>(pHeader));
            // The slot stays occupied while the reports are sent; emptying it earlier would let
            // the caller go on too soon.
            if (bCommand) {
                CAudioLock lock(m_mutex);
                m_eCommand = EAlsaCommand::None;
                m_done.Broadcast();
            }
            if (bEnd)
                return;
            // The command's reports have been sent already and must not go out twice.
            reports.clear();
            const bool bMoved = Transfer(&reports);
            for (WAVEHDR* pHeader : reports)
                m_notifier.Notify(m_bPlayback ? WOM_DONE : WIM_DATA, reinterpret_cast<uintptr_t>(pHeader));
            // Goes back to the top before the next transfer, so commands are noticed between
            // transfers even when the device keeps accepting data.
            if (bMoved)
                continue;
            WaitForWork(&fds);
        }
    }

    void WaitForWork(std::vector<pollfd>* pFds)
    {
        bool bWantDevice = false;
        {
            CAudioLock lock(m_mutex);
            // A request that arrives after this check is not missed: its write keeps the eventfd
            // readable, so the poll below returns at once.
            if (m_eCommand != EAlsaCommand::None || m_bEnd)
                return;
            bWantDevice = !m_queue.empty() && (m_bPlayback ? !m_bPaused : m_bStarted);
        }
        // The device's descriptors are left out while no transfer is wanted, since a ready device
        // would end each poll immediately and keep the thread spinning.
        const int count = bWantDevice ? snd_pcm_poll_descriptors_count(m_pPcm) : 0;
        pFds->assign(1 + std::max(count, 0), pollfd{});
        (*pFds)[0].fd = m_iWakeFd;
        (*pFds)[0].events = POLLIN;
        if (count > 0)
            snd_pcm_poll_descriptors(m_pPcm, pFds->data() + 1, static_cast<unsigned>(count));
        // A plug-in without descriptors (or one that never wakes) is looked at again soon.
        poll(pFds->data(), pFds->size(), bWantDevice ? 20 : -1);
        // Empties the counter so that the next poll can sleep. The descriptor is non-blocking, so
        // this returns at once after a time-out too. Callers change the queue, command or end flag
        // before they wake, so the next round sees what a consumed wake announced.
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = read(m_iWakeFd, &value, sizeof(value));
    }

    const bool m_bPlayback;
    const WAVEFORMATEX m_format;
    const CWaveNotifier m_notifier;
    snd_pcm_t* m_pPcm = nullptr;
    bool m_bCanPause = false;
    int m_iWakeFd = -1;
    SPlatformThreadHandle m_thread;
    CPlatformMutex m_controlMutex;  // one caller's request at a time
    // Guards the queue, the command slot, the state flags and the counters below. Transfer lets it
    // go during the device call, so queueing a header does not wait for the device.
    CPlatformMutex m_mutex;
    // Signalled when Run has emptied the command slot.
    CPlatformCondition m_done;
    std::deque<SQueued> m_queue;
    EAlsaCommand m_eCommand = EAlsaCommand::None;
    bool m_bEnd = false;
    bool m_bClosed = false;
    bool m_bPaused = false;
    // True only while a pause made by the hardware has to be released.
    bool m_bHardwarePaused = false;
    bool m_bStarted = false;
    uint64_t m_frames = 0;    // frames written or read since the open or reset
    uint64_t m_position = 0;  // bytes, as last asked for
};

// The PCM name opens the device; the info is what gets listed.
struct SAlsaDevice {
    std::string pcm;
    SWaveDeviceInfo info;
};

// Holds the two device lists found at creation. Device numbers are positions in these lists, which
// do not change afterwards, so an index from the listing still fits when opening.
class CAlsaWaveBackend final : public IWaveBackend {
public:
    explicit CAlsaWaveBackend(std::vector<SAlsaDevice> outputs, std::vector<SAlsaDevice> inputs)
        : m_outputs(std::move(outputs)), m_inputs(std::move(inputs))
    {
    }

    std::vector<SWaveDeviceInfo> OutputDevices() override { return Infos(m_outputs); }
    std::vector<SWaveDeviceInfo> InputDevices() override { return Infos(m_inputs); }

    MMRESULT OpenOutput(size_t index, const WAVEFORMATEX& format, const CWaveNotifier& notifier,
                        std::unique_ptr<IWaveOutStream>* ppStream) override
    {
        if (index >= m_outputs.size())
            return MMSYSERR_BADDEVICEID;
        auto pStream = std::make_unique<CAlsaStream>(true, format, notifier);
        // If opening fails, the stream is destroyed on return with whatever it had acquired, and
        // the caller's pointer is left alone.
        const MMRESULT result = pStream->Open(m_outputs[index].pcm);
        if (result == MMSYSERR_NOERROR)
            *ppStream = std::move(pStream);
        return result;
    }

    MMRESULT OpenInput(size_t index, const WAVEFORMATEX& format, const CWaveNotifier& notifier,
                       std::unique_ptr<IWaveInStream>* ppStream) override
    {
        if (index >= m_inputs.size())
            return MMSYSERR_BADDEVICEID;
        // The same as for output, with the stream set to record.
        auto pStream = std::make_unique<CAlsaStream>(false, format, notifier);
        const MMRESULT result = pStream->Open(m_inputs[index].pcm);
        if (result == MMSYSERR_NOERROR)
            *ppStream = std::move(pStream);
        return result;
    }

private:
    static std::vector<SWaveDeviceInfo> Infos(const std::vector<SAlsaDevice>& devices)
    {
        std::vector<SWaveDeviceInfo> infos;
        for (const SAlsaDevice& device : devices)
            infos.push_back(device.info);
        return infos;
    }

    std::vector<SAlsaDevice> m_outputs;
    std::vector<SAlsaDevice> m_inputs;
};

// The PCMs a person would choose: the configuration's own (no ':' in the
// name) and each card's "sysdefault"; never "null".
bool ListedPcm(const std::string& name)
{
    // The search from position 0 only accepts the prefix at the very start. So "default" and
    // "sysdefault:CARD=X" are listed, while "hw:0,0" is not.
    return name != "null" && (name.find(':') == std::string::npos || name.rfind("sysdefault:", 0) == 0);
}

void AddDevice(std::vector<SAlsaDevice>* pList, const std::string& pcm, const std::string& description)
{
    // Only the first line of the description is used, or all of it if it has one line. Without a
    // description the PCM name serves as the label.
    std::string label = description.substr(0, description.find('\n'));
    if (label.empty())
        label = pcm;
    // Keeps labels apart within one list: a second "Speakers" with the PCM name "default" becomes
    // "Speakers (default)".
    for (const SAlsaDevice& device : *pList)
        if (device.info.name == Widen(label))
            label += " (" + pcm + ")";
    SWaveDeviceInfo info;
    info.name = Widen(label);
    pList->push_back({pcm, info});
}

} // namespace

// Builds the lists from ALSA's device name hints. Returns null when the hints cannot be read or
// when no usable device is in either direction.
std::unique_ptr<IWaveBackend> MakeAlsaWaveBackend()
{
    // Set before the first lookup, so that probing the configuration stays quiet as well.
    snd_lib_error_set_handler(&QuietAlsaErrors);
    // A changed ALSA_CONFIG_PATH is read again.
    snd_config_update_free_global();
    void** ppHints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &ppHints) < 0)
        return nullptr;
    std::vector<SAlsaDevice> outputs;
    std::vector<SAlsaDevice> inputs;
    // The hint array ends with a null pointer.
    for (void** p = ppHints; *p != nullptr; ++p) {
        char* szName = snd_device_name_get_hint(*p, "NAME");
        char* szDescription = snd_device_name_get_hint(*p, "DESC");
        char* szDirection = snd_device_name_get_hint(*p, "IOID");
        if (szName != nullptr && ListedPcm(szName)) {
            const std::string description = szDescription != nullptr ? szDescription : "";
            // ALSA leaves out the direction for a device that does both, so a missing value puts
            // it in both lists.
            if (szDirection == nullptr || strcmp(szDirection, "Output") == 0)
                AddDevice(&outputs, szName, description);
            if (szDirection == nullptr || strcmp(szDirection, "Input") == 0)
                AddDevice(&inputs, szName, description);
        }
        // Each hint string is allocated for the caller. A missing one is null, which free accepts.
        free(szName);
        free(szDescription);
        free(szDirection);
    }
    snd_device_name_free_hint(ppHints);
    if (outputs.empty() && inputs.empty())
        return nullptr;
    return std::make_unique<CAlsaWaveBackend>(std::move(outputs), std::move(inputs));
}
