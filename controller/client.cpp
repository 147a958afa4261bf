// The link's life and its connection thread: connecting and reconnecting, receiving and cutting
// frames, sending one request at a time and the keep-alive.
#include "controller/client.h"

#include "controller/coordinator.h"
#include "core/util/process.h"
#include "core/util/secretMask.h"
#include "core/util/textConversion.h"
#include "elements/eventSignal.h"
#include "elements/rootElement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vq {

namespace {

const std::string marker = "-!-!-!-!-";
const std::string markerEnd = "-!-!-!-!-\n";
constexpr size_t maxStatusWord = 1023;

} // namespace

// ---- construction and life ------------------------------------------------------------------------

client::client(coordinator* coordinatorOwner) : baseObject("client"), owner(coordinatorOwner) {
    linkLock.create();
    elementLock.create();
    listLock.create();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    replyFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    root = new rootElement(this);
    closeConnection();
}

client::~client() {
    shutdownAndWait();
    {
        localLockGuard hold(elementLock);
        elements.clear();
    }
    delete root;
    root = nullptr;
    std::lock_guard g(detachedMutex);
    detachedElements.clear();
    if (wakeFd >= 0) ::close(wakeFd);
    if (replyFd >= 0) ::close(replyFd);
}

bool client::launch() {
    bool connection = start([this](void*) { mainThread(); }, nullptr);
    bool events = eventThread.start([this](void*) { eventQueueThread(); }, nullptr);
    if (!connection || !events) {
        log(3, "%s: failed to start the link's threads", "client::launch");
        return false;
    }
    log(7, "%s: client initialized", "client::launch");
    return true;
}

bool client::connect() {
    localLockGuard hold(linkLock);
    if (!hold.ok()) return false;
    nextAttemptMs = 0;
    setState(clientStartConnect);
    wake();
    return true;
}

void client::shutdown() {
    closeConnection();
    stopFlag = true;
    {
        std::lock_guard g(routeMutex);
    }
    routeArrived.notify_all();
    replyArrived.notify_all();
    wake();
}

void client::shutdownAndWait() {
    shutdown();
    join();
    eventThread.join();
}

bool client::sendRemove(bool abortable) {
    return sendCommand("remove", abortable, nullptr, nullptr);
}

void client::setState(int32_t newState) {
    localLockGuard hold(linkLock);
    const int32_t before = state.load();
    onStateChanged(newState);
    state = newState;
    wake();
    // A connection that was up went down: scripts waiting for events of its layers look again.
    if ((newState == clientDisconnected || newState == clientFailed) &&
        (before == clientConnected || before == clientEstablished)) {
        ++connectionLosses;
        eventSignal::raise();
    }
}

std::string client::describeAgent() {
    return "the agent of the configuration " + getAgentName() + " (" + getAddress() + ")";
}

bool client::reconnect() {
    localLockGuard hold(linkLock);
    if (!hold.ok()) return false;
    // A link that is up, established or still in its first second, keeps its connection: a new
    // one would drop the request under way.
    const int32_t now = state.load();
    if (now != clientEstablished && now != clientConnected) {
        nextAttemptMs = 0;
        setState(clientStartConnect);
    }
    return true;
}

void client::closeConnection() {
    localLockGuard hold(linkLock);
    closeSocket();
    receiveBuffer.clear();
    frameScanFrom = frameStart = 0;
    {
        std::lock_guard g(queueMutex);
        requestQueue.clear();
        replyList.clear();
        pendingSequence = -1;
        pending = requestEntry();
        nextSequence = 0;
        ++resetGeneration;
        abandoned.clear();
    }
    replyArrived.notify_all();
    wakeReceivingCaller();
    bytesReceived = 0;
    bytesSent = 0;
}

void client::closeSocket() {
    int fd = sock.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void client::setAddress(const std::string& text) {
    std::lock_guard g(addressMutex);
    address = text;
}

std::string client::getAddress() {
    std::lock_guard g(addressMutex);
    return address;
}

void client::setCredentials(const std::string& user, const std::string& password) {
    std::lock_guard g(addressMutex);
    accessUser = user;
    accessPassword = password;
}

std::string client::validationLine() {
    std::string user, password;
    {
        std::lock_guard g(addressMutex);
        user = accessUser;
        password = accessPassword;
    }
    if (user.empty() || password.empty()) return std::string();
    if (hasLineBreak(user) || hasLineBreak(password) || user.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos) {
        log(3, "%s: the access credentials hold a line break or a zero byte; not sent", "client::validate");
        return std::string();
    }
    return "validate " + quoteCommandWord(user) + " " + quoteCommandWord(password) + "\n";
}

int32_t client::getRunState() {
    return owner ? owner->getRunState() : 0;
}

int64_t client::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void client::wake() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t written = ::write(wakeFd, &one, sizeof one);
    (void)written;
}

