#include "elements/lowLevelIfElement.h"

#include "core/util/textConversion.h"

#include <algorithm>
#include <cstdlib>

namespace vq {

lowLevelIfElement::lowLevelIfElement(clientIf* client, const std::string& interfaceName)
    : networkElement("phy", client, false) {
    setName(interfaceName);
    declare("OS_Transport", initParam::boolean);
    declare("Reassign_On_Load", initParam::boolean);
    mirrorParam = declare("Mirror", initParam::text);
}

bool lowLevelIfElement::isEmulated() {
    return !osTransport;
}

std::string lowLevelIfElement::getDisplayName() {
    return "Physical";
}

void lowLevelIfElement::setAddressList(const std::string& text) {
    addressList.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) addressList.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string lowLevelIfElement::entryName(const std::string& entry) {
    const size_t cut = entry.find(" [");
    return cut == std::string::npos ? entry : entry.substr(0, cut);
}

bool lowLevelIfElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "OS_Transport") {
        osTransport = value == "1";
        return true;
    }
    if (paramName == "Reassign_On_Load") {
        reassignOnLoad = value == "1";
        return true;
    }
    if (paramName == "Mirror") {
        mirror = entryName(value);
        return true;
    }
    if (paramName == "Name" && nameParam) {
        // Once the choices are built the value is the index of one of them.
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const size_t index = std::strtoul(value.c_str(), nullptr, 10);
        if (value.size() > 9 || index >= nameParam->choices.size()) return false;
        return networkElement::setParameter("Name", entryName(nameParam->choices[index]));
    }
    return networkElement::setParameter(paramName, value);
}

bool lowLevelIfElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "OS_Transport") {
        value = osTransport ? "1" : "0";
        return true;
    }
    if (paramName == "Reassign_On_Load") {
        value = reassignOnLoad ? "1" : "0";
        return true;
    }
    if (paramName == "Mirror") {
        value = mirror;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

std::string lowLevelIfElement::buildNewCommand() {
    return "new/" + getName() + " phy " + getName();
}

bool lowLevelIfElement::make(std::string&, bool abortable, replyCallback callback) {
    if (makeHookFn && !makeHookFn(makeHookContext, this)) return false;
    if (!preMake(callback)) return false;
    if (!link) return false;
    link->setRequestTimeout(requestTimeout);
    const std::string line =
        usesNewCommand ? buildNewCommand() : std::string("activate if ") + (osTransport ? "1" : "0") + " " + getName();
    const bool result = link->sendCommand(line, false, callback, this);
    if (!made && !(abortable && link->getRunState() == 2)) loadRuntimeInfo();
    made = result;
    return result;
}

bool lowLevelIfElement::canAttach(networkElement*, bool) {
    return false;
}

void lowLevelIfElement::rebuildChoiceParameter(const std::string& paramName, paramRef& kept, bool withNone) {
    paramRef old = findParameter(paramName);
    if (old) parameters.erase(std::remove(parameters.begin(), parameters.end(), old), parameters.end());
    kept = std::make_shared<initParam>(paramName, initParam::choice, nullptr, nullptr, false, false, false);
    if (withNone) kept->addChoice("None");
    networkElement* root = getParent();
    if (root) {
        for (networkElement* sibling : root->getChildren()) {
            auto* itf = dynamic_cast<lowLevelIfElement*>(sibling);
            if (!itf) continue;
            if (withNone && itf->getRawName() == getRawName()) continue;
            std::string entry = itf->getRawName();
            if (!itf->addressText.empty() && itf->addressText != "0.0.0.0") entry += " [" + itf->addressText + "]";
            kept->addChoice(entry);
        }
    }
    parameters.push_back(kept);
}

void lowLevelIfElement::reassign() {
    rebuildChoiceParameter("Mirror", mirrorParam, true);
    rebuildChoiceParameter("Name", nameParam, false);
}

virtualLowLevelIfElement::virtualLowLevelIfElement(clientIf* client, const std::string& name)
    : lowLevelIfElement(client, name) {
    baseObject::setName("virtualPhy");
    usesNewCommand = true;
}

std::string virtualLowLevelIfElement::getDisplayName() {
    return "Virtual Physical";
}

} // namespace vq
