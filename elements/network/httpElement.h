#pragma once
// The element of an "http" layer: an HTTP server and client over a tcp or tls element, serving
// pages from a base path.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class httpElement : public networkElement {
public:
    httpElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "http"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent (or none) and the bare word http.
    std::string buildNewCommand() override;
    // Phase 5: Base_Path and Persistent_Connection.
    void pushSettings(int phase, replyCallback callback) override;
    // On a tcp or tls element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    std::string basePath = ".";
    bool persistentConnection = false;
};

} // namespace vq
