// The router pair and its address translation.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/router.h"

#include "core/util/addressText.h"
#include "net/ip.h"
#include "net/ipv4Wire.h"

#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

using ipv4::read16;
using ipv4::read32;
using ipv4::write16;
using ipv4::write32;

// Where a transport keeps what the translation touches.
struct transportLayout {
    const char* name;
    uint8_t number;
    size_t headerSize;
    size_t portAt;        // source port, or the ICMP identifier
    size_t replyPortAt;   // destination port of a reply, or the ICMP identifier
    size_t checksumAt;
    bool pseudoHeader;    // the checksum covers the IP addresses
    bool zeroMeansNone;   // a checksum of 0 means "not computed" (UDP)
};

constexpr transportLayout layouts[] = {
    {"icmp", ipv4::icmpNumber, 8, 4, 4, 2, false, false},
    {"udp", ipv4::udpNumber, 8, 0, 2, 6, true, true},
    {"tcp", ipv4::tcpNumber, 20, 0, 2, 16, true, false},
};

const transportLayout* layoutOf(uint8_t number)
{
    for (const auto& l : layouts)
        if (number == l.number) return &l;
    return nullptr;
}

std::string addressText(uint32_t address)
{
    uint8_t bytes[4];
    write32(bytes, address);
    std::string text;
    ipv4ToText(bytes, text);
    return text;
}

bool addressNumber(const std::string& text, uint32_t& address)
{
    uint8_t bytes[4];
    if (!textToIpv4(text.c_str(), bytes)) return false;
    address = read32(bytes);
    return true;
}

uint16_t portNumber(const std::string& text)
{
    return uint16_t(std::atoi(text.c_str()));
}

// A transport checksum once a 16-bit word it covers changed; UDP's "none" stays none, and a
// computed 0 is sent as its other form.
void adjustTransport(uint8_t* field, uint16_t before, uint16_t after, const transportLayout& layout)
{
    if (layout.zeroMeansNone && read16(field) == 0) return;
    ipv4::adjustChecksum(field, before, after);
    if (layout.zeroMeansNone && read16(field) == 0) write16(field, 0xffff);
}

// Rewrites the port (or identifier) at `at` of a transport header with `available` bytes, and
// its checksum when that lies within them.
void rewritePort(uint8_t* transport, size_t available, const transportLayout& layout, size_t at, uint16_t port)
{
    if (at + 2 > available) return;
    const uint16_t before = read16(transport + at);
    write16(transport + at, port);
    if (layout.checksumAt + 2 <= available) adjustTransport(transport + layout.checksumAt, before, port, layout);
}

// Rewrites the source or destination address of an IPv4 header, its checksum, and the checksum
// of the transport behind it when that covers the address (transport may be null).
void rewriteAddress(uint8_t* header, size_t addressAt, uint32_t address, uint8_t* transport, size_t available,
                    const transportLayout* layout)
{
    const uint32_t before = read32(header + addressAt);
    write32(header + addressAt, address);
    ipv4::adjustChecksum32(header + ipv4::checksumAt, before, address);
    if (transport && layout && layout->pseudoHeader && layout->checksumAt + 2 <= available) {
        adjustTransport(transport + layout->checksumAt, uint16_t(before >> 16), uint16_t(address >> 16), *layout);
        adjustTransport(transport + layout->checksumAt, uint16_t(before), uint16_t(address), *layout);
    }
}

// The datagram an ICMP error quotes (behind the 8-byte ICMP header): its header, read without
// asking for the whole datagram, and its transport with enough bytes for the port at `portAt`.
bool readQuoted(const uint8_t* icmp, size_t length, ipv4::header& quoted, const transportLayout*& layout)
{
    if (length < ipv4::icmpHeader) return false;
    const uint8_t* at = icmp + ipv4::icmpHeader;
    const size_t available = length - ipv4::icmpHeader;
    if (ipv4::parse(at, available, quoted, false) != ipv4::fault::none || !quoted.firstFragment()) return false;
    layout = layoutOf(quoted.protocol);
    if (!layout) return false;
    const size_t transportBytes = available - quoted.headerLength;
    return std::max(layout->portAt, layout->replyPortAt) + 2 <= transportBytes;
}

