#pragma once
// The element of an agent "tcp" layer (type key "tcp"): a local port that may listen and
// connect. Its action menu follows the layer's live connections: one Disconnect action per
// connection the layer lists, a Connect action while its own connection is idle.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class tcpElement : public networkElement {
public:
    // Port 0 takes 4000 plus the tcp class counter, which then moves on.
    tcpElement(clientIf* client, const std::string& name, uint16_t port = 0);

    static std::string typeKey() { return "tcp"; }

    bool isEmulated() override;
    std::string getDisplayName() override;
    // The common actions, Disconnect_All, Connect and Listen, then "Disconnect [<entry>]" for
    // every entry of the layer's Connection_List.
    void refreshActions() override;
    // Phase 5: No_L2_Addresses, the Listen query when Listen is on, Dest_Port.
    void pushSettings(int phase, replyCallback callback) override;
    // The layer's "reset" query.
    void applyState(replyCallback value) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    std::string valueRefusal(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // Offers the actions by the layer's State, Connections and Connection_List statistics; a
    // Connect action is renamed "Connect [<address>:<port>]" when it is offered.
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, tcp and the port.
    std::string buildNewCommand() override;
    // The port clash check.
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    uint16_t getPort() const { return port; }
    void setPort(uint16_t value) { port = value; }
    int32_t getPortRange() const { return portRange; }
    int32_t getPortSkip() const { return portSkip; }

    // The element queries of the actions; true when the agent answered.
    bool listen(replyCallback callback);
    bool connect(replyCallback callback);
    bool disconnectAll(replyCallback callback);
    // The handler of every "Disconnect [<entry>]" action: sends Disconnect with the entry of the
    // picked action (the running action text); false when the text has no bracketed entry.
    bool disconnectSelected(replyCallback callback);

private:
    void addOwnActions();

    uint16_t port = 0;
    bool noL2Addresses = true;
    bool listening = true;
    uint16_t connectPort = 8000;
    std::string connectAddress;
    uint16_t destPort = 0;
    int32_t portRange = 1;
    int32_t portSkip = 1;
};

} // namespace vq
