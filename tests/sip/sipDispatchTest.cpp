// Requests inside and outside dialogs and the replies to our own requests, on an endpoint that is
// never activated: which answer each one gets, which dialog carries it and whether that dialog
// ends once the answer has gone.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "applayers/STUNStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vq;

namespace {

class hookDialog : public SipConnection {
public:
    using SipConnection::SipConnection;
    void OnReceivedInviteWithMedia(XPTransaction* t, MediaDescription*) override { GenerateInviteTrying(t); }
    void OnReceivedInfo(XPTransaction*) override { hooks += "info;"; }
    void OnReceivedRefer(XPTransaction*) override { hooks += "refer;"; }
    void OnReceivedNotify(XPTransaction*) override { hooks += "notify;"; }
    void OnReceivedMessage(XPTransaction*) override { hooks += "message;"; }
    void OnReceivedOptions(XPTransaction*) override { hooks += "options;"; }
    void OnReceivedSubscribe(XPTransaction*) override { hooks += "subscribe;"; }
    void OnReceivedRegister(XPTransaction* t) override
    {
        hooks += "register;";
        GenerateRegisterOk(t);
    }
    void OnReceivedPrack(XPTransaction* t) override
    {
        hooks += "prack;";
        GeneratePrackOk(t);
    }
    void OnReceivedReferAccept(XPTransaction*) override { hooks += "referAccept;"; }
    void OnReceivedInviteCallBeingForwarded(XPTransaction*) override { hooks += "forwarded;"; }
    void OnReceivedSessionIntervalTooBrief(XPTransaction*) override { hooks += "tooBrief;"; }
    std::string hooks;
};

class dispatchEndPoint : public SipEndPoint {
public:
    explicit dispatchEndPoint(bool media = true) : SipEndPoint("ua", 5060, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetAdvertisedPort(5060);
        SetUsername("ua");
        SetFixedIds("call-d@127.0.0.1", ";tag=ours");
        if (media)
            SetLocalMedia(
                new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 7078, "", nullptr));
    }
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new hookDialog(this, callId, neighbour);
    }
    void OnMessageWaiting(int fresh, int old, bool waiting) override
    {
        waitingReport = std::to_string(fresh) + "/" + std::to_string(old) + (waiting ? " yes" : " no");
    }
    std::string waitingReport;
    // Queued as the receive path queues it, not yet taken.
    void arrive(std::string text) { OnFramedMessage(text, "192.0.2.20", 5070); }
    void receive(std::string text)
    {
        OnFramedMessage(text, "192.0.2.20", 5070);
        TickQueue();
        TickQueue();
    }
    std::vector<XPTransaction*> outgoing()
    {
        TickQueue();
        std::vector<XPTransaction*> out;
        for (BasicObject* o = GetTransactionList() ? GetTransactionList()->GetFirst() : nullptr; o; o = o->GetNext())
            if (static_cast<XPTransaction*>(o)->IsOutgoing())
                out.push_back(static_cast<XPTransaction*>(o));
        return out;
    }
    // Names of our transactions in the order they were queued.
    std::string names()
    {
        std::string out;
        for (XPTransaction* t : outgoing())
            out += t->GetId() + ";";
        return out;
    }
    XPTransaction* last(const char* name)
    {
        XPTransaction* found = nullptr;
        for (XPTransaction* t : outgoing())
            if (t->GetId() == name)
                found = t;
        return found;
    }
    // Runs the sent-message hook of each of our transactions once, as their first sending would.
    void sendAll()
    {
        for (XPTransaction* t : outgoing()) {
            if (std::find(sent.begin(), sent.end(), t) != sent.end())
                continue;
            sent.push_back(t);
            std::unique_ptr<XPMessage> m(CreateMessage(t));
            OnPacketSent(m.get(), false);
        }
    }
    std::vector<XPTransaction*> sent;
    // The established incoming call "c1" from bob.
    hookDialog* call()
    {
        auto* d = static_cast<hookDialog*>(NewConnection("c1"));
        d->SetIncoming(true);
        d->SetFrom("<sip:bob@192.0.2.20>;tag=peer");
        d->SetTo("<sip:ua@127.0.0.1>;tag=ours");
        d->SetRemoteTarget("sip:bob@192.0.2.20:5070");
        d->SetRemoteAddress("192.0.2.20", 5070);
        d->SetSessionEstablished(true);
        return d;
    }
};

