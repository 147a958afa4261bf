#pragma once
// The speech codec's interface: plain functions over state records that the caller allocates with
// the sizes reported here. Every function returns 0 or a negative code; codes of independent checks
// add up.
//
// Decoding: silkGetDecoderSize, allocate, silkInitDecoder, then one silkDecode per 20 ms frame. A
// packet holding several frames is decoded by calling silkDecode with the same payload until
// settings->moreFrames is 0; a lost packet is concealed by one call with lost = 1 per missing
// frame.
#include <cstdint>

namespace vq {

struct silkDecoderState;

struct silkDecoderSettings {
    int32_t apiSampleRate;    // in: output rate in Hz, 8000..48000
    uint16_t frameSize;       // out: samples of one 20 ms frame at apiSampleRate
    int32_t framesPerPacket;  // out: frames of the last completely parsed packet
    int32_t moreFrames;       // out: 1 while the current packet holds further frames
    int32_t inBandFecOffset;  // out: 0 no LBRR data; 1 or 2: LBRR of the packet 1 or 2 positions
                              // earlier
};

struct silkPacketInfo {
    int framesInPacket;
    int internalRateKHz;  // 8, 12, 16 or 24
    int lbrrFlag;         // 0 none, 1 LBRR of the previous packet, 2 of the packet before that
    int corrupt;
    int vadFlags[5];
    int signalTypes[5];  // 0 voiced, 1 unvoiced
};

// Result codes of the decoder.
enum : int {
    silkErrorApiRate
    = -10,  // output rate outside 8000..48000: the frame was decoded, nothing delivered
    silkErrorPayloadTooLong = -11,  // payload longer than 1024 bytes: the frame was concealed
    silkErrorPayloadCorrupt = -12,  // payload not parseable: the frame was concealed
};

// Largest payload, and the room silkExtractLbrr needs in lbrrPayload.
constexpr int silkMaxPacketBytes = 1024;
// Largest frame at the output: 20 ms at 48 kHz.
constexpr int silkMaxOutputFrame = 960;

int silkGetDecoderSize(int* size);
int silkInitDecoder(silkDecoderState* state);
// Decodes one frame (or conceals one when lost is 1) into samples, which holds silkMaxOutputFrame
// values, and stores the number of samples written in sampleCount.
int silkDecode(silkDecoderState* state, silkDecoderSettings* settings, int lost,
    const uint8_t* payload, int payloadBytes, int16_t* samples, int16_t* sampleCount);
void silkGetPacketInfo(const uint8_t* payload, int payloadBytes, silkPacketInfo* info);
// Copies the LBRR data that the packet carries for the packet lostOffset (1 or 2) positions earlier
// into lbrrPayload (room for silkMaxPacketBytes bytes); lbrrBytes = 0 when there is none.
void silkExtractLbrr(const uint8_t* payload, int payloadBytes, int lostOffset, uint8_t* lbrrPayload,
    int16_t* lbrrBytes);
const char* silkGetVersion();

}  // namespace vq
