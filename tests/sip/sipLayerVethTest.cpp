// The sip layer of an agent stack (ethernet, ip 192.0.2.10, udp or tcp 5060, sip) against sipp and
// a plain TCP client on the kernel end of a veth pair, in a network namespace of the test's own;
// tshark on the kernel end dissects what the layer sends.
// Needs root, sipp, tshark and ethtool; skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "link/linkTestUtil.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "kamailioProxy.h"
#include "sipVethStack.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/files.h"
#include "framework/frameworkTestUtil.h"
#include "core/util/textConversion.h"
#include "core/util/platform.h"
#include "framework/util/textEncodings.h"

#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vq::test {
namespace {

TEST_F(sipStacks, answersOverUdpWithAnEventPerSending) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    sip* s1 = layer("s1");
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s1->getEndpoint(), nullptr);
    ASSERT_NO_FATAL_FAILURE(startCapture());

    EXPECT_EQ(sipp("message",
                   scenario("MESSAGE", "Content-Type: text/plain\n", "hello from sipp", 200)),
              0)
        << readFile(folder + "message.out");
    EXPECT_EQ(sipp("bye", scenario("BYE", "", "", 481)), 0) << readFile(folder + "bye.out");

    EXPECT_FALSE(session->waitEvent("sip_request 00000000 (< MESSAGE)").empty());
    const std::string answer = session->waitEvent("(200,> OK)");
    ASSERT_FALSE(answer.empty());
    const size_t at = answer.find("sip_reply ");
    ASSERT_NE(at, std::string::npos);
    const std::string handle = answer.substr(at + 10, 8);
    EXPECT_NE(handle, "00000000");
    EXPECT_EQ(handle.find_first_not_of("0123456789ABCDEF"), std::string::npos) << answer;
    session->collect(300);
    // As the layer's event and as the dialog's peer event.
    EXPECT_EQ(session->countEvents("sip_reply " + handle + " (200,> OK)"), 2u);
    EXPECT_FALSE(session->waitEvent("(481,> Call Leg/Transaction Does Not Exist)").empty());

    std::string malformed;
    const std::string lines = sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    EXPECT_NE(lines.find("SIP/2.0 200 OK"), std::string::npos) << lines;
    EXPECT_NE(lines.find("SIP/2.0 481 Call Leg/Transaction Does Not Exist"), std::string::npos) << lines;
}

// Message mode and replacements, set through the endpoint: a received MESSAGE or OPTIONS waits
// until it is passed, its held answer goes out once when sent, rewritten by the layer's rules.
TEST_F(sipStacks, heldMessagesAndReplacementsReachTheWire) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    sip* s1 = layer("s1");
    ASSERT_NE(s1, nullptr);
    auto ep = s1->getEndpoint();
    ASSERT_NE(ep, nullptr);
    MessageReplacement added, removed;
    ASSERT_TRUE(MessageReplacement::parse("1|0|add|X-Bench|added by rule|n/a|", added));
    ASSERT_TRUE(MessageReplacement::parse("1|0|remove|Server|n/a|n/a|", removed));
    ep->AddReplacement(added);
    ep->AddReplacement(removed);
    s1->setMessageMode(true);
    const struct {
        const char* method;
        const char* headers;
        const char* body;
    } cases[] = {{"MESSAGE", "Content-Type: text/plain\n", "hold me"}, {"OPTIONS", "Accept: application/sdp\n", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string method = c.method;
        const size_t heldBefore = session->countEvents("sip_message ");
        const uint32_t outgoingBefore = s1->getLastHeldOutgoing();
        ASSERT_NO_FATAL_FAILURE(startCapture());
        // sipp waits for the answer while the test passes and sends it.
        std::thread peer([&] {
            EXPECT_EQ(sipp("held-" + method, scenario(method, c.headers, c.body, 200)), 0)
                << readFile(folder + "held-" + method + ".out");
        });
        struct joinAtEnd {
            std::thread& t;
            ~joinAtEnd() { if (t.joinable()) t.join(); }
        } joiner{peer};
        ASSERT_TRUE(eventually([&] {
            session->collect(50);
            return session->countEvents("sip_message ") > heldBefore;
        }));
        std::string heldEvent;
        for (const std::string& e : session->allEvents())
            if (e.find("sip_message ") != std::string::npos) heldEvent = e;
        const size_t at = heldEvent.find("sip_message ");
        const uint32_t held = localSipEndPoint::ReadHandle(heldEvent.substr(at + 12, 8));
        // Held: not yet taken in, nothing answered.
        EXPECT_EQ(session->countEvents("(< " + method + ")"), 0u);
        EXPECT_EQ(s1->getLastHeldOutgoing(), outgoingBefore);
        ASSERT_TRUE(ep->PassMessage(held));
        ASSERT_TRUE(eventually([&] { return s1->getLastHeldOutgoing() != outgoingBefore; }));
        ASSERT_TRUE(eventually([&] { return ep->SendHeldMessage(s1->getLastHeldOutgoing()); }));
        peer.join();

        std::string malformed;
        const std::string lines = sentStartLines(malformed, " -e sip.CSeq.method");
        EXPECT_TRUE(malformed.empty()) << malformed;
        size_t answers = 0;
        for (size_t p = lines.find("SIP/2.0 200 OK"); p != std::string::npos; p = lines.find("SIP/2.0 200 OK", p + 1))
            ++answers;
        EXPECT_EQ(answers, 1u) << lines;
        EXPECT_NE(lines.find("SIP/2.0 200 OK\t\t" + method), std::string::npos) << lines;
        const std::string headers = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200' -V");
        EXPECT_NE(headers.find("X-Bench: added by rule"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Server:"), std::string::npos) << headers;
    }
}

// A call placed by the layer to a peer that does not answer: every sending of its INVITE is one
// event (layer and peer), and the offer carries the layer's SDP rules.
TEST_F(sipStacks, aPlacedCallsOfferCarriesTheSdpRulesAndEverySendingIsAnEvent) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    sip* s1 = layer("s1");
    ASSERT_NE(s1, nullptr);
    auto ep = s1->getEndpoint();
    ASSERT_NE(ep, nullptr);
    MessageReplacement attribute, sessionName;
    ASSERT_TRUE(MessageReplacement::parse("0|0|add|a|sendonly|n/a|", attribute));
    ASSERT_TRUE(MessageReplacement::parse("0|0|replace|s|" + ep->GetSessionName() + "|bench session|", sessionName));
    ep->AddReplacement(attribute);
    ep->AddReplacement(sessionName);
    ASSERT_NO_FATAL_FAILURE(startCapture());

    ASSERT_NE(s1->placeCall(std::string("sip:nobody@") + kernelAddress + ":5070"), nullptr);
    // The first sending and a repetition (four seconds later).
    ASSERT_TRUE(eventually([&] {
        session->collect(100);
        return session->countEvents("(> INVITE)") >= 4;
    }, 15000));
    ASSERT_TRUE(eventually([&] {
        const std::string seen = commandOutput("tshark -n -r " + captureFile +
                                               " -Y '!icmp && sip.Method==INVITE' -T fields -e frame.number 2>/dev/null");
        return std::count(seen.begin(), seen.end(), '\n') >= 2;
    }));
    // The sendings go on while the capture ends (slowly on a busy machine): it holds every
    // sending whose event came before (the event comes as the sending starts, so the last may
    // still have been on its way) and none whose event had not come once it ended.
    session->collect(100);
    const size_t sentBefore = session->countEvents("(> INVITE)") / 2;
    std::string malformed;
    const std::string lines = sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    session->collect(500);
    const size_t sentAfter = session->countEvents("(> INVITE)") / 2;
    size_t invites = 0;
    for (size_t p = lines.find("INVITE sip:nobody@"); p != std::string::npos; p = lines.find("INVITE sip:nobody@", p + 1))
        ++invites;
    EXPECT_GE(invites + 1, sentBefore) << lines;
    EXPECT_LE(invites, sentAfter) << lines;
    const std::string offers = commandOutput("tshark -n -r " + captureFile +
                                             " -Y 'sip.Method==INVITE && !icmp' -T fields -e sdp.media_attr -e sdp.session_attr"
                                             " -e sdp.session_name");
    std::istringstream in(offers);
    size_t checked = 0;
    for (std::string line; std::getline(in, line); ++checked) {
        EXPECT_NE(line.find("sendonly"), std::string::npos) << line;
        EXPECT_NE(line.find("bench session"), std::string::npos) << line;
    }
    EXPECT_EQ(checked, invites) << offers;
}

// Over tcp: two requests in one segment and one request split over three segments are each
// answered once on the connection they came on.
TEST_F(sipStacks, answersEveryRequestOfATcpStreamOnItsConnection) {
    ASSERT_NE(session->ok("new/t1 h1 tcp 5060").find("/t1"), std::string::npos);
    ASSERT_NE(session->ok("new/s2 t1 sip").find("/s2"), std::string::npos);
    ASSERT_NE(layer("s2"), nullptr);
    ASSERT_NE(layer("s2")->getEndpoint(), nullptr);
    session->ok("query t1 \"Listen\"");
    ASSERT_NE(session->waitEvent("event t1 listening"), "");
    ASSERT_NO_FATAL_FAILURE(startCapture());

    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5070);
    inet_pton(AF_INET, kernelAddress, &local.sin_addr);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(5060);
    inet_pton(AF_INET, stackAddress, &remote.sin_addr);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);

    auto message = [](const std::string& callId) {
        const std::string body = "hello " + callId;
        return "MESSAGE sip:ua@192.0.2.10:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/TCP 192.0.2.1:5070;branch=z9hG4bK-" + callId + "\r\n"
               "From: <sip:peer@192.0.2.1:5070>;tag=t-" + callId + "\r\n"
               "To: <sip:ua@192.0.2.10:5060>\r\n"
               "Call-ID: " + callId + "\r\nCSeq: 1 MESSAGE\r\n"
               "Contact: <sip:peer@192.0.2.1:5070;transport=tcp>\r\nMax-Forwards: 70\r\n"
               "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string both = message("tcp-one") + message("tcp-two");
    ASSERT_EQ(::send(s, both.data(), both.size(), 0), ssize_t(both.size()));
    const std::string split = message("tcp-three");
    const size_t cuts[] = {0, 40, split.size() - 5, split.size()};
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::send(s, split.data() + cuts[i], cuts[i + 1] - cuts[i], 0), ssize_t(cuts[i + 1] - cuts[i]));
    }
    std::string received;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto answered = [&](const std::string& id) {
        return received.find("Call-ID: " + id + "\r\n") != std::string::npos;
    };
    while (std::chrono::steady_clock::now() < end && !(answered("tcp-one") && answered("tcp-two") && answered("tcp-three"))) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, size_t(n));
        }
    }
    session->collect(500);
    ::close(s);
    for (const char* id : {"tcp-one", "tcp-two", "tcp-three"}) {
        EXPECT_TRUE(answered(id)) << id << "\n" << received;
        size_t n = 0;
        for (size_t p = received.find(std::string("Call-ID: ") + id + "\r\n"); p != std::string::npos;
             p = received.find(std::string("Call-ID: ") + id + "\r\n", p + 1))
            ++n;
        EXPECT_EQ(n, 1u) << id;
    }
    EXPECT_EQ(session->countEvents("sip_request 00000000 (< MESSAGE)"), 6u);

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // Nothing of the layer went to another connection.
    const std::string others = commandOutput("tshark -n -r " + captureFile + " -Y 'tcp.flags.syn==1 && ip.src==" +
                                             stackAddress + " && tcp.flags.ack==0' -T fields -e frame.number");
    EXPECT_TRUE(others.empty()) << others;
}

// sipp over tcp (one connection): its OPTIONS is answered on it.
TEST_F(sipStacks, answersSippOverTcp) {
    ASSERT_NE(session->ok("new/t1 h1 tcp 5060").find("/t1"), std::string::npos);
    ASSERT_NE(session->ok("new/s2 t1 sip").find("/s2"), std::string::npos);
    session->ok("query t1 \"Listen\"");
    ASSERT_NE(session->waitEvent("event t1 listening"), "");
    ASSERT_NO_FATAL_FAILURE(startCapture());
    EXPECT_EQ(sipp("tcp-options", scenario("OPTIONS", "Accept: application/sdp\n", "", 200), "t1"), 0)
        << readFile(folder + "tcp-options.out");
    std::string malformed;
    const std::string lines = sentStartLines(malformed, " -e sip.CSeq.method");
    EXPECT_TRUE(malformed.empty()) << malformed;
    EXPECT_NE(lines.find("SIP/2.0 200 OK\t\tOPTIONS"), std::string::npos) << lines;
}

