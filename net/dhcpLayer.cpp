// The DHCP server and client layer. Messages are parsed with every length checked against the
// bytes present: option 0 is one byte of padding, 255 ends the options, and an option that
// would run past the message ends the scan.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/dhcpLayer.h"

#include "core/util/addressText.h"
#include "core/util/platform.h"
#include "net/dns.h"
#include "net/ip.h"
#include "net/udp.h"

#include "lwip/etharp.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vq {

namespace {

std::atomic<uint32_t> hostCounter{0};

constexpr uint8_t discoverType = 1, offerType = 2, requestType = 3, declineType = 4, ackType = 5, nakType = 6,
                  releaseType = 7, informType = 8;
constexpr int ciaddrAt = 12, yiaddrAt = 16;

uint32_t read32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void write32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An IPv4 text as a number in host order; false when it is not an address.
bool addressNumber(const std::string& text, uint32_t& number)
{
    uint8_t bytes[4];
    if (!textToIpv4(text.c_str(), bytes)) return false;
    number = read32(bytes);
    return true;
}

std::string addressText(uint32_t number)
{
    uint8_t bytes[4];
    write32(bytes, number);
    std::string text;
    ipv4ToText(bytes, text);
    return text;
}

std::string macText(const uint8_t* mac)
{
    std::string text;
    macToText(mac, text, true, false);
    return text;
}

// Appends one option: code, length and value.
void addOption(std::vector<uint8_t>& out, uint8_t code, const void* value, size_t length)
{
    out.push_back(code);
    out.push_back(uint8_t(length));
    const auto* bytes = static_cast<const uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + length);
}

void addAddressOption(std::vector<uint8_t>& out, uint8_t code, const std::string& text)
{
    uint8_t bytes[4] = {};
    textToIpv4(text.c_str(), bytes);
    addOption(out, code, bytes, 4);
}

void addTimeOption(std::vector<uint8_t>& out, uint8_t code, int32_t seconds)
{
    uint8_t bytes[4];
    write32(bytes, uint32_t(seconds));
    addOption(out, code, bytes, 4);
}

bool lwipRunning()
{
    return sys_mutex_valid(&lock_tcpip_core);
}

} // namespace

struct dhcpLayer::parsedOptions {
    int type = -1;                 // option 53, -1 when absent
    std::string requested;         // option 50
    bool askMask = false, askRouter = false, askDomain = false, askDns = false;   // option 55
    std::string mask, router, serverId, dnsServer, domain;                       // 1, 3, 54, 6, 15
    bool hasRenewal = false, hasRebind = false, hasLease = false;
    int32_t renewalTime = 0, rebindTime = 0, leaseTime = 0;
};

dhcpLayer::dhcpLayer() : protocol("dhcp"), timer(std::make_unique<eventTimer>())
{
    char text[32];
    std::snprintf(text, sizeof text, "dhcp-%X", hostCounter.fetch_add(1));
    hostName = text;
    creationTime = int64_t(std::time(nullptr));
}

dhcpLayer::~dhcpLayer()
{
    stopRetries();
    timer.reset();
}

bool dhcpLayer::close()
{
    // Before any layer of the graph goes: a retry sends through the layers below, which are
    // deleted one by one afterwards.
    stopRetries();
    return protocol::close();
}

