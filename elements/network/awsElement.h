#pragma once
// The element of an "aws" layer, which wraps what an mqtt layer carries as JSON messages for a
// cloud IoT service. It configures the stack it stands in from a few settings: the broker,
// identity, credentials and topic of the mqtt element below, the certificate files of the tls
// element below that, and JSON wrapping in the first sensor above.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

// What the aws and azure elements hold alike: their seven parameters and the rules that do not
// depend on the service.
struct cloudSettings {
    std::string clientPrivateKey;
    std::string caCertificate;
    std::string clientCertificate;
    std::string identity;   // aws: Client_ID, azure: Device_Id
    std::string topic;
    std::string host;       // aws: EndPoint, azure: HubName
    uint8_t action = 0;     // 0 None, 1 Subscribe, 2 Publish

    // The choices and file filters of the parameters of those names.
    static void describe(networkElement& element);
    // One of the seven names: stored (Action only 0 to 2) and true in handled; else handled false.
    bool set(const std::string& name, const std::string& value, const char* hostName, const char* identityName,
             bool& handled);
    bool get(const std::string& name, std::string& value, const char* hostName, const char* identityName) const;
    // The certificate files into the tls element below, those that are set.
    void writeTlsFiles(networkElement& element) const;
    // The first complaint in order, or true.
    bool validate(networkElement& element, std::string& error, const char* identityMessage,
                  const char* hostMessage) const;
    // Phase 5: JSON wrapping on in the first sensor above, publishing or subscribing on below.
    void push(networkElement& element, int phase, replyCallback callback) const;
};

class awsElement : public networkElement {
public:
    awsElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "aws"; }

    std::string getDisplayName() override;
    // The stack is configured before the base make step.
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
