#pragma once
// One sound card through ALSA: a playback PCM and, when asked, a capture PCM, both opened for
// 16-bit mono samples at one common rate, with 20 ms periods (the block duration) and a buffer of
// at least five of them.
//
// Devices are the PCM hints of the ALSA configuration in their order (what `aplay -L` and
// `arecord -L` print), taken for playback or capture by their direction; a device index picks
// one of them.
//
// Played blocks are adapted to the device's rate (8000 <-> 16000 Hz by doubling and filtering or
// by dropping every second sample, any other rate by reopening the device at the block's rate)
// and written at once; a block is pending while the device still holds its frames, and at most
// five may be. Recorded blocks are read whole on a capture thread of the card, paced by the
// monotonic clock at one block per block duration (a device that does not pace itself, such as a
// file-backed PCM, then still delivers in real time), and handed to HandleRecordedBlock.
//
// Threads: PlayBlock may be called from several threads at once (packet paths, the ringback loop,
// a stream path); playLock serialises them with every opening and closing of the devices. The
// capture thread touches only the capture PCM, which is closed only after the thread has ended.
// The counters and flags that the ticks, the play path and the capture thread share are atomics.
#include "framework/BasicObject.h"
#include "framework/FIRFilter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace vq {

// The device names of one direction, refreshed from the ALSA configuration.
std::vector<std::string> audioDeviceNames(bool capture);

// The name of the output (input) device at the index into name, answering 0; for an index below
// 0 or not below the number of devices, the number of devices (name untouched).
int getWaveOutDeviceName(int index, std::string& name);
int getWaveInDeviceName(int index, std::string& name);

class AudioControl : public BasicObject {
public:
    // Most samples one played block may have after rate adaptation.
    static constexpr int maxBlockSamples = 32768;
    // Blocks that may be pending on the playback device.
    static constexpr int maxPendingBlocks = 5;
    static constexpr int recordQueueTarget = 64;

    AudioControl(double blockDurationMs, int debugLevel);
    ~AudioControl() override;

    bool Activate() override;
    void Deactivate() override;
    void OnTimer() override;

    // Hooks: a recorded block; the peak of a block (level-only mode) or 0; a pulled source block
    // (none here: false); the devices are open.
    virtual void OnRecord(const int16_t* samples, int count);
    virtual void OnLevel(int peak);
    virtual bool OnSourceBlock(int sourceId, int16_t* samples, int& count);
    virtual void OnPlaybackStarted(int value);

    bool OpenDevices(uint32_t rate);
    bool PlayBlock(const int16_t* samples, int count, uint32_t rate);
    // Sets the simple mixer control "PCM" (else "Master") of the playback device's card to
    // level / 65535 of its range on every channel. A device without one is left as it is.
    void SetVolume(uint16_t level);
    void SetBlockDuration(double ms);

    void SetOutputDevice(int index) { outputDevice.store(index); }
    void SetInputDevice(int index) { inputDevice.store(index); }
    void SetInputEnabled(bool on) { inputEnabled.store(on); }
    void SetAudioReady(bool on) { audioReady.store(on); }
    // 0 forces the next OpenDevices to reopen; another value also becomes the device rate.
    void SetCurrentRate(uint32_t rate);
    void SetReopenOnRateChange(bool on) { reopenOnRateChange.store(on); }
    void SetInsertionRate(int percent) { insertionRate.store(percent < 0 ? 0 : percent); }
    void SetLevelOnly(bool on) { levelOnly.store(on); }

    uint32_t GetCurrentRate() const { return currentRate.load(); }
    uint32_t GetDeviceRate() const { return deviceRate.load(); }
    bool IsAudioReady() const { return audioReady.load(); }
    int GetPendingBlocks() const { return outputPending.load(); }
    uint32_t GetBlocksWritten() const { return blocksWritten.load(); }
    uint32_t GetRecordRequested() const { return recordRequested.load(); }
    // Whether the capture device is open.
    bool HasInput() const { return inputOpen.load(); }

protected:
    // Closes both devices (the capture thread ended first). For destructors of subclasses whose
    // hooks the capture thread calls.
    void CloseDevices();
    // The frames the playback device still holds (snd_pcm_delay); the caller holds playLock.
    virtual long QueuedFrames();
    void HandleRecordedBlock(const int16_t* samples, int count);

private:
    bool openDevicesLocked(uint32_t rate);
    bool openInput(uint32_t rate);
    void closeOutput();
    void closeInput();
    void captureLoop(snd_pcm_t* pcm, int blockFrames);
    void refreshPending();
    int blockFramesAt(uint32_t rate) const;

    FIRFilter filter;
    std::atomic<uint32_t> currentRate{0};
    std::atomic<uint32_t> deviceRate{0};
    std::atomic<int> outputDevice{0};
    std::atomic<int> inputDevice{0};
    std::atomic<bool> inputEnabled{true};
    std::atomic<bool> reopenOnRateChange{true};
    std::atomic<uint32_t> blocksWritten{0};
    std::atomic<uint32_t> recordRequested{0};
    std::atomic<int> outputPending{0};
    std::atomic<int> recordPending{0};
    std::atomic<double> blockDuration;
    std::atomic<bool> audioReady{false};
    std::atomic<bool> levelOnly{false};
    std::atomic<int> insertionRate{0};

    // Lock order: playLock, then captureLock (leaf); tickLock is taken alone.
    std::recursive_mutex playLock;
    snd_pcm_t* output = nullptr;        // under playLock
    std::string outputName;             // under playLock
    std::vector<int16_t> work;          // under playLock
    std::vector<int16_t> inserted;      // under playLock
    bool mixerMissingLogged = false;    // under playLock

    std::mutex captureLock;
    std::condition_variable captureWake;
    bool captureStop = false;           // under captureLock
    snd_pcm_t* input = nullptr;         // under playLock; read by the capture thread it was given to
    std::thread captureThread;          // under playLock
    std::atomic<std::thread::id> captureId{};
    // Mirrors `input` for the ticks, which must not wait for playLock on the global event thread.
    std::atomic<bool> inputOpen{false};

    std::mutex tickLock;
};

} // namespace vq
