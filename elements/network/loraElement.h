#pragma once
// The element of an agent LoRa layer (type key "lora"): a node on an RYLR896 module or on the
// agent's virtual LoRa medium. Its radio settings go into the "new" line; the destination
// address is a run-time setting. Its frames can be captured into a file.
#include "elements/network/linkCapture.h"
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class loraElement : public networkElement {
public:
    // The address defaults to 10 plus the LoRa counter as it stands now.
    loraElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "lora"; }

    // Takes the next number of the LoRa counter.
    void onCreated() override;
    std::string getDisplayName() override;
    // Phase 5: "Dest_Address".
    void pushSettings(int phase, replyCallback callback) override;
    // "PCAP_Broadcast", "PCAP_Filename", the capture start when "Start_PCAP" is on.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    // Decimal numbers that fit their member (addresses 16 bits, the rest 8 bits, Bandwidth and
    // ISM_Band an index of their choices); anything else is refused.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent, lora, address, network id, spreading factor, coding
    // rate, preamble, bandwidth and band.
    std::string buildNewCommand() override;
    // Fetches the capture file, then the common stop.
    bool stop(replyCallback callback) override;
    // Only on the RYLR896 module or the virtual LoRa medium, and only while nothing else
    // stands there.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool startPcap(replyCallback callback) { return capture.start(*this, callback); }
    bool stopPcap(replyCallback callback) { return capture.stop(*this, callback); }
    bool isCapturing() const { return capture.capturing; }

private:
    uint8_t networkId = 6;
    uint16_t address = 10;
    uint16_t destAddress = 0;
    uint8_t spreadingFactor = 12;
    uint8_t codingRate = 1;
    uint8_t preamble = 4;
    uint8_t bandwidth = 7;   // "125 KHz"
    uint8_t band = 1;        // "915 MHz"
    linkCapture capture;
};

} // namespace vq
