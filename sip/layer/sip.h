#pragma once
// The sip layer: one SIP user agent (localSipEndPoint) on the udp, tcp or tls layer below. The
// layer binds the agent to that transport, hands it every whole message that the header base
// reassembles, and carries everything it sends down the graph to the host and port it chose.
//
// The endpoint is shared-owned: the send and receive paths take a reference under the layer
// lock and work with it, so replacing or dropping it (init with force, close, destruction) never
// frees it under them. The layer lock is re-entrant: a reply sent while a message is received
// comes back through the send path on the same thread.
#include "applayers/header.h"
#include "core/localLock.h"
#include "media/layers/rtpMedia.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class MediaDescription;
class SipConnection;
class localSipEndPoint;
class STUNStack;
class sipMediaBinding;
class rtpMediaAdapter;
class stun;

class sip : public header, public rtpLayerOwner {
public:
    sip();
    ~sip() override;

    bool init() override { return init(true); }
    // Binds the layer to its transport; with force (or without an endpoint) a new endpoint
    // replaces the old one.
    bool init(bool force);
    bool close() override;
    void releaseEndpoint();
    std::string describe() override;
    std::string getDefinition() override;
    int getIndex(std::string& key, msg& packet) override;
    void onNotification(const std::string& name, protocol* source, void* data) override;
    void onClearPeer() override;
    int onMessage(msg& packet) override;
    // The layer's parameters: its own fields and its endpoint's options (sipParameters.cpp).
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    // The layer's commands (sipCommands.cpp).
    bool query(const std::vector<std::string>& words, std::string& result) override;
    // A one-word command cut into its words by the first command name found in it.
    static std::vector<std::string> splitCommand(const std::string& word);
    // A fresh local media list built by the attached rtp layers (null while none builds one);
    // the caller owns it.
    MediaDescription* buildLocalMedia();
    // The list built by the rtp layers becomes the layer's local media list; false without one.
    bool applySdp();
    // ---- call media (sipMedia.cpp): run by the dialogs' hooks and the commands
    // Ends the dialog's current media, raises "call_established" once per dialog, then starts
    // the media on every attached rtp layer ("new_media" each); true when one was given them.
    bool newMedia(MediaDescription* local, MediaDescription* remote, SipConnection* dialog);
    // "call_terminated", then the media end.
    void endMedia(SipConnection* dialog);
    // Raises "call_terminated" for the dialog unless it was raised for it already: once per call.
    void callTerminated(SipConnection* dialog);
    // Every attached rtp layer ends the dialog's media ("end_media" each).
    bool stopMedia(SipConnection* dialog);
    // "call_ringing"; the answer is the auto-answer flag.
    bool ringing(SipConnection* dialog);
    // "ringtone": a 180 arrived.
    void ringTone(SipConnection* dialog);
    // A dialog that ends leaves the binding's records.
    void forgetDialog(uint32_t handle);
    // ---- media anchoring: the two legs of a relayed call whose media run through this layer's
    // rtp layers. The endpoint stores the pair of media lists (the first leg's and its own, which
    // the second leg took); each leg reports its list once its 200 or ACK has left. When a leg and
    // the leg linked to it have both reported lists of a pair, every rtp layer links the two
    // legs' streams: the legs are named by their dialogs, so two legs on one local address and
    // port, or two relayed calls at once, are told apart.
    // False when the pair (in either order) is stored already.
    bool addAnchoredMedia(MediaDescription* first, MediaDescription* second);
    // False when no such pair is stored.
    bool removeAnchoredMedia(MediaDescription* first, MediaDescription* second);
    // The dialog's list becomes its media target; true when a pair was linked by it.
    bool updateAnchoredMedia(MediaDescription* media, SipConnection* dialog);
    // "Last_Session" and the call set-up times, "+<handle>" for one dialog (sipStatistics.cpp).
    bool getStats(std::string& result, const std::string& statName) override;

    // The send path: the endpoint's send callback.
    void sendData(const uint8_t* data, int length, const char* host, int port);
    static void sendDataCallback(void* user, const uint8_t* data, int length, const char* host, int port);
    // The mapped address through the STUN layer; both stay as they are without one or on failure.
    void getPublicAddress(std::string& address, int& port);
    // A call from this layer to the destination (realm appended without "@"); null without endpoint.
    SipConnection* placeCall(const std::string& destination);

    std::shared_ptr<localSipEndPoint> getEndpoint();

