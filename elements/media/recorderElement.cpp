#include "elements/media/recorderElement.h"

#include "core/util/textConversion.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

#include <set>

namespace vq {

recorderElement::recorderElement(clientIf* client, const std::string& name) : recorderElement(client, name, "recorder") {}

recorderElement::recorderElement(clientIf* client, const std::string& name, const std::string& typeKey)
    : networkElement(typeKey, client, false) {
    setName(name);
    lowestMaxInstances = 1;
    threeWay = true;
    declareAll();
}

void recorderElement::declareAll() {
    auto recordingParameter = [this](paramRef p) {
        recordingParameters.push_back(p);
        return p;
    };
    recordingParameter(declare("Filename", initParam::saveFile));
    declare("Max_Instances", initParam::integer);
    recordingParameter(declare("Width", initParam::integer));
    recordingParameter(declare("Height", initParam::integer));
    paramRef directions = declare("Direction", initParam::choice);
    directions->addChoice("Up");
    directions->addChoice("Down");
    declare("QoS_Player", initParam::referenceList)->setReferenceType("PlayerTTS");
    declare("QoS_Reference", initParam::openFile);
    recordingParameter(declare("Three_Way", initParam::boolean));
    recordingParameter(declare("Record_Audio", initParam::boolean));
    recordingParameter(declare("Record_Video", initParam::boolean));

    const size_t before = actions.size();
    appendActionWords(*this, "recorderElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        using op = bool (recorderElement::*)(replyCallback);
        op run = word == "Start_Recording"  ? &recorderElement::startRecording
                 : word == "Stop_Recording" ? &recorderElement::stopRecording
                 : word == "Start_QoS"      ? &recorderElement::startQoS
                 : word == "Stop_QoS"       ? &recorderElement::stopQoS
                                            : nullptr;
        if (!run) return nullptr;
        return [run](networkElement* e) { return (static_cast<recorderElement*>(e)->*run)(nullptr); };
    });
    for (size_t i = before; i < actions.size(); ++i)
        if (actions[i]->name == "Start_Recording" || actions[i]->name == "Stop_Recording")
            recordingActions.push_back(actions[i]);
}

std::string recorderElement::getDisplayName() {
    return "Media Recorder";
}

bool recorderElement::getLinkedElements(std::vector<std::string>& names) {
    names.clear();
    return false;
}

bool recorderElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Filename" || paramName == "QoS_Reference" || paramName == "QoS_Player") {
        if (hasLineBreak(value)) return false;
        if (paramName == "Filename") filename = value;
        if (paramName == "QoS_Reference") qosReference = value;
        if (paramName == "QoS_Player") {
            qosReference.clear();
            qosPlayer = value;
        }
        return true;
    }
    if (paramName == "Width") return storeNumber(value, width);
    if (paramName == "Height") return storeNumber(value, height);
    if (paramName == "Direction") return storeNumber(value, direction, 0, 1);
    if (paramName == "Record_Audio") return storeFlag(value, recordAudio);
    if (paramName == "Record_Video") return storeFlag(value, recordVideo);
    return networkElement::setParameter(paramName, value);
}

bool recorderElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Filename") value = filename;
    else if (paramName == "QoS_Player") value = qosPlayer;
    else if (paramName == "QoS_Reference") value = qosReference;
    else if (paramName == "Width") value = std::to_string(width);
    else if (paramName == "Height") value = std::to_string(height);
    else if (paramName == "Direction") value = std::to_string(direction);
    else if (paramName == "Record_Audio") value = recordAudio ? "1" : "0";
    else if (paramName == "Record_Video") value = recordVideo ? "1" : "0";
    else return networkElement::getParameter(paramName, value);
    return true;
}

int recorderElement::countReferenceCandidates() {
    if (!link) return 0;
    localLockGuard hold(link->getElementLock());
    std::set<networkElement*> seen;   // an alias is a second key of the same element
    for (const auto& [key, element] : link->getElementMap())
        if (element && (element->getTypeKey() == "player" || element->getTypeKey() == "tts")) seen.insert(element);
    return int(seen.size());
}

