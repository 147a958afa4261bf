#include "sip/layer/localSipConnection.h"

#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "sip/stack/xpText.h"

#include <cstdio>
#include <string>

namespace vq {

localSipConnection::localSipConnection(SipEndPoint* ep, const char* callId, SipConnection* neighbour)
    : SipConnection(ep, callId, neighbour)
{
}

localSipConnection::~localSipConnection()
{
    if (sip* layer = GetLayer())
        layer->forgetDialog(GetHandle());
}

sip* localSipConnection::GetLayer() const
{
    auto* ep = dynamic_cast<localSipEndPoint*>(GetEndPoint());
    return ep ? ep->GetLayer() : nullptr;
}

std::string localSipConnection::HandleText() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", GetHandle());
    return text;
}

void localSipConnection::raise(const char* word, bool peer, const char* argument)
{
    sip* layer = GetLayer();
    if (!layer)
        return;
    const std::string h = HandleText();
    layer->event("%s %s (%s)\n", word, h.c_str(), argument);
    if (peer)
        layer->peerEvent(h, "%s %s (%s)\n", word, h.c_str(), argument);
}

void localSipConnection::ReportFailedToEstablish() { raise("failed_to_establish", true); }

bool localSipConnection::OnReply(int code)
{
    raise(("reply" + std::to_string(code)).c_str(), true);
    return SipConnection::OnReply(code);
}

bool localSipConnection::OnRequest(const char* method)
{
    // The method is the peer's text: control characters never reach an event line.
    std::string word = std::string("request") + (method ? method : "");
    for (char& c : word)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '.';
    raise(word.c_str(), true);
    return SipConnection::OnRequest(method);
}

bool localSipConnection::OnAboutToTerminate()
{
    // A held answer of this dialog that was not sent yet keeps it (and the transactions filed
    // under its Call-ID) until Send_Message sends it.
    if (auto* ep = dynamic_cast<localSipEndPoint*>(GetEndPoint()); ep && ep->HoldsUnsentOf(GetHandle()))
        return false;
    ringingReply = nullptr;
    // Only a call ends with "call_terminated"; an OPTIONS, MESSAGE or REGISTER dialog goes quietly,
    // and so does a call we received and refused before it rang (a 488 to an offer we cannot use).
    if (sip* layer = GetLayer(); layer && IsCall() && (!IsIncoming() || rang || IsSessionEstablished()))
        layer->callTerminated(this);
    return SipConnection::OnAboutToTerminate();
}

void localSipConnection::OnSentInviteRinging(XPTransaction* transaction)
{
    ringingReply = transaction;
    rang = true;
    sip* layer = GetLayer();
    // Without auto-answer the call waits for Answer_Call or Reject_Call.
    if (!layer || !layer->ringing(this))
        return;
    SipConnection::OnSentInviteRinging(transaction);
}

void localSipConnection::OnSentInviteAck(XPTransaction* transaction)
{
    sip* layer = GetLayer();
    if (layer && GetLocalMedia() && GetRemoteMedia()) {
        layer->newMedia(GetLocalMedia(), GetRemoteMedia(), this);
        layer->updateAnchoredMedia(GetLocalMedia(), this);
    }
    if (referringDialog)
        if (auto* referring = dynamic_cast<localSipConnection*>(SipConnection::FromHandle(referringDialog)))
            referring->NotifyTransferSucceeded();
    referringDialog = 0;
    raise("invite_ack", true, transferFlag ? "1" : "0");
    SipConnection::OnSentInviteAck(transaction);
}

void localSipConnection::OnPreGenerateInviteOk(XPTransaction* transaction)
{
    sip* layer = GetLayer();
    if (!layer || !GetRemoteMedia())
        return;
    layer->newMedia(GetLocalMedia(), GetRemoteMedia(), this);
    SipConnection::OnPreGenerateInviteOk(transaction);
}

void localSipConnection::OnSentInviteOk(XPTransaction* transaction, bool reconfigured)
{
    if (sip* layer = GetLayer())
        layer->updateAnchoredMedia(GetLocalMedia(), this);
    SipConnection::OnSentInviteOk(transaction, reconfigured);
}

void localSipConnection::OnReceivedInviteNotAcceptable(XPTransaction* transaction)
{
    ReportFailedToEstablish();
    SipConnection::OnReceivedInviteNotAcceptable(transaction);
}

void localSipConnection::OnReceivedInviteIncompatibleMedia(XPTransaction* transaction)
{
    ReportFailedToEstablish();
    SipConnection::OnReceivedInviteIncompatibleMedia(transaction);
}

void localSipConnection::OnReceivedInviteAck(XPTransaction* transaction)
{
    ringingReply = nullptr;
    // The answer to the offer of our 200 (a delayed offer) came with the ACK: the media start now.
    sip* layer = GetLayer();
    if (layer && transaction && transaction->GetBodyByType("application/sdp") && GetLocalMedia() && GetRemoteMedia())
        layer->newMedia(GetLocalMedia(), GetRemoteMedia(), this);
    raise("invite_ack", true, transferFlag ? "1" : "0");
    SipConnection::OnReceivedInviteAck(transaction);
}

