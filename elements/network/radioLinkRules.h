#pragma once
// What the radio link elements share: the interface names their placement and dongle rules
// test.
#include "elements/networkElement.h"
#include "elements/parameterNumber.h"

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


} // namespace vq
