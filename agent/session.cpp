#include "agent/session.h"

#include "agent/server.h"
#include "core/msg.h"
#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/platform.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace vq {

namespace {

// A peer that reads nothing while we keep writing is disconnected beyond this backlog.
constexpr size_t maxQueuedBytes = 64u << 20;

} // namespace

session::session(server* ownerServer) : owner(ownerServer) {
    lastActivity.store(int64_t(tickCount64()));
}

session::~session() {
    for (auto& [layer, number] : attachments) {
        // Only a layer that still exists is touched: instance numbers are never reused.
        if (protocol::findByInstance(number) == layer) layer->setSessionSink(nullptr, false);
    }
    if (kind == tcpConnection) closeConnection();
    // A download the peer did not take to its end.
    if (FILE* f = downloadFile.exchange(nullptr)) fclose(f);
}

void session::startUpload(std::unique_ptr<ReplacementFile> target) {
    uploadReplacement = std::move(target);
    uploadFile = uploadReplacement ? uploadReplacement->file() : nullptr;
}

bool session::finishUpload() {
    FILE* f = uploadFile;
    uploadFile = nullptr;
    if (uploadReplacement) {
        std::unique_ptr<ReplacementFile> r = std::move(uploadReplacement);
        return r->commit();
    }
    return f && fclose(f) == 0;
}

bool session::sendReply(msg&) {
    return true;
}

std::string session::getPeerName() const {
    std::lock_guard g(peerMutex);
    return peerName;
}

void session::setPeerName(const std::string& name) {
    std::lock_guard g(peerMutex);
    peerName = name;
}

void session::attach(protocol* layer) {
    if (!layer) return;
    for (auto& a : attachments)
        if (a.first == layer) return;
    attachments.emplace_back(layer, layer->getInstanceId());
}

bool session::writeStr(const std::string& text) {
    if (logSink) logSink->log(7, "%s: %s", "session::writeStr", text.c_str());
    if (muted) return true;
    switch (kind.load()) {
    case udpPeer:
    case tcpConnection:
        return queueAndSend(text);
    default:
        if (!replyPacket) return false;
        replyPacket->setData(text.data(), int(text.size()));
        sendReply(*replyPacket);
        return true;
    }
}

bool session::writeFormat(const char* format, ...) {
    if (lockMode == 1) {
        if (owner) owner->getWriteLock().lock();
        lockMode = 0;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(size_t(n));
        vsnprintf(text.data(), size_t(n) + 1, format, args);
    }
    va_end(args);
    bool result = writeStr(text);
    if (lockMode == 2) {
        if (owner) owner->getWriteLock().unlock();
        lockMode = 0;
    }
    return result;
}

bool session::isExpired() const {
    return isExpired(int64_t(tickCount64()));
}

int64_t session::expiryTime() const {
    if (!owner) return -1;
    if (kind == udpPeer) return lastActivity.load() + owner->getUdpLifetime();
    if (kind == tcpConnection) return lastActivity.load() + owner->getTcpLifetime();
    return -1;
}

bool session::isExpired(int64_t nowMs) const {
    int64_t due = expiryTime();
    return due >= 0 && nowMs > due;
}

void session::appendInput(const char* bytes, size_t count) {
    input.append(bytes, count);
    lastActivity.store(int64_t(tickCount64()));
}

void session::setInput(const std::string& text) {
    input = text;
}

// ---- output queue ---------------------------------------------------------------------

bool session::queueAndSend(const std::string& text) {
    std::lock_guard g(outputMutex);
    if (closed) return true;   // the conversation has ended: late writes are swallowed
    bool listener = owner && owner->isListenerThread();
    if (kind == udpPeer) {
        udpOutput.push_back(text);
    } else {
        if (tcpOutput.size() + text.size() > maxQueuedBytes) {
            // The peer has stopped reading: end the connection rather than grow without bound.
            if (owner) owner->log(3, "%s: session %s not reading, closed", "session::writeStr",
                                  getPeerName().c_str());
            closeWhenFlushed = true;
            if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
            if (owner) owner->wakeListener();
            return true;
        }
        tcpOutput += text;
    }
    // The listener gathers a reply and sends it when the round's input is done; other
    // threads send at once and leave the rest to the listener.
    if (!listener) {
        sendQueuedLocked();
        if ((!tcpOutput.empty() || !udpOutput.empty()) && owner) owner->wakeListener();
    }
    return true;
}

bool session::sendQueuedLocked() {
    if (closed || socket < 0) return false;
    if (kind == udpPeer) {
        while (!udpOutput.empty()) {
            const std::string& d = udpOutput.front();
            ssize_t r = ::sendto(socket, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            udpOutput.pop_front();   // sent, or refused for good (the datagram cannot go)
        }
        return true;
    }
    while (!tcpOutput.empty()) {
        ssize_t r = ::send(socket, tcpOutput.data(), tcpOutput.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            tcpOutput.erase(0, size_t(r));
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        tcpOutput.clear();   // the connection is broken; the listener sees it close
        return false;
    }
    return true;
}

bool session::hasPendingOutput() {
    std::lock_guard g(outputMutex);
    return !closed && (!tcpOutput.empty() || !udpOutput.empty());
}

size_t session::pendingOutputSize() {
    std::lock_guard g(outputMutex);
    return kind == udpPeer ? udpOutput.size() : tcpOutput.size();
}

bool session::flushOutput() {
    std::lock_guard g(outputMutex);
    return sendQueuedLocked();
}

void session::closeConnection() {
    std::lock_guard g(outputMutex);
    if (closed) return;
    closed = true;
    if (kind == tcpConnection && socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
    socket = -1;
    tcpOutput.clear();
    udpOutput.clear();
}

bool session::isClosed() {
    std::lock_guard g(outputMutex);
    return closed;
}

} // namespace vq
