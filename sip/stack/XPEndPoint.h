#pragma once
// The text-protocol endpoint: a transport stack that frames received text into messages, parses
// them into transactions and hands them through its queue to the transaction table; it sends the
// transactions it is given and repeats them on its timer (20 ticks per second) until they are
// answered or time out; a stack that sends from its timer sends the answers to a received message
// as its queue takes the message. Virtual hooks give the messages their meaning in the user agent
// above.
//
// Locks, always taken in this order: the send pass lock (one sender of the output at a time), the
// stack's output lock (at most 100 ms), the table lock (at most 200 ms), then whatever
// LockProcessing takes. Framing state belongs to the one receive path that feeds the endpoint and
// carries no lock.
#include "framework/Queue.h"
#include "framework/TransportStack.h"
#include "sip/stack/XPMessage.h"
#include "sip/stack/XPTransaction.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vq {

class MediaDescription;
class STUNStack;
class XPEndPoint;

// Queue message kinds of the endpoint's queue.
enum : int { XPQ_STORE = 0, XPQ_REMOVE_EXACT = 1, XPQ_CLEAR_TTL = 2, XPQ_PROCESS = 3, XPQ_REMOVE_PARTIAL = 4 };

// Framing limits: a message (head and body) and a header block hold at most 32767 characters;
// at most this many sources have partial stream text waiting at a time (the oldest goes first).
constexpr size_t XP_FRAME_MAX = 32767;
constexpr size_t XP_MAX_PENDING_SOURCES = 64;

class XPQueue : public Queue {
public:
    XPQueue(const char* name, XPEndPoint* endpoint);
    // Deletes the transactions and records of messages still waiting.
    ~XPQueue() override;
    bool Process(int id, uintptr_t payload) override;
    // The queue's lines go where its endpoint's go.
    void WriteLogLine(const std::string& line) override;
    bool KeepsLogLines() const override;

private:
    XPEndPoint* endpoint;
};

// The most address translations an endpoint keeps; the one used longest ago goes to make room.
constexpr size_t XP_NAT_CACHE_MAX = 16384;

// Header values of a removal or repetition-clearing request.
struct XPRemovalRecord {
    std::string name1, compact1, value1, name2, compact2, value2, argument;
};

class XPEndPoint : public TransportStack {
public:
    XPEndPoint(const char* name, int localPort, int debugLevel, int interfaceIndex);
    ~XPEndPoint() override;

    bool Activate() override;
    void Deactivate() override;
    void OnTimer() override;
    // Frames the chunk in the data block, received from the last source over the transport the
    // stack read it from.
    void OnReceive() override;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override;
    void OnPacketSent(TransportData* packet, bool flushed) override;
    // One thread at a time sends the output (the timer's and the queue's).
    void InsertOutgoing() override;

    // ---- hooks of the user agent
    virtual void BeforeSend(XPTransaction* transaction);
    virtual bool AcceptOutgoing(XPTransaction* transaction);
    virtual int PollReceive();
    virtual void TranslateLocalAddress(std::string& address, int& port);
    virtual bool AcceptReceived(XPTransaction* transaction);
    virtual void StopRetransmissions(XPTransaction* transaction);
    // The translation of our address and port as the far end sees it (through STUN with ICE,
    // TranslateLocalAddress otherwise), cached per address and port.
    virtual void TranslateAddress(std::string& address, int& port);
    size_t CountCachedTranslations() const;
    virtual void OnTransactionTimeout(XPTransaction* transaction);
    virtual void OnRetransmit(XPTransaction* transaction, int sending);
    virtual bool OnRequestReceived(XPTransaction* request);
    virtual bool OnReplyReceived(XPTransaction* reply, XPTransaction* request);
    virtual XPTransaction* FindDuplicateReply(XPTransaction* reply);
    virtual XPTransaction* FindAckForReply(XPTransaction* reply);
    // A reply whose request the table no longer holds, or a repeated one without its ACK there:
    // true when it was taken care of (a repeated final answer to our INVITE gets its ACK again).
    virtual bool OnStrayReply(XPTransaction* reply);
    virtual XPTransaction* FindDuplicateRequest(XPTransaction* request);
    // A received request that repeats an earlier one (the table's duplicate, or null when the
    // table no longer holds it): true when it is taken care of and is to be deleted. The base
    // drops every duplicate and nothing else.
    virtual bool OnRepeatedRequest(XPTransaction* request, XPTransaction* earlier);
    virtual XPTransaction* FindRequestForReply(XPTransaction* reply);
    virtual void TranslateHeaderName(std::string& headerName);
    virtual bool LockProcessing(int timeoutMs);
    virtual void UnlockProcessing();
    virtual XPMessage* CreateMessage(XPTransaction* transaction);
    virtual void OnTransactionRemoved(XPTransaction* transaction);
    // Runs on the queue's thread after a received message was processed and the table lock let
    // go, and at the end of each tick: what the hooks left to send without the table lock goes.
    virtual void SendHeldOutput();
    virtual void SetUsername(const char* text);
    virtual int UpdateLocalPort();
    virtual void OnUploadDone(const char* path, int result);