// A sip layer on a tls layer over "tcp 5061": openssl s_client, checking the layer's certificate,
// sends OPTIONS and gets the 200 on its connection; on the wire there is TLS only.
TEST_F(sipStacks, answersOptionsOverTlsOnItsConnection) {
    if (shell("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "needs openssl";
    const std::string certFolder = getTempFolder();
    ASSERT_FALSE(certFolder.empty());
    tlsTestCerts certs;
    if (!certs.make(certFolder.substr(0, certFolder.size() - 1))) GTEST_SKIP() << "openssl could not make certificates";
    ASSERT_NE(session->ok("new/t1 h1 tcp 5061").find("/t1"), std::string::npos);
    EXPECT_EQ(session->ok("query t1 \"Listen\""), "listening");
    ASSERT_NE(session->ok("new/x1 t1 tls " + quoteCommandWord(certs.ca()) + " " + quoteCommandWord(certs.serverKey()) +
                          " " + quoteCommandWord(certs.serverCert()))
                  .find("/x1"),
              std::string::npos);
    ASSERT_NE(session->ok("new/s1 x1 sip").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string options = "OPTIONS sip:ua@192.0.2.10:5061 SIP/2.0\\r\\n"
                                "Via: SIP/2.0/TLS 192.0.2.1:5099;branch=z9hG4bK-tls1\\r\\n"
                                "From: <sip:peer@192.0.2.1:5099>;tag=tls1\\r\\n"
                                "To: <sip:ua@192.0.2.10:5061>\\r\\n"
                                "Call-ID: tls-options-1\\r\\n"
                                "CSeq: 1 OPTIONS\\r\\n"
                                "Max-Forwards: 70\\r\\n"
                                "Content-Length: 0\\r\\n\\r\\n";
    const std::string out = folder + "sclient.txt";
    std::ofstream(folder + "sclient.sh") << "(printf '" << options << "'; sleep 6) | timeout 20 openssl s_client "
                                         << "-connect 192.0.2.10:5061 -bind 192.0.2.1:5099 -CAfile " << certs.ca()
                                         << " -verify_return_error -verify_ip 192.0.2.10 >" << out << " 2>&1\n";
    child peer("sh " + folder + "sclient.sh");
    EXPECT_TRUE(eventually([&] { return readFile(out).find("Call-ID: tls-options-1") != std::string::npos; }))
        << readFile(out);
    const std::string answer = readFile(out);
    EXPECT_NE(answer.find("Verify return code: 0 (ok)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("SIP/2.0 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nAllow: "), std::string::npos) << answer;
    EXPECT_FALSE(session->waitEvent("sip_request 00000000 (< OPTIONS)").empty());
    EXPECT_FALSE(session->waitEvent("(200,> OK)").empty());
    peer.stop();
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // Only TLS records crossed: no SIP text in the clear, and no connection of the layer's own.
    EXPECT_EQ(commandOutput("tshark -n -r " + captureFile + " -Y 'sip' -T fields -e frame.number"), "");
    EXPECT_NE(commandOutput("tshark -n -r " + captureFile + " -d tcp.port==5061,tls -Y 'tls.record && ip.src==" +
                            stackAddress + "' -T fields -e frame.number"),
              "");
    EXPECT_EQ(commandOutput("tshark -n -r " + captureFile + " -Y 'tcp.flags.syn==1 && tcp.flags.ack==0 && ip.src==" +
                            stackAddress + "' -T fields -e frame.number"),
              "");
}

// A call placed by command to sipp's UAS: ringing, established, statistics and its end by command;
// sipp counts the call as successful.
TEST_F(sipStacks, aCallPlacedByCommandIsEstablishedAndEndedAgainstSipp) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    child uas("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) + " -p 5080 -m 1 -nostdin >" + folder +
              "uas.out 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string target = std::string("sip:service@") + kernelAddress + ":5080";
    const auto invited = std::chrono::steady_clock::now();
    const std::string called = session->ok("query s1 \"Invite\" \"" + target + "\"");
    ASSERT_EQ(called.substr(0, 7), "called ") << called;
    const std::string h = called.substr(7, 8);
    EXPECT_EQ(called, "called " + h + " (" + target + ") () () ()");
    EXPECT_FALSE(session->waitEvent("ringtone " + h + " ()").empty());
    EXPECT_FALSE(session->waitEvent("call_established " + h + " (0)").empty());
    const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   invited).count();
    EXPECT_EQ(session->ok("get s1 stats \"Last_Session\""), "s:" + h);
    // The set-up time of this call: within the time the test waited for it.
    const std::string setUp = session->ok("get s1 stats \"Time_To_200+" + h + "\"");
    ASSERT_FALSE(setUp.empty());
    EXPECT_EQ(setUp.find_first_not_of("0123456789"), std::string::npos) << setUp;
    EXPECT_LE(std::atoll(setUp.c_str()), waited) << setUp;
    EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
    EXPECT_FALSE(session->waitEvent("call_terminated " + h + " ()").empty());
    // sipp's screen counts the call as successful and none as failed.
    const std::regex successful("Successful call +\\| +[0-9]+ +\\| +1 "), failed("Failed call +\\| +[0-9]+ +\\| +0 ");
    EXPECT_TRUE(eventually([&] {
        const std::string screen = readFile(folder + "uas.out");
        return std::regex_search(screen, successful) && std::regex_search(screen, failed);
    }, 20000)) << readFile(folder + "uas.out");
    std::string malformed;
    const std::string lines = sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    EXPECT_NE(lines.find("INVITE " + target), std::string::npos) << lines;
    EXPECT_NE(lines.find("ACK "), std::string::npos) << lines;
    EXPECT_NE(lines.find("BYE "), std::string::npos) << lines;
}

// The agent stops right after "Bye" was answered: the BYE that the endpoint had queued still
// reaches sipp, which counts the call as successful.
TEST_F(sipStacks, aByeAskedForJustBeforeTheAgentStopsReachesTheCallee) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    child uas("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) + " -p 5080 -m 1 -nostdin >" + folder +
              "uas.out 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string called =
        session->ok("query s1 \"Invite\" \"sip:service@" + std::string(kernelAddress) + ":5080\"");
    ASSERT_EQ(called.substr(0, 7), "called ") << called;
    const std::string h = called.substr(7, 8);
    ASSERT_FALSE(session->waitEvent("call_established " + h + " (0)").empty());
    // The ACK is on its way first; the BYE is queued behind it when the agent stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
    session.reset();
    agent.reset();
    const std::regex successful("Successful call +\\| +[0-9]+ +\\| +1 "), failed("Failed call +\\| +[0-9]+ +\\| +0 ");
    EXPECT_TRUE(eventually([&] {
        const std::string screen = readFile(folder + "uas.out");
        return std::regex_search(screen, successful) && std::regex_search(screen, failed);
    }, 20000)) << readFile(folder + "uas.out");
}

// A call placed over a stack with an rtp layer: the offer names the rtp layer's address, port and
// codec, and the call's media start and end on the rtp layer with it.
TEST_F(sipStacks, aPlacedCallsMediaComesFromTheAttachedRtpLayer) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    child uas("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) + " -p 5080 -m 1 -nostdin >" + folder +
              "uas.out 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string target = std::string("sip:service@") + kernelAddress + ":5080";
    const std::string called = session->ok("query s1 \"Invite\" \"" + target + "\"");
    ASSERT_EQ(called.substr(0, 7), "called ") << called;
    const std::string h = called.substr(7, 8);
    EXPECT_FALSE(session->waitEvent("call_established " + h + " (0)").empty());
    // sipp answers from its own address with its media port.
    const std::string started = session->waitEvent("new_media " + h + " (192.0.2.10:40000/192.0.2.1:");
    EXPECT_FALSE(started.empty());
    // The rtp layer took the leg's stream under the dialog's handle.
    std::string lower = h;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_FALSE(session->waitEvent("added " + lower + " (192.0.2.10:40000/192.0.2.1:").empty());
    EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
    EXPECT_FALSE(session->waitEvent("end_media " + h + " (192.0.2.10:40000/192.0.2.1:").empty());
    EXPECT_FALSE(session->waitEvent("removed " + lower + " (192.0.2.10:40000/192.0.2.1:").empty());
    EXPECT_FALSE(session->waitEvent("call_terminated " + h + " ()").empty());

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string offer = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==INVITE && ip.src==" +
                                            stackAddress + "' -T fields -E separator='|' -e sdp.connection_info.address"
                                            " -e sdp.media -e sdp.mime.type");
    // The rtp layer's address and port, its one codec under payload type 0.
    EXPECT_EQ(offer.substr(0, offer.find('\n')), "192.0.2.10|audio 40000 RTP/AVP 0|PCMU") << offer;
}

// The answering side of the same stack: sipp's UAC calls, the layer answers by itself with the rtp
// layer's media and starts and ends the call's media on it; sipp counts the call as successful.
TEST_F(sipStacks, anAnsweredCallsMediaComesFromTheAttachedRtpLayer) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NE(layer("s1"), nullptr);
    ASSERT_TRUE(layer("s1")->getAutoAnswer());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    EXPECT_EQ(shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sn uac -s service -i " + kernelAddress +
                    " -p 5070 -m 1 -timeout 20 -timeout_error -nostdin >" + folder + "uac.out 2>&1"),
              0)
        << readFile(folder + "uac.out");
    const std::string started = session->waitEvent("new_media ");
    ASSERT_FALSE(started.empty());
    const size_t at = started.find("new_media ");
    const std::string h = started.substr(at + 10, 8);
    EXPECT_NE(started.find("new_media " + h + " (192.0.2.10:40000/192.0.2.1:"), std::string::npos) << started;
    EXPECT_FALSE(session->waitEvent("call_ringing " + h + " ()").empty());
    EXPECT_FALSE(session->waitEvent("call_established " + h + " (0)").empty());
    EXPECT_FALSE(session->waitEvent("end_media " + h + " (192.0.2.10:40000/192.0.2.1:").empty());
    EXPECT_FALSE(session->waitEvent("call_terminated " + h + " ()").empty());

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string answer = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200 && sdp && ip.src==" +
                                             stackAddress + "' -T fields -E separator='|' -e sdp.connection_info.address"
                                             " -e sdp.media -e sdp.mime.type");
    EXPECT_EQ(answer.substr(0, answer.find('\n')), "192.0.2.10|audio 40000 RTP/AVP 0|PCMU") << answer;
}

// An offer of nothing but a codec the rtp layer lists without being able to code it (no coder
// in this build: listed, not offered) has no media in common with the layer: 488, never an
// answer that names the codec.
TEST_F(sipStacks, anOfferOfOnlyACodecWithoutItsCoderIsRefused) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec g728");
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string offer = "v=0\no=sipp 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                              "m=audio 6000 RTP/AVP 15\na=rtpmap:15 G728/8000";
    EXPECT_EQ(sipp("g728", scenario("INVITE", "Content-Type: application/sdp\n", offer, 488)), 0)
        << readFile(folder + "g728.out");
    std::string malformed;
    const std::string lines = sentStartLines(malformed);
    EXPECT_EQ(lines.find("SIP/2.0 200"), std::string::npos) << lines;
}

// An offer of nothing but THEORA on a video layer that lists theora (not offered: its stream
// would carry no configuration a standard receiver decodes) beside H.264: 488, never an answer
// that names THEORA.
TEST_F(sipStacks, anOfferOfOnlyTheoraIsRefused) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/rv u2 rtp video 0").find("/rv"), std::string::npos);
    session->ok("new rv codec theora 98");
    session->ok("new rv codec h264 96");
    ASSERT_NE(session->ok("new/s1 u1 sip rv").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string offer = "v=0\no=sipp 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                              "m=video 6000 RTP/AVP 98\na=rtpmap:98 THEORA/90000";
    EXPECT_EQ(sipp("theora", scenario("INVITE", "Content-Type: application/sdp\n", offer, 488)), 0)
        << readFile(folder + "theora.out");
    std::string malformed;
    const std::string lines = sentStartLines(malformed);
    EXPECT_EQ(lines.find("SIP/2.0 200"), std::string::npos) << lines;
}

