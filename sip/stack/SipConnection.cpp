/*
 * Keeps the state of one SIP dialog and builds its requests and replies. A Generate method has
 * BuildRequest assemble a message and passes it to an OnGenerate hook, whose default hands it to
 * queue and so to the endpoint; the caller has given it away by then. CheckTimers has to be called
 * at intervals and fires the deadlines that other methods store. Replies are built from the
 * request they answer, with From and To the way round that the direction of the call asks for. The
 * constructor enters the dialog in the handle table, and the destructor takes it out again along
 * with its place in the endpoint's list and tag index.
 */
#include "sip/stack/SipConnection.h"

#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <memory>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <cstdio>
#include <cstring>

namespace vq {

// ---- SipMessage ------------------------------------------------------------------------------

SipMessage* SipMessage::Clone()
{
    auto* copy = new SipMessage(GetStack(), GetTransaction());
    copy->SetData(GetDataBytes(), GetDataLength());
    copy->SetTag(GetTag().c_str());
    copy->SetAddress(GetAddress());
    copy->SetPort(GetPort());
    copy->SetTransport(GetTransport());
    const std::string& head = GetHead();
    // The head is copied line by line, without the line ends; each step goes 2 beyond the end
    // found, to skip "\r\n". A last piece with no line end is not copied.
    for (size_t at = 0; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        if (end == std::string::npos)
            break;
        copy->AppendLine(std::string_view(head).substr(at, end - at));
        at = end + 2;
    }
    copy->SetBody(GetBody());
    copy->connection = connection;
    return copy;
}

SipMessage* SipMessage::FindByConnection(SipConnection* dialog)
{
    // The list may hold objects of other types, so the cast is checked and they are passed over.
    // The first message of the dialog wins.
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* m = dynamic_cast<SipMessage*>(o);
        if (m && m->connection == dialog)
            return m;
    }
    return nullptr;
}

// ---- tags ------------------------------------------------------------------------------------

std::string sipTagOf(const char* header)
{
    // From "<sip:h>;tag=ab12;x=1" the result is "ab12": the value runs from behind "tag=" to the
    // next semicolon or the end. A null header and a missing tag both give an empty text, which
    // the matching functions below treat as no match.
    if (!header)
        return {};
    const std::string_view h(header);
    const size_t at = xpFindNoCase(h, "tag=");
    if (at == std::string_view::npos)
        return {};
    const size_t start = at + 4;
    const size_t end = h.find(';', start);
    return std::string(h.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

namespace {

std::string fromTag(XPTransaction* t) { return sipTagOf(t->GetHeaderOrCompact("From", "f", 1)); }
std::string toTag(XPTransaction* t) { return sipTagOf(t->GetHeaderOrCompact("To", "t", 1)); }

} // namespace

// Compares the candidate's From tag with both tags of the dialog, because either side can have
// sent the message: the peer's request has the peer's tag in From, an own one has the local tag
// there. The void pointer must have been made from a SipConnection pointer, as nothing checks it.
bool tagMatchesDialog(XPTransaction* candidate, void* dialog)
{
    if (!candidate || !dialog)
        return false;
    const std::string tag = fromTag(candidate);
    if (tag.empty())
        return false;
    auto* d = static_cast<SipConnection*>(dialog);
    return xpEqualNoCase(tag, sipTagOf(d->GetFrom().c_str())) || xpEqualNoCase(tag, sipTagOf(d->GetTo().c_str()));
}

// The From tag of a is looked for in both From and To of b, so a request of the peer matches a
// transaction that this side started. Empty tags of b are left out of the comparison.
bool tagMatchesTransaction(XPTransaction* a, XPTransaction* b)
{
    if (!a || !b)
        return false;
    const std::string tag = fromTag(a);
    if (tag.empty())
        return false;
    const std::string bFrom = fromTag(b), bTo = toTag(b);
    return (!bFrom.empty() && xpEqualNoCase(tag, bFrom)) || (!bTo.empty() && xpEqualNoCase(tag, bTo));
}

// Here the text gives one tag and the candidate both, the reverse of tagMatchesDialog.
bool tagMatchesText(XPTransaction* candidate, const char* header)
{
    if (!candidate || !header)
        return false;
    const std::string tag = sipTagOf(header);
    if (tag.empty())
        return false;
    return xpEqualNoCase(tag, fromTag(candidate)) || xpEqualNoCase(tag, toTag(candidate));
}

// ---- handles -------------------------------------------------------------------------------

namespace {

// Guards the table below. A dialog enters it at the end of its construction and leaves it early in
// its destruction.
std::mutex handleLock;
// A local static is built at the first call, so the table is there whatever the order in which
// static objects of the program are initialised.
std::unordered_map<uint32_t, SipConnection*>& handleTable()
{
    static std::unordered_map<uint32_t, SipConnection*> table;
    return table;
}
std::atomic<uint32_t> lastHandle{0};

// Handles count up from 1; 0 is kept for no dialog, and both FromHandle and the destructor skip
// it. The number is drawn before the lock is taken, which the atomic counter allows.
uint32_t registerHandle(SipConnection* dialog)
{
    const uint32_t h = lastHandle.fetch_add(1) + 1;
    if (h == 0)
        return 0; // 2^32 dialogs made: no handle is ever given twice
    std::lock_guard<std::mutex> hold(handleLock);
    handleTable()[h] = dialog;
    return h;
}

} // namespace

// A handle whose dialog is gone gives null, since the destructor erases its entry. The lock covers
// the lookup alone: the caller needs its own means to keep the dialog from being deleted while it
// uses the pointer.
SipConnection* SipConnection::FromHandle(uint32_t h)
{
    if (h == 0)
        return nullptr;
    std::lock_guard<std::mutex> hold(handleLock);
    const auto it = handleTable().find(h);
    return it == handleTable().end() ? nullptr : it->second;
}

std::string SipConnection::HandleText(uint32_t h)
{
    // Eight upper-case hexadecimal digits padded with zeros, so 26 gives "0000001A"; with the
    // closing zero that takes 9 of the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", h);
    return text;
}

// ---- life cycle ------------------------------------------------------------------------------

std::string SipConnection::bounded(const char* text)
{
    if (!text)
        return {};
    return std::string(std::string_view(text).substr(0, SIP_TEXT_MAX));
}

SipConnection::SipConnection(SipEndPoint* owner, const char* id, SipConnection* neighbour)
    : BasicObject(nullptr, 0, nullptr, 0, id ? id : "", false), endpoint(owner), callId(bounded(id))
{
    // The endpoint's settings are copied into the dialog, so a later change of a copied one, such
    // as the session timer or the skipping of 1xx answers, reaches new dialogs and not this one.
    const int64_t now = frameworkTime();
    endpoint->GetTransferTexts(transferTarget, transferUser, transferHost);
    dialogIndex = endpoint->NextDialogIndex();
    registrationInterval = endpoint->GetDialogRegistrationExpiry();
    // A registration is refreshed at half its lifetime, a subscription 2 seconds before its end:
    // 3600 gives a refresh after 1800 seconds, a subscription of 600 one after 598.
    // SetRegistrationInterval and SetSubscriptionInterval use the same sums.
    nextRegistrationRefresh = now + registrationInterval / 2;
    subscriptionInterval = endpoint->GetSubscriptionExpiry();
    nextSubscriptionRefresh = now - 2 + subscriptionInterval;
    reliability100rel = endpoint->Get100Reliability();
    sessionTimerRequire = endpoint->GetSessionTimer();
    skip1xx = endpoint->GetSkip1xx();
    telFlag = endpoint->GetTel();
    // tel and sips exclude each other, and tel wins.
    sipsFlag = !telFlag && endpoint->GetSips() && endpoint->GetSendTransport() == 4;
    const std::string source = endpoint->GetLastSourceAddress();
    const int sourcePort = endpoint->GetLastSourcePort();
    // Until something more exact is learnt, the endpoint's last source address and port stand in
    // for the peer's address, its host and the remote target alike.
    remoteAddress = remoteHost = remoteTargetHost = bounded(source.c_str());
    remoteAddressPort = remotePort = remoteTargetPort = sourcePort;
    sdpSessionId = endpoint->NextDialogCounter();
    sdpSessionVersion = int(now);
    realm = bounded(endpoint->GetRealm().c_str());
    // Both start from the tick count in milliseconds, a different clock from frameworkTime, on
    // which the refresh times above are kept in seconds.
    const uint32_t ms = tickCount();
    firstAnswerTime = int(ms);
    callDuration = int(ms);
    if (neighbour) {
        InsertAfter(neighbour);
        // Beside a member of the endpoint's list, the dialog is a member too.
        endpoint->NoteListed(this, endpoint->IsListed(neighbour));
    }
    // The handle is published when this class's fields are set, so a thread that finds the dialog
    // by its handle does not meet them half filled.
    handle = registerHandle(this);
    // Called from the constructor, this runs SipConnection's own version even when a derived class
    // overrides it. The value is 0 when ICE is on and a STUN stack exists, otherwise 1.
    OnMediaReady(endpoint->GetIceSupport() && endpoint->GetStunStack() ? 0 : 1);
}

SipConnection::~SipConnection()
{
    // The tag index is cleaned first, while fromText can still tell which entry is this dialog's;
    // the empty new tag means that no other entry takes its place.
    endpoint->IndexTag(this, sipTagOf(fromText.c_str()), std::string());
    if (handle) {
        std::lock_guard<std::mutex> hold(handleLock);
        handleTable().erase(handle);
    }
    // The partner's pointer is cleared only when it points back here, as it may have been linked
    // to another dialog since.
    if (linked && linked->linked == this)
        linked->linked = nullptr;
    delete pendingRelayed;
    if (lastWrittenMedia)
        MediaDescription::DeleteWholeList(lastWrittenMedia);
    // When the endpoint holds its list by this dialog, the hold passes to the next one, or to the
    // previous when there is no next; a lone dialog leaves null. This is done while the dialog is
    // still linked, so that its neighbours are known, and the endpoint does not keep a pointer to
    // a deleted dialog.
    if (endpoint->GetConnectionList() == this) {
        BasicObject* next = GetNext();
        endpoint->SetConnectionList(static_cast<SipConnection*>(next ? next : GetPrev()));
    }
    endpoint->NoteListed(this, false);
    Unlink();
    // Deleting the local list gives its ports back to the endpoint's count when they are lent
    // there, so the endpoint must still exist at this point.
    if (localMedia)
        MediaDescription::DeleteWholeList(localMedia);
    if (remoteMedia)
        MediaDescription::DeleteWholeList(remoteMedia);
}

// With a tag the search goes by the From tag and id is ignored; without one it goes by Call-ID,
// where the first match wins even if several dialogs share it. The cast is unchecked, so the list
// must hold dialogs and nothing else.
SipConnection* SipConnection::FindConnection(const char* id, const char* tag)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* d = static_cast<SipConnection*>(o);
        if (tag) {
            if (xpEqualNoCase(sipTagOf(d->fromText.c_str()), tag))
                return d;
        } else if (id && xpEqualNoCase(d->callId, id)) {
            return d;
        }
    }
    return nullptr;
}

