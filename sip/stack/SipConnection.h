#pragma once
// One SIP dialog of a SipEndPoint: its identity (Call-ID, From and To with their tags, Contact),
// its routing state, CSeq counter, media lists, session, subscription and registration timers,
// call statistics and flags. Every exchange passes through a virtual hook (GenerateX builds a
// transaction named X, OnGenerateX queues it, OnSentX, OnReceivedX, OnGenerateXTimeOut); the
// defaults log their own name through the endpoint's log. The builders write requests, replies
// and ACKs with their common headers in a fixed order.
//
// A dialog has no lock of its own: it runs on the endpoint's threads, under the endpoint's
// processing lock (SipEndPoint::LockProcessing) whenever it is used from outside the receive path.
// Texts are capacities (1024 bytes, the body 32768) allocated as they are used.
#include "framework/BasicObject.h"
#include "sip/stack/XPMessage.h"
#include "sip/stack/XPTransaction.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class MediaDescription;
class SipConnection;
class SipEndPoint;

constexpr size_t SIP_TEXT_MAX = 1023;
constexpr size_t SIP_BODY_MAX = 32767;
constexpr int SIP_ROUTE_LIST_MAX = 10;
// Advances of the registration wait before a REGISTER without answer ends.
constexpr int SIP_REGISTRATION_WAIT = 30;

// The outgoing packet of the SIP stack: a message that knows its dialog.
class SipMessage : public XPMessage {
public:
    SipMessage(TransportStack* stack, XPTransaction* transaction) : XPMessage(stack, transaction) {}
    SipMessage* Clone();
    SipConnection* GetConnection() const { return connection; }
    void SetConnection(SipConnection* dialog) { connection = dialog; }
    // The first packet of this packet's list (from its first) whose dialog is the given one.
    SipMessage* FindByConnection(SipConnection* dialog);

private:
    SipConnection* connection = nullptr;
};

// The tag of a header text: after "tag=" up to the next ';' (empty when none).
std::string sipTagOf(const char* header);
// The three transaction filters: by dialog, between transactions, by header text.
bool tagMatchesDialog(XPTransaction* candidate, void* dialog);
bool tagMatchesTransaction(XPTransaction* a, XPTransaction* b);
bool tagMatchesText(XPTransaction* candidate, const char* header);

class SipConnection : public BasicObject {
public:
    // Reads what it takes of the endpoint once; linked right after neighbour when given.
    SipConnection(SipEndPoint* endpoint, const char* callId, SipConnection* neighbour);
    ~SipConnection() override;

    // ---- handle towards the controller: a process-wide id, never 0, never reused, written
    // "%08X". FromHandle finds live dialogs only; the caller keeps the dialog alive by holding its
    // endpoint's processing lock while it uses it.
    uint32_t GetHandle() const { return handle; }
    static SipConnection* FromHandle(uint32_t handle);
    static std::string HandleText(uint32_t handle);

    // ---- lookup and periodic work
    SipConnection* FindConnection(const char* callId, const char* tag);
    void CheckTimers();

    // ---- builders
    XPTransaction* BuildRequest(const char* method, const char* name, int cseq, XPTransaction* reference,
                                bool contact);
    XPTransaction* BuildReply(XPTransaction* request, const char* status, const char* name);
    XPTransaction* BuildAck(XPTransaction* reply, const char* name);
    void AddAllowHeader(XPTransaction* t);
    void AddSupportedHeader(XPTransaction* t);
    void AddIdentityHeaders(XPTransaction* t, bool request, bool omit);
    static int GetCSeqNumber(XPTransaction* message);
    static int GetRSeqNumber(XPTransaction* message);
    static void RemoveTag(std::string& header);
    void RemoveFromTag();
    void RemoveToTag() { RemoveTag(toText); }
    static bool ParseViaSentBy(const char* via, std::string& host, int& port);
    const char* GetUriScheme() const { return telFlag ? "tel:" : sipsFlag ? "sips:" : "sip:"; }

    // Header names, compact when the endpoint asks for compact headers.
    const char* ViaName() const;
    const char* FromName() const;
    const char* ToName() const;
    const char* ContactName() const;
    const char* CallIdName() const;
    const char* SupportedName() const;
    const char* SessionExpiresName() const;
    const char* EventName() const;
    const char* AllowEventsName() const;
    const char* ReferToName() const;
    const char* ReferredByName() const;
    const char* SubscriptionStateName() const { return "Subscription-State"; }

    // ---- Via and Record-Route of the dialog
    // A fresh own Via with a new branch as the only one.
    void ResetVia();
    // One Via line per stored value, then (unless viaOnly) one Record-Route line per value.
    void WriteViaAndRecordRoute(XPTransaction* t, bool viaOnly);
    // Learns the request's Via and Record-Route lists (10 each at most).
    void ProcessViaAndRR(XPTransaction* message, bool request);
    const std::vector<std::string>& GetViaList() const { return viaList; }
    const std::vector<std::string>& GetRecordRouteList() const { return recordRouteList; }
    // Append unless an equal value (case-insensitive) or 9 values are stored.
    void AddVia(const char* value);
    void AddRecordRoute(const char* value);
    const std::string& GetRoute() const { return routeSet; }
    // The Contact of a 3xx reply becomes the redirect target; false without Contact.
    bool StoreRedirectContact(XPTransaction* reply);
    // A new INVITE (new Call-ID, CSeq 1) to the redirect target; false when none is pending.
    bool FollowRedirect();
    const std::string& GetRemoteTargetHost() const { return remoteTargetHost; }
    int GetRemoteTargetPort() const { return remoteTargetPort; }

