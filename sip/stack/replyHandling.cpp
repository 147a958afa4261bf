// What the user agent does with the replies to its dialogs' requests: provisional answers are
// reported, a 200 to INVITE completes the call (remote target, route set, media) and is
// acknowledged, a challenge is answered and the request sent again with credentials, and every
// other final answer to an INVITE gets its ACK. Runs on the receive path with the table lock
// and the connection-list lock held.
#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"
#include "applayers/STUNStack.h"

#include <cstdio>

namespace vq {

namespace {

// Compared before a challenge is answered, while AnswerChallenge counts up, so three challenges in
// a row are answered and the fourth is not. A 200 to a request of the dialog sets the count back
// to 0 in replyOk.
constexpr int DIGEST_ATTEMPT_LIMIT = 3;
constexpr int ICE_CHECKS_MAX = 8;

// The clock is stored as int but subtracted as unsigned, so a tick counter that has wrapped still
// gives the right span: a start of 0xFFFFFFF0 and a count of 0x10 now make 32.
int sinceClock(int clock) { return int(tickCount() - uint32_t(clock)); }

// A null method matches no name, so callers can pass GetMethod() on without a check of their own.
bool is(const char* method, const char* name) { return method && xpEqualNoCase(method, name); }

// A header's leading number, or -1 when absent, not a number or outside 0..2^31-1.
int leadingNumber(const char* v)
{
    if (!v)
        return -1;
    while (*v == ' ' || *v == '\t')
        ++v;
    // A sign is no digit, so "-5" gives -1 like any other text. What follows the digits is
    // ignored: "1800;refresher=uac" gives 1800.
    if (*v < '0' || *v > '9')
        return -1;
    int64_t n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        n = n * 10 + (*v - '0');
        // Checked after every digit, so n cannot overflow its 64 bits however long the digits run;
        // "2147483648" already gives -1.
        if (n > INT32_MAX)
            return -1;
    }
    return int(n);
}

// Whether the INVITE this side of the dialog sent last is still without a final answer (the
// caller holds the table lock).
bool inviteAwaitsFinalAnswer(const SipEndPoint* endpoint, const SipConnection* dialog)
{
    // An established session has had its final answer, and an incoming dialog was not opened by an
    // INVITE of ours, so the table need not be searched for either.
    if (dialog->IsIncoming() || dialog->IsSessionEstablished())
        return false;
    const std::vector<XPTransaction*>* filed = endpoint->TransactionsWithCallId(dialog->GetCallId());
    bool sent = false;
    for (size_t i = 0; filed && i < filed->size(); ++i) {
        XPTransaction* t = (*filed)[i];
        std::string m;
        // The CSeq number picks the newest INVITE only. An earlier one under the same Call-ID,
        // such as one refused with 401 before the credentials were sent, has its final answer and
        // would otherwise make the newest look answered.
        if (!SipEndPoint::GetCSeqMethod(t, m) || !xpEqualNoCase(m, "INVITE") ||
            SipConnection::GetCSeqNumber(t) != dialog->GetInviteCSeq())
            continue;
        if (t->IsOutgoing() && is(t->GetMethod(), "INVITE"))
            sent = true;
        else if (!t->IsOutgoing() && t->GetReplyCode() >= 200)
            return false;
    }
    // Provisional replies change nothing above. If the table no longer holds the INVITE this is
    // false too, and the BYE handling in replyOk then does not wait for an answer.
    return sent;
}

} // namespace

// The result says whether the reply carried a challenge, not whether it could be answered: out may
// be empty although true is returned. Only when neither header is present is the result false, and
// the attempt is then not counted.
bool SipEndPoint::AnswerChallenge(SipConnection* dialog, XPTransaction* reply, XPTransaction* request,
                                  const char* method, std::string& out)
{
    const char* challenge = reply->GetHeader("WWW-Authenticate", 1);
    if (!challenge)
        challenge = reply->GetHeader("Proxy-Authenticate", 1);
    if (!challenge)
        return false;
    // Counted before the digest is made, so a challenge that yields no credentials also uses up an
    // attempt.
    dialog->SetDigestAttempts(dialog->GetDigestAttempts() + 1);
    std::string user = GetAuthorizationUsername();
    if (user.empty())
        user = GetUsername();
    const char* uri = request->GetRequestUri();
    out.clear();
    GenerateDigest(nullptr, challenge, uri ? uri : "", user.c_str(), GetPassword().c_str(), method,
                   dialog->GetNonceCount(), GetUseQopSingleQuote(), out, GetAkaOp().c_str(), nullptr);
    // The nonce count moves on only after it went into a digest; the next use of the same nonce
    // must carry a higher one.
    if (!out.empty())
        dialog->NextNonceCount();
    return true;
}