void dhcpLayer::stopRetries()
{
    closing = true;
    timer->clearEvents();   // waits for a firing in progress
    // A retry handed to lwIP's thread has run (and found the layer closing) before this returns.
    if (lwipRunning()) {
        sys_sem_t done;
        if (sys_sem_new(&done, 0) == ERR_OK) {
            if (tcpip_callback([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &done) == ERR_OK)
                sys_arch_sem_wait(&done, 0);
            sys_sem_free(&done);
        }
    }
}

uint16_t dhcpLayer::secondsSinceCreation() const
{
    return uint16_t(int64_t(std::time(nullptr)) - creationTime);
}

ip* dhcpLayer::findIp()
{
    return dynamic_cast<ip*>(findLower("ip"));
}

// ---- parameters ------------------------------------------------------------------------------

void dhcpLayer::setAddressText(const std::string& text)
{
    std::lock_guard g(serverLock);
    address = text;
}

void dhcpLayer::setNetmaskText(const std::string& text)
{
    std::lock_guard g(serverLock);
    netmask = text;
}

void dhcpLayer::setDomainNameText(const std::string& text)
{
    std::lock_guard g(serverLock);
    domainName = text;
}

void dhcpLayer::setDnsText(const std::string& text)
{
    std::lock_guard g(serverLock);
    dns = text;
}

void dhcpLayer::setRangeText(const std::string& text)
{
    std::lock_guard g(serverLock);
    rangeText = text;
}

std::string dhcpLayer::get()
{
    std::string text = protocol::get();
    if (!serverSupport) return text;
    const std::string id = getId();
    std::vector<std::pair<std::string, std::string>> lines = {
        {"Renewal", std::to_string(renewal.load())},
        {"Lease", std::to_string(lease.load())},
        {"Rebind", std::to_string(rebind.load())},
        {"New_Address_On_Renewal", newAddressOnRenewal ? "1" : "0"},
        {"Server_Support", serverSupport ? "1" : "0"},
    };
    {
        std::lock_guard g(serverLock);
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"Address", address},
                                         {"Netmask", netmask},
                                         {"DNS", dns},
                                         {"Domain_Name", domainName},
                                         {"Range", rangeText}})
            if (!value.empty()) lines.emplace_back(key, value);
    }
    for (const auto& [key, value] : lines) {
        if (!text.empty()) text += "\n";
        text += "set " + id + " " + key + " " + value;
    }
    return text;
}

bool dhcpLayer::set(const std::string& key, const std::string& value)
{
    const long number = std::strtol(value.c_str(), nullptr, 10);
    if (key == "Server_Support") setServerSupport(number != 0);
    else if (key == "New_Address_On_Renewal") newAddressOnRenewal = number != 0;
    else if (key == "Address") setAddressText(value);
    else if (key == "Netmask") setNetmaskText(value);
    else if (key == "Domain_Name") setDomainNameText(value);
    else if (key == "DNS") setDnsText(value);
    else if (key == "Range") setRangeText(value);
    else if (key == "Renewal") renewal = int32_t(number);
    else if (key == "Lease") lease = int32_t(number);
    else if (key == "Rebind") rebind = int32_t(number);
    else protocol::set(key, value);
    return true;
}

bool dhcpLayer::addressToString(std::span<const uint8_t>, std::string&)
{
    return false;
}

bool dhcpLayer::stringToAddress(const std::string&, std::span<uint8_t>)
{
    return false;
}

int dhcpLayer::getIndex(std::string& key, msg& packet)
{
    key = "dhcp";
    return protocol::getIndex(key, packet);
}

int dhcpLayer::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet || !lower) return 0;
    packet->setProtocol("dhcp");
    return lower->down(this, std::move(packet));
}

std::string dhcpLayer::getDefinition()
{
    if (!serverSupport) return std::string();
    return newCommandPrefix() + " " + idOf() + " dhcp";
}

std::map<std::string, std::string> dhcpLayer::getLeaseTable()
{
    std::lock_guard g(serverLock);
    return leaseTable;
}

// ---- receiving ---------------------------------------------------------------------------------

