// The Ethernet II layer.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/ethernet.h"

#include "net/ipHandOverRecord.h"
#include "link/lowLevelIf.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"

#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vq {

namespace {

std::atomic<ethernet::netifStatusFn> netifStatusHandler{nullptr};

uint64_t toNumber(const uint8_t mac[6])
{
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | mac[i];
    return v;
}

std::string macText(const uint8_t mac[6])
{
    std::string text;
    macToText(mac, text, true, false);
    return text;
}

bool isBroadcast(const uint8_t mac[6])
{
    return (mac[0] & mac[1] & mac[2] & mac[3] & mac[4] & mac[5]) == 0xff;
}

// An IPv4 or IPv6 datagram behind the header (ARP and the rest are the link's own).
bool carriesDatagram(const msg& frame)
{
    if (frame.getLength(0) < ethernet::headerSize) return false;
    const uint8_t* bytes = frame.getData(0);
    const uint16_t etherType = uint16_t(bytes[12] << 8 | bytes[13]);
    return etherType == 0x0800 || etherType == 0x86DD;
}

} // namespace

std::optional<uint16_t> ethernet::etherTypeOf(const std::string& tag)
{
    for (const auto& entry : etherTypeTable)
        if (tag == entry.tag) return entry.etherType;
    return std::nullopt;
}

const char* ethernet::tagOf(uint16_t etherType)
{
    for (const auto& entry : etherTypeTable)
        if (entry.etherType == etherType) return entry.tag;
    return nullptr;
}

ethernet::ethernet(uint32_t count) : protocol("ethernet")
{
    setRange(count);
}

ethernet::~ethernet() = default;

void ethernet::setName(const std::string& newName)
{
    std::string lower = newName;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    protocol::setName(lower);
    address = {};
    textToMac(lower.c_str(), address.data(), false);
}

std::array<uint8_t, 6> ethernet::member(uint64_t k) const
{
    uint64_t v = toNumber(address.data()) + k;
    std::array<uint8_t, 6> out{};
    for (int i = 5; i >= 0; --i) {
        out[size_t(i)] = uint8_t(v & 0xff);
        v >>= 8;
    }
    return out;
}

bool ethernet::filterEther(std::string& key, const uint8_t destination[6])
{
    macToText(destination, key, true, false);
    if (range < 2) return false;
    // Member k equals the destination exactly when the destination lies k above Address
    // (with carry across all six bytes); no walk over the range is needed.
    uint64_t offset = (toNumber(destination) - toNumber(address.data())) & 0xffffffffffffull;
    if (offset < range) {
        log(7, "%s: dest ether is %s, local ether is %s", "ethernet::filterEther", key.c_str(),
            getName().c_str());
        key = getName();
    }
    return true;
}

bool ethernet::addressToString(std::span<const uint8_t> bytes, std::string& text)
{
    if (bytes.size() < 6) return false;
    return macToText(bytes.data(), text, true, false);
}

bool ethernet::stringToAddress(const std::string& text, std::span<uint8_t> bytes)
{
    if (bytes.size() < 6 || !isValidMacText(text.c_str(), 6)) return false;
    return textToMac(text.c_str(), bytes.data(), false);
}

// ---- packets ------------------------------------------------------------------------

