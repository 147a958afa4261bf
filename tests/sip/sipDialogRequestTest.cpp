// On an endpoint that is never activated: the headers of the dialog's SUBSCRIBE, NOTIFY, INFO,
// UPDATE and MESSAGE, the bodies they keep, the registration dialog the endpoint makes, the
// registrar's bindings and their expiry on a driven clock, and what the default hooks do with
// received SUBSCRIBE, INFO and BYE.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "framework/frameworkTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vq;

namespace {

// Base time in seconds for the tests with a driven clock; their expectations are written as START
// plus an offset, so the arithmetic stays visible.
constexpr int64_t START = 1'800'000'000;

// Test endpoint that turns hook calls into strings. A test plants a dialog with call(), feeds
// message text through receive() or calls a Generate method on the dialog, then reads the outcome
// from two places: the transaction list, through sent(), header() and body(), and the reports
// vector, which the overridden hooks fill in the order they are called.
class requestEndPoint : public SipEndPoint {
public:
    requestEndPoint() : SipEndPoint("ua", 5060, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetAdvertisedPort(5060);
        SetUsername("ua");
        SetRealm("vq.test");
        // The media kind, profile and port given here come back in the SDP that an UPDATE without
        // a body offers, where a test looks for "m=audio 7078 RTP/AVP 0". Changing them means
        // changing that expectation too.
        SetLocalMedia(new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 7078, "", nullptr));
    }
    void OnPresenceStatus(const char* user, const char* status, const char* substatus) override
    {
        reports.push_back(std::string(user) + " " + status + "/" + substatus);
    }
    void OnCameraControl(bool up, SipConnection*) override { reports.push_back(up ? "camera up" : "camera down"); }
    int OnMediaControl(const char* xml, SipConnection*) override
    {
        reports.push_back(std::string("media control ") + xml);
        return 0;
    }
    void OnUrlInfo(const char* url, SipConnection*) override { reports.push_back(std::string("url ") + url); }
    std::vector<std::string> reports;

    void receive(std::string text)
    {
        OnFramedMessage(text, "192.0.2.20", 5070);
        TickQueue();
        TickQueue();
    }
    // Our transactions of that name, oldest first.
    std::vector<XPTransaction*> sent(const char* name)
    {
        // The tick comes first so that transactions still waiting in the queue are in the list
        // when it is walked. That makes sent() more than a query: one test calls it just for this
        // effect and drops the result. The pointers returned belong to the list, not to the
        // caller.
        TickQueue();
        std::vector<XPTransaction*> out;
        for (BasicObject* o = GetTransactionList() ? GetTransactionList()->GetFirst() : nullptr; o; o = o->GetNext()) {
            auto* t = static_cast<XPTransaction*>(o);
            // The name is the transaction's id and not the SIP method, and it is compared exactly:
            // a request is "Notify" or "Bye", a reply "InfoOk" or "UnAuthorized". Outgoing ones
            // are picked so that received requests are left out.
            if (t->IsOutgoing() && t->GetId() == name)
                out.push_back(t);
        }
        return out;
    }
    static std::string header(XPTransaction* t, const char* name)
    {
        const char* v = t ? t->GetHeader(name, 1) : nullptr;
        return v ? v : "<none>";
    }
    // Joins type and text of the first body part as "type|text", for example "text/plain|hello",
    // so one comparison checks both. A null transaction or one without parts gives an empty
    // string, which a real part can't give because of the bar.
    static std::string body(XPTransaction* t)
    {
        return t && t->GetContent().GetCount()
                   ? std::string(t->GetContent().GetType(0)) + "|" + t->GetContent().GetBody(0)
                   : "";
    }
    // An established call from bob, as the dispatch leaves it.
    SipConnection* call()
    {
        // The Call-ID "c1" and the tags "peer" and "ours" are the defaults of request(), which is
        // how text built there belongs to this dialog. Change them in both places or the in-dialog
        // tests lose their match.
        SipConnection* d = NewConnection("c1");
        d->SetIncoming(true);
        d->SetFrom("<sip:bob@192.0.2.20>;tag=peer");
        d->SetTo("<sip:ua@127.0.0.1>;tag=ours");
        d->SetRemoteTarget("sip:bob@192.0.2.20:5070");
        d->SetRemoteAddress("192.0.2.20", 5070);
        // The dialog gets its own clone of the endpoint's media list, not the endpoint's list
        // itself.
        d->SetLocalMedia(XPEndPoint::GetLocalMedia()->CloneList());
        d->SetSessionEstablished(true);
        return d;
    }
};