// The codecs without their coder here: G.722.1 (the codec library's Siren decoder is not shown to
// decode G.722.1) and G.728, listed on the layer beside PCMU and the decode-only iLBC and EVRC: an
// offer of one of them alone is refused 488; offered before PCMU, the call falls back to PCMU, and
// the answer names nothing else.
TEST_F(sipStacks, codecsWithoutTheirEncoderAreRefusedOrFallBackToOneThatSends) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    for (const char* name : {"ilbc", "evrc", "g7221", "g728"})
        ASSERT_FALSE(session->ok(std::string("new r1 codec ") + name).empty()) << name;
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    session->ok("query g1 single 1000");
    const struct {
        const char* name;
        const char* payloadType;
        const char* rtpmap;
    } rows[] = {
        {"g7221", "110", "G7221/16000"},
        {"g728", "15", "G728/8000"},
    };
    const std::string scenarioText = readFile(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipMediaOfferUac.xml");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string pt = r.payloadType;
        ASSERT_NO_FATAL_FAILURE(startCapture());
        const std::string alone = "v=0\no=sipp 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                                  "m=audio 6000 RTP/AVP " + pt + "\na=rtpmap:" + pt + " " + r.rtpmap;
        EXPECT_EQ(sipp(std::string("alone-") + r.name, scenario("INVITE", "Content-Type: application/sdp\n", alone, 488)), 0)
            << readFile(folder + "alone-" + r.name + ".out");

        ASSERT_NO_FATAL_FAILURE(startCapture());
        std::string text = scenarioText;
        text.replace(text.find("@MEDIA@"), 7,
                     "m=audio 6000 RTP/AVP " + pt + " 0\na=rtpmap:" + pt + " " + r.rtpmap + "\na=rtpmap:0 PCMU/8000");
        const size_t ended = session->countEvents("call_terminated ");
        EXPECT_EQ(sipp(std::string("shared-") + r.name, text), 0) << readFile(folder + "shared-" + r.name + ".out");
        EXPECT_TRUE(eventually([&] {
            session->collect(100);
            return session->countEvents("call_terminated ") > ended;
        }, 10000));
        const std::string answer =
            commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200 && sdp && ip.src==" +
                          stackAddress + "' -T fields -E separator='|' -E aggregator='|' -e sdp.media -e sdp.media_attr");
        const std::string first = answer.substr(0, answer.find('\n'));
        EXPECT_EQ(first.rfind("audio 40000 RTP/AVP 0|rtpmap:0 PCMU/8000|", 0), 0u) << answer;
        EXPECT_EQ(first.find("rtpmap:", first.find("rtpmap:") + 1), std::string::npos) << answer;
        // What left for sipp's media port is PCMU.
        const std::string types = commandOutput("tshark -n -r " + captureFile + " -d udp.port==6000,rtp -Y 'udp.dstport==6000 && ip.src==" +
                                                stackAddress + "' -T fields -e rtp.p_type | sort -u");
        EXPECT_EQ(types, "0\n") << types;
    }
}

// iLBC and EVRC, which the layer decodes and cannot encode, against sipp's offers: alone each is
// answered receive-only and nothing is sent; an offer that will not send (recvonly) is refused
// 488; with PCMU shared, PCMU leads the answer and carries the generator's every frame, the
// decode-only codec behind it.
TEST_F(sipStacks, decodeOnlyCodecsAreAnsweredReceiveOnlyOrBehindACodecThatSends) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec ilbc");
    session->ok("new r1 codec evrc");
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    // 8.8 periods a packet: a frame taken out of the stream leaves a step in the tone.
    session->ok("query g1 single 440");
    const struct {
        const char* name;
        const char* media;
        int status;
        const char* answerStart;   // of the 200's media and attributes
        const char* direction;
        const char* sent;          // the payload types that left for sipp's media port
    } rows[] = {
        {"alone", "m=audio 6000 RTP/AVP 97\na=rtpmap:97 iLBC/8000", 200, "audio 40000 RTP/AVP 97|rtpmap:97 ILBC/8000|",
         "recvonly", ""},
        {"recvonly", "m=audio 6000 RTP/AVP 97\na=rtpmap:97 iLBC/8000\na=recvonly", 488, "", "", ""},
        // The layer lists its EVRC entry as the header-free EVRC0.
        {"evrc-alone", "m=audio 6000 RTP/AVP 103\na=rtpmap:103 EVRC0/8000", 200,
         "audio 40000 RTP/AVP 103|rtpmap:103 EVRC0/8000|", "recvonly", ""},
        // RFC 3558's own format, which the same entry receives, is answered under its name.
        {"evrc-rfc3558", "m=audio 6000 RTP/AVP 103\na=rtpmap:103 EVRC/8000", 200,
         "audio 40000 RTP/AVP 103|rtpmap:103 EVRC/8000|", "recvonly", ""},
        {"evrc-shared", "m=audio 6000 RTP/AVP 110 0\na=rtpmap:110 EVRC/8000\na=rtpmap:0 PCMU/8000", 200,
         "audio 40000 RTP/AVP 0 110|rtpmap:0 PCMU/8000|", "sendrecv", "0\n"},
        {"shared", "m=audio 6000 RTP/AVP 97 0\na=rtpmap:97 iLBC/8000\na=rtpmap:0 PCMU/8000", 200,
         "audio 40000 RTP/AVP 0 97|rtpmap:0 PCMU/8000|", "sendrecv", "0\n"},
        // iLBC's entry then comes before PCMU's in the layer's map.
        {"shared-dynamic", "m=audio 6000 RTP/AVP 96 98\na=rtpmap:96 iLBC/8000\na=rtpmap:98 PCMU/8000", 200,
         "audio 40000 RTP/AVP 98 96|rtpmap:98 PCMU/8000|", "sendrecv", "98\n"},
    };
    const std::string scenarioText = readFile(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipMediaOfferUac.xml");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(startCapture());
        if (r.status != 200) {
            const std::string offer =
                std::string("v=0\no=sipp 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n") + r.media;
            EXPECT_EQ(sipp(r.name, scenario("INVITE", "Content-Type: application/sdp\n", offer, r.status)), 0)
                << readFile(folder + r.name + ".out");
            std::string malformed;
            const std::string lines = sentStartLines(malformed);
            EXPECT_EQ(lines.find("SIP/2.0 200"), std::string::npos) << lines;
            continue;
        }
        std::string text = scenarioText;
        text.replace(text.find("@MEDIA@"), 7, r.media);
        const size_t ended = session->countEvents("call_terminated ");
        EXPECT_EQ(sipp(r.name, text), 0) << readFile(folder + r.name + ".out");
        EXPECT_TRUE(eventually([&] {
            session->collect(100);
            return session->countEvents("call_terminated ") > ended;
        }, 10000));
        const std::string answer =
            commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200 && sdp && ip.src==" +
                          stackAddress + "' -T fields -E separator='|' -E aggregator='|' -e sdp.media -e sdp.media_attr");
        const std::string first = answer.substr(0, answer.find('\n'));
        EXPECT_EQ(first.rfind(r.answerStart, 0), 0u) << answer;
        // iLBC in the layer's own spelling of the name, under the offer's payload type.
        if (first.find("EVRC") == std::string::npos) {
            EXPECT_NE(first.find(std::string("rtpmap:") + (first.find(" 96|") != std::string::npos ? "96" : "97") +
                                 " ILBC/8000"),
                      std::string::npos)
                << answer;
        } else {
            // EVRC under the payload type and the name offered.
            const std::string media = r.media;
            const size_t at = media.find("rtpmap:");
            EXPECT_NE(first.find("|" + media.substr(at, media.find('\n', at) - at) + "|"), std::string::npos) << answer;
        }
        EXPECT_NE(first.find(std::string("|") + r.direction), std::string::npos) << answer;
        const std::string rtp = commandOutput("tshark -n -r " + captureFile + " -d udp.port==6000,rtp -Y 'udp.dstport==6000 && ip.src==" +
                                              stackAddress + "' -T fields -e rtp.p_type -e frame.time_relative -e rtp.payload");
        std::set<std::string> types;
        std::vector<double> times;
        std::string ulaw;
        std::istringstream in(rtp);
        for (std::string type, at, payload; in >> type >> at >> payload;) {
            types.insert(type);
            times.push_back(std::atof(at.c_str()));
            std::erase(payload, ':');
            if (times.size() > 10)
                for (size_t k = 0; k + 1 < payload.size(); k += 2)
                    ulaw.push_back(char(std::stoi(payload.substr(k, 2), nullptr, 16)));
        }
        std::string sent;
        for (const auto& t : types)
            sent += t + "\n";
        EXPECT_EQ(sent, r.sent) << rtp;
        if (!types.empty()) {
            // A packet every 20 ms from the first to the last: no frame went to iLBC's side.
            ASSERT_GT(times.size(), 20u);
            const double span = times.back() - times.front();
            EXPECT_GE(double(times.size() - 1), 0.9 * span / 0.020) << times.size() << " in " << span << " s";
            // The tone runs on without a step: no sample moves further from the one before than
            // a 440-Hz sine at 8000 Hz does (2 pi 440 / 8000 of its peak), with room for the
            // G.711 steps.
            std::ofstream(folder + "sent.ul", std::ios::binary) << ulaw;
            ASSERT_EQ(shell("sox -t ul -r 8000 -c 1 " + folder + "sent.ul -t s16 " + folder + "sent.raw"), 0);
            const std::string pcm = readFile(folder + "sent.raw");
            ASSERT_GE(pcm.size(), 3200u);
            std::vector<int16_t> samples(pcm.size() / 2);
            std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
            int peak = 0, step = 0;
            for (size_t i = 1; i < samples.size(); ++i) {
                peak = std::max(peak, std::abs(int(samples[i])));
                step = std::max(step, std::abs(int(samples[i]) - int(samples[i - 1])));
            }
            EXPECT_GT(peak, 1000);
            EXPECT_LT(step, peak / 2) << "peak " << peak;
        }
    }
}

// What the layer answers by itself, each request as a scenario of its own: OPTIONS with its
// methods and its Server text, REGISTER refused while registrations are off, and a call whose
// offer the layer has no media for (no rtp layer: only its placeholder entry).
TEST_F(sipStacks, answersOptionsRegisterAndAnOfferItHasNoMediaFor) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    ASSERT_NE(layer("s1"), nullptr);
    ASSERT_NE(layer("s1")->getEndpoint(), nullptr);
    // As a header value: without the blanks it may begin with.
    std::string serverText = layer("s1")->getEndpoint()->GetServerVersion();
    serverText.erase(0, serverText.find_first_not_of(' '));
    ASSERT_FALSE(serverText.empty());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string offer = "v=0\no=sipp 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                              "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000";
    const struct {
        const char* method;
        std::string headers, body;
        int expected;
    } cases[] = {
        {"OPTIONS", "Accept: application/sdp\n", "", 200},
        {"REGISTER", "Expires: 600\n", "", 403},
        {"INVITE", "Content-Type: application/sdp\n", offer, 488},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("answer-") + c.method;
        EXPECT_EQ(sipp(name, scenario(c.method, c.headers, c.body, c.expected)), 0)
            << c.method << "\n" << readFile(folder + name + ".out");
    }
    EXPECT_FALSE(session->waitEvent("sip_request 00000000 (< OPTIONS)").empty());

    std::string malformed;
    const std::string lines = sentStartLines(malformed, " -e sip.CSeq.method -e sip.Allow -e sip.User-Agent");
    EXPECT_TRUE(malformed.empty()) << malformed;
    std::istringstream in(lines);
    bool options = false, registerRefused = false, offerRefused = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SIP/2.0 200 OK\t\tOPTIONS\t", 0) == 0) {
            options = true;
            EXPECT_NE(line.find("INVITE"), std::string::npos) << line;
            EXPECT_NE(line.find("OPTIONS"), line.rfind("OPTIONS")) << line;   // listed in Allow too
            // The server text goes out in the User-Agent header.
            EXPECT_EQ(line.substr(line.rfind('\t') + 1), serverText) << line;
        }
        registerRefused = registerRefused || line.rfind("SIP/2.0 403 ", 0) == 0;
        offerRefused = offerRefused || line.rfind("SIP/2.0 488 ", 0) == 0;
    }
    EXPECT_TRUE(options) << lines;
    EXPECT_TRUE(registerRefused) << lines;
    EXPECT_TRUE(offerRefused) << lines;
}

