#include "controller/coordinator.h"

#include "controller/client.h"
#include "core/util/process.h"
#include "core/util/systemAdapters.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/eventSignal.h"
#include "elements/networkElement.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace vq {

namespace {

std::mutex makerMutex;
coordinator::engineMaker& makerSlot() {
    static coordinator::engineMaker maker;
    return maker;
}

} // namespace

void coordinator::setScriptEngineMaker(engineMaker maker) {
    std::lock_guard g(makerMutex);
    makerSlot() = std::move(maker);
}

coordinator::coordinator(int32_t offset) : baseObject("coordinator"), portOffset(offset) {
    mapLock.create();
    definitionsLock.create();
    engineMaker maker;
    {
        std::lock_guard g(makerMutex);
        maker = makerSlot();
    }
    if (maker)
        for (auto& engine : engines) {
            engine = maker();
            if (engine) engine->setCoordinator(this);
        }
}

coordinator::~coordinator() {
    // Sessions use the engines and the clients: they end first, and the break stays.
    closing = true;
    setRunState(2);
    std::vector<forkedSession> threads;
    {
        std::lock_guard g(forkedMutex);
        threads.swap(forked);
    }
    for (auto& t : threads) t.thread->join();
    for (auto& engine : engines)
        if (engine) engine->waitEnded();
    std::map<std::string, std::unique_ptr<client>> gone;
    {
        localLockGuard hold(mapLock);
        gone.swap(clients);
    }
    for (auto& [name, c] : gone) c->shutdown();
    gone.clear();
    for (auto& engine : engines) engine.reset();
}

// ---- hooks ---------------------------------------------------------------------------------------

std::string coordinator::getLogName() {
    return std::string();
}
void coordinator::clearOutput() {}
std::string coordinator::getOutput() {
    return std::string();
}
client* coordinator::createClient() {
    return new client(this);
}
void coordinator::watch(int32_t, const std::string&, const std::string&, const std::string&) {}
void coordinator::clearWatch(const std::string&, const std::string&) {}
std::string coordinator::getWatch(const std::string&, const std::string&) {
    return std::string();
}
std::string coordinator::incWatch(int32_t, const std::string&, const std::string&) {
    return std::string();
}
void coordinator::showResults(const std::string&, const std::string&, int32_t) {}
void coordinator::clearResults(const std::string&) {}
void coordinator::clearCommands() {}
void coordinator::clearEvents() {}
void coordinator::terminate() {}
void coordinator::finishConfig() {}
void coordinator::messageBox(const std::string&) {}
std::string coordinator::inputBox(const std::string&, bool& confirmed) {
    confirmed = false;
    return std::string();
}
int32_t coordinator::listBox(int32_t, const std::vector<std::string>&) {
    return -1;
}

// ---- clients --------------------------------------------------------------------------------------

bool coordinator::launch() {
    log(7, "%s: coordinator initialized", "coordinator::launch");
    return true;
}

client* coordinator::addClient(const std::string& address, const std::string& agentName) {
    std::unique_ptr<client> made(createClient());
    if (!made) return nullptr;
    // A client without a file of its own writes into the coordinator's, from its first line on
    // (its thread starts at launch).
    if (!made->getLogFile()) made->setLogFile(getLogFile());
    made->setLogLevel(getLogLevel());
    made->setAgentName(agentName);
    made->setAddress(address);
    {
        std::lock_guard g(credentialsMutex);
        made->setCredentials(accessUser, accessPassword);
    }
    made->launch();
    client* result = made.get();
    removeClientEntry(agentName);
    localLockGuard hold(mapLock);
    clients[agentName] = std::move(made);
    return result;
}

void coordinator::setAgentCredentials(const std::string& user, const std::string& password) {
    std::lock_guard g(credentialsMutex);
    accessUser = user;
    accessPassword = password;
}

void coordinator::removeClientEntry(const std::string& name) {
    std::unique_ptr<client> old;
    {
        localLockGuard hold(mapLock);
        auto found = clients.find(name);
        if (found == clients.end()) return;
        old = std::move(found->second);
        clients.erase(found);
    }
    // Its threads end before it goes.
    old->shutdown();
    old.reset();
}

