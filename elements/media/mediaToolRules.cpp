#include "elements/media/mediaToolRules.h"

#include "core/util/textTokens.h"
#include "elements/media/rtpElement.h"
#include "elements/parameterNumber.h"

namespace vq {

int32_t rateOfChoice(int32_t index) {
    switch (index) {
    case 0: return 8000;
    case 2: return 32000;
    case 3: return 48000;
    default: return 16000;
    }
}

std::string choiceOfRate(int32_t rate) {
    switch (rate) {
    case 8000: return "0";
    case 32000: return "2";
    case 48000: return "3";
    default: return "1";
    }
}

bool storeRateChoice(const std::string& text, int32_t& rate) {
    int32_t index = 0;
    if (!storeNumber(text, index)) return false;
    rate = rateOfChoice(index);
    return true;
}

void declareRateChoice(networkElement::paramRef parameter) {
    for (const char* rate : {"8000", "16000", "32000", "48000"}) parameter->addChoice(rate);
}

std::string counterText(int32_t counter) {
    return counter == 0 ? std::string("-1") : std::to_string(counter);
}

bool playStateEvent(const std::string& text, bool& started) {
    std::vector<std::string> fields;
    if (!matchPattern(text, "# # (#)", fields) || fields.empty()) return false;
    started = fields[0].find("started") != std::string::npos;
    return true;
}

bool acceptsLower(const networkElement* lower, bool exclusive, std::initializer_list<const char*> keys) {
    if (!lower) return false;
    for (const char* key : keys)
        if (lower->getTypeKey() == key) return !exclusive || lower->getChildren().empty();
    return false;
}

bool carriesVideo(const networkElement* element) {
    auto* media = dynamic_cast<const rtpElement*>(element);
    return media && media->isVideo();
}

} // namespace vq
