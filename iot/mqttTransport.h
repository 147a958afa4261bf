#pragma once
// The connection adapter of lwIP's MQTT client engine. The engine opens every connection through
// lwIP's TLS-adapter entry (altcp_tls_new) when its connect information carries a configuration;
// the mqtt layer always gives one, and this file supplies the wrapper that entry calls
// (altcp_tls_wrap). The configuration says
// where the connection runs:
// - lwIP's own TCP (over the ip layer's interface), bound to the stack's address and port
//   instead of the engine's "any";
// - the layer graph: the engine's bytes go down through the mqtt layer, and what arrives for the
//   connection is handed in through the functions below.
// On lwIP's TCP the configuration may also carry TLS: OpenSSL then runs over memory buffers
// between the engine and the TCP connection, and the engine sees the connection come up only
// once the handshake has checked the broker's chain and name.
// Everything here runs under lwIP's core lock.
#include "lwip/ip_addr.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct altcp_pcb;
typedef struct ssl_ctx_st SSL_CTX;

namespace vq {
class mqtt;
}

// Walks the MQTT frames a broker sends before the engine parses them: a remaining length takes
// at most four bytes (the engine would shift past 32 bits and write past its header buffer).
// It also knows where the engine may be handed one piece and the next: the engine keeps a packet's
// header across pieces, but copies its body into a buffer of MQTT_VAR_HEADER_BUFFER_LEN bytes
// (header included) that it reports when full, and a new piece overwrites a buffer begun and not
// yet full. So a piece may end in a header, at the end of a packet, or where the body fills the
// buffer.
struct mqttFrameGuard {
    // How many of the bytes may go on to the engine: all of them, or those before the first
    // byte that breaks the framing (the stream is broken from then on).
    size_t accept(const uint8_t* bytes, size_t count);
    // Takes bytes up to the next place where a piece may end (at most a buffer's worth; at least
    // one byte when there are any), or up to a byte that breaks the framing; how many it took.
    size_t step(const uint8_t* bytes, size_t count);
    // Whether a piece may end after the bytes taken so far.
    bool atCut() const;
    bool broken = false;

private:
    int state = 0;   // 0 packet type, 1 remaining length, 2 rest of the packet
    int lengthBytes = 0;
    uint32_t remaining = 0;
    uint32_t scale = 1;
    uint32_t bodyTaken = 0;   // of the rest of the packet
};

struct mqttTlsSession;

struct altcp_tls_config {
    altcp_tls_config() = default;
    altcp_tls_config(const altcp_tls_config&) = delete;
    altcp_tls_config& operator=(const altcp_tls_config&) = delete;
    ~altcp_tls_config();

    vq::mqtt* layer = nullptr;
    bool layerTransport = false;
    ip_addr_t localIp{};      // any address when none is set
    uint16_t localPort = 0;   // 0: any port
    mqttFrameGuard guard;     // of the connection being made; renewed at each connect
    // TLS on lwIP's TCP (none: plain); the broker's certificate must name verifyHost.
    SSL_CTX* tlsContext = nullptr;
    std::string verifyHost;
    mqttTlsSession* session = nullptr;   // of the connection being made
    // Bytes the guard took that wait for the rest of the engine's buffer (fewer than its size).
    std::string held;
    // Counts the adapter's connections that ended: one handed to the engine is still alive while
    // the count stands where it stood.
    uint32_t ended = 0;
};

namespace vq::mqttTransport {

// Builds the TLS client configuration for lwIP's TCP from PEM texts: the root the broker's chain
// must end in, the client's key and certificate (both asked for by a broker that checks its
// clients), and the Url host the broker's certificate must name. False, with the reason, when a
// text does not parse or the key does not fit the certificate; the configuration is then plain.
bool setTls(altcp_tls_config& config, const std::string& rootCa, const std::string& key, const std::string& cert,
            const std::string& host, std::string& why);
// Back to plain TCP.
void clearTls(altcp_tls_config& config);

// The layer-graph connection is up: the engine sends CONNECT.
void connected(altcp_pcb* pcb);
// Bytes that arrived on the layer-graph connection; false when they could not be taken. The
// engine gets them in order, in pieces of at most pieceLimit bytes (a pbuf chain counts its
// length in 16 bits) that end where it can take the next (mqttFrameGuard), until it closes the
// connection; bytes after the last such place wait for the next arrival. All three transports
// hand the engine what arrives this way.
bool received(altcp_pcb* pcb, const uint8_t* bytes, size_t count);
constexpr size_t pieceLimit = 0xffff;
// The far end closed the layer-graph connection.
void closed(altcp_pcb* pcb);

} // namespace vq::mqttTransport
