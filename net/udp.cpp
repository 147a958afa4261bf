// The UDP layer: ports and range, parameters, demultiplexing, the send dispatch and the
// operating-system socket transport. The lwIP endpoints are in udpLwip.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/udp.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "link/SIM7080g.h"
#include "link/lowLevelIf.h"
#include "net/ethernet.h"
#include "net/ip.h"

#include <cerrno>
#include <cstring>

namespace vq {

namespace {

void put16(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t((value >> 8) & 0xff);
    p[1] = uint8_t(value & 0xff);
}

// The modem's driver when the "phy" layer below is a SIM7080G modem: datagrams then go through
// the modem's own sockets.
std::shared_ptr<SIM7080g> modemOf(lowLevelIf* phy)
{
    if (!phy || phy->getPhyName() != "SIM7080g+LTE-M+NB-IoT") return nullptr;
    return std::dynamic_pointer_cast<SIM7080g>(phy->getDevice());
}

std::shared_ptr<SIM7080g> modemBelow(protocol* layer)
{
    return modemOf(dynamic_cast<lowLevelIf*>(layer->findLower("phy")));
}

uint16_t ipv4HeaderChecksum(const uint8_t* header)
{
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum & 0xffff);
}

// Dotted IPv4 text to its four bytes; zeros when the text is no address.
void ipv4Bytes(const std::string& text, uint8_t* out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) a.s_addr = 0;
    std::memcpy(out, &a.s_addr, 4);
}

// The udp layer whose last send on this thread failed; read by the commands that send.
thread_local const udp* failedSender = nullptr;

} // namespace

udp::udp(bool uncountedLayer) : protocol("udp", uncountedLayer)
{
    // Datagrams leave through lwIP, a socket or a modem, never through a lower layer.
    setCountsOwnSends(true);
}

udp::~udp()
{
    closeSockets();
    removeEndpoints();
    // The ip layer stays while this one leaves its subscribers.
    if (subscribedIp)
        if (instanceHold ip = holdInstance(subscribedIpNumber, subscribedIp))
            unsubscribe("NewAddress", subscribedIp);
}

// ---- ports --------------------------------------------------------------------------------

std::string udp::portText() const
{
    const std::string own = getName();
    size_t slash = own.find('/');
    return slash == std::string::npos ? std::string() : own.substr(slash + 1);
}

uint16_t udp::portFromName() const
{
    const std::string own = getName();
    size_t slash = own.find('/');
    if (slash == std::string::npos) return 0;
    return uint16_t(toInt(own.c_str() + slash + 1));
}

uint16_t udp::portAt(int32_t i) const
{
    return uint16_t(portFromName() + uint16_t(i) * uint16_t(portSkip));
}

int32_t udp::indexOfPort(uint16_t port) const
{
    for (int32_t i = 0; i < portRange; ++i)
        if (portAt(i) == port) return i;
    return -1;
}

std::string udp::getPeerKey()
{
    std::lock_guard g(peerMutex);
    return peerKey;
}

void udp::setPeerKey(const std::string& key)
{
    std::lock_guard g(peerMutex);
    peerKey = key;
}

// ---- parameters and addresses ----------------------------------------------------------------

std::string udp::get()
{
    std::string out = protocol::get();
    if (!out.empty()) out += "\n";
    const std::string id = getId();
    auto line = [&](const char* kind, const char* key, const std::string& value) {
        return std::string(kind) + " " + id + " " + key + " " + value;
    };
    out += line("read", "Port", portText()) + "\n";
    out += line("read", "Port_Range", std::to_string(portRange)) + "\n";
    out += line("set", "Dest_Port", std::to_string(destPort.load())) + "\n";
    out += line("read", "OS_Transport", isPhyOsTransport(this) ? "1" : "0") + "\n";
    out += line("read", "Port_Skip", std::to_string(portSkip));
    return out;
}

bool udp::parameterValue(const std::string& key, std::string& value)
{
    // Read on the packet paths of the layers above (the echo's answers).
    if (key == "Dest_Port") {
        value = std::to_string(destPort.load());
        return true;
    }
    return protocol::parameterValue(key, value);
}