int ethernet::sendUp(msg& packet)
{
    // A frame shorter than its header is not read at all.
    if (packet.getLength(-1) < headerSize || !packet.getData(-1)) {
        log(8, "%s: frame of %d bytes is shorter than the header", "ethernet::sendUp",
            packet.getLength(-1));
        return 0;
    }
    const uint8_t* frame = packet.getData(-1);
    const bool broadcast = isBroadcast(frame);
    bool marked = !broadcast || pcap.getBroadcast();
    packet.setL2Destination(macText(frame));
    packet.setL2Source(macText(frame + 6));

    // Only the layer's own broadcast, seen again under a 6LoWPAN stack, is dropped: the walk
    // over the layers above is made only for such a frame.
    if (broadcast && std::memcmp(frame + 6, address.data(), 6) == 0 && packet.getL2Source() == getName()) {
        std::vector<protocol*> lowpan;
        collectUpper("6lowpan", lowpan, true);
        if (!lowpan.empty()) {
            log(8, "%s: %s frame to myself, drop it.", "ethernet::sendUp", getName().c_str());
            return 2;
        }
    }

    if (marked) capture(packet);

    const char* tag = tagOf(uint16_t((frame[12] << 8) | frame[13]));
    if (!tag) {
        log(8, "%s: only IP supported", "ethernet::sendUp");
        return 0;
    }
    packet.setProtocol(tag);
    event("%s %d\n", "dataup", packet.getLength(-1));
    packet.setReadOffset(packet.getReadOffset() + headerSize);
    return 1;
}

int ethernet::getIndex(std::string& key, msg& packet)
{
    // Nothing is keyed on a frame too short to hold an Ethernet header.
    if (!packet.getData(-1) || packet.getLength(-1) < headerSize) return 0;
    const uint8_t* destination = packet.getData(-1);
    filterEther(key, destination);
    if (isBroadcast(destination) || (destination[0] == 0x33 && destination[1] == 0x33)) {
        log(8, "%s: %s broadcast detected", "ethernet::getIndex", getName().c_str());
        return 2;
    }
    if (destination[0] == 0x01 && destination[1] == 0x00 && destination[2] == 0x5e) key = getName();
    return protocol::getIndex(key, packet);
}

int ethernet::sendHandOver(msg& packet)
{
    std::shared_ptr<ipHandOverRecord> record = packet.getHandOver();
    packet.setHandOver(nullptr);
    // lwIP resolves the next hop and emits the frame only under its core lock. A record sent
    // down under it (by lwIP's thread, or by a layer above that sends through lwIP) is emitted
    // at once. One that a layer between released later on a thread of its own (a delay queue's
    // timer) goes to lwIP's thread: this thread may hold locks of the layers it came through,
    // which lwIP's thread takes after the core lock when it sends through them.
    if (vq_lwip_core_held()) {
        emitHandOver(*record);
        return 0;
    }
    auto* job = new (std::nothrow) std::shared_ptr<ipHandOverRecord>(std::move(record));
    if (!job) return 0;
    // Never waits for room: a full queue of lwIP's thread drops the datagram, as a link would.
    if (tcpip_try_callback(&ethernet::emitOnLwipThread, job) != ERR_OK) {
        log(7, "%s: lwIP's queue is full, datagram dropped", "ethernet::sendHandOver");
        delete job;
    }
    return 0;
}

void ethernet::emitHandOver(ipHandOverRecord& record)
{
    record.result = ERR_IF;
    if (record.netif && record.buffer()) {
        if (record.ipv6)
            record.result = ethip6_output(record.netif, record.buffer(), &record.nextHop6);
        else
            record.result = etharp_output(record.netif, record.buffer(), &record.nextHop4);
    }
    record.release();
}

void ethernet::emitOnLwipThread(void* job)
{
    std::unique_ptr<std::shared_ptr<ipHandOverRecord>> held(static_cast<std::shared_ptr<ipHandOverRecord>*>(job));
    ipHandOverRecord& record = **held;
    // The interface may have gone while the record waited: only one still in lwIP's list is
    // used (its memory lives as long as it is listed).
    struct netif* each;
    NETIF_FOREACH(each)
    {
        if (each == record.netif) {
            emitHandOver(record);
            return;
        }
    }
}

void ethernet::markSender(msg& frame)
{
    // A shared medium hands the frame to every layer on it but its sender.
    if (auto* medium = dynamic_cast<lowLevelIf*>(lower); medium && medium->isVirtualMedium()) frame.setOrigin(this);
}

