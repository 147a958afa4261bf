#include "mediatools/AudioControl.h"

#include "framework/util/mediaSamples.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// ---- device names --------------------------------------------------------------------------

struct nameCaches {
    std::mutex lock;
    std::vector<std::string> output, input;
    bool filled = false;
};

nameCaches& caches() {
    static nameCaches c;
    return c;
}

// The PCM hints in their order: a hint without a direction serves both.
void enumerate(std::vector<std::string>& output, std::vector<std::string>& input) {
    output.clear();
    input.clear();
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        if (name) {
            if (!ioid || std::strcmp(ioid, "Output") == 0) output.emplace_back(name);
            if (!ioid || std::strcmp(ioid, "Input") == 0) input.emplace_back(name);
        }
        std::free(name);
        std::free(ioid);
    }
    snd_device_name_free_hint(hints);
}

void refreshCaches() {
    std::vector<std::string> output, input;
    enumerate(output, input);
    nameCaches& c = caches();
    std::lock_guard g(c.lock);
    c.output = std::move(output);
    c.input = std::move(input);
    c.filled = true;
}

int deviceName(bool capture, int index, std::string& name) {
    nameCaches& c = caches();
    {
        std::lock_guard g(c.lock);
        if (!c.filled) {
            // Filled outside the lock below; enumeration may take a while.
        } else {
            const auto& list = capture ? c.input : c.output;
            if (index < 0 || size_t(index) >= list.size()) return int(list.size());
            name = list[size_t(index)];
            return 0;
        }
    }
    refreshCaches();
    return deviceName(capture, index, name);
}

// The interpolation filter that smooths samples doubled from 8000 to 16000 Hz: 61 symmetric taps,
// the centre tap and then one side outward.
constexpr double centreTap = 0.5186;
constexpr double sideTaps[30] = {0.317,   -0.0183, -0.1021, 0.0177,  0.0572, -0.0166, -0.0368, 0.0152,
                                 0.0248,  -0.0135, -0.0169, 0.0117,  0.0113, -0.0097, -0.0074, 0.0079,
                                 0.0046,  -0.0061, -0.0026, 0.0045,  0.0014, -0.0032, -0.0006, 0.0022,
                                 0.0002,  -0.0015, 0,       0.001,   -0.0001, -0.0008};

std::vector<double> interpolationTaps() {
    std::vector<double> taps;
    for (int i = 29; i >= 0; --i) taps.push_back(sideTaps[i]);
    taps.push_back(centreTap);
    for (double t : sideTaps) taps.push_back(t);
    return taps;
}

// Opens one PCM for 16-bit mono samples at the rate, with periods of periodFrames and a buffer of
// at least five periods; null when the device refuses any of it.
snd_pcm_t* openPcm(const std::string& name, snd_pcm_stream_t stream, uint32_t rate, int periodFrames) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return nullptr;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = snd_pcm_uframes_t(periodFrames);
    snd_pcm_uframes_t buffer = period * AudioControl::maxPendingBlocks;
    int dir = 0;
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
              snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
              snd_pcm_hw_params_set_channels(pcm, hw, 1) >= 0 &&
              snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 &&
              snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) >= 0 &&
              snd_pcm_hw_params_set_buffer_size_min(pcm, hw, &buffer) >= 0 &&
              snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0;
    if (ok && stream == SND_PCM_STREAM_PLAYBACK) {
        // Playing starts with the first block written.
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        ok = snd_pcm_sw_params_current(pcm, sw) >= 0 && snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) >= 0 &&
             snd_pcm_sw_params(pcm, sw) >= 0;
    }
    if (!ok) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

} // namespace

std::vector<std::string> audioDeviceNames(bool capture) {
    refreshCaches();
    nameCaches& c = caches();
    std::lock_guard g(c.lock);
    return capture ? c.input : c.output;
}

int getWaveOutDeviceName(int index, std::string& name) {
    return deviceName(false, index, name);
}

int getWaveInDeviceName(int index, std::string& name) {
    return deviceName(true, index, name);
}

// ---- AudioControl -----------------------------------------------------------------------------

AudioControl::AudioControl(double blockDurationMs, int debugLevel)
    : BasicObject(nullptr, 0, nullptr, debugLevel, "AudioControl") {
    SetSharedTimer(true);
    SetBlockDuration(blockDurationMs);
    const std::vector<double> taps = interpolationTaps();
    filter.Init(taps.data(), int(taps.size()) - 1);
    refreshCaches();
}

AudioControl::~AudioControl() {
    StopTimer();
    CloseDevices();
}

void AudioControl::CloseDevices() {
    std::lock_guard g(playLock);
    closeInput();
    closeOutput();
}

void AudioControl::SetBlockDuration(double ms) {
    if (ms <= 0) ms = 20;
    blockDuration.store(ms);
    SetTimerRate(uint32_t(1000 / ms));
    currentRate.store(0);
}

void AudioControl::SetCurrentRate(uint32_t rate) {
    currentRate.store(rate);
    if (rate != 0) deviceRate.store(rate);
}