// Rewrites the quoted datagram of an ICMP error (icmp: the error's ICMP message): its source or
// destination address and the port on that side, with the quote's checksums and the error's own.
void rewriteQuoted(uint8_t* icmp, size_t length, const ipv4::header& quoted, const transportLayout& layout,
                   bool sourceSide, uint32_t address, uint16_t port)
{
    const std::vector<uint8_t> before(icmp, icmp + length);
    uint8_t* header = icmp + ipv4::icmpHeader;
    uint8_t* transport = header + quoted.headerLength;
    const size_t available = length - ipv4::icmpHeader - quoted.headerLength;
    rewriteAddress(header, sourceSide ? ipv4::sourceAt : ipv4::destinationAt, address, transport, available, &layout);
    rewritePort(transport, available, layout, sourceSide ? layout.portAt : layout.replyPortAt, port);
    // The error's checksum covers the quote: every word that changed is brought in.
    for (size_t i = ipv4::icmpHeader; i + 1 < length; i += 2) {
        const uint16_t was = read16(&before[i]), is = read16(icmp + i);
        if (was != is) ipv4::adjustChecksum(icmp + 2, was, is);
    }
}

// A packet of its own holding the bytes, and those bytes to rewrite.
std::unique_ptr<msg> packetOf(std::span<const uint8_t> bytes)
{
    auto packet = std::make_unique<msg>();
    packet->setData(bytes.data(), int(bytes.size()));
    return packet;
}

std::span<uint8_t> bytesOf(msg& packet)
{
    return {packet.getData(0), size_t(packet.getEnd())};
}

int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<uint16_t> errorIdentification{1};

// The MTU of an ip layer's first interface (0: unknown).
uint16_t mtuOf(ip* layer)
{
    struct netif* interface = layer ? layer->getNetif(0) : nullptr;
    return interface ? interface->mtu : 0;
}

} // namespace

// ---- natKey ------------------------------------------------------------------------------------

bool router::natKey::operator<(const natKey& other) const
{
    return std::tie(protocolName, address, port) < std::tie(other.protocolName, other.address, other.port);
}

router::natKey router::natKey::fromPacket(msg& packet)
{
    natKey key;
    key.protocolName = packet.getProtocol();
    size_t mark = key.protocolName.find("router");
    if (mark != std::string::npos) key.protocolName.resize(mark);
    key.address = packet.getL3Source();
    const uint8_t* data = packet.getData(-1);
    const int length = packet.getLength(-1);
    if (data && key.protocolName == "icmp" && length >= 6) key.port = std::to_string(read16(data + 4));
    else if (data && (key.protocolName == "udp" || key.protocolName == "tcp") && length >= 2)
        key.port = std::to_string(read16(data));
    return key;
}

// ---- the layer ---------------------------------------------------------------------------------

router::router() : protocol("router") {}