int ethernet::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    if (packet->getHandOver()) return sendHandOver(*packet);

    if (!packet->insertBytes(0, headerSize)) return 0;
    uint8_t* frame = packet->getData(-1);

    stringToAddress(packet->getL2Destination(), std::span<uint8_t>(frame, 6));

    if (packet->getL2Source() == getName()) {
        // The layer's own address: its bytes are at hand.
        std::memcpy(frame + 6, address.data(), 6);
    } else {
        uint8_t source[6];
        std::string key;
        if (!stringToAddress(packet->getL2Source(), source) ||
            (filterEther(key, source), key != getName()))
            packet->setL2Source(getName());
        stringToAddress(packet->getL2Source(), std::span<uint8_t>(frame + 6, 6));
    }

    uint16_t etherType = etherTypeOf(packet->getProtocol()).value_or(0);
    frame[12] = uint8_t(etherType >> 8);
    frame[13] = uint8_t(etherType & 0xff);

    if (packet->getBlankMacs()) std::memset(frame, 0, 12);

    int length = packet->getLength(-1);
    if (padding && length < minimumFrame) packet->insertBytes(length, minimumFrame - length);

    capture(*packet);
    event("%s %d\n", "datadown", packet->getLength(-1));
    if (!lower) return 0;
    markSender(*packet);
    return lower->down(this, std::move(packet));
}

// ---- capture --------------------------------------------------------------------------

bool ethernet::capture(msg& packet)
{
    return writePcap(packet);
}

bool ethernet::writePcap(msg& packet)
{
    const uint8_t* bytes = packet.getData(-1);
    int length = packet.getLength(-1);
    if (!bytes || length < 0) length = 0;
    return pcap.write(std::span<const uint8_t>(bytes, size_t(length)));
}

// ---- commands and parameters ----------------------------------------------------------

bool ethernet::query(const std::vector<std::string>& words, std::string& result)
{
    if (!words.empty()) {
        if (words[0] == "Start_PCAP" && pcap.start()) {
            result = "started";
            return true;
        }
        if (words[0] == "Stop_PCAP" && pcap.stop()) {
            result = "stopped";
            return true;
        }
    }
    return protocol::query(words, result);
}

std::string ethernet::get()
{
    std::string out = protocol::get();
    if (!out.empty()) out += "\n";
    const std::string id = getId();
    out += pcap.listParameters(id);
    out += "\nread " + id + " Range " + std::to_string(range);
    out += "\nset " + id + " Padding " + (padding ? "1" : "0");
    out += "\nread " + id + " Address " + getName();
    return out;
}

bool ethernet::set(const std::string& key, const std::string& value)
{
    if (pcap.setParameter(key, value)) return true;
    if (key == "Padding") {
        padding = std::atoi(value.c_str()) != 0;
        return true;
    }
    return protocol::set(key, value);
}

std::string ethernet::describe()
{
    std::string text = protocol::describe();
    std::string name = pcap.getFilename();
    if (!name.empty()) text += "(" + name + "/" + (pcap.getBroadcast() ? "1" : "0") + ")";
    return text;
}

std::string ethernet::getDefinition()
{
    std::string word = getName();
    if (range != 1) word += "#" + std::to_string(range);
    return newCommandPrefix() + " " + idOf(lower) + " ethernet " + commandWord(word);
}

bool ethernet::init()
{
    nextInterfaceOffset = 0;
    return protocol::init();
}

bool ethernet::close()
{
    pcap.stop();
    return true;
}

// ---- lwIP interfaces ----------------------------------------------------------------

void ethernet::setNetifStatusHandler(netifStatusFn handler)
{
    netifStatusHandler = handler;
}

ethernet* ethernet::ofNetif(struct netif* interface)
{
    if (!interface || !interface->state) return nullptr;
    protocol* owner = static_cast<protocol*>(interface->state);
    return dynamic_cast<ethernet*>(owner->findLower("ethernet"));
}

