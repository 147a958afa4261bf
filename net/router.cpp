// The router pair and its address translation.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/router.h"

#include "core/util/addressText.h"
#include "net/ip.h"

#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include <cstdlib>
#include <cstring>
#include <tuple>

namespace vq {

namespace {

uint16_t read16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void write16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Where a transport keeps what the translation touches.
struct transportLayout {
    const char* name;
    uint8_t number;
    int headerSize;
    int portAt;        // source port, or the ICMP identifier
    int replyPortAt;   // destination port of a reply, or the ICMP identifier
    int checksumAt;
    bool pseudoHeader;   // the checksum covers the IP addresses
    bool zeroMeansNone;  // a checksum of 0 means "not computed" (UDP)
};

constexpr transportLayout layouts[] = {
    {"icmp", 1, 8, 4, 4, 2, false, false},
    {"udp", 17, 8, 0, 2, 6, true, true},
    {"tcp", 6, 20, 0, 2, 16, true, false},
};

const transportLayout* layoutOf(const std::string& name)
{
    for (const auto& l : layouts)
        if (name == l.name) return &l;
    return nullptr;
}

const transportLayout* layoutOf(uint8_t number)
{
    for (const auto& l : layouts)
        if (number == l.number) return &l;
    return nullptr;
}

// RFC 1624: HC' = ~(~HC + ~m + m') for every 16-bit word m that becomes m'.
void adjustChecksum(uint8_t* field, const uint8_t* before, const uint8_t* after, size_t count,
                    const transportLayout& layout)
{
    uint16_t checksum = read16(field);
    if (layout.zeroMeansNone && checksum == 0) return;
    uint32_t sum = uint16_t(~checksum);
    for (size_t i = 0; i + 1 < count; i += 2) {
        sum += uint16_t(~read16(before + i));
        sum += read16(after + i);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t result = uint16_t(~sum);
    if (layout.zeroMeansNone && result == 0) result = 0xffff;
    write16(field, result);
}

// The IPv4 header at the packet's read offset: its length, the packet's total length and the
// transport's number; false for anything that is not a whole, unfragmented IPv4 packet.
bool readIpv4(msg& packet, int& headerLength, int& totalLength, uint8_t& number)
{
    const uint8_t* header = packet.getData(-1);
    const int available = packet.getLength(-1);
    if (!header || available < 20 || (header[0] >> 4) != 4) return false;
    headerLength = (header[0] & 0x0f) * 4;
    totalLength = read16(header + 2);
    if (headerLength < 20 || totalLength < headerLength || totalLength > available) return false;
    if ((header[6] & 0x3f) || header[7]) return false;   // fragments are not forwarded
    number = header[9];
    return true;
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
    msg* packet;
    bool outward;
};

} // namespace

void router::forward(std::unique_ptr<msg> packet, bool outward)
{
    if (!sys_mutex_valid(&lock_tcpip_core)) return;
    auto* job = new forwardJob{this, packet.get(), outward};
    if (tcpip_callback(&router::forwardOnLwipThread, job) != ERR_OK) {
        delete job;
        return;
    }
    packet.release();
}

void router::forwardOnLwipThread(void* argument)
{
    std::unique_ptr<forwardJob> job(static_cast<forwardJob*>(argument));
    std::unique_ptr<msg> packet(job->packet);
    router* self = job->self;
    router* other = self->peer.load();
    ip* target = job->outward ? (other ? findIpBelow(other) : nullptr) : findIpBelow(self);
    if (target) target->down(self, std::move(packet));
}

std::string router::get()
{
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    return text + "set " + getId() + " NAT " + (nat ? "1" : "0");
}

bool router::set(const std::string& key, const std::string& value)
{
    if (key == "NAT") {
        nat = std::atoi(value.c_str()) != 0;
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

router::natKey router::lookupNat(const natKey& key)
{
    std::lock_guard g(natLock);
    auto it = natTable.find(key);
    return it == natTable.end() ? natKey() : it->second;
}

void router::addNatPair(const natKey& key, const natKey& translation)
{
    std::lock_guard g(natLock);
    if (!natTable.emplace(key, translation).second) return;
    outerTable.emplace(std::make_pair(translation.protocolName, uint16_t(std::atoi(translation.port.c_str()))), key);
}

uint16_t router::nextTranslation(const std::string& protocolName)
{
    uint16_t* counter = protocolName == "icmp" ? &nextIcmpIdentifier
                        : protocolName == "udp" ? &nextUdpPort
                                                : &nextTcpPort;
    for (int tries = 0; tries < 65536; ++tries) {
        uint16_t value = (*counter)++;
        if (value != 0 && !outerTable.count({protocolName, value})) return value;
    }
    return 0;
}

// Forwarding from the primary side: the packet's read offset is at its transport header, its
// tag is the transport followed by "router" and its L3 texts come from its IPv4 header.
int router::sendUp(msg& packet)
{
    router* other = peer.load();
    if (secondary || !other) return 2;
    ip* outgoing = findIpBelow(other);
    if (!outgoing) return 2;
    std::string transport = packet.getProtocol();
    size_t mark = transport.find("router");
    if (mark != std::string::npos) transport.resize(mark);
    const transportLayout* layout = layoutOf(transport);
    const uint8_t* data = packet.getData(-1);
    const int length = packet.getLength(-1);
    if (!layout || !data || length < layout->headerSize) {
        log(7, "%s: %s packet of %d bytes not forwarded", "router::sendUp", transport.c_str(), length);
        return 2;
    }

    auto copy = std::make_unique<msg>();
    copy->setData(data, length);
    copy->setProtocol(packet.getProtocol());
    copy->setL3Source(packet.getL3Source());
    copy->setL3Destination(packet.getL3Destination());

    if (nat) {
        natKey key = natKey::fromPacket(packet);
        natKey translation;
        {
            std::lock_guard g(natLock);
            auto it = natTable.find(key);
            if (it != natTable.end()) {
                translation = it->second;
            } else {
                uint16_t value = nextTranslation(transport);
                if (value == 0) {
                    log(3, "%s: no %s translation left", "router::sendUp", transport.c_str());
                    return 2;
                }
                translation = {transport, outgoing->getName(), std::to_string(value)};
                natTable.emplace(key, translation);
                outerTable.emplace(std::make_pair(transport, value), key);
            }
        }
        uint8_t* bytes = copy->getData(0);
        uint8_t before[4] = {}, after[4] = {};
        if (layout->pseudoHeader && textToIpv4(key.address.c_str(), before) &&
            textToIpv4(translation.address.c_str(), after))
            adjustChecksum(bytes + layout->checksumAt, before, after, 4, *layout);
        uint8_t port[2];
        write16(port, uint16_t(std::atoi(translation.port.c_str())));
        adjustChecksum(bytes + layout->checksumAt, bytes + layout->portAt, port, 2, *layout);
        std::memcpy(bytes + layout->portAt, port, 2);
        copy->setL3Source(translation.address);
        copy->setProtocol(translation.protocolName);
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
    int headerLength = 0, totalLength = 0;
    uint8_t number = 0;
    if (!readIpv4(packet, headerLength, totalLength, number)) return false;
    const transportLayout* layout = layoutOf(number);
    if (!layout) return false;
    const uint8_t* header = packet.getData(-1);
    auto copy = std::make_unique<msg>();
    copy->setData(header + headerLength, totalLength - headerLength);
    std::string source;
    ipv4ToText(header + 12, source);
    copy->setL3Source(source);
    copy->setL3Destination(destination);
    copy->setProtocol(layout->name);
    forward(std::move(copy), false);
    return true;
}

bool router::translateBack(msg& packet)
{
    {
        std::lock_guard g(natLock);
        if (outerTable.empty()) return false;
    }
    int headerLength = 0, totalLength = 0;
    uint8_t number = 0;
    if (!readIpv4(packet, headerLength, totalLength, number)) return false;
    const transportLayout* layout = layoutOf(number);
    if (!layout || totalLength - headerLength < layout->headerSize) return false;
    const uint8_t* header = packet.getData(-1);
    const uint8_t* transport = header + headerLength;
    // Of ICMP only echo replies carry a translated identifier.
    if (number == 1 && transport[0] != 0) return false;
    const uint16_t outerPort = read16(transport + layout->replyPortAt);
    natKey inside;
    {
        std::lock_guard g(natLock);
        auto it = outerTable.find({layout->name, outerPort});
        if (it == outerTable.end()) return false;
        inside = it->second;
    }
    ip* inner = findIpBelow(this);
    if (!inner) return false;

    auto copy = std::make_unique<msg>();
    copy->setData(transport, totalLength - headerLength);
    uint8_t* bytes = copy->getData(0);
    uint8_t after[4] = {};
    if (layout->pseudoHeader && textToIpv4(inside.address.c_str(), after))
        adjustChecksum(bytes + layout->checksumAt, header + 16, after, 4, *layout);
    uint8_t port[2];
    write16(port, uint16_t(std::atoi(inside.port.c_str())));
    adjustChecksum(bytes + layout->checksumAt, bytes + layout->replyPortAt, port, 2, *layout);
    std::memcpy(bytes + layout->replyPortAt, port, 2);
    std::string source;
    ipv4ToText(header + 12, source);
    copy->setL3Source(source);
    copy->setL3Destination(inside.address);
    copy->setProtocol(layout->name);
    forward(std::move(copy), false);
    return true;
}

} // namespace vq