std::string request(const std::string& method, const std::string& fromTag, const std::string& toTag,
                    const std::string& headers, const char* callId = "c1")
{
    return method + " sip:ua@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK" + method +
           "\nFrom: <sip:bob@192.0.2.20>;tag=" + fromTag + "\nTo: <sip:ua@127.0.0.1>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\nCall-ID: " + callId + "\nCSeq: 7 " + method +
           "\nContact: <sip:bob@192.0.2.20:5070>\n" + headers + "Content-Length: 0\n\n";
}

} // namespace

TEST(SipDispatchTest, RequestsGetTheirAnswersInsideAndOutsideDialogs)
{
    struct row {
        const char* name;
        bool media;
        bool inCall;
        bool msgMethod;
        std::string text;
        const char* answers;       // our transactions afterwards
        const char* hooks;         // hooks of the answering dialog
        bool endsAfterAnswer;      // the answering dialog ends once its answer has gone
    } rows[] = {
        {"INFO in a call", true, true, true, request("INFO", "peer", "ours", ""), "InfoOk;", "info;", false},
        {"REFER in a call", true, true, true, request("REFER", "peer", "ours", "Refer-To: <sip:carol@192.0.2.30>\n"),
         "ReferAccept;", "refer;", false},
        {"NOTIFY outside a dialog", true, false, true, request("NOTIFY", "n1", "", "Event: refer\n", "n@h"),
         "NotifyOk;", "notify;", true},
        {"MESSAGE outside a dialog", true, false, true, request("MESSAGE", "m1", "", "", "m@h"), "MessageOk;",
         "message;", true},
        {"MESSAGE refused by option", true, false, false, request("MESSAGE", "m2", "", "", "m2@h"),
         "MethodNotAllowed;", "", true},
        {"PRACK without a reliable 18x", true, true, true, request("PRACK", "peer", "ours", "RAck: 1 1 INVITE\n"), "",
         "", false},
        {"BYE of an unknown dialog", true, false, true, request("BYE", "gone", "x", "", "gone@h"), "DoesnotExist;",
         "", true},
        {"REGISTER without local media", false, false, true, request("REGISTER", "r1", "", "Expires: 60\n", "r@h"),
         "RegisterOk;", "register;", false},
        {"OPTIONS outside a dialog", true, false, true, request("OPTIONS", "o1", "", "", "o@h"), "", "options;",
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dispatchEndPoint ep(r.media);
        ep.SetMsgMethod(r.msgMethod);
        if (r.inCall)
            ep.call();
        ep.receive(r.text);
        EXPECT_EQ(ep.names(), r.answers);
        auto* answering = static_cast<hookDialog*>(ep.GetConnectionList());
        ASSERT_NE(answering, nullptr);
        EXPECT_EQ(answering->hooks, r.hooks);
        ep.sendAll();
        EXPECT_EQ(answering->IsTerminating(), r.endsAfterAnswer);
    }
}

TEST(SipDispatchTest, AReferIsAcceptedWithItsTargetStored)
{
    dispatchEndPoint ep;
    hookDialog* d = ep.call();
    ep.receive(request("REFER", "peer", "ours",
                       "Refer-To: \"Carol\" <sips:carol@192.0.2.30;transport=tls>\nReferred-By: <sip:bob@vq.test>\n"));
    EXPECT_EQ(d->GetReferTo(), "carol@192.0.2.30;transport=tls");
    EXPECT_EQ(d->GetReferredBy(), "bob@vq.test");
    ASSERT_NE(ep.last("ReferAccept"), nullptr);
    std::unique_ptr<XPMessage> m(ep.last("ReferAccept")->BuildMessage());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->GetDataBytes()), 20), "SIP/2.0 202 Accepted");
}

