// What the user agent does with a received request: the dialog it belongs to is found or made,
// its addressing texts are learnt from the request, INVITE offers are negotiated against the
// endpoint's media, and the dialog's hooks answer. Runs on the receive path with the table lock
// and the connection-list lock held.
#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vq {

namespace {

int sinceClock(int clock) { return int(tickCount() - uint32_t(clock)); }

std::string headerOr(XPTransaction* t, const char* name, const char* compact)
{
    const char* v = compact ? t->GetHeaderOrCompact(name, compact, 1) : t->GetHeader(name, 1);
    return v ? v : "";
}

bool methodIs(const std::string& method, const char* name) { return xpEqualNoCase(method, name); }

// A leading number of a text, or -1 when there is none or it is outside 0..2^31-1.
int headerValueNumber(const std::string& v)
{
    size_t i = v.find_first_not_of(" \t");
    if (i == std::string::npos || v[i] < '0' || v[i] > '9')
        return -1;
    int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > INT32_MAX)
            return -1;
    }
    return int(n);
}

// A number of a received header, or -1 when absent or not a number in range.
int headerNumber(XPTransaction* t, const char* name, const char* compact)
{
    return headerValueNumber(headerOr(t, name, compact));
}

// The connection address of an SDP c= line: "IN IP4 <address>[/ttl]" or "IN IP6 <address>", the
// address a dotted IPv4 one, an IPv6 one or a host name.
bool usableConnection(std::string_view line)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at)
            words.emplace_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (words.size() != 3 || !xpEqualNoCase(words[0], "IN"))
        return false;
    std::string address = words[2].substr(0, words[2].find('/'));
    unsigned char bytes[16];
    if (xpEqualNoCase(words[1], "IP6"))
        return inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    if (!xpEqualNoCase(words[1], "IP4") || address.empty())
        return false;
    if (address.find_first_not_of("0123456789.") == std::string::npos)
        return inet_pton(AF_INET, address.c_str(), bytes) == 1;
    return address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
           std::string::npos;
}

// Whether an offer's media and connection lines can be used (RFC 4566 §5.7, §5.14): each media
// line with a port of 0 to 65535 (an optional "/count" after it), a transport and a format, and
// a connection address of its own or of the session unless its port is 0.
bool usableOffer(std::string_view sdp)
{
    bool sessionAddress = false, inMedia = false, mediaAddress = false, mediaUsed = false;
    auto mediaDone = [&] { return !inMedia || !mediaUsed || mediaAddress || sessionAddress; };
    for (size_t at = 0; at < sdp.size();) {
        size_t end = sdp.find('\n', at);
        if (end == std::string_view::npos)
            end = sdp.size();
        std::string_view line = sdp.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (xpStartsNoCase(line, "m=")) {
            if (!mediaDone())
                return false;
            std::vector<std::string_view> words;
            for (size_t w = 2; w < line.size();) {
                const size_t e = std::min(line.find(' ', w), line.size());
                if (e > w)
                    words.push_back(line.substr(w, e - w));
                w = e + 1;
            }
            if (words.size() < 4)
                return false;
            const std::string_view port = words[1].substr(0, words[1].find('/'));
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                std::stol(std::string(port)) > 65535)
                return false;
            inMedia = true;
            mediaAddress = false;
            mediaUsed = std::stol(std::string(port)) != 0;
        } else if (xpStartsNoCase(line, "c=")) {
            if (!usableConnection(line.substr(2)))
                return false;
            (inMedia ? mediaAddress : sessionAddress) = true;
        }
    }
    return mediaDone();
}

} // namespace

// RFC 3261 §8.2.2: a request without the headers every request carries, with a CSeq that is not
// a number and its method, or with a Via naming no host, is answered 400; another protocol
// version 505. Sent at once and not kept: the request makes no dialog.
bool SipEndPoint::refuseMalformed(XPTransaction* request)
{
    const std::string method = request->GetMethod() ? request->GetMethod() : "";
    const char* status = nullptr;
    const char* version = request->GetVersion();
    auto header = [&](const char* name, const char* compact) { return headerOr(request, name, compact); };
    if (!version || !xpEqualNoCase(version, "SIP/2.0")) {
        status = "505 Version Not Supported";
    } else {
        const std::string via = header("Via", "v");
        // "SIP/2.0/UDP host[:port];params": a host after the protocol.
        const size_t blank = via.find_first_of(" \t");
        const size_t host = blank == std::string::npos ? std::string::npos : via.find_first_not_of(" \t", blank);
        const bool viaHost = host != std::string::npos && via[host] != ';' && via[host] != ':' &&
                             xpStartsNoCase(via, "SIP/2.0/");
        const std::string cseq = header("CSeq", nullptr);
        const size_t digits = cseq.find_first_not_of("0123456789");
        const size_t word = digits == std::string::npos ? digits : cseq.find_first_not_of(" \t", digits);
        const bool cseqGood = digits != 0 && word != std::string::npos && word > digits && digits <= 10 &&
                              std::stoll(cseq.substr(0, digits)) <= INT32_MAX &&
                              xpEqualNoCase(std::string_view(cseq).substr(word), method);
        if (!viaHost || !cseqGood || header("From", "f").empty() || header("To", "t").empty() ||
            header("Call-ID", "i").empty())
            status = "400 Bad Request";
    }
    if (!status)
        return false;
    Log(this, "Malformed request answered %s", status);
    // An ACK is never answered.
    if (methodIs(method, "ACK"))
        return true;
    XPTransaction reply(this, request->GetAddress().c_str(), request->GetPort(), true, "Malformed", nullptr);
    reply.AddLine(std::string("SIP/2.0 ") + status);
    for (int n = 1; const char* via = request->GetHeaderOrCompact("Via", "v", n); ++n)
        reply.AddLine(std::string("Via: ") + via);
    reply.CopyHeader(request, "From", "From", "f");
    std::string to = header("To", "t");
    if (!to.empty() && sipTagOf(to.c_str()).empty()) {
        std::string tag;
        GenerateTag(tag);
        to += tag;
    }
    if (!to.empty())
        reply.AddLine("To: " + to);
    reply.CopyHeader(request, "Call-ID", "Call-ID", "i");
    reply.CopyHeader(request, "CSeq", "CSeq", nullptr);
    std::string server;
    ServerHeader(server);
    reply.AddLine(server);
    BeforeSend(&reply);
    sendCopy(&reply);
    return true;
}

