#include "applayers/tls.h"

#include "applayers/dtlsSrtp.h"

#include "core/eventTimer.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "framework/util/fileArchive.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/udp.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// The text after the first "/" of a layer's instance name; empty without one.
std::string portOfName(const std::string& name) {
    const size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

// A listing value: bare when the agent's word splitter reads it back unchanged, else quoted.
std::string listedValue(const std::string& text) {
    return text.empty() ? text : commandWord(text);
}

} // namespace

tls::tls() : protocol("tls") {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

tls::~tls() {
    stopTick();
    if (subscribedTcp) {
        if (protocol::findByInstance(subscribedTcpNumber) == subscribedTcp) unsubscribe("Disconnected", subscribedTcp);
        subscribedTcp = nullptr;
    }
    std::lock_guard g(tableLock);
    table.clear();
    deleteTempPemsLocked();
}

// ---- settings -------------------------------------------------------------------------------

void tls::setCertFile(const std::string& file) {
    log(7, "%s: setting cert file:%s", "tls::setCertFile", file.c_str());
    std::lock_guard g(tableLock);
    certFile = file;
}

void tls::setChainFile(const std::string& file) {
    log(7, "%s: setting chain file:%s", "tls::setChainFile", file.c_str());
    std::lock_guard g(tableLock);
    chainFile = file;
}

void tls::setKeyFile(const std::string& file) {
    log(7, "%s: setting key file:%s", "tls::setKeyFile", file.c_str());
    std::lock_guard g(tableLock);
    keyFile = file;
}

std::string tls::getCertFile() {
    std::lock_guard g(tableLock);
    return certFile;
}

std::string tls::getChainFile() {
    std::lock_guard g(tableLock);
    return chainFile;
}

std::string tls::getKeyFile() {
    std::lock_guard g(tableLock);
    return keyFile;
}

bool tls::writeTempPem(const std::string& text, const std::string& prefix, std::string& path) {
    path.clear();
    const std::string folder = getTempFolder();
    if (folder.empty()) {
        log(3, "%s: no private temporary folder for the %s file", "tls::writeTempPem", prefix.c_str());
        return false;
    }
    // A fresh file only: a name that exists (a file or a link planted there) is never written.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate;
        makeUniqueFileName(prefix, "pem", candidate, true);
        if (candidate.compare(0, folder.size(), folder) != 0) return false;
        if (attempt > 0) {
            // Another file of the same second: the number goes on from there.
            const std::string base = candidate.substr(folder.size() + prefix.size());
            const long n = std::atol(base.c_str()) + attempt;
            candidate = folder + prefix + std::to_string(n) + ".pem";
        }
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            log(3, "%s: cannot create a %s file in the temporary folder: %s", "tls::writeTempPem", prefix.c_str(),
                std::strerror(errno));
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += size_t(wrote);
        }
        const bool closed = ::close(fd) == 0;
        if (done != text.size() || !closed) {
            ::unlink(candidate.c_str());
            log(3, "%s: writing the %s file failed", "tls::writeTempPem", prefix.c_str());
            return false;
        }
        path = candidate;
        std::lock_guard g(tableLock);
        pemFiles.push_back(candidate);
        return true;
    }
    log(3, "%s: no free name for a %s file", "tls::writeTempPem", prefix.c_str());
    return false;
}

void tls::boundHalfOpenLocked(const std::string& kept, std::vector<std::shared_ptr<tlsInfo>>& gone) {
    std::vector<std::pair<uint64_t, std::string>> halfOpen;
    for (auto& [key, state] : table)
        if (state->isDatagram() && !state->isClient() && state->getState() != 2)
            halfOpen.emplace_back(state->getBirth(), key);
    if (halfOpen.size() <= maxHalfOpen) return;
    std::sort(halfOpen.begin(), halfOpen.end());
    size_t excess = halfOpen.size() - maxHalfOpen;
    for (const auto& [birth, key] : halfOpen) {
        if (excess == 0) break;
        if (key == kept) continue;
        auto it = table.find(key);
        log(7, "%s: %zu handshakes open, %s dropped", "tls::sendUp", halfOpen.size(), key.c_str());
        gone.push_back(std::move(it->second));
        table.erase(it);
        --excess;
    }
}

void tls::deleteTempPemsLocked() {
    for (const std::string& file : pemFiles) ::unlink(file.c_str());
    pemFiles.clear();
}

std::vector<std::string> tls::tempPemFiles() {
    std::lock_guard g(tableLock);
    return pemFiles;
}