// Gives the dialog 32 more seconds, after which CheckTimers marks it for termination. A further
// call starts the 32 seconds again.
void SipConnection::EndAtFinalAnswer() { finalAnswerDeadline = uint32_t(frameworkTime()) + 32; }

// The one-shot deadlines are disarmed before their action runs, so an action that sets its
// deadline anew is not undone afterwards. The second-based comparisons use >, so a deadline of 100
// fires when the clock shows 101.
void SipConnection::CheckTimers()
{
    const int64_t now64 = frameworkTime();
    const uint32_t now = uint32_t(now64);
    // UINT32_MAX means that no session timer runs. With refresher 1 this side renews the session
    // by a re-INVITE; with 2 the renewal was not this side's task and has not come in time, so the
    // call ends with a BYE. With another value the deadline stays armed and nothing is sent.
    if (sessionDeadline != UINT32_MAX && now > sessionDeadline) {
        if (refresher == 1) {
            sessionDeadline = UINT32_MAX;
            GenerateReInvite(true);
        } else if (refresher == 2) {
            sessionDeadline = UINT32_MAX;
            GenerateBye();
        }
    }
    if (finalAnswerDeadline != 0 && now > finalAnswerDeadline) {
        finalAnswerDeadline = 0;
        SetTerminate(true);
    }
    // The signed difference keeps the order right when the 32-bit tick count wraps: with the retry
    // at 16 and the clock at 0xFFFFFFF0 it is -32, so the retry waits. 0 means that no retry is
    // planned.
    if (reinviteRetryAt != 0 && int32_t(tickCount() - reinviteRetryAt) >= 0) {
        reinviteRetryAt = 0;
        // The call may have ended during the wait, and a re-INVITE makes sense only inside a
        // living one.
        if (established && !terminate)
            GenerateReInvite(refreshOnly, false);
    }
    CheckPeriodic();
    // The subscribing side refreshes, the notifying side does not; an interval of 0 turns
    // refreshing off.
    if (subscriber && !notifier && subscriptionInterval != 0 && now > uint32_t(nextSubscriptionRefresh))
        GenerateSubscribe();
    // What follows concerns registration alone, so other dialogs are done here.
    if (!registrationRefresh)
        return;
    if (registrationInterval != 0 && now > uint32_t(nextRegistrationRefresh)) {
        // Marks the request as a refresh, which keeps the wait for a first registration below from
        // running during it.
        reRegistration = true;
        registrationRetries = 0;
        GenerateRegister();
    }
    if (!endpoint->IsRegistered() && !registrationEnded && !reRegistration &&
        endpoint->TakeRegistrationAdvance(now64)) {
        // TakeRegistrationAdvance sets the pace of these steps. The progress is a percentage in
        // whole numbers: step 0 gives 0, step 14 gives 48 and step 29 gives 100. It is reported
        // before the step is counted.
        OnRegistrationProgress(registrationWait * 100 / 29);
        if (++registrationWait >= SIP_REGISTRATION_WAIT) {
            registrationEnded = true;
            OnRegistrationTimeOut(nullptr);
            // The endpoint lets go of its registration dialog before this one is marked for
            // termination, so that it does not go on pointing to a dialog that is ending.
            if (endpoint->GetRegistrationConnection() == this)
                endpoint->SetRegistrationConnection(nullptr);
            SetTerminate(true);
        }
    }
}

// ---- accessors -------------------------------------------------------------------------------

void SipConnection::SetLocalMedia(MediaDescription* list)
{
    // The dialog owns the list from here on and deletes the one it replaces. The same pointer may
    // be set again, but another element of the old list must not be passed, since it would be
    // deleted along with that list.
    if (localMedia && localMedia != list)
        MediaDescription::DeleteWholeList(localMedia);
    localMedia = list;
    // Clones come lent to no count, so each new list has to be lent here, or to none while the
    // dialog's ports are not counted.
    if (list)
        list->LendListPorts(mediaPortsCounted.load() ? &endpoint->MediaPortsInUse() : nullptr);
}

void SipConnection::CountMediaPorts(bool on)
{
    // The flag is kept so that SetLocalMedia applies it to later lists as well. Turning it on
    // twice counts no port twice, as LendListPorts skips elements that are already lent.
    mediaPortsCounted.store(on);
    if (localMedia)
        localMedia->LendListPorts(on ? &endpoint->MediaPortsInUse() : nullptr);
}

void SipConnection::SetRemoteMedia(MediaDescription* list)
{
    // Owned like the local list, but not lent to the count, since these are the peer's ports and
    // not ones occupied here.
    if (remoteMedia && remoteMedia != list)
        MediaDescription::DeleteWholeList(remoteMedia);
    remoteMedia = list;
}

void SipConnection::SetTimeTo100(int ms)
{
    // The indices 0 to 4 of these setters are those that timeIndex gives for the statistics:
    // Time_To_200 reads index 2. The value goes to the dialog and also to the endpoint, where the
    // latest measurement of whichever dialog replaces the one before.
    timeTo[0] = ms;
    endpoint->SetLastStatistic(0, ms);
}
void SipConnection::SetTimeTo18x(int ms)
{
    timeTo[1] = ms;
    endpoint->SetLastStatistic(1, ms);
}
void SipConnection::SetTimeTo200(int ms)
{
    timeTo[2] = ms;
    endpoint->SetLastStatistic(2, ms);
}
void SipConnection::SetTimeToBye(int ms)
{
    timeTo[3] = ms;
    endpoint->SetLastStatistic(3, ms);
}
void SipConnection::SetTimeToAck(int ms)
{
    timeTo[4] = ms;
    endpoint->SetLastStatistic(4, ms);
}

// The endpoint indexes dialogs by their From tag, so the index has to follow each change of the
// text. The old tag must be read before the text is overwritten, else its entry could not be found
// and would stay behind.
void SipConnection::SetFrom(const char* text)
{
    const std::string old = sipTagOf(fromText.c_str());
    fromText = bounded(text);
    endpoint->IndexTag(this, old, sipTagOf(fromText.c_str()));
}

void SipConnection::RemoveFromTag()
{
    const std::string old = sipTagOf(fromText.c_str());
    RemoveTag(fromText);
    endpoint->IndexTag(this, old, sipTagOf(fromText.c_str()));
}

void SipConnection::SetBody(const char* type, const char* text)
{
    // The body has a limit of its own, SIP_BODY_MAX, apart from that of the header texts; a null
    // text clears it.
    bodyContentType = bounded(type);
    body = text ? std::string(std::string_view(text).substr(0, SIP_BODY_MAX)) : std::string();
}

void SipConnection::SetSessionTimerDeadline(uint32_t seconds)
{
    // UINT32_MAX switches the timer off, the value that CheckTimers tests for; other values count
    // in seconds from now.
    sessionDeadline = seconds == UINT32_MAX ? UINT32_MAX : uint32_t(frameworkTime()) + seconds;
}

void SipConnection::SetSubscriptionInterval(int seconds)
{
    subscriptionInterval = seconds;
    // The notifying side does not refresh, so its refresh time is left alone.
    if (!notifier)
        nextSubscriptionRefresh = frameworkTime() + seconds - 2;
}

void SipConnection::SetRegistrationInterval(int seconds)
{
    registrationInterval = seconds;
    nextRegistrationRefresh = frameworkTime() + seconds / 2;
}

void SipConnection::SetRemoteTarget(const char* uri)
{
    // User, parameters and host are taken from the URI separately and each is cut to the text
    // limit. A port of 0, meaning that the URI names none, becomes 5060, the SIP default: "sip:h"
    // is stored as host "h" and port 5060.
    std::string user, params;
    uriGetUser(uri ? uri : "", user);
    uriGetParams(uri ? uri : "", params);
    remoteTargetUser = bounded(user.c_str());
    remoteTargetParams = bounded(params.c_str());
    std::string host;
    int port = 0;
    endpoint->ParseHostPort(uri, host, &port);
    remoteTargetHost = bounded(host.c_str());
    remoteTargetPort = port == 0 ? 5060 : port;
}

void SipConnection::SetTerminate(bool on)
{
    // While keepDialog is on, the flag can be neither set nor cleared.
    if (keepDialog)
        return;
    terminate = on;
}

// ---- hooks of BasicObject and the special defaults -------------------------------------------

void SipConnection::logHook(const char* name) { Log(endpoint, "%s", name); }