    // ---- requests whose full content other parts of the stack add; here they build the
    // request with its common headers and hand it to its hook.
    virtual bool GenerateOptions();
    virtual bool GenerateSubscribe();
    // REGISTER of the registration dialog; without the immediate flag (a retry) it first goes
    // out after a second and repeats every second.
    virtual bool GenerateRegister(bool immediate = true);
    // REFER; a null text keeps the stored one.
    virtual bool GenerateRefer(const char* referTo, const char* referredBy);
    const std::string& GetReferTo() const { return referTo; }
    const std::string& GetReferredBy() const { return referredBy; }
    // Stored without their URI scheme (GenerateRefer writes the dialog's own).
    void SetReferTo(const char* text) { referTo = withoutScheme(text); }
    void SetReferredBy(const char* text) { referredBy = withoutScheme(text); }
    // PRACK of a reliable provisional reply.
    virtual bool GeneratePrack(XPTransaction* provisional);
    // A re-INVITE of the call: the SDP version grows unless it only refreshes the session (the
    // one-argument form never asks for a new version).
    virtual bool GenerateReInvite(bool refreshOnly);
    bool GenerateReInvite(bool refreshOnly, bool newVersion);
    // The dialog's INVITE (also every re-INVITE) with its SDP offer and, when both are given, one
    // more body part.
    virtual bool GenerateInvite(const char* body, const char* contentType);
    virtual bool GenerateBye();
    virtual bool GenerateCancel();
    // Whether a reply comes from another branch of the call's forked INVITE than the one the
    // call was set up with (another To tag once the call is set up).
    bool IsOtherBranch(XPTransaction* reply) const;
    // Acknowledges that branch's 2xx and, the first time, ends its dialog with a BYE.
    void EndOtherBranch(XPTransaction* reply);
    // The next NOTIFY is the subscription's last: it says terminated (RFC 3515 §2.4.7 for a
    // transfer's final report).
    void SetFinalNotify(bool on) { finalNotify = on; }
    // Whether the dialog's own re-INVITE still waits for its final answer.
    bool IsReinvitePending() const { return reinvitePending; }
    void EndReinvite() { reinvitePending = false; }
    // After a 491 to the dialog's re-INVITE: sent again after RFC 3261 §14.1's random wait (2.1
    // to 4 s for the side that made the Call-ID, up to 2 s for the other), unless a BYE comes first.
    void RetryReinviteLater();
    // NOTIFY of the dialog's event package; unless that is talk or hold it carries Expires and
    // Subscription-State (active with the subscription interval, terminated when it is 0).
    virtual bool GenerateNotify(const char* body, const char* contentType);
    // INFO, UPDATE, PUBLISH and MESSAGE: a body given with its content type becomes the dialog's
    // stored body, which INFO and MESSAGE send when called without one. An UPDATE without a body
    // carries the dialog's SDP.
    virtual bool GenerateInfo(const char* body, const char* contentType);
    virtual bool GenerateUpdate(const char* body, const char* contentType);
    virtual bool GeneratePublish(const char* body, const char* contentType);
    virtual bool GenerateMessage(const char* body, const char* contentType, bool contact);
    bool NotifyReferProgress(XPTransaction* reply);

