// What a dialog does by default with the requests and replies that the dispatch hands it: it
// answers them, acts as registrar, measures the call, routes INFO, PUBLISH and SUBSCRIBE bodies
// to the endpoint and relays BYE, CANCEL, 486 and their answers between the two legs of a
// relayed call. The sip layer's dialogs override some of these and call them for the rest.
#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <string>

namespace vq {

namespace {

int sinceClock(int clock) { return int(tickCount() - uint32_t(clock)); }

bool hasMediaType(MediaDescription* list, const char* type)
{
    for (MediaDescription* m = list ? list->First() : nullptr; m; m = m->Next())
        if (xpEqualNoCase(m->GetMediaType(), type))
            return true;
    return false;
}

// The XML of a body from its "<?xml" on; empty when there is none.
std::string xmlOf(const char* body)
{
    if (!body)
        return {};
    const std::string_view b(body);
    const size_t at = b.find("<?xml");
    return at == std::string_view::npos ? std::string() : std::string(b.substr(at));
}

} // namespace

void SipConnection::recordCallDuration()
{
    if (callDurationSet)
        return;
    callDuration = sinceClock(callDuration);
    callDurationSet = true;
    endpoint->SetLastCallDuration(callDuration);
}

void SipConnection::OnReceivedInvite(XPTransaction* transaction)
{
    logHook("OnReceivedInvite");
    sessionReconfigured = false;
    GenerateInviteOk(transaction, true);
}

void SipConnection::OnReceivedInviteWithMedia(XPTransaction* transaction, MediaDescription* media)
{
    logHook("OnReceivedInvite");
    // In the registrar role a call without common media still goes on, to be relayed.
    if (!media && !endpoint->GetAllowRegistrations()) {
        Log(endpoint, "No common capabilities");
        SetWarning("Incompatible Media Format", 399);
        GenerateInviteNotAcceptable(transaction);
        return;
    }
    if (!established) {
        Log(endpoint, "Session not established yet");
        sessionReconfigured = false;
        if (endpoint->GetMovedTemporarily())
            GenerateInviteMovedTemporarily(transaction);
        else if (endpoint->GetDoNotDisturb())
            GenerateInviteDoNotDisturb(transaction);
        else
            GenerateInviteTrying(transaction);
        return;
    }
    if (hasMediaType(media, "image"))
        NextSdpSessionVersion();
    if (hasMediaType(media, "audio") || hasMediaType(media, "video"))
        sessionReconfigured = true;
    Log(endpoint, "SessionReConfig is %d", sessionReconfigured ? 1 : 0);
    GenerateInviteOk(transaction, true);
}

void SipConnection::OnReceivedUpdate(XPTransaction* transaction)
{
    logHook("OnReceivedUpdate");
    sessionReconfigured = false;
    GenerateUpdateOk(transaction);
}

void SipConnection::OnReceivedUpdateWithMedia(XPTransaction* transaction, MediaDescription* media)
{
    logHook("OnReceivedUpdate");
    if (!media) {
        Log(endpoint, "No common capabilities");
        SetWarning("Incompatible Media Format", 399);
        GenerateInviteNotAcceptable(transaction);
        return;
    }
    if (hasMediaType(media, "audio") || hasMediaType(media, "video"))
        sessionReconfigured = true;
    GenerateUpdateOk(transaction);
    XPTransaction* table = endpoint->GetTransactionList();
    if (!endpoint->GetVoLte() || !table)
        return;
    // The precondition exchange is complete: the callee rings for the INVITE of this dialog.
    reliableProvisional = false;
    XPTransaction* invite = nullptr;
    for (BasicObject* o = table->GetLast(); o && !invite; o = o->GetPrev()) {
        auto* c = static_cast<XPTransaction*>(o);
        const char* m = c->GetMethod();
        const char* id = c->GetHeaderOrCompact("Call-ID", "i", 1);
        if (m && xpEqualNoCase(m, "INVITE") && id && xpEqualNoCase(id, callId))
            invite = c;
    }
    if (!invite)
        return;
    SetTimeTo18x(sinceClock(requestClock));
    GenerateInviteRinging(invite);
}

void SipConnection::OnReceivedInviteBusy(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedInviteBusy");
    if (!transferTarget.empty() && linked && linked->pendingRelayed)
        linked->GenerateInviteBusy(linked->pendingRelayed);
}

void SipConnection::OnReceivedBye(XPTransaction* transaction)
{
    if (endpoint->GetForceAuthentication() && !CheckAuthorization("BYE", transaction, nullptr)) {
        GenerateUnAuthorized(transaction);
        return;
    }
    recordCallDuration();
    logHook("OnReceivedBye");
    // A relayed call ends on the other leg first; its 200 answers this BYE.
    if (!transferTarget.empty() && linked) {
        linked->GenerateBye();
        SetPendingRequest(transaction);
        return;
    }
    GenerateByeOk(transaction);
}

void SipConnection::OnReceivedByeOk(XPTransaction* /*transaction*/)
{
    recordCallDuration();
    if (!transferTarget.empty() && linked && linked->pendingRelayed)
        linked->GenerateByeOk(linked->pendingRelayed);
    logHook("OnReceivedByeOk");
}

void SipConnection::OnReceivedCancel(XPTransaction* transaction)
{
    logHook("OnReceivedCancel");
    if (!transferTarget.empty() && linked) {
        // The CANCEL waits for the other leg's 200, which then answers it (with the CANCEL's
        // own CSeq), and the INVITE gets its 487.
        SetPendingRequest(transaction);
        linked->GenerateCancel();
        return;
    }
    GenerateCancelOk(transaction);
}

void SipConnection::OnReceivedCancelOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedCancelOk");
    if (!transferTarget.empty() && linked && linked->pendingRelayed)
        linked->GenerateCancelOk(linked->pendingRelayed);
}

