#pragma once
// One controller conversation of the agent: a UDP peer, a TCP connection or an in-band link
// (a layer that carries command text, or a temporary session that only logs). Everything the
// agent answers goes through session::writeStr / session::writeFormat.
//
// Writes never block and are never dropped while the session lives: a TCP or UDP write goes
// into the session's output queue, is sent at once where the socket takes it and otherwise by
// the server's listener as soon as the socket is writable. Sessions are shared-owned by the
// server's tables and by every thread that still writes to them; a session whose connection
// has ended swallows late writes.
#include "core/sessionSink.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vq {

class server;
class loggingIf;
class ReplacementFile;
class msg;
class protocol;

class session : public sessionSink, public std::enable_shared_from_this<session> {
public:
    enum sessionKind : int { udpPeer = 0, tcpConnection = 1, inBand = 2 };

    explicit session(server* owner);
    ~session() override;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // In-band sessions hand their replies to this; the base does nothing and answers true.
    virtual bool sendReply(msg& packet);

    void setLogSink(loggingIf* sink) { logSink = sink; }
    bool writeStr(const std::string& text) override;
    bool writeFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Queues bytes for the peer without logging them (a download's file content).
    bool writeRawBytes(const std::string& bytes) { return queueAndSend(bytes); }

    // UDP: idle longer than the server's UDP lifetime; TCP: longer than the TCP lifetime;
    // in-band sessions never expire.
    bool isExpired() const;
    bool isExpired(int64_t nowMs) const;
    // Milliseconds after which the session expires (for the listener's wait); -1 never.
    int64_t expiryTime() const;

    void appendInput(const char* bytes, size_t count);
    void setInput(const std::string& text);
    // The time of the last received data, in milliseconds of the monotonic clock; 0 makes
    // the session expire at the next check.
    void touch(int64_t timeMs) { lastActivity.store(timeMs); }
    int64_t getLastActivity() const { return lastActivity.load(); }

    // ---- fields with setters and getters --------------------------------------------
    int getLockMode() const { return lockMode; }
    void setLockMode(int mode) { lockMode = mode; }
    bool isEventsMuted() const { return eventsMuted.load(); }
    void setEventsMuted(bool flag) { eventsMuted.store(flag); }
    std::string getPeerName() const;
    void setPeerName(const std::string& name);
    msg* getReplyPacket() const { return replyPacket; }
    void setReplyPacket(msg* packet) { replyPacket = packet; }
    int getInputLength() const { return int(input.size()); }
    std::string& getInput() { return input; }
    int getKind() const { return kind; }
    void setKind(int k) { kind = k; }
    int getSocket() const { return socket; }
    void setSocket(int fd) { socket = fd; }
    const sockaddr_in& getPeerAddress() const { return peerAddress; }
    void setPeerAddress(const sockaddr_in& address) { peerAddress = address; }
    bool isValidated() const { return validated.load(); }
    void setValidated(bool flag) { validated.store(flag); }
    bool isDeployed() const { return deployed.load(); }
    void setDeployed(bool flag) { deployed.store(flag); }
    FILE* getUploadFile() const { return uploadFile; }
    void setUploadFile(FILE* file) { uploadFile = file; }
    // An upload written beside its target and moved over it only once it is complete.
    void startUpload(std::unique_ptr<ReplacementFile> target);
    // Ends the upload: the file is closed and, for a replacement, moved over its target.
    // False when the bytes could not all be stored (the old target then stays as it was).
    bool finishUpload();
    FILE* getDownloadFile() const { return downloadFile; }
    void setDownloadFile(FILE* file) { downloadFile = file; }
    bool isDownloading() const { return downloading; }
    void setDownloading(bool flag) { downloading = flag; }
    bool getReopenLogAfterDownload() const { return reopenLogAfterDownload; }
    void setReopenLogAfterDownload(bool flag) { reopenLogAfterDownload = flag; }
    bool isMuted() const { return muted.load(); }
    void setMuted(bool flag) { muted.store(flag); }
    server* getServer() const { return owner; }

    // Layers whose log this session mirrors; their mirror is cleared when the session ends.
    void attach(protocol* layer);

    // ---- input framing state (per session) ------------------------------------------
    std::string blockText;
    long blockRemaining = 0;
    std::string savedInput;   // the previous command line with its line end, for "last"

    // ---- output queue, used by the server's listener ---------------------------------
    // True while bytes or datagrams wait for the socket.
    bool hasPendingOutput();
    // Sends what the socket takes now; false when the connection failed.
    bool flushOutput();
    // Closes the connection's socket (TCP); later writes are swallowed.
    void closeConnection();
    bool isClosed();
    // Set when the connection ends once its queued output has gone ("done" of an upload).
    std::atomic<bool> closeWhenFlushed{false};
    // Bytes still queued (TCP) or number of datagrams (UDP); for the download pacing.
    size_t pendingOutputSize();

private:
    bool queueAndSend(const std::string& text);
    bool sendQueuedLocked();

    bool reopenLogAfterDownload = false;
    int lockMode = 0;
    server* owner;
    std::atomic<bool> eventsMuted{true};
    mutable std::mutex peerMutex;
    std::string peerName;
    msg* replyPacket = nullptr;
    std::string input;
    std::atomic<int64_t> lastActivity{0};
    std::atomic<int> kind{inBand};
    int socket = -1;
    sockaddr_in peerAddress{};
    std::vector<std::pair<protocol*, int>> attachments;   // layer and its instance number
    std::atomic<bool> validated{true};
    std::atomic<bool> deployed{false};
    FILE* uploadFile = nullptr;
    std::unique_ptr<ReplacementFile> uploadReplacement;   // dropped (temporary removed) if unfinished
    loggingIf* logSink = nullptr;
    std::atomic<FILE*> downloadFile{nullptr};
    std::atomic<bool> downloading{false};
    std::atomic<bool> muted{false};

    std::mutex outputMutex;                 // leaf lock: guards the queue and the socket's state
    std::string tcpOutput;                  // bytes not yet taken by the TCP socket
    std::deque<std::string> udpOutput;      // datagrams not yet taken by the UDP socket
    bool closed = false;
};

} // namespace vq