    // ---- answers to a received INVITE (the argument is the request, or the 100 Trying sent for
    // it, which carries its Via, Call-ID and CSeq) and the replies that end a request
    virtual bool GenerateInviteTrying(XPTransaction* request);
    virtual bool GenerateInviteRinging(XPTransaction* request);
    virtual bool GenerateInviteSessionProgress(XPTransaction* request);
    virtual bool GenerateInviteOk(XPTransaction* request, bool sdp);
    virtual bool GenerateInviteNotAcceptable(XPTransaction* request);
    virtual bool GenerateInviteBusy(XPTransaction* request);
    // 503 with Retry-After (seconds) to a new INVITE the endpoint has no room for: every port of
    // its media range carries a call, or its received messages wait in a backlog (RFC 3261
    // §21.5.4).
    bool GenerateInviteServiceUnavailable(XPTransaction* request, int retryAfterSeconds);
    // 420 naming the extensions of a request's Require that the dialog does not support
    // (RFC 3261 §8.2.2.3).
    bool GenerateBadExtension(XPTransaction* request, const std::string& unsupported);
    // 491 to a re-INVITE that came while the dialog's own waits for its answer (RFC 3261 §14.2).
    bool GenerateRequestPending(XPTransaction* request);
    // A final refusal with its header lines ("Min-SE: 90"): an INVITE's is sent again until its
    // ACK comes, any other request's once (its repetitions get the kept answer).
    bool GenerateRefusal(XPTransaction* request, const char* status, const char* name,
                         const std::vector<std::string>& lines);
    // 302 whose Contact is the endpoint's Moved_Temporarily URL, and 486 Do Not Disturb.
    virtual bool GenerateInviteMovedTemporarily(XPTransaction* request);
    virtual bool GenerateInviteDoNotDisturb(XPTransaction* request);
    virtual bool GenerateInviteDecline(XPTransaction* request);
    virtual bool GenerateDoesnotExist(XPTransaction* request);
    virtual bool GenerateMethodNotAllowed(XPTransaction* request);
    virtual bool GenerateByeOk(XPTransaction* request);
    virtual bool GenerateCancelOk(XPTransaction* request);
    // New credentials for a request of the dialog (built, with its Request-URI) answering the
    // challenge its INVITE got; they replace the stored Authorization (else Proxy-Authorization)
    // value. False when the INVITE was not challenged or no answer could be made.
    bool RenewAuthorization(const char* method, XPTransaction* request);
    // Claims the final answer of the INVITE with that CSeq number for the status; false when the
    // INVITE has one already (a CANCEL then leaves the INVITE's answer alone, RFC 3261 §9.2).
    bool ClaimFinalAnswer(int cseq, int code);
    virtual bool GenerateRequestTerminated(XPTransaction* request);
    virtual bool GeneratePrackOk(XPTransaction* request);
    // 200 to OPTIONS with Allow, and the dialog's SDP when asked for and it has local media.
    virtual bool GenerateOptionsOk(XPTransaction* request, bool sdp);
    virtual bool GenerateSubscribeOk(XPTransaction* request);
    virtual bool GeneratePublishOk(XPTransaction* request);
    virtual bool GenerateInfoOk(XPTransaction* request);
    virtual bool GenerateUpdateOk(XPTransaction* request);
    virtual bool GenerateNotifyOk(XPTransaction* request);
    virtual bool GenerateMessageOk(XPTransaction* request);
    virtual bool GenerateReferAccept(XPTransaction* request);
    virtual bool GenerateRegisterForbidden(XPTransaction* request);
    // Registrar answers: 200 with the granted expiry (at most 3600 s), and the challenge.
    virtual bool GenerateRegisterOk(XPTransaction* request);
    virtual bool GenerateRegisterAuthenticationRequired(XPTransaction* request);
    // 401 with a fresh Digest challenge whose nonce the dialog keeps for CheckAuthorization.
    virtual bool GenerateUnAuthorized(XPTransaction* request);
    // True when the request may pass: authentication is not forced, or its credentials name a
    // user of the registration database, this endpoint's realm and a nonce issued to this dialog,
    // and carry the right response. missing is set when it has no credentials at all.
    bool CheckAuthorization(const char* method, XPTransaction* request, bool* missing);
    // The challenge nonces issued by this dialog, newest last.
    const std::vector<std::string>& GetIssuedNonces() const { return issuedNonces; }
    // The ACKs of final non-2xx answers to this dialog's INVITE (one sending each).
    bool GenerateNotFoundAck(XPTransaction* reply);
    bool GenerateDeclineAck(XPTransaction* reply);
    bool GenerateBusyAck(XPTransaction* reply);
    bool GenerateMovedPermanentlyAck(XPTransaction* reply);
    bool GenerateMovedTemporarilyAck(XPTransaction* reply);
    bool GenerateLegDoesNotExistAck(XPTransaction* reply);
    bool GenerateTempUnavailableAck(XPTransaction* reply);
    bool GenerateNotAcceptableAck(XPTransaction* reply);
    bool GenerateIncompatibleMediaAck(XPTransaction* reply);
    bool GenerateRequestPendingAck(XPTransaction* reply);
    bool Generate3xxAck(XPTransaction* reply);
    bool Generate4xxAck(XPTransaction* reply);
    bool GenerateRequestTerminatedAck(XPTransaction* reply);
    bool Generate5xxAck(XPTransaction* reply);
    bool Generate6xxAck(XPTransaction* reply);
    bool GenerateUnauthorizedAck(XPTransaction* reply);
    bool GenerateAuthenticationRequiredAck(XPTransaction* reply);
    bool GenerateForbiddenAck(XPTransaction* reply);
    bool GeneratePaymentRequiredAck(XPTransaction* reply);
    // The ACK of a 2xx answer to this dialog's INVITE (null when it cannot be built).
    virtual XPTransaction* GenerateInviteAck(XPTransaction* reply);
    // Appends the dialog's SDP body (offer: a request's offer, not an answer); the number of media
    // descriptions written.
    int WriteSdpBody(std::string& out, bool refreshOnly, bool ownAddress, bool offer = false);
    // Puts the answer's media sections in the order of the offered streams, one for each, a
    // refused one with port 0 (of several streams of one type, those the answer list does not
    // take); the number of sections.
    static int answerEveryOfferedStream(std::string& media, MediaDescription* offered,
                                        MediaDescription* answer = nullptr);
    void SetWarning(const char* text, int code)
    {
        warningText = bounded(text);
        warningCode = code;
    }
    void SetSkip1xx(bool on) { skip1xx = on; }
    void SetLoopback(bool on) { loopback = on; }
    bool IsLoopback() const { return loopback; }
    int GetRequestClock() const { return requestClock; }
    bool IsDelayedOffer() const { return delayedOffer; }
    void SetPortStep(int step) { mediaPortOffset = step; }
    void SetReplaces(const char* text) { replaces = bounded(text); }
    void SetSetupClock(int ms) { setupClock = ms; }
    void SetEarlyMedia(bool on) { earlyMedia = on; }
    bool IsEarlyMedia() const { return earlyMedia; }
    void SetTryingReceived(bool on) { tryingReceived = on; }
    bool IsCancelSent() const { return cancelSent; }
    bool IsRegistrationDialog() const { return registrationDialog; }
    int NextNonceCount() { return nonceCount++; }
    int GetNonceCount() const { return nonceCount; }
    void SetSchemeFlags(bool sips, bool tel)
    {
        sipsFlag = sips;
        telFlag = tel;
    }
    void SetAlertInfoProvisional(const char* text) { alertInfoProvisional = bounded(text); }
    // Sets the terminate flag unless the keep-dialog flag is set.
    virtual void SetTerminate(bool on);
    void SetSessionReConfig(bool on) { sessionReconfigured = on; }