// Both tags of the dialog are compared with the From tag of each transaction, so a request sent by
// either side can match. The dialog's From tag is tried against the whole list before its To tag,
// and within one pass the first transaction filed wins.
XPTransaction* SipEndPoint::FindTransactionByTag(const SipConnection* dialog) const
{
    if (!dialog)
        return nullptr;
    const std::vector<XPTransaction*>* filed = TransactionsWithCallId(dialog->GetCallId());
    if (!filed)
        return nullptr;
    for (const std::string& tag : {sipTagOf(dialog->GetFrom().c_str()), sipTagOf(dialog->GetTo().c_str())}) {
        // An empty tag names nobody; compared, it could match a transaction whose From has no tag.
        if (tag.empty())
            continue;
        for (XPTransaction* t : *filed)
            if (xpEqualNoCase(sipTagOf(t->GetHeaderOrCompact("From", "f", 1)), tag))
                return t;
    }
    return nullptr;
}

// Gives the linked dialog only when a transfer target is set and a request is waiting there.
// Callers answer that pending request at once, so a non-null result also promises that
// GetPendingRequest() is not null.
SipConnection* SipEndPoint::relayPeer(SipConnection* dialog)
{
    SipConnection* other = dialog->GetLinkedDialog();
    return !dialog->GetTransferTarget().empty() && other && other->GetPendingRequest() ? other : nullptr;
}

// True means that the candidates were gone through, not that one of them worked. It is false only
// without a STUN stack or a remote description.
bool SipEndPoint::EvaluateIceCandidates(MediaDescription* /*local*/, MediaDescription* remote)
{
    STUNStack* stun = GetStunStack();
    if (!stun || !remote)
        return false;
    // Each check may wait two seconds on the receive path: a peer's list is tried so far only.
    int checks = 0;
    for (MediaDescription* e = remote->First(); e; e = e->Next()) {
        for (uint32_t i = 0; i < e->GetCandidateCount(); ++i) {
            const std::string address = e->GetCandidateAddress(i);
            const int port = e->GetCandidatePort(i);
            Log(this, "ICE Candidate: [%s:%d]", address.c_str(), port);
            // The count runs over all entries together, not per entry: if the first has six
            // candidates that fail, the second gets two checks. Entries not reached keep the
            // address and port they had.
            if (checks++ >= ICE_CHECKS_MAX)
                return true;
            std::string mapped;
            int mappedPort = 0;
            // The first candidate for which the check succeeds becomes the entry's address and the
            // rest of its list is skipped. The mapped address is only the by-product of the check
            // and is not used.
            if (stun->TranslateAddress(mapped, mappedPort, address.c_str(), port)) {
                e->SetAddress(address.c_str());
                e->SetPort(port);
                break;
            }
        }
    }
    return true;
}

void SipEndPoint::OnTransactionTimeout(XPTransaction* transaction)
{
    SipConnection* dialog = transaction ? DialogOf(transaction) : nullptr;
    if (!dialog)
        return;
    const std::string& name = transaction->GetId();
    // The transaction's id tells which step of the dialog ran out of time. A name not listed
    // leaves through the last else, so its dialog is not marked for termination; each listed one
    // first runs its handler and is then marked below.
    auto named = [&](const char* n) { return xpEqualNoCase(name, n); };
    if (named("InviteOk"))
        dialog->OnGenerateInviteOkTimeOut(transaction);
    else if (named("InviteNotAcceptable"))
        dialog->OnGenerateInviteNotAcceptableTimeOut(transaction);
    else if (named("DoesnotExist"))
        dialog->OnGenerateDoesnotExistTimeOut(transaction);
    else if (named("Invite"))
        dialog->OnGenerateInviteTimeOut(transaction);
    else if (named("Cancel"))
        dialog->OnGenerateCancelTimeOut(transaction);
    else if (named("Subscribe"))
        dialog->OnGenerateSubscribeTimeOut(transaction);
    else if (named("Bye"))
        dialog->OnGenerateByeTimeOut(transaction);
    else if (named("RequestTerminated"))
        dialog->OnGenerateRequestTerminatedTimeOut(transaction);
    else if (named("InviteBusy"))
        dialog->OnGenerateInviteBusyTimeOut(transaction);
    else if (named("InviteDecline"))
        dialog->OnGenerateInviteDeclineTimeOut(transaction);
    else if (named("InviteServiceUnavailable"))
        dialog->OnGenerateInviteServiceUnavailableTimeOut(transaction);
    else if (named("Register")) {
        dialog->SetRegistrationFailed(true);
        dialog->OnRegistrationTimeOut(transaction);
        SetRegistrationConnection(nullptr);
    } else
        return;
    Log(this, "Transaction timeout; terminating connection");
    dialog->SetTerminate(true);
}