router::~router()
{
    router* other = peer.exchange(nullptr);
    if (other) {
        router* self = this;
        other->peer.compare_exchange_strong(self, nullptr);
    }
    // Packets on their way through lwIP's thread are sent (or dropped) before the layer goes.
    if (sys_mutex_valid(&lock_tcpip_core)) {
        sys_sem_t done;
        if (sys_sem_new(&done, 0) == ERR_OK) {
            if (tcpip_callback([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &done) == ERR_OK)
                sys_arch_sem_wait(&done, 0);
            sys_sem_free(&done);
        }
    }
}

namespace {

struct forwardJob {
    router* self;
    std::unique_ptr<msg> packet;
    bool outward;
};

} // namespace

void router::forward(std::unique_ptr<msg> packet, bool outward)
{
    if (!packet || !sys_mutex_valid(&lock_tcpip_core)) return;
    auto job = std::make_unique<forwardJob>(forwardJob{this, std::move(packet), outward});
    if (tcpip_callback(&router::forwardOnLwipThread, job.get()) == ERR_OK) job.release();
}

void router::forwardOnLwipThread(void* argument)
{
    std::unique_ptr<forwardJob> job(static_cast<forwardJob*>(argument));
    transmit(job->self, *job->packet, job->outward);
}

void router::transmit(router* self, msg& packet, bool outward)
{
    const std::span<const uint8_t> bytes = bytesOf(packet);
    router* other = self->peer.load();
    ip* target = outward ? (other ? findIpBelow(other) : nullptr) : findIpBelow(self);
    if (!target || bytes.size() < ipv4::minimumHeader || bytes.size() > 0xffff) return;
    struct netif* interface = target->getNetif(0);
    if (!interface) return;
    err_t result = ERR_IF;
    {
        localLockGuard hold(target->getLwipLock());
        if (!target->interfacesReady() || !interface->output) return;
        const bool tooBig = interface->mtu && bytes.size() > interface->mtu;
        // A datagram that may not be cut was answered when it came in; here it is only dropped.
        if (tooBig && (read16(&bytes[ipv4::flagsAt]) & ipv4::dontFragment)) return;
        struct pbuf* buffer = pbuf_alloc(PBUF_LINK, u16_t(bytes.size()), PBUF_RAM);
        if (!buffer) return;
        std::memcpy(buffer->payload, bytes.data(), bytes.size());
        ip4_addr_t destination;
        std::memcpy(&destination.addr, &bytes[ipv4::destinationAt], 4);
        // The ethernet layer below picks the next hop: the destination, or the gateway for it.
        result = tooBig ? ip4_frag(buffer, interface, &destination)
                        : interface->output(interface, buffer, &destination);
        pbuf_free(buffer);
    }
    if (result == ERR_OK)
        self->countDown(packet);
    else
        self->log(7, "%s: packet to %s not sent (%d)", "router::forward",
                  addressText(read32(&bytes[ipv4::destinationAt])).c_str(), int(result));
}

std::string router::get()
{
    std::string text = protocol::get();
    const timeouts current = getTimeouts(), standard;
    for (auto [key, value, usual] : {std::tuple{"UDP_Timeout", current.udp, standard.udp},
                                     std::tuple{"ICMP_Timeout", current.icmp, standard.icmp},
                                     std::tuple{"TCP_Timeout", current.tcp, standard.tcp}}) {
        if (value == usual) continue;
        if (!text.empty()) text += "\n";
        text += "set " + getId() + " " + key + " " + std::to_string(value / 1000);
    }
    if (!text.empty()) text += "\n";
    return text + "set " + getId() + " NAT " + (nat ? "1" : "0");
}

bool router::set(const std::string& key, const std::string& value)
{
    if (key == "NAT") {
        nat = std::atoi(value.c_str()) != 0;
        return true;
    }
    if (key == "UDP_Timeout" || key == "ICMP_Timeout" || key == "TCP_Timeout") {
        // Whole seconds, at least one.
        char* end = nullptr;
        const long long seconds = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end || seconds < 1 || seconds > INT_MAX) return false;
        std::lock_guard g(natLock);
        (key[0] == 'U' ? limits.udp : key[0] == 'I' ? limits.icmp : limits.tcp) = seconds * 1000;
        return true;
    }
    return protocol::set(key, value);
}

bool router::addressToString(std::span<const uint8_t>, std::string&)
{
    return false;
}

bool router::stringToAddress(const std::string&, std::span<uint8_t>)
{
    return false;
}

int router::getIndex(std::string& key, msg& packet)
{
    if (packet.getProtocol().find("router") == std::string::npos) return 0;
    key = "pass";
    return 1;
}

int router::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet || !lower) return 0;
    return lower->down(this, std::move(packet));
}

std::string router::getDefinition()
{
    if (secondary) return std::string();
    router* other = peer.load();
    return newCommandPrefix() + " " + idOf() + " router " + (other ? idOf(other->getLower()) : std::string("0"));
}

ip* router::findIpBelow(protocol* layer)
{
    if (!layer || !layer->getLower()) return nullptr;
    return dynamic_cast<ip*>(layer->getLower()->findLower("ip"));
}