    // ---- accessors
    const std::string& GetCallId() const { return callId; }
    SipEndPoint* GetEndPoint() const { return endpoint; }
    MediaDescription* GetLocalMedia() const { return localMedia; }
    // Takes the list (the one held before is deleted); while the dialog is a member of its
    // endpoint's list, the list's ports count among the endpoint's media ports in use.
    void SetLocalMedia(MediaDescription* list);
    // The endpoint says whether the dialog is a member of its list: the local media's ports
    // count among its media ports in use only while it is.
    void CountMediaPorts(bool on);
    MediaDescription* GetRemoteMedia() const { return remoteMedia; }
    void SetRemoteMedia(MediaDescription* list);
    void SetRemoteHost(const char* text) { remoteHost = bounded(text); }
    void SetRemoteUser(const char* text) { remoteUser = bounded(text); }
    void SetRemotePort(int port) { remotePort = port; }
    void SetLocalHost(const char* text) { localHost = bounded(text); }
    void SetDelayedOffer(bool on) { delayedOffer = on; }
    void SetNotifyEvent(const char* text) { eventPackage = bounded(text); }
    const std::string& GetNotifyEvent() const { return eventPackage; }
    void SetRoute(const char* text) { routeSet = bounded(text); }
    void SetRequestClock(int ms) { requestClock = ms; }
    void SetTimeTo100(int ms);
    void SetTimeTo18x(int ms);
    void SetTimeTo200(int ms);
    void SetTimeToBye(int ms);
    void SetTimeToAck(int ms);
    int GetTimeTo100() const { return timeTo[0]; }
    // 0: 100, 1: 18x, 2: 200, 3: BYE, 4: ACK (as the endpoint keeps them).
    int GetTimeTo(int which) const { return which >= 0 && which < 5 ? timeTo[which] : 0; }
    // The endpoint indexes its dialogs by the tag of this text.
    void SetFrom(const char* text);
    const std::string& GetFrom() const { return fromText; }
    void SetTo(const char* text) { toText = bounded(text); }
    const std::string& GetTo() const { return toText; }
    void SetContact(const char* text) { contactText = bounded(text); }
    const std::string& GetContact() const { return contactText; }
    void SetIncoming(bool on) { incoming = on; }
    bool IsIncoming() const { return incoming; }
    void SetRemoteTarget(const char* uri);
    void SetRemoteAddress(const char* address, int port);
    // The source of a received message, unless its port is 12288 or more.
    void SetRemoteAddressFromMessage(XPTransaction* message);
    void SetAuthorization(const char* value) { authorization = bounded(value); }
    void SetProxyAuthorization(const char* value) { proxyAuthorization = bounded(value); }
    void SetAccept(const char* value) { accept = bounded(value); }
    void SetPreferredIdentity(const char* value) { preferredIdentity = bounded(value); }
    void SetAssertedIdentity(const char* value) { assertedIdentity = bounded(value); }
    void SetRealm(const char* value) { realm = bounded(value); }
    void SetBody(const char* type, const char* body);
    const std::string& GetBody() const { return body; }
    int GetCSeqCounter() const { return cseqCounter; }
    void SetInviteCSeq(int n) { inviteCSeq = n; }
    // The peer's CSeq numbers only grow inside a dialog (RFC 3261 §12.2.2): false for a number
    // below the last one taken, which is kept; else the number becomes the last one.
    bool TakeRemoteCSeq(int n)
    {
        if (remoteCSeq >= 0 && n < remoteCSeq)
            return false;
        remoteCSeq = n;
        return true;
    }
    int GetInviteCSeq() const { return inviteCSeq; }
    // Whether the dialog sent or received an INVITE: a call, not an OPTIONS or REGISTER exchange.
    void SetCall() { call = true; }
    bool IsCall() const { return call; }
    // Our BYE ended the early dialog before our INVITE got its final answer: the dialog waits
    // for that answer to acknowledge it, then ends (at the latest after 32 s, RFC 3261 Timer B).
    void EndAtFinalAnswer();
    bool IsEndingAtFinalAnswer() const { return finalAnswerDeadline != 0; }
    void KeepAfterFinalAnswer() { finalAnswerDeadline = 0; }
    int GetDialogIndex() const { return dialogIndex; }
    int GetSdpSessionId() const { return sdpSessionId; }
    void SetSdpSessionId(int id) { sdpSessionId = id; }
    int GetSdpSessionVersion() const { return sdpSessionVersion; }
    // The answer to a changed offer describes a changed session: its version grows.
    void NextSdpSessionVersion() { ++sdpSessionVersion; }
    void SetSessionTimerDeadline(uint32_t seconds);
    uint32_t GetSessionTimerDeadline() const { return sessionDeadline; }
    void SetRefresher(int value) { refresher = value; }
    int GetRefresher() const { return refresher; }
    void SetSessionInterval(int seconds) { sessionInterval = seconds; }
    int GetSessionInterval() const { return sessionInterval; }
    void SetSubscriptionInterval(int seconds);
    int GetSubscriptionInterval() const { return subscriptionInterval; }
    int64_t GetNextSubscriptionRefresh() const { return nextSubscriptionRefresh; }
    void SetNotifier(bool on) { notifier = on; }
    bool IsNotifier() const { return notifier; }
    void SetSubscriber(bool on) { subscriber = on; }
    bool IsSubscriber() const { return subscriber; }
    void SetRegistrationRefresh(bool on) { registrationRefresh = on; }
    bool IsRegistrationRefresh() const { return registrationRefresh; }
    void SetRegistrationDialog(bool on) { registrationDialog = on; }
    void SetReRegistration(bool on) { reRegistration = on; }
    bool IsReRegistration() const { return reRegistration; }
    void SetRegistrationInterval(int seconds);
    int GetRegistrationInterval() const { return registrationInterval; }
    int64_t GetNextRegistrationRefresh() const { return nextRegistrationRefresh; }
    int GetRegistrationWait() const { return registrationWait; }
    // True once 31 attempts were counted.
    bool IncrementRegistrationRetries() { return ++registrationRetries >= 31; }
    void ClearRegistrationRetries() { registrationRetries = 0; }
    int GetRegistrationRetries() const { return registrationRetries; }
    void ClearRegistrationWait() { registrationWait = 0; }
    void SetRegistrationEnded(bool on) { registrationEnded = on; }
    void SetRegistrationFailed(bool on) { registrationFailed = on; }
    bool IsRegistrationFailed() const { return registrationFailed; }
    bool IsRegistrationEnded() const { return registrationEnded; }
    void SetKeepDialog(bool on) { keepDialog = on; }
    bool IsTerminating() const { return terminate; }
    void SetSessionEstablished(bool on)
    {
        established = on;
        secondEstablished = on;
    }
    bool IsSessionEstablished() const { return established; }
    void SetReliableProvisional(bool on) { reliableProvisional = on; }
    bool IsReliableProvisional() const { return reliableProvisional; }
    void SetConnectionId(int id) { connectionId = id; }
    int GetConnectionId() const { return connectionId; }
    const std::string& GetRemoteAddress() const { return remoteAddress; }
    int GetRemoteAddressPort() const { return remoteAddressPort; }
    bool GetByeAfterAck() const { return byeAfterAck; }
    bool IsAnswerStamped() const { return answerStamped; }
    void SetReferNotificationDialog(SipConnection* dialog) { referNotification = dialog; }
    void SetLinkedDialog(SipConnection* dialog) { linked = dialog; }
    const std::string& GetTransferTarget() const { return transferTarget; }
    const std::string& GetTransferUser() const { return transferUser; }
    const std::string& GetTransferHost() const { return transferHost; }
    void SetTransferTexts(const char* target, const char* user, const char* host)
    {
        transferTarget = bounded(target);
        transferUser = bounded(user);
        transferHost = bounded(host);
    }
    bool IsSessionReconfigured() const { return sessionReconfigured; }
    int GetCallDuration() const { return callDurationSet ? callDuration : -1; }
    // The request of this leg that waits for the other leg's answer; the dialog keeps its own
    // copy, so the table may drop the original meanwhile.
    void SetPendingRequest(XPTransaction* request);
    XPTransaction* GetPendingRequest() const { return pendingRelayed; }
    void SetSubscriptionRefresh(bool on) { subscriptionRefresh = on; }
    bool IsSubscriptionRefresh() const { return subscriptionRefresh; }
    SipConnection* GetLinkedDialog() const { return linked; }
    int GetDigestAttempts() const { return digestAttempts; }
    void SetDigestAttempts(int n) { digestAttempts = n; }

