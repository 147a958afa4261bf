// After a message of a dialog has left the stack, the dialog's sent hook chosen by the
// transaction's name runs: provisional answers lead to the next answer, final ACKs and answers
// end their dialogs.
#include "core/util/platform.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace vq {

namespace {

int sinceClock(int clock) { return int(tickCount() - uint32_t(clock)); }

struct sentRow {
    const char* name;
    void (*run)(SipEndPoint* endpoint, SipConnection* dialog, XPTransaction* t);
};

void endIf(SipConnection* d, bool when)
{
    if (when)
        d->SetTerminate(true);
}

const sentRow sentRows[] = {
    {"ByeOk",
     [](SipEndPoint* ep, SipConnection* d, XPTransaction* t) {
         d->OnSentByeOk(t);
         ep->RemoveTransactions("Call-ID", "i", d->GetCallId().c_str(), nullptr, nullptr, nullptr, false,
                                d->GetFrom().c_str());
         d->SetTerminate(true);
     }},
    // A dialog made only to carry the 481 ends with it.
    {"DoesnotExist",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentDoesnotExist(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"PrackOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentPrackOk(t); }},
    {"Prack", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentPrack(t); }},
    {"Refer", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentRefer(t); }},
    {"ReferAccept",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentReferAccept(t);
         d->OnReferAccepted();
     }},
    {"RegisterOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentRegisterOk(t); }},
    {"RegisterAuthenticationRequired",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentRegisterAuthenticationRequired(t); }},
    {"RegisterForbidden", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentRegisterForbidden(t); }},
    {"UnAuthorized", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentUnAuthorized(t); }},
    {"InfoOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInfoOk(t); }},
    {"OptionsOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentOptionsOk(t); }},
    {"SubscribeOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentSubscribeOk(t); }},
    {"PublishOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentPublishOk(t); }},
    {"Options", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentOptions(t); }},
    {"Subscribe", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentSubscribe(t); }},
    {"Notify", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentNotify(t); }},
    {"Info", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInfo(t); }},
    {"Update", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentUpdate(t); }},
    {"Publish", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentPublish(t); }},
    {"Message", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentMessage(t); }},
    {"InviteMovedTemporarily",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteMovedTemporarily(t); }},
    {"InviteDoNotDisturb", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteDoNotDisturb(t); }},
    {"InviteNotFound", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteNotFound(t); }},
    {"InviteDecline", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteDecline(t); }},
    {"RegisterUnAuthorized",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentRegisterUnAuthorized(t); }},
    {"UpdateOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentUpdateOk(t); }},
    {"NotifyOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentNotifyOk(t); }},
    {"MessageOk", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentMessageOk(t); }},
    {"UnauthorizedAck", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentUnauthorizedAck(t); }},
    {"AuthenticationRequiredAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentAuthenticationRequiredAck(t); }},
    {"ForbiddenAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentForbiddenAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"PaymentRequiredAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentPaymentRequiredAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"BusyAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentBusyAck(t);
         d->SetTerminate(true);
     }},
    {"MovedTemporarilyAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentMovedTemporarilyAck(t);
         endIf(d, !d->FollowRedirect());
     }},
    {"MovedPermanentlyAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentMovedPermanentlyAck(t);
         endIf(d, !d->FollowRedirect());
     }},
    {"LegDoesNotExistAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentLegDoesNotExistAck(t);
         d->SetTerminate(true);
     }},
    {"IncompatibleMediaAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentIncompatibleMediaAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"NotFoundAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentNotFoundAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"NotAcceptableAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentNotAcceptableAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"TempUnavailableAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentTempUnavailableAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"RequestTerminatedAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentRequestTerminatedAck(t);
         d->SetTerminate(true);
     }},
    {"InviteAck",
     [](SipEndPoint* ep, SipConnection* d, XPTransaction* t) {
         d->OnSentInviteAck(t);
         d->SetTimeToAck(sinceClock(d->GetRequestClock()));
         Log(ep, "InviteAck CallId -> %s", d->GetCallId().c_str());
         if (d->GetByeAfterAck())
             d->GenerateBye();
     }},
    {"RequestTerminated",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentRequestTerminated(t);
         d->SetTerminate(true);
     }},
    {"Bye",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentBye(t);
         d->SetTimeToBye(sinceClock(d->GetRequestClock()));
     }},
    {"InviteBusy", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteBusy(t); }},
    {"InviteServiceUnavailable",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteServiceUnavailable(t); }},
    {"MethodNotAllowed", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentMethodNotAllowed(t); }},
    {"InviteSessionProgress",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->SetTimeTo18x(sinceClock(d->GetRequestClock()));
         d->OnSentInviteSessionProgress(t);
     }},
    {"InviteNotAcceptable",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInviteNotAcceptable(t); }},
    {"InviteRinging",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->SetTimeTo18x(sinceClock(d->GetRequestClock()));
         d->OnSentInviteRinging(t);
     }},
    {"InviteTrying",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->SetTimeTo100(sinceClock(d->GetRequestClock()));
         d->OnSentInviteTrying(t);
     }},
    {"InviteOk",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->SetTimeTo200(sinceClock(d->GetRequestClock()));
         d->OnSentInviteOk(t, d->IsSessionReconfigured());
     }},
    {"Invite", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentInvite(t); }},
    {"Cancel", [](SipEndPoint*, SipConnection* d, XPTransaction* t) { d->OnSentCancel(t); }},
    {"CancelOk",
     [](SipEndPoint* ep, SipConnection* d, XPTransaction* t) {
         d->OnSentCancelOk(t);
         // The cancelled INVITE, received with the CANCEL's Call-ID, is answered 487.
         XPTransaction* invite = nullptr;
         const char* callId = t->GetHeaderOrCompact("Call-ID", "i", 1);
         const std::vector<XPTransaction*>* filed = callId ? ep->TransactionsWithCallId(callId) : nullptr;
         for (size_t i = filed ? filed->size() : 0; i > 0 && !invite; --i) {
             XPTransaction* c = (*filed)[i - 1];
             const char* m = c->GetMethod();
             if (!c->IsOutgoing() && m && xpEqualNoCase(m, "INVITE") &&
                 c->MatchesHeaders(t, true, "Call-ID", "i", nullptr, nullptr, true, false))
                 invite = c;
         }
         if (invite)
             d->GenerateRequestTerminated(invite);
         else
             d->SetTerminate(true);
     }},
    {"4xxAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSent4xxAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"3xxAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         if (!d->IsSessionEstablished())
             d->OnSent3xxAck(t);
         d->SetTerminate(true);
     }},
    {"5xxAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSent5xxAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"6xxAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSent6xxAck(t);
         endIf(d, !d->IsSessionEstablished());
     }},
    {"DeclineAck",
     [](SipEndPoint*, SipConnection* d, XPTransaction* t) {
         d->OnSentDeclineAck(t);
         d->SetTerminate(true);
     }},
};

} // namespace

