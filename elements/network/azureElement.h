#pragma once
// The element of an "azure" layer: as the aws element, for an IoT hub named by its hub name.
// The hub's host name is the hub name followed by the hub domain suffix, a controller setting.
#include "elements/network/awsElement.h"

#include <string>

namespace vq {

class azureElement : public networkElement {
public:
    azureElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "azure"; }

    // The text after the hub name in the hub's host name, ".azure-devices.net" until the
    // controller sets its own.
    static std::string hubDomainSuffix();
    static void setHubDomainSuffix(const std::string& suffix);

    std::string getDisplayName() override;
    // Configures the stack before the layers are made: a configuration read from a file sets the
    // element's own names only, which write nothing below.
    bool preMake(replyCallback callback) override;
    void pushSettings(int phase, replyCallback callback) override;
    bool validate(std::string& error) override;
    // Own names are stored or answered; any other name first configures the stack.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // On an mqtt element, however many stand on it already.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // Writes the derived settings into the mqtt and tls elements below.
    void configureStack();

private:
    cloudSettings settings;
};

} // namespace vq
