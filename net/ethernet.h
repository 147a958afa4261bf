#pragma once
// The Ethernet II layer on a link interface. Upward it checks and strips the 14-byte header,
// fills the packet's L2 address texts and hands the packet to the layer its EtherType names;
// downward it builds the header from the packet's protocol tag and L2 addresses, pads short
// frames and passes them to the interface. It is also the link of the lwIP interfaces that
// the ip layer makes on it, and it keeps the layer's capture file. One layer answers for one
// MAC address (its instance name) or a range of consecutive ones.
#include "core/protocol.h"
#include "link/pcapFile.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct netif;
struct pbuf;

namespace vq {

struct ipHandOverRecord;

class ethernet : public protocol {
public:
    static constexpr int headerSize = 14;
    static constexpr int minimumFrame = 60;
    static constexpr const char* broadcastText = "ff:ff:ff:ff:ff:ff";

    struct etherTypeEntry {
        const char* tag;
        uint16_t etherType;
    };
    // The protocol tags and EtherTypes, used in both directions.
    static constexpr std::array<etherTypeEntry, 5> etherTypeTable{{
        {"ip", 0x0800},
        {"arp", 0x0806},
        {"ipv6", 0x86DD},
        {"802154", 0x809A},
        {"ble", 0x8890},
    }};
    static std::optional<uint16_t> etherTypeOf(const std::string& tag);
    static const char* tagOf(uint16_t etherType);

    explicit ethernet(uint32_t range = 1);
    ~ethernet() override;

    // The instance name is the layer's MAC address; it is kept in lower case.
    void setName(const std::string& name) override;
    // The count of consecutive addresses, from Address on, that the layer answers for (at least 1).
    void setRange(uint32_t count) { range = count ? count : 1; }
    uint32_t getRange() const { return range; }
    std::string getAddress() const { return getName(); }
    bool getPadding() const { return padding; }

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string describe() override;
    // Prefix, lower layer, "ethernet" and the address, followed by "#" and the range when it
    // holds more than one address (the form "new" reads back).
    std::string getDefinition() override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override;
    bool close() override;
    int getHeaderSize() override { return headerSize; }

    // Writes the destination address into key; when it is a member of the range (Range 2 or
    // more), key becomes Address. True when Range is 2 or more.
    bool filterEther(std::string& key, const uint8_t destination[6]);
    // Member k of the range: Address as a 48-bit number plus k.
    std::array<uint8_t, 6> member(uint64_t k) const;

    // Capture: writes the packet's bytes from its read offset on when a capture runs.
    bool capture(msg& packet);
    bool writePcap(msg& packet);
    pcapFile& getCapture() { return pcap; }

    // lwIP interface callbacks; the interface's state is the ip layer above this one.
    static int8_t netifInit(struct netif* interface);
    static int8_t linkOutput(struct netif* interface, struct pbuf* chain);
    static void onNetifStatus(struct netif* interface);
    // The ethernet layer below the ip layer that owns the interface; null when there is none.
    static ethernet* ofNetif(struct netif* interface);
    // What the ip layer does when one of its interfaces changes state; the ip layer installs it.
    using netifStatusFn = void (*)(protocol* ipLayer, struct netif* interface);
    static void setNetifStatusHandler(netifStatusFn handler);

private:
    int sendHandOver(msg& packet);
    // Marks a frame for a shared medium below as this layer's own, so it never comes back here.
    void markSender(msg& frame);
    // Lets lwIP resolve the record's next hop and emit the frame, then releases the record's
    // buffer; under lwIP's core lock.
    static void emitHandOver(ipHandOverRecord& record);
    // lwIP's thread's share of a record handed over from another thread (a heap-held
    // shared pointer to it, freed here).
    static void emitOnLwipThread(void* job);

    std::array<uint8_t, 6> address{};
    uint32_t range = 1;
    std::atomic<bool> padding{true};
    std::atomic<uint32_t> nextInterfaceOffset{0};
    pcapFile pcap{pcapFile::linkEthernet};
};

} // namespace vq