    // ---- receiving
    // Frames one chunk from a source: stream text is reassembled per source, a datagram is
    // framed alone. Every complete message is parsed and queued.
    void ReceiveChunk(const void* data, size_t length, const std::string& address, int port, bool stream);
    // One complete message, cut from received text: CR removed, logged, parsed and queued.
    virtual void OnFramedMessage(std::string& text, const std::string& address, int port);
    // Bytes of stream text waiting for the rest of their message, over all sources.
    size_t GetPendingText() const;
    // Received messages framed and queued that the queue has not taken yet: the backlog of a
    // stack that falls behind its peers.
    int GetWaitingReceived() const { return waitingReceived.load(std::memory_order_relaxed); }
    void TickQueue();
    // On the calling thread: the queue's waiting transactions go to the table, each transaction
    // that was never sent is sent once, and the output buffer is emptied. Every lock is taken
    // with its time-out, so a stack whose transport went returns without waiting. The count sent.
    // (Deactivation makes this pass once the endpoint's own threads ended.)
    int SendQueued();

    // ---- options
    void SetServerVersion(const char* text) { serverVersion = cut(text); }
    const std::string& GetServerVersion() const { return serverVersion; }
    void SetSessionName(const char* text) { sessionName = cut(text); }
    const std::string& GetSessionName() const { return sessionName; }
    const std::string& GetUsername() const { return username; }
    void SetFancySdp(bool on) { fancySdp = on; }
    bool GetFancySdp() const { return fancySdp; }
    // The endpoint owns the list (given by any element); the previous one is deleted.
    void SetLocalMedia(MediaDescription* media);
    // Puts media in place of the local media list and hands the old list back (not deleted).
    MediaDescription* ExchangeLocalMedia(MediaDescription* media)
    {
        MediaDescription* old = localMedia;
        localMedia = media;
        return old;
    }
    MediaDescription* GetLocalMedia() const { return localMedia; }
    void SetSessionLevelConnection(bool on) { sessionLevelConnection = on; }
    bool GetSessionLevelConnection() const { return sessionLevelConnection; }
    void SetCompressedHeaders(bool on) { compressedHeaders = on; }
    bool GetCompressedHeaders() const { return compressedHeaders; }
    void SetStunStack(STUNStack* stack) { stunStack = stack; }
    STUNStack* GetStunStack() const { return stunStack; }
    void SetIceSupport(bool on) { iceSupport = on; }
    bool GetIceSupport() const { return iceSupport; }
    const char* ContentTypeName() const { return compressedHeaders ? "c" : "Content-Type"; }
    const char* ContentLengthName() const { return compressedHeaders ? "l" : "Content-Length"; }
    void ServerHeader(std::string& out) const;
    // The credentials answering a challenge (see buildDigestAuthorization); logs the challenge and
    // the request's values, never the secret or the operator value. True when a qop was used.
    bool GenerateDigest(const char* body, const char* challenge, const char* uri, const char* username,
                        const char* password, const char* method, int nonceCount, bool quoteQopAndNc, std::string& out,
                        const char* akaOp, const char* cnonce);

