#pragma once
// What the media tool elements share: the sampling-rate choice, the counter they hand to their
// layer, the play state their layers report, and the stacking test by type key.
#include "elements/networkElement.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vq {

// The rate choice "8000", "16000", "32000", "48000": index 0, 2 and 3 give their rate, any other
// index 16000.
int32_t rateOfChoice(int32_t index);
// The choice index of a rate: "0" for 8000, "2" for 32000, "3" for 48000, "1" for anything else.
std::string choiceOfRate(int32_t rate);
// Reads a choice index into the rate; false, the rate untouched, for a text that is no whole
// number of 32 bits.
bool storeRateChoice(const std::string& text, int32_t& rate);
// Declares the rate choice parameter under that name.
void declareRateChoice(networkElement::paramRef parameter);

// The Counter a layer takes: 0 (no limit) travels as "-1".
std::string counterText(int32_t counter);

// A player-like layer's event "<state> <file> (<detail>)": true when the text has that form, and
// then started tells whether the state word contains "started".
bool playStateEvent(const std::string& text, bool& started);

// True when the lower element's type key is one of the keys and it may take one more child: the
// exclusive flag is clear or it has none yet.
bool acceptsLower(const networkElement* lower, bool exclusive, std::initializer_list<const char*> keys);

// True when the element is an rtp or srtp element that carries video.
bool carriesVideo(const networkElement* element);

} // namespace vq