TEST(SipDispatchTest, APrackStopsTheReliableRingingAndLetsThe200Follow)
{
    dispatchEndPoint ep;
    ep.SetRingingAnswer(true);
    const std::string sdp = "v=0\no=- 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                            "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    ep.receive("INVITE sip:ua@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKi\n"
               "From: <sip:bob@192.0.2.20>;tag=peer\nTo: <sip:ua@127.0.0.1>\nCall-ID: rel@h\nCSeq: 1 INVITE\n"
               "Contact: <sip:bob@192.0.2.20:5070>\nSupported: 100rel\nContent-Type: application/sdp\n"
               "Content-Length: " + std::to_string(sdp.size()) + "\n\n" + sdp);
    auto* d = static_cast<hookDialog*>(ep.GetConnectionList());
    ASSERT_NE(d, nullptr);
    // 100 Trying, then the reliable 180 once the 100 has gone.
    ep.sendAll();
    XPTransaction* ringing = ep.last("InviteRinging");
    ASSERT_NE(ringing, nullptr) << ep.names();
    EXPECT_NE(ringing->GetHeader("RSeq", 1), nullptr);
    ep.sendAll();
    EXPECT_EQ(ep.last("InviteOk"), nullptr) << "no 200 before the PRACK";
    ep.receive(request("PRACK", "peer", "ours", "RAck: 1 1 INVITE\n", "rel@h"));
    EXPECT_EQ(d->hooks, "prack;");
    EXPECT_EQ(ringing->GetSendingsLeft(), -1) << "the PRACK stops the 180's repetition";
    ep.sendAll();
    EXPECT_NE(ep.last("InviteOk"), nullptr) << ep.names();
}

// ---- replies to our requests

namespace {

std::string reply(const std::string& status, int cseq, const std::string& method, const std::string& headers)
{
    return "SIP/2.0 " + status + "\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\n"
           "From: <sip:ua@127.0.0.1:5060>;tag=ours\nTo: <sip:bob@192.0.2.20:5070>;tag=peer\n"
           "Call-ID: call-d@127.0.0.1\nCSeq: " + std::to_string(cseq) + " " + method + "\n" + headers +
           "Content-Length: 0\n\n";
}

} // namespace

TEST(SipDispatchTest, ProvisionalRepliesWithRSeqArePrackedAndOthersOnlyLogged)
{
    struct row {
        const char* name;
        std::string text;
        bool reliable;
        const char* rack; // empty: no PRACK
        const char* hooks;
    } rows[] = {
        {"181 with RSeq", reply("181 Call Is Being Forwarded", 1, "INVITE", "RSeq: 42\n"), false, "42 1 INVITE",
         "forwarded;"},
        {"180 with RSeq", reply("180 Ringing", 1, "INVITE", "RSeq: 7\nRequire: 100rel\n"), false, "7 1 INVITE", ""},
        {"180 without RSeq on a reliable call", reply("180 Ringing", 1, "INVITE", ""), true, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dispatchEndPoint ep;
        auto* d = static_cast<hookDialog*>(
            ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr));
        d->SetReliableProvisional(r.reliable);
        ep.TickQueue();
        ep.receive(r.text);
        XPTransaction* prack = ep.last("Prack");
        if (*r.rack) {
            ASSERT_NE(prack, nullptr) << ep.names();
            EXPECT_STREQ(prack->GetHeader("RAck", 1), r.rack);
            EXPECT_STREQ(prack->GetHeader("CSeq", 1), "2 PRACK");
        } else {
            EXPECT_EQ(prack, nullptr);
        }
        EXPECT_EQ(d->hooks, r.hooks);
    }
}

TEST(SipDispatchTest, A422RaisesTheSessionIntervalToMinSeAndInvitesAgain)
{
    dispatchEndPoint ep;
    auto* d = static_cast<hookDialog*>(
        ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr));
    ep.TickQueue();
    ep.receive(reply("422 Session Interval Too Small", 1, "INVITE", "Min-SE: 1800\n"));
    EXPECT_EQ(d->hooks, "tooBrief;");
    EXPECT_EQ(d->GetSessionInterval(), 1800);
    XPTransaction* again = ep.last("Invite");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->GetHeader("CSeq", 1), "2 INVITE");
    EXPECT_STREQ(again->GetHeader("Session-Expires", 1), "1800;refresher=uac");
}