// The addressing texts of a request that a dialog takes over.
struct SipEndPoint::requestParties {
    std::string from, to, contactUri, remoteUser, remoteHost, localHost;
    int remotePort = 0;
    bool sips = false, tel = false, haveContact = false;
};

void SipEndPoint::readParties(XPTransaction* request, requestParties& p, bool freshTag)
{
    p.from = headerOr(request, "From", "f");
    p.to = headerOr(request, "To", "t");
    if (freshTag && sipTagOf(p.to.c_str()).empty()) {
        std::string tag;
        GenerateTag(tag);
        p.to += tag;
    }
    const std::string contact = headerOr(request, "Contact", "m");
    if (!contact.empty()) {
        p.haveContact = true;
        std::string uri;
        strGetAngleContent(contact.c_str(), uri);
        if (uri.empty())
            uri = contact.substr(0, contact.find(';'));
        p.sips = xpStartsNoCase(uri, "sips:") && GetSips();
        p.tel = xpStartsNoCase(uri, "tel:");
        p.contactUri = uri;
        uriGetUser(uri.c_str(), p.remoteUser);
        ParseHostPort(uri.c_str(), p.remoteHost, &p.remotePort);
    }
    std::string toUri;
    strGetAngleContent(p.to.c_str(), toUri);
    if (toUri.empty())
        toUri = p.to.substr(0, p.to.find(';'));
    ParseHostPort(toUri.c_str(), p.localHost, nullptr);
}

void SipEndPoint::applyParties(SipConnection* dialog, const requestParties& p, int transportFlags)
{
    if (p.haveContact) {
        dialog->SetRemoteHost(p.remoteHost.c_str());
        dialog->SetRemoteUser(p.remoteUser.c_str());
        dialog->SetRemotePort(p.remotePort);
        dialog->SetRemoteTarget(p.contactUri.c_str());
    }
    dialog->SetLocalHost(p.localHost.c_str());
    dialog->SetFrom(p.from.c_str());
    dialog->SetTo(p.to.c_str());
    const char* scheme = p.tel ? "tel:" : p.sips ? "sips:" : "sip:";
    std::string parameter;
    GetTransportParameter(parameter, transportFlags);
    char text[2400];
    if (p.tel) {
        std::snprintf(text, sizeof text, "<%s%s%s>", scheme, GetUsername().c_str(), parameter.c_str());
    } else {
        std::string host = GetLocalAddressText();
        if (host.find(':') != std::string::npos && host.front() != '[')
            host = "[" + host + "]";
        std::snprintf(text, sizeof text, "<%s%s@%s:%d%s>", scheme, GetUsername().c_str(), host.c_str(),
                      GetLocalSipPort(), parameter.c_str());
    }
    dialog->SetContact(text);
}

SipConnection* SipEndPoint::newDialogFor(XPTransaction* request)
{
    const char* callId = request->GetHeaderOrCompact("Call-ID", "i", 1);
    if (!callId) {
        Log(this, "CallID not found");
        return nullptr;
    }
    SipConnection* dialog = NewConnection(callId);
    dialog->SetRemoteAddress(request->GetAddress().c_str(), request->GetPort());
    dialog->SetIncoming(true);
    return dialog;
}

bool SipEndPoint::isLoopbackTarget(bool forInvite) const
{
    if (!GetLoopbackDetection())
        return false;
    const std::string target = GetTargetHost();
    const bool local = forInvite ? TransportStack::IsLocalAddress(target, IsIPv6())
                                 : sameHost(target.c_str(), const_cast<SipEndPoint*>(this)->GetLocalAddress(false).c_str());
    const int port = GetTargetPort();
    return local && (port == GetLocalPort() || port == GetTcpPort() || port == GetTlsPort());
}

