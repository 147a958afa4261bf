#include "iot/mqttTransport.h"

#include "iot/mqtt.h"

#include "lwip/altcp.h"
#include "lwip/altcp_tcp.h"
#include "lwip/altcp_tls.h"
#include "lwip/apps/mqtt_opts.h"
#include "lwip/pbuf.h"
#include "lwip/priv/altcp_priv.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

size_t mqttFrameGuard::accept(const uint8_t* bytes, size_t count) {
    size_t at = 0;
    while (at < count && !broken) at += step(bytes + at, count - at);
    return broken ? at : count;
}

size_t mqttFrameGuard::step(const uint8_t* bytes, size_t count) {
    if (broken || !count) return 0;
    if (state == 0) {
        state = 1;
        lengthBytes = 0;
        remaining = 0;
        scale = 1;
        bodyTaken = 0;
        return 1;
    }
    if (state == 1) {
        if (++lengthBytes > 4) {
            broken = true;
            return 0;
        }
        const uint8_t b = bytes[0];
        remaining += uint32_t(b & 0x7f) * scale;
        scale *= 128;
        if (!(b & 0x80)) state = remaining ? 2 : 0;
        return 1;
    }
    const uint32_t room = MQTT_VAR_HEADER_BUFFER_LEN - 1 - uint32_t(lengthBytes);
    const size_t take = std::min<size_t>({remaining, count, room - bodyTaken % room});
    remaining -= uint32_t(take);
    bodyTaken += uint32_t(take);
    if (!remaining) state = 0;
    return take;
}

bool mqttFrameGuard::atCut() const {
    return state != 2 || bodyTaken % (MQTT_VAR_HEADER_BUFFER_LEN - 1 - uint32_t(lengthBytes)) == 0;
}

namespace {

altcp_tls_config* configOf(altcp_pcb* conn) { return static_cast<altcp_tls_config*>(conn->state); }

// Every end of one of the adapter's connections goes through here.
void freeConnection(altcp_pcb* conn) {
    if (altcp_tls_config* config = configOf(conn)) ++config->ended;
    altcp_free(conn);
}

// A connection starts: its stream is read from its first byte.
void newStream(altcp_tls_config* config) {
    if (!config) return;
    config->guard = mqttFrameGuard{};
    config->held.clear();
}

// Hands bytes that arrived to the engine as far as their framing holds, in order, in pieces that
// a pbuf can count and that end where the engine may take the next (mqttFrameGuard); the bytes
// after the last such place wait in `held` for those that follow them. A broken stream is
// reported to the engine as the end of the connection, and so is a piece that cannot be
// allocated (false then). The engine may close the connection while it takes a piece: the rest
// is dropped then, and the connection not touched.
bool deliverBytes(altcp_pcb* outer, const uint8_t* bytes, size_t count, err_t& result) {
    result = ERR_OK;
    altcp_tls_config* config = configOf(outer);
    if (!config || !outer->recv || !count) return true;
    // The stream is what waits, then these bytes; first where its pieces end.
    std::vector<size_t> ends;
    size_t start = 0, lastCut = 0, at = config->held.size();
    for (size_t taken = 0; taken < count;) {
        const size_t n = config->guard.step(bytes + taken, count - taken);
        if (config->guard.broken) {
            // Nothing of it goes on: the engine may close while it takes a part, and nothing could
            // be told to it afterwards.
            config->held.clear();
            result = outer->recv(outer->arg, outer, nullptr, ERR_OK);
            return true;
        }
        taken += n;
        at += n;
        if (at - start > vq::mqttTransport::pieceLimit) {
            ends.push_back(lastCut);
            start = lastCut;
        }
        if (config->guard.atCut()) lastCut = at;
    }
    if (lastCut > start) ends.push_back(lastCut);
    std::vector<uint8_t> stream(config->held.begin(), config->held.end());
    stream.insert(stream.end(), bytes, bytes + count);
    config->held.assign(stream.begin() + std::ptrdiff_t(lastCut), stream.end());

    const uint32_t ended = config->ended;
    size_t from = 0;
    for (size_t end : ends) {
        if (!outer->recv) return true;
        const size_t piece = end - from;
        pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(piece), PBUF_RAM);
        if (!p) {
            result = outer->recv(outer->arg, outer, nullptr, ERR_OK);
            return false;
        }
        std::memcpy(p->payload, stream.data() + from, piece);
        from = end;
        result = outer->recv(outer->arg, outer, p, ERR_OK);
        if (config->ended != ended) break;
    }
    return true;
}

// ---- lwIP's TCP, bound to the configured address and port ---------------------------------
// The adapter's connection wraps a TCP one (inner_conn) and forwards its callbacks.

