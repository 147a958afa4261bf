// The dialog's side of a received INVITE: 100 Trying, 180 Ringing or 183 Session Progress, the
// 200 OK with the SDP answer, the final refusals, the ACK of a 2xx answer, and the SDP body that
// every offer and answer of the dialog carries.
#include "core/util/platform.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <cstdio>

namespace vq {

namespace {

int sinceClock(int clock) { return int(tickCount() - uint32_t(clock)); }

} // namespace

bool SipConnection::challengeIfUnauthorized(XPTransaction* reply)
{
    if (!endpoint->GetForceAuthentication())
        return false;
    XPTransaction* invite = nullptr;
    {
        LockHold hold(endpoint->GetTableLock());
        invite = endpoint->FindRequestForReply(reply);
    }
    if (CheckAuthorization("INVITE", invite, nullptr) && invite)
        return false;
    // The 401 is the INVITE's last answer.
    GenerateUnAuthorized(reply);
    return true;
}

int SipConnection::WriteSdpBody(std::string& out, bool refresh, bool ownAddress, bool offer)
{
    if (!lastWrittenMedia && localMedia)
        lastWrittenMedia = localMedia->CloneList();
    std::string session;
    writeSdpSession(session, endpoint, localMedia, sdpSessionId, sdpSessionVersion, ownAddress);
    out += session;
    if (!localMedia)
        return 0;
    std::string media;
    int written = 0;
    if (!refresh) {
        written = localMedia->WriteSdpMedia(media, endpoint, offer);
        MediaDescription::DeleteWholeList(lastWrittenMedia);
        lastWrittenMedia = localMedia->CloneList();
    } else if (endpoint->GetUseOriginalSdp() && lastWrittenMedia) {
        written = lastWrittenMedia->WriteSdpMedia(media, endpoint, offer);
    } else if (MediaDescription* own = endpoint->GetLocalMedia()) {
        MediaDescription* copy = own->CloneList();
        copy->AdvanceListPort(localMedia->GetLowestPort() - own->GetLowestPort());
        written = copy->WriteSdpMedia(media, endpoint, offer);
        SetLocalMedia(copy);
    }
    if (!offer && remoteMedia)
        written = answerEveryOfferedStream(media, remoteMedia, localMedia);
    out += media;
    return written;
}

int SipConnection::answerEveryOfferedStream(std::string& media, MediaDescription* offered, MediaDescription* answer)
{
    // The sections written, by media type, in their order.
    std::vector<std::pair<std::string, std::string>> sections;
    for (size_t at = 0; at < media.size();) {
        size_t next = media.find("\r\nm=", at);
        next = next == std::string::npos ? media.size() : next + 2;
        const std::string section = media.substr(at, next - at);
        const size_t blank = section.find(' ');
        sections.emplace_back(section.compare(0, 2, "m=") == 0 && blank != std::string::npos
                                  ? section.substr(2, blank - 2)
                                  : std::string(),
                              section);
        at = next;
    }
    // One section per offered stream, in the offer's order; a stream nothing answers is refused
    // with port 0 and its first format (RFC 3264 §6).
    // Of several streams of one type, only the one the answer takes gets the type's section.
    std::string text;
    int count = 0;
    std::vector<std::pair<std::string, int>> streams;
    for (MediaDescription* m = offered->First(); m; m = m->Next()) {
        const std::string& type = m->GetMediaType();
        const std::pair<std::string, int> stream(type, m->GetStream());
        if (std::find(streams.begin(), streams.end(), stream) != streams.end())
            continue;
        streams.push_back(stream);
        auto written = sections.end();
        if (m->GetStream() < 0 || MediaDescription::AnsweredStream(offered, answer, type) == m->GetStream())
            written = std::find_if(sections.begin(), sections.end(),
                                   [&](const auto& s) { return xpEqualNoCase(s.first, type); });
        if (written != sections.end()) {
            text += written->second;
            sections.erase(written);
        } else {
            const std::string& name = m->GetEncodingName();
            const std::string format = name == "t38" ? "t38" : name == "im" ? "null" : name == "msrp" ? "*"
                                                                                     : std::to_string(m->GetPayloadType());
            text += "m=" + type + " 0 " + m->GetTransport() + " " + format + "\r\n";
        }
        ++count;
    }
    for (const auto& [type, section] : sections)
        if (!type.empty()) {
            text += section;
            ++count;
        }
    media = text;
    return count;
}

bool SipConnection::GenerateInviteTrying(XPTransaction* request)
{
    logHook("GenerateInviteTrying");
    if (!request)
        return false;
    OnGenerateInviteTrying(BuildReply(request, "100 Trying", "InviteTrying"));
    return true;
}

void SipConnection::OnSentInviteTrying(XPTransaction* trying)
{
    logHook("OnSentInviteTrying");
    if (!trying || challengeIfUnauthorized(trying))
        return;
    // With registrations allowed the call belongs to the relay: this dialog does not answer it.
    if (endpoint->GetAllowRegistrations()) {
        if (!relayToBinding(trying) && !transferTarget.empty())
            relayToTransferTarget(trying);
        return;
    }
    if (skip1xx) {
        SetTimeTo200(sinceClock(requestClock));
        GenerateInviteOk(trying, true);
        return;
    }
    SetTimeTo18x(sinceClock(requestClock));
    if (endpoint->GetRingingAnswer())
        GenerateInviteRinging(trying);
    else
        GenerateInviteSessionProgress(trying);
}

namespace {

void addAlertAndReliability(SipConnection* dialog, XPTransaction* t, const std::string& alertInfo, bool reliable,
                            SipEndPoint* endpoint)
{
    if (!alertInfo.empty())
        t->AddLine("Alert-Info: <" + alertInfo + ">");
    if (reliable) {
        t->AddLine("RSeq: " + std::to_string(int64_t(frameworkTime())));
        t->AddLine("Require: 100rel");
    }
    std::string events;
    endpoint->GetAllowEvents(events);
    if (endpoint->GetAllowEventsSip() && !events.empty())
        t->AddLine(std::string(dialog->AllowEventsName()) + ": " + events);
}

} // namespace

bool SipConnection::GenerateInviteRinging(XPTransaction* request)
{
    logHook("GenerateInviteRinging");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "180 Ringing", "InviteRinging");
    addAlertAndReliability(this, t, alertInfoProvisional, reliableProvisional, endpoint);
    if (endpoint->GetSdpIn180Ringing() || reliableProvisional) {
        std::string sdp;
        WriteSdpBody(sdp, false, true);
        t->AddBody(sdp, "application/sdp");
    }
    OnGenerateInviteRinging(t);
    return true;
}