// ---- the translation table ---------------------------------------------------------------------

int64_t router::now()
{
    return clock ? clock() : steadyMilliseconds();
}

void router::setTimeouts(const timeouts& values)
{
    std::lock_guard g(natLock);
    limits = values;
}

router::timeouts router::getTimeouts()
{
    std::lock_guard g(natLock);
    return limits;
}

void router::setClock(std::function<int64_t()> source)
{
    std::lock_guard g(natLock);
    clock = std::move(source);
    nextSweep = 0;
}

void router::expire(int64_t time, bool force)
{
    if (!force && time < nextSweep) return;
    nextSweep = time + 1000;
    for (auto it = natTable.begin(); it != natTable.end();) {
        const natEntry& entry = it->second;
        const std::string& name = it->first.protocolName;
        const bool closed = entry.reset || (entry.finFromInside && entry.finFromOutside);
        const int64_t limit = name == "udp"    ? limits.udp
                              : name == "icmp" ? limits.icmp
                              : closed         ? limits.tcpClosed
                                               : limits.tcp;
        if (time - entry.lastUsed < limit) {
            ++it;
            continue;
        }
        auto back = outerTable.find({entry.outer.protocolName, portNumber(entry.outer.port)});
        if (back != outerTable.end() && !(back->second < it->first) && !(it->first < back->second))
            releaseOuter(back);
        it = natTable.erase(it);
    }
    for (auto it = openedOutside.begin(); it != openedOutside.end();) {
        const uint8_t number = std::get<0>(it->first);
        const int64_t limit = number == ipv4::udpNumber ? limits.udp : number == ipv4::icmpNumber ? limits.icmp : limits.tcp;
        it = time - it->second >= limit ? openedOutside.erase(it) : std::next(it);
    }
    for (auto it = fragmentTable.begin(); it != fragmentTable.end();)
        it = time >= it->second.expires ? fragmentTable.erase(it) : std::next(it);
}

void router::rememberFragments(const fragmentKey& key, uint32_t address, int64_t time)
{
    if (fragmentTable.size() >= maxFragmentedDatagrams && !fragmentTable.count(key)) {
        expire(time, true);
        if (fragmentTable.size() >= maxFragmentedDatagrams)
            fragmentTable.erase(std::min_element(fragmentTable.begin(), fragmentTable.end(),
                                                 [](const auto& a, const auto& b) {
                                                     return a.second.expires < b.second.expires;
                                                 }));
    }
    fragmentTable[key] = {address, time + limits.fragments};
}

router::natKey router::lookupNat(const natKey& key)
{
    std::lock_guard g(natLock);
    expire(now(), true);
    auto it = natTable.find(key);
    return it == natTable.end() ? natKey() : it->second.outer;
}

void router::addNatPair(const natKey& key, const natKey& translation)
{
    std::lock_guard g(natLock);
    natEntry entry;
    entry.outer = translation;
    entry.lastUsed = now();
    if (!natTable.emplace(key, entry).second) return;
    claimOuter(translation.protocolName, portNumber(translation.port), key);
}

size_t router::natCount()
{
    std::lock_guard g(natLock);
    expire(now(), true);
    return natTable.size();
}

namespace {

constexpr uint16_t dynamicPorts = 49152;   // RFC 6335: 49152 to 65535
constexpr uint32_t dynamicCount = 65536 - dynamicPorts;

int protocolIndex(const std::string& name)
{
    return name == "icmp" ? 0 : name == "udp" ? 1 : 2;
}

} // namespace

void router::claimOuter(const std::string& protocolName, uint16_t value, const natKey& inside)
{
    if (!outerTable.emplace(std::make_pair(protocolName, value), inside).second) return;
    const int index = protocolIndex(protocolName);
    outerInUse[size_t(index)].set(value);
    if (value >= dynamicPorts) ++dynamicInUse[size_t(index)];
}

