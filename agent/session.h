#pragma once
// One controller conversation of the agent: a UDP peer, a TCP connection or an in-band link
// (a layer that carries command text, or a temporary session that only logs). Everything the
// agent answers goes through session::writeStr / session::writeFormat.
//
// Writes never block and are never dropped while the session lives: a TCP or UDP write goes
// into the session's output queue, which the server's listener sends once per round (one send
// for everything a TCP session has queued). A command's reply is gathered while the command runs
// and enters the queue as one unit at its end; what other threads write meanwhile (events,
// mirrored log lines, "ready" answers) waits for that end, so nothing ever splits a reply.
// Sessions are shared-owned by the server's tables and by every thread that still writes to
// them; a session whose connection has ended swallows late writes.
#include "core/sessionSink.h"
#include "framework/util/sha256Digest.h"

#include <netinet/in.h>

#include <atomic>
#include <thread>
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
    // Inside a reply on the thread that runs it: part of the reply. Otherwise a unit of its own.
    bool writeStr(const std::string& text) override;
    // Ended: the session is leaving the agent's lists, and layers no longer mirror their log
    // lines to it. Closing the connection ends it as well.
    void markEnded() { ended = true; }
    bool hasEnded() override { return ended.load(); }
    bool writeFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the texts as one unit that never falls inside a reply (an event line with its
    // framing line, a "ready" answer with its final line). Muted sessions drop it.
    bool writeUnit(std::vector<std::string> texts);
    // An event unit: while the peer does not keep up (its backlog beyond the event limit) it is
    // dropped and counted; the first event that fits again is preceded by one line telling how
    // many were dropped. Replies are never dropped, and the session stays.
    bool writeEvent(std::vector<std::string> texts);
    // The same for an event line and its framing line; a TCP connection that gathers no reply
    // takes them without a copy of either beyond its output.
    bool writeEvent(const std::string& line, const std::string& framing);
    // Events dropped for this session so far.
    uint64_t getDroppedEvents();
    // The backlog beyond which events are dropped: bytes of a TCP session, datagrams of a UDP
    // session (tests set small ones).
    static constexpr size_t defaultEventBacklogBytes = 4u << 20;
    static constexpr size_t defaultEventBacklogDatagrams = 4096;
    void setEventBacklog(size_t bytes, size_t datagrams);
    // Queues bytes for the peer without logging them (a download's file content).
    bool writeRawBytes(const std::string& bytes);

    // ---- replies ----------------------------------------------------------------------
    // Opens a reply on the calling thread: what this thread writes is gathered until
    // endReply, and units of other threads wait for it. Replies may nest on one thread. A quiet
    // reply (a block's) drops what its thread writes inside it, nested replies included, and
    // sends only its own final line; units (events) still follow it.
    void beginReply(bool quiet = false);
    // Adds the final line (not on a muted session) and, for the outermost reply, sends the
    // reply and then what waited for it.
    void endReply(const std::string& finalLine);
    bool isReplying();
    // Drops what the outermost reply open on this thread has gathered, its final line
    // included: the line was not addressed to this session's peer and gets no answer.
    void dropReply();
    // Whether a line that is no command is answered as a bad request. A link that hears
    // whatever its medium carries (a config layer) answers only its commands.
    virtual bool answersUnknownCommands() const { return true; }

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
    bool isEventsMuted() const { return eventsMuted.load(); }
    void setEventsMuted(bool flag) { eventsMuted.store(flag); }
    std::string getPeerName() const;
    void setPeerName(const std::string& name);
    msg* getReplyPacket() const { return replyPacket; }
    void setReplyPacket(msg* packet) { replyPacket = packet; }
    // Received command text not yet consumed.
    int getInputLength() const { return int(input.size() - inputStart); }
    // The unconsumed command text, for callers that take it out and put it back; the framing
    // scans it again from its start.
    std::string& getInput();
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
    // What the announcing "xfer" line said of the file: its checksum over at least `count`
    // leading bytes, checked against what arrived before the file replaces its target.
    void expectUploadChecksum(const std::string& checksum, uint32_t count);
    // True when the bytes stored so far carry the announced checksum (or none was announced).
    bool uploadMatchesChecksum();
    // The sized form of "xfer": exactly `size` bytes follow, whose SHA-256 must be `digest`.
    void expectUploadSize(uint64_t size, const std::string& digest);
    bool isSizedUpload() const { return uploadSized; }
    uint64_t uploadBytesLeft() const { return uploadLeft; }
    // Stores the next bytes of a sized upload (at most as many as are still to come) and
    // returns how many it took; false in `stored` when the file could not take them.
    size_t storeSizedUpload(const char* data, size_t count, bool& stored);
    // True when the bytes of a sized upload that arrived carry the announced digest.
    bool uploadMatchesDigest();
    // Gives the upload up: its temporary file goes and the target stays as it was.
    void abandonUpload();
    FILE* getDownloadFile() const { return downloadFile; }
    void setDownloadFile(FILE* file) { downloadFile = file; }
    bool isDownloading() const { return downloading; }
    void setDownloading(bool flag) { downloading = flag; }
    bool getReopenLogAfterDownload() const { return reopenLogAfterDownload; }
    void setReopenLogAfterDownload(bool flag) { reopenLogAfterDownload = flag; }
    bool isMuted() const { return muted.load(); }
    void setMuted(bool flag) { muted.store(flag); }
    server* getServer() const { return owner; }

    // A layer mirroring its log into this session by a plain pointer (the session is not shared):
    // its mirror is cleared when the session ends.
    void attach(protocol* layer);

    // ---- input framing state (per session, used by the server's framing) -------------
    std::string blockText;
    long blockRemaining = 0;
    std::string savedInput;   // the previous command line with its line end, for "last"
    std::vector<std::string> savedWords;   // its words
    // The unconsumed command text; the framing moves `inputStart` instead of erasing each line.
    std::string input;
    size_t inputStart = 0;
    // How far the search for the line end has come, and whether it is inside quotes there, so
    // that text received later is scanned once only.
    size_t scanPos = 0;
    bool scanQuoted = false;
    bool scanEscaped = false;
    // An over-long line is being dropped up to its line end.
    bool discardingLine = false;
    // Bytes received while an upload is open: the file's content up to the end marker.
    std::string uploadInput;
    // Drops the consumed part of the input (cheaply, once enough of it has gathered).
    void compactInput(bool always = false);
    // A command of this session runs elsewhere (a layer query on a worker, a "remove" waiting
    // for them): its further input waits until the listener resumes it.
    std::atomic<bool> busy{false};

    // ---- replies to an unvalidated UDP source ----------------------------------------
    // At most this many datagrams, each at most as long as the datagram received (a "pong"
    // excepted), answer the datagram being served; nothing else reaches such a source.
    void setDatagramBudget(int datagrams, size_t bytes);
    // While on, what is written for a (validated) UDP peer in answer to the input being served
    // goes as a bounded few datagrams: the first replyDatagramsApart texts each one of their
    // own, all that follow joined into datagrams of up to maxReplyDatagramBytes. So a datagram
    // of many lines is not answered by a datagram for every line.
    void setDatagramGathering(bool on);
    static constexpr int replyDatagramsApart = 4;
    static constexpr size_t maxReplyDatagramBytes = 65000;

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

protected:
    // Sends one written text of an in-band session; the base puts it into the reply packet
    // and hands that to sendReply. False when it cannot go.
    virtual bool sendInBand(const std::string& text);

private:
    // Hands a unit to the transport: the output queue (TCP, UDP) or the in-band sender.
    bool deliver(std::unique_lock<std::mutex>& held, std::vector<std::string> texts);
    // writeEvent's work once the texts are logged and the output lock is held.
    bool writeEventLocked(std::unique_lock<std::mutex>& held, std::vector<std::string> texts);
    bool queueLocked(std::vector<std::string>& texts);
    bool sendDatagramsLocked();
    // TCP: bytes queued or being sent (outputMutex held).
    size_t tcpQueuedLocked() const { return tcpOutput.size() + sendingBytes; }

    bool reopenLogAfterDownload = false;
    server* owner;
    std::atomic<bool> eventsMuted{true};
    mutable std::mutex peerMutex;
    std::string peerName;
    msg* replyPacket = nullptr;
    std::atomic<int64_t> lastActivity{0};
    std::atomic<int> kind{inBand};
    int socket = -1;
    sockaddr_in peerAddress{};
    // Layers mirroring their log into this session by a plain pointer: each with its instance
    // number. (A layer holding the session as shared owner lets go by itself when it has gone.)
    std::vector<std::pair<protocol*, int>> attachments;
    std::atomic<bool> validated{true};
    std::atomic<bool> deployed{false};
    FILE* uploadFile = nullptr;
    std::unique_ptr<ReplacementFile> uploadReplacement;   // dropped (temporary removed) if unfinished
    std::string uploadChecksum;
    uint32_t uploadChecksumCount = 0;
    bool uploadSized = false;
    uint64_t uploadLeft = 0;
    std::string uploadDigest;
    std::unique_ptr<sha256Digest> uploadHash;
    loggingIf* logSink = nullptr;
    void logWritten(const std::string& text);
    std::atomic<FILE*> downloadFile{nullptr};
    std::atomic<bool> downloading{false};
    std::atomic<bool> muted{false};

    // One sender of a connection's bytes at a time; taken before outputMutex. The bytes it has
    // taken from tcpOutput travel without outputMutex, so writers of events are not held up by
    // the socket's send; the socket is closed only under this lock.
    std::mutex sendMutex;
    std::string sending;                    // taken by the sender, not yet by the socket (sendMutex)
    size_t sendingBytes = 0;                // their count (outputMutex)
    std::mutex outputMutex;                 // leaf lock: guards the queue, the reply and the socket's state
    std::string tcpOutput;                  // bytes not yet taken by the TCP socket
    std::deque<std::string> udpOutput;      // datagrams not yet taken by the UDP socket
    bool closed = false;
    std::atomic<bool> ended{false};         // `closed`, readable without the output lock
    int replyDepth = 0;                     // replies open on replyThread
    bool quietReply = false;                // the outermost open reply is quiet
    bool droppedReply = false;              // the outermost open reply sends nothing
    std::thread::id replyThread;
    std::vector<std::string> replyTexts;    // the open reply
    std::vector<std::string> waiting;       // units of other threads, after the reply
    size_t waitingBytes = 0;                // their size
    // Events: the backlog limits, how many were dropped since the last note, and in all.
    size_t eventBacklogBytes = defaultEventBacklogBytes;
    size_t eventBacklogDatagrams = defaultEventBacklogDatagrams;
    uint64_t eventsDroppedSinceNote = 0;
    uint64_t eventsDropped = 0;
    int budgetDatagrams = 0;                // see setDatagramBudget
    bool gathering = false;                 // see setDatagramGathering
    int gatheredApart = 0;                  // texts sent apart while gathering
    bool gatherOpen = false;                // the last queued datagram takes further texts
    size_t budgetBytes = 0;
    std::recursive_mutex inBandMutex;       // one in-band unit at a time
};

} // namespace vq
