#pragma once
// The element of an agent cellular IoT layer: NB-IoT (type key "nbiot") or LTE-M ("ltem"), one
// class for both, on a SIM7080G modem or the agent's virtual NB-IoT medium. The agent's layer
// type is "nbiot" in both cases; a flag in the "new" line chooses the mode. Its frames can be
// captured into a file.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <string>

namespace vq {

class nbIoTElement : public networkElement {
public:
    // typeKey: the key the element was asked for; anything but "nbiot" makes an LTE-M element
    // (type key "ltem").
    nbIoTElement(clientIf* client, const std::string& name, const std::string& typeKey);

    static std::string typeKey() { return "nbiot"; }

    std::string getDisplayName() override;
    // "PCAP_Broadcast", "PCAP_Filename", the capture start when "Start_PCAP" is on.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent (or none), nbiot and "1" (NB-IoT) or "0" (LTE-M).
    std::string buildNewCommand() override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    // On the SIM7080G modem or the virtual NB-IoT medium, beside other stacks too.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool isNbIoT() const { return nbIoT; }
    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    bool stopPcap(replyCallback callback) { return capture.stop(*this, callback); }
    bool isCapturing() const { return capture.capturing; }

private:
    bool nbIoT = true;
    linkCapture capture;
};

} // namespace vq
