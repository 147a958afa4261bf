#include "elements/media/rtpElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/media/codecConfig.h"
#include "elements/parameterNumber.h"

#include <algorithm>

namespace vq {

namespace {

const std::string codecSeparator = "-/-/-/-/-";

// The run-time name of a codec's parameter: the link sends "Param [codec/name]" as the codec
// word, the codec's name and the parameter, each a word of its own.
std::string codecParameterName(const std::string& codec, const std::string& parameter) {
    return parameter + " [codec/" + codec + "]";
}

// The codec of a run-time descriptor named "Param [codec/name]"; empty for any other.
std::string codecOfDescriptor(const std::string& displayName) {
    const size_t open = displayName.find(" [codec/");
    if (open == std::string::npos || displayName.empty() || displayName.back() != ']') return std::string();
    const size_t first = open + 8;
    return displayName.substr(first, displayName.size() - 1 - first);
}

std::string shortName(const std::string& displayName) {
    return displayName.substr(0, displayName.find(' '));
}

} // namespace

rtpElement::rtpElement(clientIf* client, const std::string& name, int32_t type) : networkElement("rtp", client, false) {
    setName(name);
    build(type);
}

rtpElement::rtpElement(const std::string& typeKeyText, clientIf* client, const std::string& name, int32_t type)
    : networkElement(typeKeyText, client, false) {
    setName(name);
    build(type);
}

rtpElement::~rtpElement() = default;

template <class T>
void rtpElement::registerCodecConfig() {
    auto entry = std::make_shared<T>();
    const std::string key = entry->getTypeKey();
    codecMap.emplace(key, std::move(entry));
}

void rtpElement::build(int32_t type) {
    mediaType = type;
    saveDynamicConfig = true;
    using k = initParam::kindCode;
    paramRef media = declare("Media_Type", k::choice);
    media->addChoice("audio");
    media->addChoice("video");
    declare("Open_Media", k::boolean);
    declare("Codecs", k::referenceList);

    registerCodecConfig<g711uCodec>();
    registerCodecConfig<g711aCodec>();
    registerCodecConfig<amrCodec>();
    registerCodecConfig<amrWbCodec>();
    registerCodecConfig<evsCodec>();
    registerCodecConfig<evrcCodec>();
    registerCodecConfig<g718Codec>();
    registerCodecConfig<g722Codec>();
    registerCodecConfig<g7221Codec>();
    registerCodecConfig<g7231Codec>();
    registerCodecConfig<g726Codec>();
    registerCodecConfig<g728Codec>();
    registerCodecConfig<g729Codec>();
    registerCodecConfig<gsmFrCodec>();
    registerCodecConfig<gsmEfrCodec>();
    registerCodecConfig<speexCodec>();
    registerCodecConfig<ilbcCodec>();
    registerCodecConfig<isacCodec>();
    registerCodecConfig<lpcCodec>();
    registerCodecConfig<lpc10Codec>();
    registerCodecConfig<aacCodec>();
    registerCodecConfig<mpaCodec>();
    registerCodecConfig<opusCodec>();
    registerCodecConfig<rtaCodec>();
    registerCodecConfig<silkCodec>();
    registerCodecConfig<h261Codec>();
    registerCodecConfig<h263Codec>();
    registerCodecConfig<h264Codec>();
    registerCodecConfig<h265Codec>();
    registerCodecConfig<MPVCodec>();
    registerCodecConfig<MP4VCodec>();
    registerCodecConfig<theoraCodec>();
    registerCodecConfig<VP8Codec>();
}

std::string rtpElement::mediaTypeText(int32_t type) {
    return type == 0 ? "audio" : "video";
}

std::string rtpElement::getDisplayName() {
    return "RTP";
}

bool rtpElement::getLinkedElements(std::vector<std::string>&) {
    return false;
}

bool rtpElement::getChoices(const std::string& paramName, std::vector<std::string>& choices) {
    return getChoices(paramName, choices, false);
}

bool rtpElement::getChoices(const std::string&, std::vector<std::string>& choices, bool assigned) {
    choices.clear();
    if (mediaType != 0 && mediaType != 1) return false;
    choices = codecChoices(mediaType, codecs, assigned);
    return true;
}

bool rtpElement::hasCodec(const std::string& codecName) const {
    return std::find(codecs.begin(), codecs.end(), codecName) != codecs.end();
}

std::shared_ptr<rtpElement::codecConfig> rtpElement::findCodecConfig(const std::string& codecName) const {
    auto found = codecMap.find(codecName);
    return found == codecMap.end() ? nullptr : found->second;
}

networkElement* rtpElement::getCodecObject(const std::string& codecName) {
    return findCodecConfig(codecName).get();
}

bool rtpElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Media_Type") {
        // Only the two choice indexes; a change of type empties the codec list.
        if (value != "0" && value != "1") return false;
        const int32_t type = value == "1" ? 1 : 0;
        if (type != mediaType) {
            codecs.clear();
            mediaType = type;
        }
        return true;
    }
    if (paramName == "Open_Media") return storeFlag(value, openMedia);
    if (paramName == "Codecs") {
        // Each name becomes a word of an agent command, which cannot hold a line end.
        if (hasLineBreak(value)) return false;
        codecs.clear();
        splitList(value, codecs);
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool rtpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Media_Type") {
        value = std::to_string(mediaType);
        return true;
    }
    if (paramName == "Codecs") {
        value.clear();
        return joinList(codecs, value);
    }
    if (paramName == "Open_Media") {
        value = openMedia ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool rtpElement::isParameterEnabled(const initParam& parameter) {
    std::string paramName = parameter.name;
    bool assigned = false;
    if (paramName.compare(0, 4, "Add ") == 0) {
        paramName.erase(0, 4);
    } else if (paramName.compare(0, 7, "Remove ") == 0) {
        paramName.erase(0, 7);
        assigned = true;
    }
    if (paramName == "Codecs") {
        std::vector<std::string> offered;
        return getChoices(paramName, offered, assigned) && !offered.empty();
    }
    return networkElement::isParameterEnabled(parameter);
}

int32_t rtpElement::newCommandFlags() {
    int32_t flags = secure ? 1 : 0;
    if (getChildren().empty()) {
        networkElement* udp = findAncestorByType("udp");
        if (udp && udp->getChildren().size() != 1) flags |= 2;
    }
    return flags;
}

std::string rtpElement::newCommandHead() {
    return "new/" + getName() + " " + getParentName() + " rtp " + mediaTypeText(mediaType) + " ";
}

std::string rtpElement::buildNewCommand() {
    return newCommandHead() + std::to_string(newCommandFlags());
}

bool rtpElement::validate(std::string& error) {
    error = "no codecs have been assigned";
    return !codecs.empty();
}

bool rtpElement::makeAdditional(std::string& error, replyCallback callback) {
    for (const std::string& codecName : codecs) {
        if (!link) return false;
        link->setRequestTimeout(requestTimeout);
        std::string reply;
        const std::string command = "new " + getName() + " codec " + commandWord(codecName);
        // A request handed to a callback is pending, not refused.
        if (!link->sendRequest(reply, command, false, callback, this) && !callback) {
            logLine(3, "%s: codec %s of %s refused", "rtpElement::makeAdditional", codecName.c_str(),
                    instanceName.c_str());
            error = reply.empty() ? "failed to create codec " + codecName : reply;
            return false;
        }
    }
    pushCodecSettings(callback);
    return true;
}

void rtpElement::pushCodecSettings(replyCallback callback) {
    setRuntimeParameter("Open_Media", openMedia ? "1" : "0", callback);
    for (const std::string& codecName : codecs) {
        if (std::shared_ptr<codecConfig> entry = findCodecConfig(codecName)) {
            for (const paramRef& p : entry->getParameterList()) {
                std::string value;
                if (!p || !entry->getParameter(p->name, value)) continue;
                setRuntimeParameter(codecParameterName(codecName, p->name), entry->pushedValue(*p, value), callback);
            }
        }
        setRuntimeParameter(codecParameterName(codecName, "Activate"), "1", callback);
    }
}

void rtpElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) pushCodecSettings(callback);
    networkElement::pushSettings(phase, callback);
}

