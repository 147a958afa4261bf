// The tcp layer over lwIP's raw TCP interface: connections bound to the ip layer's first lwIP
// interface, outgoing connects, listening and accepting, writing, and lwIP's callbacks turned
// into packets, events and notifications. Every table of the lwIP transport is used under
// lwIP's core lock: the callbacks run on lwIP's thread, which holds it, and the command thread
// takes it (lwipCore).
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/tcp.h"
#include "net/ip.h"
#include "net/tcpLwipAccess.h"

#include "core/util/textConversion.h"

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

// ---- lwIP access ------------------------------------------------------------------------

namespace {

std::recursive_mutex& standInLock()
{
    static std::recursive_mutex lock;
    return lock;
}

ip* ipOf(protocol* layer)
{
    return dynamic_cast<ip*>(layer);
}

bool ipv6Of(protocol* ipLayer)
{
    ip* owner = ipOf(ipLayer);
    return owner && owner->isIPv6();
}

} // namespace

lwipCore::lwipCore()
{
    if (sys_mutex_valid(&lock_tcpip_core)) {
        LOCK_TCPIP_CORE();
        core = true;
    } else {
        standInLock().lock();
    }
}

lwipCore::~lwipCore()
{
    if (core)
        UNLOCK_TCPIP_CORE();
    else
        standInLock().unlock();
}

namespace lwipAccess {

std::string destAddress(protocol* ipLayer)
{
    ip* owner = ipOf(ipLayer);
    return owner ? owner->getDestAddress() : std::string();
}

bool isEstablished(const tcp_pcb* pcb)
{
    return pcb && pcb->state == ESTABLISHED;
}

bool canSend(const tcp_pcb* pcb)
{
    // After the peer's FIN (CLOSE_WAIT) the sending side is still open.
    return pcb && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT);
}

bool isListening(const tcp_pcb* pcb)
{
    return pcb && pcb->state == LISTEN;
}

bool isFresh(const tcp_pcb* pcb)
{
    return pcb && pcb->state == CLOSED;
}

int state(const tcp_pcb* pcb)
{
    return pcb ? int(pcb->state) : 0;
}

} // namespace lwipAccess

// ---- callbacks: plain functions that forward to the layer ---------------------------------

namespace {

tcp::lwipConnection* recordOf(void* arg)
{
    auto* record = static_cast<tcp::lwipConnection*>(arg);
    return record && record->layer ? record : nullptr;
}

// Runs a handler for pcb and tells lwIP when the handler aborted it.
template <typename Fn>
err_t inCallback(tcp* layer, tcp_pcb* pcb, Fn handler)
{
    tcp_pcb* outer = layer->callbackPcb;
    bool outerAborted = layer->callbackAborted;
    layer->callbackPcb = pcb;
    layer->callbackAborted = false;
    handler();
    bool aborted = layer->callbackAborted;
    layer->callbackPcb = outer;
    layer->callbackAborted = outerAborted;
    return aborted ? ERR_ABRT : ERR_OK;
}

err_t onAccept(void* arg, tcp_pcb* pcb, err_t err)
{
    auto* record = recordOf(arg);
    if (!record || !pcb || err != ERR_OK) return ERR_VAL;
    tcp* layer = record->layer;
    layer->adoptLwipConnection(pcb);
    return inCallback(layer, pcb, [&] { layer->onLwipConnected(pcb); });
}

err_t onConnectDone(void* arg, tcp_pcb* pcb, err_t)
{
    auto* record = recordOf(arg);
    if (!record) return ERR_OK;
    tcp* layer = record->layer;
    return inCallback(layer, pcb, [&] { layer->onLwipConnected(pcb); });
}

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* chain, err_t)
{
    auto* record = recordOf(arg);
    if (!record) {
        if (chain) pbuf_free(chain);
        return ERR_OK;
    }
    tcp* layer = record->layer;
    return inCallback(layer, pcb, [&] { layer->onLwipRecv(pcb, chain); });
}

err_t onSent(void* arg, tcp_pcb* pcb, u16_t length)
{
    auto* record = recordOf(arg);
    if (!record) return ERR_OK;
    tcp* layer = record->layer;
    return inCallback(layer, pcb, [&] { layer->onLwipSent(pcb, length); });
}