// Lets one final answer per INVITE through. A reply of 200 or above to a CSeq that already has one
// is deleted, so the caller must not touch t after this call. Provisional replies, requests and
// replies to other methods pass without this check.
void SipConnection::queue(XPTransaction* t, int sendings)
{
    std::string method;
    if (t && !t->IsRequest() && t->GetReplyCode() >= 200 && SipEndPoint::GetCSeqMethod(t, method) &&
        xpEqualNoCase(method, "INVITE")) {
        const int cseq = GetCSeqNumber(t);
        // After ClaimFinalAnswer(5, 200) a 486 for CSeq 5 is dropped because its code differs,
        // while the 200 passes and sets finalQueued; from then on a second 200 is dropped as well.
        if (cseq == finalCSeq && (finalQueued || t->GetReplyCode() != finalCode)) {
            Log(endpoint, "INVITE %d answered already, %d not sent", cseq, t->GetReplyCode());
            delete t;
            return;
        }
        finalCSeq = cseq;
        finalCode = t->GetReplyCode();
        finalQueued = true;
    }
    endpoint->InsertTransaction(t, sendings);
}

// Reserves the answer to an INVITE before its reply is queued, so that a different answer from
// another path is turned away. False means that this CSeq is already claimed or answered.
// finalQueued stays false until queue receives the reply with the claimed code.
bool SipConnection::ClaimFinalAnswer(int cseq, int code)
{
    if (cseq == finalCSeq)
        return false;
    finalCSeq = cseq;
    finalCode = code;
    finalQueued = false;
    return true;
}

void SipConnection::OnPeriodic()
{
    if (endpoint->IsRegistered()) {
        // OPTIONS requests go out only while the endpoint is registered. Setting the digest
        // attempts back to 0 gives each period a fresh allowance for answering challenges.
        GenerateOptions();
        digestAttempts = 0;
    }
}

void SipConnection::StampTime()
{
    // The first call counts; later ones leave the time as it was stamped.
    if (answerStamped)
        return;
    answerStamped = true;
    BasicObject::StampTime();
}

void SipConnection::OnMediaReady(int ready) { Log(endpoint, "MediaReady %d", ready); }

bool SipConnection::OnReply(int code)
{
    Log(endpoint, "Reply Code = %d", code);
    return true;
}

bool SipConnection::OnRequest(const char* method)
{
    Log(endpoint, "Request = %s", method ? method : "");
    return true;
}

void SipConnection::OnFetchUrl(const char*) { Log(endpoint, "Fetch Url"); }

bool SipConnection::OnReferAccepted() { return true; }

bool SipConnection::OnAboutToTerminate()
{
    logHook("OnAboutToTerminate");
    return true;
}

// Sets a mark and sends nothing at this point.
void SipConnection::OnMediaFailure() { byeAfterAck = true; }

// ---- requests of the periodic work -----------------------------------------------------------

bool SipConnection::GenerateOptions()
{
    logHook("GenerateOptions");
    // The -1 draws the next CSeq number, and without a reference BuildRequest addresses the remote
    // target.
    XPTransaction* t = BuildRequest("OPTIONS", "Options", -1, nullptr, true);
    if (!t)
        return false;
    OnGenerateOptions(t);
    return true;
}

bool SipConnection::GenerateReInvite(bool refresh) { return GenerateReInvite(refresh, false); }

bool SipConnection::IsOtherBranch(XPTransaction* reply) const
{
    // A forked INVITE can be answered by several devices, each with its own To tag. A reply is
    // another branch's when this side placed the call, the call is established, and both tags are
    // present and differ. Whether the reply is a 2xx is not tested here.
    if (incoming || !established || !reply)
        return false;
    const std::string theirs = sipTagOf(reply->GetHeaderOrCompact("To", "t", 1));
    const std::string ours = sipTagOf(toText.c_str());
    return !theirs.empty() && !ours.empty() && !xpEqualNoCase(theirs, ours);
}

void SipConnection::EndOtherBranch(XPTransaction* reply)
{
    // Expects a reply that IsOtherBranch accepted, which guarantees a To header with a tag.
    const char* to = reply->GetHeaderOrCompact("To", "t", 1);
    const std::string tag = sipTagOf(to);
    // A branch repeats its 2xx until it sees the ACK. Each copy is acknowledged, but the BYE goes
    // out for the first one alone.
    const bool first = std::none_of(otherBranches.begin(), otherBranches.end(),
                                    [&](const std::string& t) { return xpEqualNoCase(t, tag); });
    if (first) {
        // Eight tags are remembered and the oldest makes room for a ninth; a branch forgotten that
        // way gets another BYE if its 2xx comes again.
        if (otherBranches.size() >= 8)
            otherBranches.erase(otherBranches.begin());
        otherBranches.push_back(tag);
    }
    // The branch's dialog for the two requests: its To, its Contact as target, its source as
    // destination and no route set; the call's own is put back after.
    const std::string keptTo = toText, keptUser = remoteTargetUser, keptHost = remoteTargetHost,
                      keptParams = remoteTargetParams, keptAddress = remoteAddress, keptRoutes = routeSet;
    const int keptPort = remoteTargetPort, keptAddressPort = remoteAddressPort;
    // BuildAck and BuildRequest read these members, so they hold the branch's values for the time
    // of the two calls. Nothing from here to the restoring lines may return early, or the call
    // itself would go on with the branch's address.
    toText = bounded(to);
    if (const char* contact = reply->GetHeaderOrCompact("Contact", "m", 1)) {
        std::string uri;
        strGetAngleContent(contact, uri);
        SetRemoteTarget(uri.c_str());
    }
    remoteAddress = reply->GetAddress();
    remoteAddressPort = reply->GetPort();
    routeSet.clear();
    Log(endpoint, "2xx of another branch (%s): acknowledged%s", tag.c_str(), first ? " and ended" : "");
    // Both messages go to queue directly and not through the OnGenerate hooks, so an override made
    // for the call's own ACK or BYE does not see them.
    if (XPTransaction* ack = BuildAck(reply, "BranchAck"))
        queue(ack, 1);
    if (first)
        if (XPTransaction* bye = BuildRequest("BYE", "BranchBye", -1, nullptr, false))
            queue(bye, -1);
    toText = keptTo;
    remoteTargetUser = keptUser;
    remoteTargetHost = keptHost;
    remoteTargetParams = keptParams;
    remoteTargetPort = keptPort;
    remoteAddress = keptAddress;
    remoteAddressPort = keptAddressPort;
    routeSet = keptRoutes;
}

void SipConnection::RetryReinviteLater()
{
    reinvitePending = false;
    // In steps of 10 ms, as the RFC draws it.
    const uint32_t steps = uint32_t(rand15()) % (incoming ? 201 : 191);
    // The side that placed the call waits 2100 to 4000 ms (191 steps, 0 to 190), the called side 0
    // to 2000 ms (201 steps). The ranges do not overlap, so two re-INVITEs that crossed are not
    // simply sent at the same moment again.
    const uint32_t wait = (incoming ? 0 : 2100) + steps * 10;
    reinviteRetryAt = tickCount() + wait;
    // CheckTimers reads 0 as no retry, so a sum that wraps to exactly 0 is moved by one
    // millisecond.
    if (reinviteRetryAt == 0)
        reinviteRetryAt = 1;
    Log(endpoint, "reINVITE refused as pending, again in %u ms", unsigned(wait));
}

bool SipConnection::GenerateBye()
{
    logHook("GenerateBye");
    // The call ends: a re-INVITE still unanswered or waiting to go again is given up, so the
    // peer never gets one for a dialog it has ended.
    reinviteRetryAt = 0;
    if (reinvitePending) {
        reinvitePending = false;
        stopOwnInvite(inviteCSeq);
    }
    XPTransaction* t = BuildRequest("BYE", "Bye", -1, nullptr, false);
    if (!t)
        return false;
    // The credentials of a challenged INVITE answer for the INVITE only: the BYE carries its own,
    // for its method and Request-URI (RFC 2617 §3.2.2), and is built again with them.
    if (RenewAuthorization("BYE", t)) {
        // The first BYE has not been queued, so it can be deleted and its CSeq number used again,
        // which must be read before the deletion. When no new credentials can be made, the BYE
        // goes out as it was first built.
        const int cseq = GetCSeqNumber(t);
        delete t;
        t = BuildRequest("BYE", "Bye", cseq, nullptr, false);
        if (!t)
            return false;
    }
    OnGenerateBye(t);
    return true;
}

// Answers the dialog's last challenge for a new method and request and stores the credentials in
// the dialog, where the next BuildRequest picks them up. False leaves the stored ones as they
// were: when there were none before, the table lock is not had in time, no challenged INVITE is
// found, or AnswerChallenge yields nothing.
bool SipConnection::RenewAuthorization(const char* method, XPTransaction* request)
{
    if (authorization.empty() && proxyAuthorization.empty())
        return false;
    std::string credentials;
    {
        // The list of filed transactions and the transactions in it are used only while this lock
        // is held; the wait for it is limited.
        LockHold hold(endpoint->GetTableLock(), 200);
        if (!hold.ok())
            return false;
        // The challenge the dialog got last: a 401 or 407 received for its INVITE, or for a later
        // request that a proxy challenged again (its nonce gone stale), on this side of the dialog
        // (the From tag of the dialog's first transaction), not on another dialog that shares
        // the Call-ID. An INVITE must have been challenged.
        XPTransaction* first = endpoint->FindTransactionByTag(this);
        XPTransaction* challenge = nullptr;
        bool inviteChallenged = false;
        const std::vector<XPTransaction*>* filed = first ? endpoint->TransactionsWithCallId(callId) : nullptr;
        // Walks from the newest filed transaction back. The first match is kept as the challenge
        // to answer, and the walk goes on until it meets a challenged INVITE; when the newest
        // match is one already, it ends at once.
        for (size_t i = filed ? filed->size() : 0; i > 0 && !inviteChallenged; --i) {
            XPTransaction* t = (*filed)[i - 1];
            if (t->IsOutgoing() || (t->GetReplyCode() != 401 && t->GetReplyCode() != 407) ||
                !tagMatchesTransaction(t, first))
                continue;
            if (!challenge)
                challenge = t;
            std::string m;
            inviteChallenged = SipEndPoint::GetCSeqMethod(t, m) && xpEqualNoCase(m, "INVITE");
        }
        if (!inviteChallenged)
            challenge = nullptr;
        // Answering again is no new attempt at the INVITE.
        const int attempts = digestAttempts;
        const bool answered = challenge && endpoint->AnswerChallenge(this, challenge, request, method, credentials);
        digestAttempts = attempts;
        if (!answered || credentials.empty())
            return false;
    }
    // The new credentials replace those in use: the Authorization header's when the dialog has
    // one, otherwise the Proxy-Authorization header's.
    if (!authorization.empty())
        SetAuthorization(credentials.c_str());
    else
        SetProxyAuthorization(credentials.c_str());
    return true;
}

