#pragma once
// The two codecs that carry DTMF keys over tone tables instead of an RTP engine:
//  - rfc4733, the telephone-event codec: signal records to RFC 4733 event payloads (the end sent
//    three times) and received events back to the key's dual tone;
//  - signaltrans, the signal-transport codec: signal records to the key's dual tone, which the
//    rtp layer sends in band or plays locally.
#include "media/codec/baseCodec.h"

#include <map>
#include <vector>

namespace vq {

// Samples of every tone buffer: 10 s at 8000 Hz.
constexpr int TONE_TABLE_SAMPLES = 80000;

// The sixteen DTMF keys' dual tones from phase 0, each TONE_TABLE_SAMPLES long.
using toneTable = std::map<char, std::vector<int16_t>>;
std::unique_ptr<toneTable> buildToneTable(int rate);
// The table of a rate, built once and shared read-only by every codec object that holds it (an
// rtp layer on a port range keeps one codec object per port); built again only after the last
// holder let it go.
std::shared_ptr<const toneTable> sharedToneTable(int rate);

// RFC 4733 event numbers: '0'..'9' 0..9, '*' 10, '#' 11, 'A'..'D' 12..15; any other key 0.
uint8_t dtmfEventOf(char key);
// The key of an event; above 15 the character of that code (which has no tone).
char dtmfKeyOf(uint8_t event);

class rfc4733 : public baseCodec {
public:
    explicit rfc4733(uint8_t payloadType = 101);
    ~rfc4733() override;

    bool start() override { return true; }
    bool stop() override { return true; }
    bool reset() override { return true; }
    // A signal record in; the 4-byte event payload out. The record that ends a key answers
    // three packets: out and two frames chained after it, the last carrying the key's duration.
    int32_t encode(codecFrame& in, codecFrame& out) override;
    // A received event payload in; the key's tone samples for the time it advanced out (at most
    // up to the end of the tone buffer), with the key and the end flag. The output data must
    // hold 131070 bytes (the longest duration a packet can give).
    int32_t decode(codecFrame& in, codecFrame& out) override;
    bool createStack() override;
    // Always lower case, the telephone-event rtpmap (index 100), the layer's packet time.
    bool buildMedia(rtp& layer, codecMediaOffer& offer) override;
    bool freeTones();

private:
    std::shared_ptr<const toneTable> tones;
    int32_t receiveOffset = 0;
    int32_t lastReceivedDuration = 0;
    int32_t sendDuration = 0;
};

class signaltrans : public baseCodec {
public:
    signaltrans();
    ~signaltrans() override;

    bool start() override { return true; }
    bool stop() override { return true; }
    bool reset() override { return true; }
    // A signal record in; the key's tone for its duration at the codec's rate out (at most up to
    // the end of the tone buffer).
    int32_t encode(codecFrame& in, codecFrame& out) override;
    int32_t decode(codecFrame&, codecFrame&) override { return 0; }
    bool createStack() override;
    bool freeTones();
    // Rebuilds the table for another rate of the audio it feeds.
    void changeRate(int32_t rate);

private:
    std::shared_ptr<const toneTable> tones;
    int32_t sendOffset = 0;
    bool active = false;
};

} // namespace vq
