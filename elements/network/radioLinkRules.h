#pragma once
// What the radio link elements share: the interface names their placement and dongle rules
// test, and the reading of the numbers they take.
#include "elements/networkElement.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vq {

// The nearest "phy" element at or above the element; null when there is none.
networkElement* interfaceOf(networkElement* element);
// True when the nearest "phy" element at or above the element has a name containing the text.
bool standsOnInterface(networkElement* element, const char* name);
// True when the candidate is a "phy" element whose name contains one of the texts.
bool isInterfaceNamed(const networkElement* candidate, std::initializer_list<const char*> names);

// A whole number in the base (10 or 16): optional blanks and sign, then at least one digit;
// what follows the digits is ignored. False when there is no digit or the value lies outside
// [low, high]; the value is then left as it was.
bool readNumber(const std::string& text, int base, int64_t low, int64_t high, int64_t& value);

} // namespace vq