TEST(SipDispatchTest, A202ToOurReferReachesTheDialog)
{
    dispatchEndPoint ep;
    auto* d = static_cast<hookDialog*>(ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false,
                                                         nullptr, 3, "sip:ua@127.0.0.1", "sip:carol@192.0.2.30?x=a b"));
    XPTransaction* refer = ep.last("Refer");
    ASSERT_NE(refer, nullptr) << ep.names();
    EXPECT_STREQ(refer->GetHeader("Refer-To", 1), "<sip:carol@192.0.2.30?x=a%20b>");
    EXPECT_STREQ(refer->GetHeader("Referred-By", 1), "<sip:ua@127.0.0.1>");
    ep.receive(reply("202 Accepted", 1, "REFER", ""));
    EXPECT_EQ(d->hooks, "referAccept;");
}

TEST(SipDispatchTest, OurOwnInviteComingBackIsALoopbackCall)
{
    struct loopDialog : public hookDialog {
        using hookDialog::hookDialog;
        void OnReceivedLoopbackInvite() override { hooks += "loopback;"; }
        void OnInviteInWrongState(XPTransaction*) override { hooks += "wrongState;"; }
    };
    struct loopEndPoint : public dispatchEndPoint {
        SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
        {
            return new loopDialog(this, callId, neighbour);
        }
    };
    for (bool detection : {true, false}) {
        SCOPED_TRACE(detection ? "detection on" : "detection off");
        loopEndPoint ep;
        ep.SetLoopbackDetection(detection);
        auto* d = static_cast<hookDialog*>(
            ep.GenerateInvite("sip:ua@127.0.0.1:5060", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr));
        XPTransaction* invite = ep.last("Invite");
        ASSERT_NE(invite, nullptr);
        std::unique_ptr<XPMessage> m(invite->BuildMessage());
        ep.receive(std::string(reinterpret_cast<const char*>(m->GetDataBytes()), m->GetDataLength()));
        EXPECT_EQ(d->hooks, detection ? "loopback;" : "wrongState;");
        EXPECT_EQ(d->IsSessionEstablished(), detection);
        EXPECT_EQ(d->IsLoopback(), detection);
        if (detection) {
            ASSERT_NE(d->GetRemoteMedia(), nullptr);
            EXPECT_EQ(d->GetRemoteMedia()->GetPort(), d->GetLocalMedia()->GetPort()) << "it talks to itself";
            EXPECT_EQ(invite->GetSendingsLeft(), -1) << "the INVITE is not repeated";
        }
    }
}

namespace {

// A STUN stack that answers for one port only and records what it was asked.
class standInStun : public STUNStack {
public:
    bool TranslateAddress(std::string& address, int& port, const char* target, int targetPort) override
    {
        // Without a target the endpoint asks for its own mapped address.
        if (!target)
            return false;
        asked.push_back(std::string(target) + ":" + std::to_string(targetPort));
        if (targetPort != answering)
            return false;
        address = "198.51.100.1";
        port = 40000;
        return true;
    }
    bool GetIceUfrag(std::string&) override { return false; }
    bool GetIcePassword(std::string&) override { return false; }
    int answering = 0;
    std::vector<std::string> asked;
};

} // namespace

TEST(SipDispatchTest, IceCandidatesOfTheAnswerAreCheckedUntilOneAnswers)
{
    std::string candidates;
    for (int i = 0; i < 12; ++i)
        candidates += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2." + std::to_string(50 + i) +
                      " " + std::to_string(5000 + i) + " typ host\n";
    const std::string sdp = "v=0\no=- 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                            "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n" + candidates;
    const std::string ok = "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\n"
                           "From: <sip:ua@127.0.0.1:5060>;tag=ours\nTo: <sip:bob@192.0.2.20:5070>;tag=peer\n"
                           "Call-ID: call-d@127.0.0.1\nCSeq: 1 INVITE\nContact: <sip:bob@192.0.2.20:5070>\n"
                           "Content-Type: application/sdp\nContent-Length: " + std::to_string(sdp.size()) + "\n\n" +
                           sdp;
    struct row {
        const char* name;
        int answering;
        const char* address;
        int port;
        size_t asked;
    } rows[] = {
        {"the third candidate answers", 5002, "192.0.2.52", 5002, 3},
        {"none answers: a peer's long list is tried so far only", 1, "192.0.2.20", 4000, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dispatchEndPoint ep;
        standInStun stun;
        stun.answering = r.answering;
        ep.SetIceSupport(true);
        ep.SetStunStack(&stun);
        SipConnection* d =
            ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr);
        ep.TickQueue();
        ep.receive(ok);
        ASSERT_NE(d->GetRemoteMedia(), nullptr);
        EXPECT_EQ(d->GetRemoteMedia()->First()->GetAddress(), r.address);
        EXPECT_EQ(d->GetRemoteMedia()->First()->GetPort(), r.port);
        EXPECT_EQ(stun.asked.size(), r.asked);
        EXPECT_EQ(stun.asked.front(), "192.0.2.50:5000");
        ep.SetStunStack(nullptr);
    }
}