err_t innerRecv(void* arg, altcp_pcb*, pbuf* p, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (outer && outer->recv) {
        if (!p || err != ERR_OK) return outer->recv(outer->arg, outer, p, err);
        std::vector<uint8_t> bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        pbuf_free(p);
        err_t result = ERR_OK;
        deliverBytes(outer, bytes.data(), bytes.size(), result);
        return result;
    }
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
    freeConnection(outer);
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
    newStream(configOf(conn));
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
    freeConnection(conn);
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
    freeConnection(conn);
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
    freeConnection(conn);
}

err_t layerClose(altcp_pcb* conn) {
    if (vq::mqtt* layer = layerOf(conn)) layer->transportClosed(conn);
    freeConnection(conn);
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


// ---- TLS over lwIP's TCP ------------------------------------------------------------------------
// The adapter's connection wraps a TCP one as above; between the two OpenSSL works on memory
// buffers. Ciphertext that the TCP connection cannot take yet waits in `out`.

} // namespace

struct mqttTlsSession {
    SSL* ssl = nullptr;
    BIO* in = nullptr;    // ciphertext from the broker, read by OpenSSL
    BIO* out = nullptr;   // ciphertext OpenSSL made, for the broker
    std::string pending;  // taken from `out`, not yet accepted by TCP
    bool established = false;
    altcp_connected_fn connected = nullptr;   // the engine's, called once the handshake is done
    ~mqttTlsSession() {
        if (ssl) SSL_free(ssl);   // frees both memory buffers with it
    }
};

