#include "agent/server.h"

#include "agent/config.h"
#include "agent/crashReport.h"
#include "agent/layerAccess.h"
#include "agent/layerTypes.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/platform.h"
#include "link/lowLevelIfList.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vq {

namespace {

constexpr size_t receiveSize = 65536;
constexpr size_t downloadChunk = 65536;
// Datagrams and connections taken per wake-up before the other sources get their turn.
constexpr int burstLimit = 64;

int64_t nowMs() {
    return int64_t(tickCount64());
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string addressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return std::string();
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool isLoopback(const in_addr& a) {
    return (ntohl(a.s_addr) >> 24) == 127;
}

// The listener thread of each server, for the writers that gather a reply before sending it.
thread_local const server* listenerOf = nullptr;

} // namespace

// ---- construction --------------------------------------------------------------------

server::server(int portOffset, std::function<void(int)> progress)
    : localThread(), loggingIf(), baseObject("server"), onProgress(std::move(progress)),
      port(uint16_t(basePort + portOffset)) {
    if (!onProgress) onProgress = [](int) {};
    sessionLock.create();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // The random generator gives the server's identity; seed it once per process.
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        unsigned seed = 0;
        if (!randomBytes(&seed, sizeof seed)) seed = unsigned(time(nullptr));
        srand15(seed);
    });

    protocol::agentHooks hooks;
    hooks.runCommand = [](server* agent, const std::string& command) {
        if (agent) agent->queueCommandLine(command);
    };
    hooks.productName = [](server* agent) { return agent ? agent->getProductName() : std::string(); };
    hooks.productVersion = [](server* agent) {
        return agent ? agent->getProductVersion() : std::string();
    };
    hooks.eventCallback = &server::eventCallback;
    hooks.eventsHeard = &server::eventsHeard;
    protocol::setAgentHooks(std::move(hooks));

    installCrashReporter("Agent");
    installDeployment();
    installFileCommands();
    installDefinitionCommands();
    addInBandCommandGuard(*this);
    addLayerAccessCommands(*this);
    installLayerConstruction(*this);
}

server::~server() {
    stop();
    if (wakeFd >= 0) ::close(wakeFd);
    if (spareFd >= 0) ::close(spareFd);
}

void server::removeCrashHandler() {
    removeCrashReporter();
}

bool server::setMultipleAccess(bool flag) {
    multipleAccess = flag;
    return true;
}

void server::setAccessUser(const std::string& user) {
    accessUser = user;
}

void server::setAccessPassword(const std::string& password) {
    accessPassword = password;
}

bool server::hasAccessCredentials() const {
    return !accessUser.empty() && !accessPassword.empty();
}

void server::setSessionLifetimes(int64_t udpMs, int64_t tcpMs) {
    udpLifetime = udpMs;
    tcpLifetime = tcpMs;
    wakeListener();
}

bool server::isListenerThread() const {
    return listenerOf == this;
}

// ---- start ---------------------------------------------------------------------------

bool server::launch() {
    onProgress(0);
    serverId = uint32_t(int64_t(rand15()) * int64_t(4294967295LL) / int64_t(RAND15_MAX));

    localAddresses.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) continue;
            std::string t = text;
            if (t == "0.0.0.0" || t.compare(0, 3, "169") == 0) continue;
            localAddresses.push_back(t);
        }
        freeifaddrs(list);
    }

    onProgress(2);
    stopping = false;
    listenerRunning = true;
    if (!start([this](void*) { mainThread(); }, nullptr)) {
        listenerRunning = false;
        log(3, "%s: cannot start the listener", "server::launch");
        return false;
    }
    log(7, "%s: server %X initialized", "server::launch", serverId);
    return true;
}

int server::waitStarted(int timeoutMs) {
    std::unique_lock g(stateMutex);
    stateChanged.wait_for(g, std::chrono::milliseconds(timeoutMs),
                          [this] { return state.load() != 0 || !listenerRunning.load(); });
    return state.load();
}