bool rtpElement::stop(replyCallback callback) {
    // The codecs whose layer saved encoded data; the agent's listing names the temporary file to
    // fetch, the entry's own file name is where it goes (an agent never picks a local path).
    std::vector<std::string> saving;
    for (const runtimeParameter& r : runtimeParameters) {
        if (shortName(r.name) != "Save_Encoded_Data" || toInt(r.value().c_str()) == 0) continue;
        const std::string codecName = codecOfDescriptor(r.name);
        if (!codecName.empty()) saving.push_back(codecName);
    }
    for (const runtimeParameter& r : runtimeParameters) {
        if (!link || shortName(r.name) != "Encoded_Data_TmpFilename") continue;
        const std::string codecName = codecOfDescriptor(r.name);
        if (std::find(saving.begin(), saving.end(), codecName) == saving.end()) continue;
        std::shared_ptr<codecConfig> entry = findCodecConfig(codecName);
        const std::string agentFile = r.value();
        if (!entry || entry->getEncodedDataFilename().empty() || agentFile.empty()) continue;
        std::string target = entry->getEncodedDataFilename();
        if (!link->download(agentFile, target, true, true))
            logLine(3, "%s: encoded data %s of %s not fetched", "rtpElement::stop", agentFile.c_str(),
                    instanceName.c_str());
    }
    return networkElement::stop(callback);
}