client* coordinator::findClient(const std::string& name) {
    localLockGuard hold(mapLock);
    if (name.empty()) return clients.empty() ? nullptr : clients.begin()->second.get();
    auto found = clients.find(name);
    return found == clients.end() ? nullptr : found->second.get();
}

std::vector<std::string> coordinator::clientNames() {
    localLockGuard hold(mapLock);
    std::vector<std::string> names;
    for (auto& [name, c] : clients) names.push_back(name);
    return names;
}

networkElement* coordinator::findElement(const std::string& name, const std::string& clientName) {
    std::string clientPart;
    std::string elementPart = name;
    bool split = false;
    const size_t underscore = name.find('_');
    if (underscore != std::string::npos && underscore > 0 && findClient(name.substr(0, underscore))) {
        clientPart = name.substr(0, underscore);
        elementPart = name.substr(underscore + 1);
        split = true;
    }
    if (!split && !clientName.empty()) {
        clientPart = clientName;
    } else if (client* named = findClient(elementPart)) {
        return named->getRootElement();
    }
    if (!clientPart.empty()) {
        client* c = findClient(clientPart);
        return c ? c->findElement(elementPart) : nullptr;
    }
    localLockGuard hold(mapLock);
    for (auto& [n, c] : clients)
        if (networkElement* found = c->findElement(elementPart)) return found;
    return nullptr;
}

void coordinator::emptyQueues(const std::string& name) {
    localLockGuard hold(mapLock);
    for (auto& [n, c] : clients)
        if (networkElement* root = c->getRootElement()) root->emptyQueue(name);
}

std::string coordinator::dumpStats() {
    localLockGuard hold(mapLock);
    std::string text;
    for (auto& [n, c] : clients) text += c->dumpStats();
    return text;
}

void coordinator::logToClients(const std::string& method, const std::string& text) {
    localLockGuard hold(mapLock);
    for (auto& [n, c] : clients)
        if (c->logs(7)) c->log(7, "%s: %s", method.c_str(), text.c_str());
}

void coordinator::setProtocolList(std::vector<std::string> list) {
    std::lock_guard g(protocolMutex);
    protocolList = std::move(list);
}

std::vector<std::string> coordinator::getProtocolList() {
    std::lock_guard g(protocolMutex);
    return protocolList;
}

// ---- scripts ---------------------------------------------------------------------------------------

std::shared_ptr<scriptEngineIf> coordinator::getScriptEngine(int index) {
    if (index < 0 || index >= engineCount) return nullptr;
    return engines[size_t(index)];
}

bool coordinator::forkSession(const std::string& function, const std::string& sessionId, void* parent) {
    std::shared_ptr<scriptEngineIf> engine = engines[0];
    if (!engine) return false;
    scriptSession session{function, toLowerCopy(sessionId), engine, parent};
    std::lock_guard g(forkedMutex);
    // Sessions that have ended leave nothing behind.
    for (auto it = forked.begin(); it != forked.end();) {
        if (it->done->load()) {
            it->thread->join();
            it = forked.erase(it);
        } else {
            ++it;
        }
    }
    forkedSession entry{std::make_unique<localThread>(), std::make_shared<std::atomic<bool>>(false)};
    auto done = entry.done;
    sessionStarted();
    if (!entry.thread->start(
            [this, session, done](void*) {
                runSession(session);
                sessionEnded();
                done->store(true);
            },
            nullptr)) {
        sessionEnded();
        return false;
    }
    forked.push_back(std::move(entry));
    return true;
}

void coordinator::runSession(const scriptSession& session) {
    scriptDefinitions copy;
    {
        localLockGuard hold(definitionsLock);
        copy = definitions;
    }
    session.engine->run(session.function, session.sessionId, copy, session.parent);
    emptyQueues(session.sessionId);
}

void coordinator::setDefinitions(const scriptDefinitions& list) {
    localLockGuard hold(definitionsLock);
    definitions = list;
}

