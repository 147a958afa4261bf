#pragma once
// The SIP user agent on the text-protocol endpoint: the list of dialogs with their lookup by tag
// and their removal once finished, the options that the sip layer's keys set, the identity and
// credential texts, and the Call-IDs, tags and Via headers of new messages.
//
// Locks, in this order after those of XPEndPoint: the connection-list lock (LockProcessing,
// re-entrant, no limit) guards the dialog list and every dialog operation started from outside
// the receive path; the option lock (a leaf) guards the text options, which are handed out as
// copies. The tag, branch and Call-ID values take their random part from getrandom().
#include "framework/Lock.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/XPEndPoint.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vq {

constexpr const char* SIP_SERVER_TEXT = "ROZAZ Server/2.105";
constexpr int SIP_MAX_DIVERSIONS = 1024;

// One registrar entry: an address-of-record ("user@host:port" of a REGISTER's From), the contact
// it is reached at (the same form of its Contact) and the time it ends (seconds since 1970).
struct sipBinding {
    std::string addressOfRecord;
    std::string contact;
    int64_t expiry = 0;
};

class SipEndPoint : public XPEndPoint {
public:
    SipEndPoint(const char* name, int localPort, int debugLevel, int interfaceIndex);
    ~SipEndPoint() override;

    bool Activate() override;
    void Deactivate() override;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override;
    void OnLocalAddress(const char* address) override;
    // The removal pass: every finished dialog whose output has left is removed; the others get
    // their periodic tick.
    void BeforeReceive() override;
    void OnRetransmit(XPTransaction* transaction, int sending) override;
    void StopRetransmissions(XPTransaction* message) override;
    // Searches of the transaction table (the caller holds the table lock).
    XPTransaction* FindDuplicateReply(XPTransaction* reply) override;
    XPTransaction* FindAckForReply(XPTransaction* reply) override;
    bool OnStrayReply(XPTransaction* reply) override;
    XPTransaction* FindDuplicateRequest(XPTransaction* request) override;
    XPTransaction* FindRequestForReply(XPTransaction* reply) override;
    // A repeated request gets the last answer sent for it again, without a second dispatch; the
    // final answers of removed transactions are kept 32 s for that (RFC 3261 §17.2).
    bool OnRepeatedRequest(XPTransaction* request, XPTransaction* earlier) override;
    void OnTransactionRemoved(XPTransaction* transaction) override;
    // Finds or creates the dialog of a received request and hands it to the dialog's hooks; false
    // makes the receive path delete the request.
    bool OnRequestReceived(XPTransaction* request) override;
    // Runs the sent-message hook of the dialog chosen by the transaction's name.
    void OnPacketSent(TransportData* packet, bool failed) override;
    bool OnReplyReceived(XPTransaction* reply, XPTransaction* request) override;
    void OnTransactionTimeout(XPTransaction* transaction) override;
    // Credentials answering the reply's challenge for the request's method into out; false when
    // the reply carries no challenge.
    bool AnswerChallenge(SipConnection* dialog, XPTransaction* reply, XPTransaction* request, const char* method,
                         std::string& out);
    // The dialog's first transaction in the table (the caller holds the table lock): the oldest
    // with the dialog's Call-ID whose From tag is the tag of the dialog's From text, failing that
    // of its To text; null when there is none.
    XPTransaction* FindTransactionByTag(const SipConnection* dialog) const;
    // Tests the remote media's ICE candidates through the STUN stack: the first candidate of an
    // element that answers becomes that element's address and port. False without a STUN stack.
    bool EvaluateIceCandidates(MediaDescription* local, MediaDescription* remote);
    bool LockProcessing(int timeoutMs) override;
    void UnlockProcessing() override;
    XPMessage* CreateMessage(XPTransaction* transaction) override;
    void SetUsername(const char* text) override;
    int UpdateLocalPort() override;