bool SipEndPoint::OnReplyReceived(XPTransaction* reply, XPTransaction* request)
{
    SetTagFilters(reply);
    if (!request) {
        Log(this, "Cannot find associated transaction");
        return false;
    }
    const char* method = request->GetMethod();
    if (!method) {
        Log(this, "No request for transaction");
        StopRetransmissions(reply);
        return false;
    }
    SipConnection* dialog = GetSipConnection(reply);
    if (!dialog) {
        Log(this, "Call-ID not found");
        StopRetransmissions(reply);
        return false;
    }
    const int code = reply->GetReplyCode();
    // A 2xx of another branch of our forked INVITE (RFC 3261 §13.2.2.4), or the answer to the
    // BYE that ended such a branch: the call stays with the dialog it has.
    if (code >= 200 && code < 300 && dialog->IsOtherBranch(reply)) {
        if (is(method, "INVITE"))
            dialog->EndOtherBranch(reply);
        else
            StopRetransmissions(reply);
        // Leaving here keeps the other branch's To tag, address and route set out of the dialog,
        // all of which the steps below would take from the reply.
        return true;
    }
    dialog->OnReply(code);
    // Refusals count as well as a 200. It must come before the switch, where a 422, a 491 or a
    // challenge may start the next INVITE.
    if (code >= 200 && is(method, "INVITE"))
        dialog->EndReinvite();
    if (GetReturnToOriginalPort())
        dialog->SetRemoteAddressFromMessage(reply);
    // The dialog keeps From and To as they stood in the request that opened it, while a reply's To
    // names whoever received our request. On a call the peer opened, our BYE is addressed to the
    // caller, so the To of its answer belongs in the dialog's From.
    if (const char* to = reply->GetHeaderOrCompact("To", "t", 1)) {
        if (dialog->IsIncoming())
            dialog->SetFrom(to);
        else
            dialog->SetTo(to);
    }
    const bool invite = is(method, "INVITE");
    // Our BYE has ended this early dialog: the INVITE's final answer is only acknowledged, as
    // its transaction must (RFC 3261 §17.1.1.3), and the dialog goes.
    if (invite && code >= 300 && dialog->IsEndingAtFinalAnswer()) {
        // Returning from here, before the switch, matters: a 401 or 422 handled there would send
        // the INVITE again for a call that was already hung up.
        if (code == 487) {
            dialog->OnReceivedInviteRequestTerminated(reply);
            dialog->GenerateRequestTerminatedAck(reply);
        } else {
            dialog->Generate4xxAck(reply);
        }
        dialog->SetTerminate(true);
        return true;
    }

    switch (code) {
    case 100:
        if (!invite) {
            Log(this, "T received for unknown state");
            return false;
        }
        dialog->SetTryingReceived(true);
        dialog->OnReceivedInviteTrying(reply);
        dialog->SetTimeTo100(sinceClock(dialog->GetRequestClock()));
        return true;
    case 180:
    case 183: {
        if (!invite) {
            Log(this, code == 180 ? "R received for unknown state" : "SP received for unknown state");
            return false;
        }
        if (code == 183)
            dialog->ProcessViaAndRR(reply, false);
        if (const char* alert = reply->GetHeader("Alert-Info", 1)) {
            std::string inner;
            strGetAngleContent(alert, inner);
            dialog->SetAlertInfoProvisional(inner.c_str());
        }
        // Stays null when there is no SDP, no local media or nothing in common; the handlers below
        // are told just that, as 1 or 0.
        MediaDescription* negotiated = nullptr;
        if (const char* sdp = reply->GetBodyByType("application/sdp")) {
            MediaDescription* answer = parseSdp(sdp);
            if (answer && dialog->GetLocalMedia()) {
                negotiated = dialog->GetLocalMedia()->Negotiate(answer, GetSdpMimic(), GetMatchPayloadType(),
                                                                GetIgnorePayloadTypeZero(), GetSymmetricRfc2833());
                if (negotiated)
                    dialog->SetLocalMedia(negotiated);
            }
            // Kept for the final answer: a 200 without SDP is accepted in replyOk if the dialog
            // has remote media by then, and a copy of it is negotiated.
            dialog->SetRemoteMedia(answer);
            dialog->SetEarlyMedia(true);
        } else {
            Log(this, "SP has no SDP");
        }
        dialog->SetTimeTo18x(sinceClock(dialog->GetRequestClock()));
        if (code == 180) {
            dialog->OnReceivedInviteRinging(reply, negotiated ? 1 : 0);
            // The caller of a relayed call hears that the other leg rings.
            if (SipConnection* other = relayPeer(dialog))
                other->GenerateInviteRinging(other->GetPendingRequest());
        } else {
            dialog->OnReceivedSessionProgress(reply, negotiated ? 1 : 0);
        }
        prackRule(dialog, reply, code == 183 ? "Error: SP has no RSeq" : "Error: R has no RSeq");
        return true;
    }
    case 181:
        if (!invite) {
            Log(this, "R received for unknown state");
            return false;
        }
        dialog->OnReceivedInviteCallBeingForwarded(reply);
        prackRule(dialog, reply, "Error: R has no RSeq");
        return true;
    case 202:
        if (!is(method, "REFER"))
            break;
        // In a relayed transfer the acceptance is passed on to the request waiting in the other
        // leg; without such a leg the dialog's own handler gets it.
        if (SipConnection* other = relayPeer(dialog))
            other->GenerateReferAccept(other->GetPendingRequest());
        else
            dialog->OnReceivedReferAccept(reply);
        break;
    case 422:
        if (!invite) {
            Log(this, "SITB received for unknown state");
            break;
        }
        dialog->OnReceivedSessionIntervalTooBrief(reply);
        // Set before the INVITE is generated again, so that the new one can ask for the longer
        // interval. A missing, unreadable or zero Min-SE leaves the interval as it was.
        if (const int minSe = leadingNumber(reply->GetHeader("Min-SE", 1)); minSe > 0)
            dialog->SetSessionInterval(minSe);
        dialog->GenerateReInvite(false, false);
        break;
    case 423:
        if (!is(method, "REGISTER")) {
            Log(this, "ITB received for unknown state");
            break;
        }
        dialog->OnReceivedIntervalTooBrief(reply);
        // The new expiry is set on the endpoint, not on the dialog, and before the retry that is
        // to use it. The retry goes through the counted path, so a registrar that keeps answering
        // 423 cannot keep it going for ever.
        if (const int minExpires = leadingNumber(reply->GetHeader("Min-Expires", 1)); minExpires > 0)
            SetRegistrationExpires(minExpires);
        retryRegistration(dialog);
        break;
    case 200: {
        // The callee answered the INVITE after it had answered our early BYE: the 200 is
        // acknowledged as any, and the call it set up is ended with a BYE of its own.
        const bool endedAlready = invite && dialog->IsEndingAtFinalAnswer();
        // The waiting state is read first and lifted before the 200 is handled, since the dialog
        // must outlive this answer to send its BYE.
        if (endedAlready)
            dialog->KeepAfterFinalAnswer();
        // The BYE comes after this call because replyOk stores the remote target and generates the
        // ACK, and the BYE ends the call these have set up.
        const bool handled = replyOk(dialog, reply, request);
        if (endedAlready)
            dialog->GenerateBye();
        return handled;
    }
    case 301:
    case 302:
        if (!invite) {
            Log(this, code == 302 ? "MT received for unknown state" : "MP received for unknown state");
            break;
        }
        // Stored before the handlers run, so that they find the new target in the dialog.
        dialog->StoreRedirectContact(reply);
        if (code == 302) {
            dialog->OnReceivedInviteMovedTemporarily(reply);
            dialog->GenerateMovedTemporarilyAck(reply);
        } else {
            dialog->OnReceivedInviteMovedPermanently(reply);
            dialog->GenerateMovedPermanentlyAck(reply);
        }
        break;
    case 401:
    case 407:
    case 403:
    case 402:
    case 400:
        // These five share one path because what decides is the challenge header, not the code: a
        // 400, 402 or 403 that carries one is handled as a challenge, and without one as a plain
        // refusal.
        replyChallenge(dialog, reply, request);
        break;
    default:
        // Codes without a case of their own also arrive here as provisional answers: a 182 to an
        // INVITE matches nothing in inviteRefused, and the test for 300 keeps such codes from
        // otherRefused. Both still count as handled.
        if (invite)
            inviteRefused(dialog, reply, code);
        else if (code >= 300)
            otherRefused(dialog, reply, request, code);
        break;
    }
    return true;
}