bool SipEndPoint::OnRequestReceived(XPTransaction* request)
{
    SetTagFilters(request);
    if (refuseMalformed(request))
        return false;
    const std::string method = request->GetMethod() ? request->GetMethod() : "";
    if (!XPEndPoint::GetLocalMedia() && !(GetAllowRegistrations() && !GetMediaAnchor()) && method != "REGISTER") {
        Log(this, "No local media specified");
        return false;
    }
    SipConnection* dialog = GetSipConnection(request);
    // An extension the request requires and we lack refuses it (RFC 3261 §8.2.2.3); an ACK or a
    // CANCEL is never refused so.
    if (!methodIs(method, "ACK") && !methodIs(method, "CANCEL")) {
        const std::string unsupported = unsupportedRequirements(headerOr(request, "Require", nullptr));
        if (!unsupported.empty()) {
            Log(this, "Unsupported extension required: %s", unsupported.c_str());
            SipConnection* refusing = dialog ? dialog : newRequestDialog(request, true);
            if (!refusing)
                return false;
            refusing->GenerateBadExtension(request, unsupported);
            // An INVITE's refusal is sent again until its ACK comes, which ends the dialog.
            if (!dialog && !methodIs(method, "INVITE"))
                refusing->SetTerminate(true);
            return true;
        }
    }
    // Inside the dialog (a To tag) the peer's numbers grow; an ACK or a CANCEL carries the
    // number of its INVITE.
    if (dialog && !methodIs(method, "ACK") && !methodIs(method, "CANCEL") &&
        !sipTagOf(headerOr(request, "To", "t").c_str()).empty() &&
        !dialog->TakeRemoteCSeq(SipConnection::GetCSeqNumber(request))) {
        Log(this, "CSeq %d below the dialog's last", SipConnection::GetCSeqNumber(request));
        dialog->GenerateRefusal(request, "500 Server Internal Error", "OutOfOrder", {});
        return true;
    }
    if (dialog && GetReturnToOriginalPort())
        dialog->SetRemoteAddressFromMessage(request);
    Log(this, "Incoming Request: %s", method.c_str());
    if (dialog)
        dialog->OnRequest(method.c_str());

    if (dialog && methodIs(method, "BYE"))
        return dispatchBye(request, dialog);
    if (methodIs(method, "INVITE") || methodIs(method, "UPDATE"))
        return dispatchInvite(request, dialog, methodIs(method, "UPDATE"));
    if (dialog && methodIs(method, "PRACK"))
        return dispatchPrack(request, dialog);
    if (dialog && methodIs(method, "INFO")) {
        dialog->OnReceivedInfo(request);
        dialog->GenerateInfoOk(request);
        return true;
    }
    if (methodIs(method, "NOTIFY"))
        return dispatchNotify(request, dialog);
    if (dialog && methodIs(method, "REFER")) {
        dispatchRefer(request, dialog);
        return true;
    }
    if (dialog && methodIs(method, "ACK"))
        return dispatchAck(request, dialog);
    if (dialog && methodIs(method, "CANCEL"))
        return dispatchCancel(request, dialog);
    if (methodIs(method, "MESSAGE"))
        return dispatchMessage(request, dialog);
    if (methodIs(method, "OPTIONS"))
        return dispatchOptions(request, dialog);
    if (methodIs(method, "SUBSCRIBE"))
        return dispatchSubscribe(request, dialog);
    if (methodIs(method, "REGISTER"))
        return dispatchRegister(request, dialog);
    // PUBLISH is among the methods Allow names: answered inside a dialog and outside one.
    if (methodIs(method, "PUBLISH")) {
        const bool closeAfter = dialog == nullptr;
        if (!dialog && !(dialog = newRequestDialog(request, true)))
            return false;
        dialog->OnReceivedPublish(request);
        dialog->GeneratePublishOk(request);
        if (closeAfter)
            dialog->SetTerminate(true);
        return true;
    }
    // Inside a dialog, a method it does not handle is refused too (RFC 3261 §8.2.1): every
    // request gets a final answer.
    if (dialog) {
        dialog->GenerateMethodNotAllowed(request);
        return true;
    }
    // An ACK is never answered: one for a dialog that has already ended (the ACK of a 487 that
    // arrives after the removal pass) is dropped.
    if (methodIs(method, "ACK")) {
        Log(this, "ACK for no dialog dropped");
        stopAnsweredReply(request);
        return false;
    }
    // A method the layer does not know is refused (RFC 3261 §8.2.1); one that needs a dialog
    // gets 481.
    static const char* const known[] = {"BYE", "CANCEL", "PRACK", "INFO", "REFER", "UPDATE"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* m) { return methodIs(method, m); })) {
        SipConnection* refusing = newRequestDialog(request, true);
        if (!refusing)
            return false;
        refusing->GenerateMethodNotAllowed(request);
        refusing->SetTerminate(true);
        return true;
    }
    answerUnknownDialog(request);
    return true;
}

