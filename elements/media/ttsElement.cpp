#include "elements/media/ttsElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

namespace vq {

namespace {

std::string trimmed(std::string text) {
    const size_t end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    const size_t start = text.find_first_not_of(" \t\r\n");
    return start == std::string::npos ? std::string() : text.substr(start);
}

} // namespace

ttsElement::ttsElement(clientIf* client, const std::string& name) : networkElement("tts", client, false) {
    setName(name);
    lowestMaxInstances = 0;
    listVoices();
    appendActionWords(*this, "ttsElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        if (word == "Say") return [](networkElement* e) { return static_cast<ttsElement*>(e)->say(nullptr); };
        if (word == "Stop_Playing")
            return [](networkElement* e) { return static_cast<ttsElement*>(e)->stopPlaying(nullptr); };
        return nullptr;
    });
    declare("Play_On_Media", initParam::boolean);
    declare("Say", initParam::boolean);
    declare("Counter", initParam::integer);
    declare("Text", initParam::text);
    declare("Max_Instances", initParam::integer);
    declareRateChoice(declare("Sampling_Rate", initParam::choice));
}

std::vector<std::string> ttsElement::parseVoiceList(const std::string& reply) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < reply.size()) {
        size_t comma = reply.find(',', start);
        if (comma == std::string::npos) comma = reply.size();
        std::vector<std::string> fields;
        if (matchPattern(reply.substr(start, comma - start), "# = #", fields) && fields.size() == 2) {
            std::string voiceName = trimmed(fields[1]);
            // The name becomes a choice of the editor: one line, nothing the agent could add to it.
            for (char& c : voiceName)
                if (static_cast<unsigned char>(c) < 0x20) c = '.';
            if (!voiceName.empty()) names.push_back(voiceName);
        }
        start = comma + 1;
    }
    return names;
}

void ttsElement::listVoices() {
    voices.clear();
    if (!link) return;
    link->setRequestTimeout(requestTimeout);
    std::string reply;
    if (link->sendRequest(reply, "get List_Voices", false, nullptr, nullptr)) voices = parseVoiceList(reply);
    if (voices.empty()) return;
    paramRef choice = declare("Voice", initParam::choice);
    for (const std::string& v : voices) choice->addChoice(v);
}

std::string ttsElement::getDisplayName() {
    return "Text-to-Speech";
}

bool ttsElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Voice") {
        int32_t index = 0;
        if (!storeNumber(value, index)) return false;
        voice = index >= 0 && size_t(index) < voices.size() ? index : 0;
        return true;
    }
    if (paramName == "Text") {
        text = value;
        if (text.empty()) sayAtApply = false;
        return true;
    }
    if (paramName == "Say") {
        sayAtApply = value == "1";
        return true;
    }
    if (paramName == "Play_On_Media") {
        playOnMedia = value == "1";
        return true;
    }
    if (paramName == "Counter") return storeNumber(value, counter);
    if (paramName == "Sampling_Rate") return storeRateChoice(value, samplingRate);
    return networkElement::setParameter(paramName, value);
}

bool ttsElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Voice") value = std::to_string(voice >= 0 && size_t(voice) < voices.size() ? voice : 0);
    else if (paramName == "Text") value = text;
    else if (paramName == "Say") value = sayAtApply ? "1" : "0";
    else if (paramName == "Play_On_Media") value = playOnMedia ? "1" : "0";
    else if (paramName == "Counter") value = std::to_string(counter);
    else if (paramName == "Sampling_Rate") value = choiceOfRate(samplingRate);
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool ttsElement::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Play_On_Media") return sayAtApply;
    if (parameter.name == "Say") {
        if (text.empty()) sayAtApply = false;
        return !text.empty();
    }
    return networkElement::isParameterEnabled(parameter);
}

bool ttsElement::isActionAvailable(const queryParam& action) {
    if (action.name == "Say" && !text.empty() && !playing) return true;
    if (action.name == "Stop_Playing" && playing) return true;
    return networkElement::isActionAvailable(action);
}

std::string ttsElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " tts " + std::to_string(voice);
}

void ttsElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Text", text, callback);
        setRuntimeParameter("Counter", counterText(counter), callback);
        setRuntimeParameter("Sampling_Rate", std::to_string(samplingRate), callback);
        setRuntimeParameter("Play", sayAtApply ? "1" : "0", callback);
        setRuntimeParameter("Play_On_Media", playOnMedia ? "1" : "0", callback);
        if (sayAtApply && !playing && !playOnMedia) say(callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool ttsElement::say(replyCallback callback) {
    return runActionOperation(*this, "ttsElement", "Say", &playing, callback);
}

bool ttsElement::stopPlaying(replyCallback callback) {
    return runActionOperation(*this, "ttsElement", "Stop_Playing", &playing, callback);
}

bool ttsElement::stop(replyCallback callback) {
    playing = false;
    return networkElement::stop(callback);
}

bool ttsElement::onEvent(const std::string& eventText) {
    bool started = false;
    if (playStateEvent(eventText, started)) playing = started;
    return networkElement::onEvent(eventText);
}

bool ttsElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive,
                     {"rtp", "srtp", "asr", "recorder", "qos", "player", "audio", "detector", "generator"}))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
