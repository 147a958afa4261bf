#include "sip/stack/SipEndPoint.h"

#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vq {

namespace {

// The branch counter is process-wide: every Via of the process carries the next value.
std::atomic<uint32_t> branchCounter{0};

std::string lowerTag(const std::string& tag)
{
    std::string out = tag;
    for (char& c : out)
        c = xpLower(c);
    return out;
}

std::string randomHex(size_t octets, bool upper)
{
    uint8_t bytes[32] = {};
    octets = std::min<size_t>(octets, sizeof bytes);
    randomBytes(bytes, octets);
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(2 * octets, '0');
    for (size_t i = 0; i < octets; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

} // namespace

SipEndPoint::SipEndPoint(const char* name, int localPort, int debugLevel, int interfaceIndex)
    : XPEndPoint(name, localPort, debugLevel, interfaceIndex)
{
    SetServerVersion(SIP_SERVER_TEXT);
    SetTarget("", 5060);
    uint32_t seed = 0;
    randomBytes(&seed, sizeof seed);
    callIdCounter.store(seed & 0x3fffffff);
    dialogCounter.store(int(frameworkTime()));
}

SipEndPoint::~SipEndPoint()
{
    // The threads that call the hooks end before the dialogs go.
    if (XPQueue* q = GetQueue())
        q->Stop();
    StopPacketThread();
    StopTimer();
    LockHold hold(connectionLock);
    while (head) {
        SipConnection* d = head;
        Log(this, "Removing Call-ID: %s\n", d->GetCallId().c_str());
        delete d; // moves the head on
    }
}

bool SipEndPoint::Activate()
{
    if (!XPEndPoint::Activate())
        return false;
    uint32_t seed = 0;
    randomBytes(&seed, sizeof seed);
    callIdCounter.store(seed & 0x3fffffff);
    Log(this, "SipEndPoint activated");
    return true;
}

void SipEndPoint::Deactivate()
{
    if (GetTerminateAllCallsWhenDeactivating())
        TerminateAll(false, 10000);
    XPEndPoint::Deactivate();
    Log(this, "SipEndPoint deactivated");
}

TransportData* SipEndPoint::NewData(const void* data, uint32_t length, BasicObject* list)
{
    auto* m = new SipMessage(this, nullptr);
    m->SetData(data, length);
    if (list)
        m->InsertAfter(list);
    return m;
}

void SipEndPoint::OnLocalAddress(const char* address)
{
    advertisedPort.store(GetLocalPort());
    std::string a = address ? address : "";
    a = a.substr(0, a.find('%'));
    SetLocalAddressText(a.c_str());
}

bool SipEndPoint::LockProcessing(int timeoutMs) { return connectionLock.Acquire(timeoutMs); }
void SipEndPoint::UnlockProcessing() { connectionLock.Release(); }

XPMessage* SipEndPoint::CreateMessage(XPTransaction* transaction)
{
    auto* m = new SipMessage(this, transaction);
    if (transaction) {
        SipConnection* d = DialogOf(transaction);
        m->SetConnection(d ? d : GetSipConnection(transaction));
    }
    return m;
}

SipConnection* SipEndPoint::DialogOf(XPTransaction* transaction)
{
    auto* d = transaction ? static_cast<SipConnection*>(transaction->GetContext()) : nullptr;
    if (!d)
        return nullptr;
    LockHold hold(connectionLock);
    return listed.count(d) ? d : nullptr;
}

bool SipEndPoint::IsListed(const SipConnection* dialog)
{
    LockHold hold(connectionLock);
    return listed.count(dialog) != 0;
}

void SipEndPoint::NoteListed(SipConnection* dialog, bool member)
{
    LockHold hold(connectionLock);
    if (member)
        listed.insert(dialog);
    else
        listed.erase(dialog);
    dialog->CountMediaPorts(member);
}

void SipEndPoint::SetUsername(const char* text)
{
    std::string value = text ? text : "";
    if (xpEqualNoCase(value, "sameasauthorizationusername"))
        value = GetAuthorizationUsername();
    value = value.substr(0, value.find('@'));
    XPEndPoint::SetUsername(value.c_str());
}

int SipEndPoint::UpdateLocalPort()
{
    Log(this, "Updating Local Port");
    return 0;
}

void SipEndPoint::OnRetransmit(XPTransaction* transaction, int sending)
{
    if (!transaction || xpEqualNoCase(transaction->GetId(), "Register"))
        return;
    LockHold hold(connectionLock);
    if (SipConnection* d = DialogOf(transaction))
        d->OnRetransmit(sending);
}

void SipEndPoint::StopRetransmissions(XPTransaction* message)
{
    if (!message)
        return;
    const char* callId = message->GetHeaderOrCompact("Call-ID", "i", 1);
    const char* cseq = message->GetHeader("CSeq");
    const char* from = message->GetHeaderOrCompact("From", "f", 1);
    ClearTransactionTtl("Call-ID", "i", callId ? callId : "", "CSeq", nullptr, cseq ? cseq : "", from ? from : "");
}

XPTransaction* SipEndPoint::FindDuplicateReply(XPTransaction* reply)
{
    XPTransaction* table = GetTransactionList();
    if (!table || !reply || reply->GetReplyCode() == 183)
        return nullptr;
    XPTransaction* found = table->FindSameDirection(reply, "Call-ID", "i", "CSeq", nullptr, true, true, nullptr,
                                                    reply->GetReplyCode(), false);
    // Another branch of a forked request answers with a To tag of its own: no repetition.
    if (found && !xpEqualNoCase(sipTagOf(found->GetHeaderOrCompact("To", "t", 1)),
                                sipTagOf(reply->GetHeaderOrCompact("To", "t", 1))))
        return nullptr;
    return found;
}

XPTransaction* SipEndPoint::FindAckForReply(XPTransaction* reply)
{
    XPTransaction* table = GetTransactionList();
    if (!table || !reply)
        return nullptr;
    return table->FindCounterpart(reply, "Call-ID", "i", "CSeq", nullptr, true, false, "ACK", -1, false);
}

XPTransaction* SipEndPoint::FindDuplicateRequest(XPTransaction* request)
{
    XPTransaction* table = GetTransactionList();
    if (!table || !request || !request->GetMethod())
        return nullptr;
    return table->FindSameDirection(request, "Call-ID", "i", "CSeq", nullptr, true, true, request->GetMethod(), -1,
                                    false);
}

XPTransaction* SipEndPoint::FindRequestForReply(XPTransaction* reply)
{
    XPTransaction* table = GetTransactionList();
    std::string method;
    if (!table || !GetCSeqMethod(reply, method))
        return nullptr;
    return table->FindCounterpart(reply, "Call-ID", "i", "CSeq", nullptr, true, false, method.c_str(), -1, false);
}

// ---- dialogs ---------------------------------------------------------------------------------

SipConnection* SipEndPoint::CreateConnection(const char* callId, SipConnection* neighbour)
{
    return new SipConnection(this, callId, neighbour);
}

SipConnection* SipEndPoint::NewConnection(const char* callId)
{
    LockHold hold(connectionLock);
    SipConnection* d = CreateConnection(callId, nullptr);
    if (head)
        d->InsertBefore(head->GetFirst());
    head = d;
    listed.insert(d);
    d->CountMediaPorts(true);
    d->SetRemoteHost(GetTargetHost().c_str());
    d->SetRemotePort(GetTargetPort());
    return d;
}

SipConnection* SipEndPoint::GetSipConnection(XPTransaction* message)
{
    if (!message)
        return nullptr;
    const char* callId = message->GetHeaderOrCompact("Call-ID", "i", 1);
    const char* from = message->GetHeaderOrCompact("From", "f", 1);
    const char* to = message->GetHeaderOrCompact("To", "t", 1);
    Log(this, "Getting Sip Connection %s/%s/%s", callId ? callId : "", from ? from : "", to ? to : "");
    LockHold hold(connectionLock);
    if (!callId || !head || !from)
        return nullptr;
    // A request within a dialog names it by its Call-ID and both tags (RFC 3261 §12.2.2): its From
    // tag is the dialog's remote tag and its To tag the local one. A request without a To tag
    // (a new INVITE, or a CANCEL of one) is known by its From tag alone.
    const bool request = message->GetMethod() != nullptr;
    const std::string requestFromTag = lowerTag(sipTagOf(from)), requestToTag = lowerTag(sipTagOf(to));
    auto fits = [&](SipConnection* d) {
        if (!request)
            return true;
        if (d->GetCallId() != callId)
            return false;
        if (requestToTag.empty())
            return true;
        const std::string ownFrom = lowerTag(sipTagOf(d->GetFrom().c_str()));
        const std::string ownTo = lowerTag(sipTagOf(d->GetTo().c_str()));
        // The dialog's From is the caller's: the peer's for a call it received, ours otherwise.
        return (requestFromTag == ownFrom && (ownTo.empty() || requestToTag == ownTo)) ||
               (requestToTag == ownFrom && (ownTo.empty() || requestFromTag == ownTo));
    };
    // The index gives the dialogs with that tag; with more than one, the first from the head wins.
    auto findByTag = [&](const std::string& tag) -> SipConnection* {
        const auto it = tagIndex.find(lowerTag(tag));
        if (it == tagIndex.end() || it->second.empty())
            return nullptr;
        if (it->second.size() == 1)
            return fits(it->second.front()) ? it->second.front() : nullptr;
        for (BasicObject* o = head->GetFirst(); o; o = o->GetNext())
            if (std::find(it->second.begin(), it->second.end(), o) != it->second.end() &&
                fits(static_cast<SipConnection*>(o)))
                return static_cast<SipConnection*>(o);
        return nullptr;
    };
    const std::string fromTag = sipTagOf(from);
    if (!fromTag.empty()) {
        Log(this, "From Tag %s", fromTag.c_str());
        if (SipConnection* d = findByTag(fromTag))
            return d;
    }
    const std::string toTag = sipTagOf(to);
    if (!toTag.empty()) {
        Log(this, "To Tag %s", toTag.c_str());
        return findByTag(toTag);
    }
    return nullptr;
}

int SipEndPoint::CountConnections()
{
    LockHold hold(connectionLock);
    return head ? head->GetCount() : 0;
}

void SipEndPoint::IndexTag(SipConnection* dialog, const std::string& oldTag, const std::string& newTag)
{
    const std::string before = lowerTag(oldTag), after = lowerTag(newTag);
    if (before == after)
        return;
    LockHold hold(connectionLock);
    if (!before.empty()) {
        const auto it = tagIndex.find(before);
        if (it != tagIndex.end()) {
            std::erase(it->second, dialog);
            if (it->second.empty())
                tagIndex.erase(it);
        }
    }
    if (!after.empty())
        tagIndex[after].push_back(dialog);
}

bool SipEndPoint::IsMediaPortInUse(int port) { return mediaPorts.Holds(port); }

void SipEndPoint::SetTagFilters(XPTransaction* t)
{
    if (!t)
        return;
    t->SetSearchFilter(tagMatchesDialog);
    t->SetMatchFilter(tagMatchesTransaction);
    t->SetRemoveFilter(tagMatchesText);
}

bool SipEndPoint::TakeRegistrationAdvance(int64_t second)
{
    int64_t last = lastRegistrationAdvance.load();
    if (last == INT64_MIN) {
        // First use: the current second counts as taken.
        lastRegistrationAdvance.compare_exchange_strong(last, second);
        return false;
    }
    return last != second && lastRegistrationAdvance.compare_exchange_strong(last, second);
}

void SipEndPoint::removeDialog(SipConnection* d)
{
    if (registrationDialog == d)
        registrationDialog = nullptr;
    const int t = GetTransports();
    if ((t & 4) && GetCloseTlsOnEnd())
        CloseConnection(d->GetRemoteAddress(), d->GetRemoteAddressPort(), true);
    else if ((t & 2) && GetCloseTcpOnEnd())
        CloseConnection(d->GetRemoteAddress(), d->GetRemoteAddressPort(), false);
    // With the dialog's From text: the tag filter of its transactions passes no removal without one.
    RemoveTransactions("Call-ID", "i", d->GetCallId().c_str(), nullptr, nullptr, nullptr, false, d->GetFrom().c_str());
    delete d;
}

void SipEndPoint::BeforeReceive()
{
    if (!GetSharedTimer())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LockHold hold(connectionLock);
    for (BasicObject* o = head ? head->GetFirst() : nullptr; o;) {
        auto* d = static_cast<SipConnection*>(o);
        o = o->GetNext();
        if (d->IsTerminating()) {
            // Only tried: the queue's thread sends its answers holding the output lock and waits
            // for this list's lock meanwhile. A dialog not looked at now goes at the next tick.
            LockHold output(*GetOutputLock(), 0);
            if (output.ok()) {
                auto* queued = dynamic_cast<SipMessage*>(GetOutputQueue());
                const bool waiting = queued && queued->FindByConnection(d);
                if (!waiting && d->OnAboutToTerminate()) {
                    removeDialog(d);
                    continue;
                }
            }
        }
        d->CheckTimers();
    }
}

void SipEndPoint::EndSubscriptions()
{
    LockHold hold(connectionLock);
    for (BasicObject* o = head ? head->GetFirst() : nullptr; o; o = o->GetNext()) {
        auto* d = static_cast<SipConnection*>(o);
        if (d->IsNotifier()) {
            d->SetSubscriptionInterval(0);
            d->GenerateNotify(nullptr, nullptr);
        }
    }
}

void SipEndPoint::OnTerminateProgress(int) {}
void SipEndPoint::OnAnchorMedia(MediaDescription*, MediaDescription*) {}

int SipEndPoint::OnMediaControl(const char* xml, SipConnection* dialog)
{
    if (xml && strFindNoCase(xml, "picture_fast_update", false))
        return OnPictureFastUpdate(dialog);
    return 0;
}

void SipEndPoint::OnPocSettingsPublish(const char*, SipConnection*) { Log(this, "OnPocSettingsPublish"); }
void SipEndPoint::OnXmlInfo(const char*, SipConnection*) {}
int SipEndPoint::OnPictureFastUpdate(SipConnection*) { return 0; }
void SipEndPoint::OnUrlInfo(const char*, SipConnection*) {}
void SipEndPoint::OnCameraControl(bool, SipConnection*) {}
void SipEndPoint::OnWaitForRemoval() {}
void SipEndPoint::OnWaitForEstablished() {}
bool SipEndPoint::GetHistoryFile(std::string&) { return false; }
void SipEndPoint::OnMessageWaiting(int newCount, int oldCount, bool waiting)
{
    Log(this, "MWI %d/%d/%d", newCount, oldCount, waiting ? 1 : 0);
}
void SipEndPoint::OnPresenceSubscribed(SipConnection* dialog)
{
    if (!dialog)
        return;
    std::string user = GetUsername(), host = GetLocalAddressText();
    for (std::string* text : {&user, &host})
        for (char& c : *text)
            if (c == '<' || c == '>' || c == '&' || c == '"' || static_cast<unsigned char>(c) < 0x20)
                c = '_';
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:" +
                             user + "@" + host + "\">\r\n<tuple id=\"t1\">\r\n<status><basic>open</basic></status>\r\n</tuple>\r\n</presence>\r\n";
    dialog->GenerateNotify(body.c_str(), "application/pidf+xml");
}

void SipEndPoint::OnPresenceStatus(const char* user, const char* status, const char* substatus)
{
    Log(this, "Presence %s %s/%s", user ? user : "", status ? status : "", substatus ? substatus : "");
}

bool SipEndPoint::TerminateAll(bool returnEarly, int budgetMs)
{
    EndSubscriptions();
    int n = 0;
    {
        LockHold hold(connectionLock);
        if (!head)
            return true;
        n = head->GetCount();
        for (BasicObject* o = head->GetFirst(); o; o = o->GetNext()) {
            auto* d = static_cast<SipConnection*>(o);
            if (!d->IsRegistrationRefresh() && d->GetPeriod() == 0 && !d->IsSubscriber()) {
                if (d->IsSessionEstablished())
                    d->GenerateBye();
                else
                    d->GenerateCancel();
            } else if (n == 1) {
                d->SetTerminate(true);
            }
        }
    }
    const auto step = std::chrono::milliseconds(std::max(1, budgetMs / 100));
    bool result = false;
    for (int poll = 0; poll < 100; ++poll) {
        int c = 0;
        {
            LockHold hold(connectionLock);
            if (!head) {
                result = true;
                break;
            }
            c = head->GetCount();
        }
        std::this_thread::sleep_for(step);
        OnTerminateProgress(100 - c * 100 / n);
    }
    if (returnEarly || result)
        return result;
    for (;;) {
        {
            LockHold hold(connectionLock);
            if (!head)
                return result;
            for (BasicObject* o = head->GetFirst(); o; o = o->GetNext())
                static_cast<SipConnection*>(o)->SetTerminate(true);
        }
        std::this_thread::sleep_for(step);
    }
}

// ---- identifiers -----------------------------------------------------------------------------

void SipEndPoint::SetFixedIds(const char* callId, const char* tag)
{
    std::lock_guard<std::mutex> hold(optionLock);
    fixedCallId = std::string(callId ? callId : "").substr(0, SIP_TEXT_MAX);
    fixedTag = std::string(tag ? tag : "").substr(0, SIP_TEXT_MAX);
}

void SipEndPoint::GenerateCallId(std::string& out, const char* host)
{
    {
        std::lock_guard<std::mutex> hold(optionLock);
        if (!fixedTag.empty()) {
            out = fixedCallId;
            return;
        }
    }
    std::string h = host ? host : GetLocalAddressText();
    h = h.substr(0, h.find('%'));
    if (h.empty())
        h = GetLocalAddressText();
    const uint32_t counter = callIdCounter.fetch_add(1);
    char text[64];
    if (GetNumericCallId()) {
        std::snprintf(text, sizeof text, "%d", int(counter));
        out = std::string(text) + "@" + h;
        return;
    }
    std::snprintf(text, sizeof text, "%X", counter);
    const std::string value = randomHex(16, true) + text;
    out = h.empty() ? value : value + "@" + h;
}

void SipEndPoint::GenerateTag(std::string& out)
{
    {
        std::lock_guard<std::mutex> hold(optionLock);
        if (!fixedTag.empty()) {
            out = fixedTag;
            return;
        }
    }
    out = ";tag=" + randomHex(16, true);
}

void SipEndPoint::GenerateVia(std::string& out, bool withoutBranch, int transportFlags)
{
    const uint32_t counter = branchCounter.fetch_add(1) + 1;
    const char* word = (transportFlags & 1) ? "UDP" : (transportFlags & 4) ? "TLS" : "TCP";
    std::string host = GetLocalAddressText();
    bracketIPv6(host);
    char text[1200];
    if (withoutBranch) {
        std::snprintf(text, sizeof text, "%s/%s %s:%d", "SIP/2.0", word, host.c_str(), GetLocalSipPort());
    } else {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02X", counter & 0xff);
        std::snprintf(text, sizeof text, "%s/%s %s:%d;branch=z9hG4bK%s%s", "SIP/2.0", word, host.c_str(),
                      GetLocalSipPort(), randomHex(15, true).c_str(), suffix);
    }
    out = text;
    if (GetIncludePort())
        out += ";rport";
}

// ---- addresses -------------------------------------------------------------------------------

const char* SipEndPoint::GetUriScheme() const
{
    if (GetTel())
        return "tel:";
    if (GetSips() && GetTransports() == 4)
        return "sips:";
    return "sip:";
}

void SipEndPoint::GetTransportParameter(std::string& out, int t) const
{
    out = (t & 1) ? ";transport=udp" : (t & 4) ? ";transport=tls" : ";transport=tcp";
}

int SipEndPoint::GetLocalPortForTransport() const
{
    const int t = GetTransports();
    if (t & 1)
        return GetLocalPort();
    if (t & 2)
        return GetTcpPort();
    return GetTlsPort();
}

int SipEndPoint::GetLocalSipPort() const
{
    return (GetTransports() & 1) ? advertisedPort.load() : GetLocalPortForTransport();
}

void SipEndPoint::ParseHostPort(const char* text, std::string& host, int* port) const
{
    std::string_view t = text ? text : "";
    for (std::string_view scheme : {"sip:", "sips:", "tel:"})
        if (xpStartsNoCase(t, scheme)) {
            t.remove_prefix(scheme.size());
            break;
        }
    // Without its parameters: "host:port;transport=udp" would otherwise read as a scheme
    // "host:" in front of "port;transport=udp".
    std::string rest(t);
    const size_t at = rest.find('@');
    rest.resize(std::min(rest.size(), rest.find_first_of(";?", at == std::string::npos ? 0 : at)));
    uriGetHostPort(rest.c_str(), host, port);
    if (port && *port == 0)
        *port = (GetTransports() & 3) ? 5060 : 5061;
}

bool SipEndPoint::GetPartyAddresses(XPTransaction* message, std::string* from, std::string* to,
                                    std::string* contact) const
{
    auto one = [&](const char* value, std::string* out) {
        if (!out)
            return;
        std::string user, host;
        int port = 0;
        uriGetUser(value ? value : "", user);
        std::string inner;
        strGetAngleContent(value ? value : "", inner);
        if (inner.empty() && value)
            inner = std::string(value).substr(0, std::string_view(value).find(';'));
        ParseHostPort(inner.c_str(), host, &port);
        char text[2200];
        std::snprintf(text, sizeof text, "%s@%s:%d", user.c_str(), host.c_str(), port);
        *out = text;
    };
    one(message->GetHeaderOrCompact("From", "f", 1), from);
    one(message->GetHeaderOrCompact("To", "t", 1), to);
    one(message->GetHeaderOrCompact("Contact", "m", 1), contact);
    return true;
}

void SipEndPoint::GetAllowEvents(std::string& out) const
{
    if (GetAllowEventsSip()) {
        out = "hold, talk";
        return;
    }
    out.clear();
    if (GetAllowEventsPresence())
        out += "presence, ";
    if (GetAllowEventsMsgWait())
        out += "message-summary, ";
    out += "registration";
}

bool SipEndPoint::GetCSeqMethod(XPTransaction* message, std::string& out)
{
    const char* c = message ? message->GetHeader("CSeq") : nullptr;
    if (!c)
        return false;
    strGetField(c, out, 2, ' ', 0);
    return true;
}

std::string SipEndPoint::GetLocalAddressText() const { return getText(localAddress); }

void SipEndPoint::SetLocalAddressText(const char* address) { setText(localAddress, address, 1026); }

void SipEndPoint::SetTarget(const char* host, int port)
{
    setText(targetHost, host);
    targetPort.store(port);
}

std::string SipEndPoint::GetTargetHost() const { return getText(targetHost); }

// ---- options ---------------------------------------------------------------------------------

bool SipEndPoint::setText(std::string& field, const char* text, size_t limit)
{
    const std::string_view v = text ? text : "";
    if (v.size() > limit)
        return false;
    std::lock_guard<std::mutex> hold(optionLock);
    field.assign(v);
    return true;
}

std::string SipEndPoint::getText(const std::string& field) const
{
    std::lock_guard<std::mutex> hold(optionLock);
    return field;
}

bool SipEndPoint::SetDisplayName(const char* text)
{
    if (text && xpEqualNoCase(text, "sameasauthorizationusername"))
        return setText(displayName, GetAuthorizationUsername().c_str());
    return setText(displayName, text);
}

bool SipEndPoint::SetMovedTemporarilyUrl(const char* text)
{
    std::string value = text ? text : "";
    const char* scheme = GetUriScheme();
    // An empty value stays empty: there is nothing to redirect to.
    if (!value.empty() && xpFindNoCase(value, scheme) == std::string::npos)
        value = scheme + value;
    return setText(movedTemporarilyUrl, value.c_str());
}

bool SipEndPoint::SetRegistrationDb(const char* text) { return setText(registrationDb, text, 65535); }

bool SipEndPoint::SetTransferTexts(const char* target, const char* user, const char* host)
{
    const auto fits = [](const char* t) { return !t || std::strlen(t) <= SIP_TEXT_MAX; };
    if (!fits(target) || !fits(user) || !fits(host))
        return false;
    std::lock_guard<std::mutex> hold(optionLock);
    transferTarget = target ? target : "";
    transferUser = user ? user : "";
    transferHost = host ? host : "";
    return true;
}

void SipEndPoint::GetTransferTexts(std::string& target, std::string& user, std::string& host) const
{
    std::lock_guard<std::mutex> hold(optionLock);
    target = transferTarget;
    user = transferUser;
    host = transferHost;
}

bool SipEndPoint::SetDiversion(const char* text)
{
    std::vector<std::string> entries;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        if (entry.size() > SIP_TEXT_MAX || entries.size() >= size_t(SIP_MAX_DIVERSIONS))
            return false;
        entries.emplace_back(entry);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    std::lock_guard<std::mutex> hold(optionLock);
    diversions = std::move(entries);
    return true;
}

bool SipEndPoint::AddDiversion(const char* text)
{
    const std::string_view v = text ? text : "";
    std::lock_guard<std::mutex> hold(optionLock);
    if (v.size() > SIP_TEXT_MAX || diversions.size() >= size_t(SIP_MAX_DIVERSIONS))
        return false;
    diversions.emplace_back(v);
    return true;
}

void SipEndPoint::SetDiversionCount(int n)
{
    std::lock_guard<std::mutex> hold(optionLock);
    if (n >= 0 && size_t(n) < diversions.size())
        diversions.resize(size_t(n));
}

std::string SipEndPoint::GetDiversion(int i) const
{
    std::lock_guard<std::mutex> hold(optionLock);
    return i >= 0 && size_t(i) < diversions.size() ? diversions[size_t(i)] : std::string();
}

int SipEndPoint::GetDiversionCount() const
{
    std::lock_guard<std::mutex> hold(optionLock);
    return int(diversions.size());
}

void SipEndPoint::SetVoLte(bool on)
{
    volte.store(on);
    if (on) {
        SetRingingAnswer(false);
        Set100Reliability(true);
        SetSdpIn180Ringing(false);
    }
}

void SipEndPoint::SetUriMode(int mode)
{
    if (mode == 0) {
        SetSips(false);
        SetTel(false);
    } else if (mode == 1) {
        SetSips(true);
        SetTel(false);
    } else if (mode == 2) {
        SetSips(false);
        SetTel(true);
    }
}

void SipEndPoint::SetRegistrationExpires(int seconds)
{
    registrationExpiry[0].store(seconds);
    registrationExpiry[1].store(seconds);
}

} // namespace vq
