// The 6LoWPAN and IPv6-over-BLE adaptation layers, and the lwIP side of the IEEE 802.15.4 layer.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/loWPAN.h"

#include "core/util/addressText.h"
#include "link/ble.h"
#include "link/ieee802154.h"
#include "link/lowLevelDongleIf.h"
#include "net/ip.h"

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "netif/lowpan6.h"
#include "netif/lowpan6_ble.h"
#include "netif/lowpan6_common.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vq {

namespace {

// Zero bytes behind a received frame: lwIP's 6LoWPAN and IPHC parsers read a header before they
// compare its length with the frame's.
constexpr int parserSlack = 64;

// The interfaces that hold lwIP's process-wide adaptation state; read and written under lwIP's
// core lock (lwipInit runs inside netif_add, the inputs on lwIP's thread).
struct netif* lowpanInterface = nullptr;
struct netif* bleInterface = nullptr;
bool reassemblyTimerRunning = false;

bool listed(struct netif* interface) {
    if (!interface) return false;
    struct netif* each;
    NETIF_FOREACH(each) {
        if (each == interface) return true;
    }
    return false;
}

// lwIP does not run its 6LoWPAN reassembly timer by itself: incomplete datagrams would stay.
void reassemblyTimer(void*) {
    lowpan6_tmr();
    sys_timeout(LOWPAN6_TMR_INTERVAL, &reassemblyTimer, nullptr);
}

// lwIP's 6LoWPAN reassembly loses buffers or frees them twice on some fragments:
// - a first fragment whose compressed header it cannot expand is freed, and then freed again;
// - a first fragment that carries neither an IPv6 header nor a compressed one is kept nowhere;
// - a following fragment for a place before the first one it holds is put in front of the list
//   without the others, which are then lost.
// Such fragments are dropped before lwIP sees them. Whether a compressed header can be expanded
// does not depend on the compression contexts' contents, so a copy is expanded first. The places
// are followed per datagram (sender, tag, size) as lwIP's reassembly keeps them; lwIP gives up a
// datagram after one to two seconds, the record here goes after five.
struct datagramKey {
    std::array<uint8_t, 8> sender{};
    uint8_t senderLength = 0;
    uint16_t tag = 0;
    uint16_t size = 0;
    bool sameSender(const datagramKey& o) const { return senderLength == o.senderLength && sender == o.sender; }
    bool operator==(const datagramKey& o) const { return sameSender(o) && tag == o.tag && size == o.size; }
};
struct datagramRecord {
    datagramKey key;
    uint16_t lowestFollowing = 0xFFFF;   // none yet
    uint32_t since = 0;
};
// lwIP's thread only; never destroyed, since that thread runs until the process is gone.
std::vector<datagramRecord>& datagrams = *new std::vector<datagramRecord>;
constexpr uint32_t datagramRecordMs = 5000;
constexpr size_t maxDatagramRecords = 64;

bool expandable(const uint8_t* frame, const uint8_t* compressed, int length, u16_t datagramSize) {
    struct lowpan6_link_addr source{}, destination{};
    destination.addr_len = ((frame[1] >> 2) & 3) == 3 ? 8 : 2;
    source.addr_len = ((frame[1] >> 6) & 3) == 3 ? 8 : 2;
    struct pbuf* copy = adaptationBuffer(compressed, length, nullptr);
    if (!copy) return false;
    ip6_addr_t contexts[LWIP_6LOWPAN_NUM_CONTEXTS]{};
    struct pbuf* expanded = lowpan6_decompress(copy, datagramSize, contexts, &source, &destination);
    if (!expanded) return false;   // the copy went with the failure
    pbuf_free(expanded);
    return true;
}

bool reassemblySafe(struct pbuf* buffer) {
    const auto* frame = static_cast<const uint8_t*>(buffer->payload);
    const int length = buffer->len;
    const int header = ieee802154HeaderLength(frame, length);
    if (header < 0 || length - header < 1) return true;
    const uint8_t* fragment = frame + header;
    const bool first = (fragment[0] & 0xf8) == 0xc0, following = (fragment[0] & 0xf8) == 0xe0;
    if (!first && !following) return true;

    datagramKey key;
    key.senderLength = ((frame[1] >> 6) & 3) == 3 ? 8 : 2;
    std::memcpy(key.sender.data(), frame + header - key.senderLength, key.senderLength);
    key.size = uint16_t((fragment[0] & 0x07) << 8 | fragment[1]);
    key.tag = uint16_t(fragment[2] << 8 | fragment[3]);
    const uint32_t now = sys_now();
    datagrams.erase(std::remove_if(datagrams.begin(), datagrams.end(),
                                   [&](const datagramRecord& r) { return now - r.since > datagramRecordMs; }),
                    datagrams.end());
    auto known = std::find_if(datagrams.begin(), datagrams.end(), [&](const datagramRecord& r) { return r.key == key; });

    if (first) {
        const uint8_t dispatch = fragment[4];
        if (dispatch != 0x41 && (dispatch & 0xe0) != 0x60) return false;
        if ((dispatch & 0xe0) == 0x60 && !expandable(frame, fragment + 4, length - header - 4, key.size)) return false;
        if (known != datagrams.end()) return true;   // a repeat: lwIP keeps the datagram it has
        // lwIP gives up every other datagram of the sender and starts this one.
        datagrams.erase(std::remove_if(datagrams.begin(), datagrams.end(),
                                       [&](const datagramRecord& r) { return r.key.sameSender(key); }),
                        datagrams.end());
        if (datagrams.size() >= maxDatagramRecords) datagrams.erase(datagrams.begin());
        datagrams.push_back({key, 0xFFFF, now});
        return true;
    }
    if (length - header < 5) return true;
    if (known == datagrams.end()) return true;   // lwIP has no such datagram and drops the fragment
    const uint16_t offset = uint16_t(fragment[4] << 3);
    if (known->lowestFollowing != 0xFFFF && offset < known->lowestFollowing) return false;
    known->lowestFollowing = std::min(known->lowestFollowing, offset);
    return true;
}

err_t lowpanInputOnLwipThread(struct pbuf* buffer, struct netif* interface) {
    // The interface may have gone (or been replaced) since the frame was queued.
    if (interface != lowpanInterface || !listed(interface) || !reassemblySafe(buffer)) {
        pbuf_free(buffer);
        return ERR_OK;
    }
    return lowpan6_input(buffer, interface);
}

err_t bleInputOnLwipThread(struct pbuf* buffer, struct netif* interface) {
    if (interface != bleInterface || !listed(interface)) {
        pbuf_free(buffer);
        return ERR_OK;
    }
    return rfc7668_input(buffer, interface);
}

// A new packet with the bytes of the whole buffer chain.
std::unique_ptr<msg> packetOf(struct pbuf* buffer) {
    auto packet = std::make_unique<msg>();
    if (!buffer->next) {
        packet->setData(buffer->payload, buffer->len);
    } else {
        std::vector<uint8_t> bytes(buffer->tot_len);
        pbuf_copy_partial(buffer, bytes.data(), buffer->tot_len, 0);
        packet->setData(bytes.data(), int(bytes.size()));
    }
    return packet;
}

// Frames that the adaptation layers handed to the link below for the datagram lwIP is sending on
// this thread. lwIP may send a datagram of its own (a neighbour solicitation) while it sends
// another: each datagram counts only its own frames.
thread_local int framesOfDatagram = 0;

// The interfaces' IPv6 output: lwIP's adaptation compresses and fragments the datagram, and the
// ip layer that owns the interface books it once frames of it have left. A datagram that waits
// for its neighbour's address is not booked then: lwIP sends it through here again once the
// address is known. The adaptation takes the compressed headers off the buffer, so the datagram
// is copied before.
using adaptationOutputFn = err_t (*)(struct netif*, struct pbuf*, const ip6_addr_t*);
err_t sendDatagram(adaptationOutputFn adaptation, struct netif* nif, struct pbuf* datagram, const ip6_addr_t* nextHop) {
    ip* owner = ip::getNetifLayer(nif);
    std::unique_ptr<msg> booked = owner && datagram ? packetOf(datagram) : nullptr;
    const int outer = std::exchange(framesOfDatagram, 0);
    const err_t result = adaptation(nif, datagram, nextHop);
    const bool left = framesOfDatagram > 0;
    framesOfDatagram = outer;
    if (left && booked) owner->countDown(*booked);
    return result;
}

err_t lowpanOutput(struct netif* nif, struct pbuf* datagram, const ip6_addr_t* nextHop) {
    return sendDatagram(&lowpan6_output, nif, datagram, nextHop);
}

err_t bleOutput(struct netif* nif, struct pbuf* datagram, const ip6_addr_t* nextHop) {
    return sendDatagram(&rfc7668_output, nif, datagram, nextHop);
}

bool firstIpAbove(protocol& layer) {
    std::vector<protocol*> ipLayers;
    layer.collectUpper("ip", ipLayers, true);
    return !ipLayers.empty();
}

// ---- the IEEE 802.15.4 layer's interface hooks ----

ieee802154* radioOf(struct netif* interface) {
    ip* owner = ip::getNetifLayer(interface);
    return owner ? dynamic_cast<ieee802154*>(owner->findLower("802154")) : nullptr;
}

err_t radioLinkOutput(struct netif* interface, struct pbuf* buffer) {
    ieee802154* radio = radioOf(interface);
    if (!radio || !buffer) return ERR_OK;
    if (protocol* below = radio->getLower()) below->sendDown(packetOf(buffer));
    return ERR_OK;
}

void radioStatus(struct netif* interface) {
    // Only the ip layer that owns the interface acts on its status, and the interface names it.
    // This runs under lwIP's core lock: walking the layers above would take their locks, which a
    // receive thread may hold, so the owner is asked directly.
    if (ip* owner = ip::getNetifLayer(interface)) owner->onNetifStatus(interface);
}

void radioLinkChange(struct netif*) {}

} // namespace

