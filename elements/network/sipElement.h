#pragma once
// The element of an agent "sip" layer (type key "sip"): a SIP user agent on a udp, tcp or tls
// element, bound to the rtp or srtp elements that carry its media. It renders the layer and its
// settings, registers at apply time when asked to, places and drives calls through element
// queries, and follows each call from the layer's events: per-call action entries, the blinking
// of its box, the session list and the two hooks that the dialpad listens to.
//
// Threads: parameter edits and actions come from the editor's thread, requests from script
// threads, events from the link's event-queue thread. One element lock (stateLock) guards the
// members below, the session list and the action entries this class adds or removes; queries and
// hooks run outside it.
#include "elements/networkElement.h"
#include "elements/telephonyRequests.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class sipElement : public networkElement, public sipRequestIf {
public:
    // (session, code, detail): -1 invite sent, 0/8 established, 2 registered, 3 unregistered,
    // 4 subscribed, 5 terminated, 7 failed to establish, 11 SIP reply, 12 SIP request.
    using sessionHook = std::function<void(const std::string& session, int32_t code, const std::string& detail)>;
    using incomingCallHook = std::function<void(const std::string& session)>;

    sipElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "sip"; }

    // True for hexadecimal identifiers of 1 to 16 digits, the only session texts taken from
    // the agent's events and replies.
    static bool isSessionId(const std::string& text);

    std::string getDisplayName() override;
    bool getLinkedElements(std::vector<std::string>& names) override;
    // Phase 4: the registration database when registrations are allowed; phase 5: the user
    // agent's settings, then the registration when one is asked for.
    void pushSettings(int phase, replyCallback callback) override;
    // The Rtp_Interfaces candidates (current false) or the own list (current true).
    bool getChoices(const std::string& name, std::vector<std::string>& choices) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    // Asking for the Rtp_Interfaces rows drops names that no longer name an rtp element.
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent (or none), sip and every rtp interface quoted.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    // Resets the call state and the action list, then the base stop.
    bool stop(replyCallback callback) override;
    // "none/<event> <session> (<detail>)"; events of a peer id other than none are left alone.
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // sipRequestIf: (out session, method, URL, proxy, realm, first extra, second extra).
    bool sendSipRequest(std::string& session, const std::string& method, const std::string& url,
                        const std::string& proxy, const std::string& realm, const std::string& firstExtra,
                        const std::string& secondExtra, int flag) override;

    // ---- session queries (session as "0x" and the identifier); true when the agent answered ----
    bool answerCall(const std::string& session, bool abortable);
    bool rejectCall(const std::string& session, bool abortable);
    bool cancel(const std::string& session, bool abortable);
    bool bye(const std::string& session, bool abortable);
    bool onHold(const std::string& session, bool abortable);
    bool restoreMedia(const std::string& session, bool abortable);
    bool reconfig(const std::string& session, bool abortable);
    bool options(const std::string& session, bool abortable);
    bool cancelRegistration(const std::string& session, bool abortable);
    bool info(const std::string& session, const std::string& content, const std::string& contentType,
              bool abortable);
    bool message(const std::string& session, const std::string& content, const std::string& contentType,
                 bool abortable);
    bool refer(const std::string& session, bool abortable);
    // One query word "dtmf <digits> <duration>" for the session.
    bool sendDtmf(const std::string& digits, int32_t durationMs, const std::string& session, bool abortable);

    // ---- requests -------------------------------------------------------------------------------
    // Places a call; reports it to the session hook (-1) and adds its Cancel entry either way.
    bool invite(const std::string& destination, std::string& session, replyCallback callback);
    bool sendRegister(std::string& session, const std::string& proxy, const std::string& realm,
                      replyCallback callback);
    bool sendSubscribe(std::string& session, const std::string& url, const std::string& proxy,
                       const std::string& realm, const std::string& contentType, const std::string& content,
                       replyCallback callback);
    bool sendPublish(std::string& session, const std::string& url, const std::string& proxy,
                     const std::string& realm, const std::string& contentType, const std::string& content,
                     replyCallback callback);
    // The element's own settings.
    bool doInvite(replyCallback callback);
    bool doRegister(replyCallback callback);
    bool doSubscribe(replyCallback callback);
    bool doPublish(replyCallback callback);
    // The username, "@" and the realm when there is one; else the address of the ip layer below.
    std::string referredBy();

    // ---- the entry picked last ("<word> [<id>]") ------------------------------------------------
    bool answerSelected(bool abortable);
    bool rejectSelected(bool abortable);
    bool cancelSelected(bool abortable);
    bool byeSelected(bool abortable);
    bool holdSelected(bool abortable);
    bool restoreMediaSelected(bool abortable);
    bool referSelected(bool abortable);
    bool reconfigSelected(bool abortable);
    bool infoSelected(bool abortable);
    bool optionsSelected(bool abortable);
    bool messageSelected(bool abortable);
    bool cancelRegistrationSelected(bool abortable);
    // Sends Terminate for the picked entry's session (or, right after an event cleared the
    // send-terminate flag, only re-arms it) and removes the entry when that succeeded.
    bool terminateSelected(bool abortable);

    // ---- call state ------------------------------------------------------------------------------
    bool hasSession(const std::string& session);
    std::vector<std::string> getSessions();
    bool isRegistered();
    std::vector<std::string> getRtpInterfaces();
    // The dialpad replaces the hooks while it is open; an empty hook does nothing.
    void setSessionHook(sessionHook hook);
    void setIncomingCallHook(incomingCallHook hook);

    // ---- event handlers: (session, detail); every one answers true ------------------------------
    virtual std::string describeSession(const std::string& text);
    virtual bool onCancelled(const std::string& session, const std::string& detail);
    virtual bool onSipReply(const std::string& session, const std::string& detail);
    virtual bool onSipRequest(const std::string& session, const std::string& detail);
    virtual bool onCallHeld(const std::string& session, const std::string& detail);
    virtual bool onMediaRestored(const std::string& session, const std::string& detail);
    virtual bool onFailedToEstablish(const std::string& session, const std::string& detail);
    virtual bool onCallEstablished(const std::string& session, const std::string& detail);
    virtual bool onCallTerminated(const std::string& session, const std::string& detail);
    virtual bool onCallRinging(const std::string& session, const std::string& detail);
    virtual bool onRingtone(const std::string& session, const std::string& detail);
    virtual bool onRegistered(const std::string& session, const std::string& detail);
    virtual bool onUnregistered(const std::string& session, const std::string& detail);
    virtual bool onSubscribed(const std::string& session, const std::string& detail);
    virtual bool onOptions(const std::string& session, const std::string& detail);
    virtual bool onInfo(const std::string& session, const std::string& detail);
    virtual bool onNewMedia(const std::string& session, const std::string& detail);
    virtual bool onEndMedia(const std::string& session, const std::string& detail);

