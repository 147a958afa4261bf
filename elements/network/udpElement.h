#pragma once
// The element of an agent "udp" layer (type key "udp"): a local port or a range of ports on an
// ip element. Every new element takes the next default port of its class; the check before an
// apply keeps its ports from clashing with those of the other udp elements of its interface.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class udpElement : public networkElement {
public:
    // Port 0 takes 4000 plus the udp class counter, which then moves on.
    udpElement(clientIf* client, const std::string& name, uint16_t port = 0);

    static std::string typeKey() { return "udp"; }

    bool isEmulated() override;
    std::string getDisplayName() override;
    // Phase 5: Dest_Port.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    std::string valueRefusal(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // An rtp element on top switches No_Events on.
    void onChildAdded(networkElement* child) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, udp, then the port or "port#range/skip".
    std::string buildNewCommand() override;
    // The port clash check.
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    uint16_t getPort() const { return port; }
    void setPort(uint16_t value) { port = value; }
    int32_t getPortRange() const { return portRange; }
    int32_t getPortSkip() const { return portSkip; }
    uint16_t getDestPort() const { return destPort; }
    // 1..65534 sessions; with an rtp element anywhere above, the skip becomes 2.
    bool setPortRange(uint32_t sessions);
    // 1..65534.
    bool setPortSkip(int32_t skip);

private:
    uint16_t port = 0;
    int32_t portRange = 1;
    int32_t portSkip = 1;
    uint16_t destPort = 0;
};

// The ports of one udp or tcp element: port + j * skip for j below range, each as a 16-bit value.
struct transportPorts {
    uint16_t port = 0;
    int32_t range = 1;
    int32_t skip = 1;
};

// The port clash check of the udp and tcp elements: the other elements of the same type under
// the same ip element (or, over the system's own sockets, under the same interface) must use
// none of the element's ports. False with "<type> port %d is already assigned to interface '%s'".
bool checkPortClash(networkElement& element, const transportPorts& own, std::string& error);

// A port number from its decimal text; false when the text does not name one (0..65535).
bool parsePort(const std::string& text, uint16_t& port);
// Why the text is no port (a whole number from 0 to 65535); empty for a port.
std::string portRefusal(const std::string& text);

} // namespace vq