bool dhcpLayer::parseOptions(const uint8_t* message, int length, parsedOptions& out)
{
    if (length < optionsAt || read32(message + headerSize) != cookie) return false;
    for (int i = optionsAt; i < length;) {
        const uint8_t code = message[i];
        if (code == 0) {
            ++i;
            continue;
        }
        if (code == 255 || i + 1 >= length) break;
        const int size = message[i + 1];
        if (i + 2 + size > length) break;
        const uint8_t* value = message + i + 2;
        auto addressValue = [&](std::string& text) {
            if (size >= 4) ipv4ToText(value, text);
        };
        auto timeValue = [&](bool& has, int32_t& time) {
            if (size < 4) return;
            has = true;
            time = int32_t(read32(value));
        };
        switch (code) {
        case 53:
            if (size >= 1) out.type = value[0];
            break;
        case 50: addressValue(out.requested); break;
        case 55:
            for (int k = 0; k < size; ++k) {
                if (value[k] == 1) out.askMask = true;
                if (value[k] == 3) out.askRouter = true;
                if (value[k] == 15) out.askDomain = true;
                if (value[k] == 6) out.askDns = true;
            }
            break;
        case 1: addressValue(out.mask); break;
        case 3: addressValue(out.router); break;
        case 54: addressValue(out.serverId); break;
        case 6: addressValue(out.dnsServer); break;
        case 15: out.domain.assign(reinterpret_cast<const char*>(value), size_t(size)); break;
        case 58: timeValue(out.hasRenewal, out.renewalTime); break;
        case 59: timeValue(out.hasRebind, out.rebindTime); break;
        case 51: timeValue(out.hasLease, out.leaseTime); break;
        default: break;
        }
        i += 2 + size;
    }
    return true;
}

int dhcpLayer::sendUp(msg& packet)
{
    const uint8_t* message = packet.getData(-1);
    const int length = packet.getLength(-1);
    if (!message || length < optionsAt) return 2;
    const uint32_t xidLittle = uint32_t(message[4]) | uint32_t(message[5]) << 8 | uint32_t(message[6]) << 16 |
                               uint32_t(message[7]) << 24;
    log(7, "%s: incoming dhcp (%s), xid %X", "dhcpLayer::sendUp", getName().c_str(), xidLittle);
    if (serverSupport && message[0] == 1) serverStep(packet, message, length);
    else clientStep(packet, message, length);
    return 2;
}

std::string dhcpLayer::nextPoolAddress(const std::string& client)
{
    // Caller holds serverLock.
    uint32_t first = 0;
    const long count = std::strtol(rangeText.c_str(), nullptr, 10);
    if (!addressNumber(address, first) || count <= 0) return std::string();
    for (long tries = 0; tries < count; ++tries) {
        if (poolIndex < 0 || poolIndex >= count) poolIndex = 0;
        std::string candidate = addressText(first + uint32_t(poolIndex));
        if (++poolIndex >= count) poolIndex = 0;
        bool taken = declined.count(candidate) != 0;
        for (const auto& [link, leased] : leaseTable)
            if (leased == candidate && link != client) taken = true;
        if (!taken) return candidate;
    }
    return std::string();
}

