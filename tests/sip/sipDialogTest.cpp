// The dialog: requests, replies and ACKs with their headers in order, the CSeq counter, the Via
// of ACK and CANCEL, tag removal, and the session, subscription and registration timers driven by
// a test clock. What the builders write is dissected by tshark.
#include "sip/stack/SipEndPoint.h"
#include "common/commandTools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

using namespace vq;

namespace {

// Shared by the tests in this file and not put back when one ends, so a test that runs later may
// start from an advanced time. Tests therefore count from the value they find, not from this
// constant.
int64_t testNow = 1'800'000'000;
int64_t testClock() { return testNow; }

// Installs the driven time source for one test and takes it out again in the destructor, also when
// an ASSERT leaves the test early. Declared before the endpoint, it is destroyed after it, so the
// endpoint sees the same clock for its whole life.
struct clockGuard {
    clockGuard() { setFrameworkTimeSource(testClock); }
    ~clockGuard() { setFrameworkTimeSource(nullptr); }
};

// Counts the requests of the periodic work instead of sending them.
class countingDialog : public SipConnection {
public:
    using SipConnection::SipConnection;
    bool GenerateReInvite(bool refresh) override
    {
        // A refresh counts 1 and any other re-INVITE 100, so an expected total of 1 proves both
        // the number and the kind.
        reinvites += refresh ? 1 : 100;
        return true;
    }
    bool GenerateBye() override
    {
        ++byes;
        return true;
    }
    bool GenerateSubscribe() override
    {
        ++subscribes;
        // Setting the interval to its own value restarts the refresh time from the current clock.
        // Without this the dialog would stay due and be counted again at the next check.
        // GenerateRegister below does the same for the registration.
        SetSubscriptionInterval(GetSubscriptionInterval());
        return true;
    }
    bool GenerateRegister(bool) override
    {
        ++registers;
        SetRegistrationInterval(GetRegistrationInterval());
        return true;
    }
    void OnRegistrationProgress(int percent) override { progress.push_back(percent); }
    // Keeps body, type and event of the NOTIFY and deletes the transaction: this override is where
    // it ends, so nothing is sent and the strings must be copied first. Missing parts become empty
    // strings.
    void OnGenerateNotify(XPTransaction* t) override
    {
        notifyBody = t->GetContent().GetCount() ? t->GetContent().GetBody(0) : "";
        notifyType = t->GetContent().GetCount() ? t->GetContent().GetType(0) : "";
        notifyEvent = t->GetHeader("Event") ? t->GetHeader("Event") : "";
        delete t;
    }
    std::string notifyBody, notifyType, notifyEvent;
    void OnRegistrationTimeOut(XPTransaction*) override { ++timeouts; }
    int reinvites = 0, byes = 0, subscribes = 0, registers = 0, timeouts = 0;
    std::vector<int> progress;
};

class dialogEndPoint : public SipEndPoint {
public:
    dialogEndPoint() : SipEndPoint("ua", 5060, 0, -1)
    {
        SetLocalAddressText("192.0.2.10");
        SetAdvertisedPort(5060);
    }
    // The factory that NewConnection goes through. Because it makes a countingDialog, the
    // static_cast in newCall is valid; without this override that cast would be undefined
    // behaviour.
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new countingDialog(this, callId, neighbour);
    }
};

// Makes an outgoing call: From is our side with tag A1 and To has no tag yet. The endpoint keeps
// the dialog and may remove it in its periodic work, so the pointer returned must not be used or
// deleted after that.
countingDialog* newCall(dialogEndPoint& ep, const char* callId = "call1@192.0.2.10")
{
    auto* d = static_cast<countingDialog*>(ep.NewConnection(callId));
    d->SetFrom("\"Alice\" <sip:alice@192.0.2.10>;tag=A1");
    d->SetTo("<sip:bob@192.0.2.20>");
    d->SetContact("<sip:alice@192.0.2.10:5060>");
    d->SetRemoteTarget("sip:bob@192.0.2.20:5070;transport=udp");
    d->SetRemoteAddress("192.0.2.20", 5070);
    return d;
}

