/*
 * Cuts received text into messages, keeps the resulting transactions and our own in one table, and
 * sends, repeats, times out and removes them. Received bytes go from OnReceive through
 * ReceiveChunk and FrameText to OnFramedMessage, which hands a parsed transaction to the queue;
 * ProcessTransaction then matches it against the table and calls the subclass hooks. Outgoing
 * transactions enter through InsertTransaction and leave through sendNeverSent the first time and
 * checkArmed for repeats. The table, its Call-ID index, the armed map and the unsent list change
 * together under tableLock. Where several locks are needed the order is output lock, table lock,
 * then LockProcessing.
 */
#include "sip/stack/XPEndPoint.h"

#include "applayers/STUNStack.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/sipDigest.h"
#include "sip/stack/xpText.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

// ---- XPQueue -------------------------------------------------------------------------------

XPQueue::XPQueue(const char* name, XPEndPoint* ep) : Queue(name, nullptr, ep->GetDebugLevel()), endpoint(ep) {}

// Frees the payloads of entries that were never processed. The payload pointers travel as integers
// in the entry's key, with the kind of entry as a number in its tag, so the list's own cleanup
// cannot know what they point to. Any new kind that owns memory needs a branch here as well as in
// Process.
XPQueue::~XPQueue()
{
    LockHold hold(queueLock);
    for (BasicObject* m = messages ? messages->GetFirst() : nullptr; m; m = m->GetNext()) {
        const int kind = std::atoi(m->GetTag().c_str());
        if (kind == XPQ_STORE || kind == XPQ_PROCESS)
            delete reinterpret_cast<XPTransaction*>(m->GetKey());
        else if (kind == XPQ_REMOVE_EXACT || kind == XPQ_REMOVE_PARTIAL || kind == XPQ_CLEAR_TTL)
            delete reinterpret_cast<XPRemovalRecord*>(m->GetKey());
        // The key is zeroed so that no entry keeps a pointer to the payload just deleted.
        m->SetKey(0);
    }
}

void XPQueue::WriteLogLine(const std::string& line)
{
    endpoint->WriteLogLine(line);
}

bool XPQueue::KeepsLogLines() const
{
    return endpoint->KeepsLogLines();
}

// Runs one queued entry. False means that the table lock was not obtained in time and nothing was
// consumed, so the payload is deleted or handed on only after its step has succeeded; deleting it
// earlier would leave the entry with a dangling pointer.
bool XPQueue::Process(int id, uintptr_t payload)
{
    switch (id) {
    case XPQ_STORE:
        if (!endpoint->StoreTransaction(reinterpret_cast<XPTransaction*>(payload)))
            return false;
        Log(endpoint, "XPTransaction Inserted");
        return true;
    case XPQ_REMOVE_EXACT:
    case XPQ_REMOVE_PARTIAL: {
        auto* record = reinterpret_cast<XPRemovalRecord*>(payload);
        if (!endpoint->RemoveMatchingTransactions(*record, id == XPQ_REMOVE_PARTIAL))
            return false;
        delete record;
        return true;
    }
    case XPQ_CLEAR_TTL: {
        auto* record = reinterpret_cast<XPRemovalRecord*>(payload);
        if (!endpoint->ClearMatchingTtl(*record))
            return false;
        delete record;
        return true;
    }
    case XPQ_PROCESS:
        if (!endpoint->ProcessTransaction(reinterpret_cast<XPTransaction*>(payload)))
            return false;
        Log(endpoint, "XPTransaction Processed");
        // ProcessTransaction has let go of the table lock by now, which the held copies need
        // before they can take the output lock.
        endpoint->SendHeldOutput();
        // A stack that sends from its timer sends the answers to a received message now, as the
        // message is taken, instead of with the burst of everything made during a tick.
        if (endpoint->GetPollFromTimer() && !endpoint->GetSharedTimerMode())
            endpoint->sendPass();
        return true;
    default:
        return Queue::Process(id, payload);
    }
}

// ---- construction --------------------------------------------------------------------------

XPEndPoint::XPEndPoint(const char* name, int localPort, int debugLevel, int interfaceIndex)
    : TransportStack(name, localPort, "", 0, debugLevel, interfaceIndex, ""), sessionName(cut(name)),
      username(cut(name))
{
    queue = new XPQueue(name, this);
    SetTimerRate(20);
}

XPEndPoint::~XPEndPoint()
{
    // The threads that call into this endpoint end before its parts go. (A subclass that
    // overrides the hooks stops the endpoint in its own destructor.)
    queue->Stop();
    StopPacketThread();
    StopTimer();
    delete queue;
    queue = nullptr;
    {
        LockHold hold(tableLock);
        // The indexes hold plain pointers into the table, so they are emptied before the
        // transactions are deleted. DeleteList is called through one node and that node is then
        // deleted separately.
        members.clear();
        byCallId.clear();
        unsent.clear();
        armed.clear();
        tableFirst = nullptr;
        if (table) {
            table->DeleteList();
            delete table;
            table = nullptr;
        }
    }
    SetLocalMedia(nullptr);
}

// Null becomes an empty text, and a text over XP_TEXT_MAX is shortened without notice to the
// caller.
std::string XPEndPoint::cut(const char* text)
{
    std::string s = text ? text : "";
    if (s.size() > XP_TEXT_MAX)
        s.resize(XP_TEXT_MAX);
    return s;
}

// Takes ownership of the media list: the earlier list is deleted whole, and passing null just
// frees it. Setting the list that is already held keeps it, as otherwise the member would point to
// freed memory.
void XPEndPoint::SetLocalMedia(MediaDescription* media)
{
    if (localMedia && localMedia != media) {
        localMedia->DeleteList();
        delete localMedia;
    }
    localMedia = media;
}

