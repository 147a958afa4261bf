#pragma once
// The element of an agent "rtcp" layer (type key "rtcp"): the control reports of one RTP
// stream. It names the rtp (or srtp) element whose stream it reports on, and checks before an
// apply that it sits on the udp port just above that element's port, over the same ip element.
#include "elements/networkElement.h"

#include <string>
#include <vector>

namespace vq {

class rtcpElement : public networkElement {
public:
    rtcpElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "rtcp"; }

    std::string getDisplayName() override;
    // One name: the referenced rtp element (also when none is set).
    bool getLinkedElements(std::vector<std::string>& names) override;
    // The candidates for adding: the rtp and srtp elements no other rtcp element references.
    bool getChoices(const std::string& name, std::vector<std::string>& choices) override;
    // With `assigned`, the one reference; otherwise the candidates for adding.
    bool getChoices(const std::string& name, std::vector<std::string>& choices, bool assigned);
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "Add Rtp_Interface" while no reference is set, "Remove Rtp_Interface" while one is.
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent (or none), rtcp and, when set, the rtp element's name.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    void setRtpInterface(const std::string& name) { rtpInterface = name; }
    const std::string& getRtpInterface() const { return rtpInterface; }

private:
    std::string rtpInterface;
};

} // namespace vq