void router::releaseOuter(std::map<std::pair<std::string, uint16_t>, natKey>::iterator at)
{
    const int index = protocolIndex(at->first.first);
    const uint16_t value = at->first.second;
    if (outerInUse[size_t(index)].test(value)) {
        outerInUse[size_t(index)].reset(value);
        if (value >= dynamicPorts) --dynamicInUse[size_t(index)];
    }
    outerTable.erase(at);
    exhaustionLogged = false;
}

uint16_t router::nextTranslation(const std::string& protocolName)
{
    const size_t index = size_t(protocolIndex(protocolName));
    uint16_t* counter = index == 0 ? &nextIcmpIdentifier : index == 1 ? &nextUdpPort : &nextTcpPort;
    const std::bitset<65536>& inUse = outerInUse[index];
    // Before the first wrap the counter climbs from where it stands to the top; then it stays in
    // the dynamic range, which has no free value once all of it is in use.
    while (!wrapped[index]) {
        const uint16_t value = (*counter)++;
        if (*counter == 0) {
            wrapped[index] = true;
            *counter = dynamicPorts;
        }
        if (value != 0 && !inUse.test(value)) return value;
    }
    if (*counter < dynamicPorts) *counter = dynamicPorts;
    if (dynamicInUse[index] >= dynamicCount) return 0;
    for (uint32_t tries = 0; tries < dynamicCount; ++tries) {
        const uint16_t value = (*counter)++;
        if (*counter == 0) *counter = dynamicPorts;
        if (!inUse.test(value)) return value;
    }
    return 0;
}

void router::rememberOpenedOutside(std::span<const uint8_t> packet)
{
    ipv4::header h;
    if (ipv4::parse(packet.data(), packet.size(), h) != ipv4::fault::none || !h.firstFragment()) return;
    const transportLayout* layout = layoutOf(h.protocol);
    const size_t available = h.totalLength - h.headerLength;
    if (!layout || available < layout->headerSize) return;
    const uint8_t* transport = packet.data() + h.headerLength;
    // Of ICMP only an echo request opens a flow (its reply carries the same identifier).
    if (h.protocol == ipv4::icmpNumber && transport[0] != ipv4::echoRequest) return;
    const flowKey key{h.protocol, h.destination, read16(transport + layout->replyPortAt), h.source,
                      read16(transport + layout->portAt)};
    const int64_t time = now();
    expire(time);
    // Bounded like the fragments: beyond it an answer is translated as before.
    if (openedOutside.size() >= maxOpenedOutside && !openedOutside.count(key)) return;
    openedOutside[key] = time;
}

// ---- rewriting packets -------------------------------------------------------------------------

