// TCPEndPoint: one plain or TLS connection of a TransportStack, and the stack's TLS context.
#include "framework/TCPEndPoint.h"

#include "framework/TransportStack.h"
#include "framework/sslShim.h"
#include "framework/util/addresses.h"
#include "framework/util/registry.h"
#include "framework/util/urlText.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>

namespace vq {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int HANDSHAKE_TIMEOUT_MS = 10000;

std::string endPointName()
{
    char text[32];
    std::snprintf(text, sizeof text, "TCPEndPoint%X", getPerformanceCount());
    return text;
}

std::string withoutBrackets(const std::string& address)
{
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

// The stack's certificate check: the certificate goes to the stack, the chain is verified
// against the context's trust store (and the host name or address set on the connection).
int verifyCertificate(X509_STORE_CTX* store, void* argument)
{
    if (auto* stack = static_cast<TransportStack*>(argument))
        stack->OnPeerCertificate(X509_STORE_CTX_get0_cert(store));
    return X509_verify_cert(store);
}

} // namespace

TCPEndPoint::TCPEndPoint(const std::string& address, int port, TransportStack* owner, int socket, BasicObject* list,
                         int debugLevel, bool secured)
    : BasicObject(nullptr, 0, list, debugLevel, endPointName().c_str(), true), peerAddress(address.substr(0, 1023)),
      hostName(peerAddress), peerPort(port), stack(owner), socketFd(socket), tls(secured)
{
}

TCPEndPoint::~TCPEndPoint()
{
    if (tls && ssl) {
        if (socketFd >= 0 && !peerClosed)
            sslShim_SSL_shutdown(ssl, nullptr);
        sslShim_SSL_free(ssl, nullptr);
        ssl = nullptr;
        Log(this, "Disabling SSL");
    }
    CloseSocket();
}

void TCPEndPoint::WriteLogLine(const std::string& line)
{
    // The connection's lines go where its stack's go.
    if (stack)
        stack->WriteLogLine(line);
    else
        BasicObject::WriteLogLine(line);
}

void TCPEndPoint::CloseSocket()
{
    if (socketFd >= 0) {
        ::close(socketFd);
        socketFd = -1;
    }
}

bool TCPEndPoint::WaitSocket(short events, int timeoutMs)
{
    if (socketFd < 0)
        return false;
    pollfd p{socketFd, events, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & (events | POLLERR | POLLHUP));
}

bool TCPEndPoint::Writable()
{
    if (socketFd < 0)
        return false;
    pollfd p{socketFd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
}

int TCPEndPoint::Readable()
{
    if (socketFd < 0)
        return 0;
    const int kind = tls ? TRANSPORT_TLS : TRANSPORT_TCP;
    if (HasBufferedInput())
        return kind;
    pollfd p{socketFd, POLLIN, 0};
    if (tls && WantsWrite())
        p.events |= POLLOUT;
    if (poll(&p, 1, 0) <= 0)
        return 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR))
        return kind;
    // A TLS connection with output waiting for room is served by Receive as well.
    if ((p.revents & POLLOUT) && ((!writePending && !sendBuffer.empty()) || readWantsWrite))
        return kind;
    return 0;
}

bool TCPEndPoint::HasBufferedInput() const
{
    return tls && ssl && sslShim_SSL_pending(ssl, nullptr) > 0;
}

bool TCPEndPoint::WantsWrite() const
{
    return !sendBuffer.empty() || readWantsWrite;
}

