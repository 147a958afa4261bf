#pragma once
// The element of an agent "ethernet" layer (type key "ethernet"): its MAC address, an address
// range for several emulated hosts, and a capture of its traffic into a file. The MAC address
// follows the interface below: the adapter's own, one derived from it, or on the loopback
// adapter and the virtual Ethernet medium one generated from 01:02:03:04:05:06.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

class ethernetElement : public networkElement {
public:
    // The address text is not used: an element starts without a stored MAC address.
    ethernetElement(clientIf* client, const std::string& name, const std::string& address = std::string());

    static std::string typeKey() { return "ethernet"; }

    bool isEmulated() override;
    // On the loopback adapter: the first generated MAC address no other ethernet element of
    // the tree stores.
    bool initialize() override;
    // Takes the next number of the ethernet counter.
    void onCreated() override;
    std::string getDisplayName() override;
    // "PCAP_Broadcast", "PCAP_Filename", the capture start when "Start_PCAP" is on.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, ethernet, the quoted MAC address ("#" and the range
    // after it when the range is 2 or more).
    std::string buildNewCommand() override;
    // One DHCP client per Ethernet layer; no two layers with the same generated address.
    bool validate(std::string& error) override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;
    // Below an interface saved for reassignment the address is saved empty, so that the
    // loading machine gives the stack a fresh one.
    bool saveParameters(std::string& text) override;

    // Stores the MAC address in its canonical form and binds the stack to its interface
    // (Reassign_On_Load off); an empty text leaves the choice to the interface. False, nothing
    // changed, for a text that is no MAC address.
    bool setMac(const std::string& text);
    // Accepted for 1..65534 only.
    bool setRange(int32_t count);
    bool usesPhysicalL2() const { return usePhysicalL2; }
    const std::string& getStoredAddress() const { return address; }
    bool isCapturing() const { return capture.capturing; }

    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    bool stopPcap(replyCallback callback) { return capture.stop(*this, callback); }

    // The layer's run-time "Address"; a MAC text without ":" and "-"; and ":" put after every
    // two characters of a text (none after the last pair).
    std::string getRuntimeMac(replyCallback callback) { return getRuntimeAddress(callback); }
    static std::string stripMacSeparators(const std::string& text);
    static std::string insertMacColons(const std::string& text);

    // The number the next derived address adds to the adapter's last byte (starts at 1, never
    // reset).
    static int32_t nextDerivation() { return derivationCounter.load(); }

private:
    // The address answer of getParameter; false when there is none (no interface below).
    bool macAddressText(std::string& value);

    static std::atomic<int32_t> derivationCounter;

    std::string address;
    // The adapter address a derived address was made from; empty when the address was not
    // derived. A derived address is made again when the interface below is another.
    std::string derivedFrom;
    int32_t range = 1;
    linkCapture capture;
    bool usePhysicalL2 = true;
    bool savingEmpty = false;   // a save for reassignment is under way
};

} // namespace vq