    // ---- dialogs
    virtual SipConnection* CreateConnection(const char* callId, SipConnection* neighbour);
    // A new dialog at the head of the list, aimed at the current target (takes the lock).
    SipConnection* NewConnection(const char* callId);
    // A new dialog for a call (kind 0) or subscription (kind 1) to the target, through the proxy
    // when given; the dialog sends its request at once. Never null.
    SipConnection* GenerateInvite(const char* target, const char* proxy, const char* contactHost, uintptr_t user,
                                  bool delayedOffer, const char* hostOverride, int kind, const char* first,
                                  const char* second);
    SipConnection* GetConnectionList() const { return head; }
    void SetConnectionList(SipConnection* dialog) { head = dialog; }
    // Records whether the dialog is a member of the list (takes the lock); DialogOf answers from
    // this record.
    void NoteListed(SipConnection* dialog, bool member);
    bool IsListed(const SipConnection* dialog);
    SipConnection* GetSipConnection(XPTransaction* message);
    // The dialog a transaction was made for, while it is still in the list (a removed dialog's
    // transactions may wait a tick for their own removal); null otherwise.
    SipConnection* DialogOf(XPTransaction* transaction);
    // Keeps the tag index in step with a dialog's From text (empty tags are not indexed).
    void IndexTag(SipConnection* dialog, const std::string& oldTag, const std::string& newTag);
    int CountConnections();
    // True while a listed dialog's local media holds the port.
    bool IsMediaPortInUse(int port);
    mediaPortCount& MediaPortsInUse() { return mediaPorts; }
    // Overload: a new INVITE is answered 503 with Retry-After (RFC 3261 §21.5.4) when every port
    // of a media range carries a call, or when more received messages than the backlog limit
    // wait behind it (0: no limit); the calls taken are served as before.
    static constexpr int defaultBacklogLimit = 512;
    static constexpr int overloadRetrySeconds = 5;
    // The shortest session interval a new call may ask for (RFC 4028 §8: shorter ones get 422).
    static constexpr int minSessionInterval = 90;
    // The Retry-After of the 500 to an UPDATE in an early dialog (RFC 3311 §5.2: 0 to 10 s).
    static constexpr int earlyUpdateRetrySeconds = 2;
    void SetBacklogLimit(int messages) { backlogLimit.store(messages < 0 ? 0 : messages); }
    int GetBacklogLimit() const { return backlogLimit.load(); }
    bool TerminateAll(bool returnEarly, int budgetMs);
    void EndSubscriptions();
    virtual void OnTerminateProgress(int percent);

    // ---- hooks of the dialogs' content (they do nothing unless said otherwise)
    virtual void OnAnchorMedia(MediaDescription* dialogMedia, MediaDescription* endpointMedia);
    // Calls OnPictureFastUpdate and returns its result when the text names picture_fast_update.
    virtual int OnMediaControl(const char* xml, SipConnection* dialog);
    virtual void OnPocSettingsPublish(const char* body, SipConnection* dialog);
    virtual void OnXmlInfo(const char* xml, SipConnection* dialog);
    virtual int OnPictureFastUpdate(SipConnection* dialog);
    virtual void OnUrlInfo(const char* url, SipConnection* dialog);
    virtual void OnCameraControl(bool up, SipConnection* dialog);
    virtual void OnWaitForRemoval();
    virtual void OnWaitForEstablished();
    virtual bool GetHistoryFile(std::string& path);
    virtual void OnMessageWaiting(int newCount, int oldCount, bool waiting);
    // The 200 to a presence SUBSCRIBE has gone: by default the dialog notifies the subscriber of
    // this endpoint's state at once (an open PIDF tuple), as a notifier must.
    virtual void OnPresenceSubscribed(SipConnection* dialog);
    // A presence report: the user and its status and substatus texts ("open"/"online",
    // "closed"/"offline", or what a NOTIFY body said).
    virtual void OnPresenceStatus(const char* user, const char* status, const char* substatus);
    SipConnection* GetRegistrationConnection() const { return registrationDialog; }
    void SetRegistrationConnection(SipConnection* dialog) { registrationDialog = dialog; }
    // Creates the registration dialog (or, in keep-alive mode, a dialog that repeats its request
    // every period seconds) and sends its first REGISTER.
    SipConnection* GenerateRegister(const char* target, const char* host, const char* host2, bool keepAlive,
                                    int period);
    // Withdraws a confirmed registration (expiry 0) and waits up to 2 s for the 200 to it.
    void Unregister();
    bool IsRegistered() const { return registered.load(); }
    void SetRegistered(bool on) { registered.store(on); }
    void SetTagFilters(XPTransaction* t);