// Header names of the message in order (the start line as "start").
std::vector<std::string> headerNames(XPTransaction* t)
{
    // BuildMessage returns a new object that the caller has to delete, hence the unique_ptr. The
    // head is read up to its first blank line, and repeated headers are listed as often as they
    // occur, so two Via lines give two entries.
    std::unique_ptr<XPMessage> m(t->BuildMessage());
    std::vector<std::string> names;
    std::istringstream in(m->GetHead());
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        names.push_back(first ? "start" : line.substr(0, line.find(':')));
        first = false;
    }
    return names;
}

// The message as it would be sent, head and body, taken by length so that the content may hold any
// byte.
std::string wire(XPTransaction* t)
{
    std::unique_ptr<XPMessage> m(t->BuildMessage());
    return std::string(reinterpret_cast<const char*>(m->GetDataBytes()), m->GetDataLength());
}

// Parses text into a transaction that the caller owns and that is not in the endpoint's list. A
// test that needs it to be found there must release it and append it itself.
std::unique_ptr<XPTransaction> received(XPEndPoint* ep, const std::string& text)
{
    auto t = std::make_unique<XPTransaction>(ep, "192.0.2.20", 5070, false, "in", nullptr);
    t->Parse(text);
    return t;
}

} // namespace

TEST(SipDialogTest, RequestAndReplyHeadersComeInTheirOrder)
{
    dialogEndPoint ep;
    countingDialog* d = newCall(ep);
    d->SetAuthorization("Digest username=\"alice\"");
    d->SetAccept("application/sdp");
    // A sequence number of -1 takes the next one from the dialog's counter, so this first request
    // gets 1 and the BYE further down gets 2.
    std::unique_ptr<XPTransaction> invite(d->BuildRequest("INVITE", "Invite", -1, nullptr, true));
    ASSERT_TRUE(invite);
    EXPECT_EQ(headerNames(invite.get()),
              (std::vector<std::string>{"start", "Via", "From", "To", "Contact", "Call-ID", "Authorization",
                                        "User-Agent", "Supported", "Accept", "CSeq", "Max-Forwards", "Content-Length"}));
    EXPECT_STREQ(invite->GetRequestUri(), "sip:bob@192.0.2.20:5070;transport=udp");
    EXPECT_STREQ(invite->GetHeader("CSeq"), "1 INVITE");
    EXPECT_STREQ(invite->GetHeader("Supported"), "timer, 100rel, replaces");

    // With compact names, the headers that have a compact form use it.
    ep.SetCompressedHeaders(true);
    d->SetRoute("<sip:proxy.test;lr>");
    std::unique_ptr<XPTransaction> bye(d->BuildRequest("BYE", "Bye", -1, nullptr, true));
    // Headers without a short form, such as Route and CSeq, keep their full name and their place
    // in the order. Route is new against the INVITE because the route was set in between.
    EXPECT_EQ(headerNames(bye.get()),
              (std::vector<std::string>{"start", "v", "Route", "f", "t", "m", "i", "Authorization", "User-Agent", "k",
                                        "Accept", "CSeq", "Max-Forwards", "l"}));
    EXPECT_STREQ(bye->GetHeader("CSeq"), "2 BYE");
    ep.SetCompressedHeaders(false);

    // A reply in a dialog the peer started repeats its From and To.
    d->SetIncoming(true);
    auto request = received(&ep, "OPTIONS sip:alice@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK1\n"
                                 "Via: SIP/2.0/UDP 192.0.2.30;branch=z9hG4bK2\nRecord-Route: <sip:rr.test;lr>\n"
                                 "From: <sip:bob@192.0.2.20>;tag=B1\nTo: <sip:alice@192.0.2.10>\nCall-ID: call1@192.0.2.10\n"
                                 "CSeq: 7 OPTIONS\nContent-Length: 0\n\n");
    std::unique_ptr<XPTransaction> ok(d->BuildReply(request.get(), "200 OK", "OptionsOk"));
    EXPECT_EQ(headerNames(ok.get()),
              (std::vector<std::string>{"start", "Via", "Via", "Record-Route", "User-Agent", "From", "To", "Call-ID",
                                        "CSeq", "Contact", "Supported", "Content-Length"}));
    EXPECT_STREQ(ok->GetHeader("CSeq"), "7 OPTIONS");
    // This is the From that newCall gave the dialog, not bob's line from the request: the reply
    // takes From out of the dialog, while Via, Record-Route and CSeq come from the request.
    EXPECT_STREQ(ok->GetHeader("From"), "\"Alice\" <sip:alice@192.0.2.10>;tag=A1");
}