void dhcpLayer::serverStep(msg& packet, const uint8_t* message, int length)
{
    // Without an ip layer below the server has no address of its own and does not answer.
    ip* ipLayer = findIp();
    if (!ipLayer) return;
    const std::string own = ipLayer->getName();
    std::unique_lock g(serverLock);
    if (address.empty() || rangeText.empty()) {
        g.unlock();
        log(3, "%s: lan addresses not set", "dhcpLayer::sendUp");
        return;
    }
    parsedOptions options;
    if (!parseOptions(message, length, options)) return;

    // The client is the hardware address the message names.
    const std::string client = macText(message + 28);
    packet.setL2Source(client);
    const uint8_t type = uint8_t(options.type);

    // A release or decline is never answered and takes no address: a release frees the
    // client's lease, a decline (the address is in use on the link) keeps the address out of
    // the pool. Message types a server does not take are ignored.
    if (options.type == releaseType || options.type == declineType) {
        const std::string named =
            options.type == releaseType ? addressText(read32(message + ciaddrAt)) : options.requested;
        auto known = leaseTable.find(client);
        if (known != leaseTable.end() && known->second == named) leaseTable.erase(known);
        uint32_t number = 0, first = 0;
        const long count = std::strtol(rangeText.c_str(), nullptr, 10);
        if (options.type == declineType && addressNumber(named, number) && addressNumber(address, first) &&
            number >= first && uint64_t(number) < uint64_t(first) + uint64_t(count > 0 ? count : 0)) {
            declined.insert(named);
            log(3, "%s: %s declines %s", "dhcpLayer::sendUp", client.c_str(), named.c_str());
        }
        return;
    }
    if (options.type != -1 && options.type != discoverType && options.type != requestType && options.type != informType)
        return;

    // A request naming another server is that server's: the client chose it.
    if (options.type == requestType && !options.serverId.empty() && options.serverId != own) return;

    std::string chosen;
    bool refused = false;
    if (options.type != informType) {
        // The address asked for: option 50, else the client's own (a renewing client), else yiaddr.
        uint32_t requested = 0, first = 0;
        bool haveRequest = !options.requested.empty() && addressNumber(options.requested, requested);
        for (int at : {ciaddrAt, yiaddrAt}) {
            if (haveRequest) break;
            requested = read32(message + at);
            haveRequest = requested != 0;
        }
        const long count = std::strtol(rangeText.c_str(), nullptr, 10);
        if (haveRequest && (!addressNumber(address, first) || count <= 0 || requested < first ||
                            uint64_t(requested) >= uint64_t(first) + uint64_t(count))) {
            // Outside the pool (and so the subnet it serves): a request is refused.
            if (options.type == requestType) {
                refused = true;
                log(3, "%s: %s asks for %s, outside the pool", "dhcpLayer::sendUp", client.c_str(),
                    addressText(requested).c_str());
            }
            haveRequest = false;
        }
        std::string wanted = haveRequest ? addressText(requested) : std::string();

        // An address leased to another client, or declined, is never given to this one: a request
        // for it is refused, a discovery gets another address.
        if (!wanted.empty()) {
            bool taken = declined.count(wanted) != 0;
            for (const auto& [link, leased] : leaseTable)
                if (leased == wanted && link != client) taken = true;
            if (taken) {
                if (options.type == requestType) {
                    refused = true;
                    log(3, "%s: %s asks for %s, leased to another client", "dhcpLayer::sendUp", client.c_str(),
                        wanted.c_str());
                }
                wanted.clear();
            }
        }

        auto known = leaseTable.find(client);
        if (refused) {
            // Answered with a refusal below.
        } else if (known != leaseTable.end() && !newAddressOnRenewal) {
            if (wanted != known->second)
                log(3, "%s: failed to assign address for %s, already set %s", "dhcpLayer::sendUp", client.c_str(),
                    known->second.c_str());
            // A request for another address than the client's lease is refused: it asks again.
            if (options.type == requestType && !wanted.empty() && wanted != known->second) refused = true;
            else chosen = known->second;
        } else if (options.type != requestType || wanted.empty()) {
            chosen = wanted.empty() ? nextPoolAddress(client) : wanted;
            if (chosen.empty()) {
                log(3, "%s: no address left for %s", "dhcpLayer::sendUp", client.c_str());
                return;
            }
            leaseTable[client] = chosen;
            log(7, "%s: new dhcp address %s for %s", "dhcpLayer::sendUp", chosen.c_str(), client.c_str());
        } else {
            // A request for a free pool address: it is acknowledged and now leased to the client.
            chosen = wanted;
            leaseTable[client] = chosen;
        }
    }
    const std::string mask = netmask, server = dns, domain = domainName;
    g.unlock();

    std::vector<uint8_t> reply(optionsAt, 0);
    reply[0] = 2;
    reply[1] = 1;
    reply[2] = 6;
    std::memcpy(&reply[4], message + 4, 4);
    reply[8] = uint8_t(secondsSinceCreation() >> 8);
    reply[9] = uint8_t(secondsSinceCreation());
    reply[10] = 0x80;
    uint8_t bytes[4] = {};
    if (!refused && textToIpv4(chosen.c_str(), bytes)) std::memcpy(&reply[16], bytes, 4);
    std::memset(bytes, 0, 4);
    if (textToIpv4(own.c_str(), bytes)) std::memcpy(&reply[20], bytes, 4);
    std::memcpy(&reply[28], message + 28, 6);
    write32(&reply[headerSize], cookie);

    auto answer = std::make_unique<msg>();
    answer->setL2Source(packet.getL2Destination());
    answer->setL2Destination(client);
    answer->setL3Source(packet.getL3Destination());
    answer->setL3Destination(packet.getL3Source());
    answer->setL4Source(packet.getL4Destination());
    answer->setL4Destination(packet.getL4Source());

    if (refused) {
        addOption(reply, 53, &nakType, 1);
        addAddressOption(reply, 54, own);
        answer->setL3Destination("255.255.255.255");
    } else {
        if (type == discoverType) {
            addOption(reply, 53, &offerType, 1);
            answer->setL3Destination("255.255.255.255");
        } else if (type == informType) {
            // The client has its address: configuration only, straight to it, and no lease.
            addOption(reply, 53, &ackType, 1);
            if (const uint32_t clientAddress = read32(message + ciaddrAt); clientAddress != 0)
                answer->setL3Destination(addressText(clientAddress));
        } else if (type == requestType) {
            addOption(reply, 53, &ackType, 1);
            answer->setL3Destination(chosen);
            // The client has no address yet: lwIP learns its link address here.
            if (ipLayer->getNetif(0) && lwipRunning()) {
                ip4_addr_t target;
                struct eth_addr hardware;
                std::memcpy(hardware.addr, message + 28, 6);
                if (ip4addr_aton(chosen.c_str(), &target)) {
                    LOCK_TCPIP_CORE();
                    etharp_add_static_entry(&target, &hardware);
                    UNLOCK_TCPIP_CORE();
                }
            }
        }
        if (options.askMask && !mask.empty()) addAddressOption(reply, 1, mask);
        if (type != informType) {
            addTimeOption(reply, 58, renewal);
            addTimeOption(reply, 59, rebind);
            addTimeOption(reply, 51, lease);
        }
        if (options.askRouter) addAddressOption(reply, 3, own);
        if (options.askDns && !server.empty()) addAddressOption(reply, 6, server);
        if (options.askDomain && !domain.empty())
            addOption(reply, 15, domain.data(), domain.size() > 255 ? 255 : domain.size());
        addAddressOption(reply, 54, own);
    }
    reply.push_back(255);
    answer->setData(reply.data(), int(reply.size()));
    if (lower) lower->down(this, std::move(answer));
}

