#pragma once
// The speech codec's interface: plain functions over state records that the caller allocates with
// the sizes reported here. Every function returns 0 or a negative code; codes of independent checks
// add up.
//
// Encoding: silkGetEncoderSize, allocate, silkInitEncoder, then silkEncode with the settings and
// multiples of 10 ms of input; a call that completes a packet reports its bytes.
//
// Decoding: silkGetDecoderSize, allocate, silkInitDecoder, then one silkDecode per 20 ms frame. A
// packet holding several frames is decoded by calling silkDecode with the same payload until
// settings->moreFrames is 0; a lost packet is concealed by one call with lost = 1 per missing
// frame.
#include <cstdint>

namespace vq {

struct silkDecoderState;
struct silkEncoderState;

struct silkEncoderSettings {
    int32_t apiSampleRate;          // input rate in Hz: 8000..48000 (seven rates)
    int32_t maxInternalSampleRate;  // 8000, 12000, 16000 or 24000
    int32_t packetSize;         // samples per packet at apiSampleRate: 20..100 ms in 20 ms steps
    int32_t bitRate;            // bit/s, clamped to 5000..100000
    int32_t packetLossPercent;  // 0..100
    int32_t complexity;         // 0, 1 or 2
    int32_t useInBandFec;       // 0 or 1
    int32_t useDtx;             // 0 or 1
};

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

// Result codes of the encoder; the control step's codes add up.
enum : int {
    silkErrorInputLength = -1,      // input not a multiple of 10 ms, negative, or over one packet
    silkErrorSampleRate = -2,       // API rate or maximum internal rate not supported
    silkErrorPacketSize = -3,       // packet duration not 20, 40, 60, 80 or 100 ms
    silkErrorPayloadTooSmall = -4,  // the packet does not fit the caller's capacity; 0 bytes
    silkErrorLossRate = -5,         // packet loss outside 0..100
    silkErrorComplexity = -6,       // complexity not 0, 1 or 2
    silkErrorInBandFec = -7,        // in-band FEC setting not 0 or 1
    silkErrorDtx = -8,              // DTX setting not 0 or 1
    silkErrorRangeCoder = -9,       // range coder overflow; the next frame starts a packet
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

int silkGetEncoderSize(int* size);
// Initialises the state and reads its settings back into settings.
int silkInitEncoder(silkEncoderState* state, silkEncoderSettings* settings);
// sampleCount is a multiple of 10 ms at settings->apiSampleRate and at most one packet. On entry
// payloadBytes is the capacity of payload; on return the bytes of the packet this call completed (0
// while the packet is not complete, in DTX, or on an error).
int silkEncode(silkEncoderState* state, const silkEncoderSettings* settings, const int16_t* samples,
    int sampleCount, uint8_t* payload, int16_t* payloadBytes);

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