int AudioControl::blockFramesAt(uint32_t rate) const {
    return std::max(1, int(double(rate) * blockDuration.load() / 1000));
}

bool AudioControl::Activate() {
    if (!OpenDevices(16000)) {
        Log(this, "Audio resampling failed");
        return false;
    }
    if (!BasicObject::Activate()) return false;
    Log(this, "AudioControl activated");
    return true;
}

void AudioControl::Deactivate() {
    BasicObject::Deactivate();
    {
        std::lock_guard g(playLock);
        if (output) snd_pcm_drop(output);
        closeInput();
        // A later activation opens the devices afresh.
        currentRate.store(0);
    }
    Log(this, "AudioControl deactivated");
}

bool AudioControl::OpenDevices(uint32_t rate) {
    std::lock_guard g(playLock);
    return openDevicesLocked(rate);
}

bool AudioControl::openDevicesLocked(uint32_t rate) {
    if (rate == currentRate.load()) return true;
    blocksWritten.store(0);
    recordRequested.store(0);
    outputPending.store(0);
    recordPending.store(0);
    SetCurrentRate(rate);
    closeOutput();

    std::string name;
    if (rate == 0 || getWaveOutDeviceName(outputDevice.load(), name) != 0 ||
        !(output = openPcm(name, SND_PCM_STREAM_PLAYBACK, rate, blockFramesAt(rate)))) {
        Log(this, "Error: Audio-out cannot be started");
        return false;
    }
    outputName = name;
    if (!openInput(rate)) return false;
    OnPlaybackStarted(0);
    audioReady.store(true);
    Log(this, "Audio resampling OK");
    return true;
}

bool AudioControl::openInput(uint32_t rate) {
    if (!inputEnabled.load()) return true;
    closeInput();
    std::string name;
    const int frames = blockFramesAt(rate);
    if (getWaveInDeviceName(inputDevice.load(), name) != 0 ||
        !(input = openPcm(name, SND_PCM_STREAM_CAPTURE, rate, frames))) {
        Log(this, "Error: Audio-in cannot be started");
        return false;
    }
    {
        std::lock_guard c(captureLock);
        captureStop = false;
    }
    inputOpen.store(true);
    captureThread = std::thread([this, pcm = input, frames] { captureLoop(pcm, frames); });
    return true;
}

void AudioControl::closeOutput() {
    if (!output) return;
    snd_pcm_drop(output);
    snd_pcm_close(output);
    output = nullptr;
    outputName.clear();
}

void AudioControl::closeInput() {
    if (captureThread.joinable()) {
        {
            std::lock_guard c(captureLock);
            captureStop = true;
        }
        captureWake.notify_all();
        captureThread.join();
        captureId.store(std::thread::id());
    }
    if (!input) return;
    inputOpen.store(false);
    snd_pcm_drop(input);
    snd_pcm_close(input);
    input = nullptr;
}

// One block per block duration on the monotonic clock; a late turn reads what is due at once,
// none reads early. A device that is behind gets one short wait per turn; what it has not
// delivered by then is read on the next turn.
void AudioControl::captureLoop(snd_pcm_t* pcm, int blockFrames) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(int64_t(blockDuration.load() * 1000));
    const int waitMs = std::max(1, int(blockDuration.load()));
    std::vector<int16_t> block(size_t(blockFrames), 0);
    captureId.store(std::this_thread::get_id());
    snd_pcm_start(pcm);
    auto due = clock::now() + period;
    for (;;) {
        {
            std::unique_lock c(captureLock);
            if (captureWake.wait_until(c, due, [this] { return captureStop; })) return;
        }
        due += period;
        // A thread held up for more than a second starts afresh instead of catching up.
        if (clock::now() > due + std::chrono::seconds(1)) due = clock::now() + period;

        snd_pcm_sframes_t got = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            got = snd_pcm_readi(pcm, block.data(), snd_pcm_uframes_t(blockFrames));
            if (got == -EAGAIN) {
                snd_pcm_wait(pcm, waitMs);
                continue;
            }
            if (got < 0) {
                // An overrun: the device is prepared again and restarted.
                snd_pcm_recover(pcm, int(got), 1);
                snd_pcm_start(pcm);
                continue;
            }
            break;
        }
        int pending = recordPending.load();
        while (pending > 0 && !recordPending.compare_exchange_weak(pending, pending - 1)) {
        }
        if (got == blockFrames) HandleRecordedBlock(block.data(), blockFrames);
    }
}

void AudioControl::HandleRecordedBlock(const int16_t* samples, int count) {
    if (levelOnly.load()) {
        int peak = 0;
        for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(int(samples[i])));
        OnLevel(peak);
        return;
    }
    OnRecord(samples, count);
    OnLevel(0);
}

void AudioControl::OnRecord(const int16_t*, int count) {
    Log(this, "Recorded block of %d samples", count);
}

void AudioControl::OnLevel(int) {}

