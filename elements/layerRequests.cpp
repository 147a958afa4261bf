// Requests of the timer, tone generator, tone detector, SIP and Wireshark element classes.
#include "elements/layerRequests.h"

#include "elements/networkElement.h"

namespace vq {

std::string listTimers(networkElement& element) {
    return element.query("List_Timers", false, nullptr);
}

bool addTimers(networkElement& element, int periodMs, const std::string& event, const std::string& index,
               bool periodic, bool temporary) {
    std::string parameter = temporary ? "Add_Timers_Tmp" : "Add_Timers";
    if (!index.empty()) parameter += "/" + index;
    const std::string value = std::string(periodic ? "periodic" : "onetime") + " " + std::to_string(periodMs) + " " + event;
    return element.setRuntimeParameter(parameter, value, nullptr);
}

bool deleteTimers(networkElement& element, const std::string& event) {
    return element.setRuntimeParameter("Delete_Timers", event, nullptr);
}

bool playTone(networkElement& element, const std::string& frequency) {
    return !element.query(std::vector<std::string>{"single", frequency}, false, nullptr).empty();
}

bool playDoubleTone(networkElement& element, const std::string& first, const std::string& second) {
    return !element.query(std::vector<std::string>{"double", first + " " + second}, false, nullptr).empty();
}

std::vector<std::string> playItemsWords(const std::string& items) {
    std::vector<std::string> words{"Play"};
    size_t start = 0;
    while (start < items.size()) {
        const size_t blank = items.find(' ', start);
        const size_t end = blank == std::string::npos ? items.size() : blank;
        if (end > start) words.push_back(items.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool sendDtmf(networkElement& element, const std::string& digits, int durationMs, const std::string& session) {
    const std::string action = "dtmf " + digits + " " + std::to_string(durationMs);
    return !element.querySession({action}, session, false, nullptr).empty();
}

bool clearDetector(networkElement& element) {
    return !element.query("clear", false, nullptr).empty();
}

bool changeDetector(networkElement& element, const std::string& operation, const std::string& kind,
                    const std::string& item) {
    return !element.query(std::vector<std::string>{operation, kind, item}, false, nullptr).empty();
}

// "seq", the kind and the comma list go as words of their own, as the detector element sends
// them: the layer refuses the three as one quoted word.
bool addDtmfSequence(networkElement& element, const std::vector<std::string>& digits, const std::string& event) {
    std::string list;
    for (const std::string& digit : digits) list += digit + ",";
    return !element.query(std::vector<std::string>{"seq", "dtmf", list + event}, false, nullptr).empty();
}

bool addToneSequence(networkElement& element, const std::vector<int>& frequencies, const std::string& event) {
    std::string list;
    for (int frequency : frequencies) list += std::to_string(frequency) + ",";
    return !element.query(std::vector<std::string>{"seq", "single", list + event}, false, nullptr).empty();
}

bool setSipSetting(networkElement& element, const std::string& parameter, const std::string& value) {
    element.setParameter(parameter, value);
    return element.setRuntimeParameter(parameter, value, nullptr);
}

bool stopPcap(networkElement& element) {
    const std::string agentFile = element.getRuntimeParameter("PCAP_TempFilename", nullptr);
    clientIf* link = element.getClient();
    if (agentFile.empty() || !link) return true;
    std::string target;
    if (!element.getParameter("PCAP_Filename", target) || target.empty()) return false;
    // The download lands under a temporary name and replaces the local file only when whole.
    return link->download(agentFile, target, false, true);
}

} // namespace vq