std::string server::getStartFailure() {
    std::lock_guard g(stateMutex);
    return startFailure;
}

bool server::openSockets() {
    auto fail = [this](const char* text, bool callFailed) {
        log(3, text, "server::mainThread", errno);
        closeSockets();
        if (callFailed) onFailed();
        {
            std::lock_guard g(stateMutex);
            state = 2;
        }
        stateChanged.notify_all();
        return false;
    };

    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(port);
    if (inet_pton(AF_INET, listenAddress.c_str(), &bindAddress.sin_addr) != 1)
        return fail("%s: invalid listen address [%d]", true);
    // Anything beyond this machine may reach the agent only behind access credentials.
    if (!isLoopback(bindAddress.sin_addr) && !hasAccessCredentials()) {
        {
            std::lock_guard g(stateMutex);
            startFailure = "listening beyond loopback needs the access credentials (access_user and access_password)";
        }
        return fail("%s: listening beyond loopback needs access credentials [%d]", true);
    }

    udpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udpSocket < 0) return fail("%s: error creating UDP socket [%d]", false);
    setNonBlocking(udpSocket);
    if (::bind(udpSocket, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0)
        return fail("%s: error binding UDP socket [%d]", true);

    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) return fail("%s: error creating socket [%d]", false);
    int one = 1;
    if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        log(3, "%s: failed to set TCP socket", "server::mainThread");
    setNonBlocking(listenSocket);
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0)
        return fail("%s: error binding TCP socket [%d]", true);
    log(7, "%s: socket bound %d", "server::mainThread", listenSocket);
    if (::listen(listenSocket, SOMAXCONN) != 0) return fail("%s: error listening socket [%d]", false);
    log(7, "%s: socket listen %d", "server::mainThread", listenSocket);
    return true;
}

void server::closeSockets() {
    if (udpSocket >= 0) ::close(udpSocket);
    if (listenSocket >= 0) ::close(listenSocket);
    udpSocket = listenSocket = -1;
}

void server::mainThread() {
    listenerRunning = true;
    listenerOf = this;
    struct leave {
        server* s;
        ~leave() {
            listenerOf = nullptr;
            {
                std::lock_guard g(s->stateMutex);
                s->listenerRunning = false;
            }
            s->stateChanged.notify_all();
        }
    } leaving{this};

    onProgress(5);
    if (!restartIfList()) return;
    onProgress(95);
    {
        localLock& l = sessionLock;
        l.lock();
        tcpSockets.clear();
        udpSessions.clear();
        tcpSessions.clear();
        sessionsChanged();
        l.unlock();
    }
    replaySessionFile();
    if (!openSockets()) return;
    // Before the agent reports that it listens: a caller may run out of descriptors from then on,
    // and without the spare a connection at the limit could be neither taken nor refused.
    if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    onProgress(100);
    {
        std::lock_guard g(stateMutex);
        state = 1;
    }
    stateChanged.notify_all();
    onListening();

    std::vector<char> buffer(receiveSize + 1024);
    while (!stopping.load()) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd, POLLIN, 0});
        bool udpOut = false;
        for (auto& [key, s] : udpSessions)
            if (s->hasPendingOutput()) udpOut = true;
        fds.push_back({udpSocket, short(POLLIN | (udpOut ? POLLOUT : 0)), 0});
        const bool accepting = acceptPausedUntil <= nowMs();
        fds.push_back({listenSocket, short(accepting ? POLLIN : 0), 0});
        for (int fd : tcpSockets) {
            auto it = tcpSessions.find(fd);
            if (it == tcpSessions.end()) continue;
            session& s = *it->second;
            // A session whose command runs elsewhere reads nothing meanwhile: its peer waits.
            short events = s.busy ? 0 : POLLIN;
            if (s.hasPendingOutput() || s.isDownloading()) events |= POLLOUT;
            fds.push_back({fd, events, 0});
        }
        int64_t now = nowMs();
        int64_t deadline = nextDeadline(now);
        int timeout = deadline < 0 ? -1 : int(std::clamp<int64_t>(deadline - now, 0, 60000));
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            log(3, "%s: poll failed [%d]", "server::mainThread", errno);
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            while (::read(wakeFd, &v, sizeof v) > 0) {}
            // Woken by another thread alone (events, a command's end): the threads that share
            // this CPU go on first, so what they raise meanwhile joins this round's sends
            // instead of waking the listener once more for every event. Alone on its CPU, the
            // listener goes on at once.
            if (n == 1) sched_yield();
        }
        if (stopping.load()) break;

        runQueuedActions();
        serveResumed();
        // Connections already open first, their closes included, so that a controller that
        // reconnects at once (or a client that probed the port first) finds its place free.
        for (size_t i = 3; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) receiveTcp(fds[i].fd, buffer, fds[i].revents);
        if (fds[1].revents & POLLIN) receiveUdp(buffer);
        if (fds[2].revents & POLLIN) acceptConnection(buffer);
        serveRound(nowMs());
        // Everything queued this round leaves now: one send per connection.
        flushSessions();
    }

    // Orderly end: every connection closes, late writers find their sessions closed.
    sessionLock.lock();
    for (auto& [fd, s] : tcpSessions) s->closeConnection();
    for (auto& [key, s] : udpSessions) s->closeConnection();
    tcpSessions.clear();
    udpSessions.clear();
    sessionsChanged();
    tcpSockets.clear();
    sessionLock.unlock();
    closeSockets();
}