bool SipConnection::GenerateCancel()
{
    logHook("GenerateCancel");
    cancelSent = true;
    // A CANCEL bears the CSeq number of the INVITE it cancels, by which the peer pairs the two, so
    // no new number is drawn.
    XPTransaction* t = BuildRequest("CANCEL", "Cancel", inviteCSeq, nullptr, false);
    if (!t)
        return false;
    OnGenerateCancel(t);
    return true;
}

bool SipConnection::NotifyReferProgress(XPTransaction* reply)
{
    if (!referNotification || !reply)
        return false;
    char text[64];
    // The report is a bare status line without a reason phrase, such as "SIP/2.0 180", and goes
    // out in a NOTIFY on the dialog that referNotification points to.
    std::snprintf(text, sizeof text, "%s %d", "SIP/2.0", reply->GetReplyCode());
    referNotification->SetNotifyEvent("refer");
    // A final answer is the transfer's last report.
    referNotification->SetFinalNotify(reply->GetReplyCode() >= 200);
    referNotification->GenerateNotify(text, "message/sipfrag");
    return true;
}

// ---- header names ----------------------------------------------------------------------------

const char* SipConnection::compactOr(const char* longName, const char* compact) const
{
    // The setting is asked anew for each header, so a switch takes effect with the next one
    // written. Code that reads headers looks for both forms through GetHeaderOrCompact.
    return endpoint->GetCompressedHeaders() ? compact : longName;
}
const char* SipConnection::ViaName() const { return compactOr("Via", "v"); }
const char* SipConnection::FromName() const { return compactOr("From", "f"); }
const char* SipConnection::ToName() const { return compactOr("To", "t"); }
const char* SipConnection::ContactName() const { return compactOr("Contact", "m"); }
const char* SipConnection::CallIdName() const { return compactOr("Call-ID", "i"); }
const char* SipConnection::SupportedName() const { return compactOr("Supported", "k"); }
const char* SipConnection::SessionExpiresName() const { return compactOr("Session-Expires", "x"); }
const char* SipConnection::EventName() const { return compactOr("Event", "o"); }
const char* SipConnection::AllowEventsName() const { return compactOr("Allow-Events", "u"); }
const char* SipConnection::ReferToName() const { return compactOr("Refer-To", "r"); }
const char* SipConnection::ReferredByName() const { return compactOr("Referred-By", "b"); }

// ---- Via and Record-Route --------------------------------------------------------------------

void SipConnection::ResetVia()
{
    // One freshly generated Via replaces the whole list, whatever it held for an earlier message.
    std::string via;
    endpoint->GenerateVia(via, false, endpoint->GetTransports());
    viaList.assign(1, via);
}

void SipConnection::WriteViaAndRecordRoute(XPTransaction* t, bool viaOnly)
{
    // The order of the list is kept: a reply has to return the Vias as the request had them, since
    // each hop on the way back takes its own off the top.
    for (const auto& v : viaList)
        t->AddLine(std::string(ViaName()) + ": " + v);
    if (viaOnly)
        return;
    for (const auto& r : recordRouteList)
        t->AddLine("Record-Route: " + r);
}

// ---- builders --------------------------------------------------------------------------------

namespace {

bool isOneOf(const char* method, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (xpEqualNoCase(method, n))
            return true;
    return false;
}

} // namespace

// Returns the request without queueing it; the caller passes it on or deletes it. The reference is
// the reply that an ACK answers, and a cseq of -1 draws the next number. Null comes back only when
// a reference is given and the request it belongs to, needed for its Request-URI, cannot be found.
XPTransaction* SipConnection::BuildRequest(const char* method, const char* name, int cseq, XPTransaction* reference,
                                           bool contact)
{
    const std::string m = method ? method : "";
    std::string uri;
    bool haveUri = false;
    if (reference) {
        const char* refContact = reference->GetHeaderOrCompact("Contact", "m", 1);
        if (refContact && m == "ACK") {
            strGetAngleContent(refContact, uri);
        } else {
            // Searched in the table: a reply being handled is not in it yet.
            XPTransaction* table = endpoint->GetTransactionList();
            XPTransaction* original = table ? table->FindCounterpart(reference, "Call-ID", "i", "CSeq", nullptr, true,
                                                                     false, nullptr, -1, false)
                                            : nullptr;
            if (!original || !original->GetRequestUri()) {
                Log(endpoint, "Cannot find original url");
                return nullptr;
            }
            uri = original->GetRequestUri();
        }
        haveUri = true;
    }

    // A loose route set sends the request to its first route, whatever the Request-URI names
    // (RFC 3261 §8.1.2, §12.2.1.1); a REGISTER or a request outside the dialog takes no route.
    std::string destination = remoteAddress;
    int destinationPort = remoteAddressPort;
    // A CANCEL and the ACK of a failure go where their INVITE went: routed once the call is set up.
    const bool inviteHop = m == "CANCEL" || (m == "ACK" && reference && reference->GetReplyCode() >= 300);
    const bool routed = !routeSet.empty() && m != "REGISTER" && m != "PUBLISH" && m != "MESSAGE" &&
                        (!inviteHop || established);
    // Without a loose first route the call changes nothing and the request goes to the remote
    // address.
    if (routed)
        firstLooseRoute(destination, destinationPort);
    auto* t = new XPTransaction(endpoint, destination.c_str(), destinationPort, true, name, this);
    endpoint->SetTagFilters(t);

    // A new Via marks a new transaction. The ACK of a 200 is one of its own and gets a new Via; a
    // CANCEL and the ACK of a refusal do not.
    if ((!haveUri && m != "CANCEL") || (m == "ACK" && reference && reference->GetReplyCode() == 200))
        ResetVia();
    // The ACK of a non-2xx answer and a CANCEL belong to the INVITE's transaction: they carry its
    // top Via, whatever the dialog sent since (RFC 3261 §9.1, §17.1.1.3).
    const std::string ownInviteVia =
        m == "CANCEL" ? inviteVia(inviteCSeq)
        : m == "ACK" && reference && reference->GetReplyCode() >= 300 ? inviteVia(GetCSeqNumber(reference))
                                                                       : std::string();
    // inviteVia is empty when the INVITE is not found or the lock is not had in time; the dialog's
    // current Via list is then the fallback.
    if (!ownInviteVia.empty())
        t->AddLine(std::string(ViaName()) + ": " + ownInviteVia);
    else
        WriteViaAndRecordRoute(t, true);
    // Every request inside the dialog carries the route set: a re-INVITE, UPDATE or REFER that
    // left it out would pass the proxies that asked to stay in the path (RFC 3261 §12.2.1.1).
    if (routed && isOneOf(method, {"ACK", "BYE", "PRACK", "SUBSCRIBE", "OPTIONS", "NOTIFY", "INFO", "INVITE",
                                   "UPDATE", "REFER", "CANCEL"}))
        t->AddLine("Route: " + routeSet);

    if (haveUri) {
        t->AddLine(m + " " + uri + " SIP/2.0");
    } else if (endpoint->GetUseTargetAsTo()) {
        t->AddLine(m + " " + remoteTargetHost + " SIP/2.0");
    } else {
        // INVITE and most other methods address the remote target. A REFER goes by the remote user
        // at the realm, or at the remote host when no realm is set, and a REGISTER leaves the
        // target's parameters out.
        std::string target;
        if (m == "INVITE")
            buildUserHostPort(remoteTargetUser.c_str(), remoteTargetHost.c_str(), remoteTargetPort, target,
                              remoteTargetParams.c_str(), 5060);
        else if (m == "REFER")
            buildUserHostPort(remoteUser.c_str(), realm.empty() ? remoteHost.c_str() : realm.c_str(), remotePort,
                              target, remoteTargetParams.c_str(), 5060);
        else
            // The remote target as it is, parameters included (RFC 3261 §12.2.1.1).
            buildUserHostPort(remoteTargetUser.c_str(), remoteTargetHost.c_str(), remoteTargetPort, target,
                              m == "REGISTER" ? nullptr : remoteTargetParams.c_str(), 5060);
        t->AddLine(m + " " + GetUriScheme() + target + " SIP/2.0");
    }
    // The request line goes first whatever was added before it.
    {
        // At this point the request line is the last one, so the rotation turns Via, Route,
        // request into request, Via, Route. It has to run before From is added, or that header
        // would be moved to the front instead.
        auto& lines = t->GetLines();
        if (lines.size() > 1) {
            std::rotate(lines.begin(), lines.end() - 1, lines.end());
        }
    }

    // fromText and toText keep the headers as the request that opened the dialog had them. In a
    // call that came in, From is the peer, so own requests swap the two; BuildReply, which answers
    // the peer's requests, does the opposite.
    t->AddLine(std::string(FromName()) + ": " + (incoming ? toText : fromText));
    t->AddLine(std::string(ToName()) + ": " + (incoming ? fromText : toText));
    if (contact) {
        std::string c = contactText;
        if (endpoint->GetPocEnabled()) {
            c += ";+g.poc.talkburst";
            if (m == "REGISTER" || m == "PUBLISH")
                c += ";+g.poc.groupad";
        }
        t->AddLine(std::string(ContactName()) + ": " + c);
    }
    t->AddLine(std::string(CallIdName()) + ": " + callId);
    // Credentials once stored are repeated on each later request of the dialog until they are
    // replaced, which is why GenerateBye renews them for its own method.
    if (!authorization.empty())
        t->AddLine("Authorization: " + authorization);
    if (!proxyAuthorization.empty())
        t->AddLine("Proxy-Authorization: " + proxyAuthorization);
    std::string server;
    endpoint->ServerHeader(server);
    t->AddLine(server);
    if (!haveUri) {
        AddSupportedHeader(t);
        if (endpoint->GetHistoryInfo() && m == "INVITE") {
            std::string target;
            buildUserHostPort(remoteTargetUser.c_str(), remoteTargetHost.c_str(), remoteTargetPort, target,
                              remoteTargetParams.c_str(), 5060);
            t->AddLine(std::string("History-Info: <") + GetUriScheme() + target + ">;index=1");
        }
    }
    if (!accept.empty())
        t->AddLine("Accept: " + accept);
    // Drawing a number advances the counter, while a given number leaves it alone. In this way an
    // ACK or a CANCEL reuses that of its INVITE.
    const int number = cseq == -1 ? cseqCounter++ : cseq;
    if (m == "INVITE") {
        // Remembered for a later CANCEL and for stopping the INVITE's repeats; a re-INVITE
        // replaces it with its own number.
        inviteCSeq = number;
        call = true;
    }
    char line[96];
    // The method is cut to 32 characters so that the line fits: 6 for the name and its colon, up
    // to 11 for the number, a blank and the method stay well below 96.
    std::snprintf(line, sizeof line, "%s: %d %s", "CSeq", number, m.substr(0, 32).c_str());
    t->AddLine(line);
    t->AddLine("Max-Forwards: 70");
    return t;
}