struct pbuf* adaptationBuffer(const uint8_t* bytes, int length, protocol* owner) {
    if (!bytes || length <= 0 || length + parserSlack > 0xffff) return nullptr;
    struct pbuf* buffer = pbuf_alloc(PBUF_TRANSPORT, u16_t(length + parserSlack), PBUF_RAM);
    if (!buffer) return nullptr;
    std::memset(buffer->payload, 0, size_t(length + parserSlack));
    buffer->len = buffer->tot_len = u16_t(length);
    std::memcpy(buffer->payload, bytes, size_t(length));
    buffer->vq_owner = owner;
    return buffer;
}

int ieee802154HeaderLength(const uint8_t* frame, int length) {
    if (!frame || length < 2) return -1;
    const uint8_t b0 = frame[0], b1 = frame[1];
    int position = 2;
    if (b1 & 1) {
        // A suppressed sequence number is valid only from frame version 2 on.
        if (((b1 >> 4) & 3) <= 1) return -1;
    } else {
        ++position;
    }
    position += 2;   // destination PAN
    switch ((b1 >> 2) & 3) {
    case 3: position += 8; break;
    case 2: position += 2; break;
    default: return -1;
    }
    if (!(b0 & 0x40)) position += 2;   // source PAN, without PAN ID compression
    switch ((b1 >> 6) & 3) {
    case 3: position += 8; break;
    case 2: position += 2; break;
    default: return -1;
    }
    return position <= length ? position : -1;
}

