#pragma once
// The element of an "mdns" layer: the multicast DNS responder of the stack, answering for its
// host name (".local") and publishing the services of the http elements it names.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class mdnsElement : public networkElement {
public:
    mdnsElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "mdns"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" name, parent, "mdns" and the quoted host name (the element's name when none is set).
    std::string buildNewCommand() override;
    // Phase 5: Services, when set.
    void pushSettings(int phase, replyCallback callback) override;
    // On an ip element, or on a udp element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    std::string hostname;
    std::string services;
};

} // namespace vq