TEST(SipDialogTest, CSeqRouteAndRequestTargets)
{
    dialogEndPoint ep;
    countingDialog* d = newCall(ep);
    d->SetRoute("<sip:proxy.test;lr>");
    d->SetRealm("realm.test");
    d->SetRemoteUser("bob");
    d->SetRemoteHost("192.0.2.20");
    d->SetRemotePort(5060);
    // Every request of the dialog carries its route set (a re-INVITE too); a CANCEL of a call not
    // yet set up goes as its INVITE went, and REGISTER, PUBLISH and MESSAGE stand outside it.
    const char* withRoute[] = {"ACK", "BYE", "PRACK", "SUBSCRIBE", "OPTIONS", "NOTIFY", "INFO", "INVITE", "UPDATE",
                               "REFER"};
    const char* withoutRoute[] = {"MESSAGE", "CANCEL", "REGISTER", "PUBLISH"};
    int n = 0;
    for (const char* m : withRoute) {
        std::unique_ptr<XPTransaction> t(d->BuildRequest(m, m, -1, nullptr, false));
        EXPECT_STREQ(t->GetHeader("Route"), "<sip:proxy.test;lr>") << m;
        if (std::string(m) == "REFER") {
            // The REFER target is put together from parts: the remote user, the realm as host and
            // the parameters of the remote target. The remote host and port set above do not show
            // up in it.
            EXPECT_STREQ(t->GetRequestUri(), "sip:bob@realm.test;transport=udp");
        }
        ++n;
    }
    for (const char* m : withoutRoute) {
        std::unique_ptr<XPTransaction> t(d->BuildRequest(m, m, -1, nullptr, false));
        EXPECT_EQ(t->GetHeader("Route"), nullptr) << m;
        if (std::string(m) == "REFER") {
            EXPECT_STREQ(t->GetRequestUri(), "sip:bob@realm.test;transport=udp");
        }
        ++n;
    }
    // Fills the counter up. The two loops built 10 + 4 = 14 requests, each taking a number, and
    // INFO requests bring the total to 41. An explicit number, like the 7 of the CANCEL below,
    // goes out as given and leaves the counter alone, so the next request is 42.
    while (n < 41) {
        delete d->BuildRequest("INFO", "Info", -1, nullptr, false);
        ++n;
    }
    std::unique_ptr<XPTransaction> fixed(d->BuildRequest("CANCEL", "Cancel", 7, nullptr, false));
    EXPECT_STREQ(fixed->GetHeader("CSeq"), "7 CANCEL");
    std::unique_ptr<XPTransaction> next(d->BuildRequest("INFO", "Info", -1, nullptr, false));
    EXPECT_STREQ(next->GetHeader("CSeq"), "42 INFO");
}

