#include "elements/media/detectorElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

#include <algorithm>
#include <cstdio>

namespace vq {

namespace {

bool isWholeNumber(const std::string& text) {
    size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.size() > start && text.find_first_not_of("0123456789", start) == std::string::npos;
}

} // namespace

detectorElement::detectorElement(clientIf* client, const std::string& name)
    : networkElement("detector", client, false) {
    setName(name);
    lowestMaxInstances = 1;
    declare("DTMF_Detection_Sequence", initParam::text);
    declare("Frequency_Detection_Sequence", initParam::text);
    declare("Max_Instances", initParam::integer);
    declare("Three_Way", initParam::boolean);
    appendActionWords(*this, "detectorElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        if (word == "Apply_Sequences")
            return [](networkElement* e) { return static_cast<detectorElement*>(e)->applySequences(); };
        return nullptr;
    });
}

std::string detectorElement::getDisplayName() {
    return "Detector";
}

bool detectorElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "DTMF_Detection_Sequence") {
        dtmfSequences = value;
        return true;
    }
    if (paramName == "Frequency_Detection_Sequence") {
        toneSequences = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool detectorElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "DTMF_Detection_Sequence") {
        value = dtmfSequences;
        return true;
    }
    if (paramName == "Frequency_Detection_Sequence") {
        value = toneSequences;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool detectorElement::isActionAvailable(const queryParam& action) {
    return action.name == "Apply_Sequences" && (!dtmfSequences.empty() || !toneSequences.empty());
}

bool detectorElement::onEvent(const std::string& text) {
    std::vector<std::string> fields;
    if (!matchPattern(text, "# # #", fields) || fields.size() != 3) return false;
    const bool dtmf = fields[1] == "dtmf", single = fields[1] == "single";
    if (fields[0] == "start" && dtmf) return onDtmfStart(fields[2]);
    if (fields[0] == "stop" && dtmf) return onDtmfStop(fields[2]);
    if (fields[0] == "start" && single) return onToneStart(fields[2]);
    if (fields[0] == "stop" && single) return onToneStop(fields[2]);
    return false;
}

bool detectorElement::onDtmfStart(const std::string& detail) {
    std::printf("START DTMF %s\n", detail.c_str());
    std::fflush(stdout);
    return true;
}

bool detectorElement::onDtmfStop(const std::string& detail) {
    std::printf("STOP DTMF %s\n", detail.c_str());
    std::fflush(stdout);
    return true;
}

bool detectorElement::onToneStart(const std::string&) {
    std::fputs("START SINGLE\n", stdout);
    std::fflush(stdout);
    return true;
}

bool detectorElement::onToneStop(const std::string&) {
    std::fputs("STOP SINGLE\n", stdout);
    std::fflush(stdout);
    return true;
}

bool detectorElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"rtp", "srtp", "tts", "asr", "recorder", "qos", "player", "generator"}))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

void detectorElement::onRuntimeParameters(std::vector<runtimeParameter>& parameters) {
    std::erase_if(parameters, [](const runtimeParameter& r) {
        return r.name == "clear" || r.name == "remove" || r.name == "add";
    });
}

bool detectorElement::sendSequence(const char* kind, const std::string& list) {
    // Three words of their own, so that the layer reads the kind and the list apart.
    return !query({"seq", kind, list}, false, nullptr).empty();
}

bool detectorElement::addDtmfSequence(const std::vector<std::string>& digits, const std::string& eventName) {
    std::string list;
    for (const std::string& digit : digits) list += digit + ",";
    return sendSequence("dtmf", list + eventName);
}

bool detectorElement::addToneSequence(const std::vector<int32_t>& frequencies, const std::string& eventName) {
    std::string list;
    for (int32_t frequency : frequencies) list += std::to_string(frequency) + ",";
    return sendSequence("single", list + eventName);
}

bool detectorElement::applySequences() {
    for (const bool dtmf : {true, false}) {
        const std::string& text = dtmf ? dtmfSequences : toneSequences;
        std::string word;
        const int words = getToken(text.c_str(), word, 1, ' ', 0);
        for (int w = 1; w <= words; ++w) {
            getToken(text.c_str(), word, w, ' ', 0);
            std::string field;
            const int fields = getToken(word.c_str(), field, 1, ',', 0);
            if (fields < 2) continue;   // no entries before the event name
            std::vector<std::string> digits;
            std::vector<int32_t> frequencies;
            bool fits = true;
            for (int f = 1; f < fields; ++f) {
                getToken(word.c_str(), field, f, ',', 0);
                if (dtmf) {
                    digits.push_back(field);
                    continue;
                }
                // A number must fit its 32 bits; other texts are read as far as they go ("abc" is 0).
                int32_t frequency = 0;
                if (!storeNumber(field, frequency)) {
                    if (isWholeNumber(field)) fits = false;
                    frequency = toInt(field.c_str());
                }
                frequencies.push_back(frequency);
            }
            getToken(word.c_str(), field, fields, ',', 0);
            if (!fits) {
                logLine(3, "%s: %s: a frequency does not fit, sequence %s not installed", "detectorElement::applySequences",
                        instanceName.c_str(), field.c_str());
                continue;
            }
            if (dtmf)
                addDtmfSequence(digits, field);
            else
                addToneSequence(frequencies, field);
        }
    }
    return true;
}

} // namespace vq