std::string SipEndPoint::unsupportedRequirements(const std::string& require) const
{
    std::string unsupported;
    for (size_t at = 0; at < require.size();) {
        size_t end = require.find(',', at);
        if (end == std::string::npos)
            end = require.size();
        std::string option = require.substr(at, end - at);
        at = end + 1;
        option.erase(0, option.find_first_not_of(" \t"));
        option.erase(option.find_last_not_of(" \t") + 1);
        // What the Supported header of our requests and answers names.
        const bool known = option.empty() || xpEqualNoCase(option, "timer") || xpEqualNoCase(option, "replaces") ||
                           (xpEqualNoCase(option, "100rel") && Get100Reliability()) ||
                           (xpEqualNoCase(option, "histinfo") && GetHistoryInfo());
        if (!known)
            unsupported += (unsupported.empty() ? "" : ", ") + option;
    }
    return unsupported;
}

void SipEndPoint::answerUnknownDialog(XPTransaction* request)
{
    Log(this, "Cannot find leg/transaction");
    SipConnection* dialog = newDialogFor(request);
    if (!dialog)
        return;
    requestParties p;
    readParties(request, p, false);
    // Only a sips Contact names where the answer goes; otherwise it goes back to the source.
    if (!p.sips)
        p.haveContact = false;
    applyParties(dialog, p, GetTransports());
    dialog->GenerateDoesnotExist(request);
}

bool SipEndPoint::dispatchBye(XPTransaction* request, SipConnection* dialog)
{
    if (isLoopbackTarget(false)) {
        Log(this, "Loopback BYE");
        dialog->OnReceivedLoopbackBye();
        dialog->SetTimeToBye(sinceClock(dialog->GetRequestClock()));
        dialog->OnReceivedByeOk(request);
        dialog->SetTerminate(true);
        return true;
    }
    if (!dialog->IsSessionEstablished()) {
        // The ACK of our 2xx may have been lost: the caller's BYE ends the answered call all the
        // same, and with it the 2xx's repetition (RFC 3261 §15.1.2).
        if (!dialog->IsIncoming() || !stopInviteOk(request)) {
            Log(this, "BYE received for wrong state");
            return false;
        }
        Log(this, "BYE received before the ACK");
        dialog->SetSessionEstablished(true);
    }
    dialog->ProcessViaAndRR(request, true);
    dialog->SetTimeToBye(sinceClock(dialog->GetRequestClock()));
    dialog->OnReceivedBye(request);
    return true;
}

