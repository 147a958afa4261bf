// Feeds arbitrary "name=value" lines to the parameters of the interface, virtual interface,
// Wireshark, Ethernet and ip elements of a small tree, then reads every declared parameter back,
// asks which ones the editor may change, renders the "new" lines, checks and saves the elements;
// lines beginning with "@" go to the ip elements as event texts. The first byte chooses the
// interface's kind (loopback adapter, system sockets, wireless, saved for reassignment).
#include "controller/client.h"
#include "elements/network/ethernetElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/wiresharkElement.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string parameters;
    std::vector<std::string> events;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '@') events.push_back(line.substr(1));
        else parameters += line + "\n";
        at = end + 1;
    }

    // A link that is never connected: whatever an element asks of its agent fails at once.
    vq::client link(nullptr);
    vq::networkElement::resetInstanceCounters();
    auto* phy = new vq::lowLevelIfElement(&link, "eth0");
    phy->setHardwareAddress("00:11:22:33:44:55");
    phy->setAddressText("192.168.21.5");
    phy->setAddressList("192.168.21.5,10.0.0.1");
    phy->setLoopbackAdapter(flags & 1);
    phy->setOsTransport(flags & 2);
    phy->setWireless(flags & 4);
    phy->setReassignOnLoad(flags & 8);
    link.getRootElement()->addChildAndRegister(phy);
    auto* medium = new vq::virtualLowLevelIfElement(&link, "Virtual-Ethernet");
    link.getRootElement()->addChildAndRegister(medium);
    phy->reassign();
    medium->reassign();

    std::vector<vq::networkElement*> all{phy, medium};
    auto add = [&](const char* type, const char* name, vq::networkElement* below) {
        vq::networkElement* e = link.createElement(type, name);
        if (!e) return below;
        below->addChildAndRegister(e);
        all.push_back(e);
        return e;
    };
    vq::networkElement* shark = add("wireshark", "w1", phy);
    vq::networkElement* eth = add("ethernet", "e1", shark);
    add("ip", "ip1", eth);
    add("ip", "ip2", eth);
    add("ip", "ip3", add("ethernet", "e2", medium));

    for (vq::networkElement* e : all) {
        e->loadParameters(parameters);
        if (auto* ip = dynamic_cast<vq::ipElement*>(e))
            for (const std::string& event : events) ip->event(event);
    }
    for (vq::networkElement* e : all) {
        (void)e->initialize();
        for (const vq::networkElement::paramRef& p : e->getParameterList()) {
            std::string value;
            e->getParameter(p->name, value);
            (void)e->isParameterEnabled(*p);
        }
        (void)e->buildNewCommand();
        std::string error, saved;
        (void)e->validate(error);
        e->saveParameters(saved);
        (void)e->isEmulated();
    }
    return 0;
}