    // ---- registrar bindings, one per address-of-record (compared without case), in the order
    // they were first added. The table has a lock of its own: the receive path changes it and
    // the timer expires it.
    // Adds a binding that ends after expires seconds; one that exists for the address-of-record
    // takes the new contact and expiry (a refresh). True when it was new.
    bool AddBinding(const char* addressOfRecord, const char* contact, int expires);
    bool RemoveBinding(const char* addressOfRecord);
    // The live binding of the address-of-record into out (when given); an expired one is not
    // found even before the timer has removed it.
    bool FindBinding(const char* addressOfRecord, sipBinding* out = nullptr) const;
    size_t CountBindings() const;
    // The XPEndPoint tick, then at most one expired binding (the first in table order) removed.
    void OnTimer() override;
    // True once per second of the given time for this endpoint (the registration wait's step).
    bool TakeRegistrationAdvance(int64_t second);

    // ---- published event state (RFC 3903 §6)
    // The shortest publication taken (seconds); a shorter one but 0 is answered 423. At most
    // maxPublications live at once: a new one past that is answered 503.
    static constexpr int32_t minPublicationSeconds = 60;
    static constexpr size_t maxPublications = 65536;
    // Takes a PUBLISH that lasts `expires` seconds under the new entity tag: a new publication,
    // or the refresh, change or removal (0) of the one its SIP-If-Match names. False when it is
    // refused: the status line and any extra header line of the answer are in the out texts.
    bool TakePublication(XPTransaction* request, const std::string& newTag, int32_t expires, std::string& status,
                         std::string& extra);
    size_t CountPublications();

    // ---- identifiers
    virtual void GenerateCallId(std::string& out, const char* host);
    virtual void GenerateVia(std::string& out, bool withoutBranch, int transports);
    void GenerateTag(std::string& out);
    // Fixed values for tests: with a fixed tag, GenerateTag and GenerateCallId return these.
    void SetFixedIds(const char* callId, const char* tag);

    // ---- addresses
    const char* GetUriScheme() const;
    void GetTransportParameter(std::string& out, int transports) const;
    int GetLocalPortForTransport() const;
    int GetLocalSipPort() const;
    void ParseHostPort(const char* text, std::string& host, int* port) const;
    // The options of a Require value this endpoint does not support, comma separated ("" for none).
    std::string unsupportedRequirements(const std::string& require) const;
    bool GetPartyAddresses(XPTransaction* message, std::string* from, std::string* to, std::string* contact) const;
    void GetAllowEvents(std::string& out) const;
    static bool GetCSeqMethod(XPTransaction* message, std::string& out);
    std::string GetLocalAddressText() const;
    void SetLocalAddressText(const char* address);
    void SetAdvertisedPort(int port) { advertisedPort = port; }
    int GetTransports() const { return transports.load(); }
    void SetTransportFlags(int mask) { transports.store(mask); }
    void SetTarget(const char* host, int port);
    std::string GetTargetHost() const;
    int GetTargetPort() const { return targetPort.load(); }

    // ---- statistics written by the dialogs
    void SetLastStatistic(int which, int ms) { lastStats[which].store(ms); }
    int GetLastStatistic(int which) const { return lastStats[which].load(); }
    int NextDialogIndex() { return dialogIndex.fetch_add(1); }
    int NextDialogCounter() { return dialogCounter.fetch_add(1); }