namespace {

// An Ethernet frame carries at least 46 bytes: a shorter 802.15.4 frame comes with zero bytes
// after its FCS. Its length is then the shortest one that takes in every byte that is not zero
// and whose FCS holds (every longer one holds as well: zero bytes after a frame and its FCS
// leave the CRC at 0).
int withoutEthernetPadding(const uint8_t* bytes, int length) {
    constexpr int ethernetMinimumPayload = 46;
    if (length != ethernetMinimumPayload) return length;
    int used = length;
    while (used > 0 && bytes[used - 1] == 0) --used;
    for (int candidate = std::max(used, 3); candidate < length; ++candidate) {
        const uint16_t fcs = lowLevelCC2531If::fcs16(bytes, size_t(candidate - 2));
        if (bytes[candidate - 2] == uint8_t(fcs) && bytes[candidate - 1] == uint8_t(fcs >> 8)) return candidate;
    }
    return length;
}

} // namespace

// ---- ieee802154 (lwIP side) --------------------------------------------------------------------

void ieee802154::initNetif(struct netif* interface) {
    if (!interface) return;
    interface->output = nullptr;
    interface->linkoutput = &radioLinkOutput;
    interface->status_callback = &radioStatus;
    interface->link_callback = &radioLinkChange;
    interface->remove_callback = &radioLinkChange;
    interface->mtu = mtu;
    interface->hwaddr_len = 6;
    if (!findLower("ethernet")) {
        if (auto mac = macAddress()) std::memcpy(interface->hwaddr, mac->data(), 6);
    }
    interface->flags = NETIF_FLAG_UP;
}

// ---- loWPAN -----------------------------------------------------------------------------------------

loWPAN::loWPAN() : protocol("6lowpan") {}

loWPAN::~loWPAN() = default;

