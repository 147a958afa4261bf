#include "applayers/tlsInfo.h"

#include "applayers/tls.h"
#include "core/msg.h"
#include "core/util/files.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace vq {

namespace {

// Session id contexts of server sessions: a process-wide counter from 1.
std::atomic<uint32_t> sessionIdCounter{1};

uint64_t nextBirth() {
    static std::atomic<uint64_t> births{0};
    return ++births;
}

// The chain is accepted without any check (Validate_Certificate off).
int acceptEveryChain(X509_STORE_CTX*, void*) {
    return 1;
}

bool isAddressLiteral(const std::string& host) {
    in6_addr v6;
    in_addr v4;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

constexpr int readChunk = 0x10000;

// DTLS cookies (RFC 6347 4.2.1): an HMAC of the peer's address and port under a secret of the
// process, so that a ClientHello from a forged address draws only a HelloVerifyRequest.
const std::array<uint8_t, 32>& cookieSecret()
{
    static const std::array<uint8_t, 32> secret = [] {
        std::array<uint8_t, 32> s{};
        if (RAND_bytes(s.data(), int(s.size())) != 1) s.fill(0);
        return s;
    }();
    return secret;
}

bool cookieOf(SSL* session, unsigned char* cookie, unsigned int* length)
{
    const auto* state = static_cast<const tlsInfo*>(SSL_get_app_data(session));
    if (!state) return false;
    const std::string& peer = state->getPeer();
    unsigned int made = 0;
    if (!HMAC(EVP_sha256(), cookieSecret().data(), int(cookieSecret().size()),
              reinterpret_cast<const unsigned char*>(peer.data()), peer.size(), cookie, &made))
        return false;
    *length = made;
    return true;
}

int generateCookie(SSL* session, unsigned char* cookie, unsigned int* length)
{
    return cookieOf(session, cookie, length) ? 1 : 0;
}

int verifyCookie(SSL* session, const unsigned char* cookie, unsigned int length)
{
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int made = 0;
    return cookieOf(session, expected, &made) && made == length && CRYPTO_memcmp(expected, cookie, length) == 0 ? 1 : 0;
}

} // namespace

tlsInfo::tlsInfo(tls* owner, bool validateCertificate, bool mutualAuthentication, const std::string& chainFile,
                 const std::string& certFile, const std::string& keyFile, bool client, bool datagram,
                 const std::string& peerHost)
    : owner(owner), birth(nextBirth()), chainFile(chainFile), certFile(certFile), keyFile(keyFile), client(client),
      datagram(datagram) {
    owner->log(7, "%s: setting TLS method", "tlsInfo::tlsInfo");
    const tls::tlsMethod m = owner->getTlsMethod();
    if (!m.method) return;
    context = SSL_CTX_new(m.method);
    if (!context) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        owner->log(3, "%s: no context: %s", "tlsInfo::tlsInfo", text);
        return;
    }
    if (m.version) {
        SSL_CTX_set_min_proto_version(context, m.version);
        SSL_CTX_set_max_proto_version(context, m.version);
    }
    // The old versions are refused by the default security level; a test bench still speaks them.
    if (m.lowSecurity) SSL_CTX_set_security_level(context, 0);

    if (srtpKeyTaker* rtp = owner->findSrtpRtp()) {
        const int cypher = rtp->getSrtpCypher();
        if (cypher == 0)
            SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AES128_CM_SHA1_80");
        else if (cypher == 1)
            SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AES128_CM_SHA1_32");
    }