void server::stop() {
    abortDeployments();
    stopping = true;
    wakeListener();
    join();
    joinDeployments();
    // Running queries end; those still waiting for a worker are dropped with their sessions.
    for (size_t i = 0; i < parkedRemoves.size(); ++i) releaseStarts();
    parkedRemoves.clear();
    stopWorkers();
    {
        std::lock_guard g(resumeMutex);
        resumed.clear();
    }
    // Nothing runs commands any more: the layers end, before the interfaces go with the server.
    shutdownLayers();
}

void server::wakeListener() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
}

int64_t server::nextDeadline(int64_t now) {
    int64_t deadline = -1;
    auto consider = [&](int64_t t) {
        if (t >= 0 && (deadline < 0 || t < deadline)) deadline = t;
    };
    for (auto& parked : parkedRemoves) consider(parked.deadline);
    if (acceptPausedUntil > now) consider(acceptPausedUntil);
    for (auto& [fd, s] : tcpSessions) {
        // A session whose command runs elsewhere is served once it has ended (serveRound).
        if (s->busy) continue;
        if (int64_t due = s->expiryTime(); due >= 0) consider(due + 1);   // expiry is strict
        if (s->isDownloading() && s->pendingOutputSize() < downloadChunk) consider(now);
        if (s->closeWhenFlushed && !s->hasPendingOutput()) consider(now);
    }
    for (auto& [key, s] : udpSessions)
        if (!s->busy) consider(s->expiryTime() + 1);
    return deadline;
}

// One pass over the sessions: "remove" lines waiting for queries, downloads, expiry and
// connections that have finished.
void server::serveRound(int64_t now) {
    serveParkedRemoves(now);
    std::vector<int> gone;
    for (int fd : tcpSockets) {
        auto it = tcpSessions.find(fd);
        if (it == tcpSessions.end()) continue;
        session& s = *it->second;
        if (s.busy) continue;   // its command is still running
        serveDownload(s);
        if (s.closeWhenFlushed && !s.hasPendingOutput()) {
            gone.push_back(fd);
        } else if (s.isExpired(now)) {
            s.flushOutput();   // a last reply ("done" of "exit") still goes out
            gone.push_back(fd);
            log(7, "%s: tcp session %d removed", "server::mainThread", fd);
        }
    }
    for (int fd : gone) removeTcpSession(fd, "expired");
    expireSessions(now);
}