TEST(SipDialogTest, AckAndCancelKeepOrRenewTheInviteVia)
{
    dialogEndPoint ep;
    countingDialog* d = newCall(ep);
    XPTransaction* invite = d->BuildRequest("INVITE", "Invite", -1, nullptr, true);
    // Copied as a string before the transaction is handed to the endpoint. Appending is what lets
    // the CANCEL and the ACKs find the INVITE by its number and take over its Via and request URI.
    const std::string inviteVia = invite->GetHeader("Via");
    ep.AppendTransaction(invite);

    std::unique_ptr<XPTransaction> cancel(d->BuildRequest("CANCEL", "Cancel", 1, nullptr, false));
    EXPECT_EQ(cancel->GetHeader("Via"), inviteVia);

    const std::string replyHead = "SIP/2.0 %d X\nVia: " + inviteVia +
                                  "\nFrom: \"Alice\" <sip:alice@192.0.2.10>;tag=A1\nTo: <sip:bob@192.0.2.20>;tag=B2\n"
                                  "Call-ID: call1@192.0.2.10\nCSeq: 1 INVITE\n";
    // Builds a reply to the INVITE and gives it to the endpoint's list. Of replyHead just the part
    // from the first newline on is used; the status line is written anew with the code, so its own
    // "%d" never reaches the parser.
    auto make = [&](int code, const std::string& more) {
        char first[32];
        std::snprintf(first, sizeof first, "SIP/2.0 %d X", code);
        std::string text = first + replyHead.substr(replyHead.find('\n')) + more + "Content-Length: 0\n\n";
        XPTransaction* t = received(&ep, text).release();
        ep.AppendTransaction(t);
        return t;
    };
    XPTransaction* busy = make(486, "");
    std::unique_ptr<XPTransaction> busyAck(d->BuildAck(busy, "BusyAck"));
    ASSERT_TRUE(busyAck);
    // An ACK for a failure reply belongs to the INVITE's own transaction, so it repeats that Via
    // and request URI. The ACK for a 200, checked below, is a transaction of its own: it gets a
    // new Via and goes to the Contact of the reply. Both keep the INVITE's number, 1, with the
    // method ACK.
    EXPECT_EQ(busyAck->GetHeader("Via"), inviteVia);
    EXPECT_STREQ(busyAck->GetRequestUri(), invite->GetRequestUri());
    EXPECT_STREQ(busyAck->GetHeader("CSeq"), "1 ACK");

    XPTransaction* ok = make(200, "Contact: <sip:bob@192.0.2.20:5999>\n");
    std::unique_ptr<XPTransaction> okAck(d->BuildAck(ok, "InviteAck"));
    ASSERT_TRUE(okAck);
    EXPECT_NE(okAck->GetHeader("Via"), inviteVia);
    EXPECT_STREQ(okAck->GetRequestUri(), "sip:bob@192.0.2.20:5999");
    EXPECT_STREQ(okAck->GetHeader("CSeq"), "1 ACK");

    // A final reply whose request is gone and that has no Contact gives no ACK.
    auto orphan = received(&ep, "SIP/2.0 404 Not Found\nCall-ID: gone@h\nCSeq: 9 INVITE\nContent-Length: 0\n\n");
    EXPECT_EQ(d->BuildAck(orphan.get(), "NotFoundAck"), nullptr);
}

TEST(SipDialogTest, TagRemovalAndViaSentBy)
{
    // Where a tag is present, it alone goes: ";tag=1;x=y" leaves ";x=y". Where there is none, the
    // parameter that is there is cut off instead, and a closing bracket is kept in either case.
    // Text without parameters comes back unchanged.
    const std::pair<std::string, std::string> rows[] = {
        {"<sip:a@h>;tag=1;x=y", "<sip:a@h>;x=y"},
        {"<sip:a@h>;tag=1", "<sip:a@h>"},
        {"<sip:a@h;tag=1>", "<sip:a@h>"},
        {"<sip:a@h;transport=udp>", "<sip:a@h>"},
        {"sip:a@h;transport=udp", "sip:a@h"},
        {"<sip:a@h>", "<sip:a@h>"},
    };
    // Each pair is copied out of the const table, because RemoveTag edits the string in place.
    for (auto [text, expected] : rows) {
        SipConnection::RemoveTag(text);
        EXPECT_EQ(text, expected);
    }
    std::string host;
    int port = 0;
    EXPECT_TRUE(SipConnection::ParseViaSentBy("SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bK1", host, port));
    EXPECT_EQ(host, "192.0.2.1");
    EXPECT_EQ(port, 5070);
    EXPECT_TRUE(SipConnection::ParseViaSentBy("SIP/2.0/TCP h.test", host, port));
    // The variable still held 5070 from the call before, so 5060 shows that a Via without a port
    // writes the default instead of leaving the argument as it was.
    EXPECT_EQ(port, 5060);
    EXPECT_FALSE(SipConnection::ParseViaSentBy("garbage", host, port));
}