    const std::string chain = chainFile.empty() ? std::string() : resolveFileOrTemp(chainFile);
    if (!chain.empty()) {
        owner->log(7, "%s: using chain %s", "tlsInfo::tlsInfo", chain.c_str());
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(chain.c_str())) {
            if (sk_X509_NAME_num(names) > 0)
                SSL_CTX_set_client_CA_list(context, names);
            else
                sk_X509_NAME_pop_free(names, X509_NAME_free);
        }
    } else {
        owner->log(7, "%s: chain not selected", "tlsInfo::tlsInfo");
    }
    if (!keyFile.empty()) {
        const std::string key = resolveFileOrTemp(keyFile);
        owner->log(7, "%s: using private key %s", "tlsInfo::tlsInfo", key.c_str());
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM);
    } else {
        owner->log(7, "%s: private key not selected", "tlsInfo::tlsInfo");
    }
    if (!certFile.empty()) {
        const std::string cert = resolveFileOrTemp(certFile);
        owner->log(7, "%s: using cert %s", "tlsInfo::tlsInfo", cert.c_str());
        SSL_CTX_use_certificate_file(context, cert.c_str(), SSL_FILETYPE_PEM);
    } else {
        owner->log(7, "%s: cert not selected", "tlsInfo::tlsInfo");
    }
    // Load failures show in the handshake; the error queue must not carry them into it.
    ERR_clear_error();

    if (validateCertificate) {
        // The peer's chain is checked against the root CA file, or the system's store without one.
        if (chain.empty() || SSL_CTX_load_verify_locations(context, chain.c_str(), nullptr) != 1)
            SSL_CTX_set_default_verify_paths(context);
        ERR_clear_error();
    } else {
        SSL_CTX_set_cert_verify_callback(context, acceptEveryChain, nullptr);
    }

    session = SSL_new(context);
    if (!session) {
        owner->log(3, "%s: no session", "tlsInfo::tlsInfo");
        return;
    }
    if (client) {
        SSL_set_connect_state(session);
        SSL_set_verify(session, validateCertificate ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        if (validateCertificate && !peerHost.empty()) {
            if (isAddressLiteral(peerHost)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), peerHost.c_str());
            } else {
                SSL_set1_host(session, peerHost.c_str());
                SSL_set_tlsext_host_name(session, peerHost.c_str());
            }
        }
    } else {
        SSL_set_accept_state(session);
        int mode = SSL_VERIFY_NONE;
        if (mutualAuthentication)
            mode = SSL_VERIFY_PEER | (validateCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        SSL_set_verify(session, mode, nullptr);
        const uint32_t id = sessionIdCounter.fetch_add(1);
        const unsigned char idBytes[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
        SSL_set_session_id_context(session, idBytes, sizeof idBytes);
        state = 1;
    }
    if (datagram) {
        // A memory channel knows no path MTU: the records are cut to fit one datagram.
        SSL_set_options(session, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(session, datagramMtu - 28);
        if (!client) {
            // A first ClientHello is answered with a HelloVerifyRequest only (no larger than it);
            // the flight follows a ClientHello that returns the cookie of its address.
            SSL_CTX_set_cookie_generate_cb(context, generateCookie);
            SSL_CTX_set_cookie_verify_cb(context, verifyCookie);
            SSL_set_options(session, SSL_OP_COOKIE_EXCHANGE);
            SSL_set_app_data(session, this);
        }
    }
    readChannel = BIO_new(BIO_s_mem());
    writeChannel = BIO_new(BIO_s_mem());
    if (!readChannel || !writeChannel) {
        BIO_free(readChannel);
        BIO_free(writeChannel);
        readChannel = writeChannel = nullptr;
        SSL_free(session);
        session = nullptr;
        return;
    }
    BIO_set_nbio(readChannel, 1);
    BIO_set_nbio(writeChannel, 1);
    // An empty memory channel answers "retry" instead of end of file.
    BIO_set_mem_eof_return(readChannel, -1);
    BIO_set_mem_eof_return(writeChannel, -1);
    SSL_set_bio(session, readChannel, writeChannel);
}

tlsInfo::~tlsInfo() {
    if (session) SSL_free(session);   // frees both channels
    if (context) SSL_CTX_free(context);
}

int tlsInfo::getState() {
    std::lock_guard g(lock);
    return state;
}

std::string tlsInfo::errorText(int result) {
    switch (session ? SSL_get_error(session, result) : SSL_ERROR_SSL) {
    case SSL_ERROR_NONE:
        return "No error";
    case SSL_ERROR_SSL: {
        char text[1024];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return text;
    }
    case SSL_ERROR_WANT_READ:
        return "SSL_read returned SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
        return "SSL_read returned SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
        return "SSL_read returned SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
        return "SSL socket closed on SSL_read";
    default:
        return "Unknown SSL Error.";
    }
}

bool tlsInfo::processDown(std::unique_ptr<msg> packet) {
    if (!packet || !session) return false;
    std::lock_guard g(lock);
    if (failed) return false;
    const uint8_t* data = packet->getData(-1);
    const int length = std::max(0, packet->getLength(-1));
    const bool terminate = packet->getEventText() == "terminate";
    if (state == 0) {
        const int result = SSL_do_handshake(session);
        owner->log(7, "%s: handshake result is %d [%s]", "tlsInfo::processDown", result, errorText(result).c_str());
        state = 1;
    }
    if (state == 1) {
        if (pending.size() + size_t(length) > tls::maxPending) {
            owner->log(3, "%s: %d bytes refused: %zu bytes wait for the handshake already", "tlsInfo::processDown",
                       length, pending.size());
        } else if (length > 0) {
            pending.insert(pending.end(), data, data + length);
        }
    } else if (state == 2 && length > 0) {
        const int result = SSL_write(session, data, length);
        owner->logHex(9, data, length);
        if (owner->logs(7))
            owner->log(7, "%s: wrote %d out of previous buffer len = %d [%s]", "tlsInfo::processDown", result,
                       length, errorText(result).c_str());
    }
    if (terminate) {
        closing = true;
        if (state == 2) shutDownLocked();
    }
    std::vector<uint8_t> out;
    if (!readyToSendLocked(out)) return false;
    if (owner->logs(7)) owner->log(7, "%s: setting buffer %zu", "tlsInfo::processDown", out.size());
    return queueBytesLocked(*packet, out);
}

bool tlsInfo::processUp(msg& packet) {
    if (!session) return false;
    std::lock_guard g(lock);
    if (failed) return false;
    const int length = std::max(0, packet.getLength(-1));
    if (length > 0) {
        const int result = BIO_write(readChannel, packet.getData(-1), length);
        if (result < 0)
            owner->log(7, "%s: BIO write failed [%s]", "tlsInfo::processUp", errorText(result).c_str());
        else if (owner->logs(7))
            owner->log(7, "%s: BIO write %d bytes", "tlsInfo::processUp", result);
    }
    if (state != 2) return false;
    return takePlaintextLocked(packet);
}

bool tlsInfo::takePlaintext(msg& packet) {
    if (!session) return false;
    std::lock_guard g(lock);
    if (state != 2) return false;
    return takePlaintextLocked(packet);
}

bool tlsInfo::takePlaintextLocked(msg& packet) {
    std::vector<uint8_t> plain;
    // One read buffer per thread, kept: nothing of its size is allocated or cleared per packet.
    thread_local std::unique_ptr<uint8_t[]> chunk(new uint8_t[readChunk]);
    for (;;) {
        const int got = SSL_read(session, chunk.get(), readChunk);
        if (got <= 0) break;
        if (owner->logs(7))
            owner->log(7, "%s: read buffer len = %d [%s]", "tlsInfo::processUp", got, errorText(got).c_str());
        plain.insert(plain.end(), chunk.get(), chunk.get() + got);
    }
    ERR_clear_error();
    if (plain.empty()) return false;
    packet.setData(plain.data(), int(plain.size()));
    if (owner->logs(7)) owner->log(7, "%s: propagating buffer len = %zu", "tlsInfo::processUp", plain.size());
    owner->logHex(9, plain.data(), int(plain.size()));
    return true;
}

bool tlsInfo::checkNegotiated() {
    if (!session) return false;
    std::unique_lock g(lock);
    if (state == 2 || failed) return false;
    if (SSL_is_init_finished(session)) {
        owner->log(7, "%s: init is finished", "tlsInfo::checkNegotiated");
        state = 2;
    } else {
        const int result = SSL_do_handshake(session);
        const int kind = SSL_get_error(session, result);
        const std::string text = errorText(result);
        owner->log(7, "%s: do handshake = %d [%s]", "tlsInfo::checkNegotiated", result, text.c_str());
        if (result == 1) {
            state = 2;
        } else if (kind == SSL_ERROR_SSL) {
            // The handshake is over: what OpenSSL says goes to the owner, the alert to the peer.
            failed = true;
            failure = text;
            const long verified = SSL_get_verify_result(session);
            if (verified != X509_V_OK) failure += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
            owner->log(3, "%s: handshake failed: %s", "tlsInfo::checkNegotiated", failure.c_str());
            terminateNext = !datagram;
            pending.clear();
        }
        ERR_clear_error();
    }
    if (state != 2) return false;
    // Subscribers answer by sending through the layer: no lock of ours is held meanwhile.
    g.unlock();
    owner->notify("Negotiated", this);
    g.lock();
    if (!pending.empty()) {
        std::vector<uint8_t> waiting;
        waiting.swap(pending);
        const int result = SSL_write(session, waiting.data(), int(waiting.size()));
        owner->logHex(9, waiting.data(), int(waiting.size()));
        owner->log(7, "%s: wrote %d out of previous buffer len = %zu [%s]", "tlsInfo::checkNegotiated", result,
                   waiting.size(), errorText(result).c_str());
    }
    if (closing) shutDownLocked();
    return true;
}

void tlsInfo::shutDownLocked() {
    // close_notify (RFC 5246 7.2.1): the peer learns that nothing was cut off.
    SSL_shutdown(session);
    ERR_clear_error();
    terminateNext = !datagram;
}

bool tlsInfo::hasFailed() {
    std::lock_guard g(lock);
    return failed;
}

bool tlsInfo::takeFailure(std::string& reason) {
    std::lock_guard g(lock);
    if (!failed || failureTaken) return false;
    failureTaken = true;
    reason = failure;
    return true;
}

bool tlsInfo::readyToSend(std::vector<uint8_t>& out) {
    std::lock_guard g(lock);
    return readyToSendLocked(out);
}

bool tlsInfo::readyToSendLocked(std::vector<uint8_t>& out) {
    if (!writeChannel) return false;
    bool moved = false;
    int result = 0;
    // Everything waiting leaves, however large the flight or record.
    for (;;) {
        const size_t at = out.size();
        const size_t waiting = BIO_ctrl_pending(writeChannel);
        const int want = int(std::min<size_t>(waiting ? waiting : 1, readChunk));
        out.resize(at + size_t(want));
        result = BIO_read(writeChannel, out.data() + at, want);
        if (result <= 0) {
            out.resize(at);
            break;
        }
        out.resize(at + size_t(result));
        if (owner->logs(7)) owner->log(7, "%s: BIO read %d bytes", "tlsInfo::readyToSend", result);
        owner->logHex(9, out.data() + at, result);
        moved = true;
    }
    if (owner->logs(7))
        owner->log(7, "%s: BIO read failed res = %d [%s]", "tlsInfo::readyToSend", result,
                   errorText(result).c_str());
    return moved;
}

bool tlsInfo::hasOutput() {
    if (!session) return false;
    std::lock_guard g(lock);
    return (writeChannel && BIO_ctrl_pending(writeChannel) > 0) || terminateNext;
}

bool tlsInfo::queueOutput(const msg& carrier) {
    if (!session) return false;
    std::lock_guard g(lock);
    std::vector<uint8_t> out;
    // A connection that ends says so to the tcp layer even when the session has nothing to send.
    if (!readyToSendLocked(out) && !terminateNext) return false;
    return queueBytesLocked(carrier, out);
}

bool tlsInfo::handleTimeout() {
    if (!session || !datagram) return false;
    std::lock_guard g(lock);
    if (state == 2 || !lastCarrier) return false;
    if (DTLSv1_handle_timeout(session) <= 0) return false;
    std::vector<uint8_t> out;
    if (!readyToSendLocked(out)) return false;
    const msg carrier(*lastCarrier);
    return queueBytesLocked(carrier, out);
}

bool tlsInfo::queueBytesLocked(const msg& carrier, std::vector<uint8_t>& bytes) {
    std::vector<std::unique_ptr<msg>> packets;
    auto packetOf = [&](const uint8_t* data, size_t count) {
        auto packet = std::make_unique<msg>(carrier);
        packet->setData(data, int(count));
        packet->setProtocol("tls");
        packets.push_back(std::move(packet));
    };
    if (!datagram) {
        packetOf(bytes.data(), bytes.size());
        if (terminateNext) {
            packets.back()->setEventText("terminate");
            terminateNext = false;
        }
    } else {
        // Whole records, as many as fit one datagram; a record longer than that goes alone.
        size_t start = 0, at = 0;
        while (at < bytes.size()) {
            size_t record = 13;
            if (bytes.size() - at >= 13) record += size_t(bytes[at + 11]) << 8 | bytes[at + 12];
            record = std::min(record, bytes.size() - at);
            if (at > start && at + record - start > size_t(datagramMtu)) {
                packetOf(bytes.data() + start, at - start);
                start = at;
            }
            at += record;
        }
        if (at > start) packetOf(bytes.data() + start, at - start);
        lastCarrier = std::make_unique<msg>(carrier);
    }
    std::lock_guard o(outLock);
    for (auto& packet : packets) outQueue.push_back(std::move(packet));
    return !packets.empty();
}

std::unique_ptr<msg> tlsInfo::nextOutput(bool& drainer) {
    std::lock_guard o(outLock);
    if (!drainer) {
        if (draining) return nullptr;
        draining = drainer = true;
    }
    if (outQueue.empty()) {
        draining = drainer = false;
        return nullptr;
    }
    std::unique_ptr<msg> packet = std::move(outQueue.front());
    outQueue.pop_front();
    return packet;
}

void tlsInfo::setPeer(const std::string& key) {
    std::lock_guard g(lock);
    peer = key;
}

void tlsInfo::setConnection(void* record) {
    std::lock_guard g(lock);
    connection = record;
}

void* tlsInfo::getConnection() {
    std::lock_guard g(lock);
    return connection;
}

} // namespace vq