namespace {

mqttTlsSession* sessionOf(altcp_pcb* conn) {
    auto* config = static_cast<altcp_tls_config*>(conn->state);
    return config ? config->session : nullptr;
}

void endSession(altcp_pcb* conn) {
    auto* config = static_cast<altcp_tls_config*>(conn->state);
    if (!config || !config->session) return;
    delete config->session;
    config->session = nullptr;
}

// Moves what OpenSSL wrote on to the TCP connection, as far as its send buffer goes.
void flushCipher(altcp_pcb* conn) {
    mqttTlsSession* s = sessionOf(conn);
    if (!s || !conn->inner_conn) return;
    char buffer[4096];
    for (int n; (n = BIO_read(s->out, buffer, sizeof buffer)) > 0;) s->pending.append(buffer, size_t(n));
    bool wrote = false;
    while (!s->pending.empty()) {
        const size_t room = std::min<size_t>({altcp_sndbuf(conn->inner_conn),
                                              s->pending.size(), 0xffff});
        if (!room) break;
        if (altcp_write(conn->inner_conn, s->pending.data(), u16_t(room), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
        s->pending.erase(0, room);
        wrote = true;
    }
    if (wrote) altcp_output(conn->inner_conn);
}

// The TCP connection is given up: the engine hears of it as an error and the adapter goes.
err_t failTls(altcp_pcb* conn) {
    altcp_pcb* inner = conn->inner_conn;
    if (inner) {
        detachInner(conn);
        conn->inner_conn = nullptr;
        altcp_abort(inner);
    }
    endSession(conn);
    if (conn->err) conn->err(conn->arg, ERR_CLSD);
    freeConnection(conn);
    return ERR_ABRT;
}

// Runs the handshake on; true while the connection lives.
bool stepHandshake(altcp_pcb* conn, err_t& result) {
    mqttTlsSession* s = sessionOf(conn);
    const int r = SSL_do_handshake(s->ssl);
    flushCipher(conn);
    if (r == 1) {
        s->established = true;
        if (s->connected) result = s->connected(conn->arg, conn, ERR_OK);
        return true;
    }
    const int error = SSL_get_error(s->ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
    LWIP_DEBUGF(MQTT_DEBUG_WARN, ("mqtt tls: handshake failed (%ld)\n", SSL_get_verify_result(s->ssl)));
    ERR_clear_error();
    result = failTls(conn);
    return false;
}

err_t tlsInnerConnected(void* arg, altcp_pcb*, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (!outer) return ERR_OK;
    mqttTlsSession* s = sessionOf(outer);
    if (err != ERR_OK || !s) return s && s->connected ? s->connected(outer->arg, outer, err) : err_t(err);
    err_t result = ERR_OK;
    stepHandshake(outer, result);
    return result;
}

err_t tlsInnerRecv(void* arg, altcp_pcb* inner, pbuf* p, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    mqttTlsSession* s = outer ? sessionOf(outer) : nullptr;
    if (!s) {
        if (p) {
            altcp_recved(inner, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    if (!p) return outer->recv ? outer->recv(outer->arg, outer, nullptr, err) : err_t(ERR_OK);
    for (pbuf* q = p; q; q = q->next) BIO_write(s->in, q->payload, q->len);
    altcp_recved(inner, p->tot_len);
    pbuf_free(p);
    if (!s->established) {
        err_t result = ERR_OK;
        if (!stepHandshake(outer, result) || !sessionOf(outer) || !sessionOf(outer)->established) return result;
        s = sessionOf(outer);
    }
    // All plaintext at hand is read before the engine sees any of it: it may close the
    // connection while it reads, and nothing may touch the session after that.
    std::vector<uint8_t> plain;
    uint8_t buffer[4096];
    for (;;) {
        const int n = SSL_read(s->ssl, buffer, sizeof buffer);
        if (n > 0) {
            plain.insert(plain.end(), buffer, buffer + n);
            continue;
        }
        const int error = SSL_get_error(s->ssl, n);
        flushCipher(outer);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN) break;   // close_notify: the TCP end follows
        return failTls(outer);
    }
    // A full TCP window and the part of a record read before it can pass what one pbuf counts.
    err_t result = ERR_OK;
    deliverBytes(outer, plain.data(), plain.size(), result);
    return result;
}

err_t tlsInnerSent(void* arg, altcp_pcb*, u16_t length) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (!outer) return ERR_OK;
    flushCipher(outer);
    mqttTlsSession* s = sessionOf(outer);
    if (s && s->established && outer->sent) return outer->sent(outer->arg, outer, length);
    return ERR_OK;
}

void tlsInnerError(void* arg, err_t err) {
    auto* outer = static_cast<altcp_pcb*>(arg);
    if (!outer) return;
    outer->inner_conn = nullptr;
    endSession(outer);
    if (outer->err) outer->err(outer->arg, err);
    freeConnection(outer);
}

void attachTlsInner(altcp_pcb* conn, altcp_pcb* inner) {
    altcp_arg(inner, conn);
    altcp_recv(inner, tlsInnerRecv);
    altcp_sent(inner, tlsInnerSent);
    altcp_err(inner, tlsInnerError);
}

err_t tlsConnect(altcp_pcb* conn, const ip_addr_t* address, u16_t port, altcp_connected_fn connected) {
    auto* config = static_cast<altcp_tls_config*>(conn->state);
    if (!conn->inner_conn || !config || !config->tlsContext) return ERR_VAL;
    endSession(conn);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL* ssl = in && out ? SSL_new(config->tlsContext) : nullptr;
    if (!ssl) {
        if (in) BIO_free(in);
        if (out) BIO_free(out);
        ERR_clear_error();
        return ERR_MEM;
    }
    SSL_set_bio(ssl, in, out);   // the SSL object owns both from here
    auto* s = new mqttTlsSession();
    s->ssl = ssl;
    s->in = in;
    s->out = out;
    SSL_set_connect_state(s->ssl);
    // The broker's certificate must name the Url host: an address literal as an address, any
    // other text as a host name (then also sent as the server name).
    X509_VERIFY_PARAM* check = SSL_get0_param(s->ssl);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ip_addr_t literal;
    const bool isAddress = ipaddr_aton(config->verifyHost.c_str(), &literal);
    if (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(check, config->verifyHost.c_str()) != 1
                  : (X509_VERIFY_PARAM_set1_host(check, config->verifyHost.c_str(), 0) != 1 ||
                     SSL_set_tlsext_host_name(s->ssl, config->verifyHost.c_str()) != 1)) {
        delete s;
        return ERR_VAL;
    }
    s->connected = connected;
    config->session = s;
    newStream(config);
    conn->connected = connected;
    return altcp_connect(conn->inner_conn, address, port, tlsInnerConnected);
}

err_t tlsClose(altcp_pcb* conn) {
    if (mqttTlsSession* s = sessionOf(conn); s && s->established && conn->inner_conn) {
        SSL_shutdown(s->ssl);   // close_notify, sent as far as TCP takes it now
        flushCipher(conn);
    }
    if (conn->inner_conn) {
        altcp_pcb* inner = conn->inner_conn;
        detachInner(conn);
        const err_t err = altcp_close(inner);
        if (err != ERR_OK) {
            attachTlsInner(conn, inner);
            return err;
        }
        conn->inner_conn = nullptr;
    }
    endSession(conn);
    freeConnection(conn);
    return ERR_OK;
}

void tlsAbort(altcp_pcb* conn) {
    if (conn->inner_conn) {
        altcp_pcb* inner = conn->inner_conn;
        detachInner(conn);
        conn->inner_conn = nullptr;
        altcp_abort(inner);
    }
    endSession(conn);
    if (conn->err) conn->err(conn->arg, ERR_ABRT);
    freeConnection(conn);
}

void tlsRecved(altcp_pcb*, u16_t) {}   // the TCP window follows the ciphertext, acknowledged on arrival

err_t tlsWrite(altcp_pcb* conn, const void* data, u16_t length, u8_t) {
    mqttTlsSession* s = sessionOf(conn);
    if (!s || !s->established || !conn->inner_conn) return ERR_CONN;
    if (length && SSL_write(s->ssl, data, length) != int(length)) {
        ERR_clear_error();
        return ERR_CONN;
    }
    flushCipher(conn);
    return ERR_OK;
}

err_t tlsOutput(altcp_pcb* conn) {
    flushCipher(conn);
    return conn->inner_conn ? altcp_output(conn->inner_conn) : err_t(ERR_CONN);
}

// Room for the engine: what TCP takes now less a record's overhead, none while ciphertext waits.
u16_t tlsSndbuf(altcp_pcb* conn) {
    mqttTlsSession* s = sessionOf(conn);
    if (!s || !s->established || !conn->inner_conn || !s->pending.empty()) return 0;
    constexpr u16_t overhead = 64;
    const u16_t room = altcp_sndbuf(conn->inner_conn);
    return room > overhead ? u16_t(std::min<u16_t>(room - overhead, 4096)) : 0;
}

const altcp_functions tlsFunctions = {
    wrapSetPoll,
    tlsRecved,
    wrapBind,
    tlsConnect,
    wrapListen,
    tlsAbort,
    tlsClose,
    altcp_default_shutdown,
    tlsWrite,
    tlsOutput,
    altcp_default_mss,
    tlsSndbuf,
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
    if (config->tlsContext) {
        conn->fns = &tlsFunctions;
        attachTlsInner(conn, inner);
        return conn;
    }
    conn->fns = &lwipFunctions;
    altcp_arg(inner, conn);
    altcp_recv(inner, innerRecv);
    altcp_sent(inner, innerSent);
    altcp_err(inner, innerError);
    return conn;
}

altcp_tls_config::~altcp_tls_config() {
    delete session;
    if (tlsContext) SSL_CTX_free(tlsContext);
}

namespace vq::mqttTransport {

namespace {

std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "no detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

bool setTls(altcp_tls_config& config, const std::string& rootCa, const std::string& key, const std::string& cert,
            const std::string& host, std::string& why) {
    clearTls(config);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = "no TLS context: " + openSslReason();
        return false;
    }
    auto fail = [&](const std::string& reason) {
        why = reason + ": " + openSslReason();
        SSL_CTX_free(ctx);
        return false;
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The chain must end in one of the roots of the text.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* roots = BIO_new_mem_buf(rootCa.data(), int(rootCa.size()));
    int rootCount = 0;
    while (X509* root = PEM_read_bio_X509(roots, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, root) == 1) ++rootCount;
        X509_free(root);
    }
    BIO_free(roots);
    ERR_clear_error();
    if (!rootCount) return fail("the root certificate file holds no certificate");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    BIO* certText = BIO_new_mem_buf(cert.data(), int(cert.size()));
    X509* own = PEM_read_bio_X509(certText, nullptr, nullptr, nullptr);
    BIO_free(certText);
    if (!own) return fail("the certificate file holds no certificate");
    const bool certOk = SSL_CTX_use_certificate(ctx, own) == 1;
    X509_free(own);
    if (!certOk) return fail("the certificate is refused");
    BIO* keyText = BIO_new_mem_buf(key.data(), int(key.size()));
    EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    if (!privateKey) return fail("the key file holds no key");
    const bool keyOk = SSL_CTX_use_PrivateKey(ctx, privateKey) == 1;
    EVP_PKEY_free(privateKey);
    if (!keyOk || SSL_CTX_check_private_key(ctx) != 1) return fail("the key does not fit the certificate");
    config.tlsContext = ctx;
    config.verifyHost = host;
    return true;
}

void clearTls(altcp_tls_config& config) {
    if (config.tlsContext) SSL_CTX_free(config.tlsContext);
    config.tlsContext = nullptr;
    config.verifyHost.clear();
}

void connected(altcp_pcb* pcb) {
    if (pcb) newStream(configOf(pcb));
    if (pcb && pcb->connected) pcb->connected(pcb->arg, pcb, ERR_OK);
}

bool received(altcp_pcb* pcb, const uint8_t* bytes, size_t count) {
    if (!pcb || !count) return false;
    err_t result = ERR_OK;
    return deliverBytes(pcb, bytes, count, result);
}

void closed(altcp_pcb* pcb) {
    if (pcb && pcb->recv) pcb->recv(pcb->arg, pcb, nullptr, ERR_OK);
}

} // namespace vq::mqttTransport