// The packet thread is switched off before the base class activates, and the queue starts only
// when the transport is up; after a failure the queue has not been started.
bool XPEndPoint::Activate()
{
    // On the shared timer the timer tick polls the socket: no packet thread.
    if (GetSharedTimer())
        SetPacketThreadEnabled(false);
    if (!TransportStack::Activate())
        return false;
    queue->SetLogFile(GetLogFile());
    queue->Start();
    Log(this, "XPEndPoint activated");
    return true;
}

void XPEndPoint::Deactivate()
{
    queue->Deactivate();
    queue->SetActiveFlag(false);
    // What was handed over to go leaves before the stack stops: its timer and packet thread end
    // first, then this thread makes the pass they would have made next.
    StopTimer();
    StopPacketThread();
    SendQueued();
    TransportStack::Deactivate();
    Log(this, "XPEndPoint deactivated");
}

// One tick: repeats and time-outs first, then the sending rounds, then, in shared timer mode,
// receiving and the queue. Both lock waits are limited, so a busy lock costs this tick its armed
// step but does not block the timer; the entries stay in the armed map for the next tick.
void XPEndPoint::OnTimer()
{
    TransportStack::OnTimer();
    {
        LockHold output(*GetOutputLock(), 100);
        if (output.ok()) {
            LockHold hold(tableLock, 200);
            if (hold.ok()) {
                checkArmed();
                pruneUnsent();
            }
        }
    }
    // A stack without a packet thread sends its output at the start of each tick: what this pass
    // handed over goes now rather than a tick later, and so do the answers that the sent hooks
    // make of it (the 180 after the 100 Trying, an auto-answer's 200 after the 180), a few
    // rounds at most.
    if (GetPollFromTimer()) {
        // InsertOutgoing takes sendPassLock again inside this block, so the mutex has to be
        // re-entrant. Each round first puts out what is already handed over and then looks for new
        // first sendings; what the fourth round still produces waits for a later pass.
        std::lock_guard pass(sendPassLock);
        for (int round = 0; round < 4; ++round) {
            InsertOutgoing();
            if (sendNeverSent() == 0)
                break;
        }
    }
    // No other thread polls the socket in this mode. The queue's tick comes after the poll so that
    // a message framed in this tick can also be processed in it.
    if (GetSharedTimerMode()) {
        BeforeReceive();
        PollReceive();
        TickQueue();
    }
    SendHeldOutput();
}

void XPEndPoint::checkArmed()
{
    // Only these can send or time out; the others' step does nothing. A hook may remove
    // transactions or add them: the walk goes on after the place it reached.
    for (uint64_t next = 0;;) {
        // Searching again by number keeps the walk valid whatever a hook erased or added, where an
        // iterator could dangle. With places 3 and 7, the walk visits 3, sets next to 4 and finds
        // 7. A transaction appended meanwhile gets a higher number and is met in the same walk.
        const auto at = armed.lower_bound(next);
        if (at == armed.end())
            break;
        const uint64_t place = at->first;
        next = place + 1;
        XPTransaction* t = at->second;
        t->CheckRetransmission();
        // The step above ran hooks, so t may have been deleted; membership is asked by address
        // before anything in it is read.
        if (!HoldsTransaction(t))
            continue;
        // One that a removal left until it had gone goes once it is done.
        if (t->removeWhenDone && t->GetSendingsLeft() < 0) {
            Log(this, "Transaction %s removed once sent", t->GetId().c_str());
            OnTransactionRemoved(t);
            dropTransaction(t);
        } else if (t->GetSendingsLeft() < 0 && t->appendedAs == place) {
            // Finished with both sending and time-out, so it no longer needs visits. If a hook
            // appended it anew, its number differs from place and its new entry must stay.
            armed.erase(place);
        }
    }
}

// Files a transaction for the timer's walk under its append number. A count of 0 still qualifies
// because its time-out step is due, and one marked removeWhenDone qualifies because only that walk
// removes it. The caller holds the table lock.
void XPEndPoint::arm(XPTransaction* t)
{
    if (t->IsOutgoing() && HoldsTransaction(t) && (t->sendingsLeft >= 0 || t->removeWhenDone))
        armed[t->appendedAs] = t;
}

// The timer, the queue's thread and a thread that deactivates the endpoint can all start a pass;
// the lock lets one at a time hand output to the transport.
void XPEndPoint::InsertOutgoing()
{
    std::lock_guard pass(sendPassLock);
    TransportStack::InsertOutgoing();
}

// Unlike the rounds in OnTimer, each round here makes the first sendings before it calls
// InsertOutgoing, so what a round produced is put out in that same round, the last one included.
void XPEndPoint::sendPass()
{
    std::lock_guard pass(sendPassLock);
    for (int round = 0; round < 4; ++round) {
        const int sent = sendNeverSent();
        InsertOutgoing();
        if (sent == 0)
            break;
    }
}

// Gives the first sending to the transactions that are waiting for it, and returns how many went.
// It also returns 0 when a lock was not obtained, which ends the callers' rounds; the entries stay
// in unsent for the next pass. The output lock is taken before the table lock, as in OnTimer.
int XPEndPoint::sendNeverSent()
{
    LockHold output(*GetOutputLock(), 100);
    if (!output.ok())
        return 0;
    LockHold hold(tableLock, 200);
    if (!hold.ok())
        return 0;
    int sent = 0;
    // By index: the sent hooks may append transactions, which this pass meets at the end.
    for (size_t i = 0; i < unsent.size(); ++i) {
        // The entry is copied because a hook that appends may make the vector reallocate. The
        // address alone does not identify a transaction, since a new one may be allocated where a
        // deleted one was; the append number tells them apart.
        const unsentEntry entry = unsent[i];
        if (HoldsTransaction(entry.transaction) && entry.transaction->appendedAs == entry.appendedAs)
            sent += entry.transaction->SendIfNeverSent();
    }
    pruneUnsent();
    return sent;
}