    // ---- text options: a value longer than 1023 characters is refused (false), never cut
    bool SetRealm(const char* text) { return setText(realm, text); }
    std::string GetRealm() const { return getText(realm); }
    // The realm our challenges name and our check expects: the Realm text, or without one our
    // address (a client cannot answer a challenge of an empty realm).
    std::string GetChallengeRealm() const
    {
        const std::string r = GetRealm();
        return r.empty() ? GetLocalAddressText() : r;
    }
    bool SetPassword(const char* text) { return setText(password, text); }
    std::string GetPassword() const { return getText(password); }
    bool SetAkaOp(const char* text) { return setText(akaOp, text); }
    std::string GetAkaOp() const { return getText(akaOp); }
    bool SetAuthorizationUsername(const char* text) { return setText(authorizationUsername, text); }
    std::string GetAuthorizationUsername() const { return getText(authorizationUsername); }
    bool SetDisplayName(const char* text);
    std::string GetDisplayName() const { return getText(displayName); }
    bool SetMovedTemporarilyUrl(const char* text);
    std::string GetMovedTemporarilyUrl() const { return getText(movedTemporarilyUrl); }
    bool SetPPreferredIdentityUri(const char* text) { return setText(pPreferredUri, text); }
    std::string GetPPreferredIdentityUri() const { return getText(pPreferredUri); }
    bool SetPPreferredIdentityDisplayName(const char* text) { return setText(pPreferredDisplay, text); }
    std::string GetPPreferredIdentityDisplayName() const { return getText(pPreferredDisplay); }
    // Up to 65535 characters.
    bool SetRegistrationDb(const char* text);
    std::string GetRegistrationDb() const { return getText(registrationDb); }
    bool SetTransferTexts(const char* target, const char* user, const char* host);
    void GetTransferTexts(std::string& target, std::string& user, std::string& host) const;
    // The value split at ',' into entries after the list was emptied; refused whole (false) when
    // an entry is too long or there are more than 1024.
    bool SetDiversion(const char* text);
    bool AddDiversion(const char* text);
    void SetDiversionCount(int n);
    std::string GetDiversion(int i) const;
    int GetDiversionCount() const;