bool TCPEndPoint::Connect()
{
    const bool v6 = stack && stack->IsIPv6();
    socketFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd < 0) {
        Log(this, "Cannot start TCP socket: socket()");
        return false;
    }
    std::string resolved;
    resolveHostName(peerAddress.c_str(), resolved, v6);
    bool numericV6 = false;
    if (!resolved.empty())
        peerAddress = resolved;
    else if (!isIpAddress(peerAddress.c_str(), numericV6) && stack)
        stack->OnResolveFailed(peerAddress.c_str());
    sockaddr_storage address{};
    const int size = buildSockaddr(peerPort, peerAddress.c_str(), address, 0);
    bool connected = false;
    if (size) {
        if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), socklen_t(size)) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS && WaitSocket(POLLOUT, CONNECT_TIMEOUT_MS)) {
            int error = 0;
            socklen_t length = sizeof error;
            connected = getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    if (!connected) {
        Log(this, "Cannot connect TCP socket: connect()");
        return false;
    }
    Log(this, "Connected TCP ([%s]:%d)", peerAddress.c_str(), peerPort);
    return true;
}

bool TCPEndPoint::EnableCloseDetection()
{
    if (socketFd < 0) {
        Log(this, "Couldn't enable FD_CLOSE event detection");
        return false;
    }
    closeDetection = true;
    return true;
}

bool TCPEndPoint::CheckClosed()
{
    if (!peerClosed || closeReported)
        return false;
    closeReported = true;
    int others = 0;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (o != this)
            ++others;
    Log(this, tls ? "Closing TLS Socket %X ([%s]:%d) Total: %d" : "Closing TCP Socket %X ([%s]:%d) Total: %d",
        unsigned(socketFd), peerAddress.c_str(), peerPort, others);
    return true;
}

bool TCPEndPoint::Send(const void* data, int length)
{
    if (socketFd < 0 || peerClosed || length < 0)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A packet is taken whole or not at all: beyond the limit the caller keeps it and retries.
    if (sendBuffer.size() + size_t(length) > CONNECTION_SEND_LIMIT)
        return false;
    if (tls) {
        sendBuffer.insert(sendBuffer.end(), bytes, bytes + length);
        if (!writePending)
            WriteTls();
        return true;
    }
    // What the socket did not take before goes first.
    FlushOutput();
    if (!sendBuffer.empty()) {
        sendBuffer.insert(sendBuffer.end(), bytes, bytes + length);
        return true;
    }
    ssize_t sent = ::send(socketFd, bytes, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        sent = 0;
    }
    if (sent < length)
        sendBuffer.assign(bytes + sent, bytes + length);
    return true;
}

void TCPEndPoint::FlushOutput()
{
    if (socketFd < 0 || sendBuffer.empty())
        return;
    if (tls) {
        if (!writePending || readWantsWrite)
            WriteTls();
        return;
    }
    const ssize_t sent = ::send(socketFd, sendBuffer.data(), sendBuffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0)
        sendBuffer.erase(sendBuffer.begin(), sendBuffer.begin() + sent);
    else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        peerClosed = true;
}

void TCPEndPoint::WriteTls()
{
    if (!ssl || socketFd < 0)
        return;
    while (!sendBuffer.empty()) {
        writePending = false;
        Log(this, "SSL write");
        const int n =
            sslShim_SSL_write(ssl, sendBuffer.data(), int(std::min<size_t>(sendBuffer.size(), INT32_MAX)), nullptr);
        if (n > 0) {
            sendBuffer.erase(sendBuffer.begin(), sendBuffer.begin() + n);
            continue;
        }
        const int error = sslShim_SSL_get_error(ssl, n, nullptr);
        if (error == SSL_ERROR_WANT_READ) {
            Log(this, "SSL Want Read");
            writePending = true;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            Log(this, "SSL Want Write");
        } else {
            Log(this, "SSL Error");
            CloseSocket();
            peerClosed = true;
        }
        return;
    }
}