// The table member is a node somewhere in the list, usually the last one appended, and not its
// start. The walk back makes the result the real first node even if something stands before
// tableFirst; it is null for an empty table.
XPTransaction* XPEndPoint::tableHead() const
{
    XPTransaction* first = tableFirst;
    while (first && first->GetPrev())
        first = static_cast<XPTransaction*>(first->GetPrev());
    return first;
}

// An entry stays while its transaction is in the table under the same number and has made no
// sending, so one that is planned for later remains listed until its time comes.
void XPEndPoint::pruneUnsent()
{
    // Membership is asked before anything is read: a transaction that left may be gone.
    std::erase_if(unsent, [&](const unsentEntry& e) {
        return !HoldsTransaction(e.transaction) || e.transaction->appendedAs != e.appendedAs ||
               e.transaction->sendingsMade != 0;
    });
}

void XPEndPoint::TickQueue() { queue->OnTimer(); }

// Does in the calling thread what the queue and the sending pass would do: the queue's tick stores
// waiting transactions in the table, sendNeverSent turns them into messages, and InsertOutgoing
// puts these out. In another order, what was just queued would be left behind.
int XPEndPoint::SendQueued()
{
    TickQueue();
    const int sent = sendNeverSent();
    InsertOutgoing();
    Log(this, "%d queued transactions sent", sent);
    return sent;
}

// Reads once per call. OnReceive takes its input from members and not from arguments, so the
// source and the length have to be set before it is called.
int XPEndPoint::PollReceive()
{
    const int ready = WaitForData();
    if (!ready)
        return 0;
    std::string source;
    int sourcePort = 0;
    const int n = ReceiveRaw(source, sourcePort, ready);
    if (n <= 0)
        return 0;
    SetLastSource(source, sourcePort);
    SetDataLength(uint32_t(n));
    OnReceive();
    return n;
}

// The message belongs to no transaction, hence the null; without a list it stays unlinked.
TransportData* XPEndPoint::NewData(const void* data, uint32_t length, BasicObject* list)
{
    auto* m = new XPMessage(this, nullptr);
    m->SetData(data, length);
    if (list)
        m->InsertAfter(list);
    return m;
}

void XPEndPoint::OnPacketSent(TransportData*, bool) {}

// ---- default hooks -------------------------------------------------------------------------

void XPEndPoint::BeforeSend(XPTransaction*) {}
bool XPEndPoint::AcceptOutgoing(XPTransaction*) { return true; }
void XPEndPoint::TranslateLocalAddress(std::string&, int&) {}
bool XPEndPoint::AcceptReceived(XPTransaction*) { return true; }
void XPEndPoint::StopRetransmissions(XPTransaction*) {}
void XPEndPoint::OnTransactionTimeout(XPTransaction*) {}
void XPEndPoint::OnRetransmit(XPTransaction*, int) {}
bool XPEndPoint::OnRequestReceived(XPTransaction*) { return true; }
bool XPEndPoint::OnReplyReceived(XPTransaction*, XPTransaction*) { return true; }
XPTransaction* XPEndPoint::FindDuplicateReply(XPTransaction*) { return nullptr; }
XPTransaction* XPEndPoint::FindAckForReply(XPTransaction*) { return nullptr; }
bool XPEndPoint::OnStrayReply(XPTransaction*) { return false; }
XPTransaction* XPEndPoint::FindDuplicateRequest(XPTransaction*) { return nullptr; }
// Any duplicate that FindDuplicateRequest reports counts as handled, which makes
// ProcessTransaction delete the request without a dispatch.
bool XPEndPoint::OnRepeatedRequest(XPTransaction*, XPTransaction* earlier) { return earlier != nullptr; }
XPTransaction* XPEndPoint::FindRequestForReply(XPTransaction*) { return nullptr; }
void XPEndPoint::TranslateHeaderName(std::string&) {}
bool XPEndPoint::LockProcessing(int) { return true; }
void XPEndPoint::UnlockProcessing() {}
void XPEndPoint::SendHeldOutput() {}
XPMessage* XPEndPoint::CreateMessage(XPTransaction* transaction) { return new XPMessage(this, transaction); }
void XPEndPoint::OnTransactionRemoved(XPTransaction*) {}
void XPEndPoint::SetUsername(const char* text) { username = cut(text); }
int XPEndPoint::UpdateLocalPort()
{
    Log(this, "Updating Local Port");
    return 4;
}
void XPEndPoint::OnUploadDone(const char*, int) {}

void XPEndPoint::ServerHeader(std::string& out) const { out = "User-Agent: " + serverVersion; }

// The log lines show the inputs except the password and akaOp, which are passed on but not
// written.
bool XPEndPoint::GenerateDigest(const char* body, const char* challenge, const char* uri, const char* username,
                                const char* password, const char* method, int nonceCount, bool quoteQopAndNc,
                                std::string& out, const char* akaOp, const char* cnonce)
{
    Log(this, "GenerateDigest body:%s header:%s", body ? body : "", challenge ? challenge : "");
    Log(this, "GenerateDigest uri:%s user:%s method:%s nc:%d quote:%d cnonce:%s", uri ? uri : "",
        username ? username : "", method ? method : "", nonceCount, quoteQopAndNc ? 1 : 0, cnonce ? cnonce : "");
    return buildDigestAuthorization(body, challenge, uri, username, password, method, nonceCount, quoteQopAndNc, out,
                                    akaOp, cnonce);
}

// ---- address translation -------------------------------------------------------------------

