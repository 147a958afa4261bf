#pragma once
// The adaptation layers between the ip layer's lwIP interface and a radio link whose IPv6 packets
// lwIP compresses, fragments and reassembles:
// - loWPAN ("6lowpan") on an IEEE 802.15.4 layer, with lwIP's 6LoWPAN adaptation;
// - loBTLE ("6lobtle") on a ble or lora layer, with lwIP's IPv6-over-BLE (RFC 7668) adaptation.
// The ip layer above creates the interface and calls lwipInit while doing so; afterwards these
// layers only move frames between lwIP and the layer graph.
//
// lwIP keeps the state of both adaptations once per process (short address, PAN, BLE addresses,
// compression contexts): one 6lowpan and one 6lobtle interface can run in a process at a time.
// A further lwipInit fails while the first interface is still in lwIP's list.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct netif;
struct pbuf;

namespace vq {

class loWPAN : public protocol {
public:
    loWPAN();
    ~loWPAN() override;
    // The "new" line that makes the layer again (the type word takes no argument).
    std::string getDefinition() override { return newCommandPrefix() + " " + idOf(lower) + " 6lowpan"; }

    std::string get() override;
    // "PanId" and "Address": decimal values kept as 16 bits.
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int getIndex(std::string& key, msg& packet) override;
    // A frame tagged "802154" goes to lwIP without its FCS; 2 in every case.
    int sendUp(msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;

    // Sets up lwIP's 6LoWPAN interface on the record the ip layer is adding; false when lwIP
    // refuses it or another 6LoWPAN interface runs in the process.
    bool lwipInit(struct netif* interface);
    // lwIP's link output of the interface.
    static int8_t linkOutput(struct netif* interface, struct pbuf* buffer);

    uint16_t getAddress() const { return address.load(); }
    uint16_t getPanId() const { return panId.load(); }
    // Received frames not handed to lwIP (too short, no interface, local echoes).
    uint32_t getDropped() const { return dropped.load(); }

private:
    std::atomic<uint16_t> address{0};
    std::atomic<uint16_t> panId{0};
    std::atomic<struct netif*> interface{nullptr};   // the one lwipInit set up
    std::atomic<uint32_t> dropped{0};
};

class loBTLE : public protocol {
public:
    loBTLE();
    ~loBTLE() override;
    // The "new" line that makes the layer again (the type word takes no argument).
    std::string getDefinition() override { return newCommandPrefix() + " " + idOf(lower) + " 6lobtle"; }

    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int getIndex(std::string& key, msg& packet) override;
    // A frame tagged "ble" or "lora" goes to lwIP whole; 2 in every case.
    int sendUp(msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;

    // Sets up lwIP's IPv6-over-BLE interface, with the ble layer's own and destination addresses;
    // false when lwIP refuses it or another such interface runs in the process.
    bool lwipInit(struct netif* interface);
    static int8_t linkOutput(struct netif* interface, struct pbuf* buffer);

    uint32_t getDropped() const { return dropped.load(); }

private:
    std::atomic<struct netif*> interface{nullptr};
    std::atomic<uint32_t> dropped{0};
};

// The lwIP buffer of a received frame: the bytes, the owner, and zero bytes behind them that lwIP's
// header parsers may read before they compare a header with the length (the length stays exact).
struct pbuf* adaptationBuffer(const uint8_t* bytes, int length, protocol* owner);

// The header length of an IEEE 802.15.4 data frame as lwIP's 6LoWPAN input reads it; -1 for a
// frame it cannot take (too short, or an addressing mode other than short or extended).
int ieee802154HeaderLength(const uint8_t* frame, int length);

} // namespace vq