private:
    using selectedQuery = bool (sipElement::*)(const std::string& session, bool abortable);

    // The flags, ports and action list of a stopped element (no request to the agent).
    void resetCallState();
    // Appends "<word> [<session>]" with the handler of the word.
    void appendSessionEntry(const std::string& word, const std::string& session);
    // Removes the first entry naming the session (case folded) and holding the word.
    void dropSessionEntry(const std::string& word, const std::string& session);
    // The identifier of "<word> [<id>]", "0x" prefixed; false for any other text.
    static bool selectedSession(const std::string& entry, std::string& session);
    bool runSelected(selectedQuery operation, bool abortable);
    // Sends Terminate for the entry (when asked to) and removes it on success.
    bool terminateEntry(const std::string& entry, bool sendQuery, bool abortable);
    bool sessionQuery(const std::vector<std::string>& words, bool abortable);
    void callSessionHook(const std::string& session, int32_t code, const std::string& detail);
    // Candidate names for Rtp_Interfaces; tidies the own list first when asked.
    void collectOtherListed(std::vector<std::string>& listed);
    void tidyRtpInterfaces();

    std::recursive_mutex stateLock;
    std::vector<std::string> rtpInterfaces;
    std::string url, referUrl, proxy, realm, outboundProxy, username, displayName, authorizationUsername,
        authorizationPassword, registrationDb, content, contentType;
    bool registerOn = false;
    bool directIpToIp = true;
    bool registerAutomatically = true;
    bool allowRegistrations = false;
    bool answerWithRinging = true;
    bool registered = false;
    bool allowNoMedia = false;
    bool reliability100 = false;
    bool autoAnswer = true;
    bool sendTerminate = true;
    std::vector<std::string> sessions;
    sessionHook onSession;
    incomingCallHook onIncomingCall;
};

// The class the controller's element factory makes for "sip".
class vyxSipElement : public sipElement {
public:
    vyxSipElement(clientIf* client, const std::string& name) : sipElement(client, name) {}
    bool onCallEstablished(const std::string& session, const std::string& detail) override;
};

} // namespace vq
