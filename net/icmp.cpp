// The ICMP and ICMPv6 layers: echo requests and their timing, echo answers, port unreachable
// and IPv6 neighbour discovery on links where the ip layer passes packets up itself.
#include "net/icmp.h"

#include "net/ip.h"

#include "core/util/addressText.h"
#include "core/util/platform.h"

#include <map>
#include <mutex>
#include <vector>

namespace vq {

// ---- shared tables ----------------------------------------------------------------------------

namespace {

// Echo replies reach these tables on lwIP's thread, which runs until the process is gone: they
// are never destroyed, so a reply during the exit finds them whole.
std::mutex& tableLock = *new std::mutex;
std::map<uint16_t, uint32_t>& pendingPings = *new std::map<uint16_t, uint32_t>;   // identifier -> send time (ms)
std::map<uint16_t, uint32_t>& pingResults = *new std::map<uint16_t, uint32_t>;    // identifier -> round-trip time (ms)

uint16_t readBig16(const uint8_t* p)
{
    return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}

void writeBig16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// 0 to 65535 from the 15-bit generator.
uint16_t newIdentifier()
{
    return uint16_t(int64_t(rand15()) * 65535 / 32767);
}

// The reply of an lwIP interface goes to the ip layer that sent the request.
void raisePingResult(uint16_t identifier, uint32_t rtt)
{
    protocol* owner = ip::findPingOwner(identifier);
    ip::forgetPingOwner(identifier);
    if (owner) owner->event("%s %d %d\n", "pingResult", int(identifier), int(rtt));
}

void echoReplyFromLwip(ip* receiver, const uint8_t* message, size_t length, bool ipv6)
{
    if (ipv6) icmp6::lwipEchoReply(receiver, message, length);
    else icmp::lwipEchoReply(receiver, message, length);
}

// A packet of its own holding exactly the bytes, with the routing fields of `like`.
std::unique_ptr<msg> packetLike(const msg& like, const std::vector<uint8_t>& bytes)
{
    auto out = std::make_unique<msg>(like);
    out->setData(bytes.data(), int(bytes.size()));
    out->setReadOffset(0);
    return out;
}

} // namespace

void pingTables::noteSent(uint16_t identifier, uint32_t now)
{
    std::lock_guard g(tableLock);
    pendingPings.emplace(identifier, now);
}

bool pingTables::takeAnswered(uint16_t identifier, uint32_t now, uint32_t& rtt)
{
    std::lock_guard g(tableLock);
    auto it = pendingPings.find(identifier);
    if (it == pendingPings.end()) return false;
    rtt = now - it->second;
    pendingPings.erase(it);
    return true;
}

void pingTables::noteResult(uint16_t identifier, uint32_t rtt)
{
    std::lock_guard g(tableLock);
    pingResults.emplace(identifier, rtt);
}

double pingTables::lossRate()
{
    std::lock_guard g(tableLock);
    size_t all = pendingPings.size() + pingResults.size();
    return all == 0 ? 0.0 : double(pendingPings.size()) / double(all);
}

double pingTables::averageRtt()
{
    std::lock_guard g(tableLock);
    if (pingResults.empty()) return 0.0;
    double sum = 0;
    for (auto& [identifier, rtt] : pingResults) sum += rtt;
    return sum / double(pingResults.size());
}

void pingTables::clear()
{
    std::lock_guard g(tableLock);
    pendingPings.clear();
    pingResults.clear();
}

size_t pingTables::pendingCount()
{
    std::lock_guard g(tableLock);
    return pendingPings.size();
}

size_t pingTables::resultCount()
{
    std::lock_guard g(tableLock);
    return pingResults.size();
}

uint16_t internetChecksum(std::span<const uint8_t> bytes, uint32_t partial)
{
    uint64_t sum = partial;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum & 0xffff);
}

// ---- icmp -------------------------------------------------------------------------------------

icmp::icmp() : protocol("icmp")
{
    layerLock.create();
    ip::setEchoReplyHandler(&echoReplyFromLwip);
}

icmp::~icmp() = default;

ip* icmp::ipBelow()
{
    return dynamic_cast<ip*>(findLower("ip"));
}

int icmp::getIndex(std::string& key, msg& packet)
{
    if (packet.getProtocol() != "icmp") return 0;
    key = "icmp";
    return protocol::getIndex(key, packet);
}

uint16_t icmp::ping(const std::string& address)
{
    localLockGuard hold(layerLock);
    auto packet = std::make_unique<msg>();
    std::string target = address;
    if (ip* layer = ipBelow()) layer->translateAddress(target);
    packet->setL3Destination(target);
    pingId = newIdentifier();
    const uint16_t identifier = pingId;
    log(7, "%s: sending ping request", "icmp::ping");
    down(nullptr, std::move(packet));
    return identifier;
}

