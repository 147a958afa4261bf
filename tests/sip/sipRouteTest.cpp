// The routing state a dialog learns from received messages: the Via values its replies echo,
// the route set of its later requests and the remote target, for loose and strict routing.
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

using namespace vq;

namespace {

class routeEndPoint : public SipEndPoint {
public:
    routeEndPoint() : SipEndPoint("ua", 5060, 0, -1) { SetLocalAddressText("192.0.2.10"); }
};

std::unique_ptr<XPTransaction> received(XPEndPoint* ep, const std::string& text, const char* source = "192.0.2.20",
                                        int port = 5070)
{
    auto t = std::make_unique<XPTransaction>(ep, source, port, false, "in", nullptr);
    t->Parse(text);
    return t;
}

std::string request(const std::string& headers)
{
    return "BYE sip:ua@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKa\nCall-ID: c1\n"
           "CSeq: 2 BYE\n" +
           headers + "Content-Length: 0\n\n";
}

std::string reply(const std::string& headers)
{
    return "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKb\nCall-ID: c1\nCSeq: 1 INVITE\n" +
           headers + "Content-Length: 0\n\n";
}

} // namespace

TEST(SipRouteTest, TheFirstViaOfARequestGetsTheSourceAndKeepsOnlyItsRoutingParameters)
{
    routeEndPoint ep;
    SipConnection* d = ep.NewConnection("c1");
    d->SetRemoteAddress("10.0.0.9", 5099);
    d->SetRemotePort(5099);
    auto t = received(&ep,
                      "INVITE sip:ua@192.0.2.10 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK1;rport;ttl=3\n"
                      "Via: SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK0;received=10.0.0.8;rport=5081;ttl=2\n"
                      "Call-ID: c1\nCSeq: 1 INVITE\nContent-Length: 0\n\n",
                      "10.0.0.9", 5099);
    d->ProcessViaAndRR(t.get(), true);
    ASSERT_EQ(d->GetViaList().size(), 2u);
    EXPECT_EQ(d->GetViaList()[0], "SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK1;received=10.0.0.9;rport=5099");
    EXPECT_EQ(d->GetViaList()[1], "SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK0;received=10.0.0.8;rport=5081");

    // Ten distinct Via values: nine are kept; a repeated one is kept once.
    std::string many;
    for (int i = 0; i < 10; ++i)
        many += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i) + ":5060;branch=z9hG4bK" + std::to_string(i) + "\n";
    many += "Via: SIP/2.0/UDP 10.0.0.0:5060;branch=z9hG4bK0\n";
    auto m = received(&ep, "OPTIONS sip:ua@192.0.2.10 SIP/2.0\n" + many + "Call-ID: c1\nCSeq: 3 OPTIONS\n\n");
    d->ProcessViaAndRR(m.get(), false);
    EXPECT_EQ(d->GetViaList().size(), 9u);
}

struct routeCase {
    const char* name;
    bool request;
    const char* headers;
    const char* routeSet;
    const char* targetHost;
    int targetPort;
};

class SipRouteSetTest : public ::testing::TestWithParam<routeCase> {};

TEST_P(SipRouteSetTest, RouteSetAndRemoteTargetFollowTheRecordRoutes)
{
    const routeCase c = GetParam();
    routeEndPoint ep;
    SipConnection* d = ep.NewConnection("c1");
    d->SetRoute("<sip:old.example>");
    auto t = received(&ep, c.request ? request(c.headers) : reply(c.headers));
    d->ProcessViaAndRR(t.get(), c.request);
    EXPECT_EQ(d->GetRoute(), c.routeSet) << c.name;
    EXPECT_EQ(d->GetRemoteTargetHost(), c.targetHost) << c.name;
    EXPECT_EQ(d->GetRemoteTargetPort(), c.targetPort) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SipRouteSetTest,
    ::testing::Values(
        routeCase{"loose in a request", true,
                  "Record-Route: <sip:p1.example;lr>\nRecord-Route: <sip:p2.example;lr>\n"
                  "Contact: <sip:bob@192.0.2.20:5072>\n",
                  "<sip:p1.example;lr>, <sip:p2.example;lr>", "192.0.2.20", 5072},
        routeCase{"loose in a reply", false,
                  "Record-Route: <sip:p1.example;lr>\nRecord-Route: <sip:p2.example;lr>\n"
                  "Contact: <sip:bob@192.0.2.20:5072>\n",
                  "<sip:p2.example;lr>, <sip:p1.example;lr>", "192.0.2.20", 5072},
        routeCase{"one strict route in a reply", false,
                  "Record-Route: <sip:p1.example:5090>\nContact: <sip:bob@192.0.2.20:5072>\n",
                  "<sip:bob@192.0.2.20:5072>", "p1.example", 5090},
        routeCase{"strict in a request", true,
                  "Record-Route: <sip:p1.example:5090>\nRecord-Route: <sip:p2.example>\n"
                  "Contact: <sip:bob@192.0.2.20:5072>\n",
                  "<sip:p2.example>, <sip:bob@192.0.2.20:5072>", "p1.example", 5090},
        routeCase{"lr=off is strict", false,
                  "Record-Route: <sip:p1.example:5090;lr=off>\nContact: <sip:bob@192.0.2.20:5072>\n",
                  "<sip:bob@192.0.2.20:5072>", "p1.example", 5090},
        routeCase{"no Record-Route keeps the route set", false, "Contact: <sip:bob@192.0.2.20:5072>\n",
                  "<sip:old.example>", "192.0.2.20", 5072}));

