#pragma once
// Callbacks that the codec stacks hand to their auxiliary objects, and the power of a block of
// samples against the G.711 digital milliwatt.
#include <cstdint>

namespace vq {

// Writes text as one log line of object (a BasicObject) and answers true; nothing without one.
bool codecLogCallback(const char* text, int ignored, void* object);

// Power of the G.711 digital milliwatt (its eight mu-law octets) by the rule of signalPower.
int milliwattPower();

// 10 x ln(signalPower / milliwattPower), truncated; a block without power answers the lowest
// value an int holds.
int milliwattLevel(const int16_t* samples, int count);

} // namespace vq