void SipEndPoint::prackRule(SipConnection* dialog, XPTransaction* reply, const char* missing)
{
    // An RSeq header marks a provisional answer sent reliably, which has to be acknowledged with a
    // PRACK. Its absence is worth a log line only when the dialog uses reliable provisional
    // answers.
    if (reply->GetHeader("RSeq", 1))
        dialog->GeneratePrack(reply);
    else if (dialog->IsReliableProvisional())
        Log(this, "%s", missing);
}

void SipEndPoint::otherRefused(SipConnection* dialog, XPTransaction* reply, XPTransaction* request, int code)
{
    const char* method = request->GetMethod();
    // A 503 gives 5. The caller passes only codes from 300 up, so the last branch of each method
    // stands for 6xx. Codes with their own case in OnReplyReceived, such as 302 or 401, do not get
    // here.
    const int kind = code / 100;
    if (is(method, "MESSAGE")) {
        if (kind == 3)
            dialog->OnReceivedMessage3xx(reply);
        else if (kind == 4)
            dialog->OnReceivedMessage4xx(reply);
        else if (kind == 5)
            dialog->OnReceivedMessage5xx(reply);
        else
            dialog->OnReceivedMessage6xx(reply);
    } else if (is(method, "REGISTER")) {
        if (kind == 3)
            dialog->OnReceivedRegister3xx(reply);
        else if (kind == 4)
            dialog->OnReceivedRegister4xx(reply);
        else if (kind == 5)
            dialog->OnReceivedRegister5xx(reply);
        else
            dialog->OnReceivedRegister6xx(reply);
    } else if (is(method, "SUBSCRIBE")) {
        if (kind == 3)
            dialog->OnReceivedSubscribe3xx(reply);
        else if (kind == 4)
            dialog->OnReceivedSubscribe4xx(reply);
        else if (kind == 5)
            dialog->OnReceivedSubscribe5xx(reply);
        else
            dialog->OnReceivedSubscribe6xx(reply);
        // A refused subscription leaves the dialog without a purpose, so it ends here; a refused
        // MESSAGE or REGISTER leaves that to its handler.
        dialog->SetTerminate(true);
    } else {
        Log(this, "%dxx received for unknown state", kind);
    }
}