// Reads the first entry of the route set: "<sip:p1;lr>,<sip:p2;lr>" gives host "p1" and port 5060.
// False leaves address and port untouched, so the destination that the caller preset stands.
bool SipConnection::firstLooseRoute(std::string& address, int& port) const
{
    const std::string first = routeSet.substr(0, routeSet.find(','));
    std::string uri;
    strGetAngleContent(first.c_str(), uri);
    if (uri.empty())
        uri = first;
    // Under strict routing the first route is the Request-URI already (the remote target).
    if (xpFindNoCase(uri, ";lr") == std::string::npos || xpFindNoCase(uri, ";lr=off") != std::string::npos)
        return false;
    std::string host;
    int routePort = 0;
    endpoint->ParseHostPort(uri.c_str(), host, &routePort);
    if (host.empty())
        return false;
    address = host;
    port = routePort == 0 ? 5060 : routePort;
    return true;
}

// Looks through the filed transactions of the Call-ID, newest first, and ends the repeats of the
// first own INVITE with this number. Without the lock in time it does nothing.
void SipConnection::stopOwnInvite(int cseq)
{
    LockHold hold(endpoint->GetTableLock(), 200);
    if (!hold.ok())
        return;
    const std::vector<XPTransaction*>* filed = endpoint->TransactionsWithCallId(callId);
    for (size_t i = filed ? filed->size() : 0; i > 0; --i) {
        XPTransaction* t = (*filed)[i - 1];
        const char* method = t->GetMethod();
        if (t->IsOutgoing() && t->IsRequest() && method && xpEqualNoCase(method, "INVITE") && GetCSeqNumber(t) == cseq) {
            endpoint->StopRetransmissions(t);
            return;
        }
    }
}

// The top Via of the own INVITE with this number, or an empty text. The result is copied out while
// the lock is still held, so it does not depend on the transaction afterwards.
std::string SipConnection::inviteVia(int cseq)
{
    // The receive path holds the table lock already; a command thread waits for it a little only.
    LockHold hold(endpoint->GetTableLock(), 200);
    if (!hold.ok())
        return {};
    const std::vector<XPTransaction*>* filed = endpoint->TransactionsWithCallId(callId);
    for (size_t i = filed ? filed->size() : 0; i > 0; --i) {
        XPTransaction* t = (*filed)[i - 1];
        const char* method = t->GetMethod();
        if (t->IsOutgoing() && method && xpEqualNoCase(method, "INVITE") && GetCSeqNumber(t) == cseq)
            if (const char* via = t->GetHeaderOrCompact("Via", "v", 1))
                return via;
    }
    return {};
}

XPTransaction* SipConnection::BuildReply(XPTransaction* request, const char* status, const char* name)
{
    // The reply goes to the address and port of the request itself, which need not be the dialog's
    // remote address.
    auto* t = new XPTransaction(endpoint, request->GetAddress().c_str(), request->GetPort(), true, name, this);
    endpoint->SetTagFilters(t);
    t->AddLine(std::string("SIP/2.0 ") + (status ? status : ""));
    // The request has to be processed before the lists are written: what an earlier message of the
    // dialog left in them would lead this reply along the wrong path.
    ProcessViaAndRR(request, true);
    WriteViaAndRecordRoute(t, false);
    std::string server;
    endpoint->ServerHeader(server);
    t->AddLine(server);
    t->AddLine(std::string(FromName()) + ": " + (incoming ? fromText : toText));
    t->AddLine(std::string(ToName()) + ": " + (incoming ? toText : fromText));
    // Call-ID and CSeq are taken over from the request, since the peer finds its transaction by
    // them. queue later reads the method from this CSeq to tell an answer to an INVITE from
    // others.
    t->CopyHeader(request, CallIdName(), "Call-ID", "i");
    t->CopyHeader(request, "CSeq", "CSeq", nullptr);
    std::string c;
    // The transaction's name decides the Contact: in a redirect it tells the caller where to call
    // instead, in other replies it is the dialog's own.
    if (name && xpEqualNoCase(name, "InviteMovedTemporarily"))
        c = "<" + endpoint->GetMovedTemporarilyUrl() + ">";
    else
        c = contactText;
    if (endpoint->GetPocEnabled()) {
        c += ";+g.poc.talkburst";
        const char* qm = request->GetMethod();
        if (qm && (xpEqualNoCase(qm, "REGISTER") || xpEqualNoCase(qm, "PUBLISH")))
            c += ";+g.poc.groupad";
    }
    t->AddLine(std::string(ContactName()) + ": " + c);
    AddSupportedHeader(t);
    return t;
}

XPTransaction* SipConnection::BuildAck(XPTransaction* reply, const char* name)
{
    // The ACK has the CSeq number of the INVITE that the reply answers. With the reply as
    // reference, BuildRequest can choose the Request-URI, the Via and the destination to fit the
    // reply and its code.
    return BuildRequest("ACK", name, GetCSeqNumber(reply), reply, true);
}

void SipConnection::AddAllowHeader(XPTransaction* t)
{
    std::string line = "Allow: INVITE, INFO, PRACK, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REGISTER, SUBSCRIBE, REFER, "
                       "PUBLISH, UPDATE";
    if (endpoint->GetMsgMethod())
        line += ", MESSAGE";
    t->AddLine(line);
}

void SipConnection::AddSupportedHeader(XPTransaction* t)
{
    std::string line = std::string(SupportedName()) + ": timer";
    // 100rel follows the dialog's own setting, copied from the endpoint at its creation; histinfo
    // follows the endpoint's present one.
    if (reliability100rel)
        line += ", 100rel";
    if (endpoint->GetHistoryInfo())
        line += ", histinfo";
    line += ", replaces";
    t->AddLine(line);
}

void SipConnection::AddIdentityHeaders(XPTransaction* t, bool request, bool omit)
{
    // True for a request in a call that this side placed and for a reply in a call that came in;
    // these carry the stored asserted identity. In the two other cases the To text serves as the
    // identity.
    const bool own = incoming != request;
    bool privacyWanted = false;
    if (!preferredIdentity.empty() && !omit) {
        t->AddLine("P-Preferred-Identity: " + preferredIdentity);
        privacyWanted = true;
    }
    if (endpoint->GetPAssertedIdentitySupport() && !omit) {
        std::string value = own ? assertedIdentity : toText;
        // The tag belongs to the dialog and not to the identity, so the value ends ahead of
        // ";tag".
        const size_t tag = xpFindNoCase(value, ";tag");
        if (tag != std::string::npos)
            value.resize(tag);
        t->AddLine("P-Asserted-Identity: " + value);
        privacyWanted = true;
    }
    // Written once, also when both identity headers were added.
    if (privacyWanted)
        t->AddLine("Privacy: id");
    if (endpoint->GetPCallIdSupport() && !omit)
        t->AddLine("P-Called-Party-ID: " + (own ? toText : fromText));
    if (endpoint->GetPAccessNetworkInfoSupport())
        t->AddLine("P-Access-Network-Info: Media over IP");
}

int SipConnection::GetCSeqNumber(XPTransaction* message)
{
    // From "314 INVITE" the number is 314. A null message and a missing header both give 0.
    const char* c = message ? message->GetHeader("CSeq") : nullptr;
    return c ? strToInt(c) : 0;
}

int SipConnection::GetRSeqNumber(XPTransaction* message)
{
    const char* c = message ? message->GetHeader("RSeq") : nullptr;
    return c ? strToInt(c) : 0;
}

void SipConnection::RemoveTag(std::string& header)
{
    // "<sip:h>;tag=a;x=1" becomes "<sip:h>;x=1". A tag with no semicolon behind it goes up to a
    // closing bracket, so "<sip:h;tag=a>" becomes "<sip:h>", or else to the end of the text.
    const size_t tag = xpFindNoCase(header, ";tag=");
    if (tag != std::string::npos) {
        const size_t semicolon = header.find(';', tag + 1);
        if (semicolon != std::string::npos) {
            header.erase(tag, semicolon - tag);
            return;
        }
        const size_t angle = header.find('>', tag);
        header.erase(tag, angle == std::string::npos ? std::string::npos : angle - tag);
        return;
    }
    // Without a tag, parameters are removed instead, from the first semicolon on: "<sip:h;x=1>"
    // becomes "<sip:h>" and "sip:h;x=1" becomes "sip:h".
    const size_t semicolon = header.find(';');
    if (semicolon == std::string::npos)
        return;
    const size_t angle = header.find('>', semicolon);
    if (angle != std::string::npos)
        header.replace(semicolon, angle - semicolon + 1, ">");
    else
        header.resize(semicolon);
}