bool SipConnection::GenerateInviteSessionProgress(XPTransaction* request)
{
    logHook("GenerateInviteSessionProgress");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "183 Session Progress", "InviteSessionProgress");
    addAlertAndReliability(this, t, alertInfoProvisional, reliableProvisional, endpoint);
    std::string sdp;
    WriteSdpBody(sdp, false, true);
    t->AddBody(sdp, "application/sdp");
    SetTimeTo18x(sinceClock(requestClock));
    OnGenerateInviteSessionProgress(t);
    return true;
}

void SipConnection::OnSentInviteRinging(XPTransaction* ringing)
{
    logHook("OnSentInviteRinging");
    if (reliableProvisional || !ringing || challengeIfUnauthorized(ringing))
        return;
    // A relay leg rings because its other leg rings; that leg's answer answers this one.
    if (linked && !transferTarget.empty())
        return;
    SetTimeTo200(sinceClock(requestClock));
    GenerateInviteOk(ringing, !endpoint->GetVoLte());
}

void SipConnection::OnSentInviteSessionProgress(XPTransaction* progress)
{
    logHook("OnSentInviteSessionProgress");
    if (reliableProvisional || !progress || challengeIfUnauthorized(progress))
        return;
    SetTimeTo200(sinceClock(requestClock));
    GenerateInviteOk(progress, true);
}

