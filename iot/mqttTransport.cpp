#include "iot/mqttTransport.h"

#include "iot/mqtt.h"

#include "lwip/altcp.h"
#include "lwip/altcp_tcp.h"
#include "lwip/altcp_tls.h"
#include "lwip/pbuf.h"
#include "lwip/priv/altcp_priv.h"

#include <algorithm>
#include <cstring>

size_t mqttFrameGuard::accept(const uint8_t* bytes, size_t count) {
    if (broken) return 0;
    size_t at = 0;
    while (at < count) {
        if (state == 0) {
            ++at;
            state = 1;
            lengthBytes = 0;
            remaining = 0;
            scale = 1;
        } else if (state == 1) {
            const uint8_t b = bytes[at];
            if (++lengthBytes > 4) {
                broken = true;
                return at;
            }
            ++at;
            remaining += uint32_t(b & 0x7f) * scale;
            scale *= 128;
            if (!(b & 0x80)) state = remaining ? 2 : 0;
        } else {
            const size_t take = std::min<size_t>(remaining, count - at);
            at += take;
            remaining -= uint32_t(take);
            if (!remaining) state = 0;
        }
    }
    return count;
}

namespace {

// Hands what arrived to the engine as far as its framing holds; a broken stream is reported to
// the engine as the end of the connection.
err_t deliver(altcp_pcb* outer, pbuf* p, err_t err) {
    auto* config = static_cast<altcp_tls_config*>(outer->state);
    if (p && config) {
        for (pbuf* q = p; q; q = q->next)
            if (config->guard.accept(static_cast<const uint8_t*>(q->payload), q->len) < q->len) break;
        // The whole piece is dropped: the engine may close the connection while it takes a
        // part of it, so nothing could be told to it afterwards.
        if (config->guard.broken) {
            pbuf_free(p);
            return outer->recv(outer->arg, outer, nullptr, ERR_OK);
        }
    }
    return outer->recv(outer->arg, outer, p, err);
}

// ---- lwIP's TCP, bound to the configured address and port ---------------------------------
// The adapter's connection wraps a TCP one (inner_conn) and forwards its callbacks.

err_t innerRecv(void* arg, altcp_pcb*, pbuf* p, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (outer && outer->recv) return deliver(outer, p, err);
    if (p) {
        if (outer && outer->inner_conn) altcp_recved(outer->inner_conn, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

err_t innerSent(void* arg, altcp_pcb*, u16_t length) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (outer && outer->sent) return outer->sent(outer->arg, outer, length);
    return ERR_OK;
}

err_t innerPoll(void* arg, altcp_pcb*) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (outer && outer->poll) return outer->poll(outer->arg, outer);
    return ERR_OK;
}

err_t innerConnected(void* arg, altcp_pcb*, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (outer && outer->connected) return outer->connected(outer->arg, outer, err);
    return ERR_OK;
}

// The TCP connection is gone (lwIP freed it): so goes the adapter's.
void innerError(void* arg, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (!outer) return;
    outer->inner_conn = nullptr;
    if (outer->err) outer->err(outer->arg, err);
    altcp_free(outer);
}

void wrapSetPoll(altcp_pcb* conn, u8_t interval) {
    if (conn->inner_conn) altcp_poll(conn->inner_conn, innerPoll, interval);
}

err_t wrapBind(altcp_pcb* conn, const ip_addr_t*, u16_t) {
    auto* config = static_cast<altcp_tls_config*>(conn->state);
    if (!conn->inner_conn) return ERR_VAL;
    return altcp_bind(conn->inner_conn, &config->localIp, config->localPort);
}

err_t wrapConnect(altcp_pcb* conn, const ip_addr_t* address, u16_t port, altcp_connected_fn connected) {
    if (!conn->inner_conn) return ERR_VAL;
    if (auto* config = static_cast<altcp_tls_config*>(conn->state)) config->guard = mqttFrameGuard{};
    conn->connected = connected;
    return altcp_connect(conn->inner_conn, address, port, innerConnected);
}

altcp_pcb* wrapListen(altcp_pcb*, u8_t, err_t* err) {
    if (err) *err = ERR_VAL;
    return nullptr;
}

void detachInner(altcp_pcb* conn) {
    if (!conn->inner_conn) return;
    altcp_arg(conn->inner_conn, nullptr);
    altcp_recv(conn->inner_conn, nullptr);
    altcp_sent(conn->inner_conn, nullptr);
    altcp_err(conn->inner_conn, nullptr);
    altcp_poll(conn->inner_conn, nullptr, conn->inner_conn->pollinterval);
}

void wrapAbort(altcp_pcb* conn) {
    if (conn->inner_conn) {
        altcp_pcb* inner = conn->inner_conn;
        detachInner(conn);
        conn->inner_conn = nullptr;
        altcp_abort(inner);
    }
    if (conn->err) conn->err(conn->arg, ERR_ABRT);
    altcp_free(conn);
}

err_t wrapClose(altcp_pcb* conn) {
    if (conn->inner_conn) {
        altcp_pcb* inner = conn->inner_conn;
        detachInner(conn);
        const err_t err = altcp_close(inner);
        if (err != ERR_OK) {
            // Not closed: the connection stays the adapter's (the engine aborts it next).
            altcp_arg(inner, conn);
            altcp_recv(inner, innerRecv);
            altcp_sent(inner, innerSent);
            altcp_err(inner, innerError);
            return err;
        }
        conn->inner_conn = nullptr;
    }
    altcp_free(conn);
    return ERR_OK;
}

void wrapDealloc(altcp_pcb*) {}

const altcp_functions lwipFunctions = {
    wrapSetPoll,
    altcp_default_recved,
    wrapBind,
    wrapConnect,
    wrapListen,
    wrapAbort,
    wrapClose,
    altcp_default_shutdown,
    altcp_default_write,
    altcp_default_output,
    altcp_default_mss,
    altcp_default_sndbuf,
    altcp_default_sndqueuelen,
    altcp_default_nagle_disable,
    altcp_default_nagle_enable,
    altcp_default_nagle_disabled,
    altcp_default_setprio,
    wrapDealloc,
    altcp_default_get_tcp_addrinfo,
    altcp_default_get_ip,
    altcp_default_get_port,
#if LWIP_TCP_KEEPALIVE
    altcp_default_keepalive_disable,
    altcp_default_keepalive_enable,
#endif
#ifdef LWIP_DEBUG
    altcp_default_dbg_get_tcp_state,
#endif
};

// ---- the layer graph --------------------------------------------------------------------------
// No TCP of lwIP's: the mqtt layer carries the bytes. A write is sent at once, so there is
// always room for the next one.

constexpr u16_t layerWriteRoom = 4096;

vq::mqtt* layerOf(altcp_pcb* conn) {
    auto* config = static_cast<altcp_tls_config*>(conn->state);
    return config ? config->layer : nullptr;
}

void layerSetPoll(altcp_pcb*, u8_t) {}
void layerRecved(altcp_pcb*, u16_t) {}
err_t layerBind(altcp_pcb*, const ip_addr_t*, u16_t) { return ERR_OK; }

err_t layerConnect(altcp_pcb* conn, const ip_addr_t*, u16_t, altcp_connected_fn connected) {
    vq::mqtt* layer = layerOf(conn);
    if (!layer) return ERR_VAL;
    conn->connected = connected;
    layer->openTransport(conn);
    return ERR_OK;
}

void layerAbort(altcp_pcb* conn) {
    if (vq::mqtt* layer = layerOf(conn)) layer->transportClosed(conn);
    if (conn->err) conn->err(conn->arg, ERR_ABRT);
    altcp_free(conn);
}

err_t layerClose(altcp_pcb* conn) {
    if (vq::mqtt* layer = layerOf(conn)) layer->transportClosed(conn);
    altcp_free(conn);
    return ERR_OK;
}

err_t layerShutdown(altcp_pcb*, int, int) { return ERR_OK; }

err_t layerWrite(altcp_pcb* conn, const void* data, u16_t length, u8_t) {
    vq::mqtt* layer = layerOf(conn);
    if (!layer) return ERR_CONN;
    layer->sendToBroker(static_cast<const uint8_t*>(data), length);
    return ERR_OK;
}

err_t layerOutput(altcp_pcb*) { return ERR_OK; }
u16_t layerMss(altcp_pcb*) { return 1460; }
u16_t layerSndbuf(altcp_pcb*) { return layerWriteRoom; }
u16_t layerSndqueuelen(altcp_pcb*) { return 0; }
void layerNagle(altcp_pcb*) {}
int layerNagleDisabled(altcp_pcb*) { return 1; }
void layerSetprio(altcp_pcb*, u8_t) {}
err_t layerAddrinfo(altcp_pcb*, int, ip_addr_t* address, u16_t* port) {
    if (address) ip_addr_set_zero(address);
    if (port) *port = 0;
    return ERR_OK;
}
ip_addr_t* layerGetIp(altcp_pcb*, int) { return nullptr; }
u16_t layerGetPort(altcp_pcb*, int) { return 0; }
#if LWIP_TCP_KEEPALIVE
void layerKeepaliveDisable(altcp_pcb*) {}
void layerKeepaliveEnable(altcp_pcb*, u32_t, u32_t, u32_t) {}
#endif
#ifdef LWIP_DEBUG
enum tcp_state layerState(altcp_pcb*) { return CLOSED; }
#endif

const altcp_functions layerFunctions = {
    layerSetPoll,
    layerRecved,
    layerBind,
    layerConnect,
    wrapListen,
    layerAbort,
    layerClose,
    layerShutdown,
    layerWrite,
    layerOutput,
    layerMss,
    layerSndbuf,
    layerSndqueuelen,
    layerNagle,
    layerNagle,
    layerNagleDisabled,
    layerSetprio,
    wrapDealloc,
    layerAddrinfo,
    layerGetIp,
    layerGetPort,
#if LWIP_TCP_KEEPALIVE
    layerKeepaliveDisable,
    layerKeepaliveEnable,
#endif
#ifdef LWIP_DEBUG
    layerState,
#endif
};

} // namespace

// lwIP's altcp_tls_new makes the TCP connection and hands it here to be wrapped.
extern "C" altcp_pcb* altcp_tls_wrap(altcp_tls_config* config, altcp_pcb* inner) {
    if (!config || !inner) return nullptr;
    altcp_pcb* conn = altcp_alloc();
    if (!conn) return nullptr;
    conn->state = config;
    if (config->layerTransport) {
        // The layer graph carries the bytes: the TCP connection is not needed.
        altcp_close(inner);
        conn->fns = &layerFunctions;
        return conn;
    }
    conn->inner_conn = inner;
    conn->fns = &lwipFunctions;
    altcp_arg(inner, conn);
    altcp_recv(inner, innerRecv);
    altcp_sent(inner, innerSent);
    altcp_err(inner, innerError);
    return conn;
}

namespace vq::mqttTransport {

void connected(altcp_pcb* pcb) {
    if (pcb)
        if (auto* config = static_cast<altcp_tls_config*>(pcb->state)) config->guard = mqttFrameGuard{};
    if (pcb && pcb->connected) pcb->connected(pcb->arg, pcb, ERR_OK);
}

bool received(altcp_pcb* pcb, const uint8_t* bytes, size_t count) {
    if (!pcb || !count || count > 0xffff) return false;
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(count), PBUF_RAM);
    if (!p) return false;
    std::memcpy(p->payload, bytes, count);
    if (pcb->recv)
        deliver(pcb, p, ERR_OK);
    else
        pbuf_free(p);
    return true;
}

void closed(altcp_pcb* pcb) {
    if (pcb && pcb->recv) pcb->recv(pcb->arg, pcb, nullptr, ERR_OK);
}

} // namespace vq::mqttTransport