void XPEndPoint::TranslateAddress(std::string& address, int& port)
{
    Log(this, "Attempting to translate %s:%d", address.c_str(), port);
    const std::string key = address + ":" + std::to_string(port);
    bool cached = false, found = false;
    {
        std::lock_guard<std::mutex> hold(natLock);
        cached = !natCache.empty();
        const auto it = natIndex.find(key);
        if (it != natIndex.end()) {
            // A hit moves the entry to the front, which keeps the list in order of last use.
            // Splicing within a std::list leaves its iterators valid, so natIndex needs no update.
            natCache.splice(natCache.begin(), natCache, it->second);
            address = it->second->address;
            port = it->second->port;
            found = true;
        }
    }
    if (found) {
        Log(this, "Found in NAT cache");
        Log(this, "Translated as %s:%d", address.c_str(), port);
        return;
    }
    if (cached)
        Log(this, "Not found in NAT cache");
    // The translation runs without natLock, so a slow STUN exchange does not hold up other
    // threads' cache lookups. The price is that two threads may translate the same key at once,
    // which the check below settles.
    if (iceSupport && stunStack) {
        std::string mapped = address;
        int mappedPort = port;
        if (stunStack->TranslateAddress(mapped, mappedPort, nullptr, 0)) {
            address = cut(mapped.c_str());
            port = mappedPort;
        }
    } else {
        TranslateLocalAddress(address, port);
    }
    {
        // A translation made meanwhile by another thread stays: the first one made is kept.
        std::lock_guard<std::mutex> hold(natLock);
        if (!natIndex.count(key)) {
            natCache.push_front(natEntry{key, address, port});
            natIndex.emplace(key, natCache.begin());
            if (natCache.size() > XP_NAT_CACHE_MAX) {
                // The back is the entry unused for longest. Its index entry goes first because its
                // key is read from the list node that pop_back destroys.
                natIndex.erase(natCache.back().key);
                natCache.pop_back();
            }
        }
    }
    Log(this, "Translated as %s:%d", address.c_str(), port);
}

size_t XPEndPoint::CountCachedTranslations() const
{
    std::lock_guard<std::mutex> hold(natLock);
    return natCache.size();
}

// ---- framing -------------------------------------------------------------------------------

void XPEndPoint::OnReceive()
{
    // Whatever did not arrive over UDP is treated as a stream, whose messages may be split or
    // joined across reads.
    ReceiveChunk(GetDataBytes(), GetDataLength(), GetLastSourceAddress(), GetLastSourcePort(),
                 GetReadyTransport() != TRANSPORT_UDP);
}

size_t XPEndPoint::GetPendingText() const
{
    size_t n = 0;
    for (const auto& p : pending)
        n += p.text.size();
    return n;
}

// A datagram is framed from a buffer of its own, while a stream's text is collected per source
// address and port until whole messages can be cut from it.
void XPEndPoint::ReceiveChunk(const void* data, size_t length, const std::string& address, int port, bool stream)
{
    const char* text = static_cast<const char*>(data);
    if (!text || length == 0)
        return;
    // A chunk ended by NUL is a C text: its length is that of the text.
    if (text[length - 1] == '\0')
        length = strnlen(text, length);
    // Runs after the trim above, so "abc" with a final NUL is taken as 3 characters, while a chunk
    // with a NUL inside and none at its end is refused whole.
    if (std::memchr(text, 0, length)) {
        Log(this, "Buffer has '0' characters, cancelling");
        return;
    }
    if (!stream) {
        // A datagram is framed alone: what it leaves incomplete is dropped.
        std::string buffer(text, length);
        if (FrameText(buffer, address, port, false) && !buffer.empty())
            Log(this, "Incomplete message in datagram from %s:%d, %zu characters dropped", address.c_str(), port,
                buffer.size());
        return;
    }
    const std::string key = address + "/" + std::to_string(port);
    auto it = std::find_if(pending.begin(), pending.end(), [&](const pendingSource& p) { return p.key == key; });
    if (it == pending.end()) {
        // Limits how many sources can hold partial text. Entries are not moved when more text
        // arrives, so the front is the source whose partial text began first.
        if (pending.size() >= XP_MAX_PENDING_SOURCES) {
            Log(this, "Too many sources with partial text, dropping the oldest (%s)", pending.front().key.c_str());
            pending.pop_front();
        }
        pending.push_back(pendingSource{key, std::string()});
        it = std::prev(pending.end());
    }
    it->text.append(text, length);
    // The entry's own text is the working buffer, so nothing called while framing may add to or
    // remove from pending.
    if (!FrameText(it->text, address, port, true))
        it->text.clear();
    // An entry exists only while it holds an incomplete message.
    if (it->text.empty())
        pending.erase(it);
}