    // ---- flag and number options
#define VQ_SIP_OPTION(Name, type, initial)                                                                            \
public:                                                                                                                \
    void Set##Name(type value) { opt##Name.store(value); }                                                           \
    type Get##Name() const { return opt##Name.load(); }                                                              \
                                                                                                                       \
private:                                                                                                               \
    std::atomic<type> opt##Name{initial};
    VQ_SIP_OPTION(UseTargetAsTo, bool, false)
    VQ_SIP_OPTION(LoopbackDetection, bool, true)
    VQ_SIP_OPTION(Skip1xx, bool, false)
    VQ_SIP_OPTION(RelaySdp, bool, true)
    VQ_SIP_OPTION(SdpIn180Ringing, bool, false)
    VQ_SIP_OPTION(AllowEventsSip, bool, false)
    VQ_SIP_OPTION(SessionTimer, bool, true)
    VQ_SIP_OPTION(AllowEventsPresence, bool, false)
    VQ_SIP_OPTION(AllowEventsMsgWait, bool, false)
    VQ_SIP_OPTION(PAssertedIdentitySupport, bool, false)
    VQ_SIP_OPTION(PCallIdSupport, bool, false)
    VQ_SIP_OPTION(PAccessNetworkInfoSupport, bool, false)
    VQ_SIP_OPTION(PocEnabled, bool, false)
    VQ_SIP_OPTION(MsgMethod, bool, true)
    VQ_SIP_OPTION(IncludeUserType, bool, false)
    VQ_SIP_OPTION(PPreferredIdentitySupport, bool, false)
    VQ_SIP_OPTION(IncludePort, bool, true)
    VQ_SIP_OPTION(KeepaliveIncludeUserPart, bool, true)
    VQ_SIP_OPTION(SymmetricRfc2833, bool, true)
    VQ_SIP_OPTION(ForceAuthentication, bool, false)
    VQ_SIP_OPTION(100Reliability, bool, true)
    VQ_SIP_OPTION(RingingAnswer, bool, true)
    VQ_SIP_OPTION(CloseTcpOnEnd, bool, true)
    VQ_SIP_OPTION(CloseTlsOnEnd, bool, true)
    VQ_SIP_OPTION(RegistrationExpiresFlag, bool, true)
    VQ_SIP_OPTION(ForceRegistrationFlag, bool, false)
    VQ_SIP_OPTION(ForceRegistration, int, 20)
    VQ_SIP_OPTION(UseQopSingleQuote, bool, false)
    VQ_SIP_OPTION(ReturnToOriginalPort, bool, false)
    VQ_SIP_OPTION(RegisterForever, bool, false)
    VQ_SIP_OPTION(IncludeDisplayNameInContact, bool, false)
    VQ_SIP_OPTION(Sips, bool, false)
    VQ_SIP_OPTION(Tel, bool, false)
    VQ_SIP_OPTION(SubscriptionExpiry, int, 3600)
    VQ_SIP_OPTION(DoNotDisturb, bool, false)
    VQ_SIP_OPTION(MovedTemporarily, bool, false)
    VQ_SIP_OPTION(UseOriginalSdp, bool, false)
    VQ_SIP_OPTION(SendRouteWhenNeeded, bool, true)
    VQ_SIP_OPTION(TerminateAllCallsWhenDeactivating, bool, false)
    VQ_SIP_OPTION(AllowRegistrations, bool, false)
    VQ_SIP_OPTION(RInstance, bool, true)
    VQ_SIP_OPTION(EscapeRequest, bool, true)
    VQ_SIP_OPTION(SdpMimic, bool, false)
    VQ_SIP_OPTION(MatchPayloadType, bool, false)
    VQ_SIP_OPTION(IgnorePayloadTypeZero, bool, false)
    VQ_SIP_OPTION(NumericCallId, bool, true)
    VQ_SIP_OPTION(HistoryInfo, bool, false)
    VQ_SIP_OPTION(MediaAnchor, bool, false)
    VQ_SIP_OPTION(LastCallDuration, int, 0)
#undef VQ_SIP_OPTION

public:
    void SetVoLte(bool on);
    bool GetVoLte() const { return volte.load(); }
    // 0: sips and tel off; 1: sips on; 2: tel on; other values change nothing.
    void SetUriMode(int mode);
    // Both copies; the first goes into new dialogs, the second into REGISTER.
    void SetRegistrationExpires(int seconds);
    int GetRegistrationExpires() const { return registrationExpiry[1].load(); }
    int GetDialogRegistrationExpiry() const { return registrationExpiry[0].load(); }

private:
    bool setText(std::string& field, const char* text, size_t limit = SIP_TEXT_MAX);
    std::string getText(const std::string& field) const;
    void removeDialog(SipConnection* dialog);
    // Pieces of the request dispatch.
    struct requestParties;
    void readParties(XPTransaction* request, requestParties& parties, bool freshTag);
    void applyParties(SipConnection* dialog, const requestParties& parties, int transports);
    SipConnection* newDialogFor(XPTransaction* request);
    bool dispatchInvite(XPTransaction* request, SipConnection* dialog, bool update);
    bool dispatchAck(XPTransaction* request, SipConnection* dialog);
    // Answers a malformed request 400 (505 for another version); false when it is well formed.
    bool refuseMalformed(XPTransaction* request);
    // Ends the repetition of the 2xx sent for the INVITE of the request's Call-ID; false when no
    // 2xx was sent.
    bool stopInviteOk(XPTransaction* request);
    // Stops the reply that an ACK acknowledges; its status code, or -1 when none was sent.
    int stopAnsweredReply(XPTransaction* ack);
    bool replyOk(SipConnection* dialog, XPTransaction* reply, XPTransaction* request);
    void replyChallenge(SipConnection* dialog, XPTransaction* reply, XPTransaction* request);
    void inviteRefused(SipConnection* dialog, XPTransaction* reply, int code);
    bool dispatchBye(XPTransaction* request, SipConnection* dialog);
    bool dispatchCancel(XPTransaction* request, SipConnection* dialog);
    void answerUnknownDialog(XPTransaction* request);
    bool completeLoopback(XPTransaction* request, SipConnection* dialog);
    // A dialog for a request outside any dialog, with the request's parties, target and route.
    SipConnection* newRequestDialog(XPTransaction* request, bool ignoreTel);
    bool dispatchPrack(XPTransaction* request, SipConnection* dialog);
    bool dispatchNotify(XPTransaction* request, SipConnection* dialog);
    void dispatchRefer(XPTransaction* request, SipConnection* dialog);
    void reportMessageWaiting(XPTransaction* request);
    bool dispatchMessage(XPTransaction* request, SipConnection* dialog);
    bool dispatchOptions(XPTransaction* request, SipConnection* dialog);
    bool dispatchSubscribe(XPTransaction* request, SipConnection* dialog);
    bool dispatchRegister(XPTransaction* request, SipConnection* dialog);
    // Pieces of the reply handling.
    bool replyRegisterOk(SipConnection* dialog, XPTransaction* reply);
    void retryRegistration(SipConnection* dialog);
    void endRegistration(SipConnection* dialog);
    // The other leg of a relayed call when it waits for this leg's answer.
    SipConnection* relayPeer(SipConnection* dialog);
    void prackRule(SipConnection* dialog, XPTransaction* reply, const char* missing);
    void otherRefused(SipConnection* dialog, XPTransaction* reply, XPTransaction* request, int code);
    bool isLoopbackTarget(bool forInvite) const;

