#pragma once
// The element of one link interface of an agent (type key "phy"): a capture adapter, a virtual
// medium, a device, or a host address that only the system's own sockets serve ("Virtual_If_").
// The link creates one per interface its agent lists and hangs it under its root element.
// virtualLowLevelIfElement ("virtualPhy") creates its agent layer with "new" instead of
// binding an interface the agent already lists.
#include "elements/networkElement.h"

#include <string>
#include <vector>

namespace vq {

class lowLevelIfElement : public networkElement {
public:
    lowLevelIfElement(clientIf* client, const std::string& interfaceName);

    static std::string typeKey() { return "phy"; }

    bool isEmulated() override;
    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, "phy", quoted name: the agent opens the interface of that name.
    std::string buildNewCommand() override;
    // "activate if <0|1> <quoted name>" (the "new" line for a virtual interface element), sent
    // with the element's request time-out; then the run-time descriptors are read once.
    bool make(std::string& error, bool abortable, replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool isOsTransport() const { return osTransport; }
    void setOsTransport(bool flag) { osTransport = flag; }
    bool isReassignOnLoad() const { return reassignOnLoad; }
    // The addresses of a comma-separated text, empty fields skipped.
    void setAddressList(const std::string& text);
    std::vector<std::string>& getAddressList() { return addressList; }
    void setAddressText(const std::string& text) { addressText = text; }
    const std::string& getAddressText() const { return addressText; }
    void setHardwareAddress(const std::string& text) { macAddress = text; }
    std::string& getMacAddress() { return macAddress; }
    bool isLoopbackAdapter() const { return loopbackAdapter; }
    void setLoopbackAdapter(bool flag) { loopbackAdapter = flag; }
    bool& wirelessFlag() { return wireless; }
    void setWireless(bool flag) { wireless = flag; }
    bool isVirtualInterface() const { return usesNewCommand; }

    // Rebuilds the "Mirror" choices ("None" and every other interface of the link) and the
    // "Name" choices (every interface), each entry with " [address]" when the interface has one.
    void reassign();

protected:
    bool usesNewCommand = false;

private:
    // A choice entry without its " [address]" part.
    static std::string entryName(const std::string& entry);
    void rebuildChoiceParameter(const std::string& name, paramRef& kept, bool withNone);

    bool osTransport = false;
    bool reassignOnLoad = false;
    bool loopbackAdapter = false;
    bool wireless = false;
    std::string addressText;
    std::string macAddress;
    std::vector<std::string> addressList;
    std::string mirror = "None";
    paramRef nameParam;
    paramRef mirrorParam;
};

class virtualLowLevelIfElement : public lowLevelIfElement {
public:
    virtualLowLevelIfElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "virtualPhy"; }
    std::string getDisplayName() override;
};

} // namespace vq