// Cuts as many whole messages as the buffer holds, passes each to OnFramedMessage and leaves the
// incomplete rest in place. False means that the message boundary was lost and the buffer was
// emptied; messages cut before that point have already been passed on.
bool XPEndPoint::FrameText(std::string& buffer, const std::string& address, int port, bool stream)
{
    size_t start = 0;
    bool keep = true;
    for (;;) {
        // A view into the buffer, which therefore must not change inside the loop. Each round
        // starts at the first character not yet consumed, and an incomplete message is scanned
        // again from its start when more text comes.
        const std::string_view text = std::string_view(buffer).substr(start);
        if (text.empty())
            break;
        int64_t length = -1;
        bool lengthBad = false;
        bool sawLine = false;
        bool ended = false;      // headers ended at a real empty line
        bool endedAtEnd = false; // the text ended at a line break (datagram rule)
        size_t bodyStart = 0;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t i = pos;
            while (i < text.size() && text[i] != '\r' && text[i] != '\n')
                ++i;
            if (i >= text.size())
                break; // the text ends inside a line
            const std::string_view line = text.substr(pos, i - pos);
            size_t after = i + 1;
            // Two different break characters in a row count as one line break, two equal ones as
            // two. A line feed cut off from its carriage return by a chunk's end then looks like
            // an empty line before the next message, and those are skipped.
            if (after < text.size() && (text[after] == '\r' || text[after] == '\n') && text[after] != text[i])
                ++after;
            pos = after;
            if (line.empty()) {
                // An empty line ends the headers only after a line with text; before that it is a
                // keep-alive or a leftover line break.
                if (sawLine) {
                    ended = true;
                    bodyStart = pos;
                    break;
                }
                continue;
            }
            sawLine = true;
            std::string_view value;
            bool lengthLine = false;
            if (xpStartsNoCase(line, "Content-Length:")) {
                value = line.substr(15);
                lengthLine = true;
            } else if (xpStartsNoCase(line, "l:")) {
                value = line.substr(2);
                lengthLine = true;
            } else if (xpStartsNoCase(line, "Byte-Range:")) {
                std::string_view range = line.substr(11);
                range = range.substr(0, range.find('/'));
                const size_t dash = range.find('-');
                if (dash != std::string_view::npos) {
                    int32_t from = 0, to = 0;
                    // The body length comes from the range: "1-25/25" gives 25 - 1 + 1 = 25. The
                    // sum is done in 64 bits so that large ends cannot overflow. A value without
                    // '-' sets no length, and a later length line replaces this one.
                    if (xpReadLength(range.substr(0, dash), from) && xpReadLength(range.substr(dash + 1), to))
                        length = int64_t(to) - from + 1;
                    else
                        lengthBad = true;
                }
            }
            if (lengthLine) {
                int32_t v = 0;
                if (xpReadLength(value, v))
                    length = v;
                else
                    lengthBad = true;
            }
        }
        if (!sawLine && pos >= text.size()) {
            // Only line breaks (keep-alives): nothing to frame.
            start = buffer.size();
            break;
        }
        // The text stopped exactly at a line break without an empty line. A datagram has no more
        // to come, so this counts as the end of its headers, provided that no body was announced;
        // a stream keeps waiting.
        if (!ended && pos >= text.size() && sawLine && !stream)
            endedAtEnd = true;
        // Without a usable length the start of the next message cannot be found, so all that is
        // buffered goes. This is judged even before the headers have ended.
        if (lengthBad || length < -1 || length > int64_t(XP_FRAME_MAX)) {
            Log(this, "Unusable body length from %s:%d, %zu characters dropped", address.c_str(), port, text.size());
            keep = false;
            break;
        }
        if (!ended && text.size() >= XP_FRAME_MAX) {
            Log(this, "No end of headers from %s:%d within %zu characters, dropped", address.c_str(), port,
                XP_FRAME_MAX);
            keep = false;
            break;
        }
        size_t messageEnd;
        if (ended) {
            const size_t body = length > 0 ? size_t(length) : 0;
            // With headers of 200 characters and a length of 50, a text of 230 has only 30 of the
            // body and waits; at 250 messageEnd is 250. Characters beyond that belong to the next
            // message.
            if (text.size() - bodyStart < body)
                break; // waits for the rest of the body
            messageEnd = bodyStart + body;
        } else if (endedAtEnd && length <= 0) {
            messageEnd = text.size();
        } else {
            break; // waits for the end of the headers
        }
        // Here the end is known, so only this message is skipped and framing goes on behind it.
        // Headers and body may each keep within the limit and still exceed it together.
        if (messageEnd > XP_FRAME_MAX) {
            Log(this, "Message from %s:%d longer than %zu characters, dropped", address.c_str(), port, XP_FRAME_MAX);
        } else {
            std::string message(text.substr(0, messageEnd));
            OnFramedMessage(message, address, port);
        }
        start += messageEnd;
    }
    if (!keep) {
        buffer.clear();
        return false;
    }
    buffer.erase(0, start);
    return true;
}

// Carriage returns are removed throughout, in the body too, so that the parser sees lines ended by
// '\n' alone. The new transaction is deleted here on each refusal; once inserted, it belongs to
// the queue and must not be touched.
void XPEndPoint::OnFramedMessage(std::string& message, const std::string& address, int port)
{
    message.erase(std::remove(message.begin(), message.end(), '\r'), message.end());
    if (GetDebugLevel() >= 1 || GetLogTarget())
        WriteLogForced("XP Msg Received [" + address + ":" + std::to_string(port) + "]:\n" + message);
    auto* transaction = new XPTransaction(this, address.c_str(), port, false, nullptr, nullptr);
    if (!transaction->Parse(message)) {
        Log(this, "XPTransaction illegal number of lines");
        delete transaction;
        return;
    }
    if (const int dropped = transaction->GetDroppedLines())
        Log(this, "Message from %s:%d: %d line(s) without a header name left out", address.c_str(), port, dropped);
    if (!AcceptReceived(transaction)) {
        delete transaction;
        return;
    }
    // Flag and counter are set before the insertion, since the queue's thread may take the
    // transaction at once and count it down again.
    transaction->SetCountedWaiting(true);
    waitingReceived.fetch_add(1, std::memory_order_relaxed);
    queue->Insert(XPQ_PROCESS, reinterpret_cast<uintptr_t>(transaction), false);
    Log(this, "XPTransaction Queued");
    // Taken as it arrives, not at the queue's next tick: its answers are ready for the next
    // sending pass.
    queue->Wake();
}

// ---- transaction table ---------------------------------------------------------------------

bool XPEndPoint::tableHeldHere() const { return tableLock.IsHeld() && tableLock.GetOwner() == uint32_t(gettid()); }

// A sendings value of -1 leaves the transaction's own count as it is. One that AcceptOutgoing
// refuses is neither stored nor deleted here.
void XPEndPoint::InsertTransaction(XPTransaction* transaction, int sendings)
{
    if (!transaction) {
        Log(this, "Cannot insert transaction, it is NULL");
        return;
    }
    if (sendings != -1)
        transaction->SetSendingsLeft(sendings);
    if (!AcceptOutgoing(transaction))
        return;
    // On the receive path and in the sent hooks this thread holds the table already: the
    // transaction goes in now, for the next timer tick, instead of waiting a queue tick first.
    if (tableHeldHere()) {
        AppendTransaction(transaction);
        Log(this, "XPTransaction Inserted");
        return;
    }
    queue->Insert(XPQ_STORE, reinterpret_cast<uintptr_t>(transaction), false);
    // Stored by the queue's thread now, not at its next tick: a command's request leaves at the
    // next sending pass.
    queue->Wake();
}

