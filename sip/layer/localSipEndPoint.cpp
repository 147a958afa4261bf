#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/localSipConnection.h"

#include "net/udp.h"
#include "sip/layer/sip.h"
#include "sip/stack/XPMessage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace vq {

namespace {

// How long a command waits for the transaction table. The endpoint's own threads give up after
// 200 ms and retry at their next tick; a command has no next tick, and on a loaded machine the
// queue can hold the table longer than that, so a command waits longer before it answers false.
constexpr int commandTableWaitMs = 5000;

// Held messages count from the upper half of the range; dialogs count from 1.
std::atomic<uint32_t> lastHeldHandle{0x80000000u};

std::string handleText(uint32_t handle, bool lower)
{
    char text[16];
    std::snprintf(text, sizeof text, lower ? "%08x" : "%08X", handle);
    return text;
}

// Wire text in an event line: control characters become ".".
std::string printable(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '.';
    return out;
}

// The agent's name for a header or SDP text: one line, control characters as "_".
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    return text;
}

} // namespace

localSipEndPoint::localSipEndPoint(sip* owner)
    : SipEndPoint(oneLine(owner->getServerName(true)).c_str(), 5060, 2, -1), layer(owner)
{
    const std::string server = oneLine(owner->getServerName(false)) + " v" + oneLine(owner->getServerVersion());
    SetServerVersion(server.c_str());
    SetSessionName(oneLine(owner->getServerName(true)).c_str());
    SetRingingAnswer(owner->getAnswerWithRinging());
    SetNumericCallId(false);
    SetLoopbackDetection(false);
    SetNoCommunications(true);
    SetNoPacketThread(true);
}

SipConnection* localSipEndPoint::CreateConnection(const char* callId, SipConnection* neighbour)
{
    return new localSipConnection(this, callId, neighbour);
}

localSipEndPoint::~localSipEndPoint()
{
    // What the base classes log while they tear down no longer reaches this class's routing to
    // the layer's log: it is dropped rather than written to the process's standard output.
    SetLogFile(nullptr);
    // The threads that run the hooks end before the lists go.
    Stop();
    if (XPQueue* q = GetQueue())
        q->Stop();
    StopTimer();
    std::vector<heldMessage> gone;
    {
        std::lock_guard g(listLock);
        gone.swap(held);
        replacements.clear();
        queuedBy.clear();
    }
    for (const heldMessage& h : gone)
        if (h.owned)
            delete h.transaction;
}

void localSipEndPoint::DetachLayer()
{
    layer.store(nullptr);
    SetSendCallback(nullptr, nullptr);
}

void localSipEndPoint::WriteLogLine(const std::string& line)
{
    if (sip* l = layer.load())
        l->log(7, "%s", line.c_str());
}

bool localSipEndPoint::KeepsLogLines() const
{
    const sip* l = layer.load();
    return l && l->logs(7);
}

uint32_t localSipEndPoint::dialogHandleOf(XPTransaction* t)
{
    if (SipConnection* d = DialogOf(t))
        return d->GetHandle();
    std::lock_guard g(listLock);
    const auto it = queuedBy.find(t);
    return it == queuedBy.end() ? 0 : it->second;
}

void localSipEndPoint::raiseMessageEvent(const char* word, uint32_t dialog, const std::string& detail)
{
    sip* l = layer.load();
    if (!l)
        return;
    const std::string handle = handleText(dialog, false);
    const std::string text = std::string(word) + " " + handle + " (" + detail + ")\n";
    l->event("%s", text.c_str());
    l->peerEvent(handle, "%s", text.c_str());
}

void localSipEndPoint::BeforeSend(XPTransaction* t)
{
    sip* l = layer.load();
    if (!t || !l)
        return;
    const uint32_t dialog = dialogHandleOf(t);
    if (const char* method = t->GetMethod())
        raiseMessageEvent("sip_request", dialog, "> " + printable(method));
    else
        raiseMessageEvent("sip_reply", dialog,
                          std::to_string(t->GetReplyCode()) + ",> " + printable(t->GetReasonPhrase()));

    // Rewritten once, at the first sending: retransmissions carry the same text.
    if (!dialog || t->IsMarked())
        return;
    t->SetMarked(true);
    std::vector<MessageReplacement> rules = GetReplacements();
    std::vector<std::string> refused;
    applyReplacements(t, rules, handleText(dialog, false), &refused);
    ReindexTransaction(t);
    for (const std::string& why : refused)
        l->log(7, "%s: replacement not applied: %s would not fit", "localSipEndPoint::BeforeSend", why.c_str());
}

bool localSipEndPoint::AcceptOutgoing(XPTransaction* t)
{
    if (!t)
        return true;
    if (SipConnection* d = DialogOf(t)) {
        std::lock_guard g(listLock);
        queuedBy[t] = d->GetHandle();
    }
    sip* l = layer.load();
    if (l && l->getMessageMode()) {
        t->SetSuppressed(true);
        l->setLastHeldOutgoing(hold(t, false));
    }
    return true;
}