    // ---- hooks (BasicObject's first, then the dialog's)
    void OnPeriodic() override;
    void StampTime() override;
    virtual void OnMediaReady(int ready);
    virtual bool OnReply(int code);
    virtual bool OnRequest(const char* method);
    virtual void OnFetchUrl(const char* urls);
    virtual bool OnReferAccepted();
    virtual bool OnAboutToTerminate();
    virtual void OnMediaFailure();
    virtual void OnGenerateInviteOkTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteRingingTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteSessionProgressTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteNotAcceptableTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteTimeOut(XPTransaction* transaction);
    virtual void OnGenerateSubscribeTimeOut(XPTransaction* transaction);
    virtual void OnGeneratePublishTimeOut(XPTransaction* transaction);
    virtual void OnGenerateByeTimeOut(XPTransaction* transaction);
    virtual void OnGeneratePrackTimeOut(XPTransaction* transaction);
    virtual void OnGenerateRequestTerminatedTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteNotFoundTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteDeclineTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteServiceUnavailableTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteDoNotDisturbTimeOut(XPTransaction* transaction);
    virtual void OnRegistrationTimeOut(XPTransaction* transaction);
    virtual void OnRegistrationForbidden(XPTransaction* transaction);
    virtual void OnRegistrationPaymentRequired(XPTransaction* transaction);
    virtual void OnRetransmit(int value);
    virtual void OnGenerateCancelTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteBusyTimeOut(XPTransaction* transaction);
    virtual void OnGenerateInviteMovedTemporarilyTimeOut(XPTransaction* transaction);
    virtual void OnGenerateDoesnotExistTimeOut(XPTransaction* transaction);
    virtual void OnInviteInWrongState(XPTransaction* transaction);
    virtual void OnRegistrationFailed();
    virtual void OnGenerateOptions(XPTransaction* transaction);
    virtual void OnSentOptions(XPTransaction* transaction);
    virtual void OnGenerateSubscribe(XPTransaction* transaction);
    virtual void OnSentSubscribe(XPTransaction* transaction);
    virtual void OnGenerateNotify(XPTransaction* transaction);
    virtual void OnSentNotify(XPTransaction* transaction);
    virtual void OnGenericCallBack(int value);
    virtual void OnGenerateInviteTrying(XPTransaction* transaction);
    virtual void OnSentInviteTrying(XPTransaction* transaction);
    virtual void OnGenerateInviteSessionProgress(XPTransaction* transaction);
    virtual void OnSentInviteSessionProgress(XPTransaction* transaction);
    virtual void OnGenerateInviteRinging(XPTransaction* transaction);
    virtual void OnSentInviteRinging(XPTransaction* transaction);
    virtual void OnGenerateInviteNotAcceptable(XPTransaction* transaction);
    virtual void OnSentInviteNotAcceptable(XPTransaction* transaction);
    virtual void OnGenerateInviteBusy(XPTransaction* transaction);
    virtual void OnSentInviteBusy(XPTransaction* transaction);
    virtual void OnGenerateInviteMovedTemporarily(XPTransaction* transaction);
    virtual void OnSentInviteMovedTemporarily(XPTransaction* transaction);
    virtual void OnGenerateInviteDoNotDisturb(XPTransaction* transaction);
    virtual void OnSentInviteDoNotDisturb(XPTransaction* transaction);
    virtual void OnGenerateInviteNotFound(XPTransaction* transaction);
    virtual void OnSentInviteNotFound(XPTransaction* transaction);
    virtual void OnGenerateRegisterUnAuthorized(XPTransaction* transaction);
    virtual void OnSentRegisterUnAuthorized(XPTransaction* transaction);
    virtual void OnGenerateUnAuthorized(XPTransaction* transaction);
    virtual void OnSentUnAuthorized(XPTransaction* transaction);
    virtual void OnGenerateMethodNotAllowed(XPTransaction* transaction);
    virtual void OnSentMethodNotAllowed(XPTransaction* transaction);
    virtual void OnGenerateInviteDecline(XPTransaction* transaction);
    virtual void OnSentInviteDecline(XPTransaction* transaction);
    virtual void OnGenerateDoesnotExist(XPTransaction* transaction);
    virtual void OnSentDoesnotExist(XPTransaction* transaction);
    virtual void OnGenerateInviteAck(XPTransaction* transaction);
    virtual void OnSentInviteAck(XPTransaction* transaction);
    virtual void OnGenerateNotFoundAck(XPTransaction* transaction);
    virtual void OnSentNotFoundAck(XPTransaction* transaction);
    virtual void OnGenerateDeclineAck(XPTransaction* transaction);
    virtual void OnSentDeclineAck(XPTransaction* transaction);
    virtual void OnGenerateBusyAck(XPTransaction* transaction);
    virtual void OnSentBusyAck(XPTransaction* transaction);
    virtual void OnGenerateMovedPermanentlyAck(XPTransaction* transaction);
    virtual void OnSentMovedPermanentlyAck(XPTransaction* transaction);
    virtual void OnGenerateMovedTemporarilyAck(XPTransaction* transaction);
    virtual void OnSentMovedTemporarilyAck(XPTransaction* transaction);
    virtual void OnGenerateLegDoesNotExistAck(XPTransaction* transaction);
    virtual void OnSentLegDoesNotExistAck(XPTransaction* transaction);
    virtual void OnGenerateTempUnavailableAck(XPTransaction* transaction);
    virtual void OnSentTempUnavailableAck(XPTransaction* transaction);
    virtual void OnGenerateNotAcceptableAck(XPTransaction* transaction);
    virtual void OnSentNotAcceptableAck(XPTransaction* transaction);
    virtual void OnGenerateIncompatibleMediaAck(XPTransaction* transaction);
    virtual void OnSentIncompatibleMediaAck(XPTransaction* transaction);
    virtual void OnGenerateRequestPendingAck(XPTransaction* transaction);
    virtual void OnSentRequestPendingAck(XPTransaction* transaction);
    virtual void OnGenerateByeOk(XPTransaction* transaction);
    virtual void OnSentByeOk(XPTransaction* transaction);
    virtual void OnGenerateReferAccept(XPTransaction* transaction);
    virtual void OnSentReferAccept(XPTransaction* transaction);
    virtual void OnPreGenerateInviteOk(XPTransaction* transaction);
    virtual void OnGenerateInviteOk(XPTransaction* transaction);
    virtual void OnSentInviteOk(XPTransaction* transaction, bool reconfigured);
    virtual void OnGenerateRegisterForbidden(XPTransaction* transaction);
    virtual void OnSentRegisterForbidden(XPTransaction* transaction);
    virtual void OnGenerateInviteServiceUnavailable(XPTransaction* transaction);
    virtual void OnSentInviteServiceUnavailable(XPTransaction* transaction);
    virtual void OnGeneratePrack(XPTransaction* transaction);
    virtual void OnSentPrack(XPTransaction* transaction);
    virtual void OnGenerateCancelOk(XPTransaction* transaction);
    virtual void OnSentCancelOk(XPTransaction* transaction);
    virtual void OnGenerateInfo(XPTransaction* transaction);
    virtual void OnSentInfo(XPTransaction* transaction);
    virtual void OnGenerateUpdate(XPTransaction* transaction);
    virtual void OnSentUpdate(XPTransaction* transaction);
    virtual void OnGeneratePublish(XPTransaction* transaction);
    virtual void OnSentPublish(XPTransaction* transaction);
    virtual void OnGenerateMessage(XPTransaction* transaction);
    virtual void OnSentMessage(XPTransaction* transaction);
    virtual void OnGenerateInvite(XPTransaction* transaction);
    virtual void OnSentInvite(XPTransaction* transaction);
    virtual void OnGenerateCancel(XPTransaction* transaction);
    virtual void OnSentCancel(XPTransaction* transaction);
    virtual void OnGenerate4xxAck(XPTransaction* transaction);
    virtual void OnSent4xxAck(XPTransaction* transaction);
    virtual void OnGenerate3xxAck(XPTransaction* transaction);
    virtual void OnSent3xxAck(XPTransaction* transaction);
    virtual void OnGenerateRequestTerminatedAck(XPTransaction* transaction);
    virtual void OnSentRequestTerminatedAck(XPTransaction* transaction);
    virtual void OnGenerate5xxAck(XPTransaction* transaction);
    virtual void OnSent5xxAck(XPTransaction* transaction);
    virtual void OnGenerate6xxAck(XPTransaction* transaction);
    virtual void OnSent6xxAck(XPTransaction* transaction);
    virtual void OnGenerateOptionsOk(XPTransaction* transaction);
    virtual void OnSentOptionsOk(XPTransaction* transaction);
    virtual void OnGenerateSubscribeOk(XPTransaction* transaction);
    virtual void OnSentSubscribeOk(XPTransaction* transaction);
    virtual void OnGeneratePrackOk(XPTransaction* transaction);
    virtual void OnSentPrackOk(XPTransaction* transaction);
    virtual void OnGenerateInfoOk(XPTransaction* transaction);
    virtual void OnSentInfoOk(XPTransaction* transaction);
    virtual void OnGenerateUpdateOk(XPTransaction* transaction);
    virtual void OnSentUpdateOk(XPTransaction* transaction);
    virtual void OnGeneratePublishOk(XPTransaction* transaction);
    virtual void OnSentPublishOk(XPTransaction* transaction);
    virtual void OnGenerateNotifyOk(XPTransaction* transaction);
    virtual void OnSentNotifyOk(XPTransaction* transaction);
    virtual void OnGenerateMessageOk(XPTransaction* transaction);
    virtual void OnSentMessageOk(XPTransaction* transaction);
    virtual void OnGenerateRegisterAuthenticationRequired(XPTransaction* transaction);
    virtual void OnSentRegisterAuthenticationRequired(XPTransaction* transaction);
    virtual void OnGenerateRegisterOk(XPTransaction* transaction);
    virtual void OnSentRegisterOk(XPTransaction* transaction);
    virtual void OnGenerateAuthenticationRequiredAck(XPTransaction* transaction);
    virtual void OnSentAuthenticationRequiredAck(XPTransaction* transaction);
    virtual void OnGenerateUnauthorizedAck(XPTransaction* transaction);
    virtual void OnSentUnauthorizedAck(XPTransaction* transaction);
    virtual void OnGenerateForbiddenAck(XPTransaction* transaction);
    virtual void OnSentForbiddenAck(XPTransaction* transaction);
    virtual void OnGeneratePaymentRequiredAck(XPTransaction* transaction);
    virtual void OnSentPaymentRequiredAck(XPTransaction* transaction);
    virtual void OnReceivedLoopbackInvite();
    virtual void OnReceivedLoopbackBye();
    virtual void OnReceivedInvite(XPTransaction* transaction);
    virtual void OnReceivedInviteWithMedia(XPTransaction* transaction, MediaDescription* media);
    virtual void OnReceivedUpdate(XPTransaction* transaction);
    virtual void OnReceivedUpdateWithMedia(XPTransaction* transaction, MediaDescription* media);
    virtual void OnReceivedInviteBusy(XPTransaction* transaction);
    virtual void OnReceivedInviteRequestTerminated(XPTransaction* transaction);
    virtual void OnReceivedInviteMovedTemporarily(XPTransaction* transaction);
    virtual void OnReceivedInviteMovedPermanently(XPTransaction* transaction);
    virtual void OnReceivedInviteTrying(XPTransaction* transaction);
    virtual void OnReceivedInviteLegDoesNotExist(XPTransaction* transaction);
    virtual void OnReceivedInviteTempUnavailable(XPTransaction* transaction);
    virtual void OnReceivedInviteNotAcceptable(XPTransaction* transaction);
    virtual void OnReceivedInviteIncompatibleMedia(XPTransaction* transaction);
    virtual void OnReceivedInviteRequestPending(XPTransaction* transaction);
    virtual void OnReceivedInviteAck(XPTransaction* transaction);
    virtual void OnReceivedBye(XPTransaction* transaction);
    virtual void OnReceivedRefer(XPTransaction* transaction);
    virtual void OnReceivedBusyAck(XPTransaction* transaction);
    virtual void OnReceivedMovedTemporarilyAck(XPTransaction* transaction);
    virtual void OnReceivedServiceUnavailableAck(XPTransaction* transaction);
    virtual void OnReceivedRequestTerminatedAck(XPTransaction* transaction);
    virtual void OnReceivedCancel(XPTransaction* transaction);
    virtual void OnReceivedInfo(XPTransaction* transaction);
    virtual void OnReceivedPublish(XPTransaction* transaction);
    virtual void OnReceivedMessage(XPTransaction* transaction);
    virtual void OnReceivedNotify(XPTransaction* transaction);
    virtual void OnReceivedPrack(XPTransaction* transaction);
    virtual void OnReceivedInfoOk(XPTransaction* transaction);
    virtual void OnReceivedPublishOk(XPTransaction* transaction);
    virtual void OnReceivedReferAccept(XPTransaction* transaction);
    virtual void OnReceivedMessageOk(XPTransaction* transaction);
    virtual void OnReceivedPrackOk(XPTransaction* transaction);
    virtual void OnReceivedOptionsOk(XPTransaction* transaction);
    virtual void OnReceivedSubscribeOk(XPTransaction* transaction);
    virtual void OnReceivedNotifyOk(XPTransaction* transaction);
    virtual void OnReceivedRegisterOk(XPTransaction* transaction);
    virtual void OnReceivedCancelOk(XPTransaction* transaction);
    virtual void OnReceivedOptions(XPTransaction* transaction);
    virtual void OnReceivedSubscribe(XPTransaction* transaction);
    virtual bool OnReceivedInviteOk(XPTransaction* transaction);
    virtual void OnReceivedInviteRinging(XPTransaction* reply, int value);
    virtual void OnReceivedInviteCallBeingForwarded(XPTransaction* transaction);
    virtual void OnReceivedByeOk(XPTransaction* transaction);
    virtual void OnReceivedSessionProgress(XPTransaction* reply, int value);
    virtual void OnReceivedInvite3xx(XPTransaction* transaction);
    virtual void OnReceivedInvite4xx(XPTransaction* transaction);
    virtual void OnReceivedRegisterFailure(XPTransaction* transaction);
    virtual void OnReceivedInvite5xx(XPTransaction* transaction);
    virtual void OnReceivedInvite6xx(XPTransaction* transaction);
    virtual void OnReceivedMessage3xx(XPTransaction* transaction);
    virtual void OnReceivedMessage4xx(XPTransaction* transaction);
    virtual void OnReceivedMessage5xx(XPTransaction* transaction);
    virtual void OnReceivedMessage6xx(XPTransaction* transaction);
    virtual void OnReceivedRegister3xx(XPTransaction* transaction);
    virtual void OnReceivedRegister4xx(XPTransaction* transaction);
    virtual void OnReceivedRegister5xx(XPTransaction* transaction);
    virtual void OnReceivedRegister6xx(XPTransaction* transaction);
    virtual void OnReceivedSubscribe3xx(XPTransaction* transaction);
    virtual void OnReceivedSubscribe4xx(XPTransaction* transaction);
    virtual void OnReceivedSubscribe5xx(XPTransaction* transaction);
    virtual void OnReceivedSubscribe6xx(XPTransaction* transaction);
    virtual void OnReceivedInviteNotFound(XPTransaction* transaction);
    virtual void OnReceivedInviteDecline(XPTransaction* transaction);
    virtual void OnReceivedNotAcceptableAck(XPTransaction* transaction);
    virtual void OnReceivedNotFoundAck(XPTransaction* transaction);
    virtual void OnReceived3xxAck(XPTransaction* transaction);
    virtual void OnReceived4xxAck(XPTransaction* transaction);
    virtual void OnReceived5xxAck(XPTransaction* transaction);
    virtual void OnReceived6xxAck(XPTransaction* transaction);
    virtual void OnReceivedUnauthorized(XPTransaction* transaction);
    virtual void OnReceivedForbidden(XPTransaction* transaction);
    virtual void OnReceivedPaymentRequired(XPTransaction* transaction);
    virtual void OnReceivedDeclineAck(XPTransaction* transaction);
    virtual void OnReceivedIncompatibleMediaAck(XPTransaction* transaction);
    virtual void OnReceivedLegDoesNotExistAck(XPTransaction* transaction);
    virtual void OnReceivedTempUnavailableAck(XPTransaction* transaction);
    virtual void OnReceivedAuthenticationRequired(XPTransaction* transaction);
    virtual void OnReceivedIntervalTooBrief(XPTransaction* transaction);
    virtual void OnReceivedSessionIntervalTooBrief(XPTransaction* transaction);
    virtual void OnGenerateRegister(XPTransaction* transaction);
    virtual void OnSentRegister(XPTransaction* transaction);
    virtual void OnReceivedRegister(XPTransaction* transaction);
    virtual void OnGenerateRefer(XPTransaction* transaction);
    virtual void OnSentRefer(XPTransaction* transaction);
    virtual void OnGenerateBye(XPTransaction* transaction);
    virtual void OnSentBye(XPTransaction* transaction);
    virtual void OnGenerateRequestTerminated(XPTransaction* transaction);
    virtual void OnSentRequestTerminated(XPTransaction* transaction);
    virtual void OnRegistrationProgress(int value);

protected:
    static std::string bounded(const char* text);
    static std::string withoutScheme(const char* text);
    // One log line of a hook's name through the endpoint's log.
    void logHook(const char* name);
    // Inserts into the endpoint's table (sendings -1 keeps the table's default). An INVITE gets
    // one final answer: a second one for the same CSeq (the 487 of a CANCEL that came as the 200
    // went, or an answer after the 487) is dropped.
    void queue(XPTransaction* t, int sendings);
    // The top Via of the INVITE this dialog sent with that CSeq number ("" when not in the table).
    std::string inviteVia(int cseq);
    // Sends the dialog's INVITE of that CSeq number no more.
    void stopOwnInvite(int cseq);
    // The address and port of the route set's first route when it routes loosely.
    bool firstLooseRoute(std::string& address, int& port) const;
    // The final answer of the dialog's latest answered INVITE: its CSeq number, its status, and
    // whether it was queued (a CANCEL claims the 487 before it is built).
    int finalCSeq = -1, finalCode = 0;
    bool finalQueued = false;
    const char* compactOr(const char* longName, const char* compact) const;