bool SipEndPoint::dispatchInvite(XPTransaction* request, SipConnection* dialog, bool update)
{
    requestParties p;
    readParties(request, p, dialog == nullptr);
    const int sessionExpires = headerNumber(request, "Session-Expires", "x");
    const std::string supported = headerOr(request, "Supported", "k");
    const std::string require = headerOr(request, "Require", nullptr);
    const char* offerText = request->GetBodyByType("application/sdp");

    if (dialog && !update)
        dialog->SetCall();
    if (dialog && dialog->GetLinkedDialog()) {
        dialog->GenerateInviteTrying(request);
        return true;
    }
    auto negotiate = [&](MediaDescription* offer) -> MediaDescription* {
        MediaDescription* own = XPEndPoint::GetLocalMedia();
        if (!own || !offer)
            return nullptr;
        return own->Negotiate(offer, GetSdpMimic(), GetMatchPayloadType(), GetIgnorePayloadTypeZero(),
                              GetSymmetricRfc2833());
    };

    const bool unusableOffer = offerText && !usableOffer(offerText);
    if (dialog && !update && dialog->IsSessionEstablished() && dialog->IsReinvitePending()) {
        Log(this, "reINVITE while our own is pending");
        dialog->GenerateRequestPending(request);
        return true;
    }
    if (dialog && dialog->IsSessionEstablished() && unusableOffer) {
        // The call keeps its media as they were.
        Log(this, "Unusable SDP offer");
        dialog->ProcessViaAndRR(request, true);
        dialog->GenerateInviteNotAcceptable(request);
        return true;
    }
    if (dialog && dialog->IsSessionEstablished()) {
        MediaDescription* offer = offerText ? parseSdp(offerText) : nullptr;
        dialog->ProcessViaAndRR(request, true);
        if (!offer) {
            Log(this, "Late media reINVITE");
            dialog->SetSkip1xx(true);
            dialog->SetDelayedOffer(true);
            if (!update) {
                dialog->SetTimeTo200(sinceClock(dialog->GetRequestClock()));
                dialog->GenerateInviteOk(request, true);
            }
            return true;
        }
        dialog->SetDelayedOffer(false);
        if (dialog->GetLocalMedia())
            dialog->GetLocalMedia()->SetListOnHold(offer->IsOnHold());
        MediaDescription* oldRemote = dialog->GetRemoteMedia();
        // A change of direction (a=sendonly to hold the call, RFC 3264 §8.4) or of formats is a
        // new offer.
        const bool refresh = dialog->GetLocalMedia() && oldRemote && oldRemote->GetPort() == offer->GetPort() &&
                             oldRemote->GetAddress() == offer->GetAddress() &&
                             oldRemote->IsOnHold() == offer->IsOnHold() &&
                             oldRemote->GetDirection() == offer->GetDirection() &&
                             oldRemote->IsSameMediaSet(offer, GetMatchPayloadType());
        if (refresh) {
            Log(this, "Session timer reINVITE");
            MediaDescription::DeleteWholeList(offer);
            if (update) {
                dialog->OnReceivedUpdate(request);
            } else {
                dialog->SetRequestClock(int(tickCount()));
                dialog->OnReceivedInvite(request);
            }
            return true;
        }
        Log(this, "Session Reconfiguration");
        dialog->SetSkip1xx(true);
        MediaDescription* result = negotiate(offer);
        if (!result) {
            // The call keeps its media as they were.
            MediaDescription::DeleteWholeList(offer);
            Log(this, "!NewMediaDescription alert");
            Log(this, "No common capabilities");
            dialog->SetWarning("Incompatible Media Format", 399);
            dialog->GenerateInviteNotAcceptable(request);
            return true;
        }
        if (MediaDescription* local = dialog->GetLocalMedia())
            result->AdvanceListPort(local->GetLowestPort() - XPEndPoint::GetLocalMedia()->GetLowestPort());
        dialog->SetRemoteMedia(offer);
        dialog->SetLocalMedia(result);
        dialog->NextSdpSessionVersion();
        if (dialog->IsLoopback() && !update)
            return completeLoopback(request, dialog);
        if (update) {
            dialog->OnReceivedUpdateWithMedia(request, result);
        } else {
            dialog->SetRequestClock(int(tickCount()));
            dialog->OnReceivedInviteWithMedia(request, result);
        }
        return true;
    }

    if (dialog) {
        // The early dialog takes no new offer while the INVITE's waits for our answer: the peer
        // may try again once the call is set up (RFC 3311 §5.2).
        if (update) {
            Log(this, "Incoming UPDATE in the early dialog");
            dialog->GenerateRefusal(request, "500 Server Internal Error", "UpdateRefused",
                                    {"Retry-After: " + std::to_string(earlyUpdateRetrySeconds)});
            return true;
        }
        if (!isLoopbackTarget(true)) {
            dialog->OnInviteInWrongState(request);
            Log(this, "INVITE received for wrong state");
            return false;
        }
        // Our own INVITE came back: the dialog answers itself with its own media.
        Log(this, "Loopback INVITE");
        dialog->SetLoopback(true);
        MediaDescription* own = dialog->GetLocalMedia();
        MediaDescription* result = own ? own->Negotiate(own, GetSdpMimic(), GetMatchPayloadType(),
                                                        GetIgnorePayloadTypeZero(), GetSymmetricRfc2833())
                                       : nullptr;
        dialog->SetLocalMedia(result);
        dialog->SetSessionEstablished(true);
        if (result) {
            const bool imageAlone = result->GetCount() == 1 && xpEqualNoCase(result->GetMediaType(), "image");
            dialog->SetRemoteMedia(imageAlone ? result->CloneList() : result->CloneMediaKind(false));
        }
        return completeLoopback(request, dialog);
    }
    if (update) {
        answerUnknownDialog(request);
        return true;
    }

    // A new call.
    dialog = newDialogFor(request);
    if (!dialog)
        return false;
    dialog->SetCall();
    dialog->TakeRemoteCSeq(SipConnection::GetCSeqNumber(request));
    if (xpFindNoCase(headerOr(request, "Privacy", nullptr), "id") != std::string::npos)
        dialog->SetAssertedIdentity(headerOr(request, "P-Asserted-Identity", nullptr).c_str());
    if (p.haveContact && xpEqualNoCase(p.remoteHost, GetTargetHost()))
        SetTarget(GetTargetHost().c_str(), p.remotePort);
    applyParties(dialog, p, GetTransports());
    dialog->ProcessViaAndRR(request, true);
    const std::string& reliability = supported.empty() ? require : supported;
    if (xpFindNoCase(reliability, "100rel") != std::string::npos && Get100Reliability())
        dialog->SetReliableProvisional(true);
    if (xpFindNoCase(supported, "timer") != std::string::npos && sessionExpires > 0) {
        dialog->SetSessionInterval(sessionExpires);
        dialog->SetSessionTimerDeadline(uint32_t(frameworkTime() + sessionExpires));
        dialog->SetRefresher(xpFindNoCase(headerOr(request, "Session-Expires", "x"), "uas") != std::string::npos ? 1
                                                                                                                 : 2);
    }
    // Behind its peers: the new call is refused at once, and the requests of the calls already
    // taken that wait in the backlog are served the sooner.
    if (const int limit = GetBacklogLimit(); limit > 0 && GetWaitingReceived() > limit) {
        Log(this, "Backlog of %d received messages, new call refused", GetWaitingReceived());
        dialog->SetRequestClock(int(tickCount()));
        dialog->GenerateInviteServiceUnavailable(request, overloadRetrySeconds);
        return true;
    }
    // A body that is no SDP cannot be read (RFC 3261 §8.2.3); without a body the offer is ours.
    if (const char* body = request->GetContent().GetBody(0); !offerText && body && *body) {
        Log(this, "INVITE body of unsupported type");
        dialog->SetRequestClock(int(tickCount()));
        dialog->GenerateRefusal(request, "415 Unsupported Media Type", "InviteUnsupportedMedia",
                                {"Accept: application/sdp"});
        return true;
    }
    if (sessionExpires >= 0 && sessionExpires < minSessionInterval) {
        Log(this, "Session interval %d s too small", sessionExpires);
        dialog->SetRequestClock(int(tickCount()));
        dialog->GenerateRefusal(request, "422 Session Interval Too Small", "InviteIntervalTooSmall",
                                {"Min-SE: " + std::to_string(minSessionInterval)});
        return true;
    }
    if (unusableOffer) {
        Log(this, "Unusable SDP offer");
        dialog->SetRequestClock(int(tickCount()));
        dialog->GenerateInviteNotAcceptable(request);
        return true;
    }
    MediaDescription* offer = offerText ? parseSdp(offerText) : nullptr;
    MediaDescription* local = nullptr;
    bool busy = false, rangeFull = false;
    if (MediaDescription* own = XPEndPoint::GetLocalMedia()) {
        if (offer) {
            local = negotiate(offer);
        } else {
            Log(this, "Late-media INVITE");
            local = own->CloneList();
            dialog->SetDelayedOffer(true);
        }
        // Each call in progress needs a port of the range: a port still in use is passed over
        // for the next free one, once round the range.
        for (int tries = 1; local && tries < own->GetPortCount() && IsMediaPortInUse(own->GetPort()); ++tries) {
            const int step = UpdateLocalPort();
            own->AdvanceListPort(step);
            local->AdvanceListPort(step);
        }
        if (local && IsMediaPortInUse(own->GetPort())) {
            MediaDescription::DeleteWholeList(local);
            local = nullptr;
            busy = !GetAllowRegistrations();
            rangeFull = busy && own->GetPortCount() > 1;
        }
        const int step = UpdateLocalPort();
        own->AdvanceListPort(step);
        dialog->SetPortStep(step);
    }
    dialog->SetRemoteMedia(offer);
    dialog->SetLocalMedia(local);
    dialog->SetRequestClock(int(tickCount()));
    if (rangeFull) {
        // Every port of the range carries a call: the endpoint is out of room for now, and says
        // when to try again.
        Log(this, "No free media port in the range");
        dialog->GenerateInviteServiceUnavailable(request, overloadRetrySeconds);
        return true;
    }
    if (busy) {
        // Its one media port carries a call: the line is busy; nothing is wrong with the offer.
        Log(this, "No free media port");
        dialog->GenerateInviteBusy(request);
        return true;
    }
    dialog->OnReceivedInviteWithMedia(request, local);
    return true;
}