TEST(SipDispatchTest, ARelayedCallIsAnsweredWithWhatTheTransferTargetAnswered)
{
    dispatchEndPoint ep;
    ep.SetAllowRegistrations(true);
    ep.SetTransferTexts("relay", "carol", "192.0.2.30");
    MediaDescription* ownMedia = ep.XPEndPoint::GetLocalMedia();
    const std::string offer = "v=0\no=- 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                              "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    ep.receive("INVITE sip:ua@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKi\n"
               "From: <sip:bob@192.0.2.20>;tag=peer\nTo: <sip:ua@127.0.0.1>\nCall-ID: relay@h\nCSeq: 1 INVITE\n"
               "Contact: <sip:bob@192.0.2.20:5070>\nContent-Type: application/sdp\nContent-Length: " +
               std::to_string(offer.size()) + "\n\n" + offer);
    SipConnection* caller = ep.GetConnectionList();
    ASSERT_NE(caller, nullptr);
    ep.sendAll(); // the 100 Trying leaves: the call goes on to carol
    XPTransaction* onward = ep.last("Invite");
    ASSERT_NE(onward, nullptr) << ep.names();
    EXPECT_EQ(std::string(onward->GetRequestUri()), "sip:carol@192.0.2.30");
    EXPECT_NE(std::string(onward->GetHeader("From", 1)).find("sip:bob@"), std::string::npos) << "in the caller's name";
    EXPECT_NE(std::string(onward->GetBodyByType("application/sdp")).find("m=audio 4000 "), std::string::npos);
    EXPECT_EQ(ep.GetUsername(), "ua") << "the endpoint keeps its own name";
    EXPECT_EQ(ep.XPEndPoint::GetLocalMedia(), ownMedia) << "and its own media";
    EXPECT_EQ(ownMedia->GetPort(), 7078);
    EXPECT_EQ(ep.last("InviteRinging"), nullptr) << "the relayed call is not answered here";
    SipConnection* callee = caller->GetLinkedDialog();
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(callee->GetLinkedDialog(), caller);

    // Carol answers; once our ACK has gone, bob's call is answered with carol's media.
    const std::string answer = "v=0\no=- 2 2 IN IP4 192.0.2.30\ns=-\nc=IN IP4 192.0.2.30\nt=0 0\n"
                               "m=audio 6200 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    ep.receive("SIP/2.0 200 OK\nVia: " + std::string(onward->GetHeader("Via", 1)) + "\nFrom: " +
               onward->GetHeader("From", 1) + "\nTo: <sip:carol@192.0.2.30>;tag=carol\nCall-ID: " +
               onward->GetHeader("Call-ID", 1) + "\nCSeq: 1 INVITE\nContact: <sip:carol@192.0.2.30>\n"
               "Content-Type: application/sdp\nContent-Length: " + std::to_string(answer.size()) + "\n\n" + answer);
    ep.sendAll();
    XPTransaction* ok = ep.last("InviteOk");
    ASSERT_NE(ok, nullptr) << ep.names();
    EXPECT_EQ(ok->GetContext(), caller);
    EXPECT_STREQ(ok->GetHeader("Call-ID", 1), "relay@h");
    EXPECT_NE(std::string(ok->GetBodyByType("application/sdp")).find("m=audio 6200 "), std::string::npos);

    // Bob's REFER goes on to carol; carol's 202 is bob's answer.
    const std::string bobTag = sipTagOf(ok->GetHeader("To", 1));
    ep.receive(request("REFER", "peer", bobTag, "Refer-To: <sip:dave@192.0.2.40>\n",
                       "relay@h"));
    XPTransaction* onwardRefer = ep.last("Refer");
    ASSERT_NE(onwardRefer, nullptr) << ep.names();
    EXPECT_EQ(onwardRefer->GetContext(), callee);
    EXPECT_STREQ(onwardRefer->GetHeader("Refer-To", 1), "<sip:dave@192.0.2.40>");
    EXPECT_EQ(ep.last("ReferAccept"), nullptr) << "bob waits for carol's answer";
    ep.receive("SIP/2.0 202 Accepted\nVia: " + std::string(onwardRefer->GetHeader("Via", 1)) + "\nFrom: " +
               onwardRefer->GetHeader("From", 1) + "\nTo: " + onwardRefer->GetHeader("To", 1) + "\nCall-ID: " +
               onwardRefer->GetHeader("Call-ID", 1) + "\nCSeq: " + onwardRefer->GetHeader("CSeq", 1) +
               "\nContent-Length: 0\n\n");
    XPTransaction* accepted = ep.last("ReferAccept");
    ASSERT_NE(accepted, nullptr) << ep.names();
    EXPECT_EQ(accepted->GetContext(), caller);
    EXPECT_STREQ(accepted->GetHeader("CSeq", 1), "7 REFER");
}