void server::expireSessions(int64_t now) {
    for (auto it = udpSessions.begin(); it != udpSessions.end();) {
        if (!it->second->busy && it->second->isExpired(now)) {
            log(7, "%s: udp session %s removed", "server::mainThread", it->first.c_str());
            std::shared_ptr<session> s = it->second;
            sessionLock.lock();
            s->markEnded();   // before it leaves the list, as a connection
            it = udpSessions.erase(it);
            sessionsChanged();
            sessionLock.unlock();
            s->closeConnection();
        } else {
            ++it;
        }
    }
}

void server::serveDownload(session& s) {
    FILE* f = s.getDownloadFile();
    if (!s.isDownloading()) return;
    if (!f) {
        // "dl" without a prepared file: nothing to send, and nothing to wait for.
        s.setDownloading(false);
        return;
    }
    if (s.pendingOutputSize() >= downloadChunk) return;   // the peer has not taken the last chunk
    bool ended = true;
    if (!feof(f)) {
        std::string chunk(downloadChunk, '\0');
        size_t got = fread(chunk.data(), 1, downloadChunk, f);
        chunk.resize(got);
        bool sent = got == 0 || s.writeRawBytes(chunk);
        if (!sent) log(3, "%s: failed to download %d bytes", "server::mainThread", int(got));
        ended = !sent || got < downloadChunk;
    }
    if (!ended) return;
    if (s.getReopenLogAfterDownload()) {
        reopenLogFile();
        s.setReopenLogAfterDownload(false);
    }
    log(7, "%s: done downloading", "server::mainThread");
    fclose(f);
    s.setDownloadFile(nullptr);
    s.setDownloading(false);
    // The session answers again once the file has gone.
    s.setMuted(false);
}

void server::removeTcpSession(int fd, const char* why) {
    std::shared_ptr<session> s;
    sessionLock.lock();
    auto it = tcpSessions.find(fd);
    if (it != tcpSessions.end()) {
        s = it->second;
        // Ended before it leaves the list: from then on a layer that mirrored its log to the
        // session writes to its own file again, also while a worker still holds the session.
        s->markEnded();
        tcpSessions.erase(it);
        sessionsChanged();
    }
    tcpSockets.erase(std::remove(tcpSockets.begin(), tcpSockets.end(), fd), tcpSockets.end());
    sessionLock.unlock();
    if (s) s->closeConnection();
    else ::close(fd);
    // The agent's log, closed while it was being sent, goes on when the download broke off.
    if (s && s->getReopenLogAfterDownload()) {
        s->setReopenLogAfterDownload(false);
        reopenLogFile();
    }
    log(7, "%s: socket %d removed (%s)", "server::mainThread", fd, why);
}

std::shared_ptr<session> server::newSession() {
    auto s = std::make_shared<session>(this);
    s->setLogSink(this);
    log(7, "%s: new session %p", "server::mainThread", static_cast<void*>(s.get()));
    if (hasAccessCredentials()) s->setValidated(false);
    return s;
}

void server::serveDatagram(session& s) {
    // The answers to one datagram leave as a bounded few datagrams, however many lines it held.
    s.setDatagramGathering(true);
    newInData(s, true);
    s.setDatagramGathering(false);
}

