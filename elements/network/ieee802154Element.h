#pragma once
// The element of an agent IEEE 802.15.4 layer (type key "802154"): a node on a CC2531 dongle,
// on the agent's virtual 802.15.4 medium, or carried over an Ethernet element. Its extended
// address, short address, PAN and channel go into the "new" line; its frames can be captured
// into a file like the Ethernet element's.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class ieee802154Element : public networkElement {
public:
    // The defaults follow the 802.15.4 counter as it stands now: 01:02:03:04:05:06 and
    // 0x2105, each with the counter added.
    ieee802154Element(clientIf* client, const std::string& name);

    static std::string typeKey() { return "802154"; }

    // Takes the next number of the 802.15.4 counter.
    void onCreated() override;
    std::string getDisplayName() override;
    // "PCAP_Broadcast", "PCAP_Filename", the capture start when "Start_PCAP" is on.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    // "Short_Address" and "PAN_ID" in hexadecimal after "0x", else decimal, 0..0xFFFF;
    // "Logical_Channel" 0..255. A text without digits or a value out of range is refused.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, 802154, the address, short address, PAN and channel.
    std::string buildNewCommand() override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    // On a virtual interface, an Ethernet or a Wireshark element; on the CC2531 dongle or the
    // virtual 802.15.4 medium only while nothing else stands there.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    bool stopPcap(replyCallback callback) { return capture.stop(*this, callback); }
    bool isCapturing() const { return capture.capturing; }

private:
    std::string address;
    int32_t shortAddress = 0x2105;
    int32_t panId = 0x23;
    uint8_t channel = 26;
    linkCapture capture;
};

} // namespace vq