bool router::translateOutward(std::span<uint8_t> bytes, uint32_t outerAddress, int64_t time)
{
    ipv4::header h;
    if (ipv4::parse(bytes.data(), bytes.size(), h) != ipv4::fault::none) return false;
    expire(time);
    uint8_t* header = bytes.data();
    if (!h.firstFragment()) {
        // A later fragment follows its datagram's first one.
        auto it = fragmentTable.find({h.source, h.destination, h.protocol, h.identification, false});
        if (it == fragmentTable.end()) {
            log(7, "%s: fragment of an untranslated datagram from %s dropped", "router::sendUp",
                addressText(h.source).c_str());
            return false;
        }
        rewriteAddress(header, ipv4::sourceAt, it->second.address, nullptr, 0, nullptr);
        return true;
    }
    const transportLayout* layout = layoutOf(h.protocol);
    uint8_t* transport = header + h.headerLength;
    const size_t available = h.totalLength - h.headerLength;
    if (!layout || available < layout->headerSize) {
        log(7, "%s: protocol %d packet of %zu bytes not translated", "router::sendUp", int(h.protocol), available);
        return false;
    }

    if (h.protocol == ipv4::icmpNumber && ipv4::isIcmpError(transport[0])) {
        // An inner host's error about a packet that came in through a translation: the quote
        // is given the outer side's address and port, as its sender knows them.
        ipv4::header quoted;
        const transportLayout* inner = nullptr;
        if (!readQuoted(transport, available, quoted, inner) || quoted.destination != h.source) return false;
        const uint8_t* quotedTransport = transport + ipv4::icmpHeader + quoted.headerLength;
        auto it = natTable.find({inner->name, addressText(quoted.destination),
                                 std::to_string(read16(quotedTransport + inner->replyPortAt))});
        // About a packet that came in untranslated (into the subnet): it leaves as it is.
        if (it == natTable.end()) return true;
        uint32_t address = 0;
        if (!addressNumber(it->second.outer.address, address)) return false;
        rewriteQuoted(transport, available, quoted, *inner, false, address, portNumber(it->second.outer.port));
        rewriteAddress(header, ipv4::sourceAt, address, nullptr, 0, nullptr);
        return true;
    }

    // An answer within a flow the outer side opened leaves as it is.
    if (!openedOutside.empty()) {
        auto opened = openedOutside.find(
            {h.protocol, h.source, read16(transport + layout->portAt), h.destination, read16(transport + layout->replyPortAt)});
        if (opened != openedOutside.end()) {
            opened->second = time;
            if (h.more) rememberFragments({h.source, h.destination, h.protocol, h.identification, false}, h.source, time);
            return true;
        }
    }

    natKey key{layout->name, addressText(h.source), std::to_string(read16(transport + layout->portAt))};
    auto it = natTable.find(key);
    if (it == natTable.end()) {
        const uint16_t value = nextTranslation(layout->name);
        if (value == 0) {
            // Logged once until a translation is freed: this comes for every packet of every
            // new flow while the ports are all taken.
            if (!exhaustionLogged) log(3, "%s: no %s translation left", "router::sendUp", layout->name);
            exhaustionLogged = true;
            return false;
        }
        natEntry entry;
        entry.outer = {layout->name, addressText(outerAddress), std::to_string(value)};
        it = natTable.emplace(key, entry).first;
        claimOuter(layout->name, value, key);
    }
    natEntry& entry = it->second;
    entry.lastUsed = time;
    if (h.protocol == ipv4::tcpNumber) {
        entry.finFromInside |= (transport[ipv4::tcpFlagsAt] & ipv4::tcpFin) != 0;
        entry.reset |= (transport[ipv4::tcpFlagsAt] & ipv4::tcpRst) != 0;
    }
    uint32_t address = outerAddress;
    addressNumber(entry.outer.address, address);
    rewriteAddress(header, ipv4::sourceAt, address, transport, available, layout);
    rewritePort(transport, available, *layout, layout->portAt, portNumber(entry.outer.port));
    if (h.more) rememberFragments({h.source, h.destination, h.protocol, h.identification, false}, address, time);
    return true;
}

bool router::translateInward(std::span<uint8_t> bytes, int64_t time)
{
    ipv4::header h;
    if (ipv4::parse(bytes.data(), bytes.size(), h) != ipv4::fault::none) return false;
    expire(time);
    uint8_t* header = bytes.data();
    if (!h.firstFragment()) {
        auto it = fragmentTable.find({h.source, h.destination, h.protocol, h.identification, true});
        if (it == fragmentTable.end()) return false;
        rewriteAddress(header, ipv4::destinationAt, it->second.address, nullptr, 0, nullptr);
        return true;
    }
    const transportLayout* layout = layoutOf(h.protocol);
    uint8_t* transport = header + h.headerLength;
    const size_t available = h.totalLength - h.headerLength;
    if (!layout || available < layout->headerSize) return false;

    if (h.protocol == ipv4::icmpNumber && ipv4::isIcmpError(transport[0])) {
        // An error about a packet that left translated: the quote and the error go back to the
        // inner host with its own address and port.
        ipv4::header quoted;
        const transportLayout* inner = nullptr;
        if (!readQuoted(transport, available, quoted, inner) || quoted.source != h.destination) return false;
        const uint8_t* quotedTransport = transport + ipv4::icmpHeader + quoted.headerLength;
        auto it = outerTable.find({inner->name, read16(quotedTransport + inner->portAt)});
        uint32_t address = 0;
        if (it == outerTable.end() || !addressNumber(it->second.address, address)) return false;
        rewriteQuoted(transport, available, quoted, *inner, true, address, portNumber(it->second.port));
        rewriteAddress(header, ipv4::destinationAt, address, nullptr, 0, nullptr);
        return true;
    }
    // Of the other ICMP messages only echo replies carry a translated identifier.
    if (h.protocol == ipv4::icmpNumber && transport[0] != ipv4::echoReply) return false;

    auto back = outerTable.find({layout->name, read16(transport + layout->replyPortAt)});
    if (back == outerTable.end()) return false;
    const natKey inside = back->second;
    uint32_t address = 0;
    if (!addressNumber(inside.address, address)) return false;
    if (auto it = natTable.find(inside); it != natTable.end()) {
        it->second.lastUsed = time;
        if (h.protocol == ipv4::tcpNumber) {
            it->second.finFromOutside |= (transport[ipv4::tcpFlagsAt] & ipv4::tcpFin) != 0;
            it->second.reset |= (transport[ipv4::tcpFlagsAt] & ipv4::tcpRst) != 0;
        }
    }
    rewriteAddress(header, ipv4::destinationAt, address, transport, available, layout);
    rewritePort(transport, available, *layout, layout->replyPortAt, portNumber(inside.port));
    if (h.more) rememberFragments({h.source, h.destination, h.protocol, h.identification, true}, address, time);
    return true;
}