// A plain UDP sender's OPTIONS outside any dialog (no Contact, no To tag) is answered 200 at the
// port it came from, and rport names that port when the Via names another, received beside it.
TEST_F(sipStacks, aPlainSendersOptionsIsAnsweredAtItsSourcePort) {
    if (shell("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat missing";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    ASSERT_NE(layer("s1"), nullptr);
    ASSERT_NE(layer("s1")->getEndpoint(), nullptr);
    const struct {
        const char* sentBy;
        const char* rport;   // expected in the answer's Via, "" for none
    } cases[] = {
        {"192.0.2.1:5070", ""},
        {"192.0.2.1", ";received=192.0.2.1;rport=5070"},
    };
    for (const auto& c : cases) {
        const std::string probe = folder + "probe.txt";
        std::ofstream(probe) << "OPTIONS sip:" << stackAddress << " SIP/2.0\r\nVia: SIP/2.0/UDP " << c.sentBy
                             << ";branch=z9hG4bKprobe" << (*c.rport ? "2" : "1") << "\r\nFrom: <sip:probe@"
                             << kernelAddress << ">;tag=1\r\nTo: <sip:" << stackAddress << ">\r\nCall-ID: probe"
                             << (*c.rport ? "2" : "1")
                             << "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        const std::string answer = commandOutput(std::string("socat -t 2 -T 2 - UDP4:") + stackAddress +
                                                 ":5060,sourceport=5070 <" + probe);
        EXPECT_EQ(answer.substr(0, 16), "SIP/2.0 200 OK\r\n") << c.sentBy << "\n" << answer;
        const size_t via = answer.find("\r\nVia: ");
        ASSERT_NE(via, std::string::npos) << answer;
        const std::string line = answer.substr(via + 2, answer.find("\r\n", via + 2) - via - 2);
        EXPECT_EQ(line, std::string("Via: SIP/2.0/UDP ") + c.sentBy + ";branch=z9hG4bKprobe" + (*c.rport ? "2" : "1") +
                            c.rport)
            << answer;
    }
}

// Registration by command against a sipp registrar that challenges, checks the digest and the
// asked expiry of the retry, then takes the withdrawal.
TEST_F(sipStacks, registersByCommandWithItsCredentialsAndWithdraws) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Authorization_Username\" \"alice\"");
    session->ok("set s1 \"Authorization_Password\" \"s3cret\"");
    session->ok("set s1 \"Registration_Expires\" \"600\"");
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int registrarStatus = -1;
    std::thread registrar([&] {
        registrarStatus = shell("timeout 40 sipp -sf " + std::string(VQ_SOURCE_DIR) +
                                "/tests/sip/data/sipRegistrarVerify.xml -i " + kernelAddress +
                                " -p 5070 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + "registrar.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string url = std::string("sip:alice@") + kernelAddress + ":5070";
    const std::string registering = session->ok("query s1 \"Register\" \"" + url + "\"");
    ASSERT_EQ(registering.substr(0, 12), "registering ") << registering;
    const std::string h = registering.substr(12, 8);
    EXPECT_EQ(registering, "registering " + h + " (" + url + ")");
    EXPECT_FALSE(session->waitEvent("registered " + h + " ()").empty()) << readFile(folder + "registrar.out");
    EXPECT_EQ(session->ok("query s1 \"Cancel_Registration\" \"" + h + "\""), "unregistering " + h);
    EXPECT_FALSE(session->waitEvent("unregistered " + h + " ()").empty()) << readFile(folder + "registrar.out");
    registrar.join();
    EXPECT_EQ(registrarStatus, 0) << readFile(folder + "registrar.out");

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string registers = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==REGISTER' -T fields "
                                                "-E separator='|' -e sip.Expires -e sip.auth.username");
    EXPECT_EQ(registers, "600|\n600|\"alice\"\n0|\"alice\"\n") << registers;
}

// baresip in the namespace (a sine source, a file sink, calls answered at once) on 192.0.2.1:5090;
// it quits after the given seconds, ending its calls with BYE.
std::string baresipCommand(const std::string& dir, int seconds, const std::string& dial) {
    shell("mkdir -p " + dir);
    std::ofstream(dir + "/config") << "sip_listen " << kernelAddress << ":5090\n"
                                   << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                                      "module aufile.so\nmodule menu.so\nmodule_app account.so\n"
                                      "audio_player aufile," << dir << "/heard.wav\naudio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n"
                                   << "audio_alert aufile," << dir << "/alert.wav\n";
    std::ofstream(dir + "/accounts") << "<sip:bb@" << kernelAddress << ">;regint=0;answermode=auto;audio_codecs=PCMU\n";
    std::string command = "timeout " + std::to_string(seconds + 10) + " baresip -f " + dir + " -n " + kernelAddress +
                          " -4 -t " + std::to_string(seconds);
    if (!dial.empty()) command += " -e '/dial " + dial + "'";
    return command + " >" + dir + "/baresip.out 2>&1";
}

// A real user agent against a layer with an rtp layer: called by command and ended by command,
// then calling the layer and hanging up itself.
TEST_F(sipStacks, baresipIsCalledAndEndedByCommandAndItsOwnCallEndsWithItsHangUp) {
    if (shell("command -v baresip >/dev/null") != 0) GTEST_SKIP() << "baresip missing";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    // Two media ports: the second call may come while the first one's dialog still holds its
    // port (a call offered then is answered 488).
    ASSERT_NE(session->ok("new/u2 h1 udp 40000#2/2").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    std::string first;
    {
        child called(baresipCommand(folder + "called", 30, ""));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::string target = std::string("sip:bb@") + kernelAddress + ":5090";
        const std::string reply = session->ok("query s1 \"Invite\" \"" + target + "\"");
        ASSERT_EQ(reply.substr(0, 7), "called ") << reply;
        const std::string h = first = reply.substr(7, 8);
        EXPECT_FALSE(session->waitEvent("call_established " + h + " (0)").empty())
            << readFile(folder + "called/baresip.out");
        EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
        EXPECT_FALSE(session->waitEvent("call_terminated " + h + " ()").empty());
    }
    {
        // baresip dials the layer and quits (its BYE) six seconds later.
        child caller(baresipCommand(folder + "caller", 6, std::string("sip:ua@") + stackAddress + ":5060"));
        std::string h;
        ASSERT_TRUE(eventually([&] {
            session->collect(200);
            for (const std::string& e : session->allEvents())
                if (const size_t at = e.find("call_established "); at != std::string::npos && e.substr(at + 17, 8) != first)
                    h = e.substr(at + 17, 8);
            return !h.empty();
        }, 15000)) << readFile(folder + "caller/baresip.out");
        EXPECT_FALSE(session->waitEvent("call_terminated " + h + " ()").empty())
            << readFile(folder + "caller/baresip.out");
    }
    // The answer to baresip's BYE leaves at the endpoint's next sending after the event.
    EXPECT_TRUE(eventually([&] {
        return !commandOutput("tshark -n -r " + captureFile + " -Y 'sip.CSeq.method==BYE && sip.Status-Code==200 && "
                              "ip.src==" + stackAddress + "' -T fields -e frame.number 2>/dev/null")
                    .empty();
    }, 10000));
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // Our BYE of the first call and our 200 to baresip's BYE of the second.
    const std::string byes = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.CSeq.method==BYE' -T fields "
                                           "-E separator='|' -e ip.src -e sip.Method -e sip.Status-Code");
    EXPECT_NE(byes.find(std::string(stackAddress) + "|BYE|"), std::string::npos) << byes;
    EXPECT_NE(byes.find(std::string(kernelAddress) + "||200"), std::string::npos) << byes;
    EXPECT_NE(byes.find(std::string(kernelAddress) + "|BYE|"), std::string::npos) << byes;
    EXPECT_NE(byes.find(std::string(stackAddress) + "||200"), std::string::npos) << byes;
}

// The layer as registrar: sipp registers bob with its answering side's contact, and a call for
// bob from sipp's calling side is relayed there; ringing, answer and BYE pass between the legs.
TEST_F(sipStacks, relaysACallForAUserRegisteredAtTheLayerToItsContact) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Allow_Registrations\" \"1\"");
    ASSERT_NO_FATAL_FAILURE(startCapture());
    std::ofstream(folder + "users.csv") << "SEQUENTIAL\nbob;600;5080;\n";
    ASSERT_EQ(shell("timeout 30 sipp " + std::string(stackAddress) + ":5060 -sf " + std::string(VQ_SOURCE_DIR) +
                    "/tests/sip/data/sipRegisterUsers.xml -inf " + folder + "users.csv -i " + kernelAddress +
                    " -p 5070 -m 1 -timeout 15 -timeout_error -nostdin >" + folder + "register.out 2>&1"),
              0)
        << readFile(folder + "register.out");
    int calleeStatus = -1;
    std::thread callee([&] {
        calleeStatus = shell("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) +
                             " -p 5080 -mp 6010 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + "uas.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sn uac -s bob -i " + kernelAddress +
                    " -p 5071 -mp 6000 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + "uac.out 2>&1"),
              0)
        << readFile(folder + "uac.out");
    callee.join();
    EXPECT_EQ(calleeStatus, 0) << readFile(folder + "uas.out");

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // What the layer sent to each leg.
    auto toPort = [&](int port) {
        return commandOutput("tshark -n -r " + captureFile + " -Y 'sip && ip.src==" + stackAddress +
                             " && udp.dstport==" + std::to_string(port) +
                             "' -T fields -E separator='|' -e sip.Method -e sip.Status-Code -e sip.CSeq.method");
    };
    const std::string callee2 = toPort(5080), caller = toPort(5071);
    for (const char* step : {"INVITE||INVITE\n", "ACK||ACK\n", "BYE||BYE\n"})
        EXPECT_NE(callee2.find(step), std::string::npos) << step << " in\n" << callee2;
    for (const char* step : {"|180|INVITE\n", "|200|INVITE\n", "|200|BYE\n"})
        EXPECT_NE(caller.find(step), std::string::npos) << step << " in\n" << caller;
}

// The callee's refusal and the caller's CANCEL pass between the legs of a relayed call.
TEST_F(sipStacks, relaysTheCalleesBusyAndTheCallersCancel) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Allow_Registrations\" \"1\"");
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string data = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/";
    std::ofstream(folder + "users.csv") << "SEQUENTIAL\nbob;600;5080;\n";
    ASSERT_EQ(shell("timeout 30 sipp " + std::string(stackAddress) + ":5060 -sf " + data + "sipRegisterUsers.xml -inf " +
                    folder + "users.csv -i " + kernelAddress + " -p 5070 -m 1 -timeout 15 -timeout_error -nostdin >" +
                    folder + "register.out 2>&1"),
              0)
        << readFile(folder + "register.out");
    const struct {
        const char* callee;
        const char* caller;
        int callerPort;
        const char* toCaller;   // what the layer answers the caller after its 100
    } cases[] = {
        {"sipRelayBusyUas.xml", "sipRelayBusyUac.xml", 5072, "|486|INVITE\n"},
        {"sipRelayCancelUas.xml", "sipCallCancel.xml", 5073, "|180|INVITE\n|200|CANCEL\n|487|INVITE\n"},
    };
    for (const auto& c : cases) {
        int calleeStatus = -1;
        std::thread callee([&] {
            calleeStatus = shell("timeout 40 sipp -sf " + data + c.callee + " -i " + kernelAddress +
                                 " -p 5080 -mp 6010 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + c.callee +
                                 ".out 2>&1");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sf " + data + c.caller + " -s bob -i " +
                        kernelAddress + " -p " + std::to_string(c.callerPort) +
                        " -mp 6000 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + c.caller + ".out 2>&1"),
                  0)
            << readFile(folder + c.caller + ".out");
        callee.join();
        EXPECT_EQ(calleeStatus, 0) << readFile(folder + c.callee + ".out");
    }
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    for (const auto& c : cases) {
        const std::string replies = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code && ip.src==" +
                                                  stackAddress + " && udp.dstport==" + std::to_string(c.callerPort) +
                                                  "' -T fields -E separator='|' -e sip.Method -e sip.Status-Code "
                                                  "-e sip.CSeq.method");
        EXPECT_EQ(replies, std::string("|100|INVITE\n") + c.toCaller) << c.caller;
    }
}

