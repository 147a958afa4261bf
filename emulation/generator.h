#pragma once
// The tone generator layer (type "generator"): call-progress tones and DTMF digits on a media
// stream. It stands on the layer that carries the stream's outgoing audio (an "rtp" layer, or a
// "player" above one) and every 20 ms sends one packet down: 160 samples (16-bit, 8000 Hz) of a
// single or dual tone, a 16-byte DTMF record (kind 1, digit, 20 ms, end flag; little-endian) or
// silence. Tones are started by "dtmf", "single" and "double", or queued with on and off times
// by "Play"; "Stop_Playing", "Pause" and "Resume" control them. While its own sound is on the
// layer pauses a player below it and refuses audio from the layers above.
//
// The tick, the commands and the packets from above are serialised by the layer's lock.
#include "core/eventTimer.h"
#include "core/protocol.h"
#include "core/util/ToneGenerator.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class generator : public protocol {
public:
    static constexpr int32_t periodMs = 20;
    static constexpr int32_t sampleRate = 8000;
    static constexpr int32_t samplesPerPacket = periodMs * sampleRate / 1000;
    // Longest table of a tone; longer ones are refused.
    static constexpr uint32_t maxTableSamples = 65536;
    static constexpr int dtmfRecordSize = 16;
    // The length of each digit of a string given without one (a keypad's key press).
    static constexpr int32_t keyPressMs = 100;

    // One tone: kind 0 none, 1 DTMF digit, 2 single tone, 3 dual tone.
    struct signal {
        int32_t kind = 0;
        char digit = 0;            // DTMF
        int32_t remaining = 0;     // DTMF: ms left of the digit, 0 = no limit
        int32_t duration = 0;      // DTMF: ms per digit
        std::string further;       // DTMF: the digits still to play
        uint32_t frequency1 = 0, frequency2 = 0;
        std::vector<int16_t> samples;   // whole cycles, replayed cyclically
        uint32_t position = 0;
    };
    struct queuedTone {
        signal tone;
        int32_t on = 0, off = 0;   // ms
    };

    generator();
    ~generator() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    // Ends the tick: nothing is sent down once the layer is closed.
    bool close() override;
    protocol* clone() override;
    // Called when the playing flag changed: pauses or resumes a "player" layer right below.
    virtual void onToneState();

    // One packet period: advances the play queue and sends the next packet.
    void tick();

    // A single tone with a table of whole cycles (rate / gcd(rate, f) samples), or a dual tone
    // with a table of whole cycles of both tones, so that the table replayed plays the frequency
    // asked; false for a frequency of 0 or above 8000 Hz.
    static bool makeSingle(uint32_t frequency, signal& out);
    static bool makeDual(uint32_t frequency1, uint32_t frequency2, signal& out);
    // One "Play" item ("dtmf" d,on,off / "single" f,on,off / "double" f1,f2,on,off, the keyword
    // followed by one separator character); false when its tone is refused. Another keyword
    // gives an empty tone with on and off 0.
    static bool parseItem(const std::string& item, queuedTone& out);

    eventTimer& getTimer() { return *timer; }
    bool isPlaying();
    int queueState();

private:
    void playDtmf(const std::string& digits, int32_t duration);
    void setSignal(signal tone);
    void stopSignal();
    void startNext();

    std::unique_ptr<eventTimer> timer;
    std::recursive_mutex lock;     // an event action may run a command of the layer on its thread
    std::deque<queuedTone> queue;
    signal current;
    bool playing = false;
    bool paused = false;
    int32_t state = 0;             // 0 idle, 1 a queued tone is on, 2 the pause after it
    int32_t countdown = 0;
};

} // namespace vq
