#pragma once
// The element of a "tls" (or "dtls") layer over a tcp (or udp) element: its method, its
// certificate checks and its three files (root CA, key, certificate), which it ships to the agent
// before the layer is made.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class tlsElement : public networkElement {
public:
    // key: "dtls" makes a DTLS element (its own method choices), anything else TLS.
    tlsElement(clientIf* client, const std::string& name, const std::string& key);

    static std::string typeKey() { return "tls"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" name, parent, "tls" and the root CA, key and certificate names, each quoted.
    std::string buildNewCommand() override;
    // Phase 5: Method, Mutual_Authentication, Validate_Certificate.
    void pushSettings(int phase, replyCallback callback) override;
    // Ships the three files not named in Dependencies already, then the base step.
    bool preMake(replyCallback callback) override;
    // "private key not set!", "ca certificate not set!", "user certificate not set!", in this order.
    bool validate(std::string& error) override;
    // On a tcp or udp element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool isDatagram() const { return datagram; }

private:
    bool datagram = false;
    int32_t method = 0;   // index into the element's own choice list
    bool mutualAuthentication = false;
    bool validateCertificate = false;
    std::string rootCa, key, certificate;
};

} // namespace vq
