#include "elements/media/playbackElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

namespace vq {

playbackElement::playbackElement(clientIf* client, const std::string& name) : networkElement("audio", client, false) {
    setName(name);
    threeWay = true;
    listDevices();
    paramRef directions = declare("Playback_Direction", initParam::choice);
    for (const char* d : {"Up", "Down", "Up + Down"}) directions->addChoice(d);
    declare("Raw_Audio_Filename", initParam::saveFile)->setFileFilter("Audio Raw Files (*.raw);;");
    declare("Start_Raw_Audio_Recording", initParam::boolean, true);
    declare("Play_Volume", initParam::integer);
    declare("Play", initParam::boolean);
    declare("Record", initParam::boolean);
    appendActionWords(*this, "playbackElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        using op = bool (playbackElement::*)();
        op run = word == "Start_Playback"    ? &playbackElement::startPlayback
                 : word == "Stop_Playback"   ? &playbackElement::stopPlayback
                 : word == "Start_Recording" ? &playbackElement::startRecording
                 : word == "Stop_Recording"  ? &playbackElement::stopRecording
                                             : nullptr;
        if (!run) return nullptr;
        return [run](networkElement* e) { return (static_cast<playbackElement*>(e)->*run)(); };
    });
}

void playbackElement::parseDeviceList(const std::string& reply, std::vector<std::string>& mics,
                                      std::vector<std::string>& outputs) {
    const char* pos = reply.c_str();
    std::string line;
    while (pos && *pos) {
        pos = nextTextLine(pos, line, false, false, true);
        std::vector<std::string> fields;
        if (!matchPattern(line, "#:#:#", fields) || fields.size() != 3) continue;
        std::string deviceName = fields[2];
        for (char& c : deviceName)
            if (static_cast<unsigned char>(c) < 0x20) c = '.';
        (fields[0] == "mic" ? mics : outputs).push_back(deviceName);
    }
}

void playbackElement::listDevices() {
    microphones.clear();
    speakers.clear();
    declareRateChoice(declare("Sampling_Rate", initParam::choice));
    if (!link) return;
    link->setRequestTimeout(requestTimeout);
    std::string reply;
    if (!link->sendRequest(reply, "get AudioCfg", false, nullptr, nullptr)) return;
    parseDeviceList(reply, microphones, speakers);
    if (!microphones.empty()) {
        paramRef choice = declare("Microphone", initParam::choice);
        for (const std::string& m : microphones) choice->addChoice(m);
    }
    if (!speakers.empty()) {
        paramRef choice = declare("Speaker", initParam::choice);
        for (const std::string& s : speakers) choice->addChoice(s);
    }
}

std::string playbackElement::getDisplayName() {
    return "Audio";
}

bool playbackElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Microphone" || paramName == "Speaker") {
        const bool mic = paramName == "Microphone";
        int32_t index = 0;
        if (!storeNumber(value, index)) return false;
        const size_t count = (mic ? microphones : speakers).size();
        (mic ? microphone : speaker) = index >= 0 && size_t(index) < count ? index : 0;
        return true;
    }
    if (paramName == "Play_Volume") return storeNumber(value, playVolume);
    if (paramName == "Playback_Direction") return storeNumber(value, playbackDirection, 0, 2);
    if (paramName == "Play") {
        if (!storeFlag(value, play)) return false;
        if (play && !record) threeWay = true;
        return true;
    }
    if (paramName == "Record") {
        if (!storeFlag(value, record)) return false;
        if (record) threeWay = false;
        return true;
    }
    if (paramName == "Sampling_Rate") return storeRateChoice(value, samplingRate);
    if (paramName == "Raw_Audio_Filename") {
        if (hasLineBreak(value)) return false;
        rawAudioFilename = value;
        return true;
    }
    if (paramName == "Start_Raw_Audio_Recording") return storeFlag(value, startRawAudioRecording);
    return networkElement::setParameter(paramName, value);
}