bool SipConnection::ParseViaSentBy(const char* via, std::string& host, int& port)
{
    // From "SIP/2.0/UDP h:5070;branch=b" the parameters are cut off first; field 2 is then
    // "h:5070", which gives host "h" and port 5070. A value with fewer than two fields returns
    // false and leaves host and port untouched.
    std::string value = via ? via : "";
    value = value.substr(0, value.find(';'));
    std::string sentBy;
    if (strGetField(value.c_str(), sentBy, 1, ' ', 0) < 2)
        return false;
    strGetField(value.c_str(), sentBy, 2, ' ', 0);
    // Preset for a sent-by that names no port.
    port = 5060;
    splitHostPort(sentBy.c_str(), host, port);
    return true;
}

// ---- the hooks' defaults ---------------------------------------------------------------------

void SipConnection::OnGenerateInviteOkTimeOut(XPTransaction* /*transaction*/)
{
    // The time-out defaults write a log line and nothing more. They neither end the dialog nor
    // touch the transaction, so a reaction to the peer's silence has to come from an override or
    // from the caller.
    logHook("OnGenerateInviteOkTimeOut");
}

void SipConnection::OnGenerateInviteRingingTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteRingingTimeOut");
}

void SipConnection::OnGenerateInviteSessionProgressTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteSessionProgressTimeOut");
}

void SipConnection::OnGenerateInviteNotAcceptableTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteNotAcceptableTimeOut");
}

void SipConnection::OnGenerateInviteTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteTimeOut");
}

void SipConnection::OnGenerateSubscribeTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateSubscribeTimeOut");
}

void SipConnection::OnGeneratePublishTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGeneratePublishTimeOut");
}

void SipConnection::OnGenerateByeTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateByeTimeOut");
}

void SipConnection::OnGeneratePrackTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGeneratePrackTimeOut");
}

void SipConnection::OnGenerateRequestTerminatedTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateRequestTerminatedTimeOut");
}

void SipConnection::OnGenerateInviteNotFoundTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteNotFoundTimeOut");
}

void SipConnection::OnGenerateInviteDeclineTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteDeclineTimeOut");
}

void SipConnection::OnGenerateInviteServiceUnavailableTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteServiceUnavailableTimeOut");
}

void SipConnection::OnGenerateInviteDoNotDisturbTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteDoNotDisturbTimeOut");
}

void SipConnection::OnRegistrationTimeOut(XPTransaction* /*transaction*/)
{
    // CheckTimers calls this hook with a null transaction when it gives up waiting, so an override
    // must not rely on having one.
    logHook("OnRegistrationTimeOut");
}

void SipConnection::OnRegistrationForbidden(XPTransaction* /*transaction*/)
{
    logHook("OnRegistrationForbidden");
}

void SipConnection::OnRegistrationPaymentRequired(XPTransaction* /*transaction*/)
{
    logHook("OnRegistrationPaymentRequired");
}

void SipConnection::OnRetransmit(int /*value*/)
{
}

void SipConnection::OnGenerateCancelTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateCancelTimeOut");
}

void SipConnection::OnGenerateInviteBusyTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteBusyTimeOut");
}

void SipConnection::OnGenerateInviteMovedTemporarilyTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateInviteMovedTemporarilyTimeOut");
}

void SipConnection::OnGenerateDoesnotExistTimeOut(XPTransaction* /*transaction*/)
{
    logHook("OnGenerateDoesnotExistTimeOut");
}

void SipConnection::OnInviteInWrongState(XPTransaction* /*transaction*/)
{
}

void SipConnection::OnRegistrationFailed()
{
    logHook("OnRegistrationFailed");
}

void SipConnection::OnGenerateOptions(XPTransaction* transaction)
{
    logHook("OnGenerateOptions");
    // With this call the transaction is handed over for good. An override that does not call the
    // default has to queue the transaction or delete it itself. The second argument is 1 for
    // messages sent once; -1 is used mostly where an answer or an ACK is awaited.
    queue(transaction, -1);
}

void SipConnection::OnSentOptions(XPTransaction* /*transaction*/)
{
    // The OnSent defaults only log and keep no state, so an override can replace them without
    // calling them.
    logHook("OnSentOptions");
}

void SipConnection::OnGenerateSubscribe(XPTransaction* transaction)
{
    logHook("OnGenerateSubscribe");
    queue(transaction, -1);
}

void SipConnection::OnSentSubscribe(XPTransaction* /*transaction*/)
{
    logHook("OnSentSubscribe");
}

void SipConnection::OnGenerateNotify(XPTransaction* transaction)
{
    logHook("OnGenerateNotify");
    queue(transaction, -1);
}

void SipConnection::OnSentNotify(XPTransaction* /*transaction*/)
{
    logHook("OnSentNotify");
}

void SipConnection::OnGenericCallBack(int /*value*/)
{
}

void SipConnection::OnGenerateInviteTrying(XPTransaction* transaction)
{
    logHook("OnGenerateInviteTrying");
    // A 100 is not confirmed by the peer, so it is sent once; if it is lost, the INVITE comes
    // again.
    queue(transaction, 1);
}

void SipConnection::OnGenerateInviteSessionProgress(XPTransaction* transaction)
{
    logHook("OnGenerateInviteSessionProgress");
    // A reliable provisional answer has to be repeated until the peer's PRACK confirms it (RFC
    // 3262), an ordinary one is sent once. With a code below 200 neither uses up the INVITE's
    // final answer in queue.
    queue(transaction, reliableProvisional ? -1 : 1);
}

void SipConnection::OnGenerateInviteRinging(XPTransaction* transaction)
{
    logHook("OnGenerateInviteRinging");
    queue(transaction, reliableProvisional ? -1 : 1);
}

void SipConnection::OnGenerateInviteNotAcceptable(XPTransaction* transaction)
{
    logHook("OnGenerateInviteNotAcceptable");
    // A refusal is a final answer to the INVITE and is confirmed by an ACK. If this CSeq has been
    // answered already, queue deletes the transaction, so an override must not use it after
    // calling the default.
    queue(transaction, -1);
}

void SipConnection::OnSentInviteNotAcceptable(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteNotAcceptable");
}

void SipConnection::OnGenerateInviteBusy(XPTransaction* transaction)
{
    logHook("OnGenerateInviteBusy");
    queue(transaction, -1);
}

void SipConnection::OnSentInviteBusy(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteBusy");
}

void SipConnection::OnGenerateInviteMovedTemporarily(XPTransaction* transaction)
{
    logHook("OnGenerateInviteMovedTemporarily");
    queue(transaction, -1);
}

void SipConnection::OnSentInviteMovedTemporarily(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteMovedTemporarily");
}

void SipConnection::OnGenerateInviteDoNotDisturb(XPTransaction* transaction)
{
    logHook("OnGenerateInviteDoNotDisturb");
    queue(transaction, -1);
}

void SipConnection::OnSentInviteDoNotDisturb(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteDoNotDisturb");
}

void SipConnection::OnGenerateInviteNotFound(XPTransaction* transaction)
{
    logHook("OnGenerateInviteNotFound");
    queue(transaction, -1);
}

void SipConnection::OnSentInviteNotFound(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteNotFound");
}

void SipConnection::OnGenerateRegisterUnAuthorized(XPTransaction* transaction)
{
    logHook("OnGenerateRegisterUnAuthorized");
    // A REGISTER knows no ACK: the reply is sent once, and a peer that missed it repeats its
    // request.
    queue(transaction, 1);
}

void SipConnection::OnSentRegisterUnAuthorized(XPTransaction* /*transaction*/)
{
    logHook("OnSentRegisterUnAuthorized");
}

void SipConnection::OnGenerateUnAuthorized(XPTransaction* transaction)
{
    logHook("OnGenerateUnAuthorized");
    queue(transaction, 1);
}

void SipConnection::OnSentUnAuthorized(XPTransaction* /*transaction*/)
{
    logHook("OnSentUnAuthorized");
}

void SipConnection::OnGenerateMethodNotAllowed(XPTransaction* transaction)
{
    logHook("OnGenerateMethodNotAllowed");
    queue(transaction, 1);
}

void SipConnection::OnSentMethodNotAllowed(XPTransaction* /*transaction*/)
{
    logHook("OnSentMethodNotAllowed");
}

void SipConnection::OnGenerateInviteDecline(XPTransaction* transaction)
{
    logHook("OnGenerateInviteDecline");
    queue(transaction, -1);
}

void SipConnection::OnSentInviteDecline(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteDecline");
}

void SipConnection::OnGenerateDoesnotExist(XPTransaction* transaction)
{
    logHook("OnGenerateDoesnotExist");
    queue(transaction, 1);
}

void SipConnection::OnSentDoesnotExist(XPTransaction* /*transaction*/)
{
    logHook("OnSentDoesnotExist");
}

void SipConnection::OnGenerateInviteAck(XPTransaction* transaction)
{
    logHook("OnGenerateInviteAck");
    // No answer comes to an ACK, so it is sent once. If it is lost, the peer repeats its final
    // answer and an ACK is due again. Being a request, it passes queue without the check for final
    // answers.
    queue(transaction, 1);
}

void SipConnection::OnGenerateNotFoundAck(XPTransaction* transaction)
{
    logHook("OnGenerateNotFoundAck");
    // The ACK of a refusal belongs to the INVITE's own transaction and bears its Via, unlike the
    // ACK of a 200; BuildRequest makes that difference by the reply's code.
    queue(transaction, 1);
}

