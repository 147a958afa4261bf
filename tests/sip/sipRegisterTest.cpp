// Registration on an endpoint that is never activated: the REGISTER's headers, the granted
// expiry and the refresh it plans on a driven clock, 423 and challenge retries; the registrar's
// answers and its check of Digest credentials.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/sipDigest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vq;

namespace {

int64_t testNow = 1'800'000'000;
int64_t testClock() { return testNow; }

struct clockGuard {
    clockGuard() { setFrameworkTimeSource(testClock); }
    ~clockGuard() { setFrameworkTimeSource(nullptr); }
};

// The registrar's answer to REGISTER as the sip layer gives it: 200 for good credentials, a
// challenge when there are none, silence for wrong ones.
class registrarDialog : public SipConnection {
public:
    using SipConnection::SipConnection;
    void OnReceivedRegister(XPTransaction* request) override
    {
        bool missing = false;
        if (CheckAuthorization("REGISTER", request, &missing))
            GenerateRegisterOk(request);
        else if (missing)
            GenerateRegisterAuthenticationRequired(request);
    }
    void OnReceivedInfo(XPTransaction*) override { ++infos; }
    void OnReceivedRefer(XPTransaction*) override { ++refers; }
    int infos = 0, refers = 0;
};

class registerEndPoint : public SipEndPoint {
public:
    registerEndPoint() : SipEndPoint("ua", 5060, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetAdvertisedPort(5060);
        SetAuthorizationUsername("alice");
        SetPassword("s3cret");
        SetRealm("vq.test");
    }
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new registrarDialog(this, callId, neighbour);
    }

    void receive(std::string text, const char* source = "192.0.2.20")
    {
        OnFramedMessage(text, source, 5070);
        TickQueue();
        TickQueue();
    }

    // The registration dialog towards the registrar at 192.0.2.20:5070.
    SipConnection* registration(const char* contact = "<sip:alice@127.0.0.1:5060;rinstance=0011aabb>")
    {
        SipConnection* d = NewConnection("reg-1@127.0.0.1");
        d->SetFrom("<sip:alice@vq.test>;tag=ours");
        d->SetTo("<sip:alice@vq.test>");
        d->SetContact(contact);
        d->SetRemoteTarget("sip:vq.test:5070");
        d->SetRemoteAddress("192.0.2.20", 5070);
        d->SetRegistrationDialog(true);
        d->SetRegistrationRefresh(true);
        SetRegistrationConnection(d);
        return d;
    }

    // Our transactions in the table, oldest first.
    std::vector<XPTransaction*> sent(const char* name)
    {
        std::vector<XPTransaction*> out;
        TickQueue();
        for (BasicObject* o = GetTransactionList() ? GetTransactionList()->GetFirst() : nullptr; o; o = o->GetNext()) {
            auto* t = static_cast<XPTransaction*>(o);
            if (t->IsOutgoing() && t->GetId() == name)
                out.push_back(t);
        }
        return out;
    }
    std::string header(XPTransaction* t, const char* name)
    {
        const char* v = t ? t->GetHeader(name, 1) : nullptr;
        return v ? v : "<none>";
    }
    // Runs the sent-message hook of every transaction of ours, as their sending would.
    void sendAll()
    {
        TickQueue();
        std::vector<XPTransaction*> all;
        for (BasicObject* o = GetTransactionList() ? GetTransactionList()->GetFirst() : nullptr; o; o = o->GetNext())
            if (static_cast<XPTransaction*>(o)->IsOutgoing())
                all.push_back(static_cast<XPTransaction*>(o));
        for (XPTransaction* t : all) {
            std::unique_ptr<XPMessage> m(CreateMessage(t));
            OnPacketSent(m.get(), false);
        }
    }
};

std::string registerReply(const std::string& status, int cseq, const std::string& headers)
{
    return "SIP/2.0 " + status + "\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\n"
           "From: <sip:alice@vq.test>;tag=ours\nTo: <sip:alice@vq.test>;tag=reg\nCall-ID: reg-1@127.0.0.1\n"
           "CSeq: " + std::to_string(cseq) + " REGISTER\n" + headers + "Content-Length: 0\n\n";
}

