// The tcp layer over operating-system sockets: one listening socket bound to the interface's
// first address and the layer's port, outgoing sockets made by sendDown, and one worker thread
// per layer that accepts, writes what is queued and reads what arrives. The worker sleeps in
// poll() until a socket is ready or the layer wakes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tcp.h"

#include "core/util/platform.h"
#include "link/lowLevelIf.h"
#include "net/ethernet.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

constexpr int readSize = 15140;

struct keyParts {
    std::string localAddress, localPort, remoteAddress, remotePort;
};

// local "/" port "-" remote "/" port; missing parts stay empty.
keyParts splitKey(const std::string& key)
{
    keyParts parts;
    size_t dash = key.find('-');
    std::string local = dash == std::string::npos ? key : key.substr(0, dash);
    size_t slash = local.find('/');
    parts.localAddress = local.substr(0, slash);
    if (slash != std::string::npos) parts.localPort = local.substr(slash + 1);
    if (dash == std::string::npos) return parts;
    std::string remote = key.substr(dash + 1);
    slash = remote.find('/');
    parts.remoteAddress = remote.substr(0, slash);
    if (slash != std::string::npos) parts.remotePort = remote.substr(slash + 1);
    return parts;
}

void closeSocket(int fd)
{
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void* connectionIdOf(int fd)
{
    return reinterpret_cast<void*>(intptr_t(fd));
}

} // namespace

void tcp::wakeWorker()
{
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
}

void tcp::stopWorker()
{
    // The worker holds workerLock for a whole cycle, deliveries included: stopped from one of
    // them, it only learns of the stop and ends after that cycle. It stays joinable, so the
    // layer waits for it before it starts another worker or goes.
    const bool own = worker.joinable() && worker.get_id() == std::this_thread::get_id();
    if (own) {
        workerStop = true;
    } else {
        std::lock_guard g(workerLock);
        workerStop = true;
    }
    wakeWorker();
    if (own) return;
    if (worker.joinable()) worker.join();
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

bool tcp::osSetup()
{
    // Set up again from a delivery of the worker itself, the worker could not be waited for.
    if (worker.joinable() && worker.get_id() == std::this_thread::get_id()) {
        log(3, "%s: not set up again from its own worker", "tcp::init");
        return false;
    }
    stopWorker();
    osCleanup();
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getAddresses().empty()) {
        log(3, "%s: failed to find valid address [%d]", "tcp::init", errno);
        return false;
    }
    localAddress = phy->getAddresses().front();
    log(7, "%s: found valid address %s", "tcp::init", localAddress.c_str());

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(3, "%s: cannot create socket [%d]", "tcp::init", errno);
        return false;
    }
    if (getName().find('/') != std::string::npos) {
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            log(3, "%s: failed to set TCP socket", "tcp::init");
            ::close(fd);
            return false;
        }
        localPort = portFromName();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(localPort));
        if (inet_pton(AF_INET, localAddress.c_str(), &address.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            log(3, "%s: error binding socket [%d]", "tcp::init", errno);
            ::close(fd);
            return false;
        }
        log(7, "%s: os socket %d bound as %s:%d", "tcp::init", fd, localAddress.c_str(), localPort);
    }
    {
        std::lock_guard g(socketLock);
        listenSocket = fd;
    }
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    workerStop = false;
    worker = std::thread([this] { socketWorker(); });
    log(3, "%s: done launching timer", "tcp::init");
    return true;
}

void tcp::osCleanup()
{
    std::lock_guard g(socketLock);
    // The sockets are shut down before they are closed, and their entries go with them, so a
    // later worker never polls a number the process has handed out again.
    for (auto& [key, fd] : sockets) closeSocket(fd);
    sockets.clear();
    socketBuffers.clear();
    connecting.clear();
    closeSocket(listenSocket);
    listenSocket = -1;
    socketListening = false;
}

std::vector<std::string> tcp::socketKeys()
{
    std::lock_guard g(socketLock);
    std::vector<std::string> keys;
    for (auto& [key, fd] : sockets) keys.push_back(key);
    return keys;
}

