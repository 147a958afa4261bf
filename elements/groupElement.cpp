#include "elements/groupElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

namespace vq {

groupElement::groupElement(clientIf* client, const std::string& typeKey, const std::string& name)
    : networkElement(typeKey, client, false) {
    setName(name);
}

groupElement::~groupElement() {
    for (networkElement* member : members) delete member;
    members.clear();
}

std::string groupElement::getConfiguration(replyCallback callback) {
    std::string first = "new/" + getName() + " " + getParentName() + " " + getTypeKey();
    std::string listing;
    if (link) {
        for (networkElement* member : members) {
            if (!member) continue;
            std::string reply;
            link->setRequestTimeout(requestTimeout);
            if (!link->sendRequest(reply, "get " + commandWord(member->getRawName()) + " cfg", false, callback, this))
                continue;
            std::vector<std::string> fields;
            if (!matchPattern(reply, "# # # #", fields) || fields.size() < 4) continue;
            first += " *" + fields[3];
            link->setRequestTimeout(requestTimeout);
            if (link->sendRequest(reply, "get " + commandWord(member->getRawName()), false, callback, this)) {
                if (!listing.empty()) listing += "\n";
                listing += listingAsCommands(reply, member->getRawName());
            }
        }
    }
    return first + "\n" + listing;
}

} // namespace vq