    mutable std::mutex optionLock;
    std::string realm, password, akaOp, authorizationUsername, displayName, movedTemporarilyUrl, pPreferredUri,
        pPreferredDisplay, registrationDb, transferTarget, transferUser, transferHost, localAddress, targetHost,
        fixedCallId, fixedTag;
    std::vector<std::string> diversions;
    std::atomic<bool> volte{false};
    std::atomic<int> registrationExpiry[2] = {3600, 3600};
    std::atomic<int> lastStats[5] = {0, 0, 0, 0, 0};
    std::atomic<int> dialogIndex{0};
    std::atomic<int> dialogCounter{0};
    std::atomic<uint32_t> callIdCounter{0};
    std::atomic<bool> registered{false};
    std::atomic<int> advertisedPort{0};
    std::atomic<int> transports{1};
    std::atomic<int> targetPort{5060};
    std::atomic<int64_t> lastRegistrationAdvance{INT64_MIN};

    mutable std::mutex bindingLock;
    std::list<sipBinding> bindings;
    std::unordered_map<std::string, std::list<sipBinding>::iterator> bindingIndex;

    Lock connectionLock{false};
    SipConnection* head = nullptr;
    SipConnection* registrationDialog = nullptr;
    // The wire text of a final answer whose transaction has left the table, kept until its time
    // is over, oldest first, and found by its request's key (the newest one of a key); guarded
    // by the table lock. The bytes they hold are bounded too: past that the oldest go first.
    struct keptAnswer {
        std::string text, address;
        int port = 0;
        int32_t transport = 0;
        std::string key;
        uint32_t until = 0;
    };
    // Publications by their entity tag: the resource (Request-URI) and event they publish and the
    // second they end, and the tags by that second (the next to end first). The lock is a leaf.
    struct publication {
        std::string resource, event;
        std::multimap<int64_t, std::string>::iterator ending;
    };
    std::mutex publicationLock;
    std::unordered_map<std::string, publication> publications;
    std::multimap<int64_t, std::string> publicationEnds;
    std::deque<keptAnswer> keptAnswers;
    std::unordered_map<std::string, uint64_t> keptByKey;
    // The number of the oldest kept answer (each one is numbered as it comes) and their bytes.
    uint64_t keptFirst = 0;
    size_t keptBytes = 0;
    // Lets go of the kept answers whose time is over at now, and of the oldest while they hold
    // more than the bound.
    void dropKeptAnswers(uint32_t now);
    void sendCopy(XPTransaction* answer);
    void sendKept(const keptAnswer& answer);
    // Copies of answers made while the table lock is held (a repeated request's answer, a
    // refusal built in place) wait here and go once it is let go: the output lock is taken after
    // the table lock nowhere else, and a tick holding the output lock while it waits for the
    // table lock would let such a copy time out and be dropped. The lock is a leaf.
    std::mutex heldCopiesLock;
    std::vector<keptAnswer> heldCopies;
    void SendHeldOutput() override;

    // Dialogs by the lower-cased tag of their From text, guarded by the connection-list lock.
    std::unordered_map<std::string, std::vector<SipConnection*>> tagIndex;
    // The members of the dialog list, guarded by the connection-list lock.
    std::unordered_set<const SipConnection*> listed;
    // The ports of the listed dialogs' local media; the dialogs report to it as their lists
    // change (it outlives them: the destructor deletes the listed dialogs).
    mediaPortCount mediaPorts;
    std::atomic<int> backlogLimit{defaultBacklogLimit};
};

} // namespace vq
