// The dialog's answers to requests inside a dialog (PRACK, INFO, UPDATE, NOTIFY, MESSAGE,
// REFER), its PRACK of a reliable provisional reply and its REFER.
#include "core/util/platform.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <cstdio>
#include <cstring>

namespace vq {

namespace {

int sinceClock(int clock) { return int(tickCount() - uint32_t(clock)); }

} // namespace

std::string SipConnection::withoutScheme(const char* text)
{
    std::string_view t(text ? text : "");
    for (std::string_view scheme : {"sips:", "sip:", "tel:"})
        if (xpStartsNoCase(t, scheme)) {
            t.remove_prefix(scheme.size());
            break;
        }
    return bounded(std::string(t).c_str());
}

#define VQ_PLAIN_REPLY(Operation, status, name)                                                                      \
    bool SipConnection::Generate##Operation(XPTransaction* request)                                                  \
    {                                                                                                                  \
        logHook("Generate" #Operation);                                                                              \
        if (!request)                                                                                                  \
            return false;                                                                                              \
        OnGenerate##Operation(BuildReply(request, status, name));                                                     \
        return true;                                                                                                   \
    }

VQ_PLAIN_REPLY(PrackOk, "200 OK", "PrackOk")
VQ_PLAIN_REPLY(InfoOk, "200 OK", "InfoOk")
VQ_PLAIN_REPLY(NotifyOk, "200 OK", "NotifyOk")
VQ_PLAIN_REPLY(MessageOk, "200 OK", "MessageOk")
#undef VQ_PLAIN_REPLY

bool SipConnection::GenerateUpdateOk(XPTransaction* request)
{
    logHook("GenerateUpdateOk");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "200 OK", "UpdateOk");
    if (request->GetBodyByType("application/sdp")) {
        std::string sdp;
        WriteSdpBody(sdp, false, transferTarget.empty());
        t->AddBody(sdp, "application/sdp");
    }
    OnGenerateUpdateOk(t);
    return true;
}

bool SipConnection::GenerateReferAccept(XPTransaction* request)
{
    logHook("GenerateReferAccept");
    if (!request)
        return false;
    if (const char* value = request->GetHeaderOrCompact("Refer-To", "r", 1)) {
        std::string text = value;
        std::erase(text, '<');
        std::erase(text, '>');
        for (const char* scheme : {"sips:", "tel:", "sip:"}) {
            const size_t at = xpFindNoCase(text, scheme);
            if (at != std::string::npos) {
                text.erase(0, at + std::strlen(scheme));
                break;
            }
        }
        // A target longer than the dialog's texts is not recorded.
        if (text.size() <= SIP_TEXT_MAX) {
            redirectPending = true;
            redirectTarget = text;
        }
    }
    OnGenerateReferAccept(BuildReply(request, "202 Accepted", "ReferAccept"));
    return true;
}

void SipConnection::OnSentPrackOk(XPTransaction* /*transaction*/)
{
    logHook("OnSentPrackOk");
    // A relay leg is answered with its other leg's answer, not here.
    if (endpoint->GetVoLte() || (linked && !transferTarget.empty()))
        return;
    // The INVITE of this dialog that we received; its 200 follows the PRACK's.
    XPTransaction* table = endpoint->GetTransactionList();
    XPTransaction* invite = nullptr;
    for (BasicObject* o = table ? table->GetLast() : nullptr; o && !invite; o = o->GetPrev()) {
        auto* c = static_cast<XPTransaction*>(o);
        const char* m = c->GetMethod();
        const char* id = c->GetHeaderOrCompact("Call-ID", "i", 1);
        if (!c->IsOutgoing() && m && xpEqualNoCase(m, "INVITE") && id && xpEqualNoCase(id, callId))
            invite = c;
    }
    if (!invite)
        return;
    SetTimeTo200(sinceClock(requestClock));
    GenerateInviteOk(invite, true);
}

bool SipConnection::GeneratePrack(XPTransaction* provisional)
{
    logHook("GeneratePrack");
    if (!provisional)
        return false;
    XPTransaction* t = BuildRequest("PRACK", "Prack", -1, nullptr, true);
    if (!t)
        return false;
    // A challenged INVITE's credentials answer for the INVITE only: the PRACK is built again with
    // its own, for its method and Request-URI (as the BYE is).
    if (RenewAuthorization("PRACK", t)) {
        const int cseq = GetCSeqNumber(t);
        delete t;
        t = BuildRequest("PRACK", "Prack", cseq, nullptr, true);
        if (!t)
            return false;
    }
    if (reliability100rel) {
        std::string method;
        SipEndPoint::GetCSeqMethod(provisional, method);
        char line[200];
        std::snprintf(line, sizeof line, "RAck: %d %d %s", GetRSeqNumber(provisional), GetCSeqNumber(provisional),
                      method.substr(0, 64).c_str());
        t->AddLine(line);
    }
    if (delayedOffer && localMedia) {
        std::string sdp;
        WriteSdpBody(sdp, refreshOnly, true);
        t->AddBody(sdp, "application/sdp");
    }
    OnGeneratePrack(t);
    return true;
}

bool SipConnection::GenerateRefer(const char* target, const char* by)
{
    logHook("GenerateRefer");
    if (target)
        SetReferTo(target);
    if (by)
        SetReferredBy(by);
    XPTransaction* t = BuildRequest("REFER", "Refer", -1, nullptr, true);
    if (!t)
        return false;
    std::string encoded;
    urlEncodeParams(referTo.c_str(), encoded);
    if (!encoded.empty() && encoded.front() == '?')
        encoded.front() = ';';
    t->AddLine(std::string(ReferToName()) + ": <" + GetUriScheme() + encoded + ">");
    if (!referredBy.empty()) {
        std::string by2;
        urlEncodeParams(referredBy.c_str(), by2);
        t->AddLine(std::string(ReferredByName()) + ": <" + GetUriScheme() + by2 + ">");
    }
    OnGenerateRefer(t);
    return true;
}

} // namespace vq