void server::receiveUdp(std::vector<char>& buffer) {
    for (int round = 0; round < burstLimit; ++round) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = ::recvfrom(udpSocket, buffer.data(), receiveSize, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) return;
        if (got == 0 || from.sin_family != AF_INET) continue;
        std::string key = addressText(from);
        if (key.empty()) continue;
        std::shared_ptr<session> s;
        auto it = udpSessions.find(key);
        if (it != udpSessions.end()) {
            s = it->second;
        } else {
            s = newSession();
            s->setPeerName(key);
            s->setKind(session::udpPeer);
            s->setPeerAddress(from);
            s->setSocket(udpSocket);
            sessionLock.lock();
            udpSessions[key] = s;
            sessionsChanged();
            sessionLock.unlock();
        }
        if (s->busy && size_t(s->getInputLength()) + size_t(got) > lineLimit(*s)) {
            // Its command still runs and the datagrams pile up: this one is not taken.
            log(3, "%s: datagram from %s dropped while its command runs", "server::mainThread", key.c_str());
            continue;
        }
        s->appendInput(buffer.data(), size_t(got));
        // An unvalidated source (any UDP peer while access credentials are set) may be a forged
        // address: one datagram of at most its size answers it.
        const bool limited = !s->isValidated();
        if (limited) s->setDatagramBudget(1, size_t(got));
        serveDatagram(*s);
        if (limited) s->setDatagramBudget(0, 0);
    }
}

void server::acceptConnection(std::vector<char>& buffer) {
    for (int round = 0; round < burstLimit; ++round) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&from), &fromLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the connection would be reported again and again. The
                // spare descriptor makes room to take it and close it at once.
                log(3, "%s: no descriptor for a new connection [%d], refused", "server::mainThread", errno);
                if (spareFd >= 0) {
                    ::close(spareFd);
                    int refused = ::accept(listenSocket, nullptr, nullptr);
                    if (refused >= 0) ::close(refused);
                    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    // At the limit accept4 fails even with nobody waiting: go on only while
                    // connections are still being taken.
                    if (refused < 0) return;
                    continue;
                }
                // Without one, the listening socket rests a while.
                spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                acceptPausedUntil = nowMs() + 100;
            }
            return;
        }
        if (!multipleAccess.load() && controllerConnected(nullptr, true)) {
            // The connection there may have ended already (its close not yet read in this
            // round): read the open connections, then look again.
            serveEndedConnections(buffer);
        }
        if (!multipleAccess.load() && controllerConnected()) {
            log(7, "%s: new connection socket %d, not allowed!", "server::mainThread", fd);
            ::close(fd);
            continue;
        }
        log(7, "%s: new connection socket %d (%d)", "server::mainThread", fd, int(tcpSessions.size()));
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto s = newSession();
        // A controller taking over ends the requests of a running deployed project; one that
        // has to show the credentials first takes over once it has.
        if (s->isValidated()) takeOverDeployments();
        else makeRoomForUnvalidated();
        s->setPeerName(addressText(from));
        s->setKind(session::tcpConnection);
        s->setSocket(fd);
        sessionLock.lock();
        tcpSockets.push_back(fd);
        tcpSessions[fd] = s;
        sessionsChanged();
        sessionLock.unlock();
    }
}

namespace {

// The peer has ended its side of the connection (a close, a half-close or a reset), whatever
// it sent before still waits to be read: the session only finishes what it was given.
bool peerHasLeft(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

bool server::controllerConnected(const session* except, bool evenIfLeft) {
    localLockGuard hold(sessionLock);
    // A controller that has left frees the place at once, also while its command still runs
    // or lines it sent before leaving are still being served (the socket is read only then).
    for (auto& [fd, s] : tcpSessions)
        if (s.get() != except && s->isValidated() && !s->isClosed() && (evenIfLeft || !peerHasLeft(fd)))
            return true;
    return false;
}

void server::makeRoomForUnvalidated() {
    std::vector<int> waiting;
    for (int fd : tcpSockets) {
        auto it = tcpSessions.find(fd);
        if (it != tcpSessions.end() && !it->second->isValidated()) waiting.push_back(fd);
    }
    for (size_t i = 0; i + maxUnvalidatedConnections <= waiting.size(); ++i)
        removeTcpSession(waiting[i], "no credentials shown, makes way");
}

void server::serveEndedConnections(std::vector<char>& buffer) {
    // A few reads each: what the peer sent last, then its close.
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<pollfd> fds;
        for (int fd : tcpSockets) {
            auto it = tcpSessions.find(fd);
            if (it != tcpSessions.end() && !it->second->busy && !it->second->closeWhenFlushed)
                fds.push_back({fd, POLLIN, 0});
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) break;
        for (const pollfd& p : fds)
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) receiveTcp(p.fd, buffer);
    }
    // A session that said "exit" has ended as well.
    std::vector<int> gone;
    int64_t now = nowMs();
    for (auto& [fd, s] : tcpSessions)
        if (!s->busy && (s->isExpired(now) || (s->closeWhenFlushed && !s->hasPendingOutput()))) gone.push_back(fd);
    for (int fd : gone) {
        auto it = tcpSessions.find(fd);
        if (it != tcpSessions.end()) it->second->flushOutput();
        removeTcpSession(fd, "ended");
    }
}