int icmp::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    if (!packet->insertBytes(0, echoRequestSize)) return 0;
    const uint16_t identifier = pingId;
    pingTables::noteSent(identifier, tickCount());
    ip* layer = ipBelow();
    if (layer) ip::notePingOwner(identifier, layer);

    uint8_t* p = packet->getData(-1);
    p[0] = 8;
    p[1] = 0;
    p[2] = p[3] = 0;
    writeBig16(p + 4, identifier);
    writeBig16(p + 6, identifier);
    for (int i = 0; i < 32; ++i) p[8 + i] = uint8_t('a' + i % 23);
    writeBig16(p + 2, internetChecksum({p, size_t(packet->getLength(-1))}));
    packet->setProtocol("icmp");
    log(7, "%s: ping request %s->%s", "icmp::sendDown", layer ? layer->getName().c_str() : "",
        packet->getL3Destination().c_str());
    protocol* below = getLower();
    if (!below) return 0;
    return below->down(this, std::move(packet));
}

int icmp::sendUp(msg& packet)
{
    protocol* below = getLower();
    if (packet.getProtocol() == "udp") {
        // A datagram no port took: the read offset is at its UDP header, the IPv4 header
        // (taken as 20 bytes) lies before it.
        log(7, "%s: unreachable %s->%s", "icmp::sendUp", packet.getL3Source().c_str(),
            packet.getL3Destination().c_str());
        const int start = packet.getReadOffset() - 20;
        if (start < 0 || packet.getLength(-1) < 0 || !below) return 2;
        const uint8_t* original = packet.getData(start);
        const size_t quoted = size_t(packet.getEnd() - start);
        std::vector<uint8_t> message(unreachableHeaderSize + quoted, 0);
        std::copy(original, original + quoted, message.begin() + unreachableHeaderSize);
        message[0] = 3;
        message[1] = 3;
        writeBig16(&message[2], internetChecksum(message));
        auto answer = packetLike(packet, message);
        answer->swapAddresses();
        answer->setProtocol("icmp");
        below->down(this, std::move(answer));
        return 2;
    }

    const int length = packet.getLength(-1);
    if (length < 8) return 2;
    const uint8_t* p = packet.getData(-1);
    switch (p[0]) {
    case 8: {
        log(7, "%s: ping request %s/%s->%s/%s", "icmp::sendUp", packet.getL2Source().c_str(),
            packet.getL3Source().c_str(), packet.getL2Destination().c_str(), packet.getL3Destination().c_str());
        std::vector<uint8_t> message(p, p + length);
        message[0] = 0;
        message[2] = message[3] = 0;
        writeBig16(&message[2], internetChecksum(message));
        auto answer = packetLike(packet, message);
        answer->swapAddresses();
        answer->setProtocol("icmp");
        log(7, "%s: sending icmp response %s/%s->%s/%s", "icmp::sendUp", answer->getL2Source().c_str(),
            answer->getL3Source().c_str(), answer->getL2Destination().c_str(),
            answer->getL3Destination().c_str());
        if (below) below->down(this, std::move(answer));
        break;
    }
    case 0: {
        log(7, "%s: ping response %s->%s", "icmp::sendUp", packet.getL3Source().c_str(),
            packet.getL3Destination().c_str());
        localLockGuard hold(layerLock);
        const uint16_t identifier = readBig16(p + 6);
        uint32_t rtt = 0;
        if (pingTables::takeAnswered(identifier, tickCount(), rtt)) {
            log(7, "%s: ping response %s->%s delay %d", "icmp::sendUp", packet.getL3Source().c_str(),
                packet.getL3Destination().c_str(), int(rtt));
            pingTables::noteResult(identifier, rtt);
            ip::forgetPingOwner(identifier);
        }
        break;
    }
    default:
        break;
    }
    return 2;
}

void icmp::reset()
{
    pingTables::clear();
}

void icmp::lwipEchoReply(ip*, const uint8_t* message, size_t length)
{
    if (!message || length < 6) return;
    const uint16_t identifier = readBig16(message + 4);
    uint32_t rtt = 0;
    if (!pingTables::takeAnswered(identifier, tickCount(), rtt)) return;
    pingTables::noteResult(identifier, rtt);
    raisePingResult(identifier, rtt);
}

// ---- icmp6 ------------------------------------------------------------------------------------

icmp6::icmp6() : protocol("icmp6")
{
    layerLock.create();
    ip::setEchoReplyHandler(&echoReplyFromLwip);
}

icmp6::~icmp6() = default;

ip* icmp6::ipBelow()
{
    return dynamic_cast<ip*>(findLower("ip"));
}

int icmp6::getIndex(std::string& key, msg& packet)
{
    if (packet.getProtocol() != "icmp6") return 0;
    key = "icmp6";
    return 1;
}