int8_t ethernet::netifInit(struct netif* interface)
{
    ethernet* self = ofNetif(interface);
    if (!self) return ERR_IF;
    interface->name[0] = '0';
    interface->name[1] = '0';
    interface->output = nullptr;
#if LWIP_IPV6
    interface->output_ip6 = nullptr;
#endif
    interface->linkoutput = &ethernet::linkOutput;
#if LWIP_NETIF_STATUS_CALLBACK
    interface->status_callback = &ethernet::onNetifStatus;
#endif
#if LWIP_NETIF_LINK_CALLBACK
    interface->link_callback = nullptr;
#endif
#if LWIP_NETIF_REMOVE_CALLBACK
    interface->remove_callback = nullptr;
#endif
    interface->mtu = 1500;
    interface->hwaddr_len = 6;
    // Successive interfaces get successive members of the range: the offset is added to the
    // last four bytes of Address.
    uint32_t offset = self->nextInterfaceOffset.load();
    uint32_t next = offset + 1 >= self->range ? 0 : offset + 1;
    while (!self->nextInterfaceOffset.compare_exchange_weak(offset, next))
        next = offset + 1 >= self->range ? 0 : offset + 1;
    const auto& mac = self->address;
    uint32_t low = (uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5]) + offset;
    interface->hwaddr[0] = mac[0];
    interface->hwaddr[1] = mac[1];
    interface->hwaddr[2] = uint8_t(low >> 24);
    interface->hwaddr[3] = uint8_t(low >> 16);
    interface->hwaddr[4] = uint8_t(low >> 8);
    interface->hwaddr[5] = uint8_t(low);
    interface->flags = NETIF_FLAG_UP;
    return ERR_OK;
}

int8_t ethernet::linkOutput(struct netif* interface, struct pbuf* chain)
{
    ethernet* self = ofNetif(interface);
    if (!self || !chain) return ERR_OK;
    auto packet = std::make_unique<msg>();
    // The chain goes straight into the packet (at most 65535 bytes: within its buffer).
    packet->setData(nullptr, chain->tot_len);
    if (chain->tot_len > 0) pbuf_copy_partial(chain, packet->getData(0), chain->tot_len, 0);
    if (chain->tot_len >= 6) {
        bool broadcast = isBroadcast(packet->getData(0));
        if (!broadcast || self->pcap.getBroadcast()) self->capture(*packet);
    }
    // A frame the link below could not send is reported to lwIP (and so to its sender).
    if (!self->lower) return ERR_IF;
    // The frame skips protocol::down: the layer books what it sends here.
    self->countDown(*packet);
    self->markSender(*packet);
    const bool datagram = carriesDatagram(*packet);
    {
        // lwIP's own thread leaves its frames in the interface's send queue: every connection
        // of the process waits while that thread waits for a transmission.
        lowLevelIf::queuedSends queued(vq_lwip_on_tcpip_thread() != 0);
        if (!self->lower->sendDown(std::move(packet))) return ERR_IF;
    }
    // The datagram in it is what the interface's owner (the ip layer) sent: booked there once it
    // has left, whether lwIP emitted it at once or after resolving the next hop. The hand-over
    // that brought it here carried no datagram and booked nothing.
    if (datagram) {
        // One packet per thread carries these bookings: counting reads only its bytes.
        thread_local msg sent;
        const int length = chain->tot_len - headerSize;
        sent.setData(nullptr, length);
        pbuf_copy_partial(chain, sent.getData(0), u16_t(length), headerSize);
        static_cast<protocol*>(interface->state)->countDown(sent);
    }
    return ERR_OK;
}

void ethernet::onNetifStatus(struct netif* interface)
{
    ethernet* self = ofNetif(interface);
    netifStatusFn handler = netifStatusHandler.load();
    if (!self || !handler) return;
    // Of the ip layers above, only the one that owns the interface acts on its status, and the
    // interface names its owner. This runs under lwIP's core lock: walking the layers above
    // would take this layer's upper lock, which a receive thread may hold while it waits for
    // that same ip layer, so the owner is asked directly.
    protocol* owner = static_cast<protocol*>(interface->state);
    if (owner->baseObject::getName() == "ip") handler(owner, interface);
}

} // namespace vq