bool SipConnection::GenerateInviteOk(XPTransaction* request, bool sdp)
{
    logHook("GenerateInviteOk");
    if (!request)
        return false;
    // A CANCEL took the INVITE's final answer: no media start for an answer that will not go.
    if (GetCSeqNumber(request) == finalCSeq && finalCode != 200) {
        Log(endpoint, "INVITE %d answered %d already", finalCSeq, finalCode);
        return false;
    }
    OnPreGenerateInviteOk(request);
    StampTime();
    XPTransaction* t = BuildReply(request, "200 OK", "InviteOk");
    AddAllowHeader(t);
    if (sessionInterval != -1) {
        const char* role;
        if (refresher == 1) {
            role = incoming ? "uas" : "uac";
        } else {
            refresher = 2;
            role = incoming ? "uac" : "uas";
        }
        char line[160];
        std::snprintf(line, sizeof line, "%s: %d;refresher=%s", SessionExpiresName(), sessionInterval, role);
        t->AddLine(line);
        if (sessionTimerRequire)
            t->AddLine("Require: timer");
    }
    if (!pDcsLaes.empty())
        t->AddLine("P-DCS-LAES: " + pDcsLaes);
    if (!pComSessionInfo.empty())
        t->AddLine("P-COM.session-info: " + pComSessionInfo);
    std::string body;
    WriteSdpBody(body, false, transferTarget.empty());
    if (sdp)
        t->AddBody(body, "application/sdp");
    OnGenerateInviteOk(t);
    return true;
}

bool SipConnection::GenerateInviteNotAcceptable(XPTransaction* request)
{
    logHook("GenerateInviteNotAcceptable");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "488 Not Acceptable Here", "InviteNotAcceptable");
    if (!warningText.empty()) {
        char line[1400];
        std::snprintf(line, sizeof line, "Warning: %d %s \"%s\"", warningCode,
                      endpoint->GetLocalAddressText().c_str(), warningText.c_str());
        t->AddLine(line);
    }
    if (localMedia) {
        std::string sdp;
        WriteSdpBody(sdp, false, true);
        t->AddBody(sdp, "application/sdp");
    }
    OnGenerateInviteNotAcceptable(t);
    return true;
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

VQ_PLAIN_REPLY(InviteBusy, "486 Busy Here", "InviteBusy")
VQ_PLAIN_REPLY(InviteMovedTemporarily, "302 Moved Temporarily", "InviteMovedTemporarily")
VQ_PLAIN_REPLY(InviteDoNotDisturb, "486 Do Not Disturb", "InviteDoNotDisturb")
VQ_PLAIN_REPLY(InviteDecline, "404 Decline", "InviteDecline")
VQ_PLAIN_REPLY(DoesnotExist, "481 Call Leg/Transaction Does Not Exist", "DoesnotExist")
VQ_PLAIN_REPLY(ByeOk, "200 OK", "ByeOk")
VQ_PLAIN_REPLY(CancelOk, "200 OK", "CancelOk")
VQ_PLAIN_REPLY(RequestTerminated, "487 Request Terminated", "RequestTerminated")
#undef VQ_PLAIN_REPLY

bool SipConnection::GenerateInviteServiceUnavailable(XPTransaction* request, int retryAfterSeconds)
{
    logHook("GenerateInviteServiceUnavailable");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "503 Service Unavailable", "InviteServiceUnavailable");
    t->AddLine("Retry-After: " + std::to_string(retryAfterSeconds));
    OnGenerateInviteServiceUnavailable(t);
    return true;
}

bool SipConnection::GenerateBadExtension(XPTransaction* request, const std::string& unsupported)
{
    logHook("GenerateBadExtension");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "420 Bad Extension", "BadExtension");
    t->AddLine("Unsupported: " + unsupported);
    const char* method = request->GetMethod();
    queue(t, method && xpEqualNoCase(method, "INVITE") ? -1 : 1);
    return true;
}

