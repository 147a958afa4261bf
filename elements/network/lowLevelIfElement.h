#pragma once
// The element of one link interface of an agent (type key "phy"): a capture adapter, a virtual
// medium, a device, or a host address that only the system's own sockets serve ("Virtual_If_").
// The link creates one per interface its agent lists and hangs it under its root element.
// virtualLowLevelIfElement ("virtualPhy") creates its agent layer with "new" instead of
// binding an interface the agent already lists.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class lowLevelIfElement : public networkElement {
public:
    lowLevelIfElement(clientIf* client, const std::string& interfaceName);

    static std::string typeKey() { return "phy"; }

    bool isEmulated() override;
    std::string getDisplayName() override;
    // Phase 5: Send_Acks, FEC_Level, Queue_In_Size, Mirror (the chosen interface's bare name,
    // "None" for none) and Queue_Out_Size; then the common settings.
    void pushSettings(int phase, replyCallback callback) override;
    // "Name" takes the index of an interface of the Name choices; a number that does not fit
    // its member (FEC_Level in 8 bits, the queue sizes in 32) is refused, not cut.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, "phy", quoted name: the agent opens the interface of that name.
    std::string buildNewCommand() override;
    // Two ip stacks of this interface with static addresses must not share an address.
    bool validate(std::string& error) override;
    // "activate if <0|1> <quoted name>" (the "new" line for a virtual interface element), sent
    // with the element's request time-out; then the run-time descriptors are read once.
    bool make(std::string& error, bool abortable, replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;
    // A stack on a radio dongle is saved bound to that very dongle (Exact_Match); with
    // Reassign_On_Load the saved name is empty, so that a loading agent binds its own interface.
    bool saveParameters(std::string& text) override;

    bool isOsTransport() const { return osTransport; }
    void setOsTransport(bool flag) { osTransport = flag; }
    bool reassignsOnLoad() const { return reassignOnLoad; }
    void setReassignOnLoad(bool flag) { reassignOnLoad = flag; }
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
    // The bare interface name that Mirror chooses; "None" for none, for an index outside the
    // choices and before the choices exist.
    std::string getMirrorName() const;

protected:
    bool usesNewCommand = false;

private:
    // A choice entry without its " [address]" part.
    static std::string entryName(const std::string& entry);
    void rebuildChoiceParameter(const std::string& name, paramRef& kept, bool withNone);

    paramRef osTransportParam;
    uint8_t fecLevel = 1;
    bool loopbackAdapter = false;
    bool sendAcks = false;
    std::string addressText;
    std::string macAddress;
    bool wireless = false;
    paramRef nameParam;
    paramRef mirrorParam;
    std::vector<std::string> addressList;
    bool osTransport = false;
    bool reassignOnLoad = false;
    int32_t queueInSize = 250;
    int32_t queueOutSize = 250;
    std::string mirror = "None";
};

class virtualLowLevelIfElement : public lowLevelIfElement {
public:
    virtualLowLevelIfElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "virtualPhy"; }
    std::string getDisplayName() override;
};

} // namespace vq