bool rtpElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && (candidate->getTypeKey() == "udp" || candidate->getTypeKey() == "dtls") &&
        (!exclusive || candidate->getChildren().empty()))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

bool rtpElement::saveParameters(std::string& text) {
    if (!networkElement::saveParameters(text)) return false;
    text += codecSeparator + "\n";
    for (const auto& [codecName, entry] : codecMap) {
        text += "codec:" + codecName + "\n";
        entry->saveParameters(text);
    }
    return true;
}

bool rtpElement::loadParameters(const std::string& text, std::vector<std::string>* refused) {
    bool allTaken = networkElement::loadParameters(text, refused);
    if (text.find(codecSeparator) == std::string::npos) return allTaken;
    // The codec part: "codec:<name>" makes that entry current (an unknown name keeps the one
    // before), and each "name=value" line after it goes to the current entry.
    codecConfig* current = nullptr;
    std::string currentName;
    const char* pos = text.c_str();
    std::string line;
    while (pos && !text.empty()) {
        pos = nextTextLine(pos, line, false, false, true);
        std::vector<std::string> fields;
        if (matchPattern(line, "#:#", fields) && fields.size() == 2 && fields[0] == "codec") {
            if (std::shared_ptr<codecConfig> entry = findCodecConfig(fields[1])) {
                current = entry.get();
                currentName = fields[1];
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (!current || equals == std::string::npos) continue;
        const std::string paramName = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (current->setParameter(paramName, value)) continue;
        allTaken = false;
        const std::string report = getRawName() + ": codec " + currentName + ": " + paramName + "=" + value + " refused";
        logLine(3, "%s", report.c_str());
        if (refused) refused->push_back(report);
    }
    return allTaken;
}

bool rtpElement::changeCodec(const std::string& word, const std::string& codec, bool add) {
    if (!link || hasLineBreak(codec)) return false;
    link->setRequestTimeout(requestTimeout);
    const std::string command = word + " " + getName() + " codec " + commandWord(codec);
    if (!link->sendCommand(command, false, nullptr, this)) return false;
    if (add) codecs.push_back(codec);
    else codecs.erase(std::remove(codecs.begin(), codecs.end(), codec), codecs.end());
    return true;
}

bool rtpElement::addCodec(const std::string& codec, int) {
    return changeCodec("new", codec, true);
}

bool rtpElement::removeCodec(const std::string& codec, int) {
    return changeCodec("remove", codec, false);
}

} // namespace vq