bool SipConnection::GenerateRefusal(XPTransaction* request, const char* status, const char* name,
                                    const std::vector<std::string>& lines)
{
    logHook("GenerateRefusal");
    if (!request)
        return false;
    const char* method = request->GetMethod();
    XPTransaction* t = BuildReply(request, status, name);
    for (const std::string& line : lines)
        t->AddLine(line);
    queue(t, method && xpEqualNoCase(method, "INVITE") ? -1 : 1);
    return true;
}

bool SipConnection::GenerateRequestPending(XPTransaction* request)
{
    logHook("GenerateRequestPending");
    if (!request)
        return false;
    queue(BuildReply(request, "491 Request Pending", "RequestPending"), -1);
    return true;
}

// A 405 names the methods that are allowed (RFC 3261 §20.5).
bool SipConnection::GenerateMethodNotAllowed(XPTransaction* request)
{
    logHook("GenerateMethodNotAllowed");
    if (!request)
        return false;
    XPTransaction* t = BuildReply(request, "405 Method Not Allowed", "MethodNotAllowed");
    AddAllowHeader(t);
    OnGenerateMethodNotAllowed(t);
    return true;
}

void SipConnection::SetPendingRequest(XPTransaction* request)
{
    delete pendingRelayed;
    pendingRelayed = nullptr;
    if (!request)
        return;
    std::unique_ptr<XPMessage> wire(request->BuildMessage());
    auto* copy = new XPTransaction(endpoint, request->GetAddress().c_str(), request->GetPort(), request->IsOutgoing(),
                                   request->GetId().c_str(), this);
    copy->Parse(std::string_view(reinterpret_cast<const char*>(wire->GetDataBytes()), wire->GetDataLength()));
    pendingRelayed = copy;
}

void SipConnection::relayToTransferTarget(XPTransaction* trying)
{
    XPTransaction* invite = endpoint->FindRequestForReply(trying);
    if (!invite)
        return;
    // The other leg offers what the caller offered and calls in the caller's name; the
    // endpoint's own media and name are put back afterwards.
    MediaDescription* offered = nullptr;
    if (const char* sdp = invite->GetBodyByType("application/sdp"))
        offered = parseSdp(sdp);
    MediaDescription* ownMedia = offered ? endpoint->ExchangeLocalMedia(offered) : nullptr;
    const std::string keptUser = endpoint->GetUsername();
    std::string fromUser, fromHost;
    const char* from = invite->GetHeaderOrCompact("From", "f", 1);
    std::string fromUri;
    strGetAngleContent(from ? from : "", fromUri);
    uriGetUser(fromUri.c_str(), fromUser);
    endpoint->ParseHostPort(fromUri.c_str(), fromHost, nullptr);
    endpoint->SetUsername(fromUser.c_str());
    std::string target;
    if (transferUser.empty())
        target = invite->GetRequestUri() ? invite->GetRequestUri() : "";
    else
        target = transferUser + "@" + (transferHost.empty() ? fromHost : transferHost);
    SipConnection* other =
        endpoint->GenerateInvite(target.c_str(), nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr);
    endpoint->SetUsername(keptUser.c_str());
    if (offered)
        MediaDescription::DeleteWholeList(endpoint->ExchangeLocalMedia(ownMedia));
    Log(endpoint, "Generating INVITE to %s", target.c_str());
    linked = other;
    other->linked = this;
    SetPendingRequest(trying);
}

