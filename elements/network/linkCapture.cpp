#include "elements/network/linkCapture.h"

#include "elements/elementActions.h"

namespace vq {

bool linkCapture::setParameter(const std::string& name, const std::string& value) {
    if (name == "PCAP_Filename") {
        filename = value;
        return true;
    }
    if (name == "Start_PCAP") {
        startAtApply = value == "1";
        return true;
    }
    if (hasBroadcast && name == "PCAP_Broadcast") {
        broadcast = value == "1";
        return true;
    }
    return false;
}

bool linkCapture::getParameter(const std::string& name, std::string& value) const {
    if (name == "PCAP_Filename") {
        value = filename;
        return true;
    }
    if (name == "Start_PCAP") {
        value = startAtApply ? "1" : "0";
        return true;
    }
    if (hasBroadcast && name == "PCAP_Broadcast") {
        value = broadcast ? "1" : "0";
        return true;
    }
    return false;
}

bool linkCapture::isActionAvailable(const std::string& action, bool& available) const {
    if (action == "Start_PCAP") {
        available = !filename.empty() && !capturing;
        return true;
    }
    if (action == "Stop_PCAP") {
        available = capturing;
        return true;
    }
    return false;
}

bool linkCapture::start(networkElement& element, replyCallback callback) {
    return startForm(element, {"Start_PCAP"}, capturing, callback);
}

bool linkCapture::stop(networkElement& element, replyCallback callback) {
    return stopForm(element, {"Stop_PCAP"}, capturing, callback);
}

void linkCapture::sendSettings(networkElement& element, replyCallback callback) {
    if (hasBroadcast) element.setRuntimeParameter("PCAP_Broadcast", broadcast ? "1" : "0", callback);
    element.setRuntimeParameter("PCAP_Filename", filename, callback);
    if (startAtApply) start(element, nullptr);
}

bool linkCapture::fetch(networkElement& element, replyCallback callback) {
    if (!element.layerOnAgent()) return false;
    const std::string agentFile = element.getRuntimeParameter("PCAP_TempFilename", callback);
    if (agentFile.empty()) return false;
    stop(element, callback);
    capturing = false;
    clientIf* link = element.getClient();
    // The agent's answer only names the file to ask for; where it goes is the element's own
    // setting, and an older capture there stays until the new one has arrived whole.
    if (!link || filename.empty()) return false;
    std::string target = filename;
    if (link->download(agentFile, target, true, true)) return true;
    link->log(3, "%s: capture %s of %s not fetched; %s left as it was", "linkCapture::fetch", agentFile.c_str(),
              element.getRawName().c_str(), filename.c_str());
    return false;
}

} // namespace vq