bool tls::set(const std::string& key, const std::string& value) {
    if (key == "Mutual_Authentication" || key == "Validate_Certificate" || key == "Method" ||
        key.compare(0, 9, "Filename_") == 0 || key.compare(0, 8, "Content_") == 0) {
        // New settings give a peer whose handshake failed a new try.
        std::vector<std::shared_ptr<tlsInfo>> gone;
        std::lock_guard g(tableLock);
        for (auto it = table.begin(); it != table.end();) {
            if (it->second->hasFailed()) {
                gone.push_back(it->second);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (key == "Mutual_Authentication") {
        mutualAuthentication = std::atoi(value.c_str()) != 0;
        return true;
    }
    if (key == "Validate_Certificate") {
        validateCertificate = std::atoi(value.c_str()) != 0;
        return true;
    }
    if (key == "Method") {
        method = std::atoi(value.c_str());
        return true;
    }
    if (key == "Filename_Certificate" || key == "Filename_Key" || key == "Filename_RootCA") {
        std::string path, error;
        if (!value.empty() && !resolveSafePath(value, path, error)) {
            log(3, "%s: file '%s' refused: %s", "tls::set", value.c_str(), error.c_str());
            return false;
        }
        if (key == "Filename_Certificate")
            setCertFile(path);
        else if (key == "Filename_Key")
            setKeyFile(path);
        else
            setChainFile(path);
        return true;
    }
    if (key == "Content_Certificate" || key == "Content_Key" || key == "Content_RootCA") {
        const char* prefix = key == "Content_Certificate" ? "cert" : key == "Content_Key" ? "key" : "rootCA";
        std::string path;
        if (!writeTempPem(value, prefix, path)) return false;
        log(7, "%s: %s written to %s", "tls::set", key.c_str(), path.c_str());
        if (key == "Content_Certificate")
            setCertFile(path);
        else if (key == "Content_Key")
            setKeyFile(path);
        else
            setChainFile(path);
        return true;
    }
    return protocol::set(key, value);
}

std::string tls::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    std::string chain, key, cert;
    {
        std::lock_guard g(tableLock);
        chain = listedValue(chainFile);
        key = listedValue(keyFile);
        cert = listedValue(certFile);
    }
    text += "set " + id + " Filename_RootCA " + chain + "\n";
    text += "set " + id + " Filename_Key " + key + "\n";
    text += "set " + id + " Filename_Certificate " + cert + "\n";
    text += "write " + id + " Content_RootCA " + chain + "\n";
    text += "write " + id + " Content_Key " + key + "\n";
    text += "write " + id + " Content_Certificate " + cert + "\n";
    text += "set " + id + " Mutual_Authentication " + (mutualAuthentication ? "1" : "0") + "\n";
    text += "set " + id + " Validate_Certificate " + (validateCertificate ? "1" : "0") + "\n";
    text += "set " + id + " Method " + std::to_string(method.load());
    return text;
}

bool tls::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool tls::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string tls::getDefinition() {
    return newCommandPrefix() + " " + idOf() + " tls";
}

// ---- methods and neighbours ------------------------------------------------------------------

tls::tlsMethod tls::getTlsMethod() {
    const int32_t m = method.load();
    const char* name = "tls::getTlsMethod";
    switch (m) {
    case 0:
        log(7, "%s: setting SSLv23", name);
        return {TLS_method(), 0, false};
    case 1:
        log(7, "%s: setting SSLv3", name);
        return {TLS_method(), 0, false};
    case 2:
        log(7, "%s: setting TLSv1", name);
        return {TLS_method(), TLS1_VERSION, true};
    case 3:
        log(7, "%s: setting TLSv11", name);
        return {TLS_method(), TLS1_1_VERSION, true};
    case 4:
    case 5:
        log(7, "%s: setting TLSv12", name);
        return {TLS_method(), TLS1_2_VERSION, false};
    case 6:
        log(7, "%s: setting DTLSv1", name);
        return {DTLS_method(), DTLS1_VERSION, true};
    case 7:
        log(7, "%s: setting DTLSv12", name);
        return {DTLS_method(), DTLS1_2_VERSION, false};
    default:
        log(7, "%s: unknown setting %d", name, m);
        return {};
    }
}

bool tls::isOverTcp() {
    return findLower("tcp") != nullptr;
}

bool tls::isOverUdp() {
    return findLower("udp") != nullptr;
}

srtpKeyTaker* tls::findSrtpRtp() {
    // Over UDP: the first rtp layer on the same udp layer whose Negotiate_SRTP is on.
    protocol* below = getLower();
    if (!dynamic_cast<udp*>(below)) return nullptr;
    for (const auto& [key, layer] : below->getUppers()) {
        if (layer == this || layer->findLower("rtp") != layer) continue;
        auto* taker = dynamic_cast<srtpKeyTaker*>(layer);
        if (taker && taker->getNegotiateSrtp()) return taker;
    }
    return nullptr;
}

void tls::subscribeNegotiated(protocol* layer) {
    if (layer) layer->subscribe("Negotiated", this);
}

tls::destination tls::findDestination(msg& packet, protocol* transport) {
    destination d;
    auto* t = dynamic_cast<tcp*>(transport);
    auto* u = dynamic_cast<udp*>(transport);
    protocol* ipLayer = t ? t->findIp() : transport ? transport->findLower("ip") : nullptr;
    if (auto* i = dynamic_cast<ip*>(ipLayer)) d.address = i->getDestAddress();
    if (d.address.empty()) d.address = packet.getL3Destination();
    d.port = t ? t->getDestPort() : u ? u->getDestPort() : 0;
    if (d.port == 0) d.port = std::atoi(packet.getL4Destination().c_str());
    return d;
}

// ---- connections -------------------------------------------------------------------------------

std::shared_ptr<tlsInfo> tls::newState(bool client, bool datagram, const std::string& key, const std::string& host) {
    std::string chain, cert, privateKey;
    {
        std::lock_guard g(tableLock);
        chain = chainFile;
        cert = certFile;
        privateKey = keyFile;
    }
    log(7, "%s: %s not connected yet (chain %s, cert %s, key %s) %p", "tls::newState", key.c_str(), chain.c_str(),
        cert.c_str(), privateKey.c_str(), static_cast<void*>(this));
    auto state = std::make_shared<tlsInfo>(this, validateCertificate.load(), mutualAuthentication.load(), chain, cert,
                                           privateKey, client, datagram, host);
    if (!state->isUsable()) {
        log(3, "%s: no connection for %s: the method %d gives no usable context", "tls::newState", key.c_str(),
            method.load());
        return nullptr;
    }
    return state;
}

void tls::drain(tlsInfo& state) {
    bool drainer = false;
    while (std::unique_ptr<msg> packet = state.nextOutput(drainer)) {
        if (logs(7)) log(7, "%s: sending down packet id %u", "tls::drain", packet->getId());
        if (lower) lower->down(this, std::move(packet));
    }
}

std::vector<std::string> tls::connectionKeys() {
    std::lock_guard g(tableLock);
    std::vector<std::string> keys;
    for (auto& [key, state] : table) keys.push_back(key);
    return keys;
}

std::shared_ptr<tlsInfo> tls::findConnection(const std::string& key) {
    std::lock_guard g(tableLock);
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
}

int tls::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    protocol* transport = findLower("tcp");
    auto* t = dynamic_cast<tcp*>(transport);
    auto* u = t ? nullptr : dynamic_cast<udp*>(findLower("udp"));
    if (!t && !u) return 0;
    if (!t) transport = u;

    destination d = findDestination(*packet, transport);
    bool known = !d.address.empty() && d.port != 0;
    // Over UDP a packet that names its peer only by access id ("Send" answers the last peer)
    // goes to that peer.
    if (u && !known) {
        const std::string id = packet->getAccessId();
        const size_t plus = id.rfind('+');
        if (plus != std::string::npos && plus > 0 && std::atoi(id.c_str() + plus + 1) > 0) {
            d = {id.substr(0, plus), std::atoi(id.c_str() + plus + 1)};
            packet->setL3Destination(d.address);
            packet->setL4Destination(std::to_string(d.port));
            known = true;
        }
    }
    if (t && known) {
        protocol* ipLayer = t->findIp();
        packet->setAccessId((ipLayer ? ipLayer->getName() : std::string()) + "+" + portOfName(t->getName()) + "-" +
                            d.address + "+" + std::to_string(d.port));
    } else if (u && known) {
        const std::string peer = d.address + "+" + std::to_string(d.port);
        u->setPeerKey(peer);
        packet->setAccessId(peer);
    }
    const std::string key = packet->getAccessId();
    log(7, "%s: key is %s", "tls::sendDown", key.c_str());

    // Asked before the table is locked: the tcp layer takes locks of its own.
    const bool connected = t && t->hasConnection(*packet);
    std::shared_ptr<tlsInfo> state, stale;
    {
        std::lock_guard g(tableLock);
        auto it = table.find(key);
        // A negotiated state whose tcp connection is gone is over; one still negotiating waits for
        // its connection to come up.
        if (it != table.end()) {
            if (u || connected || it->second->getState() != 2)
                state = it->second;
            else
                stale = it->second;
        }
    }
    if (!state) {
        std::shared_ptr<tlsInfo> fresh = newState(true, u != nullptr, key, d.address);
        if (!fresh) return 0;
        std::lock_guard g(tableLock);
        auto it = table.find(key);
        if (it == table.end()) {
            state = table.emplace(key, fresh).first->second;
        } else if (it->second == stale) {
            state = it->second = fresh;
        } else {
            state = it->second;   // another sender made one meanwhile
        }
    }
    // A connection whose handshake failed takes nothing more: the sender learns it.
    if (state->hasFailed()) return -1;
    state->processDown(std::move(packet));
    drain(*state);
    return 0;
}

int tls::getIndex(std::string& key, msg& packet) {
    key = "pass";
    if (findLower("udp") && !findLower("tcp")) {
        const uint8_t* data = packet.getData(-1);
        // Not a DTLS record (20..64): the layers beside this one may take it (STUN, RTP).
        if (packet.getLength(-1) < 1 || !data || data[0] < 20 || data[0] > 64) key = std::string(1, '\0');
    }
    return protocol::getIndex(key, packet);
}

int tls::sendUp(msg& packet) {
    protocol* transport = findLower("tcp");
    auto* t = dynamic_cast<tcp*>(transport);
    auto* u = t ? nullptr : dynamic_cast<udp*>(findLower("udp"));
    if (!t && !u) return 2;
    if (!t) transport = u;

    std::string localAddress, localPort;
    const std::string transportName = transport->getName();
    if (transportName.find('/') != std::string::npos) {
        protocol* ipLayer = t ? t->findIp() : transport->findLower("ip");
        localAddress = ipLayer ? ipLayer->getName() : std::string();
        localPort = portOfName(transportName);
    }
    if (logs(7)) log(7, "%s: looking for connection id %p", "tls::sendUp", packet.getConnection());
    if (u && packet.getAccessId().empty()) packet.setAccessId(u->getPeerKey());
    const std::string key = packet.getAccessId();

    std::shared_ptr<tlsInfo> state;
    {
        std::lock_guard g(tableLock);
        auto it = table.find(key);
        if (it != table.end()) state = it->second;
        // The tcp layer names an outgoing connection by the local port it drew, which this layer
        // did not know when it made the client state: the first answer on that connection finds
        // the client state waiting for the same peer, which then answers to both names.
        const size_t dash = key.find('-');
        if (!state && t && dash != std::string::npos && packet.getConnection()) {
            const std::string peer = key.substr(dash);
            for (auto& [known, candidate] : table) {
                if (!candidate->isClient() || candidate->getConnection() || known.size() < peer.size() ||
                    known.compare(known.size() - peer.size(), peer.size(), peer) != 0)
                    continue;
                candidate->setConnection(packet.getConnection());
                state = candidate;
                table.emplace(key, candidate);
                break;
            }
        }
    }
    std::vector<std::shared_ptr<tlsInfo>> crowdedOut;   // released after the table lock
    if (!state) {
        state = newState(false, u != nullptr, key, std::string());
        if (!state) return 2;
        state->setPeer(key);
        std::lock_guard g(tableLock);
        const auto [it, made] = table.try_emplace(key, state);
        state = it->second;
        if (made && u) boundHalfOpenLocked(key, crowdedOut);
    }
    if (t && packet.getConnection()) state->setConnection(packet.getConnection());

    bool plain = state->processUp(packet);
    if (!plain && state->checkNegotiated()) {
        if (logs(7)) log(7, "%s: ssl negotiated id %p", "tls::sendUp", static_cast<void*>(state.get()));
        if (u) handOverSrtp(*this, state->getSession());
        // Application data that came with the handshake's last flight.
        plain = state->takePlaintext(packet);
    }
    std::string failure;
    const bool failed = !plain && state->takeFailure(failure);
    // What this layer answers goes back to the sender from the address it came to. Only the
    // packet's data has changed meanwhile; bulk data received mostly draws no answer, and then no
    // copy of the packet is made.
    if (state->hasOutput()) {
        msg carrier(packet);
        carrier.setL3Source(localAddress);
        carrier.setL4Source(localPort);
        carrier.setL3Destination(packet.getL3Source());
        carrier.setL4Destination(packet.getL4Source());
        state->queueOutput(carrier);
    }
    drain(*state);
    if (failed) {
        event("%s %s %s\n", "error", "handshake", failure.c_str());
        peerEvent(key, "%s %s %s\n", "error", "handshake", failure.c_str());
        // Over UDP nothing closes: the peer's next ClientHello starts afresh (a forged datagram
        // with a wrong cookie must not lock a peer out).
        if (u) {
            std::lock_guard g(tableLock);
            if (auto it = table.find(key); it != table.end() && it->second == state) table.erase(it);
        }
    }
    if (!plain) return 2;

    const int length = packet.getLength(-1);
    if (logs(7)) log(7, "%s: sending up, connection id %p", "tls::sendUp", packet.getConnection());
    event("%s %d\n", "recv", length);
    peerEvent(key, "%s %d\n", "recv", length);
    if (!noEvents) {
        const std::string hex = bytesToHexText(packet.getData(-1), size_t(length));
        event("%s %s\n", "data", hex.c_str());
        peerEvent(key, "%s %s\n", "data", hex.c_str());
    }
    return 1;
}

// ---- commands --------------------------------------------------------------------------------

bool tls::query(const std::vector<std::string>& wordsIn, std::string& result) {
    std::vector<std::string> words = wordsIn;
    if (words.size() == 1 && words[0].find("Send") != std::string::npos) {
        const size_t at = words[0].find("Send") + 5;
        words = {"Send", at < words[0].size() ? words[0].substr(at) : std::string()};
    }
    auto* t = dynamic_cast<tcp*>(findLower("tcp"));
    auto* u = t ? nullptr : dynamic_cast<udp*>(findLower("udp"));
    if (words.size() == 2 && words[0] == "Send" && (t || u)) {
        std::vector<uint8_t> bytes(words[1].size() / 2 + 1);
        int count = 0;
        if (!hexTextToBytes(words[1], bytes.data(), count)) return false;
        auto packet = std::make_unique<msg>();
        packet->setData(bytes.data(), count);
        // Over TCP the connection the tcp layer works on; over UDP the last peer.
        packet->setAccessId(t ? t->getConnectionKey() : u->getPeerKey());
        if (down(this, std::move(packet)) < 0) {
            result = "handshake failed";
            return false;
        }
        result = "data sent";
        return true;
    }
    if (protocol::query(wordsIn, result)) return true;
    if (t) return t->query(wordsIn, result);
    if (protocol* below = findLower("udp")) return below->query(wordsIn, result);
    return false;
}

// ---- life ------------------------------------------------------------------------------------

bool tls::init() {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    mutualAuthentication = false;
    validateCertificate = false;
    // A connection whose tcp connection ends is forgotten with it.
    if (protocol* t = findLower("tcp"); t && !subscribedTcp) {
        subscribe("Disconnected", t);
        subscribedTcp = t;
        subscribedTcpNumber = t->getInstanceId();
    }
    startTick();
    log(7, "%s: SSL activated", "tls::init");
    return true;
}

bool tls::close() {
    stopTick();
    std::map<std::string, std::shared_ptr<tlsInfo>> gone;
    {
        std::lock_guard g(tableLock);
        gone.swap(table);
        deleteTempPemsLocked();
    }
    gone.clear();
    protocol::close();
    return true;
}

void tls::onNotification(const std::string& name, protocol* source, void* data) {
    if (name != "Disconnected" || source != subscribedTcp || !data) return;
    std::vector<std::shared_ptr<tlsInfo>> gone;
    std::lock_guard g(tableLock);
    for (auto it = table.begin(); it != table.end();) {
        // The connection of a client whose handshake failed goes, but the failure stays under its
        // destination, so sending there answers an error until new settings give it a new try
        // (one entry per destination this layer sends to).
        if (it->second->getConnection() == data && !(it->second->isClient() && it->second->hasFailed())) {
            gone.push_back(it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

void tls::startTick() {
    std::lock_guard g(tickLock);
    if (tickTimer || !findLower("udp") || findLower("tcp")) return;
    tickTimer = dynamic_cast<eventTimer*>(findLower("phy"));
    if (!tickTimer) return;
    tickId = tickTimer->addEvent(1, dtlsTickMs, [](vq::event& e) {
        static_cast<tls*>(e.data)->dtlsTick();
        return true;
    }, this);
}

void tls::stopTick() {
    std::lock_guard g(tickLock);
    // Removing the event waits for a tick in progress.
    if (tickTimer && tickId != 0) tickTimer->removeEvent(tickId);
    tickTimer = nullptr;
    tickId = 0;
}

void tls::dtlsTick() {
    std::vector<std::shared_ptr<tlsInfo>> states;
    {
        std::lock_guard g(tableLock);
        for (auto& [key, state] : table) states.push_back(state);
    }
    for (auto& state : states)
        if (state->handleTimeout()) drain(*state);
}

} // namespace vq