void server::receiveTcp(int fd, std::vector<char>& buffer, short revents) {
    auto it = tcpSessions.find(fd);
    if (it == tcpSessions.end()) return;
    std::shared_ptr<session> s = it->second;
    if (s->busy) {
        // Its input is read once its command has ended. A connection that has broken meanwhile
        // goes now (the command's late writes are swallowed): poll would report it again and
        // again, and its place would stay taken.
        if (revents & (POLLHUP | POLLERR)) removeTcpSession(fd, "broken while its command runs");
        return;
    }
    if (s->closeWhenFlushed) return;   // finished: only its last output still leaves
    ssize_t got = ::recv(fd, buffer.data(), receiveSize, 0);
    if (got > 0) {
        log(7, "%s: data on socket %d", "server::mainThread", fd);
        s->appendInput(buffer.data(), size_t(got));
        newInData(*s, true);
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The peer closed the connection, or it broke.
    removeTcpSession(fd, got == 0 ? "closed by peer" : "broken");
}

void server::flushSessions() {
    for (auto& [fd, s] : tcpSessions)
        if (s->hasPendingOutput()) s->flushOutput();
    for (auto& [key, s] : udpSessions)
        if (s->hasPendingOutput()) s->flushOutput();
}

bool server::socketSend(int socket, const void* bytes, size_t length) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const char* p = static_cast<const char*>(bytes);
    size_t left = length;
    while (left > 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        pollfd pfd{socket, POLLOUT, 0};
        int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        if (::poll(&pfd, 1, wait) <= 0) continue;
        ssize_t r = ::send(socket, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            left -= size_t(r);
        } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
    }
    if (left == 0) return true;
    log(3, "%s: socket %d failed to send", "server::socketSend", socket);
    return false;
}

// ---- session tables -----------------------------------------------------------------------

std::vector<std::shared_ptr<session>> server::tcpSessionList() {
    std::vector<std::shared_ptr<session>> out;
    sessionLock.lock();
    for (auto& [fd, s] : tcpSessions) out.push_back(s);
    sessionLock.unlock();
    return out;
}

std::vector<std::shared_ptr<session>> server::udpSessionList() {
    std::vector<std::shared_ptr<session>> out;
    sessionLock.lock();
    for (auto& [key, s] : udpSessions) out.push_back(s);
    sessionLock.unlock();
    return out;
}

// ---- definitions --------------------------------------------------------------------------

const std::vector<std::string>* server::findDefinition(const std::string& name) {
    std::lock_guard g(definitionsMutex);
    auto it = definitions.find(name);
    return it == definitions.end() ? nullptr : &it->second;
}

bool server::addDefinition(const std::string& name, const std::vector<std::string>& words) {
    std::lock_guard g(definitionsMutex);
    return definitions.emplace(name, words).second;
}

size_t server::definitionCount() {
    std::lock_guard g(definitionsMutex);
    return definitions.size();
}

} // namespace vq