std::string registerRequest(const std::string& headers, int cseq = 1)
{
    return std::string("REGISTER sip:vq.test SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKr\n"
                       "From: <sip:bob@vq.test>;tag=bob1\nTo: <sip:bob@vq.test>\nCall-ID: peer-reg@192.0.2.20\n"
                       "CSeq: ") +
           std::to_string(cseq) + " REGISTER\nContact: <sip:bob@192.0.2.20:5070>\n" + headers + "Content-Length: 0\n\n";
}

} // namespace

TEST(SipRegisterTest, TheRegisterCarriesItsExpiryAndTheUnregistrationTheRegisteredContact)
{
    struct row {
        const char* name;
        bool expiresFlag;
        int interval;
        const char* expires;
        const char* contact;
    } rows[] = {
        {"registration", true, 3600, "3600", "<sip:alice@127.0.0.1:5060;rinstance=0011aabb>"},
        {"unregistration", true, 0, "0", "<sip:alice@127.0.0.1:5060;rinstance=0011aabb>"},
        {"no Expires header", false, 3600, "<none>", "<sip:alice@127.0.0.1:5060;rinstance=0011aabb>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        registerEndPoint ep;
        ep.SetRegistrationExpiresFlag(r.expiresFlag);
        SipConnection* d = ep.registration();
        d->SetRegistrationInterval(r.interval);
        ASSERT_TRUE(d->GenerateRegister(true));
        auto sent = ep.sent("Register");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(ep.header(sent[0], "Expires"), r.expires);
        EXPECT_EQ(ep.header(sent[0], "Contact"), r.contact);
        EXPECT_EQ(ep.header(sent[0], "Event"), "registration");
        EXPECT_EQ(sent[0]->GetSendingsLeft(), 30);
        // The dialog keeps its Contact for later REGISTERs.
        EXPECT_EQ(d->GetContact(), "<sip:alice@127.0.0.1:5060;rinstance=0011aabb>");
    }
}

TEST(SipRegisterTest, The200GrantsAnExpiryAndPlansTheRefreshAtItsHalf)
{
    clockGuard clock;
    struct row {
        const char* name;
        const char* headers;
        bool force;
        int granted;
    } rows[] = {
        {"Contact expires wins", "Contact: <sip:alice@127.0.0.1:5060>;expires=600\nExpires: 3600\n", false, 600},
        {"Expires header", "Contact: <sip:alice@127.0.0.1:5060>\nExpires: 120\n", false, 120},
        {"capped by Force_Registration", "Contact: <sip:alice@127.0.0.1:5060>;expires=60\n", true, 20},
        {"unparsable values keep the request's", "Contact: <sip:a@h>;expires=soon\nExpires: x\n", false, 3600},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        registerEndPoint ep;
        ep.SetForceRegistrationFlag(r.force);
        SipConnection* d = ep.registration();
        d->GenerateRegister(true);
        ep.TickQueue();
        ep.receive(registerReply("200 OK", 1, r.headers));
        EXPECT_TRUE(ep.IsRegistered());
        EXPECT_EQ(d->GetRegistrationInterval(), r.granted);
        EXPECT_EQ(d->GetNextRegistrationRefresh(), testNow + r.granted / 2);
        EXPECT_EQ(d->GetTo(), "<sip:alice@vq.test>;tag=reg");
        EXPECT_FALSE(d->IsTerminating());
    }

    // The refresh goes out once half the granted time has passed, and not before.
    registerEndPoint ep;
    SipConnection* d = ep.registration();
    d->GenerateRegister(true);
    ep.TickQueue();
    ep.receive(registerReply("200 OK", 1, "Contact: <sip:alice@127.0.0.1:5060>;expires=600\n"));
    testNow += 300;
    d->CheckTimers();
    EXPECT_EQ(ep.sent("Register").size(), 1u);
    testNow += 1;
    d->CheckTimers();
    auto sent = ep.sent("Register");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ep.header(sent[1], "CSeq"), "2 REGISTER");
    EXPECT_EQ(ep.header(sent[1], "To"), "<sip:alice@vq.test>") << "a REGISTER never carries the registrar's tag";
}