void client::wakeReceivingCaller() {
    if (replyFd < 0 || !callerReceiving.load()) return;
    uint64_t one = 1;
    ssize_t written = ::write(replyFd, &one, sizeof one);
    (void)written;
}

client::hostPort client::splitAddress(const std::string& text) {
    hostPort result;
    const size_t colon = text.find(':');
    result.host = text.substr(0, colon);
    if (colon != std::string::npos) result.port = uint16_t(toInt(text.c_str() + colon + 1));
    return result;
}

// ---- hooks ---------------------------------------------------------------------------------------------

void client::showCommand(const std::string&) {}
void client::onTransferFailed(const std::string&) {}
void client::onTransferStarted(const std::string&) {}
void client::onDeployStarted(const std::string&) {}
void client::onProgress(int) {}
void client::analyzeTraffic(const std::string&) {}
bool client::hasWork() {
    return true;
}
void client::onTimeout() {
    log(3, "%s: data timeout", "client::onTimeout");
}
void client::onNameAdded(const std::string&, const std::string&) {}
void client::onNameRemoved(const std::string&) {}
void client::onElementAdded(networkElement*) {}
void client::onElementRemoved(networkElement*) {}
bool client::askText(const std::string&, std::string&) {
    return false;
}
void client::onStateChanged(int32_t) {}
void client::onEventsDropped(uint64_t) {}

// ---- sockets -------------------------------------------------------------------------------------------

bool client::setBlocking(int socket, bool nonBlocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    bool ok = flags >= 0 &&
              fcntl(socket, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
    if (ok) log(7, "%s: socket set nonblocking", "client::setBlocking");
    else log(3, "%s: failed to set socket nonblocking", "client::setBlocking");
    return ok;
}

bool client::socketSend(int socket, const char* data, size_t length, bool ignoreAbort) {
    const int64_t deadline = nowMs() + 5000;
    size_t sent = 0;
    while (sent < length && socket >= 0) {
        ssize_t n = ::send(socket, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        const int64_t left = deadline - nowMs();
        if (left <= 0 || (!ignoreAbort && getRunState() == 2)) break;
        pollfd p{socket, POLLOUT, 0};
        ::poll(&p, 1, int(std::min<int64_t>(left, 100)));
    }
    if (sent == length) return true;
    log(3, "%s: socket %d failed to send", "client::socketSend", socket);
    return false;
}

// ---- the connection thread -------------------------------------------------------------------------

void client::mainThread() {
    while (!stopFlag) {
        waitForWork();
        if (stopFlag) break;
        // A name lookup may take seconds: it runs before the cycle takes the link lock, so that
        // callers asking for the state or a reconnect are not held up.
        resolvedPeer peer;
        const bool starting = state.load() == clientStartConnect && nowMs() >= nextAttemptMs;
        if (starting) peer = resolve(getAddress());
        localLockGuard hold(linkLock);
        if (!hold.ok()) continue;
        if (starting && state.load() == clientStartConnect) startConnect(peer);
        else cycle();
    }
}

client::resolvedPeer client::resolve(const std::string& text) {
    resolvedPeer peer;
    peer.text = text;
    const hostPort target = splitAddress(text);
    const std::string service = std::to_string(target.port);
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found) != 0 || !found) continue;
        peer.ok = true;
        peer.family = found->ai_family;
        peer.length = socklen_t(std::min<size_t>(found->ai_addrlen, sizeof peer.address));
        std::memcpy(&peer.address, found->ai_addr, peer.length);
        freeaddrinfo(found);
        break;
    }
    return peer;
}