TEST(SipDispatchTest, AMessageSummaryNotifyReportsTheWaitingMessages)
{
    struct row {
        const char* name;
        const char* body;
        const char* report;
    } rows[] = {
        {"counts and flag", "Messages-Waiting: yes\r\nMessage-Waiting: yes\r\nVoice-Message: 2/8 (0/0)\r\n",
         "2/8 yes"},
        {"the misspelt line when the right one is missing", "Voice-Mesage: 3/1\r\n", "3/1 no"},
        {"the right line wins", "Voice-Mesage: 3/1\r\nVoice-Message: 5/6\r\n", "5/6 no"},
        {"unreadable counts", "Voice-Message: many/lots\r\nMessage-Waiting : yes\r\n", "0/0 yes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dispatchEndPoint ep;
        const std::string body = r.body;
        std::string text = request("NOTIFY", "mw", "", "Event: message-summary\nContent-Type: "
                                                       "application/simple-message-summary\n", "mw@h");
        text.replace(text.find("Content-Length: 0\n\n"), 19,
                     "Content-Length: " + std::to_string(body.size()) + "\n\n" + body);
        ep.receive(text);
        EXPECT_EQ(ep.waitingReport, r.report);
        EXPECT_EQ(ep.names(), "NotifyOk;");
    }
}

namespace {

// A dialog that ends incoming calls the way the row says: answered (and then ended by the
// caller's BYE), or refused with 488 or 486.
class refusingDialog : public SipConnection {
public:
    using SipConnection::SipConnection;
    void OnReceivedInviteWithMedia(XPTransaction* t, MediaDescription*) override
    {
        if (answer == 200)
            GenerateInviteOk(t, true);
        else if (answer == 488)
            GenerateInviteNotAcceptable(t);
        else if (answer == 503)
            GenerateInviteServiceUnavailable(t, 5);
        else
            GenerateInviteBusy(t);
    }
    static int answer;
};
int refusingDialog::answer = 200;

// Sends on the calling thread, so a sending runs its sent-message hook at once.
class refusingEndPoint : public dispatchEndPoint {
public:
    refusingEndPoint() { SetSharedTimer(true); }
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new refusingDialog(this, callId, neighbour);
    }
    int transactions()
    {
        TickQueue();
        int n = 0;
        for (BasicObject* o = GetTransactionList() ? GetTransactionList()->GetFirst() : nullptr; o; o = o->GetNext())
            ++n;
        return n;
    }
};

std::string callRequest(const std::string& method, const std::string& callId, const std::string& toTag, int cseq,
                        const std::string& branch)
{
    return method + " sip:ua@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK" + branch +
           "\nFrom: <sip:bob@192.0.2.20>;tag=from-" + callId + "\nTo: <sip:ua@127.0.0.1>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\nCall-ID: " + callId + "\nCSeq: " + std::to_string(cseq) +
           " " + method + "\nContact: <sip:bob@192.0.2.20:5070>\nContent-Length: 0\n\n";
}

} // namespace