bool SipEndPoint::completeLoopback(XPTransaction* request, SipConnection* dialog)
{
    dialog->OnReceivedLoopbackInvite();
    StopRetransmissions(request);
    dialog->SetTimeToAck(sinceClock(dialog->GetRequestClock()));
    dialog->GenerateInviteAck(request);
    return true;
}

int SipEndPoint::stopAnsweredReply(XPTransaction* ack)
{
    // The newest reply we sent with the ACK's Call-ID and CSeq number.
    XPTransaction* answered = nullptr;
    const char* callId = ack->GetHeaderOrCompact("Call-ID", "i", 1);
    const std::vector<XPTransaction*>* filed = callId ? TransactionsWithCallId(callId) : nullptr;
    for (size_t i = filed ? filed->size() : 0; i > 0 && !answered; --i) {
        XPTransaction* t = (*filed)[i - 1];
        if (t != ack && t->IsOutgoing() && !t->IsRequest() &&
            t->MatchesHeaders(ack, true, "Call-ID", "i", "CSeq", nullptr, true, false))
            answered = t;
    }
    if (!answered)
        return -1;
    StopRetransmissions(answered);
    answered->SetSendingsLeft(-1);
    return answered->GetReplyCode();
}

bool SipEndPoint::stopInviteOk(XPTransaction* request)
{
    const char* callId = request->GetHeaderOrCompact("Call-ID", "i", 1);
    const std::vector<XPTransaction*>* filed = callId ? TransactionsWithCallId(callId) : nullptr;
    for (size_t i = filed ? filed->size() : 0; i > 0; --i) {
        XPTransaction* t = (*filed)[i - 1];
        std::string method;
        if (!t->IsOutgoing() || t->IsRequest() || t->GetReplyCode() < 200 || t->GetReplyCode() > 299 ||
            !GetCSeqMethod(t, method) || !methodIs(method, "INVITE"))
            continue;
        StopRetransmissions(t);
        t->SetSendingsLeft(-1);
        return true;
    }
    return false;
}