uint16_t icmp6::ping(const std::string& address)
{
    localLockGuard hold(layerLock);
    std::string target = address;
    normalizeIpv6Text(target);
    static constexpr uint8_t head[16] = {0xC1, 0xF5, 0xB4, 0x50, 0, 0, 0, 0, 0xCB, 0x1D, 0x0F, 0, 0, 0, 0, 0};
    std::vector<uint8_t> request(echoRequestSize, 0);
    request[0] = 128;
    pingId = newIdentifier();
    const uint16_t identifier = pingId;
    writeBig16(&request[6], identifier);
    std::copy(std::begin(head), std::end(head), request.begin() + 8);
    for (int i = 0; i < 40; ++i) request[size_t(24 + i)] = uint8_t(0x10 + i);
    pingTables::noteSent(identifier, tickCount());
    if (ip* layer = ipBelow()) ip::notePingOwner(identifier, layer);
    auto packet = std::make_unique<msg>();
    packet->setData(request.data(), int(request.size()));
    packet->setL3Destination(target);
    down(nullptr, std::move(packet));
    return identifier;
}

int icmp6::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    protocol* below = getLower();
    ip* layer = ipBelow();
    const int length = packet->getLength(-1);
    if (!below || length < 4) return 0;
    packet->setProtocol("icmp6");
    uint8_t* p = packet->getData(-1);
    p[2] = p[3] = 0;

    // Pseudo header: source, destination, the message length (32 bits), three zero bytes and
    // the next header 58.
    uint8_t pseudo[40] = {};
    std::string source = layer ? layer->getName() : std::string();
    normalizeIpv6Text(source);
    textToIpv6(source.c_str(), pseudo);
    textToIpv6(packet->getL3Destination().c_str(), pseudo + 16);
    pseudo[32] = uint8_t(uint32_t(length) >> 24);
    pseudo[33] = uint8_t(uint32_t(length) >> 16);
    pseudo[34] = uint8_t(uint32_t(length) >> 8);
    pseudo[35] = uint8_t(length);
    pseudo[39] = 58;
    uint32_t partial = uint16_t(~internetChecksum(pseudo));
    writeBig16(p + 2, internetChecksum({p, size_t(length)}, partial));
    return below->down(this, std::move(packet));
}

void icmp6::timeReply(msg& packet, const uint8_t* message, int)
{
    log(7, "%s: ping response %s->%s", "icmp6::sendUp", packet.getL3Source().c_str(),
        packet.getL3Destination().c_str());
    localLockGuard hold(layerLock);
    const uint16_t identifier = readBig16(message + 6);
    uint32_t rtt = 0;
    if (pingTables::takeAnswered(identifier, tickCount(), rtt)) {
        log(7, "%s: ping response %s->%s delay %d", "icmp6::sendUp", packet.getL3Source().c_str(),
            packet.getL3Destination().c_str(), int(rtt));
        pingTables::noteResult(identifier, rtt);
        ip::forgetPingOwner(identifier);
    }
}

int icmp6::sendUp(msg& packet)
{
    const int length = packet.getLength(-1);
    if (length < 8) return 2;
    const uint8_t* p = packet.getData(-1);
    ip* layer = ipBelow();
    protocol* link = layer ? layer->getLower() : nullptr;
    switch (p[0]) {
    case 135: {   // neighbour solicitation
        if (!layer || length < 32) break;
        std::string target;
        if (!layer->addressToString({p + 8, 16}, target)) break;
        if (!layer->isSameAddress(target, layer->getName()) || p[24] != 1) break;
        const std::string mac = link ? link->getName() : std::string();
        uint8_t macBytes[6] = {};
        if (!link || !link->stringToAddress(mac, macBytes)) break;
        log(7, "%s: %s has %s", "icmp6::sendUp", target.c_str(), mac.c_str());
        std::vector<uint8_t> message(p, p + length);
        message[0] = 136;
        message[4] = 0x60;
        message[24] = 2;
        std::copy(macBytes, macBytes + 6, message.begin() + 26);
        auto answer = packetLike(packet, message);
        answer->swapAddresses();
        down(nullptr, std::move(answer));
        break;
    }
    case 136: {   // neighbour advertisement
        if (!layer || !link || length < 32 || p[24] != 2) break;
        std::string target, mac;
        if (!layer->addressToString({p + 8, 16}, target)) break;
        if (!link->addressToString({p + 26, 6}, mac)) break;
        log(7, "%s: %s has %s", "icmp6::sendUp", target.c_str(), mac.c_str());
        layer->arpInsert(mac, target);
        break;
    }
    case 129:
        timeReply(packet, p, length);
        break;
    case 128: {
        std::vector<uint8_t> message(p, p + length);
        message[0] = 129;
        auto answer = packetLike(packet, message);
        answer->swapAddresses();
        down(nullptr, std::move(answer));
        break;
    }
    default:
        break;
    }
    return 2;
}

void icmp6::reset()
{
    pingTables::clear();
}

void icmp6::lwipEchoReply(ip*, const uint8_t* message, size_t length)
{
    if (!message || length < 8) return;
    const uint16_t identifier = readBig16(message + 6);
    uint32_t rtt = 0;
    if (!pingTables::takeAnswered(identifier, tickCount(), rtt)) return;
    pingTables::noteResult(identifier, rtt);
    raisePingResult(identifier, rtt);
}

} // namespace vq
