#include "elements/elementActions.h"

#include "elements/networkElement.h"

#include <algorithm>

namespace vq {

// ---- the forms -------------------------------------------------------------------------------------

bool runActionForm(networkElement& element, actionForm form, const std::vector<std::string>& words, bool* flag,
                   replyCallback callback) {
    const bool success = !element.query(words, false, callback).empty();
    switch (form) {
    case actionForm::start:
        if (flag) *flag = success;
        return success;
    case actionForm::stop:
        if (flag) *flag = !success;
        return success;
    case actionForm::plain:
    case actionForm::fixed:
        return success;
    }
    return success;
}

bool startForm(networkElement& element, const std::vector<std::string>& words, bool& flag, replyCallback callback) {
    return runActionForm(element, actionForm::start, words, &flag, callback);
}

bool stopForm(networkElement& element, const std::vector<std::string>& words, bool& flag, replyCallback callback) {
    return runActionForm(element, actionForm::stop, words, &flag, callback);
}

bool plainForm(networkElement& element, const std::vector<std::string>& words, replyCallback callback) {
    return runActionForm(element, actionForm::plain, words, nullptr, callback);
}

bool fixedForm(networkElement& element, const std::vector<std::string>& words, replyCallback callback) {
    return runActionForm(element, actionForm::fixed, words, nullptr, callback);
}

bool parameterForm(networkElement& element, const std::string& name, const std::string& value, bool& flag,
                   bool state) {
    element.setRuntimeParameter(name, value, nullptr);
    flag = state;
    return true;
}

// ---- the words each class registers ----------------------------------------------------------------

const std::vector<actionRegistration>& actionRegistrations() {
    using m = actionMoment;
    static const std::vector<actionRegistration> rows = {
        {"ethernetElement", m::construction, {"Start_PCAP", "Stop_PCAP"}},
        {"ieee802154Element", m::construction, {"Start_PCAP", "Stop_PCAP"}},
        {"wiresharkElement", m::construction, {"Start_PCAP", "Stop_PCAP"}},
        {"bleElement", m::construction,
         {"Enable_Loopback", "Disable_Loopback", "Connect", "Disconnect", "Scan", "Start_PCAP", "Stop_PCAP"}},
        {"ipElement", m::construction, {"Get_IP", "Renew_IP", "Ping", "Release_IP"}},
        {"ioSensorElement", m::construction, {"Start_Sensing", "Stop_Sensing"}},
        {"generatorElement", m::construction, {"Stop_Playing", "Resume", "Pause", "Play"}},
        {"pcapPlayerElement", m::construction, {"Start_Playing", "Pause_Playing", "Resume_Playing", "Stop_Playing"}},
        {"playerElement", m::construction, {"Play", "Mute", "Unmute", "Pause", "Resume", "Stop_Playing"}},
        {"recorderElement", m::construction, {"Start_Recording", "Start_QoS", "Stop_QoS", "Stop_Recording"}},
        {"playbackElement", m::construction, {"Start_Playback", "Stop_Playback", "Start_Recording", "Stop_Recording"}},
        {"ftElement", m::construction, {"Start_TX", "Start_RX", "Stop_TX", "Stop_RX"}},
        {"ttsElement", m::construction, {"Say", "Stop_Playing"}},
        {"timerElement", m::construction, {"Add_Timers"}},
        {"detectorElement", m::construction, {"Apply_Sequences"}},
        {"coapElement", m::constructionAndStop,
         {"GetConfirmable", "GetNonConfirmable", "PostConfirmable", "PostNonConfirmable", "GetConfirmableObserve",
          "GetNonConfirmableObserve"}},
        {"tcpElement", m::menuRefresh, {"Disconnect_All", "Connect", "Listen"}},
        {"sipElement", m::constructionAndStop, {"Invite", "Register", "Subscribe", "Publish"}},
        {"sipElement", m::sessionEvent,
         {"Answer_Call", "Reject_Call", "Remove_Session", "Refer", "Reconfig_Session", "Send_Info", "Send_Options",
          "Remove_Registration"}},
    };
    return rows;
}

std::vector<std::string> actionWordsOf(const std::string& className, actionMoment moment) {
    for (const actionRegistration& row : actionRegistrations())
        if (row.className == className && row.moment == moment) return row.words;
    return {};
}

size_t appendActionWords(networkElement& element, const std::string& className, actionMoment moment,
                         const std::function<actionHandler(const std::string& word)>& handlerFor) {
    size_t appended = 0;
    for (const std::string& word : actionWordsOf(className, moment)) {
        actionHandler handler = handlerFor ? handlerFor(word) : actionHandler();
        if (!handler) continue;
        element.addAction(word, std::move(handler));
        ++appended;
    }
    return appended;
}

// ---- the query operations with a fixed action text ---------------------------------------------------

const std::vector<actionOperation>& actionOperations() {
    using f = actionForm;
    static const std::vector<actionOperation> rows = {
        {"ethernetElement", "Start_PCAP", {"Start_PCAP"}, f::start},
        {"ethernetElement", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"bleElement", "Start_PCAP", {"Start_PCAP"}, f::start},
        {"bleElement", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"ieee802154Element", "Start_PCAP", {"Start_PCAP"}, f::start},
        {"ieee802154Element", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"wiresharkElement", "Start_PCAP", {"Start_PCAP"}, f::start},
        {"wiresharkElement", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"loraElement", "Start_PCAP", {"Start_PCAP"}, f::start},
        {"loraElement", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"nbIoTElement", "Start_PCAP", {"Start_PCAP"}, f::start},
        {"nbIoTElement", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"fourGElement", "Stop_PCAP", {"Stop_PCAP"}, f::stop},
        {"bleElement", "Enable_Loopback", {"Enable_Loopback"}, f::fixed},
        {"bleElement", "Disable_Loopback", {"Disable_Loopback"}, f::fixed},
        {"bleElement", "Disconnect", {"Disconnect"}, f::fixed},
        {"bleElement", "Scan", {"Scan"}, f::fixed},
        {"ipElement", "Get_IP", {"Get_IP"}, f::plain},
        {"ipElement", "Renew_IP", {"Renew_IP"}, f::plain},
        {"ipElement", "Release_IP", {"Release_IP"}, f::plain},
        {"tcpElement", "Disconnect_All", {"Disconnect_All"}, f::plain},
        {"ioSensorElement", "Start_Sensing", {"Start_Sensing"}, f::start},
        {"ioSensorElement", "Stop_Sensing", {"Stop_Sensing"}, f::stop},
        {"generatorElement", "Stop_Playing", {"Stop_Playing"}, f::stop},
        {"generatorElement", "Pause", {"Pause"}, f::start},
        {"generatorElement", "Resume", {"Resume"}, f::stop},
        {"playerElement", "Play", {"Play"}, f::start},
        {"playerElement", "Unmute", {"Unmute"}, f::stop},
        {"playerElement", "Pause", {"Pause"}, f::start},
        {"playerElement", "Resume", {"Resume"}, f::stop},
        {"playerElement", "Stop_Playing", {"Stop_Playing"}, f::stop},
        {"pcapPlayerElement", "Start_Playing", {"Start_Playing"}, f::start},
        {"pcapPlayerElement", "Pause_Playing", {"Pause_Playing"}, f::stop},
        {"pcapPlayerElement", "Resume_Playing", {"Resume_Playing"}, f::start},
        {"pcapPlayerElement", "Stop_Playing", {"Stop_Playing"}, f::stop},
        {"recorderElement", "Start_QoS", {"Start_QoS"}, f::start},
        {"recorderElement", "Stop_QoS", {"Stop_QoS"}, f::stop},
        {"ftElement", "Start_TX", {"Start_TX"}, f::start},
        {"ftElement", "Start_RX", {"Start_RX"}, f::start},
        {"ftElement", "Stop_TX", {"Stop_TX"}, f::stop},
        {"ftElement", "Stop_RX", {"Stop_RX"}, f::stop},
        // One word: the layer speaks the text configured on it.
        {"ttsElement", "Say", {"Say *none*"}, f::start},
        {"ttsElement", "Stop_Playing", {"Stop_Playing"}, f::stop},
    };
    return rows;
}

const actionOperation* findActionOperation(const std::string& className, const std::string& word) {
    for (const actionOperation& row : actionOperations())
        if (row.className == className && row.word == word) return &row;
    return nullptr;
}

bool runActionOperation(networkElement& element, const std::string& className, const std::string& word, bool* flag,
                        replyCallback callback) {
    const actionOperation* operation = findActionOperation(className, word);
    if (!operation) return false;
    return runActionForm(element, operation->form, operation->text, flag, callback);
}

// ---- codec names --------------------------------------------------------------------------------------

std::vector<std::string> audioCodecNames() {
    return {"telephone-event", "amr", "amr-wb", "evs", "evrc", "pcmu", "pcma", "g718", "g722",
            "g7221", "g723", "g726", "g728", "g729", "gsm", "gsm-efr", "speex", "iLBC",
            "isac", "lpc", "lpc10", "mp4v-latm", "mpa", "opus", "x-msrta", "silk"};
}

std::vector<std::string> videoCodecNames() {
    return {"h261", "h263", "h264", "h265", "mpv", "mp4v-es", "theora", "vp8"};
}

std::vector<std::string> codecChoices(int32_t mediaType, const std::vector<std::string>& assignedCodecs, bool assigned) {
    std::vector<std::string> names;
    if (mediaType == 0) names = audioCodecNames();
    else if (mediaType == 1) names = videoCodecNames();
    std::vector<std::string> offered;
    for (std::string& name : names) {
        const bool present = std::find(assignedCodecs.begin(), assignedCodecs.end(), name) != assignedCodecs.end();
        if (present == assigned) offered.push_back(std::move(name));
    }
    return offered;
}

} // namespace vq