// On false the transaction still belongs to the queue entry.
bool XPEndPoint::StoreTransaction(XPTransaction* transaction)
{
    LockHold hold(tableLock, 200);
    if (!hold.ok())
        return false;
    AppendTransaction(transaction);
    return true;
}

// Puts a transaction at the end of the table, whether it is new or already in it. The caller holds
// the table lock, and from here on the table owns the transaction.
void XPEndPoint::AppendTransaction(XPTransaction* transaction)
{
    if (HoldsTransaction(transaction)) {
        // Moved to the end: out of the table and its index first.
        unfileTransaction(transaction);
        if (const auto at = armed.find(transaction->appendedAs); at != armed.end() && at->second == transaction)
            armed.erase(at);
        // The table pointer must leave this node before Unlink, because the insertion below looks
        // for the list's end from it. It becomes null when the node was the only one.
        if (transaction == table)
            table = static_cast<XPTransaction*>(transaction->GetPrev() ? transaction->GetPrev() : transaction->GetNext());
        if (transaction == tableFirst)
            tableFirst = static_cast<XPTransaction*>(transaction->GetNext());
    }
    transaction->Unlink();
    transaction->InsertAfter(table ? table->GetLast() : nullptr);
    table = transaction;
    if (!tableFirst)
        tableFirst = transaction;
    // A fresh number on each append keeps the armed map in table order and makes older unsent
    // entries void: one listed as 4 and appended again as 9 no longer matches its entry for 4.
    transaction->appendedAs = ++appends;
    if (transaction->IsOutgoing() && transaction->sendingsMade == 0)
        unsent.push_back(unsentEntry{transaction, transaction->appendedAs});
    // Filing comes before arm, which accepts only transactions that the table holds.
    fileTransaction(transaction);
    arm(transaction);
}

void XPEndPoint::fileTransaction(XPTransaction* t)
{
    members.insert(t);
    std::string key;
    t->filed = xpCallIdKey(t, key);
    if (t->filed) {
        byCallId[key].push_back(t);
        // The key is kept with the transaction so that it can be found in the index later, even if
        // its Call-ID line has changed since.
        t->filedKey = std::move(key);
    } else {
        t->filedKey.clear();
    }
}

void XPEndPoint::unfileTransaction(XPTransaction* t)
{
    members.erase(t);
    if (!t->filed)
        return;
    t->filed = false;
    const auto it = byCallId.find(t->filedKey);
    if (it == byCallId.end())
        return;
    // Lists that become empty are erased, as TableIndexInStep compares the index for equality and
    // would count an empty one as a difference.
    std::erase(it->second, t);
    if (it->second.empty())
        byCallId.erase(it);
}

// Takes the transaction out of the indexes and the list and deletes it. OnTransactionRemoved has
// to be called before, while it is still whole. An entry left in unsent does no harm, since its
// readers ask for membership first.
void XPEndPoint::dropTransaction(XPTransaction* t)
{
    unfileTransaction(t);
    if (const auto at = armed.find(t->appendedAs); at != armed.end() && at->second == t)
        armed.erase(at);
    if (t == table)
        table = static_cast<XPTransaction*>(t->GetNext() ? t->GetNext() : t->GetPrev());
    if (t == tableFirst)
        tableFirst = static_cast<XPTransaction*>(t->GetNext());
    t->Unlink();
    delete t;
}

// Compares without case by lower-casing the key. The result points into the index and holds only
// until a transaction is appended, dropped or reindexed; a caller that runs hooks while walking it
// needs a copy. Null means that none is filed.
const std::vector<XPTransaction*>* XPEndPoint::TransactionsWithCallId(std::string_view callId) const
{
    std::string key(callId);
    for (char& c : key)
        c = xpLower(c);
    const auto it = byCallId.find(key);
    return it == byCallId.end() ? nullptr : &it->second;
}

// To be called after the Call-ID of a stored transaction changed, as the index does not notice
// that itself. Transactions outside the table are ignored.
void XPEndPoint::ReindexTransaction(XPTransaction* t)
{
    LockHold hold(tableLock);
    if (!t || !HoldsTransaction(t))
        return;
    std::string key;
    const bool has = xpCallIdKey(t, key);
    if (has == t->filed && key == t->filedKey)
        return;
    unfileTransaction(t);
    // unfileTransaction also ended the membership, but the transaction has not left the table.
    members.insert(t);
    t->filed = has;
    t->filedKey = key;
    if (!has)
        return;
    // The list of the new Call-ID keeps table order: it is made again from the table.
    std::vector<XPTransaction*>& list = byCallId[key];
    list.clear();
    // With A, B and C in the table and B and C under this key, adding A at the end would give B,
    // C, A; the walk gives A, B, C.
    for (BasicObject* o = tableHead(); o; o = o->GetNext()) {
        auto* c = static_cast<XPTransaction*>(o);
        if (c->filed && c->filedKey == key)
            list.push_back(c);
    }
}

// A consistency check: it builds the index again from the table and compares. The count also
// reveals members that are no longer linked in the table.
bool XPEndPoint::TableIndexInStep()
{
    LockHold hold(tableLock);
    size_t count = 0;
    std::unordered_map<std::string, std::vector<XPTransaction*>> expected;
    for (BasicObject* o = tableHead(); o; o = o->GetNext()) {
        auto* t = static_cast<XPTransaction*>(o);
        ++count;
        std::string key;
        const bool has = xpCallIdKey(t, key);
        if (!members.count(t) || has != t->filed || (has && key != t->filedKey))
            return false;
        if (has)
            expected[key].push_back(t);
    }
    return count == members.size() && expected == byCallId;
}