void SipEndPoint::OnPacketSent(TransportData* packet, bool failed)
{
    auto* message = dynamic_cast<SipMessage*>(packet);
    if (!message)
        return;
    std::string_view text(reinterpret_cast<const char*>(message->GetDataBytes()),
                          std::min<size_t>(message->GetDataLength(), 9215));
    WriteLog("Sip Msg Sent:\n" + std::string(text));
    XPTransaction* t = message->GetTransaction();
    if (!t)
        return;
    // The table lock first, as on the receive path: the sent hooks look up transactions.
    LockHold table(GetTableLock());
    // The transaction must still be in the table: its dialog's removal may have deleted it while
    // the message waited (compared by address only, never read before it is found).
    if (!HoldsTransaction(t))
        return;
    LockHold hold(connectionLock);
    // The dialog must still be in the list: a finished one may have been removed meanwhile.
    SipConnection* dialog = DialogOf(t);
    if (!dialog || dialog != message->GetConnection())
        return;
    const std::string& name = t->GetId();
    if (xpEqualNoCase(name, "Register"))
        dialog->OnSentRegister(t);
    if (failed) {
        t->SetSendingsLeft(-1);
        if (!xpEqualNoCase(name, "Register")) {
            OnTransactionTimeout(t);
            dialog->SetTerminate(true);
        }
        return;
    }
    for (const sentRow& row : sentRows)
        if (xpEqualNoCase(name, row.name)) {
            row.run(this, dialog, t);
            break;
        }
}

} // namespace vq