int TCPEndPoint::Receive(uint8_t* buffer, int capacity)
{
    if (socketFd < 0 || capacity <= 0)
        return 0;
    if (!tls) {
        if (!Readable())
            return 0;
        const ssize_t n = ::recv(socketFd, buffer, size_t(capacity), MSG_DONTWAIT);
        if (n > 0)
            return int(n);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            peerClosed = true;
        return 0;
    }
    if (!ssl)
        return 0;
    const bool writable = Writable();
    const bool readable = Readable() != 0;
    int total = 0;
    if ((readable && !writePending) || (readWantsWrite && writable)) {
        readWantsWrite = false;
        readWantsRead = false;
        for (;;) {
            const int n = sslShim_SSL_read(ssl, buffer + total, capacity - total, nullptr);
            if (n > 0) {
                total += n;
                if (total < capacity && sslShim_SSL_pending(ssl, nullptr) > 0)
                    continue;
                break;
            }
            const int error = sslShim_SSL_get_error(ssl, n, nullptr);
            if (error == SSL_ERROR_WANT_READ) {
                Log(this, "SSL Want Read");
                readWantsRead = true;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                Log(this, "SSL Want Write");
                readWantsWrite = true;
            } else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
                // The peer ended the session or closed the connection.
                peerClosed = true;
            } else {
                Log(this, "SSL Error");
                CloseSocket();
                peerClosed = true;
                ERR_clear_error();
                return total;
            }
            break;
        }
    }
    if (socketFd >= 0 && ((!sendBuffer.empty() && !writePending && Writable()) || (writePending && Readable())))
        WriteTls();
    return total;
}

bool TCPEndPoint::InitTls()
{
    if (!tls)
        return true;
    SSL_CTX* context = stack ? stack->GetSslContext() : nullptr;
    ssl = context ? sslShim_SSL_new(context, nullptr) : nullptr;
    if (!ssl) {
        Log(this, "Cannot initialize SSL");
        return false;
    }
    if (sslShim_SSL_set_fd(ssl, socketFd, nullptr) != 1) {
        Log(this, "Cannot associate socket to SSL");
        return false;
    }
    Log(this, "SSL initialized");
    return true;
}

int TCPEndPoint::HandshakeStep(bool accept)
{
    ERR_clear_error();
    const int result = accept ? sslShim_SSL_accept(ssl, nullptr) : sslShim_SSL_connect(ssl, nullptr);
    if (result == 1) {
        Log(this, "SSL handshake passed");
        return 1;
    }
    if (result == 0) {
        Log(this, accept ? "CSSL_accept failed" : "CSSL_connect failed");
        return -1;
    }
    const int error = sslShim_SSL_get_error(ssl, result, nullptr);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        handshakeEvents = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return 0;
    }
    if (error == SSL_ERROR_SSL) {
        Log(this, "SSL handshake failure");
        ERR_clear_error();
        return -1;
    }
    Log(this, "SSL handshake result: %d", error);
    Log(this, "SSL handshake passed");
    return 1;
}

bool TCPEndPoint::Handshake(bool accept)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    for (;;) {
        const int step = HandshakeStep(accept);
        if (step != 0)
            return step > 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !WaitSocket(handshakeEvents, int(left))) {
            Log(this, "SSL handshake failure");
            return false;
        }
    }
}

void TCPEndPoint::LogCipher()
{
    if (const SSL_CIPHER* cipher = sslShim_SSL_get_current_cipher(ssl, nullptr)) {
        char description[256] = {};
        sslShim_SSL_CIPHER_description(cipher, description, sizeof description, nullptr);
        std::string text = description;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        Log(this, "Cipher: %s", text.c_str());
    }
}

bool TCPEndPoint::AcceptTls()
{
    if (!tls)
        return true;
    if (!ssl || !Handshake(true))
        return false;
    LogCipher();
    return true;
}

int TCPEndPoint::ContinueAccept()
{
    if (!tls)
        return 1;
    if (!ssl || socketFd < 0)
        return -1;
    if (!handshaking) {
        handshaking = true;
        handshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    }
    const int step = HandshakeStep(true);
    if (step == 0 && std::chrono::steady_clock::now() >= handshakeDeadline) {
        Log(this, "SSL handshake failure");
        return -1;
    }
    if (step != 0)
        handshaking = false;
    if (step > 0)
        LogCipher();
    return step;
}