// Takes a received transaction over: by the time it returns true, the transaction is either in the
// table or deleted. On false it is unchanged and can be offered again.
bool XPEndPoint::ProcessTransaction(XPTransaction* t)
{
    LockHold hold(tableLock, 200);
    if (!hold.ok())
        return false;
    // Taken: what waits now is what came after it.
    if (t->IsCountedWaiting()) {
        t->SetCountedWaiting(false);
        waitingReceived.fetch_sub(1, std::memory_order_relaxed);
    }
    if (const char* method = t->GetMethod()) {
        Log(this, "Request %s %s %s", method, t->GetRequestUri(), t->GetVersion());
        XPTransaction* duplicate = FindDuplicateRequest(t);
        // Taken while the table lock is held; code that takes the two in the opposite order could
        // deadlock with this.
        LockProcessing(-1);
        if (OnRepeatedRequest(t, duplicate)) {
            Log(this, "Request already received");
            // The request joins the table only after its dispatch, so table searches made by the
            // hooks do not meet it. An answer that a hook inserts goes in at once and therefore
            // stands before its request.
            delete t;
        } else if (OnRequestReceived(t)) {
            AppendTransaction(t);
        } else {
            delete t;
        }
        UnlockProcessing();
        return true;
    }
    Log(this, "Reply %d %s", t->GetReplyCode(), t->GetVersion() ? t->GetVersion() : "");
    XPTransaction* duplicate = FindDuplicateReply(t);
    XPTransaction* request = FindRequestForReply(t);
    if (duplicate) {
        Log(this, "Reply already received");
        LockProcessing(-1);
        if (!OnStrayReply(t))
            if (XPTransaction* ack = FindAckForReply(duplicate))
                ack->SetSendingsLeft(1);
        UnlockProcessing();
        delete t;
        return true;
    }
    LockProcessing(-1);
    if (!request) {
        if (!OnStrayReply(t))
            Log(this, "No associated request for this reply");
        delete t;
    } else if (OnReplyReceived(t, request)) {
        // The request has its answer: -1 ends both its repeats and its time-out.
        request->SetSendingsLeft(-1);
        AppendTransaction(t);
    } else {
        delete t;
    }
    UnlockProcessing();
    return true;
}

// Copies the texts because the record is used later by the queue's thread, when the caller's may
// be gone. Whoever carries it out deletes it, or XPQueue's destructor if it never ran.
XPRemovalRecord* XPEndPoint::MakeRecord(const char* name1, const char* compact1, const char* value1,
                                        const char* name2, const char* compact2, const char* value2,
                                        const char* argument)
{
    auto* r = new XPRemovalRecord;
    r->name1 = cut(name1);
    r->compact1 = cut(compact1);
    r->value1 = cut(value1);
    r->name2 = cut(name2);
    r->compact2 = cut(compact2);
    r->value2 = cut(value2);
    r->argument = cut(argument);
    return r;
}

void XPEndPoint::RemoveTransactions(const char* name1, const char* compact1, const char* value1, const char* name2,
                                    const char* compact2, const char* value2, bool partial, const char* argument)
{
    queue->Insert(partial ? XPQ_REMOVE_PARTIAL : XPQ_REMOVE_EXACT,
                  reinterpret_cast<uintptr_t>(MakeRecord(name1, compact1, value1, name2, compact2, value2, argument)),
                  false);
    // Removed at once too: no sending pass repeats what is to go.
    queue->Wake();
}

void XPEndPoint::ClearTransactionTtl(const char* name1, const char* compact1, const char* value1, const char* name2,
                                     const char* compact2, const char* value2, const char* argument)
{
    XPRemovalRecord* record = MakeRecord(name1, compact1, value1, name2, compact2, value2, argument);
    // A thread that holds the table puts answers into it at once (InsertTransaction): its
    // clearing is done at once too, so that it meets what was there before it, not an answer
    // made after it.
    if (tableHeldHere()) {
        ClearMatchingTtl(*record);
        delete record;
        return;
    }
    queue->Insert(XPQ_CLEAR_TTL, reinterpret_cast<uintptr_t>(record), false);
    queue->Wake();
}

namespace {

bool related(const char* have, const std::string& wanted, bool partial)
{
    if (!partial)
        return xpEqualNoCase(have, wanted);
    // Either text may contain the other, so "abc" and "abc@host" match in both directions.
    return xpFindNoCase(have, wanted) != std::string_view::npos ||
           xpFindNoCase(wanted, have) != std::string_view::npos;
}

// h1 matches value 1, and h2 (when the transaction has it) matches value 2.
bool recordMatches(XPTransaction* t, const XPRemovalRecord& r, bool partial, const char** h2out)
{
    // An empty compact name is replaced by the full one, so the lookup gets two usable names.
    const char* h1 = t->GetHeaderOrCompact(r.name1, r.compact1.empty() ? r.name1 : r.compact1, 1);
    const char* h2 = r.name2.empty() ? nullptr
                                     : t->GetHeaderOrCompact(r.name2, r.compact2.empty() ? r.name2 : r.compact2, 1);
    *h2out = h2;
    if (!h1 || !related(h1, r.value1, partial))
        return false;
    return !h2 || related(h2, r.value2, partial);
}

} // namespace

