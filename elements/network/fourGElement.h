#pragma once
// The element of an agent 4G layer (type key "4g") on the agent's virtual 4G medium. Its
// frames can be captured into a file.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <string>

namespace vq {

class fourGElement : public networkElement {
public:
    fourGElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "4g"; }

    std::string getDisplayName() override;
    // "PCAP_Broadcast", "PCAP_Filename", the capture start when "Start_PCAP" is on.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent (or none), 4g.
    std::string buildNewCommand() override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    // Only on the virtual 4G medium (also through an impairment element).
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    bool stopPcap(replyCallback callback) { return capture.stop(*this, callback); }
    bool isCapturing() const { return capture.capturing; }

private:
    linkCapture capture;
};

} // namespace vq
