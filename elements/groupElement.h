#pragma once
// An element whose type is a composite type of the agent (a "define" line): one member element
// per type key of the definition, in definition order. The members are neither children of the
// group nor registered with the link; the group owns them.
#include "elements/networkElement.h"

#include <string>
#include <vector>

namespace vq {

class groupElement : public networkElement {
public:
    groupElement(clientIf* client, const std::string& typeKey, const std::string& name);
    ~groupElement() override;

    std::vector<networkElement*>& getMembers() { return members; }

    // "new/" quoted name, parent, the definition's name, then " *" and the agent's last argument
    // of every member; then the members' listings.
    std::string getConfiguration(replyCallback callback) override;

private:
    std::vector<networkElement*> members;
};

} // namespace vq