// A registration refreshed before its first expiry lives past it with the refreshed contact: a
// call for the user then is relayed to the new contact alone; past the refreshed expiry the
// binding is gone. The registrar's clock is the test's.
TEST_F(sipStacks, aRefreshedRegistrationOutlivesItsFirstExpiryAndServesTheCall) {
    framework_test::settableClock clock(1'800'000'000);
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Allow_Registrations\" \"1\"");
    auto ep = layer("s1")->getEndpoint();
    ASSERT_NE(ep, nullptr);
    const std::string data = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/";
    auto registerCarol = [&](int contactPort) {
        const std::string name = "register" + std::to_string(contactPort);
        std::ofstream(folder + name + ".csv") << "SEQUENTIAL\ncarol;60;" << contactPort << ";\n";
        return shell("timeout 30 sipp " + std::string(stackAddress) + ":5060 -sf " + data +
                     "sipRegisterUsers.xml -inf " + folder + name + ".csv -i " + kernelAddress +
                     " -p 5070 -m 1 -timeout 15 -timeout_error -nostdin >" + folder + name + ".out 2>&1");
    };
    const std::string record = "carol@" + std::string(stackAddress) + ":5060";
    ASSERT_EQ(registerCarol(5080), 0) << readFile(folder + "register5080.out");
    clock.advance(40);
    ASSERT_EQ(registerCarol(5081), 0) << readFile(folder + "register5081.out");
    clock.advance(30);   // past the first registration's expiry
    ASSERT_TRUE(ep->FindBinding(record.c_str()));
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int calleeStatus = -1;
    std::thread callee([&] {
        calleeStatus = shell("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) +
                             " -p 5081 -mp 6010 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + "uas.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sn uac -s carol -i " + kernelAddress +
                    " -p 5071 -mp 6000 -d 500 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + "uac.out 2>&1"),
              0)
        << readFile(folder + "uac.out");
    callee.join();
    EXPECT_EQ(calleeStatus, 0) << readFile(folder + "uas.out");
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    auto invitesTo = [&](int port) {
        return commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==INVITE && ip.src==" + stackAddress +
                             " && udp.dstport==" + std::to_string(port) + "' -T fields -e frame.number");
    };
    EXPECT_NE(invitesTo(5081), "");
    EXPECT_EQ(invitesTo(5080), "");
    clock.advance(31);   // past the refreshed expiry
    EXPECT_FALSE(ep->FindBinding(record.c_str()));
    EXPECT_TRUE(eventually([&] { return ep->CountBindings() == 0; }));
}

// A relayed call whose media the registrar anchors on its one rtp layer: both legs use
// 192.0.2.10:4000. The caller streams a 1000 Hz tone as PCMA, the callee (PCMU) echoes what
// it hears; the caller's tone reaches the callee re-encoded, and the echo comes back to the
// caller, each leg with its own payload type and SSRC.
TEST_F(sipStacks, aRelayedCallsAnchoredMediaCrossesBetweenLegsOnOnePort) {
    if (shell("command -v sox >/dev/null") != 0) GTEST_SKIP() << "needs sox";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 4000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    session->ok("new r1 codec pcma 8");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    session->ok("set s1 \"Allow_Registrations\" \"1\"");
    ASSERT_NE(layer("s1"), nullptr);
    ASSERT_TRUE(layer("s1")->getEndpoint()->GetMediaAnchor());
    const std::string data = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/";
    std::ofstream(folder + "users.csv") << "SEQUENTIAL\nbob;600;5080;\n";
    ASSERT_EQ(shell("timeout 30 sipp " + std::string(stackAddress) + ":5060 -sf " + data + "sipRegisterUsers.xml -inf " +
                    folder + "users.csv -i " + kernelAddress + " -p 5070 -m 1 -timeout 15 -timeout_error -nostdin >" +
                    folder + "register.out 2>&1"),
              0)
        << readFile(folder + "register.out");
    ASSERT_EQ(shell("sox -n -r 8000 -c 1 -t al " + folder + "tone.al synth 5 sine 1000 vol 0.5"), 0);
    std::string uac = readFile(data + "sipToneCallUac.xml");
    uac.replace(uac.find("@TONE@"), 6, folder + "tone.al");
    std::ofstream(folder + "toneCall.xml") << uac;
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int calleeStatus = -1;
    std::thread callee([&] {
        calleeStatus = shell("timeout 40 sipp -sn uas -rtp_echo -i " + std::string(kernelAddress) +
                             " -p 5080 -mp 6010 -m 1 -timeout 30 -timeout_error -nostdin >" + folder + "uas.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sf " + folder + "toneCall.xml -s bob -i " +
                    kernelAddress + " -p 5071 -mp 6000 -m 1 -timeout 30 -timeout_error -nostdin >" + folder +
                    "uac.out 2>&1"),
              0)
        << readFile(folder + "uac.out");
    callee.join();
    EXPECT_EQ(calleeStatus, 0) << readFile(folder + "uas.out");
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;

    // One direction of the media as tshark saw it: payload types, SSRCs and the payload bytes.
    struct flow {
        std::set<int> types;
        std::set<std::string> ssrcs;
        std::string payload;
        size_t packets = 0;
        size_t sequenceSteps = 0;   // packets whose sequence number is the one before plus 1
        std::string gaps;           // where they are not
    };
    auto media = [&](const std::string& from, int fromPort, const std::string& to, int toPort) {
        flow f;
        std::istringstream rows(commandOutput(
            "tshark -n -r " + captureFile + " -d udp.port==6000,rtp -d udp.port==6010,rtp -Y 'rtp && ip.src==" + from +
            " && udp.srcport==" + std::to_string(fromPort) + " && ip.dst==" + to +
            " && udp.dstport==" + std::to_string(toPort) + "' -T fields -E separator=' ' -e rtp.p_type -e rtp.ssrc "
            "-e rtp.seq -e rtp.payload"));
        unsigned previous = 0;
        for (std::string line; std::getline(rows, line);) {
            std::istringstream in(line);
            int pt = -1;
            unsigned sequence = 0;
            std::string ssrc, hex;
            in >> pt >> ssrc >> sequence >> hex;
            if (!in) continue;
            const bool step = f.packets > 0 && ((sequence - previous) & 0xffff) == 1;
            if (f.packets > 0 && !step)
                f.gaps += " " + std::to_string(previous) + "->" + std::to_string(sequence) + " (packet " +
                          std::to_string(f.packets) + ")";
            f.sequenceSteps += step;
            previous = sequence;
            ++f.packets;
            f.types.insert(pt);
            f.ssrcs.insert(ssrc);
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                f.payload.push_back(char(std::stoi(hex.substr(k, 2), nullptr, 16)));
        }
        return f;
    };
    // The frequency of the decoded payload (its rising zero crossings), skipping the first 0.2 s.
    auto hertz = [&](const std::string& payload, const std::string& law, const std::string& name) {
        std::ofstream(folder + name, std::ios::binary) << payload;
        if (shell("sox -t " + law + " -r 8000 -c 1 " + folder + name + " -t s16 " + folder + name + ".raw") != 0)
            return 0.0;
        const std::string pcm = readFile(folder + name + ".raw");
        size_t rising = 0, samples = 0;
        int16_t last = 0;
        for (size_t i = 3200; i + 1 < pcm.size(); i += 2, ++samples) {
            int16_t v;
            std::memcpy(&v, pcm.data() + i, 2);
            rising += last < 0 && v >= 0;
            last = v;
        }
        return samples ? double(rising) * 8000.0 / double(samples) : 0.0;
    };
    const flow fromCaller = media(kernelAddress, 6000, stackAddress, 4000);
    const flow toCallee = media(stackAddress, 4000, kernelAddress, 6010);
    const flow echo = media(kernelAddress, 6010, stackAddress, 4000);
    const flow toCaller = media(stackAddress, 4000, kernelAddress, 6000);
    ASSERT_GE(fromCaller.packets, 150u);
    EXPECT_EQ(fromCaller.types, std::set<int>{8});
    // The caller's tone leaves towards the callee in the callee's codec.
    ASSERT_GE(toCallee.packets, 100u);
    EXPECT_EQ(toCallee.types, std::set<int>{0});
    EXPECT_EQ(toCallee.ssrcs.size(), 1u);
    // Every packet follows the one before, but for packets the capture itself said it lost.
    const size_t lost = droppedByCapture();
    EXPECT_GE(toCallee.sequenceSteps + lost, toCallee.packets - 1) << toCallee.gaps;
    EXPECT_NEAR(hertz(toCallee.payload, "ul", "toCallee"), 1000.0, 10.0);
    ASSERT_GE(echo.packets, 100u);
    // The echo comes back to the caller in the caller's codec, with the caller leg's own SSRC.
    ASSERT_GE(toCaller.packets, 100u);
    EXPECT_EQ(toCaller.types, std::set<int>{8});
    EXPECT_EQ(toCaller.ssrcs.size(), 1u);
    EXPECT_GE(toCaller.sequenceSteps + lost, toCaller.packets - 1) << toCaller.gaps;
    EXPECT_NE(toCaller.ssrcs, toCallee.ssrcs);
    EXPECT_NEAR(hertz(toCaller.payload, "al", "toCaller"), 1000.0, 10.0);
}

// The commands on an established call placed by command, against a sipp scenario that answers
// each request: hold and restore re-offer with the direction changed, the re-offer carries the
// next SDP version, INFO its body, REFER its target, and Bye ends the call.
TEST_F(sipStacks, commandsOnAPlacedCallReachTheWire) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int calleeStatus = -1;
    std::thread callee([&] {
        calleeStatus = shell("timeout 60 sipp -sf " + std::string(VQ_SOURCE_DIR) +
                             "/tests/sip/data/sipCallCommandsUas.xml -i " + kernelAddress +
                             " -p 5080 -mp 6010 -m 1 -timeout 50 -timeout_error -nostdin >" + folder + "uas.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string called = session->ok(std::string("query s1 \"Invite\" \"sip:service@") + kernelAddress + ":5080\"");
    ASSERT_EQ(called.substr(0, 7), "called ") << called;
    const std::string h = called.substr(7, 8);
    ASSERT_FALSE(session->waitEvent("call_established " + h + " (0)").empty()) << readFile(folder + "uas.out");
    // How many requests of a method the layer has had answered by sipp so far.
    auto answered = [&](const std::string& method) {
        const std::string seen = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code >= 200 && ip.src==" +
                                               kernelAddress + " && sip.CSeq.method==" + method +
                                               "' -T fields -e sip.CSeq 2>/dev/null");
        std::set<std::string> distinct;
        std::istringstream in(seen);
        for (std::string line; std::getline(in, line);) distinct.insert(line);
        return distinct.size();
    };
    const struct {
        std::string command, result, method;
    } steps[] = {
        {"query s1 \"OnHold " + h + "\"", "onhold " + h, "INVITE"},
        {"query s1 \"Restore_Media " + h + "\"", "onhold " + h, "INVITE"},
        {"query s1 \"Reconfig " + h + "\"", "reconfig " + h + " 0", "INVITE"},
        {"query s1 \"Info\" \"" + h + "\" \"hello\" \"text/plain\"", "sending info " + h, "INFO"},
        {"query s1 \"Refer\" \"" + h + "\" \"sip:carol@192.0.2.1\"", "refer " + h + " ()", "REFER"},
        {"query s1 \"Bye " + h + "\"", "terminating " + h, "BYE"},
    };
    for (const auto& step : steps) {
        const size_t before = answered(step.method);
        EXPECT_EQ(session->ok(step.command), step.result) << step.command;
        EXPECT_TRUE(eventually([&] { return answered(step.method) > before; }, 15000))
            << step.command << "\n" << readFile(folder + "uas.out");
    }
    callee.join();
    EXPECT_EQ(calleeStatus, 0) << readFile(folder + "uas.out");

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string offers = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==INVITE && ip.src==" +
                                             stackAddress + "' -T fields -E separator='|' -e sdp.owner.version "
                                             "-e sdp.media_attr");
    std::vector<std::pair<long long, std::string>> rows;
    std::istringstream in(offers);
    for (std::string line; std::getline(in, line);)
        rows.emplace_back(std::atoll(line.substr(0, line.find('|')).c_str()), line.substr(line.find('|') + 1));
    ASSERT_EQ(rows.size(), 4u) << offers;
    EXPECT_NE(rows[1].second.find("sendonly"), std::string::npos) << offers;
    EXPECT_EQ(rows[2].second.find("sendonly"), std::string::npos) << offers;
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].first, rows[i - 1].first + 1) << offers;
    const std::string info = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==INFO' -V");
    EXPECT_NE(info.find("hello"), std::string::npos) << info;
    const std::string refer = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==REFER' -T fields "
                                            "-e sip.Refer-To");
    EXPECT_NE(refer.find("sip:carol@192.0.2.1"), std::string::npos) << refer;
}

// A subscription and a publication asked for by command reach a presence server with their
// event, accept, type and body; a replacement rule set by command marks every message of a
// placed call until it is unset.
TEST_F(sipStacks, subscriptionPublicationAndReplacementsAskedByCommandReachTheWire) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string server = std::string("sip:bob@") + kernelAddress + ":5080";
    const std::string publisher = std::string("sip:bob@") + kernelAddress + ":5081";
    // Each request opens a dialog of its own, a call of its own for sipp: one server for each.
    auto serve = [&](const std::string& scenario, int port, int& status) {
        return std::thread([&, scenario, port] {
            status = shell("timeout 40 sipp -sf " + std::string(VQ_SOURCE_DIR) + "/tests/sip/data/" + scenario +
                           " -i " + kernelAddress + " -p " + std::to_string(port) +
                           " -m 1 -timeout 30 -timeout_error -nostdin >" + folder + scenario + ".out 2>&1");
        });
    };
    int subscribeStatus = -1, publishStatus = -1;
    std::thread subscribeServer = serve("sipSubscribeUas.xml", 5080, subscribeStatus);
    std::thread publishServer = serve("sipPublishUas.xml", 5081, publishStatus);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string subscribing =
        session->ok("query s1 \"Subscribe\" \"" + server + "\" \"presence\" \"application/pidf+xml\"");
    EXPECT_EQ(subscribing.substr(0, 12), "subscribing ") << subscribing;
    const std::string publishing = session->ok("query s1 \"Publish\" \"" + publisher + "\" \"text/plain\" \"open\"");
    EXPECT_EQ(publishing.substr(0, 8), "publish ") << publishing;
    // Both answers reach the layer (each a received-reply event); the session is read meanwhile.
    for (int waited = 0; session->countEvents("s1 sip_reply 00000000 (200,< OK)") < 2 && waited < 15000; waited += 250)
        session->collect(250);
    EXPECT_EQ(session->countEvents("s1 sip_reply 00000000 (200,< OK)"), 2u);
    subscribeServer.join();
    publishServer.join();
    EXPECT_EQ(subscribeStatus, 0) << readFile(folder + "sipSubscribeUas.xml.out");
    EXPECT_EQ(publishStatus, 0) << readFile(folder + "sipPublishUas.xml.out");
    // Two calls to sipp's callee: the first while the rule is set, the second after it is unset.
    const std::string rule = "1|0|add|X-Bench|on||";
    for (const bool marked : {true, false}) {
        EXPECT_EQ(session->ok("query s1 \"" + std::string(marked ? "Set" : "Unset") + "_Message_Replacement " + rule + "\""),
                  "ok");
        int calleeStatus = -1;
        const std::string out = folder + (marked ? "marked" : "plain") + ".out";
        std::thread callee([&] {
            calleeStatus = shell("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) +
                                 " -p 5090 -mp 6020 -m 1 -timeout 30 -timeout_error -nostdin >" + out + " 2>&1");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string called =
            session->ok(std::string("query s1 \"Invite\" \"sip:service@") + kernelAddress + ":5090\"");
        ASSERT_EQ(called.substr(0, 7), "called ") << called;
        const std::string h = called.substr(7, 8);
        EXPECT_FALSE(session->waitEvent("call_established " + h + " (0)").empty()) << readFile(out);
        EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
        callee.join();
        EXPECT_EQ(calleeStatus, 0) << readFile(out);
    }
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // Read once the capture has ended (a file still being written may not show its last packets).
    const std::string subscribe = commandOutput("tshark -n -r " + captureFile +
                                                " -Y 'sip.Method==SUBSCRIBE' -T fields -E separator='|' -e sip.Event "
                                                "-e sip.Accept -e sip.r-uri");
    // (The first sending: a loaded machine may have retransmitted the request before its answer.)
    EXPECT_EQ(subscribe.substr(0, subscribe.find('\n') + 1), "presence|application/pidf+xml|" + server + "\n");
    const std::string publish = commandOutput("tshark -n -r " + captureFile +
                                              " -Y 'sip.Method==PUBLISH' -T fields -E separator='|' "
                                              "-e sip.Content-Type -e sip.r-uri");
    EXPECT_EQ(publish.substr(0, publish.find('\n') + 1), "text/plain|" + publisher + "\n");
    EXPECT_FALSE(commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==PUBLISH && frame contains \"\\r\\n\\r\\nopen\"'"
                               " -T fields -e frame.number").empty());

    // Every request of the first call carries the added header, none of the second's.
    const std::string calls = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method && ip.src==" + stackAddress +
                                            " && udp.dstport==5090' -T fields -E separator='|' -e sip.Method "
                                            "-e sip.Call-ID -e sip.msg_hdr");
    std::map<std::string, std::vector<std::pair<std::string, bool>>> byCall;
    std::vector<std::string> order;
    std::istringstream in(calls);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        for (size_t at = 0, bar; f.size() < 2 && (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
            f.push_back(line.substr(at, bar - at));
        ASSERT_EQ(f.size(), 2u) << line;
        if (!byCall.count(f[1])) order.push_back(f[1]);
        byCall[f[1]].emplace_back(f[0], line.find("X-Bench: on") != std::string::npos);
    }
    ASSERT_EQ(order.size(), 2u) << calls;
    for (size_t call = 0; call < 2; ++call) {
        std::set<std::string> methods;
        for (const auto& [method, marked] : byCall[order[call]]) {
            methods.insert(method);
            EXPECT_EQ(marked, call == 0) << method << "\n" << calls;
        }
        EXPECT_EQ(methods, (std::set<std::string>{"INVITE", "ACK", "BYE"})) << calls;
    }
}