TEST(SipRegisterTest, A200ToTheUnregistrationEndsTheDialog)
{
    registerEndPoint ep;
    SipConnection* d = ep.registration();
    d->SetRegistrationInterval(0);
    d->GenerateRegister(true);
    ep.TickQueue();
    ep.receive(registerReply("200 OK", 1, "Expires: 0\n"));
    EXPECT_TRUE(d->IsTerminating());
}

TEST(SipRegisterTest, A423IsRetriedAfterASecondWithMinExpires)
{
    registerEndPoint ep;
    SipConnection* d = ep.registration();
    d->GenerateRegister(true);
    ep.TickQueue();
    ep.receive(registerReply("423 Interval Too Brief", 1, "Min-Expires: 1800\n"));
    EXPECT_EQ(ep.GetRegistrationExpires(), 1800);
    EXPECT_EQ(ep.GetDialogRegistrationExpiry(), 1800);
    auto sent = ep.sent("Register");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ep.header(sent[1], "Expires"), "1800");
    EXPECT_EQ(ep.header(sent[1], "CSeq"), "2 REGISTER");
    EXPECT_EQ(sent[1]->GetInterval(), 1000);
    EXPECT_GE(int(sent[1]->GetNextSending() - ep.GetClock()), 900) << "the retry waits a second";

    // A 423 without a usable Min-Expires is retried with the expiry as it was.
    ep.receive(registerReply("423 Interval Too Brief", 2, "Min-Expires: later\n"));
    EXPECT_EQ(ep.GetRegistrationExpires(), 1800);
    EXPECT_EQ(ep.sent("Register").size(), 3u);
}

TEST(SipRegisterTest, RetriesEndTheRegistrationAtTheThirtyFirstAttempt)
{
    registerEndPoint ep;
    SipConnection* d = ep.registration();
    d->GenerateRegister(true);
    ep.TickQueue();
    for (int cseq = 1; cseq <= 31; ++cseq)
        ep.receive(registerReply("423 Interval Too Brief", cseq, "Min-Expires: 1800\n"));
    EXPECT_EQ(ep.sent("Register").size(), 31u) << "the first REGISTER and 30 retries";
    EXPECT_TRUE(d->IsRegistrationFailed());
    EXPECT_TRUE(d->IsTerminating());
    EXPECT_EQ(ep.GetRegistrationConnection(), nullptr);
}

TEST(SipRegisterTest, AChallengedRegisterIsRepeatedWithCredentials)
{
    registerEndPoint ep;
    SipConnection* d = ep.registration();
    d->GenerateRegister(true);
    ep.TickQueue();
    ep.receive(registerReply("401 Unauthorized", 1,
                             "WWW-Authenticate: Digest realm=\"vq.test\", nonce=\"abc\", qop=\"auth\"\n"));
    auto sent = ep.sent("Register");
    ASSERT_EQ(sent.size(), 2u);
    const std::string authorization = ep.header(sent[1], "Authorization");
    EXPECT_NE(authorization.find("username=\"alice\""), std::string::npos) << authorization;
    EXPECT_NE(authorization.find("nonce=\"abc\""), std::string::npos) << authorization;
    EXPECT_EQ(ep.sent("UnauthorizedAck").size(), 0u) << "only an INVITE's challenge is acknowledged";
}

// ---- registrar

namespace {

// Credentials answering a challenge of the registrar as a client computes them.
std::string answer(const std::string& challenge, const char* user, const char* password, const char* uri)
{
    std::string out;
    buildDigestAuthorization(nullptr, challenge.c_str(), uri, user, password, "REGISTER", 1, false, out, "", nullptr);
    return out;
}

} // namespace