void SipConnection::OnSentNotFoundAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentNotFoundAck");
}

void SipConnection::OnGenerateDeclineAck(XPTransaction* transaction)
{
    logHook("OnGenerateDeclineAck");
    queue(transaction, 1);
}

void SipConnection::OnSentDeclineAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentDeclineAck");
}

void SipConnection::OnGenerateBusyAck(XPTransaction* transaction)
{
    logHook("OnGenerateBusyAck");
    queue(transaction, 1);
}

void SipConnection::OnSentBusyAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentBusyAck");
}

void SipConnection::OnGenerateMovedPermanentlyAck(XPTransaction* transaction)
{
    logHook("OnGenerateMovedPermanentlyAck");
    queue(transaction, 1);
}

void SipConnection::OnSentMovedPermanentlyAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentMovedPermanentlyAck");
}

void SipConnection::OnGenerateMovedTemporarilyAck(XPTransaction* transaction)
{
    logHook("OnGenerateMovedTemporarilyAck");
    queue(transaction, 1);
}

void SipConnection::OnSentMovedTemporarilyAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentMovedTemporarilyAck");
}

void SipConnection::OnGenerateLegDoesNotExistAck(XPTransaction* transaction)
{
    logHook("OnGenerateLegDoesNotExistAck");
    queue(transaction, 1);
}

void SipConnection::OnSentLegDoesNotExistAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentLegDoesNotExistAck");
}

void SipConnection::OnGenerateTempUnavailableAck(XPTransaction* transaction)
{
    logHook("OnGenerateTempUnavailableAck");
    queue(transaction, 1);
}

void SipConnection::OnSentTempUnavailableAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentTempUnavailableAck");
}

void SipConnection::OnGenerateNotAcceptableAck(XPTransaction* transaction)
{
    logHook("OnGenerateNotAcceptableAck");
    queue(transaction, 1);
}

void SipConnection::OnSentNotAcceptableAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentNotAcceptableAck");
}

void SipConnection::OnGenerateIncompatibleMediaAck(XPTransaction* transaction)
{
    logHook("OnGenerateIncompatibleMediaAck");
    queue(transaction, 1);
}

void SipConnection::OnSentIncompatibleMediaAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentIncompatibleMediaAck");
}

void SipConnection::OnGenerateRequestPendingAck(XPTransaction* transaction)
{
    logHook("OnGenerateRequestPendingAck");
    // This ACK closes the transaction of the refused re-INVITE. The next attempt is a new request,
    // sent when the time set by RetryReinviteLater has come.
    queue(transaction, 1);
}

void SipConnection::OnSentRequestPendingAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentRequestPendingAck");
}

void SipConnection::OnGenerateByeOk(XPTransaction* transaction)
{
    logHook("OnGenerateByeOk");
    // Sent once, as the peer repeats its BYE when the 200 is lost.
    queue(transaction, 1);
}

void SipConnection::OnSentByeOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentByeOk");
}

void SipConnection::OnGenerateReferAccept(XPTransaction* transaction)
{
    logHook("OnGenerateReferAccept");
    // Says only that the REFER was taken; the outcome of the transfer is reported later through
    // NotifyReferProgress.
    queue(transaction, 1);
}

void SipConnection::OnSentReferAccept(XPTransaction* /*transaction*/)
{
    logHook("OnSentReferAccept");
}

void SipConnection::OnPreGenerateInviteOk(XPTransaction* /*transaction*/)
{
    logHook("OnPreGenerateInviteOk");
}

void SipConnection::OnGenerateInviteOk(XPTransaction* transaction)
{
    logHook("OnGenerateInviteOk");
    // A 200 to an INVITE is repeated until its ACK arrives. It passes queue when the CSeq is still
    // free, or was claimed with the same code and not yet answered; otherwise it is deleted there.
    queue(transaction, -1);
}

void SipConnection::OnSentInviteOk(XPTransaction* /*transaction*/, bool /*reconfigured*/)
{
    logHook("OnSentInviteOk");
}

void SipConnection::OnGenerateRegisterForbidden(XPTransaction* transaction)
{
    logHook("OnGenerateRegisterForbidden");
    queue(transaction, -1);
}

void SipConnection::OnSentRegisterForbidden(XPTransaction* /*transaction*/)
{
    logHook("OnSentRegisterForbidden");
}

void SipConnection::OnGenerateInviteServiceUnavailable(XPTransaction* transaction)
{
    logHook("OnGenerateInviteServiceUnavailable");
    queue(transaction, -1);
}

void SipConnection::OnSentInviteServiceUnavailable(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteServiceUnavailable");
}

void SipConnection::OnGeneratePrack(XPTransaction* transaction)
{
    logHook("OnGeneratePrack");
    // Unlike an ACK, a PRACK is a request with an answer of its own, so it is not limited to one
    // sending.
    queue(transaction, -1);
}

void SipConnection::OnSentPrack(XPTransaction* /*transaction*/)
{
    logHook("OnSentPrack");
}

void SipConnection::OnGenerateCancelOk(XPTransaction* transaction)
{
    logHook("OnGenerateCancelOk");
    // Answers the CANCEL itself. The CSeq copied from it names CANCEL and not INVITE, so queue
    // does not take this 200 for the INVITE's final answer, and the 487 to the INVITE can still
    // follow.
    queue(transaction, 1);
}

void SipConnection::OnSentCancelOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentCancelOk");
}

void SipConnection::OnGenerateInfo(XPTransaction* transaction)
{
    logHook("OnGenerateInfo");
    queue(transaction, -1);
}

void SipConnection::OnSentInfo(XPTransaction* /*transaction*/)
{
    logHook("OnSentInfo");
}

void SipConnection::OnGenerateUpdate(XPTransaction* transaction)
{
    logHook("OnGenerateUpdate");
    queue(transaction, -1);
}

void SipConnection::OnSentUpdate(XPTransaction* /*transaction*/)
{
    logHook("OnSentUpdate");
}

void SipConnection::OnGeneratePublish(XPTransaction* transaction)
{
    logHook("OnGeneratePublish");
    queue(transaction, -1);
}

void SipConnection::OnSentPublish(XPTransaction* /*transaction*/)
{
    logHook("OnSentPublish");
}

void SipConnection::OnGenerateMessage(XPTransaction* transaction)
{
    logHook("OnGenerateMessage");
    queue(transaction, -1);
}

void SipConnection::OnSentMessage(XPTransaction* /*transaction*/)
{
    logHook("OnSentMessage");
}

void SipConnection::OnGenerateInvite(XPTransaction* transaction)
{
    logHook("OnGenerateInvite");
    // BuildRequest has already stored this INVITE's number in the dialog, so a CANCEL can refer to
    // it from now on.
    queue(transaction, -1);
}

void SipConnection::OnSentInvite(XPTransaction* /*transaction*/)
{
    logHook("OnSentInvite");
}

void SipConnection::OnGenerateCancel(XPTransaction* transaction)
{
    logHook("OnGenerateCancel");
    // The CANCEL gets a 200 of its own, apart from the final answer to the INVITE, so it too can
    // be sent more than once.
    queue(transaction, -1);
}

void SipConnection::OnSentCancel(XPTransaction* /*transaction*/)
{
    logHook("OnSentCancel");
}

void SipConnection::OnGenerate4xxAck(XPTransaction* transaction)
{
    logHook("OnGenerate4xxAck");
    queue(transaction, 1);
}

void SipConnection::OnSent4xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnSent4xxAck");
}

void SipConnection::OnGenerate3xxAck(XPTransaction* transaction)
{
    logHook("OnGenerate3xxAck");
    queue(transaction, 1);
}

void SipConnection::OnSent3xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnSent3xxAck");
}

void SipConnection::OnGenerateRequestTerminatedAck(XPTransaction* transaction)
{
    logHook("OnGenerateRequestTerminatedAck");
    queue(transaction, 1);
}

void SipConnection::OnSentRequestTerminatedAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentRequestTerminatedAck");
}

void SipConnection::OnGenerate5xxAck(XPTransaction* transaction)
{
    logHook("OnGenerate5xxAck");
    queue(transaction, 1);
}

void SipConnection::OnSent5xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnSent5xxAck");
}

void SipConnection::OnGenerate6xxAck(XPTransaction* transaction)
{
    logHook("OnGenerate6xxAck");
    queue(transaction, 1);
}

void SipConnection::OnSent6xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnSent6xxAck");
}

void SipConnection::OnGenerateOptionsOk(XPTransaction* transaction)
{
    logHook("OnGenerateOptionsOk");
    queue(transaction, 1);
}

void SipConnection::OnSentOptionsOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentOptionsOk");
}

void SipConnection::OnGenerateSubscribeOk(XPTransaction* transaction)
{
    logHook("OnGenerateSubscribeOk");
    queue(transaction, 1);
}

void SipConnection::OnGeneratePrackOk(XPTransaction* transaction)
{
    logHook("OnGeneratePrackOk");
    // The CSeq of this 200 names PRACK, so it does not use up the final answer of the INVITE that
    // is still open.
    queue(transaction, 1);
}

void SipConnection::OnGenerateInfoOk(XPTransaction* transaction)
{
    logHook("OnGenerateInfoOk");
    queue(transaction, 1);
}

void SipConnection::OnSentInfoOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentInfoOk");
}

void SipConnection::OnGenerateUpdateOk(XPTransaction* transaction)
{
    logHook("OnGenerateUpdateOk");
    queue(transaction, 1);
}

void SipConnection::OnSentUpdateOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentUpdateOk");
}

void SipConnection::OnGeneratePublishOk(XPTransaction* transaction)
{
    logHook("OnGeneratePublishOk");
    queue(transaction, 1);
}

void SipConnection::OnSentPublishOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentPublishOk");
}

void SipConnection::OnGenerateNotifyOk(XPTransaction* transaction)
{
    logHook("OnGenerateNotifyOk");
    queue(transaction, 1);
}