// ---- client ----------------------------------------------------------------------------------------

size_t dhcpLayer::pendingCount()
{
    std::lock_guard g(clientLock);
    return pendingTransactions.size();
}

std::vector<uint32_t> dhcpLayer::pendingIds()
{
    std::lock_guard g(clientLock);
    std::vector<uint32_t> ids;
    for (const auto& record : pendingTransactions) ids.push_back(record.xid);
    return ids;
}

std::vector<uint8_t> dhcpLayer::clientMessage(uint32_t xid, uint16_t flags, uint8_t type, const std::string& requested,
                                              const std::string& serverId)
{
    std::vector<uint8_t> out(optionsAt, 0);
    out[0] = 1;
    out[1] = 1;
    out[2] = 6;
    write32(&out[4], xid);
    const uint16_t secs = secondsSinceCreation();
    out[8] = uint8_t(secs >> 8);
    out[9] = uint8_t(secs);
    out[10] = uint8_t(flags >> 8);
    out[11] = uint8_t(flags);
    uint8_t link[6] = {};
    protocol* eth = findLower("ethernet");
    if (eth) eth->stringToAddress(eth->getName(), link);
    std::memcpy(&out[28], link, 6);
    write32(&out[headerSize], cookie);

    addOption(out, 53, &type, 1);
    if (!requested.empty()) addAddressOption(out, 50, requested);
    if (!serverId.empty()) addAddressOption(out, 54, serverId);
    const uint8_t asked[4] = {1, 3, 15, 6};
    if (type == discoverType) addOption(out, 55, asked, 4);
    if (eth) {
        uint8_t identifier[7] = {1};
        std::memcpy(identifier + 1, link, 6);
        addOption(out, 61, identifier, 7);
    }
    if (type == requestType) addOption(out, 55, asked, 4);
    addOption(out, 12, hostName.data(), hostName.size());
    out.push_back(255);
    return out;
}

