#include "agent/session.h"

#include "agent/server.h"
#include "core/msg.h"
#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/secretMask.h"
#include "core/util/textConversion.h"
#include "framework/util/fileArchive.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
        // Only a layer that still exists is touched (instance numbers are never reused), and it
        // cannot go meanwhile. A shared session may end inside a layer's log call (the line's
        // hold was the last), under that layer's log lock: such sessions are never attached.
        protocol::withLiveInstance(number, layer, [this](protocol& p) { p.clearSessionSink(this); });
    }
    if (kind == tcpConnection) closeConnection();
    // A download the peer did not take to its end.
    if (FILE* f = downloadFile.exchange(nullptr)) fclose(f);
}

void session::startUpload(std::unique_ptr<ReplacementFile> target) {
    uploadReplacement = std::move(target);
    uploadFile = uploadReplacement ? uploadReplacement->file() : nullptr;
}

void session::expectUploadChecksum(const std::string& checksum, uint32_t count) {
    uploadChecksum = checksum;
    uploadChecksumCount = count;
}

bool session::uploadMatchesChecksum() {
    if (uploadChecksum.empty() || !uploadReplacement || !uploadFile) return true;
    if (fflush(uploadFile) != 0) return false;
    char sum[16];
    snprintf(sum, sizeof sum, "%x",
             unsigned(fileByteChecksum(uploadReplacement->temporaryPath(), uploadChecksumCount)));
    return equalsNoCase(sum, uploadChecksum);
}

void session::expectUploadSize(uint64_t size, const std::string& digest) {
    uploadSized = true;
    uploadLeft = size;
    uploadDigest = digest;
    uploadHash = std::make_unique<sha256Digest>();
}

size_t session::storeSizedUpload(const char* data, size_t count, bool& stored) {
    const size_t take = size_t(std::min<uint64_t>(uploadLeft, count));
    stored = take == 0 || (uploadFile && fwrite(data, 1, take, uploadFile) == take);
    if (uploadHash) uploadHash->update(data, take);
    uploadLeft -= take;
    return take;
}

bool session::uploadMatchesDigest() {
    if (!uploadHash || uploadLeft != 0) return false;
    return equalsNoCase(uploadHash->finish(), uploadDigest);
}

void session::abandonUpload() {
    uploadFile = nullptr;
    uploadReplacement.reset();   // the temporary file goes, the target stays as it was
    uploadSized = false;
    uploadHash.reset();
}

