#pragma once
// Small elements of the transport and test layers: "quic" on a udp element, "echo" (returns
// what it receives), "raw" (reports every payload as a "data" event; may stand anywhere) and
// "bind" (names one other element of the configuration, the bindee).
#include "elements/networkElement.h"

#include <string>

namespace vq {

class quicElement : public networkElement {
public:
    quicElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "quic"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // On a udp element.
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    bool gquic = true;
};

class echoElement : public networkElement {
public:
    echoElement(clientIf* client, const std::string& name, bool broadcast = false);

    static std::string typeKey() { return "echo"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent, echo and the Broadcast flag as 1 or 0.
    std::string buildNewCommand() override;
    // On a transport or media element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    bool broadcast = false;
};

class rawElement : public networkElement {
public:
    rawElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "raw"; }

    std::string getDisplayName() override;
    // Anywhere, also with nothing below.
    bool canAttach(networkElement* candidate, bool exclusive) override;
};

class bindElement : public networkElement {
public:
    bindElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "bind"; }

    std::string getDisplayName() override;
    // The bindee, also when none is named yet; true.
    bool getLinkedElements(std::vector<std::string>& names) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "Add Bindee" while none is named, "Remove Bindee" while one is.
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, bind and the quoted bindee.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    // Anywhere, also with nothing below.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    std::string getBindee() const { return bindee; }

private:
    std::string bindee;
};

} // namespace vq