void dhcpLayer::sendClientMessage(std::vector<uint8_t> message)
{
    auto packet = std::make_unique<msg>();
    packet->setData(message.data(), int(message.size()));
    packet->setL2Destination("ff:ff:ff:ff:ff:ff");
    packet->setL3Destination("255.255.255.255");
    packet->setL4Destination(std::to_string(67));
    if (lower) lower->down(this, std::move(packet));
}

bool dhcpLayer::discover()
{
    if (bound) return false;
    // A udp layer binds its port when the ip layer below announces an address; before the
    // lease there is none, so the client has its port bound on the unconfigured interface.
    if (auto* port = dynamic_cast<udp*>(lower); port && port->endpointPorts().empty())
        if (ip* ipLayer = findIp(); ipLayer && !ipLayer->hasAddress(false)) port->onNotification("NewAddress", ipLayer, nullptr);
    // Transaction ids come from the system's random source: a peer must not guess them.
    uint32_t xid = 0;
    if (!randomBytes(&xid, sizeof xid)) xid = uint32_t(rand15()) * 0x20003u;
    std::vector<uint8_t> message = clientMessage(xid, 0x8000, discoverType, std::string(), std::string());
    {
        std::lock_guard g(clientLock);
        pendingTransactions.push_back({0, xid});
    }
    scheduleRetry();
    protocol* eth = findLower("ethernet");
    log(7, "%s: discovery sent %s", "dhcpLayer::discover", eth ? eth->getName().c_str() : "");
    sendClientMessage(std::move(message));
    return true;
}

void dhcpLayer::request(const std::string&, const std::string&, const std::string&, pendingTransaction& record)
{
    // Caller holds clientLock; the message is sent and the retry scheduled by the caller once
    // the lock is released.
    log(7, "%s: request sent", "dhcpLayer::request");
    record.state = 1;
}

// The retry runs on lwIP's thread: the timer's thread holds the timer's lock while it fires,
// and lwIP's thread (which answers offers) takes that lock under lwIP's core lock.
void dhcpLayer::scheduleRetry()
{
    if (closing) return;
    timer->addEvent(0, 3000, [this](vq::event&) {
        if (closing) return true;
        if (!lwipRunning() || tcpip_callback(&dhcpLayer::retryOnLwipThread, this) != ERR_OK) discover();
        return true;
    });
}

void dhcpLayer::retryOnLwipThread(void* layer)
{
    auto* self = static_cast<dhcpLayer*>(layer);
    if (!self->closing) self->discover();
}

