// The calling side: the endpoint makes a dialog for a new call (or subscription) and the dialog
// sends its INVITE with the SDP offer; the ACKs of the final answers it gets.
#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/sipUri.h"
#include "sip/stack/xpText.h"

#include <cstdio>
#include <cstring>

namespace vq {

bool SipConnection::GenerateReInvite(bool refresh, bool newVersion)
{
    logHook("GenerateReInvite");
    if (!refresh || newVersion)
        ++sdpSessionVersion;
    refreshOnly = refresh;
    return GenerateInvite(nullptr, nullptr);
}

bool SipConnection::GenerateInvite(const char* extraBody, const char* extraType)
{
    Log(endpoint, "SipConnection::GenerateInvite");
    requestClock = int(tickCount());
    inviteCSeq = cseqCounter;
    reinvitePending = established;
    reinviteRetryAt = 0;
    XPTransaction* t = BuildRequest("INVITE", "Invite", -1, nullptr, true);
    if (!t)
        return false;
    if (sessionInterval != -1) {
        const char* role;
        if (refresher == 2) {
            role = incoming ? "uac" : "uas";
        } else {
            refresher = 1;
            role = incoming ? "uas" : "uac";
        }
        char line[160];
        std::snprintf(line, sizeof line, "%s: %d;refresher=%s", SessionExpiresName(), sessionInterval, role);
        t->AddLine(line);
        if (sessionTimerRequire)
            t->AddLine("Require: timer");
    }
    if (!replaces.empty())
        t->AddLine("Replaces: " + replaces);
    AddIdentityHeaders(t, true, false);
    if (!alertInfoInvite.empty())
        t->AddLine("Alert-Info: <" + alertInfoInvite + ">");
    for (int i = 0, n = endpoint->GetDiversionCount(); i < n; ++i) {
        const std::string d = endpoint->GetDiversion(i);
        t->AddLine(d.starts_with("<") ? "Diversion: " + d : "Diversion: <" + d + ">");
    }
    if (!pDcsLaes.empty())
        t->AddLine("P-DCS-LAES: " + pDcsLaes);
    if (!pComSessionInfo.empty())
        t->AddLine("P-COM.session-info: " + pComSessionInfo);
    AddAllowHeader(t);
    if (!delayedOffer) {
        std::string sdp;
        WriteSdpBody(sdp, refreshOnly, transferTarget.empty(), true);
        t->AddBody(sdp, "application/sdp");
    }
    if (extraBody && extraType && *extraBody)
        t->AddBody(extraBody, extraType);
    if (endpoint->GetPocEnabled())
        t->AddLine("Accept-Contact: *;+g.poc.talkburst;require;explicit");
    OnGenerateInvite(t);
    return true;
}

#define VQ_FINAL_ACK(Operation, name)                                                                               \
    bool SipConnection::Generate##Operation(XPTransaction* reply)                                                    \
    {                                                                                                                  \
        logHook("Generate" #Operation);                                                                              \
        XPTransaction* t = reply ? BuildAck(reply, name) : nullptr;                                                    \
        if (!t)                                                                                                        \
            return false;                                                                                              \
        OnGenerate##Operation(t);                                                                                      \
        return true;                                                                                                   \
    }

VQ_FINAL_ACK(NotFoundAck, "NotFoundAck")
VQ_FINAL_ACK(DeclineAck, "DeclineAck")
VQ_FINAL_ACK(BusyAck, "BusyAck")
VQ_FINAL_ACK(MovedPermanentlyAck, "MovedPermanentlyAck")
VQ_FINAL_ACK(MovedTemporarilyAck, "MovedTemporarilyAck")
VQ_FINAL_ACK(LegDoesNotExistAck, "LegDoesNotExistAck")
VQ_FINAL_ACK(TempUnavailableAck, "TempUnavailableAck")
VQ_FINAL_ACK(NotAcceptableAck, "NotAcceptableAck")
VQ_FINAL_ACK(IncompatibleMediaAck, "IncompatibleMediaAck")
VQ_FINAL_ACK(RequestPendingAck, "RequestPendingAck")
VQ_FINAL_ACK(3xxAck, "3xxAck")
VQ_FINAL_ACK(4xxAck, "4xxAck")
VQ_FINAL_ACK(RequestTerminatedAck, "RequestTerminatedAck")
VQ_FINAL_ACK(5xxAck, "5xxAck")
VQ_FINAL_ACK(6xxAck, "6xxAck")
VQ_FINAL_ACK(UnauthorizedAck, "UnauthorizedAck")
VQ_FINAL_ACK(AuthenticationRequiredAck, "AuthenticationRequiredAck")
VQ_FINAL_ACK(ForbiddenAck, "ForbiddenAck")
VQ_FINAL_ACK(PaymentRequiredAck, "PaymentRequiredAck")
#undef VQ_FINAL_ACK

SipConnection* SipEndPoint::GenerateInvite(const char* targetText, const char* proxy, const char* contactHost,
                                           uintptr_t user, bool delayedOffer, const char* hostOverride, int kind,
                                           const char* first, const char* second)
{
    static const char* const logLines[] = {"SipEndPoint::GenerateInvite", "SipEndPoint::GenerateSubscribe",
                                           "SipEndPoint::GenerateMessage", "SipEndPoint::GenerateRefer", nullptr};
    if (kind >= 0 && kind < 5 && logLines[kind])
        Log(this, "%s", logLines[kind]);
    auto given = [](const char* text) { return text && *text; };

    std::string target;
    if (GetEscapeRequest())
        urlEncodeParams(targetText ? targetText : "", target);
    else
        target = targetText ? targetText : "";
    std::string replacesValue;
    const size_t at = xpFindNoCase(target, "replaces=");
    if (at != std::string::npos) {
        replacesValue = target.substr(at + 9);
        target.erase(at == 0 ? 0 : at - 1);
    }

    std::string callIdHost = GetLocalAddressText();
    if (given(proxy))
        callIdHost = proxy;
    if (given(hostOverride))
        callIdHost = hostOverride;
    std::string callId;
    GenerateCallId(callId, callIdHost.c_str());

    SipConnection* dialog = NewConnection(callId.c_str());
    LockHold hold(connectionLock);
    dialog->SetDelayedOffer(delayedOffer);
    dialog->SetKey(user);
    dialog->SetReplaces(replacesValue.c_str());
    dialog->SetIncoming(false);

    const std::string party = given(proxy) ? std::string(proxy) : target;
    std::string remoteUser, remoteHost;
    int remotePort = 0;
    uriGetUser(party.c_str(), remoteUser);
    ParseHostPort(party.c_str(), remoteHost, &remotePort);
    if (remotePort == 0)
        remotePort = 5060;

    std::string local = GetLocalAddressText();
    if (local.find(':') != std::string::npos && local.front() != '[')
        local = "[" + local + "]";
    std::string contactAt = local + ":" + std::to_string(GetLocalSipPort());
    if (given(contactHost))
        contactAt = contactHost;
    if (given(hostOverride))
        contactAt = hostOverride;

    const std::string scheme = GetUriScheme();
    std::string from, tag;
    buildNameAddr(from, scheme.c_str(), GetUsername().c_str(), contactAt.c_str(), GetIncludeUserType(),
                  GetDisplayName().c_str(), nullptr);
    GenerateTag(tag);
    from += tag;
    const std::string realFrom = from;
    if (kind == 0 && (GetPAssertedIdentitySupport() ||
                      (GetPPreferredIdentitySupport() && !GetPPreferredIdentityUri().empty()))) {
        buildNameAddr(from, scheme.c_str(), "anonymous", "anonymous.invalid", false, "*Anonymous*", nullptr);
        GenerateTag(tag);
        from += tag;
    }
    if (GetPPreferredIdentitySupport() && !GetPPreferredIdentityUri().empty()) {
        std::string uri = GetPPreferredIdentityUri();
        if (uri.find('@') == std::string::npos)
            uri += "@" + contactAt;
        std::string preferred;
        buildNameAddr(preferred, "", uri.c_str(), "", GetIncludeUserType(),
                      GetPPreferredIdentityDisplayName().c_str(), nullptr);
        dialog->SetPreferredIdentity(preferred.c_str());
    }
    std::string transportParameter;
    GetTransportParameter(transportParameter, GetSendTransport());
    std::string contact;
    buildNameAddr(contact, scheme.c_str(), GetUsername().c_str(),
                  (local + ":" + std::to_string(GetLocalSipPort()) + transportParameter).c_str(), GetIncludeUserType(),
                  GetIncludeDisplayNameInContact() ? GetDisplayName().c_str() : "", nullptr);
    std::string to = target.substr(0, target.find(';'));
    if (!GetUseTargetAsTo()) {
        // The name-addr gets its scheme once, whether or not the target names one.
        std::string bare = to;
        for (const char* s : {"sip:", "sips:", "tel:"})
            if (xpStartsNoCase(bare, s)) {
                bare.erase(0, std::strlen(s));
                break;
            }
        std::string nameAddr;
        buildNameAddr(nameAddr, scheme.c_str(), "", bare.c_str(), GetIncludeUserType(), "", nullptr);
        to = nameAddr;
    }

    dialog->SetRemoteHost(remoteHost.c_str());
    dialog->SetRemoteUser(remoteUser.c_str());
    dialog->SetLocalHost(GetLocalAddressText().c_str());
    dialog->SetRemotePort(remotePort);
    dialog->SetFrom(from.c_str());
    dialog->SetTo(to.c_str());
    dialog->SetContact(contact.c_str());
    if (GetPAssertedIdentitySupport() && (kind == 0 || kind == 4))
        dialog->SetAssertedIdentity(realFrom.c_str());
    SetTarget(remoteHost.c_str(), remotePort);
    dialog->SetRemoteAddress(remoteHost.c_str(), remotePort);

    switch (kind) {
    case 0: {
        if (MediaDescription* own = XPEndPoint::GetLocalMedia()) {
            dialog->SetLocalMedia(own->CloneList());
            const int step = UpdateLocalPort();
            own->AdvanceListPort(step);
            dialog->SetPortStep(step);
        } else {
            dialog->SetLocalMedia(nullptr);
        }
        dialog->SetRemoteTarget(target.c_str());
        dialog->SetSetupClock(int(tickCount()));
        dialog->SetRequestClock(int(tickCount()));
        dialog->GenerateInvite(second, first);
        break;
    }
    case 1:
        dialog->SetNotifyEvent(first ? first : "");
        dialog->SetAccept(second ? second : "");
        dialog->SetSubscriber(true);
        dialog->SetRemoteTarget(target.c_str());
        dialog->GenerateSubscribe();
        break;
    case 3:
        dialog->SetRemoteTarget(target.c_str());
        if (given(first) && given(second))
            dialog->GenerateRefer(second, first);
        break;
    default:
        // Messages and publications are sent by their own operations.
        dialog->SetRemoteTarget(target.c_str());
        break;
    }
    return dialog;
}

} // namespace vq