TEST(SipRegisterTest, TheRegistrarChallengesThenChecksTheCredentialsAgainstItsOwnNonce)
{
    registerEndPoint ep;
    ep.SetForceAuthentication(true);
    ep.SetRegistrationDb("carol;other,bob;b0bpass");
    ep.receive(registerRequest("Expires: 600\n"));
    auto challenges = ep.sent("RegisterAuthenticationRequired");
    ASSERT_EQ(challenges.size(), 1u);
    std::unique_ptr<XPMessage> wire(challenges[0]->BuildMessage());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire->GetDataBytes()), 24), "SIP/2.0 401 Unauthorized");
    const std::string challenge = ep.header(challenges[0], "WWW-Authenticate");
    EXPECT_NE(challenge.find("realm=\"vq.test\""), std::string::npos) << challenge;
    const size_t at = challenge.find("nonce=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;

    SipConnection* dialog = ep.GetConnectionList();
    ASSERT_NE(dialog, nullptr);
    struct row {
        const char* name;
        std::string credentials;
        bool passes;
    } rows[] = {
        {"right credentials", answer(challenge, "bob", "b0bpass", "sip:vq.test"), true},
        {"wrong password", answer(challenge, "bob", "wrong", "sip:vq.test"), false},
        {"user not in the database with an empty password", answer(challenge, "mallory", "", "sip:vq.test"), false},
        {"another realm", answer("Digest realm=\"other\", nonce=\"" + nonce + "\", qop=\"auth\"", "bob", "b0bpass",
                                 "sip:vq.test"),
         false},
        {"a nonce of the client's choosing",
         answer("Digest realm=\"vq.test\", nonce=\"00112233\", qop=\"auth\"", "bob", "b0bpass", "sip:vq.test"), false},
        {"without qop", answer("Digest realm=\"vq.test\", nonce=\"" + nonce + "\"", "bob", "b0bpass", "sip:vq.test"),
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto request = std::make_unique<XPTransaction>(&ep, "192.0.2.20", 5070, false, "in", nullptr);
        std::string text = registerRequest("Authorization: " + r.credentials + "\n");
        request->Parse(text);
        bool missing = true;
        EXPECT_EQ(dialog->CheckAuthorization("REGISTER", request.get(), &missing), r.passes) << r.credentials;
        EXPECT_FALSE(missing);
    }

    // Right credentials over a nonce we did not issue are challenged again as stale.
    auto request = std::make_unique<XPTransaction>(&ep, "192.0.2.20", 5070, false, "in", nullptr);
    std::string text = registerRequest(
        "Authorization: " +
        answer("Digest realm=\"vq.test\", nonce=\"feedfeed\", qop=\"auth\"", "bob", "b0bpass", "sip:vq.test") + "\n");
    request->Parse(text);
    EXPECT_FALSE(dialog->CheckAuthorization("REGISTER", request.get(), nullptr));
    dialog->GenerateUnAuthorized(request.get());
    auto again = ep.sent("UnAuthorized");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(ep.header(again[0], "WWW-Authenticate").find("stale=TRUE"), std::string::npos);

    // The client's retry over our nonce is granted its expiry.
    ep.receive(registerRequest("Authorization: " + answer(challenge, "bob", "b0bpass", "sip:vq.test") +
                               "\nExpires: 600\n",
                               2));
    auto granted = ep.sent("RegisterOk");
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(ep.header(granted[0], "Expires"), "600");
}

TEST(SipRegisterTest, TheRegistrarGrantsAtMostAnHour)
{
    struct row {
        const char* expires;
        const char* granted;
    } rows[] = {{"Expires: 7200\n", "3600"}, {"Expires: 0\n", "0"}, {"", "3600"}, {"Expires: soon\n", "3600"},
                {"Expires: 99999999999\n", "3600"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.expires);
        registerEndPoint ep;
        ep.receive(registerRequest(r.expires));
        auto granted = ep.sent("RegisterOk");
        ASSERT_EQ(granted.size(), 1u);
        EXPECT_EQ(ep.header(granted[0], "Expires"), r.granted);
    }
}