bool loWPAN::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool loWPAN::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string loWPAN::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    text += "set " + id + " Address " + std::to_string(address.load()) + "\n";
    text += "set " + id + " PanId " + std::to_string(panId.load()) + "\n";
    return text;
}

bool loWPAN::set(const std::string& key, const std::string& value) {
    if (key == "PanId" || key == "Address") {
        const uint16_t number = uint16_t(std::strtoul(value.c_str(), nullptr, 10));
        (key == "PanId" ? panId : address) = number;
        return true;
    }
    return protocol::set(key, value);
}

int loWPAN::getIndex(std::string& key, msg&) {
    key = "6lowpan";
    return 1;
}

int loWPAN::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("6lowpan");
    event("%s %d\n", "datadown", packet->getLength(-1));
    return lower ? lower->down(this, std::move(packet)) : 0;
}

int loWPAN::sendUp(msg& packet) {
    if (packet.getProtocol() != "802154") return 2;
    // A frame this node sent, passed back up by its dongle: lwIP would take its own neighbour
    // probes for another node's.
    if (packet.getNoCapture()) return 2;
    const uint8_t* bytes = packet.getData(-1);
    int whole = packet.getLength(-1);
    if (bytes && findLower("ethernet")) whole = withoutEthernetPadding(bytes, whole);
    const int length = whole - 2;   // without the FCS
    const int header = ieee802154HeaderLength(bytes, length);
    struct netif* target = interface.load();
    bool usable = header >= 0 && length - header >= 1;
    if (usable) {
        // lwIP takes fragment headers as present: they must be.
        const uint8_t dispatch = bytes[header];
        const int rest = length - header;
        if ((dispatch & 0xf8) == 0xc0) usable = rest >= 5;
        else if ((dispatch & 0xf8) == 0xe0) usable = rest >= 6;
    }
    if (!usable || !target || !firstIpAbove(*this)) {
        ++dropped;
        return 2;
    }
    // lwIP's 6LoWPAN input refuses a short source address (it compares the source addressing mode
    // with the destination's constant). Such a frame reaches it with the source written as the
    // extended address from which lwIP derives the same interface identifier, 02 00 00 FF FE 00
    // and the short address (in frame order: low byte first).
    std::vector<uint8_t> frame(bytes, bytes + length);
    if (((frame[1] >> 6) & 3) == 2) {
        const size_t at = size_t(header) - 2;
        const uint8_t low = frame[at], high = frame[at + 1];
        const uint8_t extended[8] = {low, high, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x02};
        frame.erase(frame.begin() + long(at), frame.begin() + long(at + 2));
        frame.insert(frame.begin() + long(at), extended, extended + 8);
        frame[1] |= 0xC0;
    }
    struct pbuf* buffer = adaptationBuffer(frame.data(), int(frame.size()), this);
    if (!buffer) {
        ++dropped;
        return 2;
    }
    event("%s %d\n", "dataup", packet.getLength(-1));
    if (tcpip_inpkt(buffer, target, &lowpanInputOnLwipThread) != ERR_OK) pbuf_free(buffer);
    return 2;
}

bool loWPAN::lwipInit(struct netif* nif) {
    auto* radio = dynamic_cast<ieee802154*>(findLower("802154"));
    if (radio) radio->initNetif(nif);
    if (listed(lowpanInterface) || lowpan6_if_init(nif) != ERR_OK) {
        log(3, "%s: failed to init 6lowpan", "loWPAN::lwipInit");
        return false;
    }
    if (radio) {
        panId = radio->getPanId();
        address = radio->getShortAddress();
    }
    // lwIP resolves unicast neighbours with the interface's hardware-address length and takes
    // only 2 or 8 bytes: the interface carries the node's extended address (m0 m1 m2 FF FF m3 m4
    // m5, what the 802.15.4 layer's receive filter accepts).
    std::array<uint8_t, 8> extended{};
    if (auto own = radio ? radio->extendedAddressMsbFirst() : std::nullopt) {
        extended = *own;
    } else if (nif->hwaddr_len == 6) {
        extended = {nif->hwaddr[0], nif->hwaddr[1], nif->hwaddr[2], 0xFF, 0xFF, nif->hwaddr[3], nif->hwaddr[4],
                    nif->hwaddr[5]};
    }
    std::memcpy(nif->hwaddr, extended.data(), 8);
    nif->hwaddr_len = 8;
    if (lowpan6_set_pan_id(panId.load()) != ERR_OK) {
        log(3, "%s: failed to set pan id", "loWPAN::lwipInit");
        return false;
    }
    const uint16_t shortAddress = address.load();
    if (lowpan6_set_short_addr(uint8_t(shortAddress >> 8), uint8_t(shortAddress)) != ERR_OK) {
        log(3, "%s: failed to set address", "loWPAN::lwipInit");
        return false;
    }
    nif->linkoutput = &loWPAN::linkOutput;
    nif->output_ip6 = &lowpanOutput;
    lowpanInterface = nif;
    interface = nif;
    if (!reassemblyTimerRunning) {
        reassemblyTimerRunning = true;
        sys_timeout(LOWPAN6_TMR_INTERVAL, &reassemblyTimer, nullptr);
    }
    return true;
}