bool session::finishUpload() {
    FILE* f = uploadFile;
    uploadFile = nullptr;
    uploadSized = false;
    uploadHash.reset();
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

void session::logWritten(const std::string& text) {
    // Listings and echoed lines may hold secret values: the log shows them masked.
    if (logSink && logSink->logs(7)) logSink->log(7, "%s: %s", "session::writeStr", maskSecretText(text).c_str());
}

bool session::writeStr(const std::string& text) {
    logWritten(text);
    if (muted) return true;
    std::unique_lock g(outputMutex);
    if (replyDepth > 0 && replyThread == std::this_thread::get_id()) {
        if (!quietReply) replyTexts.push_back(text);
        return true;
    }
    return deliver(g, {text});
}

bool session::writeUnit(std::vector<std::string> texts) {
    for (const std::string& text : texts) logWritten(text);
    if (muted) return true;
    std::unique_lock g(outputMutex);
    return deliver(g, std::move(texts));
}

bool session::writeEvent(std::vector<std::string> texts) {
    for (const std::string& text : texts) logWritten(text);
    if (muted) return true;
    std::unique_lock g(outputMutex);
    return writeEventLocked(g, std::move(texts));
}

bool session::writeEventLocked(std::unique_lock<std::mutex>& g, std::vector<std::string> texts) {
    if (closed) return true;
    size_t size = 0;
    for (const std::string& t : texts) size += t.size();
    const bool over = kind == udpPeer ? udpOutput.size() + waiting.size() + texts.size() > eventBacklogDatagrams
                                      : tcpQueuedLocked() + waitingBytes + size > eventBacklogBytes;
    if (over) {
        ++eventsDropped;
        if (eventsDroppedSinceNote++ == 0 && owner)
            owner->log(4, "%s: session %s does not keep up with its events, events dropped", "session::writeEvent",
                       getPeerName().c_str());
        return true;
    }
    if (eventsDroppedSinceNote > 0) {
        const std::string note = "event agent events_dropped " + std::to_string(eventsDroppedSinceNote) + "\n";
        if (owner)
            owner->log(4, "%s: %llu events dropped for session %s", "session::writeEvent",
                       static_cast<unsigned long long>(eventsDroppedSinceNote), getPeerName().c_str());
        eventsDroppedSinceNote = 0;
        texts.insert(texts.begin(), {note, "-!-!-!-!-event-!-!-!-!-\n"});
    }
    return deliver(g, std::move(texts));
}

bool session::writeEvent(const std::string& line, const std::string& framing) {
    logWritten(line);
    logWritten(framing);
    if (muted) return true;
    std::unique_lock g(outputMutex);
    // The common case, as the general way below takes it: a connection with room, no reply being
    // gathered and no dropped events to tell of.
    const size_t size = line.size() + framing.size();
    if (kind == tcpConnection && !closed && replyDepth == 0 && eventsDroppedSinceNote == 0 &&
        tcpQueuedLocked() + waitingBytes + size <= eventBacklogBytes && tcpQueuedLocked() + size <= maxQueuedBytes) {
        const bool wasEmpty = tcpQueuedLocked() == 0 && udpOutput.empty();
        tcpOutput += line;
        tcpOutput += framing;
        g.unlock();
        // Woken once the lines are in and the output lock is free again: a listener that runs
        // at once on this CPU does not find the lock taken and wait for this thread.
        if (wasEmpty && owner && !owner->isListenerThread()) owner->wakeListener();
        return true;
    }
    return writeEventLocked(g, {line, framing});
}

uint64_t session::getDroppedEvents() {
    std::lock_guard g(outputMutex);
    return eventsDropped;
}

void session::setEventBacklog(size_t bytes, size_t datagrams) {
    std::lock_guard g(outputMutex);
    eventBacklogBytes = bytes;
    eventBacklogDatagrams = datagrams;
}

bool session::writeRawBytes(const std::string& bytes) {
    std::vector<std::string> texts{bytes};
    std::lock_guard g(outputMutex);
    return queueLocked(texts);
}

bool session::writeFormat(const char* format, ...) {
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
    return writeStr(text);
}

void session::beginReply(bool quiet) {
    std::lock_guard g(outputMutex);
    if (replyDepth > 0 && replyThread != std::this_thread::get_id()) {
        // Another thread's reply is still open (it cannot be: one command of a session runs at
        // a time); this one is then a reply of its own after it.
        return;
    }
    replyThread = std::this_thread::get_id();
    if (replyDepth++ == 0) quietReply = quiet;
}

void session::endReply(const std::string& finalLine) {
    logWritten(finalLine);
    std::unique_lock g(outputMutex);
    const bool mine = replyDepth > 0 && replyThread == std::this_thread::get_id();
    if (!mine) {
        if (!muted) deliver(g, {finalLine});
        return;
    }
    const bool outermost = replyDepth == 1;
    if (!muted && (outermost || !quietReply)) replyTexts.push_back(finalLine);
    if (--replyDepth > 0) return;
    quietReply = false;
    replyThread = std::thread::id();
    std::vector<std::string> texts = std::move(replyTexts);
    replyTexts.clear();
    if (droppedReply) texts.clear();
    droppedReply = false;
    for (std::string& w : waiting) texts.push_back(std::move(w));
    waiting.clear();
    waitingBytes = 0;
    if (!texts.empty()) deliver(g, std::move(texts));
}

void session::dropReply() {
    std::lock_guard g(outputMutex);
    if (replyDepth != 1 || replyThread != std::this_thread::get_id()) return;
    replyTexts.clear();
    droppedReply = true;
}

bool session::isReplying() {
    std::lock_guard g(outputMutex);
    return replyDepth > 0;
}

bool session::deliver(std::unique_lock<std::mutex>& held, std::vector<std::string> texts) {
    if (replyDepth > 0) {
        // A reply of another thread is being gathered: this unit follows it.
        for (std::string& t : texts) {
            waitingBytes += t.size();
            waiting.push_back(std::move(t));
        }
        return true;
    }
    if (kind == udpPeer || kind == tcpConnection) return queueLocked(texts);
    // In-band: each text is a packet of its own, sent on this thread. The output lock is not
    // held while the packet travels down (the layers below may log into this very session).
    held.unlock();
    std::lock_guard one(inBandMutex);
    bool ok = true;
    for (const std::string& t : texts) ok = sendInBand(t) && ok;
    return ok;
}

bool session::sendInBand(const std::string& text) {
    if (!replyPacket) return false;
    replyPacket->setData(text.data(), int(text.size()));
    return sendReply(*replyPacket);
}

void session::setDatagramGathering(bool on) {
    std::lock_guard g(outputMutex);
    gathering = on;
    gatheredApart = 0;
    gatherOpen = false;
}

void session::setDatagramBudget(int datagrams, size_t bytes) {
    std::lock_guard g(outputMutex);
    budgetDatagrams = datagrams;
    budgetBytes = bytes;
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
    // While an upload is open, what arrives is the file's content.
    if (uploadFile) uploadInput.append(bytes, count);
    else input.append(bytes, count);
    lastActivity.store(int64_t(tickCount64()));
}

void session::setInput(const std::string& text) {
    input = text;
    inputStart = 0;
    scanPos = 0;
    scanQuoted = scanEscaped = false;
}

std::string& session::getInput() {
    compactInput(true);
    scanPos = 0;
    scanQuoted = scanEscaped = false;
    return input;
}

void session::compactInput(bool always) {
    if (inputStart == 0) return;
    // Erasing after every line would cost the whole rest of the input each time.
    if (!always && inputStart < 65536 && inputStart * 2 < input.size()) return;
    input.erase(0, inputStart);
    scanPos = scanPos > inputStart ? scanPos - inputStart : 0;
    inputStart = 0;
}

// ---- output queue ---------------------------------------------------------------------

bool session::queueLocked(std::vector<std::string>& texts) {
    if (closed) return true;   // the conversation has ended: late writes are swallowed
    bool wasEmpty = tcpQueuedLocked() == 0 && udpOutput.empty();
    if (kind == udpPeer) {
        for (std::string& t : texts) {
            if (!validated) {
                // An unvalidated source may be a forged address: it never gets more than it sent.
                bool discovery = t.compare(0, 5, "pong ") == 0;
                if (budgetDatagrams <= 0 || (t.size() > budgetBytes && !discovery)) continue;
                --budgetDatagrams;
            } else if (gathering) {
                if (gatheredApart < replyDatagramsApart) {
                    ++gatheredApart;
                } else if (gatherOpen && !udpOutput.empty() &&
                           udpOutput.back().size() + t.size() <= maxReplyDatagramBytes) {
                    udpOutput.back() += t;
                    continue;
                } else {
                    gatherOpen = true;
                }
            }
            udpOutput.push_back(std::move(t));
        }
    } else {
        size_t size = 0;
        for (const std::string& t : texts) size += t.size();
        if (tcpQueuedLocked() + size > maxQueuedBytes) {
            // The peer has stopped reading: end the connection rather than grow without bound.
            if (owner) owner->log(3, "%s: session %s not reading, closed", "session::writeStr",
                                  getPeerName().c_str());
            closeWhenFlushed = true;
            if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
            if (owner) owner->wakeListener();
            return true;
        }
        for (const std::string& t : texts) tcpOutput += t;
    }
    // The listener sends what is queued once per round; it is woken when the queue fills from
    // empty on another thread (on its own thread it sends at the end of the round anyway).
    // Bytes still being sent count as queued: the listener looks at the queue again before it
    // waits.
    bool nowPending = tcpQueuedLocked() > 0 || !udpOutput.empty();
    if (wasEmpty && nowPending && owner && !owner->isListenerThread()) owner->wakeListener();
    return true;
}

bool session::sendDatagramsLocked() {
    if (closed || socket < 0) return false;
    while (!udpOutput.empty()) {
        const std::string& d = udpOutput.front();
        ssize_t r = ::sendto(socket, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        udpOutput.pop_front();   // sent, or refused for good (the datagram cannot go)
    }
    return true;
}

bool session::hasPendingOutput() {
    std::lock_guard g(outputMutex);
    return !closed && (tcpQueuedLocked() > 0 || !udpOutput.empty());
}

size_t session::pendingOutputSize() {
    std::lock_guard g(outputMutex);
    return kind == udpPeer ? udpOutput.size() : tcpQueuedLocked();
}

bool session::flushOutput() {
    if (kind == udpPeer) {
        std::lock_guard g(outputMutex);
        return sendDatagramsLocked();
    }
    std::lock_guard one(sendMutex);
    std::unique_lock g(outputMutex);
    if (closed || socket < 0) return false;
    // What was queued joins what an earlier round left unsent, behind it.
    if (sending.empty()) sending.swap(tcpOutput);
    else sending += tcpOutput;
    tcpOutput.clear();
    sendingBytes = sending.size();
    const int fd = socket;
    g.unlock();

    size_t sent = 0;
    bool broken = false;
    while (sent < sending.size()) {
        ssize_t r = ::send(fd, sending.data() + sent, sending.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        broken = true;
        break;
    }
    if (broken) sending.clear();
    else sending.erase(0, sent);

    g.lock();
    if (broken) tcpOutput.clear();   // the listener sees the connection close
    sendingBytes = sending.size();
    return !broken;
}

void session::closeConnection() {
    std::lock_guard one(sendMutex);
    std::lock_guard g(outputMutex);
    if (closed) return;
    closed = true;
    ended = true;
    if (kind == tcpConnection && socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
    socket = -1;
    tcpOutput.clear();
    udpOutput.clear();
    sending.clear();
    sendingBytes = 0;
}

bool session::isClosed() {
    std::lock_guard g(outputMutex);
    return closed;
}

} // namespace vq
