#pragma once
// The sound-card layer (type "audio"): connects a stack, as a rule the rtp layer of a call, to
// the machine's sound card. It plays the audio that passes it upwards (direction 0), downwards
// (1) or both (2); with "Record" on it sends the microphone's audio down the stack in 20 ms
// packets; it plays the ringback tone while a call rings, and audio that the rtp layer decodes and
// hands it (stream mode). Of its two cards the outgoing one plays the downward direction and
// records, the incoming one plays the upward direction, the ringback and streamed audio.
//
// Threads: packets come from the layers below and above, streamed audio from the rtp layer,
// ringback starts and stops from the sip layer, recorded blocks from the outgoing card's capture
// thread, ticks from the interface's timer, commands from the agent. The flags are atomics;
// stateLock (a leaf lock, taken before the base's locks when both are held) guards the card
// pointers, the base's session list and the raw file; no lock of the layer is held while a card
// plays or a packet goes down. The ringback loop runs on a thread the layer owns, joined when the
// ringback stops, on close and on destruction.
#include "core/protocol.h"
#include "mediatools/AudioControl.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class DTMFEngine;
class eventTimer;
class playback;

// A sound card of the layer: 20 ms blocks, log lines into the layer's log at level 7, recorded
// blocks to the layer.
class localAudio : public AudioControl {
public:
    explicit localAudio(playback* owner);
    // Stops the card first: its capture thread calls the hooks of this class.
    ~localAudio() override;
    void WriteLogLine(const std::string& line) override;
    void OnRecord(const int16_t* samples, int count) override;

private:
    playback* owner;
};

class playback : public protocol {
public:
    playback();
    ~playback() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;

    // The speaker and microphone indexes and the rate of the "new" command (rate as
    // "Sampling_Rate" takes it).
    void setDevices(int outputIndex, int inputIndex, int rate);

    // A call starts (true) or stops ringing.
    void setRingback(bool start, const std::string& callId);
    // Decoded audio of a stream; the last flag returns the layer to packet mode.
    void playStream(const std::string& streamId, const int16_t* samples, int count, bool last);
    // Sends the samples down the stack through this layer as one packet.
    void sendAudio(const int16_t* samples, int count);
    // A recorded block of the outgoing card.
    void onRecord(const int16_t* samples, int count);
    void setVolume(uint16_t level);

    // The outgoing (false) or incoming (true) card, for inspection; none before init.
    std::shared_ptr<AudioControl> card(bool incoming);
    bool isStreamMode() const { return streamMode.load(); }
    bool isRingbackOn() const { return ringbackOn.load(); }

private:
    std::shared_ptr<localAudio> makeCard(bool withInput);
    void tick();
    void ringbackLoop(std::shared_ptr<DTMFEngine> tone);
    void stopRingbackThread();
    // Adds the id to the base's list; with "Session" empty the first id of the list becomes it.
    // True when the id is the current session. stateLock held.
    bool noteSession(const std::string& id);

    std::mutex stateLock;
    std::shared_ptr<localAudio> outgoing;   // under stateLock
    std::shared_ptr<localAudio> incoming;   // under stateLock
    eventTimer* tickTimer = nullptr;        // under stateLock
    int32_t tickIds[2] = {0, 0};            // under stateLock
    FILE* rawFile = nullptr;                // under stateLock
    std::string rawAudioFilename;           // under stateLock
    std::string rawAudioTempFilename;       // under stateLock

    std::atomic<int> inputDevice{0};
    std::atomic<int> outputDevice{0};
    std::atomic<int> samplingRate{8000};
    std::atomic<int> direction{0};
    std::atomic<bool> ringbackOn{false};
    std::atomic<bool> recordFlag{false};
    std::atomic<bool> playFlag{false};
    std::atomic<bool> streamMode{false};
    std::atomic<int64_t> lastStreamTime{0};
    std::atomic<int> playVolume{16384};
    std::atomic<bool> rawRecording{false};

    // The ringback thread and its tone; ringLock serialises starting and stopping it (taken
    // before stateLock, never held by the loop).
    std::mutex ringLock;
    std::thread ringThread;                 // under ringLock
    std::shared_ptr<DTMFEngine> tone;       // under ringLock
    std::mutex ringWaitLock;
    std::condition_variable ringWake;
    bool ringStop = false;                  // under ringWaitLock
};

} // namespace vq
