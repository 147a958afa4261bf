#pragma once
// The dialog of a sip layer: every dialog of a layer endpoint is one. It reports the dialog's
// progress as events of the layer, starts and stops the call's media through the layer, lets
// the layer decide whether a ringing call is answered at once and keeps the 180 Ringing so that
// the call can be answered or rejected later.
#include "sip/stack/SipConnection.h"

namespace vq {

class sip;

class localSipConnection : public SipConnection {
public:
    localSipConnection(SipEndPoint* endpoint, const char* callId, SipConnection* neighbour);
    ~localSipConnection() override;

    // The layer of the dialog's endpoint; null once the endpoint left its layer.
    sip* GetLayer() const;
    // The 180 Ringing that the call can still be answered from (null when none was sent).
    XPTransaction* GetRingingReply() const { return ringingReply; }
    bool GetTransferFlag() const { return transferFlag; }
    void ReportFailedToEstablish();

    bool OnReply(int code) override;
    bool OnRequest(const char* method) override;
    bool OnAboutToTerminate() override;
    void OnSentInviteRinging(XPTransaction* transaction) override;
    void OnSentInviteAck(XPTransaction* transaction) override;
    void OnPreGenerateInviteOk(XPTransaction* transaction) override;
    void OnSentInviteOk(XPTransaction* transaction, bool reconfigured) override;
    void OnReceivedInviteNotAcceptable(XPTransaction* transaction) override;
    void OnReceivedInviteIncompatibleMedia(XPTransaction* transaction) override;
    void OnReceivedInviteAck(XPTransaction* transaction) override;
    void OnReceivedBye(XPTransaction* transaction) override;
    void OnReceivedCancel(XPTransaction* transaction) override;
    void OnReceivedInfoOk(XPTransaction* transaction) override;
    void OnReceivedOptionsOk(XPTransaction* transaction) override;
    void OnReceivedSubscribeOk(XPTransaction* transaction) override;
    void OnReceivedRegisterOk(XPTransaction* transaction) override;
    void OnReceivedInviteRinging(XPTransaction* reply, int value) override;
    void OnReceivedByeOk(XPTransaction* transaction) override;
    void OnReceivedInvite4xx(XPTransaction* transaction) override;
    void OnReceivedInviteNotFound(XPTransaction* transaction) override;
    void OnReceivedInviteDecline(XPTransaction* transaction) override;
    // Blind transfer (RFC 3515): the transferee's NOTIFY reports and its call to the Refer-To
    // target once the transferor's BYE came; the transferor's BYE once the transferee tries.
    void OnSentReferAccept(XPTransaction* transaction) override;
    void OnSentNotifyOk(XPTransaction* transaction) override;
    // The call to the Refer-To target was answered: NOTIFY 'SIP/2.0 200 OK' on this dialog.
    void NotifyTransferSucceeded();
    int GetTransferState() const { return transferState; }

private:
    // A layer event, and the same text as an event for the dialog's peer when peer is set.
    void raise(const char* word, bool peer, const char* argument = "");
    std::string HandleText() const;

    XPTransaction* ringingReply = nullptr;   // not owned: an entry of the endpoint's table
    bool rang = false;   // a call we received has rung
    bool transferFlag = false;
    // 0 none; 1 a REFER was accepted; 2 the transferor's BYE came and the target is called;
    // 3 the target answered and that was reported.
    int transferState = 0;
    // The handle of the dialog that accepted the REFER this call completes (0 for others).
    uint32_t referringDialog = 0;
};

} // namespace vq
