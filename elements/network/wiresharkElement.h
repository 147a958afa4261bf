#pragma once
// The element of an agent live-capture layer (type key "wireshark"): it stands on an interface
// and hands the interface's frames to Wireshark through a pipe, and captures them into a file
// on request. "Pipe" keeps the name saved configurations carry; the agent maps it to its FIFO.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <string>

namespace vq {

class wiresharkElement : public networkElement {
public:
    wiresharkElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "wireshark"; }

    bool isEmulated() override;
    std::string getDisplayName() override;
    // Phase 5: "Pipe", the query "Init_Pipe", "PCAP_Filename", and the capture start when
    // "Start_PCAP" is on.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    // The "Stop_PCAP" action: ends the capture.
    bool queryStopPcap(replyCallback callback) { return capture.stop(*this, callback); }
    // Ends the capture and fetches the agent's file into "PCAP_Filename" (the stop step, and
    // the script function that stops a capture); true when a file arrived.
    bool stopPcap(replyCallback callback) { return capture.fetch(*this, callback); }
    bool isCapturing() const { return capture.capturing; }

private:
    std::string pipe = "\\\\.\\pipe\\wireshark";
    linkCapture capture{false};
};

} // namespace vq