void SipEndPoint::retryRegistration(SipConnection* dialog)
{
    // False means that another try is allowed. The 423 and the challenge path count on the same
    // counter, so a registrar that alternates between them still reaches the end.
    if (!dialog->IncrementRegistrationRetries()) {
        dialog->GenerateRegister(false);
        return;
    }
    endRegistration(dialog);
}

bool SipEndPoint::replyRegisterOk(SipConnection* dialog, XPTransaction* reply)
{
    dialog->ProcessViaAndRR(reply, false);
    // Read before the granted time overwrites it further down. An interval of 0 means that this
    // REGISTER removed the registration, so its dialog has nothing left to do.
    const int current = dialog->GetRegistrationInterval();
    if (current == 0)
        dialog->SetTerminate(true);
    int granted = -1;
    if (const char* contact = reply->GetHeaderOrCompact("Contact", "m", 1)) {
        const std::string_view c(contact);
        const size_t at = xpFindNoCase(c, "expires=");
        // Takes what stands between "expires=" and the next semicolon:
        // "<sip:a@b>;expires=600;q=0.5" gives 600. With no further semicolon the length computed
        // from npos is huge, and substr stops at the end of the text.
        if (at != std::string_view::npos)
            granted = leadingNumber(std::string(c.substr(at + 8, c.find(';', at) - at - 8)).c_str());
    }
    // The time comes from the first source that has one: the Contact's own parameter, then the
    // Expires header, then the interval asked for. A granted 0 is a valid value and stops the
    // search, hence the tests for below 0.
    if (granted < 0)
        granted = leadingNumber(reply->GetHeader("Expires", 1));
    if (granted < 0)
        granted = current;
    if (const char* to = reply->GetHeaderOrCompact("To", "t", 1))
        dialog->SetTo(to);
    // The forced interval can only shorten: with 300 forced, a granted 3600 becomes 300, while a
    // granted 60 stays.
    if (GetForceRegistrationFlag() && GetForceRegistration() < granted)
        granted = GetForceRegistration();
    dialog->SetRegistrationInterval(granted);
    dialog->OnReceivedRegisterOk(reply);
    SetRegistered(true);
    return true;
}

// Codes with a handler of their own are taken first, the rest by class. The dialog's handler runs
// before the ACK is generated. A code below 300 passes through without effect.
void SipEndPoint::inviteRefused(SipConnection* dialog, XPTransaction* reply, int code)
{
    switch (code) {
    case 404: dialog->OnReceivedInviteNotFound(reply); dialog->GenerateNotFoundAck(reply); return;
    case 603: dialog->OnReceivedInviteDecline(reply); dialog->GenerateDeclineAck(reply); return;
    case 488: dialog->OnReceivedInviteNotAcceptable(reply); dialog->GenerateNotAcceptableAck(reply); return;
    case 481: dialog->OnReceivedInviteLegDoesNotExist(reply); dialog->GenerateLegDoesNotExistAck(reply); return;
    case 480: dialog->OnReceivedInviteTempUnavailable(reply); dialog->GenerateTempUnavailableAck(reply); return;
    case 415: dialog->OnReceivedInviteIncompatibleMedia(reply); dialog->GenerateIncompatibleMediaAck(reply); return;
    case 491:
        dialog->OnReceivedInviteRequestPending(reply);
        dialog->GenerateRequestPendingAck(reply);
        // A 491 means that both sides sent a re-INVITE at the same time, so it is tried again
        // later. This applies only within an established session; a first INVITE is acknowledged
        // and not repeated.
        if (dialog->IsSessionEstablished())
            dialog->RetryReinviteLater();
        return;
    case 486: dialog->OnReceivedInviteBusy(reply); dialog->GenerateBusyAck(reply); return;
    case 487: dialog->OnReceivedInviteRequestTerminated(reply); dialog->GenerateRequestTerminatedAck(reply); return;
    case 482: Log(this, "LD received for unknown state"); return;
    default: break;
    }
    if (code >= 300 && code <= 399) {
        dialog->OnReceivedInvite3xx(reply);
        dialog->Generate3xxAck(reply);
    } else if (code >= 400 && code <= 499) {
        dialog->OnReceivedInvite4xx(reply);
        dialog->Generate4xxAck(reply);
    } else if (code >= 500 && code <= 599) {
        dialog->OnReceivedInvite5xx(reply);
        dialog->Generate5xxAck(reply);
    } else if (code >= 600 && code <= 699) {
        dialog->OnReceivedInvite6xx(reply);
        dialog->Generate6xxAck(reply);
    }
}