void localSipEndPoint::TranslateLocalAddress(std::string& address, int& port)
{
    if (sip* l = layer.load())
        l->getPublicAddress(address, port);
}

void localSipEndPoint::OnFramedMessage(std::string& text, const std::string& address, int port)
{
    sip* l = layer.load();
    if (!l || !l->getMessageMode()) {
        SipEndPoint::OnFramedMessage(text, address, port);
        return;
    }
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    auto* t = new XPTransaction(this, address.c_str(), port, false, nullptr, nullptr);
    if (!t->Parse(text)) {
        delete t;
        return;
    }
    if (const int dropped = t->GetDroppedLines())
        l->log(3, "%s: message from %s:%d: %d line(s) without a header name left out",
               "localSipEndPoint::OnFramedMessage", address.c_str(), port, dropped);
    // The receive path holds the layer lock, which a dialog's sending takes under the processing
    // lock: the processing lock is only tried here, and a dialog not found in time is reported as
    // none.
    uint32_t dialogHandle = 0;
    if (LockProcessing(200)) {
        if (SipConnection* d = GetSipConnection(t))
            dialogHandle = d->GetHandle();
        UnlockProcessing();
    } else {
        l->log(7, "%s: dialog of a held message not looked up", "localSipEndPoint::OnFramedMessage");
    }
    const uint32_t h = hold(t, true);
    l->event("sip_message %s %s\n", handleText(h, true).c_str(), handleText(dialogHandle, true).c_str());
}

bool localSipEndPoint::OnRequestReceived(XPTransaction* request)
{
    if (request)
        raiseMessageEvent("sip_request", 0, "< " + printable(request->GetMethod()));
    return SipEndPoint::OnRequestReceived(request);
}

bool localSipEndPoint::OnReplyReceived(XPTransaction* reply, XPTransaction* request)
{
    if (reply)
        raiseMessageEvent("sip_reply", 0,
                          std::to_string(reply->GetReplyCode()) + ",< " + printable(reply->GetReasonPhrase()));
    return SipEndPoint::OnReplyReceived(reply, request);
}

void localSipEndPoint::OnTransactionRemoved(XPTransaction* t)
{
    SipEndPoint::OnTransactionRemoved(t);
    std::lock_guard g(listLock);
    queuedBy.erase(t);
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](const heldMessage& h) { return !h.owned && h.transaction == t; }),
               held.end());
}

int localSipEndPoint::UpdateLocalPort()
{
    if (sip* l = layer.load())
        for (protocol* media : l->getAttachedRtp()) {
            if (!media)
                continue;
            if (auto* u = dynamic_cast<udp*>(media->findLower("udp")))
                return u->getPortSkip();
            break;
        }
    return SipEndPoint::UpdateLocalPort();
}

void localSipEndPoint::OnAnchorMedia(MediaDescription* dialogMedia, MediaDescription* endpointMedia)
{
    if (sip* l = layer.load())
        l->addAnchoredMedia(dialogMedia, endpointMedia);
}

// ---- replacements ---------------------------------------------------------------------------

void localSipEndPoint::AddReplacement(const MessageReplacement& r)
{
    std::lock_guard g(listLock);
    replacements.push_back(r);
}

bool localSipEndPoint::RemoveReplacement(const MessageReplacement& r)
{
    std::lock_guard g(listLock);
    auto it = std::find(replacements.begin(), replacements.end(), r);
    if (it == replacements.end())
        return false;
    replacements.erase(it);
    return true;
}

std::vector<MessageReplacement> localSipEndPoint::GetReplacements()
{
    std::lock_guard g(listLock);
    return replacements;
}

// ---- dialogs by handle ----------------------------------------------------------------------

uint32_t localSipEndPoint::ReadHandle(const std::string& text)
{
    uint64_t value = 0;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // A base-16 number may carry the 0x prefix (the controller's session queries do).
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + uint64_t(digit);
        if (value > UINT32_MAX)
            return 0;   // names nothing: no handle is that large
    }
    return uint32_t(value);
}

SipConnection* localSipEndPoint::FindSession(const std::string& handleText)
{
    const uint32_t h = ReadHandle(handleText);
    if (h == 0)
        return nullptr;
    SipConnection* found = nullptr;
    LockProcessing(-1);
    SipConnection* head = GetConnectionList();
    for (BasicObject* o = head ? head->GetFirst() : nullptr; o && !found; o = o->GetNext())
        if (static_cast<SipConnection*>(o)->GetHandle() == h)
            found = static_cast<SipConnection*>(o);
    UnlockProcessing();
    return found;
}

// ---- held messages --------------------------------------------------------------------------

