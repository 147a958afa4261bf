#include "elements/network/routerElement.h"

#include "core/util/textConversion.h"

namespace vq {

std::string referenceRow(const std::string& row, bool& removing) {
    removing = row.compare(0, 7, "Remove ") == 0;
    if (removing) return row.substr(7);
    if (row.compare(0, 4, "Add ") == 0) return row.substr(4);
    return row;
}

routerElement::routerElement(clientIf* client, const std::string& name) : networkElement("router", client, false) {
    setName(name);
    nat = false;
    using k = initParam::kindCode;
    declare("WAN_Interface", k::referenceList)->setReferenceType("ip");
    declare("NAT", k::boolean);
}

std::string routerElement::getDisplayName() {
    return "Router";
}

bool routerElement::getLinkedElements(std::vector<std::string>& names) {
    names.clear();
    names.push_back(wanInterface);
    return true;
}

void routerElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) setRuntimeParameter("NAT", nat ? "1" : "0", callback);
    networkElement::pushSettings(phase, callback);
}

bool routerElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "WAN_Interface") {
        wanInterface = value;
        return true;
    }
    if (paramName == "NAT") {
        nat = value == "1";
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool routerElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "WAN_Interface") value = wanInterface;
    else if (paramName == "NAT") value = nat ? "1" : "0";
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool routerElement::isParameterEnabled(const initParam& parameter) {
    bool removing = false;
    if (referenceRow(parameter.name, removing) == "WAN_Interface")
        return removing ? !wanInterface.empty() : wanInterface.empty();
    return networkElement::isParameterEnabled(parameter);
}

std::string routerElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + " router";
    // Quoted like every element name: the agent would fold a bare one to lower case.
    if (!wanInterface.empty()) line += " " + quoteCommandWord(wanInterface);
    return line;
}

bool routerElement::validate(std::string& error) {
    if (wanInterface.empty()) {
        error = "no wan interface has been assigned";
        return false;
    }
    if (parent && wanInterface == parent->getRawName()) {
        error = "wan interface is not valid";
        return false;
    }
    return true;
}

bool routerElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "ip") return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
