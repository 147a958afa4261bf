#include "elements/media/ftElement.h"

#include "core/util/textConversion.h"
#include "elements/elementActions.h"
#include "elements/media/mediaToolRules.h"

namespace vq {

ftElement::ftElement(clientIf* client, const std::string& name) : networkElement("ft", client, false) {
    setName(name);
    declare("Filename_RX", initParam::openFile);
    declare("Filename_TX", initParam::openFile);
    declare("L3_Dst", initParam::text);
    declare("L4_Dst", initParam::text);
    appendActionWords(*this, "ftElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        return [word](networkElement* e) {
            auto* ft = static_cast<ftElement*>(e);
            bool& flag = word.find("TX") != std::string::npos ? ft->sending : ft->receiving;
            return runActionOperation(*e, "ftElement", word, &flag, nullptr);
        };
    });
}

std::string ftElement::getDisplayName() {
    return "File Transfer";
}

bool ftElement::setParameter(const std::string& paramName, const std::string& value) {
    std::string* member = paramName == "Filename_TX"   ? &filenameTx
                          : paramName == "Filename_RX" ? &filenameRx
                          : paramName == "L3_Dst"      ? &l3Dst
                          : paramName == "L4_Dst"      ? &l4Dst
                                                       : nullptr;
    if (!member) return networkElement::setParameter(paramName, value);
    if (hasLineBreak(value)) return false;
    *member = value;
    return true;
}

bool ftElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Filename_TX") value = filenameTx;
    else if (paramName == "Filename_RX") value = filenameRx;
    else if (paramName == "L3_Dst") value = l3Dst;
    else if (paramName == "L4_Dst") value = l4Dst;
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool ftElement::isActionAvailable(const queryParam& action) {
    const std::string& word = action.name;
    if (word == "Start_TX" && !sending) return true;
    if (word == "Stop_TX" && sending) return true;
    if (word == "Start_RX" && !receiving) return true;
    if (word == "Stop_RX" && receiving) return true;
    return networkElement::isActionAvailable(action);
}

bool ftElement::preMake(replyCallback callback) {
    if (!filenameTx.empty() && dependencies.find(filenameTx) == std::string::npos) {
        if (!link || !link->xfer(filenameTx, false)) return false;
    }
    return networkElement::preMake(callback);
}

void ftElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Filename_RX", filenameRx, callback);
        setRuntimeParameter("Filename_TX", filenameTx, callback);
        setRuntimeParameter("L3_Dst", l3Dst, callback);
        setRuntimeParameter("L4_Dst", l4Dst, callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool ftElement::stop(replyCallback callback) {
    sending = receiving = false;
    return networkElement::stop(callback);
}

bool ftElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"udp", "tls", "tcp"})) return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