err_t onPoll(void* arg, tcp_pcb* pcb)
{
    auto* record = recordOf(arg);
    if (!record) return ERR_OK;
    tcp* layer = record->layer;
    return inCallback(layer, pcb, [&] { layer->onLwipPoll(pcb); });
}

void onError(void* arg, err_t err)
{
    // lwIP has released the connection already.
    auto* record = recordOf(arg);
    if (!record) return;
    record->layer->onLwipError(record->pcb, err);
}

} // namespace

// ---- connections ----------------------------------------------------------------------------

namespace {

// Whether any connection of the process, in whatever state lwIP keeps it (bound, listening,
// open, closing or in TIME_WAIT), holds the local port on the local address.
bool lwipPortHeld(const ip_addr_t& local, uint16_t port)
{
    auto holds = [&](const auto* p) {
        return p->local_port == port &&
               (ip_addr_isany(&p->local_ip) || ip_addr_isany(&local) || ip_addr_cmp(&p->local_ip, &local));
    };
    for (tcp_pcb* list : {tcp_bound_pcbs, tcp_active_pcbs, tcp_tw_pcbs})
        for (const tcp_pcb* p = list; p; p = p->next)
            if (holds(p)) return true;
    for (const tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p; p = p->next)
        if (holds(p)) return true;
    return false;
}

} // namespace

int tcp::drawLwipLocalPort(const ip_addr_t& local)
{
    // Like the ephemeral ports of any stack, a port still held by a connection of the process
    // is passed over: a layer made again starts its range afresh, while the connections of the
    // layer it replaces may linger in lwIP (TIME_WAIT, closing). With every port of the range
    // held, the first one drawn is used (openLwipConnection makes room if it can).
    const int first = drawLocalPort();
    if (first < 0) return first;
    int port = first;
    while (lwipPortHeld(local, uint16_t(port))) {
        port = drawLocalPort();
        if (port == first) break;
    }
    return port;
}

std::string tcp::lwipKey(const tcp_pcb* pcb, bool plus)
{
    if (!pcb) return std::string();
    char local[IPADDR_STRLEN_MAX], remote[IPADDR_STRLEN_MAX];
    ipaddr_ntoa_r(&pcb->local_ip, local, sizeof local);
    ipaddr_ntoa_r(&pcb->remote_ip, remote, sizeof remote);
    std::string key = std::string(local) + "/" + std::to_string(pcb->local_port) + "-" + remote + "/" +
                      std::to_string(pcb->remote_port);
    return plus ? plusForm(key) : key;
}

tcp_pcb* tcp::createLwipConnection(bool outgoing)
{
    protocol* ipLayer = findIp();
    const bool ipv6 = ipv6Of(ipLayer);
    tcp_pcb* pcb = tcp_new_ip_type(ipv6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return nullptr;
    ip_set_option(pcb, SOF_REUSEADDR);
    auto record = std::make_unique<lwipConnection>(lwipConnection{this, pcb});
    tcp_arg(pcb, record.get());
    // Registered at once, so a connection that lwIP drops before it is established is forgotten.
    tcp_err(pcb, onError);
    livePcbs[pcb] = std::move(record);

    ip_addr_t address;
    ip_addr_set_zero(&address);
    int port = -1;
    err_t bound;
    if (ip* owner = ipOf(ipLayer)) {
        // Bound to the address of the ip layer's first interface, under that layer's lock.
        localLockGuard hold(owner->getLwipLock());
        if (struct netif* n = owner->getNetif(0)) {
            if (ipv6) {
                // The layer's own address, wherever lwIP keeps it (a link-local one may hold the
                // first slot); an unbound connection would take whichever address lwIP's route
                // gives, that of another stack on the same prefix included.
                int slot = 0;
                ip6_addr_t own;
                const bool named = ip6addr_aton(owner->getName().c_str(), &own) != 0;
                for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
                    if (!ip6_addr_isvalid(netif_ip6_addr_state(n, i))) continue;
                    if (named && ip6_addr_cmp_zoneless(&own, netif_ip6_addr(n, i))) {
                        slot = i;
                        break;
                    }
                    if (!ip6_addr_isvalid(netif_ip6_addr_state(n, slot)) || ip6_addr_islinklocal(netif_ip6_addr(n, slot)))
                        slot = i;
                }
                ip_addr_copy(address, *netif_ip_addr6(n, slot));
            } else {
                ip_addr_copy(address, *netif_ip_addr4(n));
            }
        }
        if (outgoing) port = drawLwipLocalPort(address);
        if (port < 0) port = portFromName();
        bound = tcp_bind(pcb, &address, uint16_t(port));
    } else {
        if (outgoing) port = drawLwipLocalPort(address);
        if (port < 0) port = portFromName();
        bound = tcp_bind(pcb, &address, uint16_t(port));
    }
    if (bound != ERR_OK) log(3, "%s: bind to port %d refused (%d)", "tcp::createLwipConnection", port, int(bound));
    return pcb;
}