bool recorderElement::isParameterEnabled(const initParam& parameter) {
    if (!qosPlayer.empty() && (!link || !link->findElement(qosPlayer))) qosPlayer.clear();
    std::string paramName = parameter.name;
    bool removing = false;
    if (paramName.compare(0, 4, "Add ") == 0) {
        paramName.erase(0, 4);
    } else if (paramName.compare(0, 7, "Remove ") == 0) {
        paramName.erase(0, 7);
        removing = true;
    }
    if (paramName == "QoS_Player") return countReferenceCandidates() > 0 && removing != qosPlayer.empty();
    if (paramName == "Direction") return !qosPlayer.empty() || !filename.empty();
    if (paramName == "QoS_Rate" || paramName == "QoS_Reference") return qosPlayer.empty();
    return networkElement::isParameterEnabled(parameter);
}

bool recorderElement::isActionAvailable(const queryParam& action) {
    const std::string& word = action.name;
    if (word == "Start_Recording") return !filename.empty() && !recording;
    if (word == "Stop_Recording") return recording;
    if (word == "Stop_QoS") return scoring;
    if (word != "Start_QoS" || scoring) return false;
    if (qosPlayer.empty()) return !qosReference.empty();
    networkElement* reference = link ? link->findElement(qosPlayer) : nullptr;
    return reference && (reference->getTypeKey() == "player" || reference->getTypeKey() == "tts");
}

std::string recorderElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + " recorder";
    if (!filename.empty()) line += " " + commandWord(filename);
    return line;
}

bool recorderElement::validate(std::string& error) {
    // A recorder that scores against a player or a reference file writes nothing of its own.
    if (!filename.empty() || !qosPlayer.empty() || !qosReference.empty()) return true;
    error = "no filename has been assigned";
    return false;
}

void recorderElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        if (!qosPlayer.empty())
            setRuntimeParameter("QoS_Player", qosPlayer, callback);
        else if (!qosReference.empty())
            setRuntimeParameter("QoS_Reference", qosReference, callback);
        setRuntimeParameter("Record_Video", recordVideo ? "1" : "0", callback);
        setRuntimeParameter("Record_Audio", recordAudio ? "1" : "0", callback);
        setRuntimeParameter("Width", std::to_string(width), callback);
        setRuntimeParameter("Height", std::to_string(height), callback);
        // Which way the layer records: 0 the packets going up, 1 those going down.
        setRuntimeParameter("Direction", std::to_string(direction), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool recorderElement::startRecording(replyCallback callback) {
    return startForm(*this, {"Start_Recording"}, recording, callback);
}

bool recorderElement::stopRecording(replyCallback callback) {
    if (!stopForm(*this, {"Stop_Recording"}, recording, callback)) return false;
    // The agent names its file; where it goes is the element's own Filename, never a name the
    // agent chose. The local file is replaced only once the whole recording arrived.
    const std::string agentFile = getRuntimeParameter("Destination", callback);
    if (agentFile.empty() || filename.empty() || !link) return true;
    std::string target = filename;
    if (!link->download(agentFile, target, true, true))
        logLine(3, "%s: recording %s of %s not fetched", "recorderElement::stopRecording", agentFile.c_str(),
                instanceName.c_str());
    return true;
}

bool recorderElement::startQoS(replyCallback callback) {
    return startForm(*this, {"Start_QoS"}, scoring, callback);
}

bool recorderElement::stopQoS(replyCallback callback) {
    return stopForm(*this, {"Stop_QoS"}, scoring, callback);
}

bool recorderElement::stop(replyCallback callback) {
    recording = scoring = false;
    return networkElement::stop(callback);
}

bool recorderElement::onEvent(const std::string& text) {
    if (text.find("QoS") == std::string::npos) return false;
    scoring = false;
    return true;
}

bool recorderElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"rtp", "srtp", "tts", "asr", "player", "audio", "generator", "detector"}))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