// The requests the layer answers by its dialogs' default hooks, against sipp scenarios: a call
// with INFO and BYE, an UPDATE without SDP while the call rings (no answer), a presence
// subscription and a message-summary NOTIFY; then, as registrar, ten users, a withdrawal, and
// registrations checked against the registration database.
TEST_F(sipStacks, answersRequestsAndRegistersUsersByItsDefaultHooks) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NE(layer("s1"), nullptr);
    auto ep = layer("s1")->getEndpoint();
    ASSERT_NE(ep, nullptr);
    // The layer's log shows what the endpoint's hooks report.
    session->ok("set s1 \"Debug_Log_Level\" \"7\"");
    const std::string logFile = getTempFolder() + "s1.log";
    ASSERT_TRUE(layer("s1")->openLogFile(logFile));
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string data = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/";
    auto run = [&](const std::string& name, const std::string& arguments) {
        return shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 " + arguments + " -i " + kernelAddress +
                     " -p 5070 -mp 6000 -timeout 20 -timeout_error -nostdin >" + folder + name + ".out 2>&1");
    };
    EXPECT_EQ(run("info", "-sf " + data + "sipInfoInCall.xml -s ua -m 1"), 0) << readFile(folder + "info.out");
    session->ok("set s1 \"Auto_Answer\" \"0\"");
    EXPECT_EQ(run("update", "-sf " + data + "sipUpdateEarly.xml -s ua -m 1"), 0) << readFile(folder + "update.out");
    EXPECT_EQ(run("presence", "-sf " + data + "sipSubscribePresence.xml -s ua -m 1"), 0)
        << readFile(folder + "presence.out");
    EXPECT_EQ(run("mwi", "-sf " + data + "sipNotifyMessageSummary.xml -s ua -m 1"), 0) << readFile(folder + "mwi.out");
    // "Voice-Message: 2/8" with "Messages-Waiting: yes": new 2, old 8, waiting.
    EXPECT_TRUE(eventually([&] { return readFile(logFile).find("MWI 2/8/1") != std::string::npos; }))
        << readFile(logFile).substr(0, 4000);

    session->ok("set s1 \"Allow_Registrations\" \"1\"");
    std::ofstream users(folder + "users.csv");
    users << "SEQUENTIAL\n";
    for (int i = 0; i < 10; ++i) users << "user" << i << ";600;" << 7000 + i << ";\n";
    users.close();
    EXPECT_EQ(run("register", "-sf " + data + "sipRegisterUsers.xml -inf " + folder + "users.csv -m 10 -r 50"), 0)
        << readFile(folder + "register.out");
    EXPECT_EQ(ep->CountBindings(), 10u);
    std::ofstream(folder + "withdraw.csv") << "SEQUENTIAL\nuser3;0;7003;\n";
    EXPECT_EQ(run("withdraw", "-sf " + data + "sipRegisterUsers.xml -inf " + folder + "withdraw.csv -m 1"), 0)
        << readFile(folder + "withdraw.out");
    EXPECT_EQ(ep->CountBindings(), 9u);
    session->ok("set s1 \"Force_Authenticationon_Client_Registration\" \"1\"");
    session->ok("set s1 \"Registration_Db\" \"alice;s3cret\"");
    session->ok("set s1 \"Realm\" \"vq.test\"");
    std::ofstream(folder + "alice.csv") << "SEQUENTIAL\nalice;\n";
    for (const auto& [password, final] : {std::pair<std::string, std::string>{"s3cret", "200"}, {"wrong", "401"}}) {
        std::string scenario = readFile(data + "sipRegisterAuth.xml");
        scenario.replace(scenario.find("FINAL"), 5, final);
        std::ofstream(folder + "auth.xml") << scenario;
        EXPECT_EQ(run("auth-" + final, "-sf " + folder + "auth.xml -inf " + folder + "alice.csv -au alice -ap " +
                                           password + " -m 1"),
                  0)
            << password << "\n" << readFile(folder + "auth-" + final + ".out");
    }

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    auto fields = [&](const std::string& filter, const std::string& names) {
        return commandOutput("tshark -n -r " + captureFile + " -Y '" + filter + " && ip.src==" + stackAddress +
                             "' -T fields -E separator='|' " + names);
    };
    const std::string answers = fields("sip.Status-Code && sip.CSeq.method != REGISTER",
                                       "-e sip.Status-Code -e sip.CSeq.method");
    for (const char* step : {"200|INFO\n", "200|BYE\n", "200|SUBSCRIBE\n", "200|NOTIFY\n", "487|INVITE\n"})
        EXPECT_NE(answers.find(step), std::string::npos) << step << " in\n" << answers;
    EXPECT_NE(answers.find("500|UPDATE\n"), std::string::npos) << answers;
    EXPECT_EQ(fields("sip.Method == NOTIFY", "-e sip.Event -e sip.Subscription-State"), "presence|active;expires=600\n");
    const std::string registers = fields("sip.CSeq.method == REGISTER", "-e sip.Status-Code -e sip.Expires");
    size_t granted = 0;
    for (size_t at = registers.find("200|600\n"); at != std::string::npos; at = registers.find("200|600\n", at + 1))
        ++granted;
    EXPECT_EQ(granted, 11u) << registers;   // ten users and alice's retry with the right password
    EXPECT_NE(registers.find("200|0\n"), std::string::npos) << registers;
    EXPECT_NE(registers.find("401|"), std::string::npos) << registers;
}

// The same registration at kamailio in the namespace (every REGISTER challenged). The withdrawal
// goes out with Expires 0 and the binding's own Contact (rinstance included), so kamailio removes
// the binding, answers 200 without it and the layer raises "unregistered".
TEST_F(sipStacks, registersByCommandAtKamailioAndWithdraws) {
    if (shell("command -v kamailio >/dev/null") != 0) GTEST_SKIP() << "kamailio missing";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Username\" \"alice\"");
    session->ok("set s1 \"Authorization_Username\" \"alice\"");
    session->ok("set s1 \"Authorization_Password\" \"s3cret\"");
    session->ok("set s1 \"Registration_Expires\" \"600\"");
    kamailiotest::kamailioProxy proxy;
    ASSERT_TRUE(proxy.start(root, kernelAddress, 5070)) << readFile(proxy.log);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string url = std::string("sip:alice@") + kernelAddress + ":5070";
    const std::string registering = session->ok("query s1 \"Register\" \"" + url + "\"");
    ASSERT_EQ(registering.substr(0, 12), "registering ") << registering;
    const std::string h = registering.substr(12, 8);
    EXPECT_FALSE(session->waitEvent("registered " + h + " ()").empty()) << readFile(proxy.log);
    EXPECT_EQ(session->ok("query s1 \"Cancel_Registration\" \"" + h + "\""), "unregistering " + h);
    EXPECT_FALSE(session->waitEvent("unregistered " + h + " ()").empty()) << readFile(proxy.log);

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string flow = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.CSeq.method==REGISTER' -T fields "
                                           "-E separator='|' -e sip.Method -e sip.Status-Code -e sip.Expires "
                                           "-e sip.auth.username");
    EXPECT_EQ(flow, "REGISTER||600|\n|401||\nREGISTER||600|\"alice\"\n|200||\nREGISTER||0|\"alice\"\n|200||\n")
        << flow;
    // The three REGISTERs name one Contact; the last 200 lists no binding any more.
    const std::string contacts = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.CSeq.method==REGISTER' "
                                               "-T fields -e sip.Contact");
    std::istringstream lines(contacts);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    ASSERT_EQ(seen.size(), 6u) << contacts;
    EXPECT_NE(seen[0].find(";rinstance="), std::string::npos) << contacts;
    EXPECT_EQ(seen[2], seen[0]) << contacts;
    EXPECT_EQ(seen[4], seen[0]) << contacts;
    EXPECT_EQ(seen[5], "") << contacts;
}

// With Auto_Answer off a call from sipp rings until a command ends the ringing: Answer_Call
// answers 200 with the rtp layer's PCMU and sipp's call completes with its BYE; Reject_Call
// answers the final refusal, which sipp acknowledges.
TEST_F(sipStacks, aRingingCallIsAnsweredOrRejectedByCommand) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    session->ok("set s1 \"Auto_Answer\" \"0\"");
    ASSERT_NE(layer("s1"), nullptr);
    ASSERT_FALSE(layer("s1")->getAutoAnswer());
    const struct {
        const char* command;
        const char* result;
        std::string scenario;   // sipp's arguments for the caller
        const char* finalAnswer;
    } cases[] = {
        {"Answer_Call", "answering ", "-sn uac", "200"},
        {"Reject_Call", "rejecting ", "-sf " + std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipRejectedUac.xml", "404"},
    };
    std::vector<std::string> handles;
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(startCapture());
        session->collect(100);
        int callerStatus = -1;
        std::thread caller([&] {
            callerStatus = shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 " + c.scenario +
                                 " -s service -i " + kernelAddress + " -p 5070 -m 1 -timeout 30 -timeout_error "
                                 "-nostdin >" + folder + "uac.out 2>&1");
        });
        // This call's handle: the one in a call_ringing event of no earlier case.
        std::string h;
        eventually([&] {
            session->collect(100);
            for (const std::string& e : session->allEvents()) {
                const size_t at = e.find("call_ringing ");
                if (at != std::string::npos && e.size() >= at + 21 &&
                    std::find(handles.begin(), handles.end(), e.substr(at + 13, 8)) == handles.end())
                    h = e.substr(at + 13, 8);
            }
            return !h.empty();
        }, 20000);
        if (h.empty()) {
            caller.join();
            FAIL() << c.command << ": no call_ringing\n" << readFile(folder + "uac.out");
        }
        handles.push_back(h);
        // It rings: nothing but provisional answers have gone out yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(session->countEvents("call_established " + h), 0u) << c.command;
        EXPECT_EQ(session->ok(std::string("query s1 \"") + c.command + "\" \"" + h + "\""), c.result + h);
        caller.join();
        EXPECT_EQ(callerStatus, 0) << c.command << "\n" << readFile(folder + "uac.out");
        if (std::string(c.command) == "Answer_Call") {
            EXPECT_FALSE(session->waitEvent("call_established " + h + " (0)").empty());
            EXPECT_FALSE(session->waitEvent("call_terminated " + h + " ()").empty());
        }

        std::string malformed;
        sentStartLines(malformed);
        EXPECT_TRUE(malformed.empty()) << malformed;
        const std::string flow = commandOutput("tshark -n -r " + captureFile + " -Y 'sip' -T fields -E separator='|' "
                                               "-e ip.src -e sip.Method -e sip.Status-Code -e sip.CSeq.method "
                                               "-e sdp.media");
        const std::string us = stackAddress, them = kernelAddress;
        std::vector<std::string> steps = {them + "|INVITE||INVITE|", us + "||180|INVITE|"};
        if (std::string(c.command) == "Answer_Call") {
            steps.insert(steps.end(), {us + "||200|INVITE|audio 40000 RTP/AVP 0", them + "|ACK||ACK|",
                                       them + "|BYE||BYE|", us + "||200|BYE|"});
        } else {
            steps.insert(steps.end(), {us + "||" + c.finalAnswer + "|INVITE|", them + "|ACK||ACK|"});
        }
        size_t from = 0;
        for (const std::string& step : steps) {
            const size_t found = flow.find(step, from);
            EXPECT_NE(found, std::string::npos) << c.command << ": " << step << " in order in\n" << flow;
            if (found != std::string::npos) from = found;
        }
    }
}