void tcp::adoptLwipConnection(tcp_pcb* pcb)
{
    auto record = std::make_unique<lwipConnection>(lwipConnection{this, pcb});
    tcp_arg(pcb, record.get());
    tcp_err(pcb, onError);
    livePcbs[pcb] = std::move(record);
}

bool tcp::openLwipConnection(tcp_pcb* pcb, const std::string& addressText, int port)
{
    if (port < 0 || port > 0xffff) {
        log(3, "%s: port %d refused", "tcp::openLwipConnection", port);
        return false;
    }
    ip_addr_t address;
    ip_addr_set_zero(&address);
    bool parsed;
    if (IP_IS_V6_VAL(pcb->local_ip) || ipv6Of(findIp())) {
        parsed = ip6addr_aton(addressText.c_str(), ip_2_ip6(&address)) != 0;
        IP_SET_TYPE_VAL(address, IPADDR_TYPE_V6);
    } else {
        parsed = ip4addr_aton(addressText.c_str(), ip_2_ip4(&address)) != 0;
        IP_SET_TYPE_VAL(address, IPADDR_TYPE_V4);
    }
    if (!parsed) {
        log(3, "%s: bad address %s", "tcp::openLwipConnection", addressText.c_str());
        return false;
    }
    // The same connection, closed earlier and left in TIME_WAIT with no layer owning it any
    // more, gives way to the new one, as other stacks let an outgoing connection take over a
    // TIME_WAIT tuple; lwIP itself would refuse the connect for as long as the tuple waits.
    for (tcp_pcb* p = tcp_tw_pcbs; p;) {
        tcp_pcb* next = p->next;
        if (p->callback_arg == nullptr && p->local_port == pcb->local_port && p->remote_port == port &&
            ip_addr_cmp(&p->local_ip, &pcb->local_ip) && ip_addr_cmp(&p->remote_ip, &address))
            tcp_abort(p);
        p = next;
    }
    err_t result = tcp_connect(pcb, &address, uint16_t(port), onConnectDone);
    if (result != ERR_OK) {
        log(3, "%s: connect to %s:%d refused (%d)", "tcp::openLwipConnection", addressText.c_str(), port,
            int(result));
        return false;
    }
    std::string plus = lwipKey(pcb, true);
    event("%s %s\n", "connecting", plus.c_str());
    peerEvent(plus, "%s %s\n", "connecting", plus.c_str());
    return true;
}

bool tcp::startLwipListen()
{
    if (!isLive(currentPcb) || !lwipAccess::isFresh(currentPcb) || openedUnder.count(currentPcb))
        currentPcb = createLwipConnection(false);
    if (!currentPcb) return false;
    tcp_pcb* candidate = currentPcb;
    tcp_pcb* listening = tcp_listen_with_backlog(candidate, 255);
    if (!listening) return false;
    // lwIP freed the candidate and made the listening connection in its place.
    auto record = std::move(livePcbs[candidate]);
    livePcbs.erase(candidate);
    record->pcb = listening;
    tcp_arg(listening, record.get());
    livePcbs[listening] = std::move(record);
    tcp_accept(listening, onAccept);
    listenPcb = listening;
    currentPcb = nullptr;
    return true;
}

void tcp::bindPcb(const std::string& key, tcp_pcb* pcb)
{
    if (pcbTable.emplace(key, pcb).second) pcbKeys.emplace(pcb, key);
}

void tcp::unbindPcb(std::map<std::string, tcp_pcb*>::iterator entry)
{
    auto [from, to] = pcbKeys.equal_range(entry->second);
    for (auto it = from; it != to; ++it)
        if (it->second == entry->first) {
            pcbKeys.erase(it);
            break;
        }
    pcbTable.erase(entry);
}

void tcp::clearPcbTable()
{
    pcbTable.clear();
    pcbKeys.clear();
}