int TCPEndPoint::HandshakeLeftMs() const
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(handshakeDeadline - std::chrono::steady_clock::now())
            .count();
    return int(std::max<int64_t>(0, left));
}

bool TCPEndPoint::ConnectTls()
{
    if (!tls)
        return true;
    if (!ssl)
        return false;
    // The server's chain and its name or address are verified.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    std::string host = withoutBrackets(hostName);
    bool numericV6 = false;
    bool checked;
    if (isIpAddress(host.c_str(), numericV6)) {
        // A certificate names an address without the scope of a link-local one.
        host = host.substr(0, host.find('%'));
        checked = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        checked = !host.empty() && SSL_set1_host(ssl, host.c_str()) == 1;
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    if (!checked) {
        // Without the name or address to check, any trusted certificate would pass.
        Log(this, "SSL handshake failure");
        return false;
    }
    return Handshake(false);
}

TCPEndPoint* TCPEndPoint::FindEndPoint(const std::string& address, int port, bool secured, bool anyPort)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* c = static_cast<TCPEndPoint*>(o);
        if (c->tls != secured || (!anyPort && c->peerPort != port))
            continue;
        if (c->peerAddress == address || c->hostName == address ||
            sameHost(c->peerAddress.c_str(), address.c_str()))
            return c;
    }
    return nullptr;
}

// ---- the stack's TLS context ----------------------------------------------------------------

bool TransportStack::SetupTls(const char* certificateFile, const char* privateKeyFile)
{
    if (!(GetTransports() & TRANSPORT_TLS)) {
        Log(this, "SSL not activated");
        return true;
    }
    // A peer that closes while the library writes must not end the process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    sslShim_SSL_load_error_strings(nullptr);
    SSL_CTX* context = sslShim_SSL_CTX_new(sslShim_SSLv23_method(nullptr), nullptr);
    if (!context)
        return false;
    if (tlsMethod == 1) {
        // TLS 1.1 is refused at the system's default security level.
        SSL_CTX_set_min_proto_version(context, TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
        SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    } else if (tlsMethod == 2) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    }
    sslShim_SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    sslShim_SSL_CTX_set_cert_verify_callback(context, verifyCertificate, this, nullptr);
    if (certificateFile && *certificateFile &&
        sslShim_SSL_CTX_use_certificate_chain_file(context, certificateFile, nullptr) < 1) {
        Log(this, "Cannot load certificate file");
        SSL_CTX_free(context);
        return false;
    }
    if (privateKeyFile && *privateKeyFile &&
        sslShim_SSL_CTX_use_PrivateKey_file(context, privateKeyFile, SSL_FILETYPE_PEM, nullptr) < 1) {
        Log(this, "Cannot load private key file");
        SSL_CTX_free(context);
        return false;
    }
    if (certificateFile && *certificateFile && privateKeyFile && *privateKeyFile &&
        !sslShim_SSL_CTX_check_private_key(context, nullptr)) {
        Log(this, "Private key cannot be checked");
        SSL_CTX_free(context);
        return false;
    }
    ERR_clear_error();
    if (sslContext)
        SSL_CTX_free(sslContext);
    sslContext = context;
    Log(this, "SSL activated");
    return true;
}

void TransportStack::OnPeerCertificate(X509* certificate)
{
    if (!certificate) {
        Log(this, "No server certificate");
        OnCertificate(nullptr, nullptr);
        return;
    }
    char* subject = sslShim_X509_NAME_oneline(sslShim_X509_get_subject_name(certificate, nullptr), nullptr, 0, nullptr);
    char* issuer = sslShim_X509_NAME_oneline(sslShim_X509_get_issuer_name(certificate, nullptr), nullptr, 0, nullptr);
    Log(this, "Client Cert Subject: %s", subject ? subject : "");
    Log(this, "Client Cert Issuer: %s", issuer ? issuer : "");
    OnCertificate(subject, issuer);
    OPENSSL_free(subject);
    OPENSSL_free(issuer);
}

} // namespace vq