// A placed call that rings is cancelled by command: CANCEL, the callee's 487, our ACK.
TEST_F(sipStacks, aRingingCallIsCancelledByCommand) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int calleeStatus = -1;
    std::thread callee([&] {
        calleeStatus = shell("timeout 40 sipp -sf " + std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipRingingUas.xml -i " +
                             kernelAddress + " -p 5080 -m 1 -timeout 30 -timeout_error -nostdin >" + folder +
                             "uas.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string called = session->ok(std::string("query s1 \"Invite\" \"sip:service@") + kernelAddress + ":5080\"");
    ASSERT_EQ(called.substr(0, 7), "called ") << called;
    const std::string h = called.substr(7, 8);
    EXPECT_FALSE(session->waitEvent("ringtone " + h + " ()").empty()) << readFile(folder + "uas.out");
    EXPECT_EQ(session->ok("query s1 \"Cancel\" \"" + h + "\""), "terminating " + h);
    callee.join();
    EXPECT_EQ(calleeStatus, 0) << readFile(folder + "uas.out");

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string flow = commandOutput("tshark -n -r " + captureFile + " -Y 'sip' -T fields -E separator='|' "
                                           "-e ip.src -e sip.Method -e sip.Status-Code -e sip.CSeq.method");
    const std::string us = stackAddress, them = kernelAddress;
    size_t at = 0;
    for (const std::string& step : {us + "|INVITE||INVITE", them + "||180|INVITE", us + "|CANCEL||CANCEL",
                                    them + "||200|CANCEL", them + "||487|INVITE", us + "|ACK||ACK"}) {
        const size_t found = flow.find(step + "\n", at);
        EXPECT_NE(found, std::string::npos) << step << " in order in\n" << flow;
        if (found != std::string::npos) at = found;
    }
}

// Message mode by key and command: the placed call's INVITE is held until sent, and what goes on
// the wire is exactly what Get_Msg showed; the callee's answer is held until it is passed.
TEST_F(sipStacks, messageModeHoldsAPlacedCallsMessagesUntilSentOrPassed) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Message_Mode\" \"1\"");
    ASSERT_NO_FATAL_FAILURE(startCapture());
    child uas("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) + " -p 5080 -m 1 -nostdin >" + folder +
              "uas.out 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string target = std::string("sip:service@") + kernelAddress + ":5080";
    const std::string held = session->ok("query s1 \"Invite\" \"" + target + "\"");
    ASSERT_EQ(held.substr(0, 9), "msg-mode ") << held;
    const std::string g = held.substr(9, 8), m = held.substr(held.size() - 8);
    EXPECT_EQ(held, "msg-mode " + g + " (" + target + ") " + m);
    const std::string hex = session->ok("query s1 \"Get_Msg " + m + "\"");
    ASSERT_FALSE(hex.empty());
    session->collect(1000);
    EXPECT_EQ(readFile(folder + "uas.out").find("INVITE sip:"), std::string::npos) << "held, not sent";
    EXPECT_NE(session->ok("query s1 \"Send_Message " + m + "\"").find(m), std::string::npos);
    // The callee's answer is held: nothing rings until it is passed.
    const std::string answer = session->waitEvent("sip_message ");
    ASSERT_FALSE(answer.empty()) << readFile(folder + "uas.out");
    const std::string r = answer.substr(answer.find("sip_message ") + 12, 8);
    EXPECT_EQ(session->countEvents("ringtone "), 0u);
    EXPECT_EQ(session->ok("query s1 \"Msg_Response_Code " + r + "\""), "180");
    session->ok("query s1 \"Pass_Message " + r + "\"");
    std::string upper = g;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    EXPECT_FALSE(session->waitEvent("ringtone " + upper + " ()").empty());

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    std::string wire = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method==INVITE && ip.src==" +
                                     stackAddress + "' -T fields -e udp.payload");
    wire = wire.substr(0, wire.find('\n'));
    std::erase(wire, ':');
    std::string shown = hex;
    std::transform(shown.begin(), shown.end(), shown.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(wire, shown);
}

// The listing read through the agent and sent back line by line changes nothing.
TEST_F(sipStacks, theAgentsListingOfASipLayerReadsBackUnchanged) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Authorization_Username\" \"alice\"");
    session->ok("set s1 \"Authorization_Password\" \"s3cret\"");
    session->ok("set s1 \"Registration_Expires\" \"600\"");
    const std::string before = session->ok("get s1");
    EXPECT_NE(before.find("set s1 Authorization_Password \"s3cret\"\n"), std::string::npos) << before;
    EXPECT_NE(before.find("set s1 Password \"s3cret\"\n"), std::string::npos) << before;
    EXPECT_NE(before.find("set s1 Registration_Expires 600\n"), std::string::npos) << before;
    std::istringstream in(before);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 7, "set s1 ") != 0 || line.find("Diversion_Header") != std::string::npos)
            continue;
        const size_t blank = line.find(' ', 7);
        const std::string key = line.substr(7, blank - 7);
        std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (value.empty() || value.front() != '"')
            value = "\"" + value + "\"";
        std::string reply;
        session->command("set s1 \"" + key + "\" " + value, reply);
    }
    EXPECT_EQ(session->ok("get s1"), before);
}

// An offer of Opus with FEC and DTX and of octet-aligned AMR limited to mode 7, answered by the
// layer by itself: the 200's fmtp lines follow each codec's rules for the offer.
TEST_F(sipStacks, anAnsweredCallsFmtpFollowsTheOfferForOpusAndAmr) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec opus 111");
    session->ok("new r1 codec amr 97");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    EXPECT_EQ(shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sf " + std::string(VQ_SOURCE_DIR) +
                    "/tests/sip/data/sipOpusAmrOfferUac.xml -s service -i " + kernelAddress +
                    " -p 5070 -m 1 -timeout 20 -timeout_error -nostdin >" + folder + "uac.out 2>&1"),
              0)
        << readFile(folder + "uac.out");
    EXPECT_FALSE(session->waitEvent("call_terminated ").empty());
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string answer =
        commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200 && sdp && ip.src==" + stackAddress +
                      "' -T fields -E separator='|' -E aggregator='|' -e sdp.media -e sdp.media_attr");
    const std::string first = answer.substr(0, answer.find('\n'));
    EXPECT_NE(first.find("audio 40000 RTP/AVP 111 97"), std::string::npos) << answer;
    // The offer's Opus (RFC 7587's opus/48000/2) is taken and answered under that name.
    std::string lowered = first;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lowered.find("rtpmap:111 opus/48000/2|"), std::string::npos) << answer;
    EXPECT_NE(first.find("|fmtp:111 maxplaybackrate=8000; stereo=0; usedtx=1"), std::string::npos) << answer;
    EXPECT_NE(first.find("|fmtp:97 octet-align=1; robust-sorting=0; mode-set=7"), std::string::npos) << answer;
}

// A call from sipp's UAC with its media on 6000: the rtp layer's leg is added for it, the
// generator's tone leaves as one PCMU stream of 20 ms packets that sox decodes to the tone, and
// sipp's BYE removes the leg and ends the stream.
TEST_F(sipStacks, aSippCallCarriesTheGeneratorsToneUntilItsBye) {
    if (shell("command -v sox >/dev/null") != 0) GTEST_SKIP() << "needs sox";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 4000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int status = -1;
    std::thread caller([&] {
        status = shell("timeout 60 sipp " + std::string(stackAddress) + ":5060 -sn uac -s service -i " + kernelAddress +
                       " -p 5070 -mp 6000 -d 10000 -m 1 -timeout 40 -timeout_error -nostdin >" + folder +
                       "uac.out 2>&1");
    });
    const std::string added = session->waitEvent(" added ");
    EXPECT_NE(added.find("(192.0.2.10:4000/192.0.2.1:6000)"), std::string::npos) << added;
    session->ok("query g1 single 1000");
    caller.join();
    EXPECT_EQ(status, 0) << readFile(folder + "uac.out");
    const std::string removed = session->waitEvent(" removed ");
    EXPECT_NE(removed.find("(192.0.2.10:4000/192.0.2.1:6000)"), std::string::npos) << removed;
    // A second with the leg gone: nothing more may leave for it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string malformed;
    sentStartLines(malformed);

    // The stream as the capture saw it: arrival, sequence, timestamp, SSRC, payload type, payload.
    struct packet {
        double at;
        unsigned sequence;
        uint32_t timestamp;
        std::string ssrc;
        int pt;
        std::string payload;
    };
    std::vector<packet> packets;
    std::istringstream rows(commandOutput("tshark -n -r " + captureFile + " -d udp.port==6000,rtp -Y 'rtp && ip.src==" +
                                          stackAddress + " && udp.srcport==4000 && udp.dstport==6000' -T fields "
                                          "-E separator=' ' -e frame.time_epoch -e rtp.seq -e rtp.timestamp -e rtp.ssrc "
                                          "-e rtp.p_type -e rtp.payload"));
    for (std::string line; std::getline(rows, line);) {
        std::istringstream in(line);
        packet p{};
        in >> p.at >> p.sequence >> p.timestamp >> p.ssrc >> p.pt >> p.payload;
        if (in) packets.push_back(p);
    }
    // sipp's call lasts 10 s; the tone runs from shortly after the answer.
    ASSERT_GE(packets.size(), 250u);
    const double byeAt = std::stod(commandOutput("tshark -n -r " + captureFile +
                                                 " -Y 'sip.Method==BYE' -T fields -e frame.time_epoch | head -1"));
    std::string ulaw;
    for (size_t i = 0; i < packets.size(); ++i) {
        const packet& p = packets[i];
        EXPECT_EQ(p.pt, 0);
        EXPECT_EQ(p.ssrc, packets[0].ssrc);
        EXPECT_LT(p.at, byeAt + 0.2) << "RTP after the BYE";
        if (i > 0) {
            EXPECT_EQ((p.sequence - packets[i - 1].sequence) & 0xffff, 1u) << i;
            EXPECT_EQ(p.timestamp - packets[i - 1].timestamp, 160u) << i;
        }
        ASSERT_EQ(p.payload.size(), 320u) << i;
        if (i >= 10)
            for (size_t k = 0; k + 1 < p.payload.size(); k += 2)
                ulaw.push_back(char(std::stoi(p.payload.substr(k, 2), nullptr, 16)));
    }
    // 20 ms apart: the capture's own spacing over the whole stream (the sender keeps to the media
    // clock), and for at least half of the packets alone: on a loaded machine a late timer
    // stretches a gap and the sender catches up from its buffer with the next ones, so how many
    // single gaps stretch depends on the load, not on the code.
    const double mean = (packets.back().at - packets.front().at) / double(packets.size() - 1);
    EXPECT_NEAR(mean, 0.020, 0.001);
    size_t within = 0;
    for (size_t i = 1; i < packets.size(); ++i)
        within += std::abs(packets[i].at - packets[i - 1].at - 0.020) <= 0.006;
    EXPECT_GE(within * 2, packets.size() - 1);
    std::ofstream(folder + "tone.ul", std::ios::binary) << ulaw;
    ASSERT_EQ(shell("sox -t ul -r 8000 -c 1 " + folder + "tone.ul -t s16 " + folder + "tone.raw"), 0);
    const std::string pcm = readFile(folder + "tone.raw");
    ASSERT_GE(pcm.size(), 16000u);
    size_t rising = 0;
    int16_t last = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, pcm.data() + i, 2);
        rising += last < 0 && v >= 0;
        last = v;
    }
    EXPECT_NEAR(double(rising) * 8000.0 / double(pcm.size() / 2), 1000.0, 10.0);
}

