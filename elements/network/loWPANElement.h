#pragma once
// The IPv6 adaptation elements of low-power links: loWPANElement (type key "6lowpan") stands on
// an IEEE 802.15.4 element and carries the node's 16-bit address and PAN identifier;
// loBTLEElement (type key "6lobtle") stands on a BLE element that runs the IETF IoT profile or
// on a LoRa element. An IPv6 ip element goes on either.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class loWPANElement : public networkElement {
public:
    loWPANElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "6lowpan"; }

    std::string getDisplayName() override;
    // Phase 5: "PanId" and "Address" in decimal.
    void pushSettings(int phase, replyCallback callback) override;
    // "Address" and "PanId": one hexadecimal number of at most four digits, an optional "0x"
    // before them ("34" is 0x34); anything else is refused.
    bool setParameter(const std::string& name, const std::string& value) override;
    // "Address" and "PanId" in lower-case hexadecimal without leading zeros.
    bool getParameter(const std::string& name, std::string& value) override;
    // The ip elements above run IPv6; one 6LoWPAN layer per Ethernet layer.
    bool validate(std::string& error) override;
    // Only on an 802.15.4 element that carries nothing yet.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // The text of a hexadecimal parameter as a number; false when it is none.
    static bool readHex16(const std::string& text, uint16_t& value);

private:
    uint16_t address = 0;
    uint16_t panId = 0;
};

class loBTLEElement : public networkElement {
public:
    loBTLEElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "6lobtle"; }

    std::string getDisplayName() override;
    // As the 6LoWPAN element's, with the same texts.
    bool validate(std::string& error) override;
    // On a BLE element that runs the IETF IoT profile, or on a LoRa element, while that
    // carries nothing yet.
    bool canAttach(networkElement* candidate, bool exclusive) override;
};

// The check both adaptation elements make before an apply.
bool validateLowPowerAdaptation(networkElement& element, std::string& error);

} // namespace vq