// Builds a request from bob with bare newlines as line ends. Extra headers are pasted in directly
// before Content-Length, so each must end with its own newline. An empty toTag drops the whole
// ";tag=" part, which makes a request that starts a dialog; with the default the To line ends in
// ";tag=ours". The branch is made from the method, so two requests of one method share it.
std::string request(const std::string& method, const std::string& headers, const std::string& body = "",
                    const char* callId = "c1", const char* toTag = "ours")
{
    return method + " sip:ua@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK" + method +
           "\nFrom: <sip:bob@192.0.2.20>;tag=peer\nTo: <sip:ua@127.0.0.1>" + (*toTag ? ";tag=" : "") + toTag +
           "\nCall-ID: " + callId + "\nCSeq: 7 " + method + "\nContact: <sip:bob@192.0.2.20:5070>\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
}

} // namespace

TEST(SipDialogRequestTest, NotifyAndSubscribeCarryTheirSubscriptionState)
{
    framework_test::settableClock clock(START);
    // Expected headers for each event package. An interval of 0 turns the state into
    // "terminated;timeout" while Expires is still sent as 0. The talk and HOLD rows have a
    // non-zero interval and still expect neither Expires nor Subscription-State; the event name
    // itself goes out in the spelling it was given.
    struct row {
        const char* event;
        int interval;
        const char* expires;
        const char* state;
    } rows[] = {
        {"refer", 3600, "3600", "active;expires=3600"},
        {"presence", 0, "0", "terminated;timeout"},
        {"talk", 3600, "<none>", "<none>"},
        {"HOLD", 600, "<none>", "<none>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.event);
        // A new endpoint for each row starts with an empty list, so at(0) is this row's NOTIFY and
        // not one left from the row before.
        requestEndPoint ep;
        SipConnection* d = ep.call();
        d->SetNotifyEvent(r.event);
        d->SetSubscriptionInterval(r.interval);
        ASSERT_TRUE(d->GenerateNotify("SIP/2.0 200 OK", "message/sipfrag"));
        XPTransaction* notify = ep.sent("Notify").at(0);
        EXPECT_EQ(requestEndPoint::header(notify, "Event"), r.event);
        EXPECT_EQ(requestEndPoint::header(notify, "Expires"), r.expires);
        EXPECT_EQ(requestEndPoint::header(notify, "Subscription-State"), r.state);
        EXPECT_EQ(requestEndPoint::body(notify), "message/sipfrag|SIP/2.0 200 OK");
    }

    // A SUBSCRIBE with interval 0 has no Expires and leaves the refresh time as it was.
    requestEndPoint ep;
    ep.SetAllowEventsPresence(true);
    SipConnection* d = ep.call();
    d->SetNotifyEvent("presence");
    d->SetSubscriptionInterval(0);
    // Read before the clock moves. Had GenerateSubscribe worked out a new refresh time with
    // interval 0, the 100 seconds added next would make it differ from this value.
    const int64_t refresh = d->GetNextSubscriptionRefresh();
    clock.advance(100);
    d->GenerateSubscribe();
    XPTransaction* subscribe = ep.sent("Subscribe").at(0);
    EXPECT_EQ(requestEndPoint::header(subscribe, "Expires"), "<none>");
    EXPECT_EQ(requestEndPoint::header(subscribe, "Event"), "presence");
    EXPECT_EQ(requestEndPoint::header(subscribe, "Allow-Events"), "presence, registration");
    EXPECT_EQ(d->GetNextSubscriptionRefresh(), refresh);
    d->SetSubscriptionInterval(600);
    d->GenerateSubscribe();
    EXPECT_EQ(requestEndPoint::header(ep.sent("Subscribe").at(1), "Expires"), "600");
    // The refresh falls 2 seconds before the subscription runs out, counted from the driven time:
    // START + 100 + 600 - 2 = START + 698.
    EXPECT_EQ(d->GetNextSubscriptionRefresh(), START + 100 - 2 + 600);
}

// The dialog keeps one stored body that INFO and MESSAGE share: called with null they send it
// again, whichever method stored it. UPDATE differs: with null it offers SDP built from the media
// even though a body is stored, but a body passed to it goes into the store. The order of calls
// therefore matters, since each expectation depends on what was stored before it.
TEST(SipDialogRequestTest, InfoAndMessageResendTheLastBodyAndUpdateOffersTheSdp)
{
    requestEndPoint ep;
    SipConnection* d = ep.call();
    d->GenerateInfo(nullptr, nullptr);
    EXPECT_EQ(requestEndPoint::body(ep.sent("Info").at(0)), "") << "nothing stored yet: no body";
    d->GenerateInfo("Signal=5\r\n", "application/dtmf-relay");
    d->GenerateInfo(nullptr, nullptr);
    d->GenerateMessage(nullptr, nullptr, false);
    const auto infos = ep.sent("Info");
    ASSERT_EQ(infos.size(), 3u);
    // The third INFO was generated with null arguments, so its body can come from nowhere but the
    // second one, which stored the DTMF text.
    EXPECT_EQ(requestEndPoint::body(infos[2]), "application/dtmf-relay|Signal=5\r\n");
    XPTransaction* message = ep.sent("Message").at(0);
    EXPECT_EQ(requestEndPoint::body(message), "application/dtmf-relay|Signal=5\r\n");
    EXPECT_EQ(requestEndPoint::header(message, "Contact"), "<none>") << "MESSAGE without the contact flag";
    d->GenerateMessage("hello", "text/plain", true);
    EXPECT_NE(requestEndPoint::header(ep.sent("Message").at(1), "Contact"), "<none>");

    d->GenerateUpdate(nullptr, nullptr);
    const std::string sdp = requestEndPoint::body(ep.sent("Update").at(0));
    // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
    // The same idiom is used for the other prefix checks here.
    EXPECT_EQ(sdp.rfind("application/sdp|v=0", 0), 0u) << sdp;
    EXPECT_NE(sdp.find("m=audio 7078 RTP/AVP 0"), std::string::npos) << sdp;
    d->GenerateUpdate("<x/>", "application/xml");
    EXPECT_EQ(requestEndPoint::body(ep.sent("Update").at(1)), "application/xml|<x/>");
    d->GenerateInfo(nullptr, nullptr);
    EXPECT_EQ(requestEndPoint::body(ep.sent("Info").at(3)), "application/xml|<x/>") << "UPDATE stored its body";
}

TEST(SipDialogRequestTest, TheRegistrationDialogNamesTheGivenHostAndItsContact)
{
    struct row {
        const char* name;
        const char* target;
        const char* host;
        const char* host2;
        bool rinstance;
        const char* fromHost; // in From and To
        const char* callIdHost;
    } rows[] = {
        {"second host wins", "sip:registrar.test:5070", "first.test", "second.test", true, "second.test",
         "second.test"},
        {"first host", "sip:registrar.test:5070", "first.test", "", false, "first.test", "first.test"},
        {"target without its parameters", "sip:registrar.test;transport=tcp", nullptr, nullptr, false,
         "registrar.test", "127.0.0.1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        requestEndPoint ep;
        ep.SetRInstance(r.rinstance);
        SipConnection* d = ep.GenerateRegister(r.target, r.host, r.host2, false, 10);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(ep.GetRegistrationConnection(), d);
        // The dialog is the endpoint's registration connection as soon as the REGISTER is
        // generated, but the endpoint does not count as registered yet. Unregister relies on that
        // difference.
        EXPECT_FALSE(ep.IsRegistered());
        XPTransaction* reg = ep.sent("Register").at(0);
        const std::string fromHost = r.fromHost;
        EXPECT_EQ(requestEndPoint::header(reg, "To"), "<sip:ua@" + fromHost + ">");
        // From is checked by prefix because its tag is generated. To is compared whole above,
        // which also shows that it carries no tag in this first REGISTER.
        EXPECT_EQ(requestEndPoint::header(reg, "From").rfind("<sip:ua@" + fromHost + ">;tag=", 0), 0u)
            << requestEndPoint::header(reg, "From");
        EXPECT_NE(requestEndPoint::header(reg, "Call-ID").find(std::string("@") + r.callIdHost), std::string::npos)
            << requestEndPoint::header(reg, "Call-ID");
        const std::string contact = requestEndPoint::header(reg, "Contact");
        EXPECT_EQ(contact.rfind("<sip:ua@127.0.0.1:5060", 0), 0u) << contact;
        const size_t at = contact.find(";rinstance=");
        EXPECT_EQ(at != std::string::npos, r.rinstance) << contact;
        if (r.rinstance) {
            // Measures the generated value: 11 is the length of ";rinstance=" and 1 is the closing
            // angle bracket, leaving 16 characters. This holds while rinstance is the last
            // parameter inside the brackets.
            EXPECT_EQ(contact.size() - at - 11 - 1, 16u) << contact;
        }
        EXPECT_EQ(requestEndPoint::header(reg, "Expires"), "3600");
        EXPECT_EQ(reg->GetAddress(), "registrar.test");
        // The port comes from the target URI, and a target without one gives 5060.
        EXPECT_EQ(reg->GetPort(), r.target == std::string("sip:registrar.test:5070") ? 5070 : 5060);
    }

    // Without a confirmed registration there is nothing to withdraw.
    requestEndPoint ep;
    ep.GenerateRegister("sip:registrar.test", nullptr, nullptr, false, 10);
    ep.Unregister();
    EXPECT_EQ(ep.sent("Register").size(), 1u);
}

TEST(SipDialogRequestTest, BindingsAreRefreshedAndExpireOnePerTick)
{
    framework_test::settableClock clock(START);
    requestEndPoint ep;
    EXPECT_TRUE(ep.AddBinding("alice@vq.test:5060", "alice@192.0.2.21:5060", 60));
    EXPECT_TRUE(ep.AddBinding("bob@vq.test:5060", "bob@192.0.2.22:5060", 30));
    EXPECT_TRUE(ep.AddBinding("carol@vq.test:5060", "carol@192.0.2.23:5060", 30));
    clock.advance(20);
    // The key is matched without regard to case, and false means that an existing binding was
    // updated. The contact is replaced and the expiry counted anew from now, START + 20 + 60 =
    // START + 80, while the stored address of record keeps its first spelling.
    EXPECT_FALSE(ep.AddBinding("ALICE@vq.test:5060", "alice@192.0.2.99:5070", 60)) << "a refresh, not a new one";
    sipBinding b;
    ASSERT_TRUE(ep.FindBinding("alice@VQ.TEST:5060", &b));
    EXPECT_EQ(b.contact, "alice@192.0.2.99:5070");
    EXPECT_EQ(b.expiry, START + 80);
    EXPECT_EQ(b.addressOfRecord, "alice@vq.test:5060");

    // Past bob's and carol's expiry they are not found at once, and go one per tick.
    clock.advance(11);
    // The time is now START + 31, one second past the two expiries at START + 30. Lookup skips
    // expired entries by itself, though they stay in the table until a timer tick removes them,
    // which is why the count below is still 3.
    EXPECT_FALSE(ep.FindBinding("bob@vq.test:5060"));
    EXPECT_FALSE(ep.FindBinding("carol@vq.test:5060"));
    EXPECT_EQ(ep.CountBindings(), 3u);
    ep.OnTimer();
    EXPECT_EQ(ep.CountBindings(), 2u);
    EXPECT_FALSE(ep.RemoveBinding("bob@vq.test:5060")) << "the first one in table order went first";
    ep.OnTimer();
    EXPECT_EQ(ep.CountBindings(), 1u);
    // alice lives past her first expiry (START + 60) thanks to the refresh.
    clock.advance(40);
    // The time is START + 20 + 11 + 40 = START + 71, between alice's first expiry at START + 60
    // and her refreshed one at START + 80.
    ep.OnTimer();
    EXPECT_TRUE(ep.FindBinding("alice@vq.test:5060"));
    EXPECT_TRUE(ep.RemoveBinding("alice@vq.test:5060"));
    EXPECT_FALSE(ep.FindBinding("alice@vq.test:5060"));
    EXPECT_EQ(ep.CountBindings(), 0u);
}

TEST(SipDialogRequestTest, ReceivedSubscribeAndInfoReachTheEndpoint)
{
    // Each row gives one received message, the id of the reply it must get and the exact hook
    // reports. SUBSCRIBE rows use a Call-ID of their own and no To tag, so they start a dialog;
    // INFO rows use the defaults and land in the one from call(). An absent Expires counts as a
    // running subscription, 0 as its end. For media control, what stands before "<?xml" is cut
    // off: "junk<?xml v?><a/>" is reported as "<?xml v?><a/>".
    struct row {
        const char* name;
        std::string text;
        const char* answer;
        std::vector<std::string> reports;
    } rows[] = {
        {"presence", request("SUBSCRIBE", "Event: presence\nExpires: 600\n", "", "s1", ""), "SubscribeOk",
         {"bob open/online"}},
        {"presence without Expires", request("SUBSCRIBE", "Event: presence\n", "", "s2", ""), "SubscribeOk",
         {"bob open/online"}},
        {"presence ended", request("SUBSCRIBE", "Event: presence\nExpires: 0\n", "", "s3", ""), "SubscribeOk",
         {"bob closed/offline"}},
        {"another package", request("SUBSCRIBE", "Event: dialog\nExpires: 0\n", "", "s4", ""), "SubscribeOk", {}},
        {"camera up", request("INFO", "Content-Type: application/camera_control+xml\n", "UP"), "InfoOk",
         {"camera up"}},
        {"camera down", request("INFO", "Content-Type: application/camera_control+xml\n", "down"), "InfoOk",
         {"camera down"}},
        {"media control", request("INFO", "Content-Type: application/media_control+xml\n", "junk<?xml v?><a/>"),
         "InfoOk", {"media control <?xml v?><a/>"}},
        {"url and camera", request("INFO", "Content-Type: application/x-www-form-urlencoded\n", "a=1"), "InfoOk",
         {"url a=1"}},
        {"other body", request("INFO", "Content-Type: application/dtmf-relay\n", "Signal=1"), "InfoOk", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        requestEndPoint ep;
        ep.call();
        ep.receive(r.text);
        EXPECT_EQ(ep.sent(r.answer).size(), 1u);
        // The whole vector is compared, so rows with an empty list also prove that no recorded
        // hook was called although the request was answered.
        EXPECT_EQ(ep.reports, r.reports);
    }
}

TEST(SipDialogRequestTest, OptionsAreAnsweredWithAllowAndTheSdpWhenAccepted)
{
    for (bool sdp : {false, true}) {
        SCOPED_TRACE(sdp);
        requestEndPoint ep;
        ep.call();
        ep.receive(request("OPTIONS", sdp ? "Accept: application/SDP\n" : ""));
        XPTransaction* ok = ep.sent("OptionsOk").at(0);
        EXPECT_EQ(requestEndPoint::header(ok, "Allow").rfind("INVITE, ", 0), 0u);
        // Compared with the flag itself, so one line checks both cases: SDP is there when Accept
        // asks for it, whatever the case of "SDP", and absent otherwise.
        EXPECT_EQ(requestEndPoint::body(ok).rfind("application/sdp|", 0) == 0, sdp);
    }
}

TEST(SipDialogRequestTest, AByeWithoutCredentialsIsChallengedWhenAuthenticationIsForced)
{
    requestEndPoint ep;
    ep.SetForceAuthentication(true);
    ep.SetRegistrationDb("bob;b0b");
    ep.call();
    ep.receive(request("BYE", ""));
    EXPECT_EQ(ep.sent("ByeOk").size(), 0u);
    ASSERT_EQ(ep.sent("UnAuthorized").size(), 1u);
    EXPECT_EQ(ep.GetLastCallDuration(), 0) << "a refused BYE ends no call";

    // The counterpart: the same BYE on an endpoint that does not force authentication is accepted,
    // so the refusal above comes from that setting and not from the message.
    requestEndPoint open;
    open.call();
    open.receive(request("BYE", ""));
    EXPECT_EQ(open.sent("ByeOk").size(), 1u);
}

// The dialog's first transaction is found by its tags, not by the Call-ID alone: a request of
// another dialog that shares the Call-ID is passed over, the peer's tag (the dialog's From) comes
// before our own (its To), and a dialog with no transaction of its own finds none.
TEST(SipDialogRequestTest, TheDialogsFirstTransactionIsFoundByItsTags)
{
    // Swaps just the From line, up to its newline, for carol's. Call-ID and To tag stay those of
    // the dialog, so a lookup that goes by them alone would wrongly accept the request. The text
    // is taken by value, so the caller's string is unchanged.
    auto fromAnotherDialog = [](std::string text) {
        const size_t at = text.find("From: ");
        return text.replace(at, text.find('\n', at) - at, "From: <sip:carol@192.0.2.30>;tag=other");
    };
    struct row {
        const char* name;
        std::vector<std::string> received;   // requests received before the dialog looks
        bool ownBye;                          // the dialog sent a BYE first
        const char* found;                    // the From tag of the transaction found ("" for none)
    };
    const std::vector<row> rows = {
        {"the peer's request after our own", {request("INFO", "")}, true, "peer"},
        {"only our own", {}, true, "ours"},
        {"another dialog's before the peer's", {fromAnotherDialog(request("OPTIONS", "")), request("INFO", "")}, false,
         "peer"},
        {"only another dialog's", {fromAnotherDialog(request("OPTIONS", ""))}, false, ""},
        {"none", {}, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        requestEndPoint ep;
        SipConnection* d = ep.call();
        if (r.ownBye) {
            ASSERT_TRUE(d->GenerateBye());
            // Called for its queue tick, which puts the BYE into the transaction list before any
            // received request; the result is not needed.
            ep.sent("Bye");
        }
        for (const std::string& text : r.received)
            ep.receive(text);
        // The table lock is held to the end of the loop body, covering both the lookup and the
        // later reading of the transaction through the pointer it returned.
        LockHold hold(ep.GetTableLock());
        XPTransaction* first = ep.FindTransactionByTag(d);
        if (!*r.found) {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        ASSERT_NE(first, nullptr);
        // The From tag tells whose request was found: "peer" for one received from bob and "ours"
        // for our BYE, because a dialog started by the peer sends its own requests with the
        // dialog's To as From.
        EXPECT_EQ(sipTagOf(first->GetHeader("From", 1)), r.found);
    }
}
