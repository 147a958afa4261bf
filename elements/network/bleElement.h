#pragma once
// The element of an agent Bluetooth Low Energy layer (type key "ble"): a node on a CC2540,
// CC2640 or NRF52840 dongle, on the agent's virtual BLE medium, or carried over an Ethernet
// element. It holds the node's device address, its role, the peer to connect to and whether
// the IETF IoT profile (IPv6 over BLE) runs; which of them a dongle lets the user choose
// follows the dongle's name. Its actions follow the layer's run-time state on the agent.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class bleElement : public networkElement {
public:
    bleElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "ble"; }

    // Takes the next number of the BLE counter.
    void onCreated() override;
    std::string getDisplayName() override;
    // Phase 5: "Dest_BD_Address", "Role", "IETF_IoT"; the connection when "Connect" is on.
    void pushSettings(int phase, replyCallback callback) override;
    // "PCAP_Broadcast", "PCAP_Filename", the capture start when "Start_PCAP" is on.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    // "BD_Address" is generated on first request; "Role" and "IETF_IoT" follow the dongle.
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, ble and the device address that getParameter answers.
    std::string buildNewCommand() override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    // On a virtual interface or an Ethernet element; on a BLE dongle or the virtual BLE medium
    // only while nothing else stands there.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // Sends the "Connect" query; true whatever the reply.
    bool connect(replyCallback callback);
    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    bool stopPcap(replyCallback callback) { return capture.stop(*this, callback); }
    bool isCapturing() const { return capture.capturing; }
    int32_t getRole() const { return role; }

private:
    bool connectAtApply = false;
    std::string bdAddress;
    std::string destBdAddress;
    int32_t role = 0;   // 0 master, 1 slave
    bool ietfIoT = true;
    linkCapture capture;
};

} // namespace vq