void SipEndPoint::replyChallenge(SipConnection* dialog, XPTransaction* reply, XPTransaction* request)
{
    const int code = reply->GetReplyCode();
    const char* method = request->GetMethod();
    const bool invite = is(method, "INVITE");
    // A request inside the dialog keeps the dialog's tags when it is sent again; only the tag a
    // first request (or a REGISTER, which forms no dialog) got with its challenge goes.
    const bool inDialog = !is(method, "REGISTER") && !sipTagOf(request->GetHeaderOrCompact("To", "t", 1)).empty();
    // OnReplyReceived has already copied the challenge's To, tag included, into the dialog. A
    // first INVITE sent again with that tag would look like a request inside a dialog the peer
    // does not have. On an incoming dialog the peer's tag is in From.
    auto removePeerTag = [&] {
        if (inDialog)
            return;
        if (dialog->IsIncoming())
            dialog->RemoveFromTag();
        else
            dialog->RemoveToTag();
    };
    if (dialog->GetDigestAttempts() >= DIGEST_ATTEMPT_LIMIT) {
        Log(this, "Reached digest counter limit %d", dialog->GetDigestAttempts());
        removePeerTag();
        // The refused INVITE is still acknowledged.
        if (invite)
            dialog->Generate4xxAck(reply);
        return;
    }
    std::string credentials;
    if (!AnswerChallenge(dialog, reply, request, method, credentials)) {
        Log(this, "401/3/7 doesnot include -Authenticate header");
        // Nothing can be answered without a challenge, so the request is not sent again, and 400,
        // 402 and 403 are reported as the refusals they are. For a REGISTER a bare 400 ends the
        // registration at once.
        if (is(method, "REGISTER")) {
            if (code == 403)
                dialog->OnRegistrationForbidden(reply);
            else if (code == 402)
                dialog->OnRegistrationPaymentRequired(reply);
            else if (code == 400)
                endRegistration(dialog);
        } else if (invite) {
            if (code == 403) {
                dialog->OnReceivedForbidden(reply);
                dialog->GenerateForbiddenAck(reply);
            } else if (code == 402) {
                dialog->OnReceivedPaymentRequired(reply);
                dialog->GeneratePaymentRequiredAck(reply);
            } else if (code == 400) {
                dialog->OnReceivedInvite4xx(reply);
                dialog->Generate4xxAck(reply);
            }
        }
        return;
    }
    switch (code) {
    case 401:
        // Stored in the dialog before the request is generated again at the end, which is how the
        // credentials reach it. A 401 and a 407 fill different headers, so a request may need both
        // in turn.
        dialog->SetAuthorization(credentials.c_str());
        dialog->OnReceivedUnauthorized(reply);
        // This ACK closes the refused INVITE and has to be generated before the new INVITE goes
        // out below.
        if (invite)
            dialog->GenerateUnauthorizedAck(reply);
        break;
    case 407:
        dialog->SetProxyAuthorization(credentials.c_str());
        dialog->OnReceivedAuthenticationRequired(reply);
        if (invite)
            dialog->GenerateAuthenticationRequiredAck(reply);
        break;
    case 403:
        dialog->OnReceivedForbidden(reply);
        if (invite)
            dialog->GenerateForbiddenAck(reply);
        break;
    case 402:
        dialog->OnReceivedPaymentRequired(reply);
        if (invite)
            dialog->GeneratePaymentRequiredAck(reply);
        break;
    default:
        if (is(method, "REGISTER"))
            dialog->OnReceivedRegisterFailure(reply);
        else
            Log(this, "4XX received for unknown state");
        break;
    }
    // This only decides when to ask for the removal; removePeerTag itself still leaves a request
    // inside the dialog alone. A challenged 403 to a re-INVITE therefore keeps the tags, while one
    // to a first INVITE loses the tag that came with it.
    if (!dialog->IsSessionEstablished() || (is(method, "REGISTER") && (code == 407 || code == 402)) || code == 403 ||
        code == 400)
        removePeerTag();
    if (invite)
        dialog->GenerateReInvite(false, false);
    else if (is(method, "BYE"))
        dialog->GenerateBye();
    else if (is(method, "OPTIONS"))
        dialog->GenerateOptions();
    else if (is(method, "SUBSCRIBE"))
        dialog->GenerateSubscribe();
    else if (is(method, "REGISTER"))
        retryRegistration(dialog);
    else if (is(method, "REFER"))
        dialog->GenerateRefer(nullptr, nullptr);
    else if (is(method, "NOTIFY"))
        dialog->GenerateNotify(nullptr, nullptr);
}