bool playbackElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Microphone")
        value = std::to_string(size_t(microphone) < microphones.size() ? microphone : 0);
    else if (paramName == "Speaker")
        value = std::to_string(size_t(speaker) < speakers.size() ? speaker : 0);
    else if (paramName == "Play_Volume") value = std::to_string(playVolume);
    else if (paramName == "Playback_Direction") value = std::to_string(playbackDirection);
    else if (paramName == "Play") value = play ? "1" : "0";
    else if (paramName == "Record") value = record ? "1" : "0";
    else if (paramName == "Sampling_Rate") value = choiceOfRate(samplingRate);
    else if (paramName == "Raw_Audio_Filename") value = rawAudioFilename;
    else if (paramName == "Start_Raw_Audio_Recording") value = startRawAudioRecording ? "1" : "0";
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool playbackElement::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    if (paramName == "Start_Raw_Audio_Recording") return !rawAudioFilename.empty();
    if (paramName == "Playback_Direction") {
        if (getChildren().empty()) {
            playbackDirection = 0;
            return false;
        }
        return play;
    }
    if (paramName == "Play_Volume") return play;
    if (paramName == "Record") {
        if (getChildren().empty()) {
            threeWay = false;
            return true;
        }
        record = false;
        threeWay = true;
        return false;
    }
    return networkElement::isParameterEnabled(parameter);
}

bool playbackElement::isActionAvailable(const queryParam& action) {
    const std::string& word = action.name;
    if (word == "Start_Playback" && !playingBack) return true;
    if (word == "Stop_Playback" && playingBack) return true;
    if (word == "Start_Recording" && getChildren().empty() && !recording) return true;
    if (word == "Stop_Recording" && getChildren().empty() && recording) return true;
    return networkElement::isActionAvailable(action);
}

std::string playbackElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " audio " + std::to_string(speaker) + " " +
           std::to_string(microphone) + " " + std::to_string(samplingRate);
}

void playbackElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Record", record ? "1" : "0", callback);
        recording = record;
        setRuntimeParameter("Playback_Direction", std::to_string(playbackDirection), callback);
        setRuntimeParameter("Play", play ? "1" : "0", callback);
        playingBack = play;
    }
    setRuntimeParameter("Play_Volume", std::to_string(playVolume), callback);
    setRuntimeParameter("Raw_Audio_Filename", rawAudioFilename, callback);
    setRuntimeParameter("Start_Raw_Audio_Recording", startRawAudioRecording ? "1" : "0", callback);
    networkElement::pushSettings(phase, callback);
}

bool playbackElement::stop(replyCallback callback) {
    const std::string agentFile = getRuntimeParameter("Raw_Audio_TempFilename", callback);
    if (!agentFile.empty() && link) {
        query("Stop_Trace", false, callback);
        // The agent's name only says which file to ask for; it arrives at the element's own file,
        // which it replaces once it arrived whole (an older recording stays when it does not).
        if (!rawAudioFilename.empty()) {
            std::string target = rawAudioFilename;
            if (!link->download(agentFile, target, true, true))
                logLine(3, "%s: raw audio %s of %s not fetched", "playbackElement::stop", agentFile.c_str(),
                        instanceName.c_str());
        }
    }
    return networkElement::stop(callback);
}

bool playbackElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"tcp", "tls", "generator", "camera", "recorder", "qos", "udp"})) return true;
    if (acceptsLower(candidate, exclusive, {"rtp", "srtp"}) && !carriesVideo(candidate)) return true;
    return networkElement::canAttach(candidate, exclusive);
}

bool playbackElement::startPlayback() {
    return parameterForm(*this, "Play", "1", playingBack, true);
}

bool playbackElement::stopPlayback() {
    return parameterForm(*this, "Play", "0", playingBack, false);
}

bool playbackElement::startRecording() {
    return parameterForm(*this, "Record", "1", recording, true);
}

bool playbackElement::stopRecording() {
    return parameterForm(*this, "Record", "0", recording, false);
}

} // namespace vq