bool udp::set(const std::string& key, const std::string& value)
{
    if (key == "Dest_Port") {
        // A port out of range is refused (an error frame), never stored.
        int port = 0;
        if (!parsePortNumber(value, port)) return false;
        destPort = port;
        return true;
    }
    return protocol::set(key, value);
}

bool udp::addressToString(std::span<const uint8_t> address, std::string& text)
{
    if (address.size() < 2) return false;
    text = std::to_string(address[0] << 8 | address[1]);
    return true;
}

bool udp::stringToAddress(const std::string& text, std::span<uint8_t> address)
{
    if (address.size() < 2) return false;
    put16(address.data(), uint32_t(toInt(text.c_str())));
    return true;
}

std::string udp::getDefinition()
{
    if (nameNow().find('/') == std::string::npos) return std::string();
    uint16_t port = portFromName();
    if (port == 68 || port == 53) return std::string();
    // The port word with its range and step, in the form "new" reads: port[#range[/skip]].
    std::string word = portText();
    if (portRange != 1 || portSkip != 1) {
        word += "#" + std::to_string(portRange);
        if (portSkip != 1) word += "/" + std::to_string(portSkip);
    }
    return newCommandPrefix() + " " + idOf(lower) + " udp " + commandWord(word);
}

// ---- packets through the layer graph -------------------------------------------------------------

int udp::getIndex(std::string& key, msg& packet)
{
    if (findLower("nbiot")) {
        key = getName();
        return 2;
    }
    if (packet.getProtocol() != "udp") return 0;
    if (packet.getLength(-1) < 4) return 0;
    const uint8_t* header = packet.getData(-1);
    uint16_t destination = uint16_t(header[2] << 8 | header[3]);
    if (indexOfPort(destination) < 0) return 0;
    key = getName();
    return protocol::getIndex(key, packet);
}

int udp::sendUp(msg& packet)
{
    if (findLower("nbiot")) return 1;
    // A datagram needs its whole header, and its length field counts that header.
    if (packet.getLength(-1) < headerSize) return 0;
    const uint8_t* header = packet.getData(-1);
    int source = header[0] << 8 | header[1];
    int length = header[4] << 8 | header[5];
    if (length < headerSize) return 0;
    packet.setL4Destination(portText());
    packet.setL4Source(std::to_string(source));
    packet.setReadOffset(packet.getReadOffset() + headerSize);
    if (length - headerSize < packet.getLength(-1)) packet.setLength(packet.getReadOffset() + length - headerSize);
    return 1;
}

bool udp::onUnknownIndex(std::string& key, msg& packet)
{
    // A datagram for a port nobody holds goes to the icmp layer, marked as UDP, so that it can
    // answer "port unreachable". When there is no icmp layer either, the lookup ends here.
    if (key == "icmp") return false;
    key = "icmp";
    packet.setProtocol("udp");
    return true;
}

int udp::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    if (packet->getL4Destination().empty()) packet->setL4Destination(std::to_string(uint32_t(destPort.load())));
    log(7, "%s: udp data to %s:%s", "udp::sendDown", packet->getL3Destination().c_str(),
        packet->getL4Destination().c_str());
    ip* ipLayer = findIp();
    fillFromIp(*packet, ipLayer);
    // UDP's length field (and IPv4's total length) bound a datagram: a longer one would leave
    // cut to what the 16-bit lengths keep, or not at all.
    const int length = packet->getLength(-1);
    const bool ipv6 = packet->getL3Destination().find(':') != std::string::npos;
    const int limit = ipv6 ? 65527 : 65507;
    if (length > limit) {
        log(3, "%s: datagram of %d bytes is longer than UDP carries (%d), not sent", "udp::sendDown", length, limit);
        failedSender = this;
        noteSendFailure("udp " + getId() + ": a datagram of " + std::to_string(length) +
                        " bytes is longer than UDP carries (" + std::to_string(limit) + ")");
        return 0;
    }
    int result;
    // One look for the interface below serves both questions: a modem's sockets, or the system's.
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (phy && phy->refusesSends()) {
        // lwIP would take the datagram and wait for an address nobody can answer.
        failedSender = this;
        return 0;
    }
    if (std::shared_ptr<SIM7080g> modem = modemOf(phy)) {
        // A datagram the modem did not take is not reported as sent.
        result = modem->sendTo(packet->getL3Destination(), packet->getL4Destination(), packet->getData(-1),
                               length > 0 ? length : 0)
                     ? 1
                     : 0;
        if (result) countDown(*packet);
    } else {
        result = phy && phy->isOsTransport() ? sendSocket(*packet) : sendLwip(std::move(packet), ipLayer);
    }
    if (result == 0) {
        failedSender = this;
        noteSendFailure("udp " + getId() + " could not send the datagram");
    }
    return result;
}