    // ---- attached rtp layers (their media binding comes with the call media)
    // A real rtp layer is bound through an adapter the layer keeps; any other layer binds itself.
    void addRtp(protocol* media);
    std::vector<protocol*> getAttachedRtp();
    // The attached layers that are rtp layers (what an rtp layer looks for its peer in).
    std::vector<rtp*> getRtpLayers() override;

    // ---- fields the commands and parameters reach
    bool getMessageMode() const { return messageMode.load(); }
    void setMessageMode(bool on) { messageMode.store(on); }
    bool getAnswerWithRinging() const { return answerWithRinging.load(); }
    void setAnswerWithRinging(bool on) { answerWithRinging.store(on); }
    bool getAutoAnswer() const { return autoAnswer.load(); }
    void setAutoAnswer(bool on) { autoAnswer.store(on); }
    bool getRegistered() const { return registered.load(); }
    void setRegistered(bool on) { registered.store(on); }
    uint32_t getLastHeldOutgoing() const { return lastHeldOutgoing.load(); }
    void setLastHeldOutgoing(uint32_t handle) { lastHeldOutgoing.store(handle); }
    // The endpoint takes the layer's STUN stack and a fresh copy of the local media list. The
    // layer is kept by its instance number: once it leaves the graph it is forgotten.
    void setStunLayer(stun* layer);
    stun* getStunLayer();
    std::string getReferUrl();
    std::string getTargetUrl();
    std::string getProxy();
    std::string getRealmText();
    void setTexts(const std::string& proxy, const std::string& realm);
    std::string getLastSession();
    void setLastSession(const std::string& handle);

private:
    bool dialogCommand(localSipEndPoint& ep, const std::vector<std::string>& words, std::string& result,
                       bool& handled);
    bool invite(localSipEndPoint& ep, const std::vector<std::string>& words, std::string& result);
    bool registerAt(localSipEndPoint& ep, const std::vector<std::string>& words, std::string& result);

    std::vector<std::pair<protocol*, sipMediaBinding*>> mediaLayers();
    struct MediaListDeleter {
        void operator()(MediaDescription* list) const;
    };
    struct keptMedia {
        std::unique_ptr<MediaDescription, MediaListDeleter> local, remote;
    };
    // Media start and end of the dialogs, one at a time; the records below by dialog handle.
    std::recursive_mutex mediaMutex;
    std::map<uint32_t, keptMedia> started;
    std::set<uint32_t> established, transferred, terminated;
    // Anchored pairs waiting for both legs, and the legs' reported lists by dialog handle (a
    // target lives until its pair is linked or its dialog ends). Under mediaMutex.
    struct anchoredPair {
        std::unique_ptr<MediaDescription, MediaListDeleter> first, second;
    };
    std::vector<anchoredPair> anchoredPairs;
    std::map<uint32_t, std::unique_ptr<MediaDescription, MediaListDeleter>> mediaTargets;
    std::vector<anchoredPair>::iterator findAnchoredMedia(MediaDescription* first, MediaDescription* second);

    std::recursive_mutex initMutex;     // one initialisation or close at a time
    uint32_t endpointNumber = 0;        // under initMutex: the endpoint's number in the log
    mutable std::mutex endpointMutex;   // leaf: guards the pointer alone
    std::shared_ptr<localSipEndPoint> endpoint;
    std::atomic<bool> answerWithRinging{true};
    std::atomic<bool> autoAnswer{true};
    std::atomic<bool> registered{false};
    std::atomic<bool> messageMode{false};
    std::atomic<uint32_t> lastHeldOutgoing{0};
    bool sessionLevelConnection = true;
    std::mutex fieldMutex;   // leaf: texts, rtp list, media list, STUN layer
    MediaDescription* localMedia = nullptr;
    std::vector<protocol*> rtpLayers;
    std::map<protocol*, std::unique_ptr<rtpMediaAdapter>> adapters;
    std::unique_ptr<STUNStack> stunRelay;   // what the endpoint holds: asks the STUN layer by number
    int stunInstance = 0;   // instance number of the STUN layer, 0 without one
    std::string proxyText, realmText, lastSession, referUrl, targetUrl;
    localLock lock;
};

// The far leg of a call between two sip layers of this agent: the first other dialog of any sip
// layer with the same Call-ID, or null. Takes one endpoint's processing lock at a time.
SipConnection* findPeerDialog(SipConnection* dialog);
// The lower-case handle of the far leg of the dialog named by the handle text; "00000000" when
// it has none; empty when the text is empty or names no live dialog.
std::string peerSessionText(const std::string& handleText);

} // namespace vq
