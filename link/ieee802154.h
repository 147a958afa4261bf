#pragma once
// The IEEE 802.15.4 MAC layer (type "802154"), on a CC2531 dongle interface, on the virtual
// IEEE 802.15.4 medium or on an ethernet layer (frames behind EtherType 0x809A). It passes whole
// MAC frames: the 6LoWPAN layer above (through lwIP) builds and parses the MAC header; this layer
// only reads the destination of received frames to decide whether a frame is for this node,
// reports frames as events and records them in a capture file (link type 195, with the FCS).
//
// The node's extended address comes from the instance name: six bytes m0..m5 as text give, in
// frame byte order, m5 m4 m3 FF FF m2 m1 m0; eight bytes a0..a7 are the address itself, written
// most significant byte first (a7 .. a0 in the frame).
#include "core/protocol.h"
#include "core/util/textConversion.h"
#include "link/pcapFile.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct netif;

namespace vq {

class ieee802154 : public protocol {
public:
    static constexpr const char* donglePhyName = "CC2531+IEEE802-15-4";
    static constexpr int mtu = 127;

    ieee802154();
    ~ieee802154() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    // "dataup"; tags a frame from the dongle "802154"; capture; 1.
    int sendUp(msg& packet) override;
    // The receive filter: 1 with the instance name as key for a frame to this node (its short or
    // extended address, or broadcast), 0 otherwise (also for a frame too short for its address).
    int getIndex(std::string& key, msg& packet) override;
    // Tags the frame "802154", names this layer its origin, "datadown", capture, down.
    int sendDown(std::unique_ptr<msg> packet) override;
    // Over the dongle: its addresses, PAN and channel.
    bool init() override;
    // The "new" line that makes the layer again: its address and its three radio values.
    std::string getDefinition() override
    {
        return newCommandPrefix() + " " + idOf(lower) + " 802154 " + commandWord(getName()) + " " +
               std::to_string(shortAddress) + " " + std::to_string(panId) + " " + std::to_string(channel);
    }

    // The radio values of the agent's "new" line; "set" does not change them.
    void setRadio(uint16_t shortAddress, uint16_t panId, uint8_t channel);
    uint16_t getShortAddress() const { return shortAddress; }
    uint16_t getPanId() const { return panId; }
    uint8_t getChannel() const { return channel; }
    // The six bytes of the instance name; none when it does not read as six hex groups.
    std::optional<std::array<uint8_t, 6>> macAddress();
    // The extended address in frame byte order (m5 m4 m3 FF FF m2 m1 m0, or a7 .. a0 of an
    // eight-byte name); none when the name is neither.
    std::optional<std::array<uint8_t, 8>> extendedAddress();
    // The same in lwIP's order for its 6LoWPAN interface (m0 m1 m2 FF FF m3 m4 m5, or a0 .. a7).
    std::optional<std::array<uint8_t, 8>> extendedAddressMsbFirst();

    // Fills the lwIP interface the 6LoWPAN layer is starting: link output to the layer below,
    // status callback to the ip layers above, MTU 127, the hardware address (six bytes of the
    // instance name when it has six, unless an ethernet layer is below), up. (Built with the IP
    // layers.)
    void initNetif(struct netif* interface);

    // Writes a capture record when a capture runs (local echoes are never recorded).
    bool capture(msg& packet);
    pcapFile& getCapture() { return pcap; }

private:
    pcapFile pcap{pcapFile::linkIeee802154};
    uint16_t shortAddress = 0;
    uint16_t panId = 0;
    uint8_t channel = 0;
};

} // namespace vq
