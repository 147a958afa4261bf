#include "elements/network/echoElement.h"
#include "elements/parameterNumber.h"

#include "core/util/textConversion.h"

#include <cstdlib>

namespace vq {

// ---- quic --------------------------------------------------------------------------------------

quicElement::quicElement(clientIf* client, const std::string& name) : networkElement("quic", client, false) {
    setName(name);
    gquic = true;
    declare("GQUIC", initParam::kindCode::boolean);
}

std::string quicElement::getDisplayName() {
    return "QUIC";
}

bool quicElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "GQUIC") return storeFlag(value, gquic);
    return networkElement::setParameter(paramName, value);
}

bool quicElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "GQUIC") {
        value = gquic ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool quicElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "udp") return true;
    return networkElement::canAttach(candidate, exclusive);
}

// ---- echo --------------------------------------------------------------------------------------

echoElement::echoElement(clientIf* client, const std::string& name, bool broadcastFlag)
    : networkElement("echo", client, false) {
    setName(name);
    broadcast = broadcastFlag;
    threeWay = false;
    declare("Broadcast", initParam::kindCode::boolean);
    declare("Three_Way", initParam::kindCode::boolean);
}

std::string echoElement::getDisplayName() {
    return "Echo";
}

bool echoElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Broadcast") {
        broadcast = value == "1";
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool echoElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Broadcast") {
        value = broadcast ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

std::string echoElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " echo " + (broadcast ? "1" : "0");
}

bool echoElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        for (const char* carrier : {"tcp", "tls", "dtls", "audio", "rtp", "srtp", "recorder", "qos", "udp"})
            if (type == carrier) return !exclusive || candidate->getChildren().empty();
    }
    return networkElement::canAttach(candidate, exclusive);
}

// ---- raw ---------------------------------------------------------------------------------------

rawElement::rawElement(clientIf* client, const std::string& name) : networkElement("raw", client, false) {
    setName(name);
}

std::string rawElement::getDisplayName() {
    return "Raw";
}

bool rawElement::canAttach(networkElement*, bool) {
    return true;
}

// ---- bind --------------------------------------------------------------------------------------

bindElement::bindElement(clientIf* client, const std::string& name) : networkElement("bind", client, false) {
    setName(name);
    declare("Bindee", initParam::kindCode::referenceList)->setReferenceType("Any");
}

std::string bindElement::getDisplayName() {
    return "Bind";
}

bool bindElement::getLinkedElements(std::vector<std::string>& names) {
    names.clear();
    names.push_back(bindee);
    return true;
}

bool bindElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Bindee") {
        bindee = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool bindElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Bindee") {
        value = bindee;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

// One bindee: its add row is off once it is set, its remove row while it is empty; the Bindee row
// itself is the base's.
bool bindElement::isParameterEnabled(const initParam& parameter) {
    const std::string& row = parameter.name;
    if (row.compare(0, 4, "Add ") == 0) return bindee.empty();
    if (row.compare(0, 7, "Remove ") == 0) return !bindee.empty();
    return networkElement::isParameterEnabled(parameter);
}

std::string bindElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " bind " + quoteCommandWord(bindee);
}

bool bindElement::validate(std::string& error) {
    if (bindee.empty()) {
        error = "no bindee has been assigned";
        return false;
    }
    return true;
}

bool bindElement::canAttach(networkElement*, bool) {
    return true;
}

} // namespace vq