int8_t loWPAN::linkOutput(struct netif* nif, struct pbuf* buffer) {
    ip* owner = ip::getNetifLayer(nif);
    auto* self = owner ? dynamic_cast<loWPAN*>(owner->findLoWPAN()) : nullptr;
    if (!self || !buffer) return ERR_OK;
    std::unique_ptr<msg> packet = packetOf(buffer);
    packet->setL2Destination("ff:ff:ff:ff:ff:ff");
    self->event("%s %d\n", "datadown", packet->getLength(-1));
    if (protocol* below = self->getLower()) {
        // The frame skips protocol::down: the layer books what it sends here.
        self->countDown(*packet);
        if (below->sendDown(std::move(packet))) ++framesOfDatagram;
    }
    return ERR_OK;
}

// ---- loBTLE -----------------------------------------------------------------------------------------

loBTLE::loBTLE() : protocol("6lobtle") {}

loBTLE::~loBTLE() = default;

bool loBTLE::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool loBTLE::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int loBTLE::getIndex(std::string& key, msg&) {
    key = "6lobtle";
    return 1;
}

int loBTLE::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("6lobtle");
    event("%s %d\n", "datadown", packet->getLength(-1));
    return lower ? lower->down(this, std::move(packet)) : 0;
}

int loBTLE::sendUp(msg& packet) {
    const std::string& tag = packet.getProtocol();
    if (tag != "ble" && tag != "lora") return 2;
    if (packet.getNoCapture()) return 2;
    const int length = packet.getLength(-1);
    struct netif* target = interface.load();
    if (length < 1 || !target || !firstIpAbove(*this)) {
        ++dropped;
        return 2;
    }
    struct pbuf* buffer = adaptationBuffer(packet.getData(-1), length, this);
    if (!buffer) {
        ++dropped;
        return 2;
    }
    event("%s %d\n", "dataup", length);
    if (tcpip_inpkt(buffer, target, &bleInputOnLwipThread) != ERR_OK) pbuf_free(buffer);
    return 2;
}

bool loBTLE::lwipInit(struct netif* nif) {
    if (listed(bleInterface) || rfc7668_if_init(nif) != ERR_OK) {
        log(3, "%s: failed to init 6lobtle", "loBTLE::lwipInit");
        return false;
    }
    if (auto* link = dynamic_cast<ble*>(findLower("ble"))) {
        uint8_t bytes[8];
        const std::string own = link->getOwnAddress(), peer = link->getDestAddress();
        if (isValidMacText(own.c_str(), 6) && textToMac(own.c_str(), bytes, false))
            rfc7668_set_local_addr_mac48(nif, bytes, 6, 1);
        if (isValidMacText(peer.c_str(), 6) && textToMac(peer.c_str(), bytes, false))
            rfc7668_set_peer_addr_mac48(nif, bytes, 6, 1);
    }
    nif->linkoutput = &loBTLE::linkOutput;
    nif->output_ip6 = &bleOutput;
    bleInterface = nif;
    interface = nif;
    return true;
}

int8_t loBTLE::linkOutput(struct netif* nif, struct pbuf* buffer) {
    ip* owner = ip::getNetifLayer(nif);
    auto* self = owner ? dynamic_cast<loBTLE*>(owner->findLoBTLE()) : nullptr;
    if (!self || !buffer) return ERR_OK;
    std::unique_ptr<msg> packet = packetOf(buffer);
    packet->setL2Destination("ff:ff:ff:ff:ff:ff");
    self->event("%s %d\n", "datadown", packet->getLength(-1));
    if (protocol* below = self->getLower()) {
        // The frame skips protocol::down: the layer books what it sends here.
        self->countDown(*packet);
        if (below->sendDown(std::move(packet))) ++framesOfDatagram;
    }
    return ERR_OK;
}

} // namespace vq
