// Replies to a call of ours on an endpoint that is never activated: challenges are answered
// with credentials up to three times per dialog, and every challenge is acknowledged.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace vq;

namespace {

class replyEndPoint : public SipEndPoint {
public:
    replyEndPoint() : SipEndPoint("ua", 5060, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetAdvertisedPort(5060);
        SetAuthorizationUsername("alice");
        SetPassword("s3cret");
        SetFixedIds("call-r@127.0.0.1", ";tag=ours");
        SetLocalMedia(new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 7078, "", nullptr));
    }

    void receive(std::string text)
    {
        OnFramedMessage(text, "192.0.2.20", 5070);
        // The reply is handled on one pass; what its handling queued is stored on the next.
        TickQueue();
        TickQueue();
    }

    // Our requests in the table by transaction name, and the last INVITE's Authorization.
    std::map<std::string, int> sent(std::string* authorization = nullptr)
    {
        std::map<std::string, int> names;
        LockHold hold(GetTableLock());
        for (BasicObject* o = GetTransactionList() ? GetTransactionList()->GetFirst() : nullptr; o; o = o->GetNext()) {
            auto* t = static_cast<XPTransaction*>(o);
            if (!t->IsOutgoing())
                continue;
            ++names[t->GetId()];
            if (authorization && t->GetId() == "Invite")
                *authorization = t->GetHeader("Authorization", 1) ? t->GetHeader("Authorization", 1) : "";
        }
        return names;
    }
};

std::string challenge(int cseq)
{
    return "SIP/2.0 401 Unauthorized\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\n"
           "From: <sip:ua@127.0.0.1:5060>;tag=ours\nTo: <sip:bob@192.0.2.20:5070>;tag=peer" +
           std::to_string(cseq) + "\nCall-ID: call-r@127.0.0.1\nCSeq: " + std::to_string(cseq) +
           " INVITE\nWWW-Authenticate: Digest realm=\"vq.test\", nonce=\"n" + std::to_string(cseq) +
           "\", qop=\"auth\", algorithm=MD5\nContent-Length: 0\n\n";
}

} // namespace

TEST(SipReplyTest, ChallengesAreAnsweredThreeTimesAndTheFourthOnlyAcknowledged)
{
    replyEndPoint ep;
    ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr);
    ep.TickQueue();
    EXPECT_EQ(ep.sent()["Invite"], 1);
    std::string authorization;
    for (int n = 1; n <= 4; ++n)
        ep.receive(challenge(n));
    auto names = ep.sent(&authorization);
    EXPECT_EQ(names["Invite"], 4) << "the first INVITE and three with credentials";
    EXPECT_EQ(names["UnauthorizedAck"], 3);
    EXPECT_EQ(names["4xxAck"], 1) << "the challenge that is not answered is still acknowledged";
    EXPECT_NE(authorization.find("username=\"alice\""), std::string::npos) << authorization;
    EXPECT_NE(authorization.find("nonce=\"n3\""), std::string::npos) << authorization;
}

TEST(SipReplyTest, A486IsAcknowledgedWithTheBusyAck)
{
    replyEndPoint ep;
    ep.GenerateInvite("sip:bob@192.0.2.20:5070", nullptr, nullptr, 0, false, nullptr, 0, nullptr, nullptr);
    ep.TickQueue();
    ep.receive("SIP/2.0 486 Busy Here\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\n"
               "From: <sip:ua@127.0.0.1:5060>;tag=ours\nTo: <sip:bob@192.0.2.20:5070>;tag=peer\n"
               "Call-ID: call-r@127.0.0.1\nCSeq: 1 INVITE\nContent-Length: 0\n\n");
    EXPECT_EQ(ep.sent()["BusyAck"], 1);
}