    // ---- transaction table
    void InsertTransaction(XPTransaction* transaction, int sendings = -1);
    bool StoreTransaction(XPTransaction* transaction);
    // For a caller that holds the table lock.
    void AppendTransaction(XPTransaction* transaction);
    bool ProcessTransaction(XPTransaction* transaction);
    void RemoveTransactions(const char* name1, const char* compact1, const char* value1, const char* name2,
                            const char* compact2, const char* value2, bool partial, const char* argument);
    bool RemoveMatchingTransactions(const XPRemovalRecord& record, bool partial);
    void ClearTransactionTtl(const char* name1, const char* compact1, const char* value1, const char* name2,
                             const char* compact2, const char* value2, const char* argument);
    bool ClearMatchingTtl(const XPRemovalRecord& record);
    // The table, held by its newest transaction (null when empty); walk it under the table lock.
    XPTransaction* GetTransactionList() const { return table; }
    // The table's index, for a caller that holds the table lock: whether the transaction is in the
    // table (by address only: a deleted one is never read), and the table's transactions whose
    // first Call-ID (long form, else compact) equals callId letter case aside, oldest first (null
    // when there is none). The index follows every insertion and removal; a caller that edits the
    // lines of a transaction in the table calls ReindexTransaction afterwards.
    bool HoldsTransaction(const XPTransaction* transaction) const { return members.count(transaction) != 0; }
    const std::vector<XPTransaction*>* TransactionsWithCallId(std::string_view callId) const;
    size_t CountTransactions() const { return members.size(); }
    // Files the transaction again under its current Call-ID (takes the table lock); nothing when
    // it is not in the table or its Call-ID did not change.
    void ReindexTransaction(XPTransaction* transaction);
    // True when the index holds exactly the table's transactions, each under its Call-ID and in
    // table order (takes the table lock; for tests).
    bool TableIndexInStep();
    Lock& GetTableLock() { return tableLock; }
    XPQueue* GetQueue() const { return queue; }

private:
    struct pendingSource {
        std::string key;
        std::string text;
    };
    static std::string cut(const char* text);
    // Cuts the complete messages off the front of text; the rest stays. False when the text must
    // be dropped as a whole (a length that cannot be, an endless header block).
    bool FrameText(std::string& text, const std::string& address, int port, bool stream);
    // Sends each transaction of the table that is due and was never sent (takes the output and
    // the table lock, each with its time-out); the count sent.
    int sendNeverSent();
    // The first transaction of the table (null when empty); the caller holds the table lock.
    XPTransaction* tableHead() const;
    // Lets go of the entries of transactions that left the table, moved or were sent (the caller
    // holds the table lock).
    void pruneUnsent();
    // The timer's step for each transaction that may still send or time out, in table order
    // (the caller holds the output and the table lock).
    void checkArmed();
    // Files a transaction of the table among those the timer looks at, when it may still send
    // or time out (the caller holds the table lock).
    void arm(XPTransaction* transaction);
    // The send pass of a stack that sends from its timer: what is queued goes out, and each
    // transaction never sent is sent, a few rounds while the sent hooks add answers.
    void sendPass();
    friend class XPTransaction;
    friend class XPQueue;
    // Table and index together (the caller holds the table lock).
    void fileTransaction(XPTransaction* transaction);
    void unfileTransaction(XPTransaction* transaction);
    // Takes a transaction out of the table and its index, and deletes it.
    void dropTransaction(XPTransaction* transaction);
    // Whether the calling thread holds the table lock now.
    bool tableHeldHere() const;
    XPRemovalRecord* MakeRecord(const char* name1, const char* compact1, const char* value1, const char* name2,
                                const char* compact2, const char* value2, const char* argument);

    std::string serverVersion = "RARA Server/2.105";
    std::string sessionName;
    std::string username;
    bool fancySdp = false;
    MediaDescription* localMedia = nullptr;
    bool sessionLevelConnection = true;
    bool compressedHeaders = false;
    XPQueue* queue = nullptr;
    std::atomic<int> waitingReceived{0};
    std::list<pendingSource> pending;
    Lock tableLock{false};
    XPTransaction* table = nullptr;
    // The oldest transaction of the table, so that a walk starts without going back through it.
    XPTransaction* tableFirst = nullptr;
    // Our transactions that were never sent, in table order, each with the append it came with
    // (one moved to the end comes again: its older entry is passed over). A sending pass walks
    // these instead of the whole table.
    struct unsentEntry {
        XPTransaction* transaction;
        uint64_t appendedAs;
    };
    std::vector<unsentEntry> unsent;
    uint64_t appends = 0;
    // Our transactions of the table that may still send or time out (sendings left not negative,
    // or left to go once sent), by their place in the table order: the timer looks at these
    // instead of the whole table. One whose sendings ran out leaves at the timer's next look;
    // SetSendingsLeft files it again.
    std::map<uint64_t, XPTransaction*> armed;
    // One send pass at a time: the queue's thread sends the answers it made at once, beside the
    // timer's passes. Taken before the output and the table lock, never while holding them.
    std::recursive_mutex sendPassLock;
    std::unordered_set<const XPTransaction*> members;
    std::unordered_map<std::string, std::vector<XPTransaction*>> byCallId;
    // Cached translations by their untranslated "address:port", the most recently used first,
    // at most XP_NAT_CACHE_MAX; the lock is a leaf, never held while a translation is made.
    struct natEntry {
        std::string key, address;
        int port = 0;
    };
    mutable std::mutex natLock;
    std::list<natEntry> natCache;
    std::unordered_map<std::string, std::list<natEntry>::iterator> natIndex;
    STUNStack* stunStack = nullptr;
    bool iceSupport = false;
};

} // namespace vq