bool SipConnection::relayToBinding(XPTransaction* trying)
{
    std::string fromRecord, toRecord;
    endpoint->GetPartyAddresses(trying, &fromRecord, &toRecord, nullptr);
    sipBinding binding;
    if (!endpoint->FindBinding(toRecord.c_str(), &binding))
        return false;
    XPTransaction* invite = nullptr;
    {
        LockHold hold(endpoint->GetTableLock());
        invite = endpoint->FindRequestForReply(trying);
    }
    if (!invite)
        return false;
    // The other leg offers what the caller offered (unless media are anchored here) and calls in
    // the caller's name; the endpoint's own media, name and transfer texts are put back after.
    const char* sdp = invite->GetBodyByType("application/sdp");
    MediaDescription* offered = nullptr;
    if ((sdp && !endpoint->GetMediaAnchor()) || !endpoint->XPEndPoint::GetLocalMedia())
        offered = sdp ? parseSdp(sdp) : nullptr;
    const bool exchanged = offered != nullptr;
    MediaDescription* ownMedia = exchanged ? endpoint->ExchangeLocalMedia(offered) : nullptr;
    const std::string keptUser = endpoint->GetUsername();
    std::string keptTarget, keptTransferUser, keptTransferHost;
    endpoint->GetTransferTexts(keptTarget, keptTransferUser, keptTransferHost);
    std::string fromUri, fromUser;
    const char* from = invite->GetHeaderOrCompact("From", "f", 1);
    strGetAngleContent(from ? from : "", fromUri);
    uriGetUser(fromUri.empty() && from ? from : fromUri.c_str(), fromUser);
    endpoint->SetUsername(fromUser.c_str());
    Log(endpoint, "Generating INVITE to %s %s", binding.addressOfRecord.c_str(), binding.contact.c_str());
    endpoint->SetTransferTexts(fromRecord.c_str(), "", "");
    SetTransferTexts(toRecord.c_str(), "", "");
    SipConnection* other = linked;
    if (other) {
        MediaDescription* own = endpoint->XPEndPoint::GetLocalMedia();
        MediaDescription* copy = own ? own->CloneList() : nullptr;
        if (copy && offered)
            copy->SetListOnHold(offered->IsOnHold());
        other->SetLocalMedia(copy);
        other->GenerateInvite(nullptr, nullptr);
    } else {
        other = endpoint->GenerateInvite(binding.contact.c_str(), nullptr, nullptr, 0, false, nullptr, 0, nullptr,
                                         nullptr);
    }
    endpoint->SetUsername(keptUser.c_str());
    if (exchanged)
        MediaDescription::DeleteWholeList(endpoint->ExchangeLocalMedia(ownMedia));
    endpoint->SetTransferTexts(keptTarget.c_str(), keptTransferUser.c_str(), keptTransferHost.c_str());
    linked = other;
    other->linked = this;
    SetPendingRequest(trying);
    return true;
}

void SipConnection::OnSentInviteAck(XPTransaction* /*transaction*/)
{
    logHook("OnSentInviteAck");
    setupClock = sinceClock(setupClock);
    Log(endpoint, "Setup time is %d ms", setupClock);
    if (transferTarget.empty() || !linked || !linked->pendingRelayed)
        return;
    // The other leg now answers its caller with what this leg's peer answered.
    MediaDescription* own = endpoint->XPEndPoint::GetLocalMedia();
    if (endpoint->GetMediaAnchor() && own) {
        if (!linked->localMedia) {
            MediaDescription* copy = own->CloneList();
            const int step = endpoint->UpdateLocalPort();
            copy->AdvanceListPort(step);
            linked->SetLocalMedia(copy);
            linked->mediaPortOffset = step;
        }
        endpoint->OnAnchorMedia(linked->localMedia, own);
    } else {
        linked->SetLocalMedia(remoteMedia ? remoteMedia->CloneList() : nullptr);
    }
    linked->SetTimeTo200(sinceClock(linked->requestClock));
    linked->GenerateInviteOk(linked->pendingRelayed, true);
}

XPTransaction* SipConnection::GenerateInviteAck(XPTransaction* reply)
{
    logHook("GenerateInviteAck");
    if (endpoint->GetIceSupport() && endpoint->GetStunStack())
        OnMediaReady(1);
    XPTransaction* t = reply ? BuildAck(reply, "InviteAck") : nullptr;
    if (!t)
        return nullptr;
    if (delayedOffer) {
        if (localMedia) {
            std::string sdp;
            WriteSdpBody(sdp, refreshOnly, true);
            t->AddBody(sdp, "application/sdp");
        } else {
            OnMediaFailure();
        }
    }
    SetTimeToAck(sinceClock(requestClock));
    OnGenerateInviteAck(t);
    return t;
}

} // namespace vq