bool SipEndPoint::dispatchAck(XPTransaction* request, SipConnection* dialog)
{
    const int code = stopAnsweredReply(request);
    bool end = true;
    switch (code) {
    case 200:
        dialog->SetSessionEstablished(true);
        if (const char* sdp = request->GetBodyByType("application/sdp")) {
            MediaDescription* answer = parseSdp(sdp);
            // A delayed offer's answer: the call's media are what it agrees to of our offer in
            // the 200, as for the answer a 200 brings to our own INVITE.
            if (answer && dialog->IsDelayedOffer() && dialog->GetLocalMedia())
                if (MediaDescription* agreed = dialog->GetLocalMedia()->Negotiate(
                        answer, GetSdpMimic(), GetMatchPayloadType(), GetIgnorePayloadTypeZero(), GetSymmetricRfc2833()))
                    dialog->SetLocalMedia(agreed);
            dialog->SetRemoteMedia(answer);
        }
        dialog->SetDelayedOffer(false);
        if (GetIceSupport() && GetStunStack())
            dialog->OnMediaReady(1);
        dialog->SetTimeToAck(sinceClock(dialog->GetRequestClock()));
        dialog->OnReceivedInviteAck(request);
        end = false;
        break;
    case 486: dialog->OnReceivedBusyAck(request); break;
    case 301:
    case 302: dialog->OnReceivedMovedTemporarilyAck(request); break;
    case 503: dialog->OnReceivedServiceUnavailableAck(request); break;
    case 487: dialog->OnReceivedRequestTerminatedAck(request); break;
    case 488: dialog->OnReceivedNotAcceptableAck(request); break;
    case 404: dialog->OnReceivedNotFoundAck(request); break;
    case 603: dialog->OnReceivedDeclineAck(request); break;
    case 415: dialog->OnReceivedIncompatibleMediaAck(request); break;
    case 481: dialog->OnReceivedLegDoesNotExistAck(request); break;
    case 480: dialog->OnReceivedTempUnavailableAck(request); break;
    case -1:
        Log(this, "ACK received for loopback mode");
        end = false;
        break;
    default:
        if (code >= 600 && code <= 699)
            dialog->OnReceived6xxAck(request);
        else if (code >= 500 && code <= 599)
            dialog->OnReceived5xxAck(request);
        else if (code >= 400 && code <= 499)
            dialog->OnReceived4xxAck(request);
        else if (code >= 300 && code <= 399)
            dialog->OnReceived3xxAck(request);
        else {
            Log(this, "ACK received for wrong state");
            return false;
        }
    }
    // A refused re-INVITE leaves the call as it was: only a dialog that was never set up ends.
    dialog->SetTerminate(end && !dialog->IsSessionEstablished());
    return true;
}

bool SipEndPoint::dispatchCancel(XPTransaction* request, SipConnection* dialog)
{
    XPTransaction* table = GetTransactionList();
    XPTransaction* invite =
        table ? table->FindSameDirection(request, "Call-ID", "i", nullptr, nullptr, true, false, "INVITE", -1, false)
              : nullptr;
    if (!invite) {
        Log(this, "CANCEL received for no INVITE");
        return false;
    }
    // Once the INVITE has its final answer the CANCEL changes nothing but gets its 200; else the
    // 487 becomes the INVITE's one final answer, and an answer on its way is held back.
    if (dialog->ClaimFinalAnswer(SipConnection::GetCSeqNumber(invite), 487))
        StopRetransmissions(invite);
    else
        Log(this, "CANCEL after the final answer");
    dialog->OnReceivedCancel(request);
    return true;
}

SipConnection* SipEndPoint::newRequestDialog(XPTransaction* request, bool ignoreTel)
{
    SipConnection* dialog = newDialogFor(request);
    if (!dialog)
        return nullptr;
    requestParties p;
    readParties(request, p, true);
    if (ignoreTel)
        p.tel = false;
    dialog->SetSchemeFlags(p.sips, p.tel);
    applyParties(dialog, p, GetTransports());
    dialog->ProcessViaAndRR(request, true);
    return dialog;
}

bool SipEndPoint::dispatchPrack(XPTransaction* request, SipConnection* dialog)
{
    XPTransaction* table = GetTransactionList();
    XPTransaction* provisional = nullptr;
    for (int code : {180, 183})
        if (!provisional && table)
            provisional =
                table->FindCounterpart(request, "Call-ID", "i", nullptr, nullptr, true, false, nullptr, code, false);
    if (!provisional) {
        Log(this, "PRACK received for unknown state, no 18x");
        return false;
    }
    StopRetransmissions(provisional);
    provisional->SetSendingsLeft(-1);
    dialog->OnReceivedPrack(request);
    return true;
}

bool SipEndPoint::dispatchNotify(XPTransaction* request, SipConnection* dialog)
{
    const bool closeAfter = dialog == nullptr;
    if (dialog) {
        const std::string party = headerOr(request, dialog->IsIncoming() ? "From" : "To", dialog->IsIncoming() ? "f" : "t");
        if (!party.empty())
            dialog->SetFrom(party.c_str());
    } else if (!(dialog = newRequestDialog(request, false))) {
        return false;
    }
    dialog->OnReceivedNotify(request);
    if (xpEqualNoCase(headerOr(request, "Event", "o"), "message-summary"))
        reportMessageWaiting(request);
    // A leg of a relayed call answers once the other leg's NOTIFY was answered.
    if (!dialog->GetTransferTarget().empty() && dialog->GetLinkedDialog())
        dialog->SetPendingRequest(request);
    else
        dialog->GenerateNotifyOk(request);
    if (closeAfter)
        dialog->SetTerminate(true);
    return true;
}