// ---- TTL and ICMP errors -----------------------------------------------------------------------

bool router::passTtl(std::span<uint8_t> bytes, std::span<const uint8_t> original, bool arrivedOutside)
{
    const uint8_t ttl = bytes[ipv4::ttlAt];
    if (ttl <= 1) {
        answerError(original, ipv4::timeExceeded, 0, 0, arrivedOutside);
        return false;
    }
    bytes[ipv4::ttlAt] = uint8_t(ttl - 1);
    // The TTL shares its word with the protocol number.
    const uint8_t number = bytes[ipv4::protocolAt];
    ipv4::adjustChecksum(&bytes[ipv4::checksumAt], uint16_t(ttl << 8 | number), uint16_t((ttl - 1) << 8 | number));
    return true;
}

void router::answerError(std::span<const uint8_t> original, uint8_t type, uint8_t code, uint32_t rest,
                         bool arrivedOutside)
{
    ipv4::header h;
    if (ipv4::parse(original.data(), original.size(), h) != ipv4::fault::none) return;
    // Never about a later fragment, an ICMP error or to a source that cannot be answered.
    if (!h.firstFragment() || ipv4::isUnanswerableSource(h.source)) return;
    if (h.protocol == ipv4::icmpNumber &&
        (h.totalLength == h.headerLength || ipv4::isIcmpError(original[h.headerLength])))
        return;
    router* other = peer.load();
    ip* side = arrivedOutside ? findIpBelow(other) : findIpBelow(this);
    uint32_t own = 0;
    if (!side || !addressNumber(side->getName(), own) || own == 0) return;

    const size_t quoted = std::min(h.totalLength, h.headerLength + ipv4::quotedData);
    auto answer = std::make_unique<msg>();
    answer->setLength(int(ipv4::minimumHeader + ipv4::icmpHeader + quoted));
    std::span<uint8_t> e = bytesOf(*answer);
    std::fill(e.begin(), e.end(), 0);
    e[0] = 0x45;
    write16(&e[ipv4::totalLengthAt], uint16_t(e.size()));
    write16(&e[ipv4::identificationAt], errorIdentification++);
    e[ipv4::ttlAt] = 64;
    e[ipv4::protocolAt] = ipv4::icmpNumber;
    write32(&e[ipv4::sourceAt], own);
    write32(&e[ipv4::destinationAt], h.source);
    write16(&e[ipv4::checksumAt], ipv4::checksumOf(e.data(), ipv4::minimumHeader));
    uint8_t* message = &e[ipv4::minimumHeader];
    message[0] = type;
    message[1] = code;
    write32(message + 4, rest);
    std::memcpy(message + ipv4::icmpHeader, original.data(), quoted);
    write16(message + 2, ipv4::checksumOf(message, ipv4::icmpHeader + quoted));
    log(7, "%s: ICMP %d/%d to %s", "router", int(type), int(code), addressText(h.source).c_str());
    // Back out of the side the packet came in on.
    forward(std::move(answer), arrivedOutside);
}