TEST(SipDialogTest, TimersFollowTheDrivenClock)
{
    clockGuard clock;
    dialogEndPoint ep;
    const int64_t start = testNow;

    // Session refresh at the deadline (half of Session-Expires), by this side or by the peer.
    countingDialog* refresh = newCall(ep, "s1");
    refresh->SetRefresher(1);
    // The deadline is given in seconds from now, 1800 / 2 = 900. A refresher of 1 means that this
    // side sends the re-INVITE; with 2 the peer should have done so, and the call is ended with a
    // BYE.
    refresh->SetSessionTimerDeadline(1800 / 2);
    countingDialog* peer = newCall(ep, "s2");
    peer->SetRefresher(2);
    peer->SetSessionTimerDeadline(900);
    countingDialog* none = newCall(ep, "s3");
    none->SetSessionTimerDeadline(900);
    // At exactly 900 seconds nothing happens; the timer acts once the deadline has passed, at 901.
    // The same edge is checked for the subscription below: 600 - 2 = 598 does nothing and 599
    // refreshes.
    testNow = start + 900;
    ep.BeforeReceive();
    EXPECT_EQ(refresh->reinvites + peer->byes, 0);
    testNow = start + 901;
    ep.BeforeReceive();
    // A second pass in the same second shows that a timer that has acted does not act again: its
    // deadline is now UINT32_MAX. The dialog without a refresher does nothing and keeps its
    // deadline.
    ep.BeforeReceive();
    EXPECT_EQ(refresh->reinvites, 1);
    EXPECT_EQ(peer->byes, 1);
    EXPECT_EQ(none->reinvites + none->byes, 0);
    EXPECT_NE(none->GetSessionTimerDeadline(), UINT32_MAX);
    EXPECT_EQ(refresh->GetSessionTimerDeadline(), UINT32_MAX);

    // Subscription refresh 2 s before expiry, not as notifier.
    testNow = start;
    countingDialog* sub = newCall(ep, "sub");
    sub->SetSubscriber(true);
    sub->SetSubscriptionInterval(600);
    countingDialog* notifier = newCall(ep, "notify");
    notifier->SetSubscriber(true);
    notifier->SetNotifier(true);
    notifier->SetSubscriptionInterval(600);
    testNow = start + 598;
    ep.BeforeReceive();
    EXPECT_EQ(sub->subscribes, 0);
    testNow = start + 599;
    ep.BeforeReceive();
    EXPECT_EQ(sub->subscribes, 1);
    EXPECT_EQ(notifier->subscribes, 0);

    // Registration refresh at half the interval once registered.
    testNow = start;
    // The endpoint has to count as registered for the refresh at half time: 3600 / 2 = 1800, so at
    // 1801 the REGISTER is due and is marked as a re-registration.
    ep.SetRegistered(true);
    countingDialog* reg = newCall(ep, "reg");
    reg->SetRegistrationRefresh(true);
    reg->SetRegistrationInterval(3600);
    testNow = start + 1801;
    ep.BeforeReceive();
    EXPECT_EQ(reg->registers, 1);
    EXPECT_TRUE(reg->IsReRegistration());
}

TEST(SipDialogTest, RegistrationWaitEndsAfterThirtyAdvances)
{
    clockGuard clock;
    dialogEndPoint ep;
    countingDialog* reg = newCall(ep, "reg");
    reg->SetRegistrationRefresh(true);
    // An interval of 0 with the refresh flag set means that the registration is still waiting for
    // its answer, and each second that passes advances the wait.
    reg->SetRegistrationInterval(0);
    ep.SetRegistrationConnection(reg);
    ep.BeforeReceive(); // the first second only starts the count
    int seconds = 0;
    // The bound of 40 ends the loop if the dialog is never removed. In the thirtieth round the
    // first call sets the flag and the second removes the dialog, which ends the loop at 30. From
    // then on reg points to a deleted object, so the checks ask the endpoint, whose registration
    // pointer has been cleared as well.
    while (seconds < 40 && ep.CountConnections() > 0) {
        ++seconds;
        testNow += 1;
        ep.BeforeReceive(); // advances; the terminate flag is set at the thirtieth
        ep.BeforeReceive(); // same second: no advance; removes a finished dialog
    }
    EXPECT_EQ(seconds, 30);
    EXPECT_EQ(ep.CountConnections(), 0);
    EXPECT_EQ(ep.GetRegistrationConnection(), nullptr);
}