bool udp::query(const std::vector<std::string>& words, std::string& result)
{
    // A datagram that this layer could not send is not answered as sent.
    if (!words.empty() && (words[0] == "Inject_Raw_Data" || words[0].compare(0, 4, "Send") == 0)) {
        failedSender = nullptr;
        bool done = protocol::query(words, result);
        if (done && failedSender == this) {
            log(3, "%s: %s not sent", "udp::query", result.c_str());
            result.clear();
            done = false;
        }
        failedSender = nullptr;
        return done;
    }
    return protocol::query(words, result);
}

// ---- activation -----------------------------------------------------------------------------

bool udp::init()
{
    if (std::shared_ptr<SIM7080g> modem = modemBelow(this)) {
        if (nameNow().find('/') != std::string::npos) modem->setLocalPort(portFromName());
        return true;
    }
    if (isPhyOsTransport(this)) return openSockets();
    subscribeToIp();
    return true;
}

bool udp::close()
{
    if (std::shared_ptr<SIM7080g> modem = modemBelow(this)) modem->close();
    closeSockets();
    removeEndpoints();
    return true;
}

// ---- operating-system sockets ----------------------------------------------------------------

std::vector<uint16_t> udp::socketPorts()
{
    std::lock_guard g(socketMutex);
    return socketPortList;
}

bool udp::openSockets()
{
    // A second activation starts again from a clean state.
    closeSockets();
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getAddresses().empty()) {
        log(3, "%s: failed to find valid address [%d]", "udp::init", errno);
        return false;
    }
    localAddress = phy->getAddresses().front();
    log(7, "%s: found valid address %s", "udp::init", localAddress.c_str());

    sockaddr_in local{};
    local.sin_family = AF_INET;
    bool addressOk = inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) == 1;
    for (int32_t i = 0; i < portRange; ++i) {
        uint16_t port = portAt(i);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            log(3, "%s: failed to create os socket %s:%d [%d]", "udp::init", localAddress.c_str(), port, errno);
            return false;
        }
        local.sin_port = htons(port);
        if (!addressOk || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            int error = addressOk ? errno : EINVAL;
            ::close(fd);
            log(3, "%s: error binding socket [%d]", "udp::init", error);
            return false;
        }
        log(7, "%s: os socket %d bound as %s:%d", "udp::init", fd, localAddress.c_str(), port);
        std::lock_guard g(socketMutex);
        sockets.push_back(fd);
        socketPortList.push_back(port);
    }

    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        log(3, "%s: failed to create wake-up descriptor [%d]", "udp::init", errno);
        return false;
    }
    stopFlag = false;
    receiver = std::thread(&udp::receiveThread, this);
    log(3, "%s: done launching timer", "udp::init");
    return true;
}