// ---- the three ways through --------------------------------------------------------------------

// Forwarding from the primary side: the packet's read offset is at its IPv4 header (the ip
// layer below marked it for the router and set its L3 texts).
int router::sendUp(msg& packet)
{
    router* other = peer.load();
    if (secondary || !other) return 2;
    ip* outgoing = findIpBelow(other);
    if (!outgoing) return 2;
    const int length = packet.getLength(-1);
    const uint8_t* data = packet.getData(-1);
    ipv4::header h;
    if (const auto f = ipv4::parse(data, size_t(std::max(length, 0)), h); f != ipv4::fault::none) {
        log(7, "%s: packet of %d bytes not forwarded: %s", "router::sendUp", length, ipv4::describe(f));
        return 2;
    }
    const std::span<const uint8_t> original(data, h.totalLength);
    if (const uint16_t mtu = mtuOf(outgoing); h.dontFragment && mtu && h.totalLength > mtu) {
        answerError(original, ipv4::destinationUnreachable, ipv4::fragmentationNeeded, mtu, false);
        return 2;
    }
    auto copy = packetOf(original);
    const std::span<uint8_t> bytes = bytesOf(*copy);
    if (!passTtl(bytes, original, false)) return 2;
    if (nat) {
        uint32_t outerAddress = 0;
        if (!addressNumber(outgoing->getName(), outerAddress)) return 2;
        std::lock_guard g(natLock);
        if (!translateOutward(bytes, outerAddress, now())) return 2;
    }
    forward(std::move(copy), true);
    return 2;
}

bool router::forwardFromPeer(const std::string& destination, msg& packet)
{
    ip* inner = findIpBelow(this);
    if (!inner) return false;
    // Without a default gateway the ip layer's own address stands for its subnet.
    const std::string reference = inner->getDefaultGateway().empty() ? inner->getName() : std::string();
    if (inner->isOffLink(destination, reference)) return false;
    const int length = packet.getLength(-1);
    const uint8_t* data = packet.getData(-1);
    ipv4::header h;
    if (ipv4::parse(data, size_t(std::max(length, 0)), h) != ipv4::fault::none) return false;
    const std::span<const uint8_t> original(data, h.totalLength);
    if (const uint16_t mtu = mtuOf(inner); h.dontFragment && mtu && h.totalLength > mtu) {
        answerError(original, ipv4::destinationUnreachable, ipv4::fragmentationNeeded, mtu, true);
        return true;
    }
    if (nat) {
        std::lock_guard g(natLock);
        rememberOpenedOutside(original);
    }
    auto copy = packetOf(original);
    if (passTtl(bytesOf(*copy), original, true)) forward(std::move(copy), false);
    return true;
}

bool router::translateBack(msg& packet)
{
    {
        std::lock_guard g(natLock);
        if (outerTable.empty() && fragmentTable.empty()) return false;
    }
    const int length = packet.getLength(-1);
    const uint8_t* data = packet.getData(-1);
    ipv4::header h;
    if (ipv4::parse(data, size_t(std::max(length, 0)), h) != ipv4::fault::none) return false;
    const std::span<const uint8_t> original(data, h.totalLength);
    auto copy = packetOf(original);
    {
        std::lock_guard g(natLock);
        if (!translateInward(bytesOf(*copy), now())) return false;
    }
    // The packet answers a translation: it goes on to the inner host, unless its TTL ran out.
    ip* inner = findIpBelow(this);
    if (const uint16_t mtu = mtuOf(inner); h.dontFragment && mtu && h.totalLength > mtu) {
        answerError(original, ipv4::destinationUnreachable, ipv4::fragmentationNeeded, mtu, true);
        return true;
    }
    if (passTtl(bytesOf(*copy), original, true)) forward(std::move(copy), false);
    return true;
}

} // namespace vq