void tcp::forgetPcb(tcp_pcb* pcb)
{
    auto [from, to] = pcbKeys.equal_range(pcb);
    for (auto it = from; it != to; ++it) pcbTable.erase(it->second);
    pcbKeys.erase(from, to);
    closeAfterSend.erase(pcb);
    openedUnder.erase(pcb);
    peerClosed.erase(pcb);
    auto queued = backlog.find(pcb);
    if (queued != backlog.end()) {
        size_t bytes = 0;
        for (auto& chunk : queued->second) bytes += chunk.size();
        if (bytes) refuse("tcp::forgetPcb", lwipKey(pcb, false), bytes);
        backlog.erase(queued);
    }
    if (currentPcb == pcb) currentPcb = nullptr;
    if (listenPcb == pcb) listenPcb = nullptr;
    livePcbs.erase(pcb);
}

void tcp::lwipRelease(tcp_pcb* pcb, bool abort)
{
    if (!isLive(pcb)) return;
    std::string key = lwipKey(pcb, false);
    {
        // Data still waiting goes with the connection: count it now, while the key is known.
        auto queued = backlog.find(pcb);
        if (queued != backlog.end()) {
            size_t bytes = 0;
            for (auto& chunk : queued->second) bytes += chunk.size();
            if (bytes) refuse("tcp::lwipRelease", key, bytes);
            backlog.erase(queued);
        }
    }
    // Closed from a delivery of its own data: the data not yet taken counts as taken, or lwIP
    // would answer the close with a reset.
    if (pcb == callbackPcb && unreadBytes > 0) {
        tcp_recved(pcb, uint16_t(std::min<size_t>(unreadBytes, 0xffff)));
        unreadBytes = 0;
    }
    // lwIP may only close a listening connection: aborting one is refused with an assertion.
    const bool listening = pcb->state == LISTEN;
    tcp_arg(pcb, nullptr);
    if (listening) {
        tcp_accept(pcb, nullptr);
    } else {
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_poll(pcb, nullptr, 0);
        tcp_err(pcb, nullptr);
    }
    forgetPcb(pcb);
    bool aborted = abort && !listening;
    if (!aborted && tcp_close(pcb) != ERR_OK) aborted = true;
    if (aborted) {
        tcp_abort(pcb);
        if (pcb == callbackPcb) callbackAborted = true;
    }
}

// ---- sending ------------------------------------------------------------------------------

void tcp::lwipWrite(tcp_pcb* pcb, const uint8_t* data, size_t length, bool output)
{
    if (length == 0) return;
    backlog[pcb].emplace_back(data, data + length);
    lwipFlush(pcb, output);
}

void tcp::lwipFlush(tcp_pcb* pcb, bool output)
{
    auto queued = backlog.find(pcb);
    if (queued == backlog.end()) return;
    auto& chunks = queued->second;
    bool wrote = false;
    while (!chunks.empty()) {
        auto& front = chunks.front();
        size_t room = tcp_sndbuf(pcb);
        if (room == 0) break;
        size_t count = std::min<size_t>({front.size(), room, 0xffff});
        err_t result = tcp_write(pcb, front.data(), uint16_t(count), TCP_WRITE_FLAG_COPY);
        if (result == ERR_MEM) break;   // no room now: the sent callback tries again
        if (result != ERR_OK) {
            size_t bytes = 0;
            for (auto& chunk : chunks) bytes += chunk.size();
            log(3, "%s: write refused (%d)", "tcp::lwipFlush", int(result));
            refuse("tcp::lwipFlush", lwipKey(pcb, false), bytes);
            chunks.clear();
            break;
        }
        wrote = true;
        if (count == front.size())
            chunks.pop_front();
        else
            front.erase(front.begin(), front.begin() + long(count));
    }
    if (chunks.empty()) backlog.erase(queued);
    if (wrote && output) tcp_output(pcb);
}