void dhcpLayer::clientStep(msg& packet, const uint8_t* message, int length)
{
    const uint32_t xid = read32(message + 4);
    parsedOptions options;
    const bool withCookie = parseOptions(message, length, options);
    std::vector<std::vector<uint8_t>> toSend;
    ip* ipLayer = findIp();
    bool acknowledged = false;
    {
        std::lock_guard g(clientLock);
        for (auto& record : pendingTransactions) {
            log(7, "%s: incoming dhcp (%s), comparing xid %X vs %X", "dhcpLayer::sendUp", getName().c_str(), xid,
                record.xid);
            if (record.xid != xid) continue;
            if (record.state == 0 && message[0] == 2) {
                log(7, "%s: incoming dhcp (%s), discovery pending xid %X", "dhcpLayer::sendUp", getName().c_str(), xid);
                std::string offered;
                ipv4ToText(message + 16, offered);
                if (ipLayer) ipLayer->arpInsert(packet.getL2Source(), packet.getL3Source());
                if (!withCookie || options.type != offerType) continue;
                offerMask = options.mask;
                offerRouter = options.router;
                offerServer = options.serverId.empty() ? packet.getL3Source() : options.serverId;
                offerDns = options.dnsServer;
                offerDomain = options.domain;
                log(7, "%s: sending request %s:%s - %s xid %X", "dhcpLayer::sendUp", packet.getL2Source().c_str(),
                    offerServer.c_str(), offered.c_str(), xid);
                request(packet.getL2Source(), offerServer, offered, record);
                toSend.push_back(clientMessage(xid, 0, requestType, offered, offerServer));
                continue;
            }
            if (record.state == 1 && message[0] == 2) {
                if (options.hasRenewal) renewal = options.renewalTime;
                if (options.hasRebind) rebind = options.rebindTime;
                if (options.hasLease) lease = options.leaseTime;
                log(7, "%s: incoming dhcp (%s), request pending xid %X tlv %X size %d value %X", "dhcpLayer::sendUp",
                    getName().c_str(), xid, 53, 1, options.type < 0 ? 0 : options.type);
                acknowledged = withCookie && options.type == ackType;
                log(7, "%s: incoming dhcp (%s), request pending xid %X is ok? %d", "dhcpLayer::sendUp",
                    getName().c_str(), xid, acknowledged ? 1 : 0);
                break;
            }
        }
        if (acknowledged) pendingTransactions.clear();
    }
    if (!toSend.empty() || acknowledged) timer->clearEvents();
    for (auto& message : toSend) {
        sendClientMessage(std::move(message));
        scheduleRetry();
    }
    if (acknowledged && ipLayer) {
        std::string leased;
        ipv4ToText(message + 16, leased);
        configureIp(ipLayer, leased);
    }
}

void dhcpLayer::configureIp(ip* layer, const std::string& leased)
{
    std::string mask, router, dnsServer, domain;
    {
        std::lock_guard g(clientLock);
        mask = offerMask;
        router = offerRouter;
        dnsServer = offerDns;
        domain = offerDomain;
    }
    layer->setMask(mask);
    layer->setDefaultGateway(router);
    if (!domain.empty()) layer->setDomainName(domain);
    if (!dnsServer.empty()) {
        layer->clearDnsServers();
        layer->addAddress(dnsServer);
        auto* port = new udp(true);
        auto* resolver = new vq::dns();
        if (!layer->getTag().empty()) {
            port->setTag(layer->getTag() + "-dnsudp");
            resolver->setTag(layer->getTag() + "-dnsraw");
        }
        // Like every layer of the graph, the two belong to the agent, which removes them.
        layer->addProtocol("udp/53", port);
        port->addProtocol("dns", resolver);
        port->init();
        resolver->init();
    }

    // lwIP's interface takes the address too, so that the stack answers on it.
    if (struct netif* nif = layer->getNetif(0); nif && lwipRunning()) {
        ip4_addr_t a, m, gw;
        if (!ip4addr_aton(leased.c_str(), &a)) ip4_addr_set_zero(&a);
        if (!ip4addr_aton(mask.c_str(), &m)) ip4_addr_set_zero(&m);
        if (!ip4addr_aton(router.c_str(), &gw)) ip4_addr_set_zero(&gw);
        LOCK_TCPIP_CORE();
        netif_set_addr(nif, &a, &m, &gw);
        UNLOCK_TCPIP_CORE();
    }
    // The layer takes its new name while it still stands under the old key, and enters the new
    // key before the old one goes: a frame from below, or a lookup by name, finds it at every
    // moment of the change.
    protocol* below = layer->getLower();
    const std::string previous = layer->getName();
    layer->setName(leased);
    if (below && previous != leased) {
        below->enterProtocol(leased, layer);
        below->removeProtocol(previous, false);   // relinked below at once
        layer->setLower(below);
        layer->setSecondLower(nullptr);
    }
    bound = true;
    log(7, "%s: address %s, route %s, mask %s, lease %d", "dhcpLayer::sendUp", leased.c_str(), router.c_str(),
        mask.c_str(), lease.load() / 86400);
}

} // namespace vq