TEST(SipDialogTest, RegistrationWaitReportsItsProgress)
{
    clockGuard clock;
    dialogEndPoint ep;
    countingDialog* reg = newCall(ep, "reg");
    reg->SetRegistrationRefresh(true);
    reg->SetRegistrationInterval(0);
    reg->SetKeepDialog(true); // stays for inspection
    reg->CheckTimers();
    // Runs ten seconds longer than the wait lasts, so progress or timeouts reported after the end
    // would show up as extra entries.
    for (int second = 1; second <= 40; ++second) {
        testNow += 1;
        reg->CheckTimers();
    }
    // One value for each of the 30 advances, the step from 0 to 29 as a whole percentage, step *
    // 100 / 29 rounded down: step 1 gives 3, step 4 gives 13 (400 / 29 = 13.8) and step 29 gives
    // 100.
    const std::vector<int> expected = {0,  3,  6,  10, 13, 17, 20, 24, 27, 31, 34, 37, 41, 44, 48,
                                       51, 55, 58, 62, 65, 68, 72, 75, 79, 82, 86, 89, 93, 96, 100};
    EXPECT_EQ(reg->progress, expected);
    EXPECT_EQ(reg->timeouts, 1);
    EXPECT_TRUE(reg->IsRegistrationEnded());
}

namespace {

void writePcap(const std::string& path, const std::vector<std::string>& payloads)
{
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101); // raw IP
    uint32_t second = 1'700'000'000;
    for (const auto& p : payloads) {
        // 28 bytes are the 20 of an IPv4 header without options and the 8 of the UDP header.
        // Starting from zeros matters: fields not set below stay 0, among them the UDP checksum,
        // where 0 means that none was computed.
        std::string packet(28, '\0');
        const uint16_t total = uint16_t(28 + p.size());
        packet[0] = 0x45;
        packet[2] = char(total >> 8);
        packet[3] = char(total & 0xff);
        packet[8] = 64;
        packet[9] = 17;
        inet_pton(AF_INET, "192.0.2.10", &packet[12]);
        inet_pton(AF_INET, "192.0.2.20", &packet[16]);
        // The IPv4 header checksum, summed as 16-bit words while its own two bytes are still 0.
        // Carries are folded back in and the result is inverted. For a 500-byte payload the total
        // length is 0x0210, the sum 0x20b3f, folded 0x0b41, and the stored checksum 0xf4be.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (uint8_t(packet[size_t(i)]) << 8) | uint8_t(packet[size_t(i + 1)]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        const uint16_t check = uint16_t(~sum);
        packet[10] = char(check >> 8);
        packet[11] = char(check & 0xff);
        const uint16_t udpLength = uint16_t(8 + p.size());
        packet[20] = char(5060 >> 8);
        packet[21] = char(5060 & 0xff);
        packet[22] = char(5070 >> 8);
        packet[23] = char(5070 & 0xff);
        packet[24] = char(udpLength >> 8);
        packet[25] = char(udpLength & 0xff);
        packet += p;
        put32(second++);
        put32(0);
        // Captured length and original length are equal, which marks the packet as not cut short.
        put32(uint32_t(packet.size()));
        put32(uint32_t(packet.size()));
        out.write(packet.data(), std::streamsize(packet.size()));
    }
}

} // namespace