// Every call, however it ends, leaves neither its dialog nor any of its transactions behind once
// the removal pass has run.
TEST(SipDispatchTest, EndedCallsLeaveNoDialogsOrTransactionsBehind)
{
    struct row {
        const char* name;
        int answer;
    } rows[] = {{"answered, then ended by BYE", 200}, {"refused with 488", 488}, {"refused with 486", 486},
              {"refused with 503", 503}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        refusingDialog::answer = r.answer;
        refusingEndPoint ep;
        for (int i = 0; i < 3; ++i) {
            const std::string id = "call-" + std::to_string(i) + "@192.0.2.20";
            ep.receive(callRequest("INVITE", id, "", 1, "inv" + std::to_string(i)));
            ep.SendQueued();
            ep.receive(callRequest("ACK", id, "ours", 1, r.answer == 200 ? "ack" + std::to_string(i)
                                                                          : "inv" + std::to_string(i)));
            if (r.answer == 200) {
                ep.receive(callRequest("BYE", id, "ours", 2, "bye" + std::to_string(i)));
                ep.SendQueued();
            }
            ASSERT_EQ(ep.CountConnections(), 1);
            ASSERT_TRUE(ep.GetConnectionList()->IsTerminating());
            ep.BeforeReceive();
            EXPECT_EQ(ep.CountConnections(), 0) << "call " << i;
            EXPECT_EQ(ep.transactions(), 0) << "call " << i;
            EXPECT_TRUE(ep.TableIndexInStep()) << "call " << i;
        }
    }
}

// The registrar's dialog ends with its 200, and the removal pass may run before that 200 has gone
// (on the shared timer it always does): the 200 still goes out, and once its time is over it
// leaves the table as well.
TEST(SipDispatchTest, AnsweredRegistrationLeavesNoTransactionBehindOnceItsOkHasGone)
{
    refusingEndPoint ep;
    ep.SetAllowRegistrations(true);
    ep.receive(callRequest("REGISTER", "reg-1@192.0.2.20", "", 1, "reg1"));
    ASSERT_EQ(ep.CountConnections(), 1);
    ep.BeforeReceive();
    EXPECT_EQ(ep.CountConnections(), 0);
    ASSERT_EQ(ep.transactions(), 1); // the 200, not sent yet
    XPTransaction* ok = ep.GetTransactionList();
    EXPECT_EQ(ok->GetReplyCode(), 200);
    EXPECT_EQ(ok->GetSendingsMade(), 0);
    for (int i = 0; i < 100 && ep.transactions() > 0; ++i)
        ep.OnTimer();
    EXPECT_EQ(ep.transactions(), 0);
    EXPECT_TRUE(ep.TableIndexInStep());
    EXPECT_TRUE(ep.FindBinding("bob@192.0.2.20:5060"));
}