uint32_t localSipEndPoint::hold(XPTransaction* t, bool owned)
{
    uint32_t h = lastHeldHandle.fetch_add(1) + 1;
    if (h <= 0x80000000u)
        h = 0;   // the range is used up: the message is held without a handle (none is given twice)
    std::lock_guard g(listLock);
    held.push_back({h, t, owned});
    return h;
}

bool localSipEndPoint::IsHeld(uint32_t handle)
{
    std::lock_guard g(listLock);
    return handle && std::any_of(held.begin(), held.end(), [&](const heldMessage& h) { return h.handle == handle; });
}

bool localSipEndPoint::HoldsUnsentOf(uint32_t dialogHandle)
{
    std::lock_guard g(listLock);
    return dialogHandle && std::any_of(held.begin(), held.end(), [&](const heldMessage& h) {
               if (h.owned)
                   return false;
               const auto it = queuedBy.find(h.transaction);
               return it != queuedBy.end() && it->second == dialogHandle;
           });
}

std::vector<uint32_t> localSipEndPoint::GetHeldMessages()
{
    std::lock_guard g(listLock);
    std::vector<uint32_t> out;
    for (const heldMessage& h : held)
        out.push_back(h.handle);
    return out;
}

std::string localSipEndPoint::GetHeldText(uint32_t handle)
{
    // An outgoing message is read under the table lock, which keeps it in the table meanwhile.
    LockHold table(GetTableLock(), commandTableWaitMs);
    XPTransaction* t = nullptr;
    {
        std::lock_guard g(listLock);
        for (const heldMessage& h : held)
            if (handle && h.handle == handle)
                t = h.transaction;
    }
    if (!t || !table.ok())
        return std::string();
    std::unique_ptr<XPMessage> m(t->BuildMessage());
    return m->GetHead() + "\r\n" + m->GetBody();
}

bool localSipEndPoint::WithHeld(uint32_t handle, const std::function<void(XPTransaction*)>& action)
{
    LockHold table(GetTableLock(), commandTableWaitMs);
    if (!table.ok() || !handle)
        return false;
    XPTransaction* done = nullptr;
    {
        std::lock_guard g(listLock);
        for (const heldMessage& h : held)
            if (h.handle == handle) {
                action(h.transaction);
                done = h.transaction;
                break;
            }
    }
    if (!done)
        return false;
    // The action may have edited the Call-ID of a transaction in the table (still held: the
    // table lock is).
    ReindexTransaction(done);
    return true;
}

bool localSipEndPoint::InTable(XPTransaction* transaction)
{
    LockHold table(GetTableLock(), commandTableWaitMs);
    if (!table.ok() || !transaction)
        return false;
    return HoldsTransaction(transaction);
}

uint32_t localSipEndPoint::HeldDialog(uint32_t handle)
{
    XPTransaction* t = nullptr;
    LockHold table(GetTableLock(), commandTableWaitMs);
    {
        std::lock_guard g(listLock);
        for (const heldMessage& h : held)
            if (handle && h.handle == handle)
                t = h.transaction;
    }
    return t && table.ok() ? dialogHandleOf(t) : 0;
}

bool localSipEndPoint::PassMessage(uint32_t handle)
{
    XPTransaction* t = nullptr;
    {
        std::lock_guard g(listLock);
        auto it = std::find_if(held.begin(), held.end(),
                               [&](const heldMessage& h) { return handle && h.handle == handle && h.owned; });
        if (it == held.end())
            return false;
        t = it->transaction;
        held.erase(it);
    }
    XPQueue* q = GetQueue();
    if (!q) {
        delete t;
        return false;
    }
    q->Insert(XPQ_PROCESS, reinterpret_cast<uintptr_t>(t), false);
    return true;
}

bool localSipEndPoint::SendHeldMessage(uint32_t handle)
{
    XPMessage* message = nullptr;
    {
        // Only a transaction that is in the table is sent; the table lock keeps it there while
        // its text is built. The output lock is taken after the table lock is released.
        LockHold table(GetTableLock(), commandTableWaitMs);
        if (!table.ok() || !handle)
            return false;
        XPTransaction* t = nullptr;
        {
            std::lock_guard g(listLock);
            for (const heldMessage& h : held)
                if (h.handle == handle && !h.owned)
                    t = h.transaction;
        }
        if (!t)
            return false;
        if (!HoldsTransaction(t))
            return false;
        {
            std::lock_guard g(listLock);
            held.erase(std::remove_if(held.begin(), held.end(),
                                      [&](const heldMessage& h) { return h.handle == handle; }),
                       held.end());
        }
        BeforeSend(t);
        message = t->BuildMessage();
    }
    if (GetSharedTimer()) {
        SendData(message, true);
        OnPacketSent(message, false);
        delete message;
    } else {
        SendData(message, false);
    }
    return true;
}

} // namespace vq