void SipConnection::OnSentNotifyOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentNotifyOk");
}

void SipConnection::OnGenerateMessageOk(XPTransaction* transaction)
{
    logHook("OnGenerateMessageOk");
    queue(transaction, 1);
}

void SipConnection::OnSentMessageOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentMessageOk");
}

void SipConnection::OnGenerateRegisterAuthenticationRequired(XPTransaction* transaction)
{
    logHook("OnGenerateRegisterAuthenticationRequired");
    // Ends this REGISTER's transaction; the peer has to come back with a new request that carries
    // its credentials.
    queue(transaction, 1);
}

void SipConnection::OnSentRegisterAuthenticationRequired(XPTransaction* /*transaction*/)
{
    logHook("OnSentRegisterAuthenticationRequired");
}

void SipConnection::OnGenerateRegisterOk(XPTransaction* transaction)
{
    logHook("OnGenerateRegisterOk");
    queue(transaction, 1);
}

void SipConnection::OnSentRegisterOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentRegisterOk");
}

void SipConnection::OnGenerateAuthenticationRequiredAck(XPTransaction* transaction)
{
    logHook("OnGenerateAuthenticationRequiredAck");
    // Closes the challenged INVITE's transaction. The INVITE with credentials is a new one, so
    // this ACK has to go out for the old one whatever follows.
    queue(transaction, 1);
}

void SipConnection::OnSentAuthenticationRequiredAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentAuthenticationRequiredAck");
}

void SipConnection::OnGenerateUnauthorizedAck(XPTransaction* transaction)
{
    logHook("OnGenerateUnauthorizedAck");
    queue(transaction, 1);
}

void SipConnection::OnSentUnauthorizedAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentUnauthorizedAck");
}

void SipConnection::OnGenerateForbiddenAck(XPTransaction* transaction)
{
    logHook("OnGenerateForbiddenAck");
    queue(transaction, 1);
}

void SipConnection::OnSentForbiddenAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentForbiddenAck");
}

void SipConnection::OnGeneratePaymentRequiredAck(XPTransaction* transaction)
{
    logHook("OnGeneratePaymentRequiredAck");
    queue(transaction, 1);
}

void SipConnection::OnSentPaymentRequiredAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentPaymentRequiredAck");
}

void SipConnection::OnReceivedLoopbackInvite()
{
    // The OnReceived defaults only log and leave the dialog's state alone, so an override need not
    // call them to keep the dialog working.
    logHook("OnReceivedLoopbackInvite");
}

void SipConnection::OnReceivedLoopbackBye()
{
    logHook("OnReceivedLoopbackBye");
}

void SipConnection::OnReceivedInviteRequestTerminated(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteRequestTerminated");
}

void SipConnection::OnReceivedInviteMovedTemporarily(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteMovedTemporarily");
}

void SipConnection::OnReceivedInviteMovedPermanently(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteMovedPermanently");
}

void SipConnection::OnReceivedInviteTrying(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteTrying");
}

void SipConnection::OnReceivedInviteLegDoesNotExist(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteLegDoesNotExist");
}

void SipConnection::OnReceivedInviteTempUnavailable(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteTempUnavailable");
}

void SipConnection::OnReceivedInviteNotAcceptable(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteNotAcceptable");
}

void SipConnection::OnReceivedInviteIncompatibleMedia(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteIncompatibleMedia");
}

void SipConnection::OnReceivedInviteRequestPending(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteRequestPending");
}

void SipConnection::OnReceivedInviteAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteAck");
}

void SipConnection::OnReceivedRefer(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRefer");
}

void SipConnection::OnReceivedBusyAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedBusyAck");
}

void SipConnection::OnReceivedMovedTemporarilyAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMovedTemporarilyAck");
}

void SipConnection::OnReceivedServiceUnavailableAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedServiceUnavailableAck");
}

void SipConnection::OnReceivedRequestTerminatedAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRequestTerminatedAck");
}

void SipConnection::OnReceivedMessage(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMessage");
}

void SipConnection::OnReceivedNotify(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedNotify");
}

void SipConnection::OnReceivedInfoOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInfoOk");
}

void SipConnection::OnReceivedPublishOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedPublishOk");
}

void SipConnection::OnReceivedReferAccept(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedReferAccept");
}

void SipConnection::OnReceivedMessageOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMessageOk");
}

void SipConnection::OnReceivedOptionsOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedOptionsOk");
}

void SipConnection::OnReceivedSubscribeOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedSubscribeOk");
}

void SipConnection::OnReceivedNotifyOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedNotifyOk");
}

void SipConnection::OnReceivedRegisterOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRegisterOk");
}

bool SipConnection::OnReceivedInviteOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteOk");
    // The one OnReceived default with a result, which an override has to supply as well.
    return true;
}

void SipConnection::OnReceivedInviteRinging(XPTransaction* /*reply*/, int /*value*/)
{
    logHook("OnReceivedInviteRinging");
}

void SipConnection::OnReceivedInviteCallBeingForwarded(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteCallBeingForwarded");
}

void SipConnection::OnReceivedSessionProgress(XPTransaction* /*reply*/, int /*value*/)
{
    logHook("OnReceivedSessionProgress");
}

void SipConnection::OnReceivedInvite3xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInvite3xx");
}

void SipConnection::OnReceivedInvite4xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInvite4xx");
}

void SipConnection::OnReceivedRegisterFailure(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRegisterFailure");
}

void SipConnection::OnReceivedInvite5xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInvite5xx");
}

void SipConnection::OnReceivedInvite6xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInvite6xx");
}

void SipConnection::OnReceivedMessage3xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMessage3xx");
}

void SipConnection::OnReceivedMessage4xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMessage4xx");
}

void SipConnection::OnReceivedMessage5xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMessage5xx");
}

void SipConnection::OnReceivedMessage6xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedMessage6xx");
}

void SipConnection::OnReceivedRegister3xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRegister3xx");
}

void SipConnection::OnReceivedRegister4xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRegister4xx");
}

void SipConnection::OnReceivedRegister5xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRegister5xx");
}

void SipConnection::OnReceivedRegister6xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedRegister6xx");
}

void SipConnection::OnReceivedSubscribe3xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedSubscribe3xx");
}

void SipConnection::OnReceivedSubscribe4xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedSubscribe4xx");
}

void SipConnection::OnReceivedSubscribe5xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedSubscribe5xx");
}

void SipConnection::OnReceivedSubscribe6xx(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedSubscribe6xx");
}

void SipConnection::OnReceivedInviteNotFound(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteNotFound");
}

void SipConnection::OnReceivedInviteDecline(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteDecline");
}

void SipConnection::OnReceivedNotAcceptableAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedNotAcceptableAck");
}

void SipConnection::OnReceivedNotFoundAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedNotFoundAck");
}

void SipConnection::OnReceived3xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceived3xxAck");
}

void SipConnection::OnReceived4xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceived4xxAck");
}

void SipConnection::OnReceived5xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceived5xxAck");
}

void SipConnection::OnReceived6xxAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceived6xxAck");
}

void SipConnection::OnReceivedUnauthorized(XPTransaction* /*transaction*/)
{
    // Notes the challenge and does not answer it; no credentials are made here.
    logHook("OnReceivedUnauthorized");
}

void SipConnection::OnReceivedForbidden(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedForbidden");
}

void SipConnection::OnReceivedPaymentRequired(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedPaymentRequired");
}

void SipConnection::OnReceivedDeclineAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedDeclineAck");
}

void SipConnection::OnReceivedIncompatibleMediaAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedIncompatibleMediaAck");
}

void SipConnection::OnReceivedLegDoesNotExistAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedLegDoesNotExistAck");
}

void SipConnection::OnReceivedTempUnavailableAck(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedTempUnavailableAck");
}

void SipConnection::OnReceivedAuthenticationRequired(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedAuthenticationRequired");
}

void SipConnection::OnReceivedIntervalTooBrief(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedIntervalTooBrief");
}

void SipConnection::OnReceivedSessionIntervalTooBrief(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedSessionIntervalTooBrief");
}

void SipConnection::OnGenerateRegister(XPTransaction* transaction)
{
    logHook("OnGenerateRegister");
    // The number of sendings is 30, or 3000000 when the endpoint is set to register for ever, so
    // that a registrar that stays silent for long is still asked.
    queue(transaction, endpoint->GetRegisterForever() ? 3000000 : 30);
}

void SipConnection::OnSentRegister(XPTransaction* /*transaction*/)
{
    logHook("OnSentRegister");
}

void SipConnection::OnGenerateRefer(XPTransaction* transaction)
{
    logHook("OnGenerateRefer");
    // The reply to a REFER tells only whether the request was taken; how the transfer goes arrives
    // later in NOTIFY requests.
    queue(transaction, -1);
}

void SipConnection::OnSentRefer(XPTransaction* /*transaction*/)
{
    logHook("OnSentRefer");
}

void SipConnection::OnGenerateBye(XPTransaction* transaction)
{
    logHook("OnGenerateBye");
    // When RenewAuthorization succeeded, the request passed here is the rebuilt one, with
    // credentials made for the BYE.
    queue(transaction, -1);
}

void SipConnection::OnSentBye(XPTransaction* /*transaction*/)
{
    logHook("OnSentBye");
}

void SipConnection::OnGenerateRequestTerminated(XPTransaction* transaction)
{
    logHook("OnGenerateRequestTerminated");
    // The 487 is the final answer to a cancelled INVITE. If a 200 to the same CSeq was queued
    // before the CANCEL came, queue drops the 487, and the call then has to be ended by a BYE.
    queue(transaction, -1);
}

void SipConnection::OnSentRequestTerminated(XPTransaction* /*transaction*/)
{
    logHook("OnSentRequestTerminated");
}

// The value is the percentage that CheckTimers works out while it waits for the registration; the
// default ignores it.
void SipConnection::OnRegistrationProgress(int /*value*/)
{
}
} // namespace vq