// Blocks until the current state has something to do: a socket event, a wake-up (a request
// queued, a state changed from outside, shutdown) or the next timer of the state.
void client::waitForWork() {
    const int64_t now = nowMs();
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = pollfd{wakeFd, POLLIN, 0};
    int64_t timeout = -1;
    const int fd = sock.load();
    switch (state.load()) {
    case clientStartConnect:
        if (now >= nextAttemptMs) return;
        timeout = nextAttemptMs - now;
        break;
    case clientDisconnected:
    case clientFailed:
        return;
    case clientConnecting: {
        const int64_t deadline = connectStartedMs + connectTimeoutMs.load();
        if (now >= deadline) return;
        timeout = deadline - now;
        if (!connectError && fd >= 0) fds[count++] = pollfd{fd, POLLOUT, 0};
        break;
    }
    case clientConnected:
    case clientEstablished: {
        int64_t due;
        {
            std::lock_guard g(queueMutex);
            if (!requestQueue.empty() && pendingSequence < 0) return;
            due = lastQueuedMs + keepAliveMs.load();
        }
        if (state.load() == clientConnected) due = std::min(due, connectedAtMs + 1000);
        timeout = std::max<int64_t>(0, due - now);
        if (fd >= 0 && !callerReceiving.load()) fds[count++] = pollfd{fd, POLLIN, 0};
        break;
    }
    default:
        break;
    }
    ::poll(fds, count, timeout < 0 ? -1 : int(std::min<int64_t>(timeout, 1 << 30)));
    if (fds[0].revents & POLLIN) {
        uint64_t drained;
        ssize_t got = ::read(wakeFd, &drained, sizeof drained);
        (void)got;
    }
}

void client::cycle() {
    const std::string where = getAddress();
    switch (state.load()) {
    case clientStartConnect:
        startConnect(resolve(where));
        break;
    case clientConnecting:
        checkConnected();
        break;
    case clientDisconnected:
        log(3, "%s: disconnnected from %s", "client::mainThread", where.c_str());
        closeConnection();
        setState(nowMs() >= connectedAtMs + 1000 ? clientStartConnect : clientFailed);
        break;
    case clientFailed:
        log(3, "%s: error from %s", "client::mainThread", where.c_str());
        // An agent that closes a connection at once (it serves another controller) is asked
        // again a tenth of a second later, not in a loop as fast as it can close.
        nextAttemptMs = nowMs() + 100;
        setState(clientStartConnect);
        break;
    case clientConnected:
    case clientEstablished:
        serveConnection();
        break;
    default:
        break;
    }
}

void client::startConnect(const resolvedPeer& peer) {
    const int64_t now = nowMs();
    if (now < nextAttemptMs) return;
    closeConnection();
    const std::string where = getAddress();
    const int retryMs = connectTimeoutMs.load();
    if (peer.text != where) return;   // the address changed meanwhile: look the new one up
    if (!peer.ok) {
        log(3, "%s: cannot resolve %s", "client::mainThread", where.c_str());
        nextAttemptMs = now + retryMs;
        return;
    }
    const int family = peer.family;

    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !setBlocking(fd, true)) {
        log(3, "%s: cannot create a socket for %s (%s)", "client::mainThread", where.c_str(), strerror(errno));
        if (fd >= 0) ::close(fd);
        nextAttemptMs = now + retryMs;
        setState(clientFailed);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log(7, "%s: attempting to connect to %s", "client::mainThread", where.c_str());
    sock = fd;
    connectStartedMs = now;
    connectError = false;
    setState(clientConnecting);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer.address), peer.length) != 0 && errno != EINPROGRESS)
        connectError = true;   // reported when the attempt's time is up
}

void client::checkConnected() {
    const int64_t now = nowMs();
    const int fd = sock.load();
    if (!connectError && fd >= 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                log(7, "%s: connected to %s", "client::mainThread", getAddress().c_str());
                connectedAtMs = now;
                bytesAtConnect = bytesReceived.load();
                requestEntry validation;
                validation.text = validationLine();
                {
                    std::lock_guard g(queueMutex);
                    lastQueuedMs = now;
                    // The credentials go before anything else on the connection; nobody waits
                    // for their answer.
                    if (!validation.text.empty()) {
                        validation.keepAlive = true;
                        validation.validation = true;
                        validation.sequence = nextSequence++;
                        requestQueue.push_front(std::move(validation));
                    }
                }
                setState(clientConnected);
                return;
            }
            connectError = true;
        }
    }
    if (now >= connectStartedMs + connectTimeoutMs.load()) {
        log(3, "%s: failed to connect to %s", "client::mainThread", getAddress().c_str());
        closeSocket();
        nextAttemptMs = 0;
        setState(clientStartConnect);
    }
}

void client::serveConnection() {
    const int64_t now = nowMs();
    if (state.load() == clientConnected && now >= connectedAtMs + 1000) setState(clientEstablished);
    if (!callerReceiving.load() && !receiveAvailable()) return;

    sendPending();
    if (state.load() == clientDisconnected) return;
    if (!hasWork()) log(3, "%s: no more work", "client::mainThread");

    bool due;
    {
        std::lock_guard g(queueMutex);
        due = now - lastQueuedMs >= keepAliveMs.load();
    }
    if (due) {
        const int64_t seconds = currentTimeSeconds();
        log(7, "%s: keepalive [%d] to %s", "client::mainThread", int(seconds), getAddress().c_str());
        requestEntry ping;
        ping.text = "ping " + std::to_string(seconds) + "\n";
        ping.keepAlive = true;
        queueEntry(std::move(ping), nullptr);
    }
}

