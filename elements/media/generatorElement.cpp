#include "elements/media/generatorElement.h"

#include "core/util/textTokens.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"

#include <vector>

namespace vq {

generatorElement::generatorElement(clientIf* client, const std::string& name)
    : networkElement("generator", client, false) {
    setName(name);
    lowestMaxInstances = 0;
    declare("Playing_Sequence", initParam::text);
    declare("Max_Instances", initParam::integer);
    appendActionWords(*this, "generatorElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        if (word == "Play") return [](networkElement* e) { return static_cast<generatorElement*>(e)->play(nullptr); };
        if (word == "Pause") return [](networkElement* e) { return static_cast<generatorElement*>(e)->pause(nullptr); };
        if (word == "Resume")
            return [](networkElement* e) { return static_cast<generatorElement*>(e)->resume(nullptr); };
        if (word == "Stop_Playing")
            return [](networkElement* e) { return static_cast<generatorElement*>(e)->stopPlaying(nullptr); };
        return nullptr;
    });
}

std::string generatorElement::getDisplayName() {
    return "Generator";
}

bool generatorElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Playing_Sequence") {
        playingSequence = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool generatorElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Playing_Sequence") {
        value = playingSequence;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool generatorElement::isActionAvailable(const queryParam& action) {
    const std::string& word = action.name;
    if (word == "Play" && !playing && !playingSequence.empty()) return true;
    if (word == "Stop_Playing" && playing) return true;
    if (word == "Pause" && playing && !paused) return true;
    if (word == "Resume" && playing && paused) return true;
    return networkElement::isActionAvailable(action);
}

bool generatorElement::playWords(const std::string& sequence, replyCallback callback) {
    // Each word travels as an argument of its own; an empty sequence is one empty word.
    std::vector<std::string> words{"Play"};
    std::string word;
    const int count = getToken(sequence.c_str(), word, 1, ' ', 0);
    if (count == 0) words.emplace_back();
    for (int i = 1; i <= count; ++i) {
        getToken(sequence.c_str(), word, i, ' ', 0);
        words.push_back(word);
    }
    return startForm(*this, words, playing, callback);
}

bool generatorElement::play(replyCallback callback) {
    return playWords(playingSequence, callback);
}

bool generatorElement::playDtmf(const std::string& digits, int32_t durationMs, const std::string& session,
                                bool abortable) {
    return !querySession({"dtmf", digits, std::to_string(durationMs)}, session, abortable, nullptr).empty();
}

bool generatorElement::pause(replyCallback callback) {
    return startForm(*this, {"Pause"}, paused, callback);
}

bool generatorElement::resume(replyCallback callback) {
    return stopForm(*this, {"Resume"}, paused, callback);
}

bool generatorElement::stopPlaying(replyCallback callback) {
    return stopForm(*this, {"Stop_Playing"}, playing, callback);
}

bool generatorElement::stop(replyCallback callback) {
    playing = false;
    paused = false;
    return networkElement::stop(callback);
}

bool generatorElement::onPlayStarted(const std::string&, const std::string&) {
    return true;
}

bool generatorElement::onPlayStopped() {
    playing = false;
    return true;
}

bool generatorElement::onEvent(const std::string& text) {
    std::vector<std::string> fields;
    if (matchPattern(text, "# # (#)", fields) && fields.size() == 3) {
        if (fields[0] == "Play") return onPlayStarted(fields[1], fields[2]);
        return true;
    }
    if (text == "Stop_Playing") return onPlayStopped();
    return true;
}

bool generatorElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"rtp", "srtp", "tts", "asr", "recorder", "qos", "player", "detector"}))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