bool tcp::lwipSendDown(msg& packet)
{
    lwipCore core;
    std::string key = packet.getAccessId().empty()
                          ? packet.getL3Source() + "/" + packet.getL4Source() + "-" + packet.getL3Destination() +
                                "/" + packet.getL4Destination()
                          : slashForm(packet.getAccessId());
    const uint8_t* data = packet.getData(-1);
    size_t length = size_t(std::max(0, packet.getLength(-1)));

    auto found = pcbTable.find(key);
    if (found != pcbTable.end() && !isLive(found->second)) {
        unbindPcb(found);   // lwIP released it: a new connection takes its place
        found = pcbTable.end();
    }
    if (found != pcbTable.end()) {
        tcp_pcb* pcb = found->second;
        if (lwipAccess::canSend(pcb)) {
            if (packet.getEventText() != "terminate") {
                lwipWrite(pcb, data, length);
                return true;
            }
            closeAfterSend.emplace(pcb, true);
            lwipWrite(pcb, data, length, false);
            // All of it taken: the FIN leaves with the last segment of the data (the close sends
            // both). Otherwise it follows once the rest has been written.
            if (!backlog.count(pcb)) onLwipSent(pcb, 0);
            // Whatever the close could not send yet goes now (the connection may be gone).
            if (isLive(pcb)) tcp_output(pcb);
            return true;
        }
        auto pending = pendingChunks.find(key);
        if (pending != pendingChunks.end()) {
            pending->second.emplace_back(data, data + length);
            return true;
        }
        refuse("tcp::sendDown", key, length);
        return false;
    }

    // A fresh connection that nobody uses yet may go; a live one stays.
    if (isLive(currentPcb) && lwipAccess::isFresh(currentPcb) && !openedUnder.count(currentPcb))
        lwipRelease(currentPcb, false);
    tcp_pcb* pcb = createLwipConnection(true);
    if (!pcb) {
        log(3, "%s: no lwIP connection left", "tcp::sendDown");
        refuse("tcp::sendDown", key, length);
        return false;
    }
    currentPcb = pcb;
    const std::string& portText = packet.getL4Destination();
    const bool decimal = !portText.empty() && portText.size() <= 5 &&
                         portText.find_first_not_of("0123456789") == std::string::npos;
    if (!openLwipConnection(pcb, packet.getL3Destination(), decimal ? std::atoi(portText.c_str()) : -1)) {
        lwipRelease(pcb, false);
        refuse("tcp::sendDown", key, length);
        return false;
    }
    bindPcb(key, pcb);
    openedUnder[pcb] = key;
    auto& pending = pendingChunks[key];
    pending.clear();
    pending.emplace_back(data, data + length);
    return true;
}

// ---- lwIP's callbacks ------------------------------------------------------------------------

bool tcp::onLwipConnected(tcp_pcb* pcb)
{
    if (!pcb || !isLive(pcb)) return false;
    currentPcb = pcb;
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_poll(pcb, onPoll, 100);
    tcp_err(pcb, onError);
    tcp_nagle_disable(pcb);

    const std::string key = lwipKey(pcb, false);
    const std::string plus = plusForm(key);
    event("%s %s\n", "connected", plus.c_str());
    peerEvent(plus, "%s %s\n", "connected", plus.c_str());
    if (!isLive(pcb)) return false;
    bindPcb(key, pcb);
    notify("Connected", pcb);
    if (!isLive(pcb)) return false;

    // Data that waited for the connection, in the order it came, under the key it came with.
    std::string opened = openedUnder.count(pcb) ? openedUnder[pcb] : key;
    for (const std::string& k : {opened, key}) {
        auto pending = pendingChunks.find(k);
        if (pending == pendingChunks.end()) continue;
        auto chunks = std::move(pending->second);
        pendingChunks.erase(pending);
        for (auto& chunk : chunks) {
            if (!isLive(pcb)) break;
            lwipWrite(pcb, chunk.data(), chunk.size());
        }
    }
    return true;
}