// What the 200 answers to sipp's offers, and the media it starts: PCMU with the telephone-event
// codec of its clock rate in the layer's order; with "Negotiate_SRTP" the secure profile and the
// offered crypto line the layer can take (its tag and suite, the layer's own key), under whose
// key libsrtp opens the RTP that then leaves; an offer of suites the layer lacks is refused 488.
TEST_F(sipStacks, theAnswersMediaLineFollowsTheLayersCodecsAndItsSrtpKeyOpensTheRtp) {
    struct row {
        const char* name;
        bool srtp;
        const char* offer;
        const char* mediaLine;
        const char* crypto = "|crypto:1 AES_CM_128_HMAC_SHA1_80 inline:";
        int tagLength = 10;
    };
    const row rows[] = {
        {"plain", false,
         "m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15",
         "audio 4000 RTP/AVP 0 101"},
        {"srtp", true,
         "m=audio 6000 RTP/SAVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
         "audio 4000 RTP/SAVP 0 101"},
        {"srtp32", true,
         "m=audio 6000 RTP/SAVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
         "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzWVNfX19zZW1jdGwgKCkgewkyMjA7\n"
         "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^31",
         "audio 4000 RTP/SAVP 0 101", "|crypto:2 AES_CM_128_HMAC_SHA1_32 inline:", 4},
    };
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 4000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    session->ok("new r1 codec telephone-event 101");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    session->ok("query g1 single 1000");
    const std::string scenarioText = readFile(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipMediaOfferUac.xml");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        session->ok(std::string("set r1 \"Negotiate_SRTP\" ") + (r.srtp ? "1" : "0"));
        ASSERT_NO_FATAL_FAILURE(startCapture());
        std::string text = scenarioText;
        text.replace(text.find("@MEDIA@"), 7, r.offer);
        EXPECT_EQ(sipp(std::string("offer-") + r.name, text), 0) << readFile(folder + "offer-" + r.name + ".out");
        EXPECT_FALSE(session->waitEvent("call_terminated ").empty());
        std::string malformed;
        sentStartLines(malformed);
        EXPECT_TRUE(malformed.empty()) << malformed;
        const std::string answer =
            commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200 && sdp && ip.src==" +
                          stackAddress + "' -T fields -E separator='|' -E aggregator='|' -e sdp.media -e sdp.media_attr");
        const std::string first = answer.substr(0, answer.find('\n'));
        EXPECT_EQ(first.find(std::string(r.mediaLine) + "|"), 0u) << answer;
        EXPECT_NE(first.find("|rtpmap:0 PCMU/8000"), std::string::npos) << answer;
        EXPECT_NE(first.find("|rtpmap:101 telephone-event/8000"), std::string::npos) << answer;
        const size_t crypto = first.find(r.crypto);
        EXPECT_EQ(crypto != std::string::npos, r.srtp) << answer;
        EXPECT_EQ(first.find("|crypto:", crypto + 1), std::string::npos) << answer;

        // The RTP that left for sipp's media port during the call.
        std::istringstream rows(commandOutput("tshark -n -r " + captureFile + " -Y 'udp.srcport==4000 && "
                                              "udp.dstport==6000 && ip.src==" + stackAddress +
                                              "' -T fields -e udp.payload"));
        std::vector<std::vector<uint8_t>> packets;
        for (std::string hex; std::getline(rows, hex);) {
            std::vector<uint8_t> bytes;
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                bytes.push_back(uint8_t(std::stoi(hex.substr(k, 2), nullptr, 16)));
            packets.push_back(std::move(bytes));
        }
        ASSERT_GE(packets.size(), 20u);
        if (!r.srtp) {
            EXPECT_EQ(packets[0].size(), 12u + 160u);
            continue;
        }
        ASSERT_NE(crypto, std::string::npos);
        const size_t keyAt = crypto + std::strlen(r.crypto);
        const std::string key = first.substr(keyAt, first.find_first_of("|| \n", keyAt) - keyAt);
        std::vector<uint8_t> keyAndSalt = base64Decode(key);
        ASSERT_EQ(keyAndSalt.size(), 30u) << key;
        const bool initialisedHere = srtp_init() == srtp_err_status_ok;
        srtp_policy_t policy{};
        if (r.tagLength == 4)
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        else
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = ssrc_any_inbound;
        policy.key = keyAndSalt.data();
        srtp_t context = nullptr;
        ASSERT_EQ(srtp_create(&context, &policy), srtp_err_status_ok);
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].size(), 12u + 160u + size_t(r.tagLength)) << i;
            int length = int(packets[i].size());
            EXPECT_EQ(srtp_unprotect(context, packets[i].data(), &length), srtp_err_status_ok) << i;
            EXPECT_EQ(length, 12 + 160) << i;
        }
        srtp_dealloc(context);
        if (initialisedHere) srtp_shutdown();
    }
    const std::string unknownSuites =
        "v=0\no=sipp 1 1 IN IP4 " + std::string(kernelAddress) + "\ns=-\nc=IN IP4 " + kernelAddress +
        "\nt=0 0\nm=audio 6000 RTP/SAVP 0\na=rtpmap:0 PCMU/8000\n"
        "a=crypto:1 AEAD_AES_128_GCM inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzWVNfX19zZW1j";
    EXPECT_EQ(sipp("offer-unknown", scenario("INVITE", "Content-Type: application/sdp\n", unknownSuites, 488)), 0)
        << readFile(folder + "offer-unknown.out");
}

// A recorded file with two RTP streams, replayed by a pcap layer above the call's rtp layer when
// the call's media starts, once: only the chosen stream's packets leave, to sipp's media port.
TEST_F(sipStacks, thePcapLayerReplaysOnlyTheChosenStreamIntoTheCall) {
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "needs python3";
    const std::string recorded = privateTempFolder() + "/streams.pcap";
    std::ofstream(folder + "streams.py")
        << "import struct\n"
           "def frame(sport, dport, i, ssrc):\n"
           "    rtp = struct.pack('!BBHII', 0x80, 0, i, i * 160, ssrc) + bytes([0xff]) * 160\n"
           "    udp = struct.pack('!HHHH', sport, dport, 8 + len(rtp), 0) + rtp\n"
           "    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,\n"
           "                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])) + udp\n"
           "    return bytes.fromhex('020000000002020000000001') + b'\\x08\\x00' + ip\n"
           "out = open('" << recorded << "', 'wb')\n"
           "out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))\n"
           "for i in range(30):\n"
           "    for sport, dport, ssrc in ((5000, 7000, 0x1111), (5002, 7002, 0x2222)):\n"
           "        f = frame(sport, dport, i, ssrc)\n"
           "        out.write(struct.pack('<IIII', 1000 + i // 50, (i % 50) * 20000, len(f), len(f)) + f)\n";
    ASSERT_EQ(shell("python3 " + folder + "streams.py"), 0);
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 4000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/p1 r1 pcap \"" + recorded + "\"").empty());
    std::string reply;
    ASSERT_TRUE(session->command("set p1 \"Stream\" \"1-02:00:00:00:00:01-10.0.0.1-5002-02:00:00:00:00:02-10.0.0.2-7002\"",
                                 reply))
        << reply;
    ASSERT_TRUE(session->command("set p1 \"Play_On_Media\" \"1\"", reply)) << reply;
    ASSERT_TRUE(session->command("set p1 \"Counter\" \"1\"", reply)) << reply;
    ASSERT_NO_FATAL_FAILURE(startCapture());
    EXPECT_EQ(shell("timeout 60 sipp " + std::string(stackAddress) + ":5060 -sn uac -s service -i " + kernelAddress +
                    " -p 5070 -mp 6000 -d 3000 -m 1 -timeout 40 -timeout_error -nostdin >" + folder + "uac.out 2>&1"),
              0)
        << readFile(folder + "uac.out");
    std::string malformed;
    sentStartLines(malformed);
    std::istringstream rows(commandOutput("tshark -n -r " + captureFile + " -d udp.port==6000,rtp -Y 'rtp && ip.src==" +
                                          stackAddress + " && udp.srcport==4000 && udp.dstport==6000' -T fields "
                                          "-E separator=' ' -e rtp.ssrc -e rtp.seq"));
    std::vector<std::string> ssrcs;
    std::vector<unsigned> sequences;
    for (std::string line; std::getline(rows, line);) {
        std::istringstream in(line);
        std::string ssrc;
        unsigned sequence = 0;
        if (in >> ssrc >> sequence) {
            ssrcs.push_back(ssrc);
            sequences.push_back(sequence);
        }
    }
    ASSERT_EQ(ssrcs.size(), 30u);
    for (size_t i = 0; i < ssrcs.size(); ++i) {
        EXPECT_EQ(ssrcs[i], "0x00002222") << i;
        EXPECT_EQ(sequences[i], i) << i;
    }
}

// A call the layer answered by itself and then ends by command: its BYE goes to the caller's
// Contact, which sipp's scenario checks before it answers.
TEST_F(sipStacks, anAnsweredCallEndedByCommandSendsItsByeToTheCallersContact) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    int status = -1;
    std::thread caller([&] {
        status = shell("timeout 60 sipp " + std::string(stackAddress) + ":5060 -sf " + std::string(VQ_SOURCE_DIR) +
                       "/tests/sip/data/sipCalledSideEndsUac.xml -s service -i " + kernelAddress +
                       " -p 5070 -m 1 -timeout 40 -timeout_error -nostdin >" + folder + "uac.out 2>&1");
    });
    const std::string established = session->waitEvent("call_established ");
    const size_t at = established.find("call_established ");
    if (at != std::string::npos) {
        const std::string h = established.substr(at + 17, 8);
        EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
    }
    caller.join();
    ASSERT_NE(at, std::string::npos) << readFile(folder + "uac.out");
    EXPECT_EQ(status, 0) << readFile(folder + "uac.out");
    std::string malformed;
    const std::string lines = sentStartLines(malformed);
    EXPECT_NE(lines.find("BYE sip:sipp@192.0.2.1:5070 SIP/2.0"), std::string::npos) << lines;
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

// A hand-made OPTIONS with a long SDP body (as a long offer carries) over UDP: of 1,000 bytes in
// one datagram and of 3,000 bytes, which leaves the kernel in fragments. In message mode the
// layer holds each whole, shows all of it and, once passed, answers it.
TEST_F(sipStacks, aLongOptionsInMessageModeIsHeldWholeAndAnswered) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Message_Mode\" \"1\"");
    sip* s1 = layer("s1");
    ASSERT_NE(s1, nullptr);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct closeAtEnd {
        int fd;
        ~closeAtEnd() { ::close(fd); }
    } closer{fd};
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(5070);
    inet_pton(AF_INET, kernelAddress, &own.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5060);
    inet_pton(AF_INET, stackAddress, &to.sin_addr);

    for (size_t size : {size_t(1000), size_t(3000)}) {
        SCOPED_TRACE(size);
        const std::string callId = "long-options-" + std::to_string(size) + "@192.0.2.1";
        std::string body = "v=0\r\no=peer 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                           "m=audio 40000 RTP/AVP 0\r\n";
        for (int i = 0; body.size() < size - 500; ++i) body += "a=x-filler:" + std::to_string(i) + std::string(60, 'f') + "\r\n";
        body += "a=x-last:the end of the body\r\n";
        std::string message = "OPTIONS sip:ua@192.0.2.10:5060 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bK" + std::to_string(size) + "\r\n"
                              "From: <sip:peer@192.0.2.1:5070>;tag=longoptions\r\n"
                              "To: <sip:ua@192.0.2.10:5060>\r\n"
                              "Call-ID: " + callId + "\r\n"
                              "CSeq: 1 OPTIONS\r\n"
                              "Max-Forwards: 70\r\n"
                              "Content-Type: application/sdp\r\n";
        const std::string end = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const std::string padding = "X-Padding: " + std::string(size - message.size() - end.size() - 13, 'p') + "\r\n";
        message += padding + end;
        ASSERT_EQ(message.size(), size);
        const size_t heldBefore = session->countEvents("sip_message ");
        ASSERT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(message.size()));

        ASSERT_TRUE(eventually([&] {
            session->collect(50);
            return session->countEvents("sip_message ") > heldBefore;
        })) << "the OPTIONS vanished";
        std::string heldEvent;
        for (const std::string& e : session->allEvents())
            if (e.find("sip_message ") != std::string::npos) heldEvent = e;
        const std::string m = heldEvent.substr(heldEvent.find("sip_message ") + 12, 8);
        std::string shown;
        ASSERT_TRUE(hexToBytes(session->ok("query s1 \"Get_Msg " + m + "\"").c_str(), shown));
        EXPECT_EQ(shown.rfind("OPTIONS sip:ua@192.0.2.10:5060 SIP/2.0\r\n", 0), 0u) << shown;
        EXPECT_NE(shown.find(padding), std::string::npos) << shown;
        // The stack reads a received message with its carriage returns taken out: the body's
        // lines come back ended by line feeds alone, every one of them there.
        std::string lines = body;
        std::erase(lines, '\r');
        ASSERT_GE(shown.size(), lines.size());
        EXPECT_EQ(shown.substr(shown.size() - lines.size()), lines) << shown.size() << " bytes shown";

        // Passed, it is answered; the held answer goes once sent.
        const uint32_t outgoingBefore = s1->getLastHeldOutgoing();
        session->ok("query s1 \"Pass_Message " + m + "\"");
        ASSERT_TRUE(eventually([&] { return s1->getLastHeldOutgoing() != outgoingBefore; }));
        ASSERT_TRUE(eventually([&] { return s1->getEndpoint()->SendHeldMessage(s1->getLastHeldOutgoing()); }));
        std::string answer;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             answer.find(callId) == std::string::npos && std::chrono::steady_clock::now() < until;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) answer.assign(buffer, size_t(got));
        }
        EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Call-ID: " + callId + "\r\n"), std::string::npos) << answer;
    }
}

} // namespace
} // namespace vq::test