bool client::receiveAvailable() {
    char buffer[receiveChunk + 1];
    for (int round = 0; round < 16; ++round) {
        ssize_t got = ::recv(sock.load(), buffer, receiveChunk, MSG_DONTWAIT);
        if (got > 0) {
            bytesReceived += uint32_t(got);
            if (getLogLevel() >= 7) {
                bool secret;
                {
                    std::lock_guard g(queueMutex);
                    secret = pendingSequence >= 0 && (pending.secretReply || !pending.secretNames.empty());
                }
                if (secret) log(7, "%s: received %d bytes", "client::mainThread", int(got));
                else log(7, "%s: received '%s'", "client::mainThread",
                         maskSecretText(std::string(buffer, size_t(got))).c_str());
            }
            receiveData(buffer, size_t(got));
            if (state.load() == clientDisconnected) return false;
            if (size_t(got) < receiveChunk) break;   // all there was; the next poll tells of more
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // An agent held by another controller closes a new connection as soon as it takes it.
        if (got == 0 && state.load() == clientConnected && bytesReceived.load() == bytesAtConnect) heldElsewhere = true;
        log(3, "%s: disconnecting from %s", "client::mainThread", getAddress().c_str());
        setState(clientDisconnected);
        return false;
    }
    return true;
}

// A send that fails, even part-way, resets the connection: the agent would otherwise join the
// half line to the next one.
bool client::sendPending(int32_t only) {
    requestEntry entry;
    if (!takeNextRequest(entry, only)) return false;
    if (socketSend(sock.load(), entry.text.data(), entry.text.size(), true)) {
        bytesSent += uint32_t(entry.text.size());
        return true;
    }
    setState(clientDisconnected);
    return false;
}

bool client::takeNextRequest(requestEntry& entry, int32_t only) {
    std::lock_guard g(queueMutex);
    if (requestQueue.empty() || pendingSequence >= 0) return false;
    if (only >= 0 && requestQueue.front().sequence != only) return false;
    entry = std::move(requestQueue.front());
    requestQueue.pop_front();
    pendingSequence = entry.sequence;
    pending = entry;
    pending.text.clear();
    return true;
}

// ---- frames --------------------------------------------------------------------------------------------

void client::receiveData(const char* bytes, size_t count) {
    localLockGuard hold(linkLock);
    receiveBuffer.append(bytes, count);
    cutFrames();
    if (receiveBuffer.size() <= maxReplyBytes) return;
    // A reply without an end in sight: the link lets it go instead of growing with it.
    log(3, "%s: %s sent more than %zu bytes without ending its reply; connection dropped", "client::mainThread",
        getAddress().c_str(), maxReplyBytes);
    oversizedReply = true;
    std::string().swap(receiveBuffer);
    frameScanFrom = frameStart = 0;
    setState(clientDisconnected);
}

// A frame is everything up to and including a status line "-!-!-!-!-<word>-!-!-!-!-\n"; its
// body is the text before the status line without the line end in front of it. Frames are cut
// by moving frameStart; what they took leaves the buffer once, when no whole frame is left.
// (A reply's callback may close the connection, which empties the buffer: the cutting state
// lives in the members, so the loop then finds nothing more to cut.)
void client::cutFrames() {
    while (true) {
        const size_t start = receiveBuffer.find(marker, frameScanFrom);
        if (start == std::string::npos) {
            // The end may hold the beginning of a marker; look there again next time.
            frameScanFrom = std::max(frameStart, receiveBuffer.size() >= marker.size()
                                                     ? receiveBuffer.size() - marker.size() + 1 : 0);
            break;
        }
        const size_t end = receiveBuffer.find(markerEnd, start + marker.size());
        if (end == std::string::npos) {
            frameScanFrom = start;
            break;
        }
        const size_t wordStart = start + marker.size();
        std::string status = receiveBuffer.substr(wordStart, std::min(end - wordStart, maxStatusWord));
        std::string body = receiveBuffer.substr(frameStart, start - frameStart);
        if (!body.empty() && body.back() == '\n') body.pop_back();
        if (!body.empty() && body.back() == '\r') body.pop_back();
        frameStart = frameScanFrom = end + markerEnd.size();
        if (status == "event") routeEvent(body);
        else pairReply(status, std::move(body));
    }
    if (frameStart == 0) return;
    receiveBuffer.erase(0, frameStart);
    frameScanFrom -= frameStart;
    frameStart = 0;
}

} // namespace vq
