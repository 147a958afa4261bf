#include "elements/network/radioLinkRules.h"

#include "core/util/textConversion.h"

namespace vq {

networkElement* interfaceOf(networkElement* element) {
    return element ? element->findAncestorByType("phy") : nullptr;
}

bool standsOnInterface(networkElement* element, const char* name) {
    networkElement* phy = interfaceOf(element);
    return phy && phy->getRawName().find(name) != std::string::npos;
}

bool isInterfaceNamed(const networkElement* candidate, std::initializer_list<const char*> names) {
    if (!candidate || candidate->getTypeKey() != "phy") return false;
    for (const char* name : names)
        if (candidate->getRawName().find(name) != std::string::npos) return true;
    return false;
}

bool readNumber(const std::string& text, int base, int64_t low, int64_t high, int64_t& value) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t number = 0;
    size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        const int d = hexDigitValue(static_cast<unsigned char>(text[at]));
        if (d < 0 || d >= base) break;
        // Far beyond any range asked for: stop growing, the range check refuses it.
        if (number < (int64_t{1} << 40)) number = number * base + d;
    }
    if (digits == 0) return false;
    if (negative) number = -number;
    if (number < low || number > high) return false;
    value = number;
    return true;
}

} // namespace vq
