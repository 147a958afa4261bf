#pragma once
// The SIP user agent of one sip layer. It opens no sockets: the layer feeds it what arrives from
// below and carries what it sends down the layer graph. It reports every message it sends or
// receives as an event of the layer ("sip_request", "sip_reply"), holds messages in message mode
// ("sip_message"), and rewrites what its dialogs send by the layer's message replacements.
//
// Handles: dialogs are named by their process-wide handle (SipConnection::GetHandle); held
// messages get handles of their own from the upper half of the 32-bit range, so a held message
// and a dialog never share one. Both are written "%08X" and resolved only while listed here.
//
// Locks: listLock guards the replacement and held-message lists and is a leaf (nothing is called
// while it is held). A held received message belongs to the held-message list until it is passed
// to the transaction machinery or the endpoint ends; a held outgoing one belongs to the table.
#include "sip/layer/messageReplacement.h"
#include "sip/stack/SipEndPoint.h"

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vq {

class sip;

class localSipEndPoint : public SipEndPoint {
public:
    explicit localSipEndPoint(sip* owner);
    ~localSipEndPoint() override;
    // A released endpoint (stopped) no longer reaches its layer: whoever still holds it may
    // outlive the layer.
    void DetachLayer();
    sip* GetLayer() const { return layer.load(); }
    // Every dialog of the layer is a localSipConnection.
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override;

    void WriteLogLine(const std::string& line) override;
    // The lines go to the layer's log at level 7: kept only while the layer's level admits that.
    bool KeepsLogLines() const override;
    void BeforeSend(XPTransaction* transaction) override;
    bool AcceptOutgoing(XPTransaction* transaction) override;
    void TranslateLocalAddress(std::string& address, int& port) override;
    // In message mode a received message is held here instead of going to the queue.
    void OnFramedMessage(std::string& text, const std::string& address, int port) override;
    bool OnRequestReceived(XPTransaction* request) override;
    bool OnReplyReceived(XPTransaction* reply, XPTransaction* request) override;
    void OnTransactionRemoved(XPTransaction* transaction) override;
    int UpdateLocalPort() override;
    // A relayed call's two media lists go to the layer's media anchoring.
    void OnAnchorMedia(MediaDescription* dialogMedia, MediaDescription* endpointMedia) override;

    // ---- message replacements
    void AddReplacement(const MessageReplacement& replacement);
    // Removes the first equal entry; false when there is none.
    bool RemoveReplacement(const MessageReplacement& replacement);
    std::vector<MessageReplacement> GetReplacements();

    // ---- dialogs by handle text (read as base 16 up to the first other character)
    // The dialog of this endpoint with that handle, or null. The caller holds the processing
    // lock while it uses the result.
    SipConnection* FindSession(const std::string& handleText);
    // A handle text read as a base-16 number (an optional 0x first); 0 when it names nothing.
    static uint32_t ReadHandle(const std::string& text);

    // ---- held messages
    bool IsHeld(uint32_t handle);
    // Whether one of the dialog's outgoing messages is held and not yet sent: the dialog is kept
    // until it has gone, as it is while a message of its still waits to be sent.
    bool HoldsUnsentOf(uint32_t dialogHandle);
    std::vector<uint32_t> GetHeldMessages();
    // The wire text of a held message (empty when the handle names none).
    std::string GetHeldText(uint32_t handle);
    // Runs the action on a held message while it cannot leave the lists (table lock, then the
    // list lock); the action calls nothing of the endpoint. False when the handle names none.
    bool WithHeld(uint32_t handle, const std::function<void(XPTransaction*)>& action);
    // The handle of the dialog of a held message (0 when it has none).
    uint32_t HeldDialog(uint32_t handle);
    // Whether the transaction is still an entry of the transaction table.
    bool InTable(XPTransaction* transaction);
    // A held received message goes on to the dispatch as if it had just arrived.
    bool PassMessage(uint32_t handle);
    // A held outgoing message is sent once (it stays suppressed for the timer); it leaves the list.
    bool SendHeldMessage(uint32_t handle);

private:
    struct heldMessage {
        uint32_t handle;
        XPTransaction* transaction;
        bool owned;   // a received message, owned by this list
    };
    uint32_t hold(XPTransaction* transaction, bool owned);
    void raiseMessageEvent(const char* word, uint32_t dialog, const std::string& detail);

    // The dialog handle of a transaction: its dialog while listed, else the one that queued it
    // (an answer outside a dialog may leave after its dialog was removed).
    uint32_t dialogHandleOf(XPTransaction* transaction);

    std::atomic<sip*> layer;
    std::mutex listLock;
    // Outgoing transactions of the table and the handle of the dialog that queued each.
    std::unordered_map<const XPTransaction*, uint32_t> queuedBy;
    std::vector<MessageReplacement> replacements;
    std::vector<heldMessage> held;
};

} // namespace vq
