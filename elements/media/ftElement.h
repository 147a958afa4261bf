#pragma once
// The element of an agent "ft" layer (type key "ft"): sends the bytes of a file through the stack
// it sits on and writes what it receives into another file. The file to send is copied to the
// agent before the make; Start_TX, Stop_TX, Start_RX and Stop_RX become queries to the layer.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class ftElement : public networkElement {
public:
    ftElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "ft"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    // Copies Filename_TX to the agent unless Dependencies already names it.
    bool preMake(replyCallback callback) override;
    // Phase 5: Filename_RX, Filename_TX, L3_Dst and L4_Dst, also when empty.
    void pushSettings(int phase, replyCallback callback) override;
    bool stop(replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool isSending() const { return sending; }
    bool isReceiving() const { return receiving; }

private:
    std::string filenameTx, filenameRx, l3Dst, l4Dst;
    bool sending = false;
    bool receiving = false;
};

} // namespace vq