void SipEndPoint::endRegistration(SipConnection* dialog)
{
    dialog->SetRegistrationFailed(true);
    dialog->OnRegistrationFailed();
    // Another dialog may have become the endpoint's registration meanwhile; it is let go only if
    // it is still this one.
    if (GetRegistrationConnection() == dialog)
        SetRegistrationConnection(nullptr);
    dialog->SetTerminate(true);
}

bool SipEndPoint::replyOk(SipConnection* dialog, XPTransaction* reply, XPTransaction* request)
{
    const char* method = request->GetMethod();
    // With the reset here the limit counts refusals in a row, not over the life of the dialog.
    dialog->SetDigestAttempts(0);
    dialog->ProcessViaAndRR(reply, false);
    // Once a CANCEL is out, a 200 to anything but the INVITE is reported as the CANCEL's. A 200 to
    // the INVITE itself has crossed the CANCEL and must go on, since it still needs its ACK.
    if (is(method, "CANCEL") || (dialog->IsCancelSent() && !is(method, "INVITE"))) {
        dialog->OnReceivedCancelOk(reply);
        return true;
    }
    if (is(method, "OPTIONS")) {
        dialog->OnReceivedOptionsOk(reply);
        return true;
    }
    if (is(method, "BYE")) {
        dialog->SetTimeToBye(sinceClock(dialog->GetRequestClock()));
        dialog->OnReceivedByeOk(reply);
        // The peer answered our BYE before the INVITE's final answer (a 487 to come): the dialog
        // and the INVITE stay until that answer has its ACK.
        if (inviteAwaitsFinalAnswer(this, dialog)) {
            dialog->EndAtFinalAnswer();
            return true;
        }
        RemoveTransactions("Call-ID", "i", dialog->GetCallId().c_str(), nullptr, nullptr, nullptr, false,
                           dialog->GetFrom().c_str());
        if (!dialog->IsEarlyMedia())
            dialog->SetTerminate(true);
        return true;
    }
    if (is(method, "SUBSCRIBE")) {
        // Here 0 is accepted, unlike for the minimum intervals above, because it is a valid length
        // for a subscription; only a missing or unreadable value keeps the old one.
        if (const int expires = leadingNumber(reply->GetHeader("Expires", 1)); expires >= 0)
            dialog->SetSubscriptionInterval(expires);
        dialog->OnReceivedSubscribeOk(reply);
        return true;
    }
    if (is(method, "NOTIFY")) {
        if (SipConnection* other = relayPeer(dialog))
            other->GenerateNotifyOk(other->GetPendingRequest());
        else
            dialog->OnReceivedNotifyOk(reply);
        return true;
    }
    if (is(method, "REGISTER"))
        return replyRegisterOk(dialog, reply);
    if (is(method, "INFO")) {
        dialog->OnReceivedInfoOk(reply);
        return true;
    }
    if (is(method, "PRACK")) {
        dialog->OnReceivedPrackOk(reply);
        return true;
    }
    if (is(method, "MESSAGE")) {
        dialog->OnReceivedMessageOk(reply);
        return true;
    }
    if (is(method, "PUBLISH")) {
        dialog->OnReceivedPublishOk(reply);
        return true;
    }
    if (!is(method, "INVITE")) {
        Log(this, "OK received for unknown state");
        return false;
    }

    // Call setup: the peer's Contact is the remote target of the dialog's later requests.
    const char* target = reply->GetHeaderOrCompact("Contact", "m", 1);
    if (!target) {
        Log(this, "No contact header found, using From header");
        target = reply->GetHeaderOrCompact("From", "f", 1);
        if (!target) {
            Log(this, "From header is missing");
            return false;
        }
    }
    std::string uri;
    strGetAngleContent(target, uri);
    // Without angle brackets, what follows the first semicolon belongs to the header and not to
    // the URI: "sip:a@host:5060;expires=60" becomes "sip:a@host:5060".
    if (uri.empty())
        uri = std::string(target).substr(0, std::string(target).find(';'));
    std::string user, host;
    int port = 0;
    uriGetUser(uri.c_str(), user);
    ParseHostPort(uri.c_str(), host, &port);
    dialog->SetRemoteUser(user.c_str());
    dialog->SetRemoteHost(host.c_str());
    dialog->SetRemotePort(port);
    dialog->SetRemoteTarget(uri.c_str());
    dialog->StampTime();
    const int sessionExpires = leadingNumber(reply->GetHeaderOrCompact("Session-Expires", "x", 1));
    if (sessionExpires > 0) {
        // A role of 0 means that none was settled, and 1 is taken. Role 1 gets half the interval,
        // so that its refresh is out before the session expires: 1800 sets the deadline 900 from
        // now, for another role 1800.
        if (dialog->GetRefresher() == 0)
            dialog->SetRefresher(1);
        dialog->SetSessionTimerDeadline(
            uint32_t(frameworkTime() + (dialog->GetRefresher() == 1 ? sessionExpires / 2 : sessionExpires)));
    }
    dialog->SetEarlyMedia(false);

    const char* sdp = reply->GetBodyByType("application/sdp");
    // The parsed list belongs to this function until SetRemoteMedia gets it further down, so a
    // return before that point has to delete it, as fail and the on-hold branch do.
    MediaDescription* answer = sdp ? parseSdp(sdp) : nullptr;
    // Even a 200 whose media cannot be used is acknowledged, since the peer repeats it until the
    // ACK comes. The warning is set before the ACK is generated so that it can go with it, and the
    // media failure is reported last.
    auto fail = [&](const char* warning) {
        MediaDescription::DeleteWholeList(answer);
        dialog->SetTimeTo200(sinceClock(dialog->GetRequestClock()));
        dialog->OnReceivedInviteOk(reply);
        dialog->SetWarning(warning, 399);
        dialog->GenerateInviteAck(reply);
        dialog->OnMediaFailure();
        return false;
    };
    // No SDP is no failure if an earlier answer, such as a 183, left remote media in the dialog.
    if (!answer && !dialog->GetRemoteMedia()) {
        Log(this, "OK has no SDP");
        return fail("Missing SDP");
    }
    if (!dialog->GetLocalMedia()) {
        Log(this, "NearEnd has no SDP");
        return fail("Incompatible Media Format");
    }
    // Comes after the check for local media, which it dereferences. With either side on hold the
    // call is established without negotiating, and the dialog's media stay as they are. A linked
    // dialog goes on to negotiate even then.
    if (!dialog->GetLinkedDialog() &&
        ((answer && answer->IsOnHold()) || dialog->GetLocalMedia()->IsOnHold())) {
        Log(this, "OnHold media. Media is not going to be setup");
        MediaDescription::DeleteWholeList(answer);
        dialog->SetSessionEstablished(true);
        dialog->GenerateInviteAck(reply);
        return true;
    }
    if (!answer) {
        Log(this, "SDP missing, using old far end media description");
        // A copy, because SetRemoteMedia below is given this list in place of the very one it was
        // made from.
        answer = dialog->GetRemoteMedia()->CloneList();
    }
    MediaDescription* negotiated = dialog->GetLocalMedia()->Negotiate(
        answer, GetSdpMimic(), GetMatchPayloadType(), GetIgnorePayloadTypeZero(), GetSymmetricRfc2833());
    Log(this, "Setting media descriptions");
    if (negotiated)
        dialog->SetLocalMedia(negotiated);
    dialog->SetRemoteMedia(answer);
    dialog->SetTimeTo200(sinceClock(dialog->GetRequestClock()));
    // Called after both descriptions are set, so the handler sees the negotiated media. Its result
    // is needed further down.
    const bool accepted = dialog->OnReceivedInviteOk(reply);
    // The evaluation is an argument of the log call: taking out the log line would take the ICE
    // checks with it.
    if (GetIceSupport())
        Log(this, EvaluateIceCandidates(negotiated, answer) ? "ICE candidates evaluated OK"
                                                            : "Failed to evaluate ICE candidates");
    // The peer's side was stored in OnReplyReceived. On an incoming dialog the reply's From is
    // this side, which the dialog holds as To, so SetTo fits both directions.
    if (const char* peer = reply->GetHeaderOrCompact(dialog->IsIncoming() ? "From" : "To",
                                                     dialog->IsIncoming() ? "f" : "t", 1))
        dialog->SetTo(peer);
    // Without a common codec the 200 is still acknowledged, but the session is not marked as
    // established.
    if (!negotiated) {
        Log(this, "no common codec, something went really wrong!");
        dialog->GenerateInviteAck(reply);
        return true;
    }
    if (accepted) {
        dialog->SetSessionEstablished(true);
        dialog->GenerateInviteAck(reply);
    }
    return true;
}

} // namespace vq