TEST(SipRouteTest, WithoutSendRouteWhenNeededTheRouteSetStaysButRepliesEchoTheRecordRoutes)
{
    routeEndPoint ep;
    ep.SetSendRouteWhenNeeded(false);
    SipConnection* d = ep.NewConnection("c1");
    d->SetRoute("<sip:old.example>");
    auto t = received(&ep, request("Record-Route: <sip:p1.example;lr>\nContact: <sip:bob@192.0.2.20>\n"));
    d->ProcessViaAndRR(t.get(), true);
    EXPECT_EQ(d->GetRoute(), "<sip:old.example>");
    ASSERT_EQ(d->GetRecordRouteList().size(), 1u);
    EXPECT_EQ(d->GetRecordRouteList()[0], "<sip:p1.example;lr>");
}

TEST(SipRouteTest, ARouteSetTooLongForItsFieldIsRefusedWhole)
{
    routeEndPoint ep;
    SipConnection* d = ep.NewConnection("c1");
    d->SetRoute("<sip:old.example>");
    const std::string longHost(600, 'a');
    auto t = received(&ep, request("Record-Route: <sip:" + longHost + ".example;lr>\nRecord-Route: <sip:" +
                                   longHost + ".test;lr>\nContact: <sip:bob@192.0.2.20>\n"));
    d->ProcessViaAndRR(t.get(), true);
    EXPECT_EQ(d->GetRoute(), "<sip:old.example>");
}

TEST(SipRouteTest, ARedirectGoesToTheContactWithANewCallIdAndCSeqOne)
{
    routeEndPoint ep;
    SipConnection* d = ep.NewConnection("c1");
    d->SetFrom("<sip:ua@192.0.2.10>;tag=A");
    d->SetTo("<sip:service@192.0.2.20>;tag=B");
    auto r = received(&ep, "SIP/2.0 302 Moved Temporarily\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKc\n"
                           "Call-ID: c1\nCSeq: 1 INVITE\n"
                           "Contact: <sip:bob@10.1.1.1:5080;transport=udp;maddr=10.2.2.2>\nContent-Length: 0\n\n");
    EXPECT_FALSE(d->FollowRedirect());
    ASSERT_TRUE(d->StoreRedirectContact(r.get()));
    ASSERT_TRUE(d->FollowRedirect());
    EXPECT_EQ(d->GetRemoteTargetHost(), "10.1.1.1");
    EXPECT_EQ(d->GetRemoteTargetPort(), 5080);
    EXPECT_EQ(d->GetRemoteAddress(), "10.2.2.2");
    EXPECT_EQ(d->GetRemoteAddressPort(), 5080);
    EXPECT_EQ(d->GetTo(), "<sip:bob@10.1.1.1>");
    EXPECT_NE(d->GetCallId(), "c1");
    EXPECT_EQ(d->GetCSeqCounter(), 2) << "the new INVITE took CSeq 1";
}

TEST(SipRouteTest, AViaHostNameIsLookedUpInTheBackgroundAndItsAnswerServesLaterMessages)
{
    // The address a lookup of "localhost" gives first is the source the name stands for.
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &found), 0);
    char source[INET6_ADDRSTRLEN] = "";
    if (found->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, source, sizeof source);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, source, sizeof source);
    freeaddrinfo(found);

    routeEndPoint ep;
    SipConnection* d = ep.NewConnection("c1");
    d->SetRemoteAddress(source, 5070);
    d->SetRemotePort(5070);
    const std::string text = "OPTIONS sip:ua@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP LocalHost:5070;branch=z9hG4bK1\n"
                             "Call-ID: c1\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n";
    // The first message does not wait for the resolver: the name counts as another host.
    auto first = received(&ep, text, source, 5070);
    d->ProcessViaAndRR(first.get(), true);
    ASSERT_EQ(d->GetViaList().size(), 1u);
    EXPECT_EQ(d->GetViaList()[0], "SIP/2.0/UDP LocalHost:5070;branch=z9hG4bK1;received=" + std::string(source));
    // Once the answer is in, the name is the source (whatever letter case it is written in).
    bool matched = false;
    for (int i = 0; i < 250 && !matched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto later = received(&ep, text, source, 5070);
        d->ProcessViaAndRR(later.get(), true);
        matched = d->GetViaList()[0] == "SIP/2.0/UDP LocalHost:5070;branch=z9hG4bK1";
    }
    EXPECT_TRUE(matched) << d->GetViaList()[0];

    // A name that never resolves leaves the received parameter in place.
    auto other = received(&ep,
                          "OPTIONS sip:ua@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP nowhere.invalid:5070;branch=z9hG4bK2\n"
                          "Call-ID: c1\nCSeq: 2 OPTIONS\nContent-Length: 0\n\n",
                          source, 5070);
    d->ProcessViaAndRR(other.get(), true);
    EXPECT_NE(d->GetViaList()[0].find(";received="), std::string::npos);
}
