#pragma once
// Callbacks that the codec stacks hand to their auxiliary objects, and the power of a block of
// samples against the G.711 digital milliwatt.
#include <cstdint>

namespace vq {

class TransportStack;

// The RTP callback of an encoder context: OnRTPCallBack (data, size) of the video stack held in
// the context's user pointer; nothing without one.
void videoRtpCallback(void* codecContext, void* data, int size, int macroblocks);
// The RFC 2190 callback: OnRFC2190CallBack of the video stack given, all arguments unchanged.
void rfc2190Callback(const uint8_t* data, int length, const uint8_t* header, int headerLength, void* stack,
                     bool last);
// Stores the data as the next encoded piece of the collector (a video stack); the collector.
void* packetCollectorCallback(void* collector, const uint8_t* data, int size);
// The rate callback of a video stack (user): one picture per second while the level is above 5.
void rateAdaptationCallback(TransportStack* stack, void* user, int level);

// Writes text as one log line of object (a BasicObject) and answers true; nothing without one.
bool codecLogCallback(const char* text, int ignored, void* object);

// Power of the G.711 digital milliwatt (its eight mu-law octets) by the rule of signalPower.
int milliwattPower();

// 10 x ln(signalPower / milliwattPower), truncated; a block without power answers the lowest
// value an int holds.
int milliwattLevel(const int16_t* samples, int count);

} // namespace vq