// Removes what matches the record and passes its own remove filter, if it has one. The candidates
// are copied because hooks and dropTransaction change the index and the list during the loop.
bool XPEndPoint::RemoveMatchingTransactions(const XPRemovalRecord& r, bool partial)
{
    LockHold hold(tableLock, 200);
    if (!hold.ok())
        return false;
    // Only the transactions filed under an exact Call-ID can match it; other removals look at all.
    std::vector<XPTransaction*> candidates;
    if (!partial && xpNamesCallId(r.name1.c_str(), r.compact1.c_str())) {
        if (const std::vector<XPTransaction*>* filed = TransactionsWithCallId(r.value1))
            candidates = *filed;
    } else {
        candidates.reserve(members.size());
        for (BasicObject* o = tableHead(); o; o = o->GetNext())
            candidates.push_back(static_cast<XPTransaction*>(o));
    }
    int counter = 0;
    for (XPTransaction* t : candidates) {
        // A hook may have removed it meanwhile.
        if (!HoldsTransaction(t))
            continue;
        const bool passes = !t->GetRemoveFilter() || t->GetRemoveFilter()(t, r.argument.c_str());
        const char* h2 = nullptr;
        if (passes && recordMatches(t, r, partial, &h2)) {
            // One of ours that was never sent stays until it has gone (its sending is still due)
            // and its sendings and time-out are over; then the timer removes it.
            if (t->IsOutgoing() && t->GetSendingsMade() == 0 && t->GetSendingsLeft() > 0) {
                // It is still armed, since sendings are left. With one left, a tick sends it, a
                // later tick runs its time-out and sets -1, and checkArmed then removes it.
                t->removeWhenDone = true;
                continue;
            }
            std::string line = "Transaction " + std::to_string(counter) + " for " + r.name1 + ":" + r.value1;
            if (h2)
                line += "/" + r.name2 + ":" + r.value2;
            line += " removed";
            WriteLog(line);
            ++counter;
            // The hook runs first because it may still need the transaction's lines; the next call
            // deletes it.
            OnTransactionRemoved(t);
            dropTransaction(t);
        }
    }
    return true;
}

// Stops repeats and time-outs of the matching transactions but leaves them in the table, where
// duplicates can still be matched. Walking the index list directly works because setting the count
// changes neither index nor table.
bool XPEndPoint::ClearMatchingTtl(const XPRemovalRecord& r)
{
    LockHold hold(tableLock, 200);
    if (!hold.ok())
        return false;
    int counter = 0;
    auto clear = [&](XPTransaction* t) {
        const char* h2 = nullptr;
        if (recordMatches(t, r, false, &h2)) {
            Log(this, "Transaction %d for %s:%s TTL cleared", counter, r.name1.c_str(), r.value1.c_str());
            t->SetSendingsLeft(-1);
            ++counter;
        }
    };
    if (xpNamesCallId(r.name1.c_str(), r.compact1.c_str())) {
        if (const std::vector<XPTransaction*>* filed = TransactionsWithCallId(r.value1))
            for (XPTransaction* t : *filed)
                clear(t);
        return true;
    }
    for (BasicObject* o = tableHead(); o; o = o->GetNext())
        clear(static_cast<XPTransaction*>(o));
    return true;
}

// ---- retransmission and sending ------------------------------------------------------------

void XPTransaction::SetSendingsLeft(int n)
{
    // Above 0 sendings are due, 0 means that the time-out is due, and -1 that nothing is left to
    // do. The armed map is touched only by a thread that holds the table; a transaction not yet
    // stored is armed when it is appended.
    sendingsLeft = n;
    if (n >= 0 && endpoint && endpoint->tableHeldHere())
        endpoint->arm(this);
}

// Stores a point on the endpoint's clock and not a duration, so it counts from this call and not
// from the time the transaction is stored.
void XPTransaction::DelayNextSending(int ms) { nextSending = (endpoint ? endpoint->GetClock() : 0) + uint32_t(ms); }

// One timer step. With 2 sendings left, nextSending 1000 and interval 500, it sends at clock 1001
// and sets 1501, sends again at the first tick past 1501, and times out on the tick after that.
void XPTransaction::CheckRetransmission()
{
    if (!outgoing || !endpoint)
        return;
    const uint32_t clock = endpoint->GetClock();
    if (sendingsLeft > 0 && clock > nextSending) {
        const int n = sendingsMade++;
        endpoint->OnRetransmit(this, n);
        // The interval is read after the hook, so OnRetransmit can change the spacing of the
        // repeats.
        nextSending = clock + uint32_t(interval);
        SendUnlessSuppressed();
        --sendingsLeft;
    } else if (sendingsLeft == 0) {
        endpoint->OnTransactionTimeout(this);
        // Set after the hook, so a count that the hook gave this transaction does not last.
        sendingsLeft = -1;
    }
}

// Makes only the first sending, ahead of the timer's step; the repeats are left to
// CheckRetransmission, which goes on from the count and time set here.
bool XPTransaction::SendIfNeverSent()
{
    if (!outgoing || !endpoint || sendingsMade != 0 || sendingsLeft <= 0)
        return false;
    const uint32_t clock = endpoint->GetClock();
    // A sending planned for later (a registration refresh) keeps its time.
    if (int32_t(nextSending - clock) > 0)
        return false;
    endpoint->OnRetransmit(this, sendingsMade++);
    nextSending = clock + uint32_t(interval);
    SendUnlessSuppressed();
    --sendingsLeft;
    return true;
}

// The callers count the sending and move its time even when nothing leaves here, so a suppressed
// transaction still reaches its time-out.
void XPTransaction::SendUnlessSuppressed()
{
    if (!GetLines().empty() && !IsSuppressed())
        Send();
}

void XPTransaction::Send()
{
    if (!endpoint)
        return;
    // The hook comes before the message is built, so that changes it makes to the transaction get
    // into the text sent.
    endpoint->BeforeSend(this);
    XPMessage* message = BuildMessage();
    if (endpoint->GetSharedTimer()) {
        // On the shared timer the message is sent within this call, so the sent hook and the
        // deletion follow here. In the other case SendData takes the message over, and it is not
        // touched again.
        endpoint->SendData(message, true);
        endpoint->OnPacketSent(message, false);
        delete message;
    } else {
        endpoint->SendData(message, false);
    }
}

} // namespace vq