TEST(SipDialogTest, BuiltMessagesDissectWithoutMalformedPackets)
{
    if (!test::haveTool("tshark"))
        GTEST_SKIP() << "tshark is missing (scripts/install-deps.sh installs it)";
    dialogEndPoint ep;
    countingDialog* d = newCall(ep);
    d->SetRoute("<sip:proxy.test;lr>");
    std::vector<std::string> payloads;
    for (bool compact : {false, true}) {
        ep.SetCompressedHeaders(compact);
        for (const char* m : {"INVITE", "BYE", "OPTIONS", "SUBSCRIBE", "REGISTER", "INFO"}) {
            std::unique_ptr<XPTransaction> t(d->BuildRequest(m, m, -1, nullptr, true));
            if (std::string(m) == "INFO")
                t->AddBody("Signal=1\r\nDuration=160\r\n", "application/dtmf-relay");
            d->AddAllowHeader(t.get());
            payloads.push_back(wire(t.get()));
        }
        // Replies are built as for a call the peer started. The flag is put back at the end of the
        // round because the second one, with compact names, builds requests of our own again.
        d->SetIncoming(true);
        auto request = received(&ep, "INVITE sip:alice@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK9\n"
                                     "From: <sip:bob@192.0.2.20>;tag=B1\nTo: <sip:alice@192.0.2.10>\n"
                                     "Call-ID: call1@192.0.2.10\nCSeq: 3 INVITE\nContent-Length: 0\n\n");
        std::unique_ptr<XPTransaction> ringing(d->BuildReply(request.get(), "180 Ringing", "InviteRinging"));
        payloads.push_back(wire(ringing.get()));
        d->SetIncoming(false);
    }
    // A writable array, since mkdtemp replaces the X characters in place with the name it created.
    char folder[] = "/tmp/vq-sipdialog-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string capture = std::string(folder) + "/built.pcap";
    writePcap(capture, payloads);
    const std::string read = "tshark -r " + capture + " 2>/dev/null ";
    // Lists just the packets that tshark finds malformed or marks with an error, so nothing is
    // expected. Output would also be empty if tshark could not read the file, as its error text is
    // discarded; the count below rules that out by asking for one line per payload, 2 rounds of 6
    // requests and 1 reply.
    const std::string malformed = test::commandOutput(read + "-Y '_ws.malformed || _ws.expert.severity >= error'");
    EXPECT_EQ(malformed, "") << malformed;
    const std::string methods = test::commandOutput(read + "-Y sip -T fields -e sip.Method -e sip.Status-Code -e sip.CSeq.seq");
    EXPECT_EQ(std::count(methods.begin(), methods.end(), '\n'), long(payloads.size())) << methods;
    // The fields are separated by tabs and one that does not apply is empty: a request has no
    // status code, so the first INVITE reads "INVITE", two tabs and 1, and the reply has no method
    // but shows 180 and the 3 of the request it answers.
    EXPECT_NE(methods.find("INVITE\t\t1"), std::string::npos) << methods;
    EXPECT_NE(methods.find("\t180\t3"), std::string::npos) << methods;
    std::system((std::string("rm -rf ") + folder).c_str());
}

TEST(SipDialogTest, ReferProgressIsNotifiedAsSipfrag)
{
    dialogEndPoint ep;
    countingDialog* d = newCall(ep, "refer");
    auto ringing = received(&ep, "SIP/2.0 180 Ringing\nCall-ID: x@h\nCSeq: 1 INVITE\nContent-Length: 0\n\n");
    // Nothing is notified, and false returned, while no notification dialog is set; once it is, a
    // null reply still gives false. On success the NOTIFY goes out through the other dialog, so
    // the recorded strings are read from notifier and not from d.
    EXPECT_FALSE(d->NotifyReferProgress(ringing.get()));
    countingDialog* notifier = newCall(ep, "notifier");
    d->SetReferNotificationDialog(notifier);
    EXPECT_FALSE(d->NotifyReferProgress(nullptr));
    EXPECT_TRUE(d->NotifyReferProgress(ringing.get()));
    // The fragment is the version and the status code without the reason phrase, although the
    // reply said "180 Ringing".
    EXPECT_EQ(notifier->notifyBody, "SIP/2.0 180");
    EXPECT_EQ(notifier->notifyType, "message/sipfrag");
    EXPECT_EQ(notifier->notifyEvent, "refer");
}
