#include "elements/media/pcapPlayerElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/parameterNumber.h"

#include <cstdio>

namespace vq {

pcapPlayerElement::pcapPlayerElement(clientIf* client, const std::string& name)
    : networkElement("pcap", client, false) {
    setName(name);
    playing = false;   // the state of a stopped player; nothing is asked of the agent yet
    declare("Filename", initParam::openFile)->setFileFilter("Pcap Files (*.pcap *.cap);;");
    for (const char* text : {"L3_Dst", "L4_Dst", "Pkt_Id", "Filter", "Replace", "Init", "End"})
        declare(text, initParam::text);
    declare("Timing", initParam::count);
    declare("Counter", initParam::text);
    declare("Play_On_Media", initParam::boolean);
    declare("RTC_Analysis", initParam::boolean);
    streamParam = declare("Stream", initParam::choice);
    addAction("Start_Playing", [](networkElement* e) { return static_cast<pcapPlayerElement*>(e)->startPlaying(); });
    addAction("Pause_Playing", [](networkElement* e) { return static_cast<pcapPlayerElement*>(e)->pausePlaying(); });
    addAction("Resume_Playing",
              [](networkElement* e) { return static_cast<pcapPlayerElement*>(e)->resumePlaying(); });
    addAction("Stop_Playing", [](networkElement* e) { return static_cast<pcapPlayerElement*>(e)->stopPlaying(); });
}

std::string pcapPlayerElement::getDisplayName() {
    return "PCAP Player";
}

void pcapPlayerElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Timing", std::to_string(timing), callback);
        setRuntimeParameter("Replace", replace, callback);
        setRuntimeParameter("Filter", filter, callback);
        if (stream >= 0 && size_t(stream) < streams.size()) {
            auto chosen = streams.begin();
            std::advance(chosen, stream);
            const StreamInfo& s = *chosen->second;
            setRuntimeParameter("Stream",
                                std::to_string(stream) + "-" + s.sourceMac + "-" + s.sourceIp + "-" +
                                    std::to_string(s.sourcePort) + "-" + s.destinationMac + "-" + s.destinationIp +
                                    "-" + std::to_string(s.destinationPort),
                                callback);
        }
        setRuntimeParameter("Play_On_Media", playOnMedia ? "1" : "0", callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool pcapPlayerElement::preMake(replyCallback callback) {
    if (!filename.empty() && dependencies.find(filename) == std::string::npos) {
        if (!getClient() || !getClient()->xfer(filename, false)) {
            preMakeFailure = "the file transfer of " + filename + " to the agent failed";
            return false;
        }
    }
    return networkElement::preMake(callback);
}

bool pcapPlayerElement::setParameter(const std::string& name, const std::string& value) {
    std::string* text = name == "Filename" ? &filename
                        : name == "L3_Dst" ? &l3Dst
                        : name == "L4_Dst" ? &l4Dst
                        : name == "Pkt_Id" ? &pktId
                        : name == "Filter" ? &filter
                        : name == "Replace" ? &replace
                        : name == "Init" ? &init
                        : name == "End" ? &end
                        : name == "Counter" ? &counter
                                            : nullptr;
    if (text) {
        if (hasLineBreak(value)) return false;
        // The same file again keeps its analysis: its report is shown once.
        const bool newFile = text == &filename && value != filename;
        *text = value;
        if (newFile) {
            streamsLoaded = false;
            loadStreams();
        }
        return true;
    }
    if (name == "Timing") return storeNumber(value, timing);
    if (name == "Stream") {
        // Before an analysis (no editor, or a file not read yet) the index is kept as it is;
        // once streams are known it must name one of them.
        int32_t index = 0;
        if (!storeNumber(value, index, 0)) return false;
        if (!streams.empty() && size_t(index) >= streams.size()) return false;
        stream = index;
        return true;
    }
    if (name == "RTC_Analysis") return true;
    if (name == "Play_On_Media") {
        playOnMedia = value == "1";
        return true;
    }
    return networkElement::setParameter(name, value);
}

bool pcapPlayerElement::getParameter(const std::string& name, std::string& value) {
    if (name == "Filename") {
        loadStreams();
        value = filename;
        return true;
    }
    const std::string* text = name == "L3_Dst" ? &l3Dst
                              : name == "L4_Dst" ? &l4Dst
                              : name == "Pkt_Id" ? &pktId
                              : name == "Filter" ? &filter
                              : name == "Replace" ? &replace
                              : name == "Init" ? &init
                              : name == "End" ? &end
                              : name == "Counter" ? &counter
                                                  : nullptr;
    if (text) {
        value = *text;
        return true;
    }
    if (name == "Stream") {
        value = std::to_string(stream);
        return true;
    }
    if (name == "Timing") {
        value = std::to_string(uint32_t(timing));
        return true;
    }
    if (name == "Play_On_Media") {
        value = playOnMedia ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(name, value);
}

bool pcapPlayerElement::isActionAvailable(const queryParam& action) {
    if (action.name == "Start_Playing" && !filename.empty() && !playing) return true;
    if (action.name == "Stop_Playing" && playing) return true;
    if (action.name == "Pause_Playing" && playing && !paused) return true;
    if (action.name == "Resume_Playing" && playing && paused) return true;
    return networkElement::isActionAvailable(action);
}

bool pcapPlayerElement::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Stream") return findAncestorByType("rtp") && !streams.empty();
    if (parameter.name == "RTC_Analysis") {
        // At the top: below the configuration's root, or in no tree at all.
        const bool top = !getParent() || (getClient() && getParent() == getClient()->getRootElement());
        return top && !filename.empty();
    }
    return true;
}

std::string pcapPlayerElement::buildNewCommand() {
    std::string line = networkElement::buildNewCommand();
    if (!filename.empty()) line += " " + quoteCommandWord(filename);
    return line;
}

bool pcapPlayerElement::stop(replyCallback callback) {
    playing = false;
    return networkElement::stop(callback);
}

bool pcapPlayerElement::onEvent(const std::string& text) {
    std::vector<std::string> fields;
    if (matchPattern(text, "# # (#)", fields) && !fields.empty())
        playing = fields[0].find("started") != std::string::npos;
    return networkElement::onEvent(text);
}

bool pcapPlayerElement::canAttach(networkElement*, bool) {
    return true;
}

void pcapPlayerElement::loadStreams() {
    if (streamsLoaded || filename.empty()) return;
    streamsLoaded = true;
    FILE* file = std::fopen(filename.c_str(), "rb");
    if (!file) return;
    std::fclose(file);
    if (getClient()) getClient()->analyzeCapture(this);
    streamParam->clearChoices();
    for (const auto& [ssrc, info] : streams) streamParam->addChoice(info->source + " -> " + info->destination);
}

bool pcapPlayerElement::startPlaying() {
    playing = !query("Start_Playing", false, nullptr).empty();
    return playing;
}

bool pcapPlayerElement::pausePlaying() {
    paused = !query("Pause_Playing", false, nullptr).empty();
    return paused;
}

bool pcapPlayerElement::resumePlaying() {
    const bool ok = !query("Resume_Playing", false, nullptr).empty();
    paused = !ok;
    return ok;
}

bool pcapPlayerElement::stopPlaying() {
    const bool ok = !query("Stop_Playing", false, nullptr).empty();
    playing = !ok;
    return ok;
}

} // namespace vq