void coordinator::setRunState(int32_t value) {
    runState.store(value);
    eventSignal::raise();
}

// ---- discovery --------------------------------------------------------------------------------------

bool coordinator::discover(discoverProgress progress, void* context, std::vector<std::string>& found, int mode,
                           const std::string& target) {
    const char* where = "coordinator::discover";
    std::vector<SystemAdapter> adapters;
    size_t count = 1;
    if (target.empty()) {
        if (!listSystemAdapters(adapters)) return false;
        count = adapters.size();
    }
    char probe[64];
    snprintf(probe, sizeof probe, "%s %d\n", "ping", int(currentTimeSeconds()));
    const size_t colon = target.find(':');
    const int targetPort = colon == std::string::npos ? 0 : toInt(target.c_str() + colon + 1);

    struct socketList {
        std::vector<int> fds;
        ~socketList() {
            for (int fd : fds) ::close(fd);
        }
    } sockets;
    for (size_t i = 0; i < count; ++i) {
        in_addr address{};
        uint32_t mask = 0xffffffffu;
        if (target.empty()) {
            if (adapters[i].ipv4.empty()) continue;
            address = adapters[i].ipv4.front().address;
            mask = ntohl(adapters[i].ipv4.front().mask.s_addr);
        } else if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &address) != 1) {
            continue;
        }
        if (address.s_addr == 0) continue;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log(3, "%s: error creating UDP socket", where);
            return true;
        }
        sockets.fds.push_back(fd);
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            log(3, "%s: failed to setup broadcast socket", where);
            return true;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ntohl(address.s_addr) | ~mask);
        // An agent on loopback listens on its own address, where no broadcast arrives: the
        // loopback adapter is asked at its address.
        if ((ntohl(address.s_addr) >> 24) == 127) to.sin_addr = address;
        const int passes = mode == 1 ? 1 : 5;
        for (int k = 0; k < passes; ++k) {
            for (int offset : k == 0 ? std::vector<int>{0} : std::vector<int>{-k, k}) {
                const int port = targetPort != 0 ? targetPort : int(2105 + portOffset + offset);
                to.sin_port = htons(uint16_t(port));
                ::sendto(fd, probe, strlen(probe), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
    }

    // The answers of one or two whole seconds; each agent is listed once, under the first
    // sender that brought its answer.
    const int steps = (count == 1 || !target.empty()) ? 1 : 2;
    int step = 0;
    // One clock for the seconds and the waits (time() may lag the wall clock by a tick).
    auto wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    int64_t lastSecond = wallMs() / 1000;
    std::set<std::string> taken;
    while (step <= steps) {
        const int64_t now = wallMs() / 1000;
        if (now != lastSecond || sockets.fds.empty()) {
            if (progress && progress(step, steps, context)) {
                found.clear();
                return false;
            }
            ++step;
            lastSecond = now;
            if (step > steps) break;
        }
        // Until the next whole second, or until an answer arrives.
        std::vector<pollfd> fds;
        for (int fd : sockets.fds) fds.push_back({fd, POLLIN, 0});
        const int toNextSecond = 1000 - int(wallMs() % 1000);
        if (fds.empty()) {
            sleepMs(uint32_t(toNextSecond));
            continue;
        }
        if (::poll(fds.data(), fds.size(), toNextSecond) <= 0) continue;
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            char buffer[1025];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(p.fd, buffer, 1024, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) continue;
            const std::string text(buffer, size_t(got));
            char host[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
            const std::string key = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
            bool isNew = !taken.count(text);
            if (!taken.empty() && text.find("-!-!-!-!-") != std::string::npos) isNew = false;
            if (!isNew || text.find("pong") == std::string::npos) continue;
            std::vector<std::string> fields;
            const bool deployed =
                matchPattern(text, "# # # # #", fields) && fields.size() >= 5 && toInt(fields[4].c_str()) != 0;
            taken.insert(text);
            found.push_back(key + (deployed ? " (deployed)" : ""));
        }
    }
    return true;
}

} // namespace vq