void udp::receiveThread()
{
    prepareThreadSignalStack();
    // The socket list does not change while the thread runs: closing stops and joins the thread first.
    std::vector<pollfd> watched;
    std::vector<uint16_t> ports;
    {
        std::lock_guard g(socketMutex);
        for (int fd : sockets) watched.push_back({fd, POLLIN, 0});
        ports = socketPortList;
    }
    watched.push_back({wakeFd, POLLIN, 0});
    std::vector<uint8_t> buffer(receiveBufferSize);

    while (!stopFlag) {
        int ready = ::poll(watched.data(), nfds_t(watched.size()), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log(3, "%s: wait failed [%d]", "udp::receiveThread", errno);
            return;
        }
        if (stopFlag) return;
        for (size_t i = 0; i + 1 < watched.size(); ++i) {
            if (!(watched[i].revents & (POLLIN | POLLERR))) continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got;
            {
                std::lock_guard g(socketMutex);
                got = ::recvfrom(watched[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
            }
            if (got <= 0 || got >= receiveBufferSize) continue;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string source = text;
            std::string sourcePort = std::to_string(ntohs(from.sin_port));
            int length = int(got);
            log(7, "%s: data from %s in len = %d", "udp::receiveThread", (source + ":" + sourcePort).c_str(), length);
            logHex(9, buffer.data(), length, 0, 0);

            auto packet = std::make_unique<msg>();
            packet->setData(buffer.data(), length);
            packet->setL3Source(source);
            packet->setL4Source(sourcePort);
            packet->setL3Destination(localAddress);
            packet->setL4Destination(std::to_string(ports[i]));
            countUp(*packet);
            std::string key = source + "+" + sourcePort;
            setPeerKey(key);
            packet->setAccessId(key);
            writeCaptureFrame(*packet);   // without an ethernet layer below there is no file to copy into
            in(std::move(packet), false);
            if (stopFlag) return;
        }
    }
}

int udp::sendSocket(msg& packet)
{
    int sourcePort = toInt(packet.getL4Source().c_str());
    if (sourcePort == 0) sourcePort = portFromName();
    if (sourcePort < 0 || sourcePort > 0xffff) return 0;
    int32_t i = indexOfPort(uint16_t(sourcePort));
    if (i < 0) return 0;

    // Whatever does not leave through the socket is answered as not sent (0).
    std::unique_lock g(socketMutex);
    if (size_t(i) >= sockets.size()) return 0;
    pollfd writable{sockets[size_t(i)], POLLOUT, 0};
    if (::poll(&writable, 1, 0) != 1 || !(writable.revents & POLLOUT)) return 0;
    int length = packet.getLength(-1);
    log(7, "%s: data out len = %d", "udp::sendDown", length);
    if (length > 0) logHex(9, packet.getData(-1), length, 0, 0);
    writeCaptureFrame(packet);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(toInt(packet.getL4Destination().c_str())));
    // A destination that is no IPv4 address is dropped rather than sent to the broadcast address.
    if (inet_pton(AF_INET, packet.getL3Destination().c_str(), &to.sin_addr) != 1) return 0;
    const bool sent = ::sendto(sockets[size_t(i)], packet.getData(-1), size_t(length > 0 ? length : 0), MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    g.unlock();
    if (!sent) return 0;
    countDown(packet);
    return 1;
}

void udp::closeSockets()
{
    stopFlag = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
    if (receiver.joinable()) {
        if (receiver.get_id() == std::this_thread::get_id())
            receiver.detach();   // closed from a delivery on the thread itself: it ends after this cycle
        else
            receiver.join();
    }
    {
        std::lock_guard g(socketMutex);
        for (int fd : sockets) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        sockets.clear();
        socketPortList.clear();
    }
    if (wakeFd >= 0 && !receiver.joinable()) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

bool udp::writeCaptureFrame(msg& packet)
{
    auto* eth = dynamic_cast<ethernet*>(findLower("ethernet"));
    if (!eth) return false;
    if (!eth->getCapture().isOpen()) return true;

    int payload = packet.getLength(-1);
    if (payload < 0) payload = 0;
    std::vector<uint8_t> frame(size_t(42 + payload), 0);
    uint8_t* f = frame.data();
    put16(f + 12, 0x0800);
    uint8_t* iph = f + 14;
    iph[0] = 0x45;
    put16(iph + 2, uint32_t(28 + payload));
    iph[8] = 64;
    iph[9] = 17;
    ipv4Bytes(packet.getL3Source(), iph + 12);
    ipv4Bytes(packet.getL3Destination(), iph + 16);
    put16(iph + 10, ipv4HeaderChecksum(iph));
    uint8_t* udph = iph + 20;
    stringToAddress(packet.getL4Source(), std::span<uint8_t>(udph, 2));
    stringToAddress(packet.getL4Destination(), std::span<uint8_t>(udph + 2, 2));
    put16(udph + 4, uint32_t(8 + payload));
    if (payload > 0) std::memcpy(udph + 8, packet.getData(-1), size_t(payload));

    msg copy;
    copy.setData(frame.data(), int(frame.size()));
    eth->writePcap(copy);
    return true;
}

} // namespace vq