void tcp::onLwipRecv(tcp_pcb* pcb, pbuf* chain)
{
    if (!chain) {
        onLwipPeerClosed(pcb);
        return;
    }
    // The window opens as the layers above take the data, segment by segment, not before it
    // climbed: a peer can send no more than those layers keep up with. Should the connection
    // be closed during a delivery, what was not taken yet counts as taken (lwipRelease), so
    // the close stays orderly.
    const size_t outerUnread = unreadBytes;
    unreadBytes = chain->tot_len;
    const std::string plus = lwipKey(pcb, true);
    char local[IPADDR_STRLEN_MAX], remote[IPADDR_STRLEN_MAX];
    ipaddr_ntoa_r(&pcb->local_ip, local, sizeof local);
    ipaddr_ntoa_r(&pcb->remote_ip, remote, sizeof remote);
    const std::string localPortText = std::to_string(pcb->local_port);
    const std::string remotePortText = std::to_string(pcb->remote_port);
    for (pbuf* q = chain; q; q = q->next) {
        auto packet = std::make_unique<msg>();
        packet->setData(q->payload, int(q->len));
        packet->setL3Destination(local);
        packet->setL4Destination(localPortText);
        packet->setL3Source(remote);
        packet->setL4Source(remotePortText);
        packet->setAccessId(plus);
        packet->setConnection(pcb);
        countUp(*packet);
        in(std::move(packet), false);
        if (isLive(pcb) && unreadBytes >= q->len) {
            unreadBytes -= q->len;
            tcp_recved(pcb, q->len);
        }
        event("%s %d\n", "recv", int(q->len));
        peerEvent(plus, "%s %d\n", "recv", int(q->len));
        // The hex text only when it is raised: bulk data under "No_Events" costs no conversion.
        if (!noEvents) {
            const std::string hex = bytesToHexText(static_cast<const uint8_t*>(q->payload), q->len);
            event("%s %s\n", "data", hex.c_str());
            peerEvent(plus, "%s %s\n", "data", hex.c_str());
        }
    }
    unreadBytes = outerUnread;
    pbuf_free(chain);
}

void tcp::onLwipSent(tcp_pcb* pcb, uint16_t length)
{
    if (!isLive(pcb)) return;
    if (length) {
        std::string plus = lwipKey(pcb, true);
        event("%s %d\n", "sent", int(length));
        peerEvent(plus, "%s %d\n", "sent", int(length));
    }
    lwipFlush(pcb);
    auto close = closeAfterSend.find(pcb);
    if (close != closeAfterSend.end() && close->second && !backlog.count(pcb)) {
        closeAfterSend.erase(close);
        tcp_shutdown(pcb, 0, 1);
    }
    closeIfDrained(pcb);
}

void tcp::onLwipPoll(tcp_pcb* pcb)
{
    if (!isLive(pcb)) return;
    lwipFlush(pcb);
    closeIfDrained(pcb);
}

void tcp::onLwipPeerClosed(tcp_pcb* pcb)
{
    if (!pcb || !isLive(pcb)) return;
    peerClosed.insert(pcb);
    closeIfDrained(pcb);
}

void tcp::closeIfDrained(tcp_pcb* pcb)
{
    // Waiting for the acknowledgement of what is in flight also gives a layer above that answers
    // late (through a delay) the time to do so; a connection with nothing in flight closes at once.
    if (!isLive(pcb) || !peerClosed.count(pcb) || backlog.count(pcb)) return;
    if (pcb->unsent != nullptr || pcb->unacked != nullptr) return;
    onLwipClosed(pcb);
}

void tcp::onLwipError(tcp_pcb* pcb, int error)
{
    if (!isLive(pcb)) return;
    // The connection is gone: no table may lead to it any more. Its keys in table order, as
    // the refusals are reported.
    std::vector<std::string> keys;
    for (auto [it, to] = pcbKeys.equal_range(pcb); it != to; ++it) keys.push_back(it->second);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        auto pending = pendingChunks.find(key);
        if (pending == pendingChunks.end()) continue;
        size_t bytes = 0;
        for (auto& chunk : pending->second) bytes += chunk.size();
        if (bytes) refuse("tcp::onLwipError", key, bytes);
        pendingChunks.erase(pending);
    }
    backlog.erase(pcb);
    forgetPcb(pcb);
    event("%s %d\n", "error", error);
    // A reset or an aborted connection ends for the layers above as one closed in order does.
    // lwIP has freed it already: the pointer only names it, nobody reads through it.
    notify("Disconnected", pcb);
}

void tcp::onLwipClosed(tcp_pcb* pcb)
{
    if (!pcb || !isLive(pcb)) return;
    const std::string key = lwipKey(pcb, false);
    const std::string plus = plusForm(key);
    const bool known = hasKeys(pcb);
    lwipRelease(pcb, false);
    notify("Disconnected", pcb);
    if (known) {
        event("%s %s\n", "terminated", plus.c_str());
        peerEventAll(plus, "%s %s\n", "terminated", plus.c_str());
    }
}

std::vector<std::string> tcp::lwipKeys()
{
    lwipCore core;
    std::vector<std::string> keys;
    for (auto& [key, pcb] : pcbTable) keys.push_back(key);
    return keys;
}

} // namespace vq