    SipEndPoint* endpoint;
    uint32_t handle = 0;
    std::string callId;
    int setupClock = 0;
    int digestAttempts = 0;
    std::string transferTarget, transferUser, transferHost;
    SipConnection* linked = nullptr;
    XPTransaction* pendingRelayed = nullptr;
    int dialogIndex = 0;
    bool loopback = false;
    std::string receivedAssertedIdentity;
    bool privacy = false;
    std::string receivedCalledPartyId, preferredIdentity, assertedIdentity, bodyContentType, body;
    bool notifier = false, externalBody = false;
    std::string referTo, referredBy;
    SipConnection* referNotification = nullptr;
    std::string eventPackage, accept;
    bool answerStamped = false, redirectPending = false;
    std::string redirectTarget;
    bool byeAfterAck = false, keepDialog = false;
    std::string replaces;
    bool registrationDialog = false, sessionReconfigured = false, reRegistration = false, cancelSent = false;
    bool secondEstablished = false, firstAnswer = false;
    bool sipsFlag = false, telFlag = false;
    int connectionId = -1;
    std::string routeSet;
    MediaDescription* lastWrittenMedia = nullptr;
    std::string inviteMediaText1, inviteMediaText2, alertInfoInvite, alertInfoProvisional;
    int inviteMediaValue = -1;
    bool createdByRequest = false, terminate = false;
    int cseqCounter = 1;
    int inviteCSeq = 0;
    int remoteCSeq = -1;
    uint32_t finalAnswerDeadline = 0;
    bool call = false;
    bool refreshOnly = false;
    int registrationInterval = 0;
    int64_t nextRegistrationRefresh = 0;
    int subscriptionInterval = 0;
    int64_t nextSubscriptionRefresh = 0;
    int registrationWait = 0;
    bool registrationEnded = false, registrationRefresh = false, subscriber = false;
    int registrationRetries = 0;
    bool tryingReceived = false;
    int firstAnswerTime = 0;
    int callDuration = 0;
    bool callDurationSet = false;
    bool reliability100rel = false, reliableProvisional = false, earlyMedia = false, skip1xx = false, incoming = false;
    int sessionInterval = -1;
    int refresher = 0;
    std::string remoteAddress, authorization, proxyAuthorization;
    int remoteAddressPort = 0;
    int requestClock = 0;
    int timeTo[5] = {};
    int sdpSessionId = 0;
    int sdpSessionVersion = 0;
    std::string localHost, remoteHost, remoteUser, fromText, toText, contactText, warningText;
    int warningCode = 399;
    std::vector<std::string> viaList, recordRouteList;
    int remotePort = 0;
    bool delayedOffer = false, established = false;
    bool reinvitePending = false;
    bool finalNotify = false;
    // The To tags of the other branches ended (the newest few).
    std::vector<std::string> otherBranches;
    // The tick at which a re-INVITE refused with 491 goes again; 0 when none waits.
    uint32_t reinviteRetryAt = 0;
    uint32_t sessionDeadline = UINT32_MAX;
    MediaDescription* localMedia = nullptr;
    MediaDescription* remoteMedia = nullptr;
    std::atomic<bool> mediaPortsCounted{false};
    int mediaPortOffset = 0;
    bool sessionTimerRequire = true;
    std::string realm;
    int nonceCount = 1;
    bool requestDispatch = false;
    std::string remoteTargetUser, remoteTargetHost, remoteTargetParams;
    int remoteTargetPort = 0;
    std::string pDcsLaes, pComSessionInfo;
    bool registrationFailed = false, subscriptionRefresh = false;
    std::vector<std::string> issuedNonces;
    // The last check failed only because its nonce was not ours: the next challenge says stale.
    bool staleCredentials = false;

private:
    // With authentication forced: answers 401 unless the INVITE that the reply answers carries
    // valid credentials; true when it did.
    bool challengeIfUnauthorized(XPTransaction* reply);
    // A received call handed on to the transfer target as a new dialog linked to this one.
    void relayToTransferTarget(XPTransaction* trying);
    // A received call handed on to the contact registered for its To address; false when there
    // is no live binding or the INVITE is gone.
    bool relayToBinding(XPTransaction* trying);
    // The call's duration, once: from the dialog's creation to the first BYE or 200 to BYE.
    void recordCallDuration();
    XPTransaction* buildChallenge(XPTransaction* request, const char* status, const char* name);
};

} // namespace vq