// Each call in progress holds a port of the media range: a port is handed to one call at a time,
// a call offered while every port is held is answered 503 with Retry-After (the range is full, not
// the line busy), and a port freed by any path (the call removed, its list replaced or dropped,
// its port moved in place) goes to the next call.
TEST(SipDispatchTest, EachMediaPortOfTheRangeCarriesOneCallAtATime)
{
    dispatchEndPoint ep;
    MediaDescription* own = ep.XPEndPoint::GetLocalMedia();
    own->SetPort(40000);
    own->SetPortCount(3);
    own->SetPortStep(2);
    int calls = 0;
    // The port the next call was given; 0 when it was refused.
    auto call = [&]() -> int {
        const std::string id = "call-" + std::to_string(calls++) + "@192.0.2.20";
        ep.receive(callRequest("INVITE", id, "", 1, "inv" + std::to_string(calls)));
        SipConnection* d = ep.GetConnectionList();
        EXPECT_EQ(d->GetCallId(), id);
        if (MediaDescription* local = d->GetLocalMedia())
            return local->GetPort();
        XPTransaction* full = ep.last("InviteServiceUnavailable");
        EXPECT_TRUE(full && full->GetReplyCode() == 503) << ep.names();
        EXPECT_TRUE(full && full->GetHeader("Retry-After", 1)) << ep.names();
        EXPECT_EQ(ep.last("InviteBusy"), nullptr) << ep.names();
        return 0;
    };
    std::map<int, SipConnection*> holders;
    for (int i = 0; i < 3; ++i) {
        const int port = call();
        EXPECT_EQ(holders.count(port), 0u) << port;
        holders[port] = ep.GetConnectionList();
    }
    ASSERT_EQ(holders.size(), 3u);
    EXPECT_EQ(holders.begin()->first, 40000);
    EXPECT_EQ(holders.rbegin()->first, 40004);
    EXPECT_EQ(call(), 0);

    struct row {
        const char* path;
        int port;
        void (*free)(SipConnection* holder);
    } rows[] = {
        {"the call removed", 40002, [](SipConnection* d) { d->SetTerminate(true); }},
        {"its list replaced", 40000,
         [](SipConnection* d) {
             d->SetLocalMedia(new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 41000, "",
                                                   nullptr));
         }},
        {"its list dropped", 40004, [](SipConnection* d) { d->SetLocalMedia(nullptr); }},
        {"its port moved in place", 40002, [](SipConnection* d) { d->GetLocalMedia()->SetPort(41002); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        r.free(holders[r.port]);
        ep.BeforeReceive();
        EXPECT_EQ(call(), r.port);
        holders[r.port] = ep.GetConnectionList();
        EXPECT_EQ(call(), 0);
    }
}

// A stack behind its peers: while more received messages than the backlog limit wait behind a new
// INVITE, the call is refused with 503 and Retry-After before any media is given to it; a request
// of a call already taken (its BYE) is answered as ever, and calls that find the backlog within
// the limit are taken.
TEST(SipDispatchTest, NewCallsAreRefusedWhileTheBacklogIsOverItsLimit)
{
    dispatchEndPoint ep;
    MediaDescription* own = ep.XPEndPoint::GetLocalMedia();
    own->SetPort(40000);
    own->SetPortCount(10);
    own->SetPortStep(2);
    ep.SetBacklogLimit(2);
    ep.call();
    for (int i = 1; i <= 4; ++i)
        ep.arrive(callRequest("INVITE", "call-" + std::to_string(i), "", 1, "inv" + std::to_string(i)));
    ep.arrive(request("BYE", "peer", "ours", ""));
    EXPECT_EQ(ep.GetWaitingReceived(), 5);
    ep.TickQueue();
    ep.TickQueue();
    EXPECT_EQ(ep.GetWaitingReceived(), 0);
    std::map<std::string, std::string> answers;
    for (XPTransaction* t : ep.outgoing()) {
        const char* callId = t->GetHeader("Call-ID");
        std::string& line = answers[callId ? callId : "?"];
        line += std::to_string(t->GetReplyCode()) + (t->GetHeader("Retry-After") ? "+retry" : "") + ";";
    }
    EXPECT_EQ(answers["call-1"], "503+retry;");
    EXPECT_EQ(answers["call-2"], "503+retry;");
    EXPECT_EQ(answers["call-3"], "100;");
    EXPECT_EQ(answers["call-4"], "100;");
    EXPECT_EQ(answers["c1"], "200;");
    for (int i = 1; i <= 2; ++i) {
        SipConnection* d = nullptr;
        for (BasicObject* o = ep.GetConnectionList() ? ep.GetConnectionList()->GetFirst() : nullptr; o; o = o->GetNext())
            if (static_cast<SipConnection*>(o)->GetCallId() == "call-" + std::to_string(i))
                d = static_cast<SipConnection*>(o);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetLocalMedia(), nullptr) << "a refused call holds no media port";
    }
    // Without a limit the same backlog refuses nothing.
    ep.SetBacklogLimit(0);
    for (int i = 5; i <= 8; ++i)
        ep.arrive(callRequest("INVITE", "call-" + std::to_string(i), "", 1, "inv" + std::to_string(i)));
    ep.TickQueue();
    const auto out = ep.outgoing();
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](XPTransaction* t) { return t->GetReplyCode() == 503; }), 2);
}