bool AudioControl::OnSourceBlock(int, int16_t*, int&) {
    return false;
}

void AudioControl::OnPlaybackStarted(int) {}

// The record queue's top-up: the capture thread reads on its own, so the tick only keeps the
// counters of the blocks asked for.
void AudioControl::OnTimer() {
    if (!audioReady.load() || !HasInput()) return;
    std::lock_guard g(tickLock);
    for (int queued = 0; queued < recordQueueTarget + 1 && recordPending.load() < recordQueueTarget; ++queued) {
        recordPending.fetch_add(1);
        recordRequested.fetch_add(1);
        if (recordPending.load() > recordQueueTarget / 2) break;
    }
}

long AudioControl::QueuedFrames() {
    if (!output) return 0;
    snd_pcm_sframes_t delay = 0;
    int error = snd_pcm_delay(output, &delay);
    if (error < 0) {
        snd_pcm_recover(output, error, 1);
        return 0;
    }
    return delay < 0 ? 0 : long(delay);
}

void AudioControl::refreshPending() {
    const long frames = QueuedFrames();
    const long block = blockFramesAt(deviceRate.load());
    outputPending.store(int((frames + block - 1) / block));
}

bool AudioControl::PlayBlock(const int16_t* samples, int count, uint32_t rate) {
    if (!IsActive() || count <= 0 || count > maxBlockSamples) return false;
    // The card's own capture thread never plays on it: a reopen under way holds playLock while it
    // waits for that thread to end.
    if (std::this_thread::get_id() == captureId.load()) return false;
    std::lock_guard g(playLock);
    if (!IsActive()) return false;
    work.assign(samples, samples + count);

    const uint32_t device = deviceRate.load();
    if (rate != device) {
        if (rate == 8000 && device == 16000 && !reopenOnRateChange.load()) {
            if (count * 2 > maxBlockSamples) return false;
            work.resize(size_t(count) * 2);
            count = upsampleBy2(work.data(), work.data(), count);
            filter.Process(work.data(), count);
        } else if (rate == 16000 && device == 8000 && !reopenOnRateChange.load()) {
            count = downsampleBy2(work.data(), work.data(), count);
        } else {
            openDevicesLocked(rate);
        }
    }

    const int16_t* block = work.data();
    if (const int r = insertionRate.load(); r > 0) {
        const int step = 100 / r + 1;
        inserted.clear();
        for (int i = 0; i < count; ++i) {
            inserted.push_back(work[size_t(i)]);
            if ((i + 1) % step == 0)
                inserted.push_back(i + 1 < count ? int16_t((int(work[size_t(i)]) + work[size_t(i) + 1]) / 2)
                                                 : work[size_t(i)]);
        }
        if (inserted.size() > size_t(maxBlockSamples)) return false;
        block = inserted.data();
        count = int(inserted.size());
    }

    if (!output) return false;
    refreshPending();
    if (outputPending.load() >= maxPendingBlocks) return false;

    snd_pcm_sframes_t room = snd_pcm_avail_update(output);
    if (room < 0) {
        snd_pcm_recover(output, int(room), 1);
        room = snd_pcm_avail_update(output);
    }
    if (room < count) return false;
    snd_pcm_sframes_t written = snd_pcm_writei(output, block, snd_pcm_uframes_t(count));
    if (written == -EPIPE || written == -ESTRPIPE) {
        // An under-run: the device is prepared again and the block written once more.
        snd_pcm_recover(output, int(written), 1);
        written = snd_pcm_writei(output, block, snd_pcm_uframes_t(count));
    }
    if (written != count) return false;
    blocksWritten.fetch_add(1);
    refreshPending();
    return true;
}

void AudioControl::SetVolume(uint16_t level) {
    std::lock_guard g(playLock);
    if (!output) return;
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    const int card = snd_pcm_info(output, info) >= 0 ? snd_pcm_info_get_card(info) : -1;
    bool set = false;
    snd_mixer_t* mixer = nullptr;
    if (card >= 0 && snd_mixer_open(&mixer, 0) >= 0) {
        const std::string cardName = "hw:" + std::to_string(card);
        if (snd_mixer_attach(mixer, cardName.c_str()) >= 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) >= 0 &&
            snd_mixer_load(mixer) >= 0) {
            for (const char* control : {"PCM", "Master"}) {
                snd_mixer_selem_id_t* id;
                snd_mixer_selem_id_alloca(&id);
                snd_mixer_selem_id_set_name(id, control);
                snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, id);
                if (!elem || !snd_mixer_selem_has_playback_volume(elem)) continue;
                long low = 0, high = 0;
                snd_mixer_selem_get_playback_volume_range(elem, &low, &high);
                set = snd_mixer_selem_set_playback_volume_all(elem, low + (high - low) * long(level) / 65535) >= 0;
                break;
            }
        }
        snd_mixer_close(mixer);
    }
    if (!set && !mixerMissingLogged) {
        mixerMissingLogged = true;
        Log(this, "No volume control for %s", outputName.c_str());
    }
}

} // namespace vq