bool tcp::osSendDown(msg& packet)
{
    std::lock_guard g(socketLock);
    if (packet.getL3Source().empty()) {
        packet.setL3Source(localAddress);
        packet.setL4Source(std::to_string(localPort));
    }
    std::string key = packet.getAccessId().empty()
                          ? packet.getL3Source() + "/" + packet.getL4Source() + "-" + packet.getL3Destination() +
                                "/" + packet.getL4Destination()
                          : slashForm(packet.getAccessId());
    log(7, "%s: searching for key %s", "tcp::sendDown", key.c_str());
    const uint8_t* data = packet.getData(-1);
    uint32_t length = uint32_t(std::max(0, packet.getLength(-1)));

    auto found = socketBuffers.find(key);
    if (found != socketBuffers.end()) {
        log(3, "%s: %s found", "tcp::sendDown", key.c_str());
        if (!found->second->append(data, length)) {
            refuse("tcp::sendDown", key, length);
            return false;
        }
        wakeWorker();
        return true;
    }

    log(3, "%s: %s not found", "tcp::sendDown", key.c_str());
    keyParts parts = splitKey(key);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(std::atoi(parts.remotePort.c_str())));
    if (inet_pton(AF_INET, parts.remoteAddress.c_str(), &remote.sin_addr) != 1) {
        log(3, "%s: bad remote address in %s", "tcp::sendDown", key.c_str());
        refuse("tcp::sendDown", key, length);
        return false;
    }
    auto buffer = std::make_unique<dataBuffer>();
    if (!buffer->append(data, length)) {
        refuse("tcp::sendDown", key, length);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(3, "%s: cannot create socket [%d]", "tcp::sendDown", errno);
        refuse("tcp::sendDown", key, length);
        return false;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        log(3, "%s: failed to set TCP socket", "tcp::sendDown");
    int port = drawLocalPort();
    if (port > 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            log(3, "%s: cannot bind to local port %d [%d]", "tcp::sendDown", port, errno);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
        log(7, "%s: error %d", "tcp::sendDown", errno);
    sockets[key] = fd;
    socketBuffers[key] = std::move(buffer);
    connecting.insert(key);
    wakeWorker();
    return true;
}

bool tcp::captureCopy(const uint8_t* data, int length, const std::string& l3Source, const std::string& l3Destination,
                      const std::string& l4Source, const std::string& l4Destination, std::string& error)
{
    auto* eth = dynamic_cast<ethernet*>(findLower("ethernet"));
    if (!eth) {
        error = "cannot find ethernet layer";
        return false;
    }
    if (!eth->getCapture().isOpen()) return true;
    std::vector<uint8_t> frame(14 + 20 + 8 + size_t(std::max(0, length)), 0);
    uint8_t* e = frame.data();
    e[12] = 0x08;
    e[13] = 0x00;
    uint8_t* ip = e + 14;
    uint8_t* udp = ip + 20;
    uint8_t port[2];
    stringToAddress(l4Source, port);
    udp[0] = port[0];
    udp[1] = port[1];
    stringToAddress(l4Destination, port);
    udp[2] = port[0];
    udp[3] = port[1];
    unsigned udpLength = unsigned(length) + 8;
    udp[4] = uint8_t(udpLength >> 8);
    udp[5] = uint8_t(udpLength);
    if (length > 0) std::memcpy(udp + 8, data, size_t(length));
    unsigned total = udpLength + 20;
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, l3Source.c_str(), ip + 12);
    inet_pton(AF_INET, l3Destination.c_str(), ip + 16);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (unsigned(ip[i]) << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t checksum = uint16_t(~sum);
    ip[10] = uint8_t(checksum >> 8);
    ip[11] = uint8_t(checksum);
    msg copy;
    copy.setData(frame.data(), int(frame.size()));
    eth->writePcap(copy);
    return true;
}

void tcp::socketWorker()
{
    prepareThreadSignalStack();
    struct ready {
        std::string key;
        int fd;
        short events;
    };
    std::vector<pollfd> fds;
    std::vector<std::string> keys;
    while (!workerStop) {
        // What to wait for: the wake-up, the listening socket, every connection (writable
        // only while data waits or the connect is still running).
        fds.clear();
        keys.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        keys.emplace_back();
        {
            std::lock_guard g(socketLock);
            if (listenSocket >= 0 && socketListening) {
                fds.push_back({listenSocket, POLLIN, 0});
                keys.emplace_back();
            }
            for (auto& [key, fd] : sockets) {
                short events = POLLIN;
                auto buffer = socketBuffers.find(key);
                if (connecting.count(key) || (buffer != socketBuffers.end() && !buffer->second->empty()))
                    events |= POLLOUT;
                fds.push_back({fd, events, 0});
                keys.push_back(key);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;

        std::lock_guard cycle(workerLock);
        if (workerStop) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t r = ::read(wakeFd, &count, sizeof count);
            (void)r;
        }

        // Accept every connection that waits.
        for (;;) {
            int fd;
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            {
                std::lock_guard g(socketLock);
                if (listenSocket < 0 || !socketListening) break;
                fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            }
            if (fd < 0) break;
            log(7, "%s: new connection socket %d", "tcp::socketWorker", fd);
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer.sin_addr);
            char remote[64];
            snprintf(remote, sizeof remote, "%d.%d.%d.%d/%d", a[0], a[1], a[2], a[3], ntohs(peer.sin_port));
            std::string key = localAddress + "/" + std::to_string(localPort) + "-" + remote;
            {
                std::lock_guard g(socketLock);
                auto old = sockets.find(key);
                if (old != sockets.end()) closeSocket(old->second);
                sockets[key] = fd;
                socketBuffers[key] = std::make_unique<dataBuffer>();
            }
            event("%s %s\n", "connected", key.c_str());
            peerEvent(key, "%s %s\n", "connected", key.c_str());
            notify("Connected", connectionIdOf(fd));
        }

        std::vector<std::string> ended;
        for (size_t i = 1; i < fds.size(); ++i) {
            const std::string& key = keys[i];
            if (key.empty() || !fds[i].revents) continue;
            const int fd = fds[i].fd;
            const short revents = fds[i].revents;
            keyParts parts = splitKey(key);
            bool failed = false;

            if (revents & (POLLOUT | POLLERR | POLLHUP)) {
                std::unique_lock g(socketLock);
                auto s = sockets.find(key);
                if (s == sockets.end() || s->second != fd) continue;
                if (connecting.count(key)) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    if (error != 0) {
                        log(3, "%s: connect for %s failed [%d]", "tcp::socketWorker", key.c_str(), error);
                        auto b = socketBuffers.find(key);
                        if (b != socketBuffers.end() && !b->second->empty())
                            refuse("tcp::socketWorker", key, b->second->getLength());
                        failed = true;
                    } else if (revents & POLLOUT) {
                        connecting.erase(key);
                    }
                }
                auto b = socketBuffers.find(key);
                if (!failed && !connecting.count(key) && (revents & POLLOUT) && b != socketBuffers.end() &&
                    !b->second->empty()) {
                    dataBuffer& buffer = *b->second;
                    ssize_t sent = ::send(fd, buffer.getData(), buffer.getLength(), MSG_NOSIGNAL);
                    if (sent > 0) {
                        std::string error;
                        captureCopy(buffer.getData(), int(sent), parts.localAddress, parts.remoteAddress,
                                    parts.localPort, parts.remotePort, error);
                        // What the system did not take stays at the front for the next round.
                        buffer.pop(nullptr, uint32_t(sent));
                    } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        log(3, "%s: send on %s failed [%d]", "tcp::socketWorker", key.c_str(), errno);
                        refuse("tcp::socketWorker", key, buffer.getLength());
                        buffer.clear();
                    }
                }
            }

            if (!failed && (revents & (POLLIN | POLLERR | POLLHUP))) {
                log(7, "%s: key for socket %d is %s", "tcp::socketWorker", fd, key.c_str());
                uint8_t buffer[readSize];
                ssize_t got;
                {
                    std::lock_guard g(socketLock);
                    auto s = sockets.find(key);
                    if (s == sockets.end() || s->second != fd) continue;
                    got = ::recv(fd, buffer, sizeof buffer, 0);
                }
                if (got > 0) {
                    auto packet = std::make_unique<msg>();
                    packet->setData(buffer, int(got));
                    packet->setConnection(connectionIdOf(fd));
                    packet->setProtocol("pass");
                    packet->setL3Destination(localAddress);
                    packet->setL4Destination(std::to_string(localPort));
                    packet->setL3Source(parts.remoteAddress);
                    packet->setL4Source(parts.remotePort);
                    packet->setBlankMacs(noL2Addresses);
                    packet->setOrigin(this);
                    countUp(*packet);
                    packet->setAccessId(plusForm(key));
                    log(7, "%s: data on socket %d from %s:%s/%s:%s", "tcp::socketWorker", fd,
                        localAddress.c_str(), std::to_string(localPort).c_str(), parts.remoteAddress.c_str(),
                        parts.remotePort.c_str());
                    std::string error;
                    captureCopy(buffer, int(got), parts.remoteAddress, localAddress, parts.remotePort,
                                std::to_string(localPort), error);
                    in(std::move(packet), false);
                    event("%s %d\n", "recv", int(got));
                    peerEvent(plusForm(key), "%s %d\n", "recv", int(got));
                    // Stopped from that delivery: the cycle ends here, the layer joins us.
                    if (workerStop) return;
                } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    // The peer closed, or the connection broke: either way it is over.
                    if (got < 0) log(3, "%s: receive on %s failed [%d]", "tcp::socketWorker", key.c_str(), errno);
                    failed = true;
                }
            }

            if (failed) ended.push_back(key);
        }

        for (const std::string& key : ended) {
            int fd = -1;
            {
                std::lock_guard g(socketLock);
                auto s = sockets.find(key);
                if (s == sockets.end()) continue;
                fd = s->second;
                sockets.erase(s);
                socketBuffers.erase(key);
                connecting.erase(key);
                closeSocket(fd);
            }
            event("%s %s\n", "terminated", key.c_str());
            peerEventAll(key, "%s %s\n", "terminated", key.c_str());
            log(7, "%s: socket %d removed", "tcp::socketWorker", fd);
        }
    }
}

} // namespace vq