void SipEndPoint::reportMessageWaiting(XPTransaction* request)
{
    bool waiting = xpFindNoCase(headerOr(request, "Message-Waiting", nullptr), "yes") != std::string::npos;
    int fresh = 0, old = 0;
    const std::string body = request->GetContent().GetCount() > 0 ? request->GetContent().GetBody(0) : "";
    // The counts line, or its misspelt form when the right one is missing.
    auto lineStarting = [&](std::string_view name) -> std::string {
        for (size_t at = 0; at < body.size();) {
            size_t end = body.find('\n', at);
            if (end == std::string::npos)
                end = body.size();
            const std::string_view line(body.data() + at, end - at);
            if (xpStartsNoCase(line, name)) {
                const size_t colon = line.find_first_not_of(" \t", name.size());
                if (colon != std::string_view::npos && line[colon] == ':')
                    return std::string(line);
            }
            at = end + 1;
        }
        return {};
    };
    std::string counts = lineStarting("Voice-Message");
    if (counts.empty())
        counts = lineStarting("Voice-Mesage");
    if (!counts.empty()) {
        const size_t colon = counts.find(':');
        const std::string value = counts.substr(colon + 1);
        const size_t slash = value.find('/');
        fresh = std::max(0, headerValueNumber(value));
        if (slash != std::string::npos)
            old = std::max(0, headerValueNumber(value.substr(slash + 1)));
    }
    // RFC 3842 names the flag Messages-Waiting; the singular form is read too.
    std::string flag = lineStarting("Messages-Waiting");
    if (flag.empty())
        flag = lineStarting("Message-Waiting");
    if (!flag.empty() && xpFindNoCase(flag, "yes") != std::string::npos)
        waiting = true;
    OnMessageWaiting(fresh, old, waiting);
}

void SipEndPoint::dispatchRefer(XPTransaction* request, SipConnection* dialog)
{
    auto uriOf = [&](const char* name, const char* compact) {
        const std::string value = headerOr(request, name, compact);
        std::string uri;
        strGetAngleContent(value.c_str(), uri);
        return uri.empty() ? value : uri;
    };
    dialog->SetReferTo(uriOf("Refer-To", "r").c_str());
    dialog->SetReferredBy(uriOf("Referred-By", "b").c_str());
    // A leg of a relayed call hands the REFER on and answers with the other leg's answer.
    if (!dialog->GetTransferTarget().empty() && dialog->GetLinkedDialog()) {
        dialog->SetPendingRequest(request);
        dialog->GetLinkedDialog()->GenerateRefer(dialog->GetReferTo().c_str(), dialog->GetReferredBy().c_str());
        return;
    }
    dialog->OnReceivedRefer(request);
    dialog->GenerateReferAccept(request);
}

bool SipEndPoint::dispatchMessage(XPTransaction* request, SipConnection* dialog)
{
    const bool closeAfter = dialog == nullptr;
    if (!dialog && !(dialog = newRequestDialog(request, true)))
        return false;
    if (GetMsgMethod()) {
        dialog->OnReceivedMessage(request);
        dialog->GenerateMessageOk(request);
    } else {
        dialog->GenerateMethodNotAllowed(request);
    }
    if (closeAfter)
        dialog->SetTerminate(true);
    return true;
}

bool SipEndPoint::dispatchOptions(XPTransaction* request, SipConnection* dialog)
{
    if (dialog) {
        dialog->ProcessViaAndRR(request, true);
        dialog->OnReceivedOptions(request);
        return true;
    }
    if (!(dialog = newRequestDialog(request, false)))
        return false;
    if (MediaDescription* own = XPEndPoint::GetLocalMedia())
        dialog->SetLocalMedia(own->CloneList());
    dialog->OnReceivedOptions(request);
    dialog->SetTerminate(true);
    return true;
}

bool SipEndPoint::dispatchSubscribe(XPTransaction* request, SipConnection* dialog)
{
    if (!dialog) {
        if (!(dialog = newRequestDialog(request, false)))
            return false;
        dialog->SetSubscriptionRefresh(true);
        dialog->SetNotifier(true);
    }
    dialog->SetNotifyEvent(headerOr(request, "Event", "o").c_str());
    const int expires = headerNumber(request, "Expires", nullptr);
    if (expires >= 0)
        dialog->SetSubscriptionInterval(expires);
    dialog->OnReceivedSubscribe(request);
    return true;
}

bool SipEndPoint::dispatchRegister(XPTransaction* request, SipConnection* dialog)
{
    if (!dialog) {
        if (!(dialog = newDialogFor(request)))
            return false;
        dialog->SetRegistrationRefresh(true);
        requestParties p;
        readParties(request, p, false);
        dialog->SetSchemeFlags(p.sips, p.tel);
        dialog->SetRemoteHost(p.remoteHost.c_str());
        dialog->SetRemotePort(p.remotePort);
        dialog->SetLocalHost(p.localHost.c_str());
        dialog->SetFrom(p.from.c_str());
        dialog->SetTo(p.to.c_str());
        dialog->SetContact(headerOr(request, "Contact", "m").c_str());
        dialog->ProcessViaAndRR(request, true);
    }
    dialog->OnReceivedRegister(request);
    return true;
}

} // namespace vq