void SipConnection::OnReceivedInfo(XPTransaction* transaction)
{
    logHook("OnReceivedInfo");
    if (!transaction)
        return;
    const std::string mediaControl = xmlOf(transaction->GetBodyByType("application/media_control+xml"));
    if (!mediaControl.empty()) {
        endpoint->OnMediaControl(mediaControl.c_str(), this);
        return;
    }
    const std::string xml = xmlOf(transaction->GetBodyByType("application/xml"));
    if (!xml.empty()) {
        endpoint->OnXmlInfo(xml.c_str(), this);
        return;
    }
    if (const char* url = transaction->GetBodyByType("application/x-www-form-urlencoded")) {
        Log(endpoint, "Receiving URL %s", url);
        endpoint->OnUrlInfo(url, this);
    }
    if (const char* camera = transaction->GetBodyByType("application/camera_control+xml")) {
        std::string text = camera;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        endpoint->OnCameraControl(xpEqualNoCase(text, "up"), this);
    }
}

void SipConnection::OnReceivedPublish(XPTransaction* transaction)
{
    logHook("OnReceivedPublish");
    if (!transaction)
        return;
    const std::string xml = xmlOf(transaction->GetBodyByType("application/poc-settings+xml"));
    if (!xml.empty())
        endpoint->OnPocSettingsPublish(xml.c_str(), this);
}

void SipConnection::OnReceivedPrack(XPTransaction* transaction)
{
    logHook("OnReceivedPrack");
    GeneratePrackOk(transaction);
}

void SipConnection::OnReceivedPrackOk(XPTransaction* /*transaction*/)
{
    logHook("OnReceivedPrackOk");
    if (endpoint->GetVoLte())
        GenerateUpdate(nullptr, nullptr);
}

void SipConnection::OnReceivedOptions(XPTransaction* transaction)
{
    logHook("OnReceivedOptions");
    if (!transaction)
        return;
    const char* accept = transaction->GetHeader("Accept", 1);
    GenerateOptionsOk(transaction, accept && xpFindNoCase(accept, "application/sdp") != std::string::npos);
}

void SipConnection::OnReceivedSubscribe(XPTransaction* transaction)
{
    logHook("OnReceivedSubscribe");
    if (!transaction)
        return;
    GenerateSubscribeOk(transaction);
    const char* event = transaction->GetHeaderOrCompact("Event", "o", 1);
    if (!event || !xpEqualNoCase(event, "presence"))
        return;
    const char* from = transaction->GetHeaderOrCompact("From", "f", 1);
    std::string user;
    uriGetUser(from ? from : "", user);
    if (user.empty() && from)
        user = from;
    const char* expires = transaction->GetHeader("Expires", 1);
    const bool ending = expires && std::string_view(expires).find_first_not_of(" \t0") == std::string_view::npos &&
                        std::string_view(expires).find('0') != std::string_view::npos;
    if (ending)
        endpoint->OnPresenceStatus(user.c_str(), "closed", "offline");
    else
        endpoint->OnPresenceStatus(user.c_str(), "open", "online");
}

void SipConnection::OnReceivedRegister(XPTransaction* transaction)
{
    logHook("OnReceivedRegister");
    if (!transaction)
        return;
    if (!endpoint->GetAllowRegistrations()) {
        GenerateRegisterForbidden(transaction);
        SetTerminate(true);
        return;
    }
    // Missing or wrong credentials are challenged (again) with a fresh nonce; the dialog keeps
    // the nonces it issued for the client's retry.
    if (!CheckAuthorization("REGISTER", transaction, nullptr)) {
        GenerateRegisterAuthenticationRequired(transaction);
        return;
    }
    GenerateRegisterOk(transaction);
    // The registrar's part of this exchange is over once the 200 has gone; a refresh starts a
    // new one.
    SetTerminate(true);
}

} // namespace vq