void localSipConnection::OnReceivedBye(XPTransaction* transaction)
{
    sip* layer = GetLayer();
    if (layer)
        layer->endMedia(this);
    // The transferor leaves: the transferee calls the Refer-To target.
    if (GetTransferTarget().empty() && !GetLinkedDialog() && transferState == 1) {
        transferState = 2;
        if (layer && !GetReferTo().empty())
            if (auto* call = dynamic_cast<localSipConnection*>(layer->placeCall(GetReferTo()))) {
                call->referringDialog = GetHandle();
                call->transferFlag = true;
            }
    }
    SipConnection::OnReceivedBye(transaction);
}

namespace {

std::string sipfrag(const char* status)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s %s", "SIP/2.0", status);
    return text;
}

} // namespace

void localSipConnection::OnSentReferAccept(XPTransaction* transaction)
{
    transferState = 1;
    SetNotifyEvent("refer");
    GenerateNotify(sipfrag("100 Trying").c_str(), "message/sipfrag");
    // Kept while the transfer runs: the transferor's BYE does not end it.
    SetKeepDialog(true);
    SipConnection::OnSentReferAccept(transaction);
}

void localSipConnection::NotifyTransferSucceeded()
{
    transferState = 3;
    SetNotifyEvent("refer");
    SetFinalNotify(true);
    GenerateNotify(sipfrag("200 OK").c_str(), "message/sipfrag");
    // The last report: the dialog ends once it has gone.
    SetKeepDialog(false);
    SetTerminate(true);
}

void localSipConnection::OnSentNotifyOk(XPTransaction* transaction)
{
    SipConnection::OnSentNotifyOk(transaction);
    if (!transaction || (!GetTransferTarget().empty() && GetLinkedDialog()))
        return;
    // The NOTIFY this 200 answered (the sent hooks run with the table held).
    XPTransaction* table = GetEndPoint()->GetTransactionList();
    XPTransaction* notify = table ? table->FindCounterpart(transaction, "Call-ID", "i", nullptr, nullptr, true, false,
                                                           "NOTIFY", -1, false)
                                  : nullptr;
    if (!notify)
        return;
    const char* event = notify->GetHeaderOrCompact("Event", "o", 1);
    const std::string body = notify->GetContent().GetCount() > 0 ? notify->GetContent().GetBody(0) : "";
    // The transferee tries the target: the transferor leaves the call.
    if (event && xpStartsNoCase(event, "refer") && xpFindNoCase(body, "100 Trying") != std::string::npos) {
        SetKeepDialog(false);
        GenerateBye();
    }
}

void localSipConnection::OnReceivedCancel(XPTransaction* transaction)
{
    ringingReply = nullptr;
    raise("cancel", false);
    SipConnection::OnReceivedCancel(transaction);
}

void localSipConnection::OnReceivedInfoOk(XPTransaction* transaction)
{
    raise("info", false);
    SipConnection::OnReceivedInfoOk(transaction);
}

void localSipConnection::OnReceivedOptionsOk(XPTransaction* transaction)
{
    raise("options", false);
    SipConnection::OnReceivedOptionsOk(transaction);
}

void localSipConnection::OnReceivedSubscribeOk(XPTransaction* transaction)
{
    raise("subscribed", false);
    SipConnection::OnReceivedSubscribeOk(transaction);
}

void localSipConnection::OnReceivedRegisterOk(XPTransaction* transaction)
{
    if (sip* layer = GetLayer()) {
        if (!layer->getRegistered()) {
            layer->setRegistered(true);
            raise("registered", false);
        } else if (GetRegistrationInterval() == 0) {
            layer->setRegistered(false);
            raise("unregistered", false);
        }
    }
    SipConnection::OnReceivedRegisterOk(transaction);
}

void localSipConnection::OnReceivedInviteRinging(XPTransaction* reply, int value)
{
    if (sip* layer = GetLayer())
        layer->ringTone(this);
    SipConnection::OnReceivedInviteRinging(reply, value);
}

void localSipConnection::OnReceivedByeOk(XPTransaction* transaction)
{
    if (sip* layer = GetLayer())
        layer->endMedia(this);
    SipConnection::OnReceivedByeOk(transaction);
}

void localSipConnection::OnReceivedInvite4xx(XPTransaction* transaction)
{
    ReportFailedToEstablish();
    SipConnection::OnReceivedInvite4xx(transaction);
}

void localSipConnection::OnReceivedInviteNotFound(XPTransaction* transaction)
{
    ReportFailedToEstablish();
    SipConnection::OnReceivedInviteNotFound(transaction);
}

void localSipConnection::OnReceivedInviteDecline(XPTransaction* transaction)
{
    ReportFailedToEstablish();
    SipConnection::OnReceivedInviteDecline(transaction);
}

} // namespace vq
