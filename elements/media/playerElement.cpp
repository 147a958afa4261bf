#include "elements/media/playerElement.h"

#include "core/util/textConversion.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

namespace vq {

playerElement::playerElement(clientIf* client, const std::string& name) : networkElement("player", client, false) {
    setName(name);
    lowestMaxInstances = 0;
    declare("Filename", initParam::openFile)->setFileFilter("Media Files (*.mp3 *.raw *.mov *.mp4 *.wav);;");
    declare("Max_Instances", initParam::integer);
    declare("Play", initParam::boolean);
    declare("Play_On_Media", initParam::boolean);
    declare("Counter", initParam::integer);
    declareRateChoice(declare("Sampling_Rate", initParam::choice));
    appendActionWords(*this, "playerElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        using op = bool (playerElement::*)(replyCallback);
        op run = word == "Play"           ? &playerElement::play
                 : word == "Mute"         ? &playerElement::mute
                 : word == "Unmute"       ? &playerElement::unmute
                 : word == "Pause"        ? &playerElement::pause
                 : word == "Resume"       ? &playerElement::resume
                 : word == "Stop_Playing" ? &playerElement::stopPlaying
                                          : nullptr;
        if (!run) return nullptr;
        return [run](networkElement* e) { return (static_cast<playerElement*>(e)->*run)(nullptr); };
    });
}

std::string playerElement::getDisplayName() {
    return "Media Player";
}

bool playerElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Filename") {
        // The name goes into the "new" command, which cannot hold a line end.
        if (hasLineBreak(value)) return false;
        filename = value;
        return true;
    }
    if (paramName == "Play") {
        playAtApply = value == "1";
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

bool playerElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Filename") {
        value = filename;
        return true;
    }
    if (paramName == "Play" || paramName == "Play_On_Media") {
        value = (paramName == "Play" ? playAtApply : playOnMedia) ? "1" : "0";
        return true;
    }
    if (paramName == "Counter") {
        value = std::to_string(counter);
        return true;
    }
    if (paramName == "Sampling_Rate") {
        value = choiceOfRate(samplingRate);
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool playerElement::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Play" || parameter.name == "Play_On_Media") {
        if (filename.empty()) return false;
        if (parameter.name == "Play_On_Media") return playAtApply;
    }
    return networkElement::isParameterEnabled(parameter);
}

bool playerElement::isActionAvailable(const queryParam& action) {
    const std::string& word = action.name;
    if (word == "Play" && !filename.empty() && !playing) return true;
    if (word == "Stop_Playing" && playing) return true;
    if (word == "Mute" && playing && !muted) return true;
    if (word == "Unmute" && playing && muted) return true;
    if (word == "Pause" && playing && !paused) return true;
    if (word == "Resume" && playing && paused) return true;
    return networkElement::isActionAvailable(action);
}

std::string playerElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + " player";
    // Bare as typed where the agent reads it unchanged; quoted where it would fold letters.
    if (!filename.empty()) line += " " + commandWord(filename);
    return line;
}

bool playerElement::preMake(replyCallback callback) {
    logLine(7, "%s: %s: player filename (%s)", "playerElement::preMake", instanceName.c_str(), filename.c_str());
    logLine(7, "%s: %s: player dependencies (%s)", "playerElement::preMake", instanceName.c_str(),
            dependencies.c_str());
    if (!filename.empty() && dependencies.find(filename) == std::string::npos) {
        if (!link || !link->xfer(filename, false)) return false;
    }
    return networkElement::preMake(callback);
}

void playerElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Counter", counterText(counter), callback);
        setRuntimeParameter("Sampling_Rate", std::to_string(samplingRate), callback);
        setRuntimeParameter("Play", playAtApply ? "1" : "0", callback);
        setRuntimeParameter("Play_On_Media", playOnMedia ? "1" : "0", callback);
        if (playAtApply && !playing && !playOnMedia) play(callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool playerElement::play(replyCallback callback) {
    return startForm(*this, {"Play"}, playing, callback);
}

bool playerElement::mute(replyCallback callback) {
    return startForm(*this, {"Mute"}, muted, callback);
}

bool playerElement::unmute(replyCallback callback) {
    return stopForm(*this, {"Unmute"}, muted, callback);
}

bool playerElement::pause(replyCallback callback) {
    return startForm(*this, {"Pause"}, paused, callback);
}

bool playerElement::resume(replyCallback callback) {
    return stopForm(*this, {"Resume"}, paused, callback);
}

bool playerElement::stopPlaying(replyCallback callback) {
    return stopForm(*this, {"Stop_Playing"}, playing, callback);
}

bool playerElement::stop(replyCallback callback) {
    playing = paused = muted = false;
    return networkElement::stop(callback);
}

bool playerElement::onEvent(const std::string& text) {
    bool started = false;
    if (playStateEvent(text, started)) playing = started;
    return networkElement::onEvent(text);
}

bool playerElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"rtp", "srtp"})) {
        if (!carriesVideo(candidate)) return true;
        return networkElement::canAttach(candidate, exclusive);
    }
    if (acceptsLower(candidate, exclusive, {"recorder", "qos", "tts", "asr", "audio", "detector", "generator"}))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
