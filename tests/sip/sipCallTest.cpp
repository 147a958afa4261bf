// Calls between sipp and a stand-alone user agent endpoint on its own UDP socket: the endpoint
// answers INVITEs with 100, 180 and a 200 whose SDP answers the offer, completes the call with
// sipp's ACK and answers its BYE. Every message is captured and dissected by tshark.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "common/commandTools.h"
#include "framework/frameworkTestUtil.h"
#include "kamailioProxy.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

using namespace vq;
using siptest::capture;
using siptest::freeUdpPort;
using siptest::readFile;
using siptest::sippStatistic;
using siptest::spawn;
using siptest::waitFor;

namespace {

constexpr int MEDIA_PORT = 7078;

// The received-message hooks that the sip layer gives a dialog, as far as these calls need them.
class answeringDialog : public SipConnection {
public:
    answeringDialog(SipEndPoint* ep, const char* callId, SipConnection* neighbour, const std::atomic<bool>& answer)
        : SipConnection(ep, callId, neighbour), autoAnswer(answer)
    {
    }
    void OnReceivedInviteWithMedia(XPTransaction* t, MediaDescription* media) override
    {
        if (!media)
            GenerateInviteNotAcceptable(t);
        else if (IsSessionEstablished())
            GenerateInviteOk(t, true);
        else
            GenerateInviteTrying(t);
    }
    void OnReceivedInvite(XPTransaction* t) override { GenerateInviteOk(t, true); }
    void OnReceivedBye(XPTransaction* t) override { GenerateByeOk(t); }
    void OnReceivedCancel(XPTransaction* t) override { GenerateCancelOk(t); }
    void OnSentInviteRinging(XPTransaction* t) override
    {
        if (autoAnswer)
            SipConnection::OnSentInviteRinging(t);
    }
    const std::atomic<bool>& autoAnswer;
};

class callEndPoint : public SipEndPoint {
public:
    callEndPoint() : SipEndPoint("ua", 0, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetUsername("ua");
        MediaDescription* local =
            new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", MEDIA_PORT, "", nullptr);
        new MediaDescription("telephone-event/8000", "audio", "RTP/AVP", 20, 101, "127.0.0.1", MEDIA_PORT, "0-15",
                             local);
        SetLocalMedia(local);
    }
    ~callEndPoint() override
    {
        if (IsActive())
            Stop();
    }
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new answeringDialog(this, callId, neighbour, autoAnswer);
    }
    std::atomic<bool> autoAnswer{true};
};

class SipCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveTool("sipp") || !test::haveTool("tshark") || !test::haveTool("dumpcap"))
            GTEST_SKIP() << "sipp, tshark or dumpcap is missing (scripts/install-deps.sh installs them)";
        ASSERT_TRUE(ep.Start());
        port = ep.GetLocalPort();
        ASSERT_GT(port, 0);
        ep.SetAdvertisedPort(port);
        if (!cap.start(port))
            GTEST_SKIP() << "no capture on lo (needs root): " << readFile(cap.dir + "/dumpcap.out");
    }

    // sipp with the given arguments against the endpoint; its exit status.
    int runSipp(std::vector<std::string> arguments, int timeoutMs)
    {
        std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(port), "-i", "127.0.0.1", "-p",
                                         std::to_string(freeUdpPort()), "-timeout", "30", "-timeout_error",
                                         "-nostdin", "-trace_stat", "-stf", cap.dir + "/stat.csv"};
        args.insert(args.begin() + 1, arguments.begin(), arguments.end());
        const pid_t sipp = spawn(args, cap.dir + "/sipp.out");
        return sipp > 0 ? waitFor(sipp, timeoutMs) : -1;
    }

    void expectWellFormed()
    {
        const std::string malformed = cap.tshark("-Y '_ws.malformed || _ws.expert.severity >= error'");
        EXPECT_EQ(malformed, "") << malformed;
    }

    // sipp as the called party on a port of its own; its process id.
    pid_t startCalledSipp(std::vector<std::string> arguments)
    {
        sippPort = freeUdpPort();
        std::vector<std::string> args = {"sipp", "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-m", "1",
                                         "-timeout", "30", "-timeout_error", "-nostdin", "-trace_stat", "-stf",
                                         cap.dir + "/stat.csv"};
        args.insert(args.begin() + 1, arguments.begin(), arguments.end());
        const pid_t pid = spawn(args, cap.dir + "/sipp.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return pid;
    }

    // Calls sipp, waits for the call to be established and ends it with BYE; true when it was.
    bool callAndHangUp()
    {
        ep.GenerateInvite(("sip:service@127.0.0.1:" + std::to_string(sippPort)).c_str(), nullptr, nullptr, 0, false,
                          nullptr, 0, nullptr, nullptr);
        for (int i = 0; i < 500; ++i) {
            ep.LockProcessing(-1);
            SipConnection* up = nullptr;
            for (BasicObject* o = ep.GetConnectionList() ? ep.GetConnectionList()->GetFirst() : nullptr; o;
                 o = o->GetNext())
                if (static_cast<SipConnection*>(o)->IsSessionEstablished())
                    up = static_cast<SipConnection*>(o);
            if (up)
                up->GenerateBye();
            ep.UnlockProcessing();
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    callEndPoint ep;
    capture cap;
    int port = 0;
    int sippPort = 0;
};

} // namespace

TEST_F(SipCallTest, SippPlacesThreeCallsThatAreAnsweredAcknowledgedAndEnded)
{
    const int status = runSipp({"-sn", "uac", "-m", "3", "-r", "1"}, 40000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    EXPECT_EQ(sippStatistic(readFile(cap.dir + "/stat.csv"), "SuccessfulCall(C)"), "3");

    // Each INVITE is answered 100, 180 and 200; the 200 answers PCMU with our address and port.
    const std::string answers = cap.tshark("-Y 'sip.Status-Code && sip.CSeq.method == INVITE' -T fields "
                                           "-E separator='|' -e sip.Status-Code");
    EXPECT_EQ(answers, "100\n180\n200\n100\n180\n200\n100\n180\n200\n");
    const std::string sdp = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == INVITE' -T fields "
                                       "-E separator='|' -e sdp.connection_info -e sdp.media");
    EXPECT_EQ(std::count(sdp.begin(), sdp.end(), '\n'), 3) << sdp;
    EXPECT_NE(sdp.find("IN IP4 127.0.0.1|audio 7078 RTP/AVP 0"), std::string::npos) << sdp;
    const std::string byeAnswers = cap.tshark("-Y 'sip.Status-Code && sip.CSeq.method == BYE' -T fields "
                                              "-e sip.Status-Code");
    EXPECT_EQ(byeAnswers, "200\n200\n200\n");
    expectWellFormed();
    // Ended calls leave no dialog behind.
    for (int i = 0; i < 100 && ep.CountConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ep.CountConnections(), 0);
}

// The offer is fine; the line is busy.
TEST_F(SipCallTest, AnInviteWhileACallHoldsTheMediaPortIsAnsweredBusyHere)
{
    // The first call holds for three seconds; the second arrives a tenth of a second later.
    const int status = runSipp({"-sn", "uac", "-m", "2", "-r", "10", "-d", "3000"}, 40000);
    cap.stop();
    EXPECT_NE(status, 0) << "sipp counts the refused call as failed";
    const std::string stats = readFile(cap.dir + "/stat.csv");
    EXPECT_EQ(sippStatistic(stats, "SuccessfulCall(C)"), "1") << stats;
    const std::string refusals = cap.tshark("-Y 'sip.Status-Code >= 400' -T fields -e sip.Status-Line");
    EXPECT_NE(refusals.find("SIP/2.0 486 Busy Here"), std::string::npos) << refusals;
    EXPECT_EQ(refusals.find("488"), std::string::npos) << refusals;
    expectWellFormed();
}

TEST_F(SipCallTest, ACancelledRingingCallGets200And487)
{
    ep.autoAnswer = false;
    const int status = runSipp({"-sf", std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipCallCancel.xml", "-m", "1"},
                               30000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string answers =
        cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code -e sip.CSeq.method");
    EXPECT_NE(answers.find("180|INVITE\n200|CANCEL\n487|INVITE\n"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("200|INVITE"), std::string::npos) << answers;
    expectWellFormed();
    for (int i = 0; i < 100 && ep.CountConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ep.CountConnections(), 0);
}

TEST_F(SipCallTest, WeCallSippAndTheCallIsAnsweredAcknowledgedAndEnded)
{
    const pid_t sipp = startCalledSipp({"-sn", "uas"});
    ASSERT_GT(sipp, 0);
    EXPECT_TRUE(callAndHangUp());
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    EXPECT_EQ(sippStatistic(readFile(cap.dir + "/stat.csv"), "SuccessfulCall(C)"), "1");
    const std::string requests =
        cap.tshark("-Y 'sip.Method' -T fields -E separator='|' -e sip.Method -e sip.CSeq -e sdp.media");
    EXPECT_EQ(requests, "INVITE|1 INVITE|audio 7078 RTP/AVP 0 101\nACK|1 ACK|\nBYE|2 BYE|\n");
    expectWellFormed();
    for (int i = 0; i < 100 && ep.CountConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ep.CountConnections(), 0);
}

// A challenge of each kind (status line, header that carries it, header that answers it).
struct challengeCase {
    const char* status;
    const char* challengeHeader;
    const char* credentialsField;
    // sipp checks the digest of an Authorization header only; for the others the scenario checks
    // that the credentials came in the header that answers the challenge.
    const char* check;
};

// The BYE of a challenged call carries credentials of its own, for BYE and its Request-URI: sipp
// checks them as it checked the INVITE's, and answers 403 to the INVITE's repeated.
TEST_F(SipCallTest, TheByeOfAChallengedCallCarriesCredentialsForTheBye)
{
    std::string scenario = siptest::readData("sipCallAuthUas.xml");
    scenario.replace(scenario.find("CHALLENGE_STATUS"), 16, "401 Unauthorized");
    scenario.replace(scenario.find("CHALLENGE_HEADER"), 16, "WWW-Authenticate");
    const std::string bye = "<recv request=\"BYE\" />";
    scenario.replace(scenario.find(bye), bye.size(),
                     "<recv request=\"BYE\"><action><verifyauth assign_to=\"byevalid\" username=\"alice\" "
                     "password=\"s3cret\" /></action></recv>\n"
                     "<nop hide=\"true\" test=\"byevalid\" next=\"goodbye\" />\n"
                     "<send next=\"done\"><![CDATA[\n\nSIP/2.0 403 Forbidden\n[last_Via:]\n[last_From:]\n[last_To:]\n"
                     "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n<label id=\"goodbye\" />");
    const std::string file = cap.dir + "/uas.xml";
    std::ofstream(file) << scenario;
    ep.SetAuthorizationUsername("alice");
    ep.SetPassword("s3cret");
    const pid_t sipp = startCalledSipp({"-sf", file});
    ASSERT_GT(sipp, 0);
    EXPECT_TRUE(callAndHangUp());
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string answers =
        cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code -e sip.CSeq.method");
    EXPECT_NE(answers.find("200|BYE"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("403|"), std::string::npos) << answers;
    const std::string byes = cap.tshark("-Y 'sip.Method == BYE' -T fields -e sip.Request-Line -e sip.Authorization");
    EXPECT_NE(byes.find("nc=00000002"), std::string::npos) << byes;
    expectWellFormed();
}

// A reliable 180 of a challenged call is acknowledged by a PRACK with credentials of its own, for
// PRACK: sipp checks them and answers 403 to the INVITE's repeated.
TEST_F(SipCallTest, ThePrackOfAChallengedCallCarriesCredentialsForThePrack)
{
    const std::string file = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipCallAuthPrackUas.xml";
    ep.SetAuthorizationUsername("alice");
    ep.SetPassword("s3cret");
    const pid_t sipp = startCalledSipp({"-sf", file});
    ASSERT_GT(sipp, 0);
    EXPECT_TRUE(callAndHangUp());
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string answers =
        cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code -e sip.CSeq.method");
    EXPECT_NE(answers.find("200|PRACK"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("403|"), std::string::npos) << answers;
    expectWellFormed();
}

class SipCallChallengeTest : public SipCallTest, public ::testing::WithParamInterface<challengeCase> {};

TEST_P(SipCallChallengeTest, AChallengedInviteIsAcknowledgedAndRepeatedWithCredentials)
{
    const challengeCase c = GetParam();
    std::string scenario = siptest::readData("sipCallAuthUas.xml");
    scenario.replace(scenario.find("CHALLENGE_STATUS"), 16, c.status);
    scenario.replace(scenario.find("CHALLENGE_HEADER"), 16, c.challengeHeader);
    const std::string verify = "<verifyauth assign_to=\"authvalid\" username=\"alice\" password=\"s3cret\" />";
    if (c.check)
        scenario.replace(scenario.find(verify), verify.size(), c.check);
    const std::string file = cap.dir + "/uas.xml";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(scenario.c_str(), f);
    std::fclose(f);
    ep.SetAuthorizationUsername("alice");
    ep.SetPassword("s3cret");

    const pid_t sipp = startCalledSipp({"-sf", file});
    ASSERT_GT(sipp, 0);
    EXPECT_TRUE(callAndHangUp());
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    EXPECT_EQ(sippStatistic(readFile(cap.dir + "/stat.csv"), "SuccessfulCall(C)"), "1");
    // INVITE, the ACK of the challenge on the INVITE's branch, the INVITE with credentials, the ACK
    // of the 200 on a branch of its own, then BYE.
    const std::string requests = cap.tshark("-Y 'sip.Method' -T fields -E separator='|' -e sip.Method -e sip.CSeq "
                                            "-e sip.Via.branch -e " + std::string(c.credentialsField));
    std::vector<std::vector<std::string>> rows;
    for (size_t pos = 0, e; (e = requests.find('\n', pos)) != std::string::npos; pos = e + 1) {
        std::vector<std::string> row;
        const std::string line = requests.substr(pos, e - pos);
        for (size_t p = 0, q;; p = q + 1) {
            q = line.find('|', p);
            row.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos)
                break;
        }
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 5u) << requests;
    EXPECT_EQ(rows[0][1], "1 INVITE");
    EXPECT_EQ(rows[1][1], "1 ACK");
    EXPECT_EQ(rows[1][2], rows[0][2]) << "the ACK of a challenge repeats the INVITE's branch";
    EXPECT_EQ(rows[2][1], "2 INVITE");
    EXPECT_NE(rows[2][3].find("alice"), std::string::npos) << requests;
    EXPECT_EQ(rows[3][1], "2 ACK");
    EXPECT_NE(rows[3][2], rows[2][2]) << "the ACK of a 200 has a branch of its own";
    EXPECT_EQ(rows[4][1], "3 BYE");
    expectWellFormed();
}

INSTANTIATE_TEST_SUITE_P(Challenges, SipCallChallengeTest,
                         ::testing::Values(challengeCase{"401 Unauthorized", "WWW-Authenticate", "sip.auth.username",
                                                         nullptr},
                                           challengeCase{"407 Proxy Authentication Required", "Proxy-Authenticate",
                                                         "sip.auth.username",
                                                         "<ereg regexp=\"Proxy-Authorization: Digest "
                                                         "username=.alice.\" search_in=\"msg\" check_it=\"true\" "
                                                         "assign_to=\"authvalid\" />"}));

// A second challenge with a stale nonce, to the retry that carried valid credentials, is
// answered once more with the new nonce; the call then goes on as usual.
TEST_F(SipCallTest, AStaleSecondChallengeIsAnsweredWithItsNewNonce)
{
    ep.SetAuthorizationUsername("alice");
    ep.SetPassword("s3cret");
    const pid_t sipp = startCalledSipp({"-sf", std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipCallStaleUas.xml"});
    ASSERT_GT(sipp, 0);
    EXPECT_TRUE(callAndHangUp());
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string invites = cap.tshark("-Y 'sip.Method == INVITE' -T fields -E separator='|' -e sip.CSeq "
                                           "-e sip.auth.nonce");
    EXPECT_EQ(invites, "1 INVITE|\n2 INVITE|\"vq7e1d1beef\"\n3 INVITE|\"vq9b2f1cafe\"\n");
    EXPECT_EQ(cap.tshark("-Y 'sip.Method == BYE' -T fields -e sip.CSeq"), "4 BYE\n");
    expectWellFormed();
}

TEST_F(SipCallTest, A302SendsTheCallToItsContactWithANewCallIdAndCSeqOne)
{
    const pid_t second = startCalledSipp({"-sn", "uas"});
    ASSERT_GT(second, 0);
    const int secondPort = sippPort;
    std::string scenario = siptest::readData("sipCallRedirectUas.xml");
    scenario.replace(scenario.find("REDIRECT_PORT"), 13, std::to_string(secondPort));
    const std::string file = cap.dir + "/redirect.xml";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(scenario.c_str(), f);
    std::fclose(f);
    const pid_t first = spawn({"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(sippPort = freeUdpPort()),
                               "-m", "1", "-timeout", "30", "-nostdin"},
                              cap.dir + "/redirect.out");
    ASSERT_GT(first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(callAndHangUp());
    EXPECT_EQ(waitFor(first, 20000), 0) << readFile(cap.dir + "/redirect.out");
    EXPECT_EQ(waitFor(second, 20000), 0) << readFile(cap.dir + "/sipp.out");
    cap.stop();
    const std::string requests = cap.tshark("-Y 'sip.Method' -T fields -E separator='|' -e sip.Method -e sip.CSeq "
                                            "-e udp.dstport -e sip.Call-ID");
    std::vector<std::string> lines;
    for (size_t pos = 0, e; (e = requests.find('\n', pos)) != std::string::npos; pos = e + 1)
        lines.push_back(requests.substr(pos, e - pos));
    ASSERT_EQ(lines.size(), 5u) << requests;
    const std::string firstPort = std::to_string(sippPort), otherPort = std::to_string(secondPort);
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind('|')), "INVITE|1 INVITE|" + firstPort);
    EXPECT_EQ(lines[1].substr(0, lines[1].rfind('|')), "ACK|1 ACK|" + firstPort);
    EXPECT_EQ(lines[2].substr(0, lines[2].rfind('|')), "INVITE|1 INVITE|" + otherPort);
    EXPECT_NE(lines[2].substr(lines[2].rfind('|')), lines[0].substr(lines[0].rfind('|'))) << "a new Call-ID";
    EXPECT_EQ(lines[4].substr(0, lines[4].rfind('|')), "BYE|2 BYE|" + otherPort);
    expectWellFormed();
}

namespace {

template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

} // namespace

// A busy called party: its 486 is acknowledged on the INVITE's branch and the dialog ends.
TEST_F(SipCallTest, A486IsAcknowledgedAndEndsTheCall)
{
    const pid_t sipp = startCalledSipp({"-sf", std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipRelayBusyUas.xml"});
    ASSERT_GT(sipp, 0);
    ep.GenerateInvite(("sip:service@127.0.0.1:" + std::to_string(sippPort)).c_str(), nullptr, nullptr, 0, false,
                      nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(waitFor(sipp, 20000), 0) << readFile(cap.dir + "/sipp.out");
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 8000)) << ep.CountConnections();
    cap.stop();
    const std::string requests = cap.tshark("-Y 'sip.Method' -T fields -E separator='|' -e sip.CSeq -e sip.Via.branch");
    const size_t cut = requests.find('\n');
    ASSERT_NE(cut, std::string::npos) << requests;
    const std::string invite = requests.substr(0, cut), rest = requests.substr(cut + 1);
    ASSERT_EQ(invite.rfind("1 INVITE|", 0), 0u) << requests;
    EXPECT_EQ(rest, "1 ACK|" + invite.substr(9) + "\n") << requests;
    expectWellFormed();
}

TEST_F(SipCallTest, ARegistrationIsChallengedGrantedRefreshedRetriedAfter423AndWithdrawn)
{
    framework_test::settableClock clock(1'800'000'000);
    const pid_t sipp = startCalledSipp({"-sf", std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sippRegistrarRefresh.xml"});
    ASSERT_GT(sipp, 0);
    ep.SetAuthorizationUsername("alice");
    ep.SetPassword("s3cret");
    const std::string registrar = "127.0.0.1:" + std::to_string(sippPort);
    ep.LockProcessing(-1);
    SipConnection* d = ep.NewConnection("reg-peer@127.0.0.1");
    d->SetFrom("<sip:alice@vq.test>;tag=regpeer");
    d->SetTo("<sip:alice@vq.test>");
    d->SetContact(("<sip:alice@127.0.0.1:" + std::to_string(port) + ";rinstance=5e1f00aa>").c_str());
    d->SetRemoteTarget(("sip:" + registrar).c_str());
    d->SetRemoteAddress("127.0.0.1", sippPort);
    d->SetRegistrationDialog(true);
    d->SetRegistrationRefresh(true);
    ep.SetRegistrationConnection(d);
    d->GenerateRegister(true);
    ep.UnlockProcessing();

    auto state = [&](int interval) {
        ep.LockProcessing(-1);
        const bool ok = ep.IsRegistered() && d->GetRegistrationInterval() == interval;
        ep.UnlockProcessing();
        return ok;
    };
    // The challenge is answered a second later; the 200 grants 600 s: the refresh is due at 300 s.
    ASSERT_TRUE(waitUntil([&] { return state(600); }, 10000)) << readFile(cap.dir + "/sipp.out");
    ep.LockProcessing(-1);
    EXPECT_EQ(d->GetNextRegistrationRefresh(), 1'800'000'000 + 300);
    ep.UnlockProcessing();
    // Past it the refresh goes out; its 423 is retried with Min-Expires and granted.
    clock.advance(301);
    EXPECT_TRUE(waitUntil([&] { return state(1800); }, 10000)) << readFile(cap.dir + "/sipp.out");
    EXPECT_EQ(ep.GetRegistrationExpires(), 1800);
    // The unregistration ends the dialog once its 200 came.
    ep.LockProcessing(-1);
    d->SetRegistrationInterval(0);
    d->GenerateRegister(true);
    ep.UnlockProcessing();
    const int status = waitFor(sipp, 15000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string registers = cap.tshark("-Y 'sip.Method == REGISTER' -T fields -E separator='|' -e sip.CSeq "
                                             "-e sip.Expires -e sip.auth.username");
    EXPECT_EQ(registers, "1 REGISTER|3600|\n2 REGISTER|3600|\"alice\"\n3 REGISTER|3600|\"alice\"\n"
                         "4 REGISTER|1800|\"alice\"\n5 REGISTER|0|\"alice\"\n");
    // Every REGISTER, the unregistration too, names the binding by the same Contact.
    const std::string contacts = cap.tshark("-Y 'sip.Method == REGISTER' -T fields -e sip.Contact");
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += "<sip:alice@127.0.0.1:" + std::to_string(port) + ";rinstance=5e1f00aa>\n";
    EXPECT_EQ(contacts, five);
    expectWellFormed();
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 8000));
}

TEST_F(SipCallTest, ReInvitesRefreshOrMoveTheSessionAndOursIsAnsweredAndAcknowledged)
{
    const std::string scenario = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipReInviteUac.xml";
    std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", scenario, "-m", "1", "-i",
                                     "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-timeout", "30",
                                     "-timeout_error", "-nostdin"};
    const pid_t sipp = spawn(args, cap.dir + "/sipp.out");
    ASSERT_GT(sipp, 0);
    // Once the call moved to port 6002, we re-INVITE with a new version of our offer.
    SipConnection* call = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            ep.LockProcessing(-1);
            SipConnection* head = ep.GetConnectionList();
            for (BasicObject* o = head ? head->GetFirst() : nullptr; o; o = o->GetNext()) {
                auto* d = static_cast<SipConnection*>(o);
                if (d->IsSessionEstablished() && d->GetRemoteMedia() && d->GetRemoteMedia()->GetPort() == 6002)
                    call = d;
            }
            if (call)
                call->GenerateReInvite(false, true);
            ep.UnlockProcessing();
            return call != nullptr;
        },
        15000))
        << readFile(cap.dir + "/sipp.out");
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    // Our answers' versions: the refresh repeats the first, the new port gets the next; our own
    // re-INVITE offers the one after.
    const std::string ours = cap.tshark("-Y 'udp.srcport == " + std::to_string(port) +
                                        " && sdp' -T fields -E separator='|' -e sip.CSeq -e sdp.owner.version "
                                        "-e sdp.media");
    std::vector<std::string> lines;
    for (size_t pos = 0, e; (e = ours.find('\n', pos)) != std::string::npos; pos = e + 1)
        lines.push_back(ours.substr(pos, e - pos));
    ASSERT_EQ(lines.size(), 4u) << ours;
    auto field = [](const std::string& line, int n) {
        size_t at = 0;
        for (int i = 0; i < n; ++i)
            at = line.find('|', at) + 1;
        return line.substr(at, line.find('|', at) - at);
    };
    const long first = std::stol(field(lines[0], 1));
    EXPECT_EQ(field(lines[0], 0), "1 INVITE");
    EXPECT_EQ(field(lines[1], 0), "2 INVITE");
    EXPECT_EQ(std::stol(field(lines[1], 1)), first) << "a refresh keeps the version";
    EXPECT_EQ(field(lines[2], 0), "3 INVITE");
    EXPECT_EQ(std::stol(field(lines[2], 1)), first + 1);
    EXPECT_EQ(field(lines[3], 0), "1 INVITE") << "our first request of the call counts from 1";
    EXPECT_EQ(std::stol(field(lines[3], 1)), first + 2);
    for (const std::string& line : lines)
        EXPECT_NE(field(line, 2).find("audio 7078 RTP/AVP 0"), std::string::npos) << line;
    const std::string acks = cap.tshark("-Y 'sip.Method == ACK && udp.srcport == " + std::to_string(port) +
                                        "' -T fields -e sip.CSeq");
    EXPECT_EQ(acks, "1 ACK\n");
    expectWellFormed();
}

// iLBC, which we only decode, is answered behind PCMU; our re-INVITE of the call then offers it
// no more (a first offer would not: PCMU sends), sendrecv as before.
TEST_F(SipCallTest, OurReInviteLeavesOutTheDecodeOnlyCodecTheAnswerTook)
{
    MediaDescription* local =
        new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", MEDIA_PORT, "", nullptr);
    local = new MediaDescription("iLBC/8000", "audio", "RTP/AVP", 20, 97, "127.0.0.1", MEDIA_PORT, "", local);
    local->SetDecodeOnly(true);
    ep.LockProcessing(-1);
    ep.SetLocalMedia(local->First());
    ep.UnlockProcessing();
    const std::string scenario = std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipDecodeOnlyReOfferUac.xml";
    std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", scenario, "-m", "1", "-i",
                                     "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-timeout", "30",
                                     "-timeout_error", "-nostdin"};
    const pid_t sipp = spawn(args, cap.dir + "/sipp.out");
    ASSERT_GT(sipp, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            ep.LockProcessing(-1);
            SipConnection* call = nullptr;
            SipConnection* head = ep.GetConnectionList();
            for (BasicObject* o = head ? head->GetFirst() : nullptr; o; o = o->GetNext())
                if (static_cast<SipConnection*>(o)->IsSessionEstablished())
                    call = static_cast<SipConnection*>(o);
            if (call)
                call->GenerateReInvite(false, true);
            ep.UnlockProcessing();
            return call != nullptr;
        },
        15000))
        << readFile(cap.dir + "/sipp.out");
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string ours = cap.tshark("-Y 'udp.srcport == " + std::to_string(port) +
                                        " && sdp' -T fields -E separator='|' -E aggregator='|' -e sip.CSeq "
                                        "-e sdp.media -e sdp.media_attr");
    std::vector<std::string> lines;
    for (size_t pos = 0, e; (e = ours.find('\n', pos)) != std::string::npos; pos = e + 1)
        lines.push_back(ours.substr(pos, e - pos));
    ASSERT_EQ(lines.size(), 2u) << ours;
    EXPECT_EQ(lines[0].rfind("1 INVITE|audio 7078 RTP/AVP 0 97|rtpmap:0 pcmu/8000|", 0), 0u) << ours;
    EXPECT_NE(lines[0].find("|rtpmap:97 iLBC/8000"), std::string::npos) << ours;
    EXPECT_EQ(lines[1].rfind("1 INVITE|audio 7078 RTP/AVP 0|rtpmap:0 pcmu/8000|", 0), 0u) << ours;
    EXPECT_EQ(lines[1].find("iLBC"), std::string::npos) << ours;
    EXPECT_NE(lines[1].find("|sendrecv"), std::string::npos) << ours;
    expectWellFormed();
}

TEST_F(SipCallTest, AReferIsAcceptedAndItsNotifyAnswered)
{
    const pid_t sipp = startCalledSipp({"-sf", std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipReferUas.xml"});
    ASSERT_GT(sipp, 0);
    ep.LockProcessing(-1);
    ep.GenerateInvite(("sip:target@127.0.0.1:" + std::to_string(sippPort)).c_str(), nullptr, nullptr, 0, false,
                      nullptr, 3, "sip:ua@127.0.0.1", "sip:carol@127.0.0.1?Subject=hello world");
    ep.UnlockProcessing();
    const int status = waitFor(sipp, 20000);
    cap.stop();
    EXPECT_EQ(status, 0) << readFile(cap.dir + "/sipp.out");
    const std::string refer = cap.tshark("-Y 'sip.Method == REFER' -T fields -E separator='|' -e sip.Refer-To "
                                         "-e sip.Referred-by");
    EXPECT_EQ(refer, "<sip:carol@127.0.0.1?Subject=hello%20world>|<sip:ua@127.0.0.1>\n");
    const std::string answers =
        cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code -e sip.CSeq.method");
    EXPECT_EQ(answers, "202|REFER\n200|NOTIFY\n");
    expectWellFormed();
}

// ---- through a proxy

// Through kamailio: our REGISTER is challenged and accepted; a call to a user that sipp registered
// reaches sipp's answering side through the proxy, and our ACK and BYE go to the remote target
// from sipp's Contact with a Route header of the Record-Route set.
TEST_F(SipCallTest, ThroughKamailioWeRegisterAndCallAUserWhoseAckAndByeFollowTheRouteSet)
{
    if (!test::haveTool("kamailio"))
        GTEST_SKIP() << "kamailio is missing (scripts/install-deps.sh installs it)";
    kamailiotest::kamailioProxy proxy;
    ASSERT_TRUE(proxy.start(cap.dir)) << readFile(proxy.log);
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port);

    // sipp registers "service" with its own credentials, then answers calls on the same port (with
    // a scenario that echoes the Record-Route set, which sipp's built-in one leaves out).
    const int calledPort = freeUdpPort();
    std::string reg = siptest::readData("sipRegisterAuth.xml");
    reg.replace(reg.find("\"FINAL\""), 7, "\"200\"");
    std::ofstream(cap.dir + "/register.xml") << reg;
    std::ofstream(cap.dir + "/users.csv") << "SEQUENTIAL\nservice;\n";
    const pid_t registering =
        spawn({"sipp", at, "-sf", cap.dir + "/register.xml", "-inf", cap.dir + "/users.csv", "-au", "service", "-ap",
               "pw5", "-i", "127.0.0.1", "-p", std::to_string(calledPort), "-m", "1", "-timeout", "15",
               "-timeout_error", "-nostdin"},
              cap.dir + "/register.out");
    ASSERT_EQ(waitFor(registering, 20000), 0) << readFile(cap.dir + "/register.out") << readFile(proxy.log);
    const pid_t called = spawn({"sipp", "-sf", std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipUasRecordRoute.xml",
                                "-i", "127.0.0.1", "-p", std::to_string(calledPort), "-m", "1",
                                "-timeout", "30", "-timeout_error", "-nostdin"},
                               cap.dir + "/sipp.out");
    ASSERT_GT(called, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ep.SetUsername("alice");
    ep.SetAuthorizationUsername("alice");
    ep.SetPassword("s3cret");
    ASSERT_NE(ep.GenerateRegister(("sip:" + at).c_str(), nullptr, nullptr, false, 10), nullptr);
    ASSERT_TRUE(waitUntil([&] { return ep.IsRegistered(); }, 10000)) << readFile(proxy.log);

    sippPort = proxy.port;   // the call goes to service@ the proxy
    EXPECT_TRUE(callAndHangUp());
    EXPECT_EQ(waitFor(called, 20000), 0) << readFile(cap.dir + "/sipp.out");
    cap.stop();

    const std::string registers = cap.tshark("-Y 'sip.CSeq.method == REGISTER && sip.Status-Code' -T fields "
                                             "-e sip.Status-Code");
    EXPECT_EQ(registers, "401\n200\n");
    const std::string rows = cap.tshark("-Y 'sip.Method' -T fields -E separator='|' -e sip.Method -e sip.r-uri "
                                        "-e sip.Route -e udp.dstport");
    std::istringstream in(rows);
    int routed = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ACK|", 0) != 0 && line.rfind("BYE|", 0) != 0)
            continue;
        ++routed;
        // The remote target is sipp's Contact; the route names the proxy with lr; it goes to the proxy.
        EXPECT_NE(line.find("|sip:127.0.0.1:" + std::to_string(calledPort)), std::string::npos) << line;
        EXPECT_NE(line.find("|<sip:" + at + ";lr"), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.rfind('|') + 1), std::to_string(proxy.port)) << line;
    }
    EXPECT_EQ(routed, 2) << rows;
    expectWellFormed();
}

// Runs only as the child process of the test below: starts kamailio, names its process group on
// standard output and waits to be killed.
TEST(kamailioProxyChild, startsAndWaitsToBeKilled)
{
    const char* dir = getenv("VQ_KAMAILIO_CHILD_DIR");
    if (!dir)
        GTEST_SKIP() << "runs only as the child of kamailioProxyTest.aKilledTestProcessLeavesNoKamailioRunning";
    kamailiotest::kamailioProxy proxy;
    if (!proxy.start(dir))
        _exit(3);
    std::printf("\nkamailio group %d\n", int(proxy.pid));
    std::fflush(stdout);
    for (;;)
        pause();
}

// A test process killed while its kamailio runs (no destructor runs) takes the proxy's whole
// process group with it.
TEST(kamailioProxyTest, aKilledTestProcessLeavesNoKamailioRunning)
{
    if (!test::haveTool("kamailio"))
        GTEST_SKIP() << "kamailio is missing (scripts/install-deps.sh installs it)";
    char folder[] = "/tmp/vq-kamailio-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        setenv("VQ_KAMAILIO_CHILD_DIR", folder, 1);
        execl("/proc/self/exe", "test_sip", "--gtest_filter=kamailioProxyChild.startsAndWaitsToBeKilled",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The child's standard output up to the line naming the group (or its end).
    std::string text;
    pid_t group = -1;
    for (char buffer[256];;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
        const size_t at = text.find("\nkamailio group ");
        if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos) {
            group = pid_t(std::atoi(text.c_str() + at + 16));
            break;
        }
    }
    close(out[0]);
    ASSERT_GT(group, 0) << text;
    // Every kamailio process of the group, before the child goes.
    std::vector<int> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(kamailio)") == std::string::npos)
            continue;
        int pgrp = 0, parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group)
            if (const int fd = int(syscall(SYS_pidfd_open, std::atoi(name.c_str()), 0)); fd >= 0)
                members.push_back(fd);
    }
    EXPECT_GE(members.size(), 2u) << "the main process and its workers";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Each process of the group ends; the bound only keeps a failing run from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t ended = 0;
    for (const int fd : members) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        ended += poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) == 1;
        close(fd);
    }
    EXPECT_EQ(ended, members.size()) << "kamailio processes outlived the killed test process";
    kill(-group, SIGKILL);
    std::filesystem::remove_all(folder);
}

// ---- a real user agent

namespace {

// A headless baresip on loopback: a sine source, a file sink, calls answered at once; it quits
// (ending its calls with BYE) after the given seconds.
pid_t startBaresip(const std::string& dir, int sipPort, int seconds, const std::string& dial, int controlPort = 0,
                   bool video = false)
{
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/config") << "sip_listen 127.0.0.1:" << sipPort
                                   << "\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                                      "module aufile.so\nmodule menu.so\nmodule_app account.so\n"
                                      "audio_player aufile," << dir << "/heard.wav\naudio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n"
                                   << "audio_alert aufile," << dir << "/alert.wav\n";
    if (controlPort)
        std::ofstream(dir + "/config", std::ios::app) << "module ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" << controlPort
                                                      << "\n";
    if (video)
        std::ofstream(dir + "/config", std::ios::app) << "module vp8.so\nmodule fakevideo.so\nvideo_source fakevideo,nil\n"
                                                         "video_display fakevideo,nil\n";
    std::ofstream(dir + "/accounts") << "<sip:bb@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU"
                                     << (video ? ";video_codecs=VP8" : "") << "\n";
    std::vector<std::string> args = {"baresip", "-f", dir, "-n", "127.0.0.1", "-4", "-t", std::to_string(seconds)};
    if (!dial.empty()) {
        args.push_back("-e");
        args.push_back("/dial " + dial);
    }
    return spawn(args, dir + "/baresip.out");
}

} // namespace

class SipBaresipTest : public SipCallTest {
protected:
    void SetUp() override
    {
        if (!test::haveTool("baresip"))
            GTEST_SKIP() << "baresip is missing";
        SipCallTest::SetUp();
    }
    SipConnection* established()
    {
        SipConnection* up = nullptr;
        SipConnection* head = ep.GetConnectionList();
        for (BasicObject* o = head ? head->GetFirst() : nullptr; o; o = o->GetNext())
            if (static_cast<SipConnection*>(o)->IsSessionEstablished())
                up = static_cast<SipConnection*>(o);
        return up;
    }
    std::string flow()
    {
        return cap.tshark("-Y sip -T fields -E separator='|' -e udp.srcport -e sip.Method -e sip.Status-Code "
                          "-e sip.CSeq.method");
    }
};

TEST_F(SipBaresipTest, BaresipCallsUsAndWeEndTheCall)
{
    const int baresipPort = siptest::freeSipPort();
    const pid_t baresip = startBaresip(cap.dir + "/baresip", baresipPort, 10,
                                       "sip:ua@127.0.0.1:" + std::to_string(port));
    ASSERT_GT(baresip, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            ep.LockProcessing(-1);
            SipConnection* up = established();
            if (up)
                up->GenerateBye();
            ep.UnlockProcessing();
            return up != nullptr;
        },
        15000))
        << readFile(cap.dir + "/baresip/baresip.out");
    // The removal pass runs when the endpoint's thread wakes: within about five idle seconds.
    const bool ended = waitUntil([&] { return ep.CountConnections() == 0; }, 8000);
    waitFor(baresip, 15000);
    cap.stop();
    const std::string us = std::to_string(port), them = std::to_string(baresipPort);
    const std::string f = flow();
    EXPECT_TRUE(ended) << f;
    for (const std::string& step : {them + "|INVITE||INVITE\n", us + "||100|INVITE\n", us + "||180|INVITE\n",
                                    us + "||200|INVITE\n", them + "|ACK||ACK\n", us + "|BYE||BYE\n",
                                    them + "||200|BYE\n"})
        EXPECT_NE(f.find(step), std::string::npos) << step << " in\n" << f;
    expectWellFormed();
}

// baresip offers audio and video to our audio-only endpoint: the answer has a line for each,
// in the offer's order, the video refused with port 0, and the call carries its audio.
TEST_F(SipBaresipTest, BaresipsVideoLineIsAnsweredWithPortZeroBesideTheAudio)
{
    const int baresipPort = siptest::freeSipPort();
    const pid_t baresip = startBaresip(cap.dir + "/baresip", baresipPort, 8, "sip:ua@127.0.0.1:" + std::to_string(port),
                                       0, true);
    ASSERT_GT(baresip, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            ep.LockProcessing(-1);
            const bool up = established() != nullptr;
            ep.UnlockProcessing();
            return up;
        },
        15000))
        << readFile(cap.dir + "/baresip/baresip.out");
    ep.LockProcessing(-1);
    if (SipConnection* call = established())
        call->GenerateBye();
    ep.UnlockProcessing();
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 8000));
    kill(baresip, SIGTERM);
    waitFor(baresip, 10000);
    cap.stop();
    const std::string them = std::to_string(baresipPort), us = std::to_string(port);
    const std::string offer = cap.tshark("-Y 'sip.Method == INVITE && udp.srcport == " + them +
                                         "' -T fields -E separator=/ -e sdp.media");
    ASSERT_NE(offer.find("video"), std::string::npos) << "baresip offered no video:\n"
                                                       << offer << readFile(cap.dir + "/baresip/baresip.out");
    const std::string answer = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == INVITE && udp.srcport == " +
                                          us + "' -T fields -E separator=/ -e sdp.media");
    const size_t audio = answer.find("audio "), video = answer.find("video 0 ");
    EXPECT_NE(audio, std::string::npos) << answer;
    EXPECT_NE(video, std::string::npos) << answer;
    EXPECT_EQ(offer.find("audio") < offer.find("video"), audio < video) << offer << "\n" << answer;
    EXPECT_EQ(answer.find("audio 0 "), std::string::npos) << "the audio is taken: " << answer;
    expectWellFormed();
}

TEST_F(SipBaresipTest, WeCallBaresipAndItEndsTheCall)
{
    const int baresipPort = siptest::freeSipPort();
    const pid_t baresip = startBaresip(cap.dir + "/baresip", baresipPort, 4, "");
    ASSERT_GT(baresip, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ep.GenerateInvite(("sip:bb@127.0.0.1:" + std::to_string(baresipPort)).c_str(), nullptr, nullptr, 0, false,
                      nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(waitUntil(
        [&] {
            ep.LockProcessing(-1);
            const bool up = established() != nullptr;
            ep.UnlockProcessing();
            return up;
        },
        10000))
        << readFile(cap.dir + "/baresip/baresip.out");
    // baresip quits: its BYE ends the call here.
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 15000));
    waitFor(baresip, 10000);
    cap.stop();
    const std::string us = std::to_string(port), them = std::to_string(baresipPort);
    const std::string f = flow();
    for (const std::string& step : {us + "|INVITE||INVITE\n", them + "||200|INVITE\n", us + "|ACK||ACK\n",
                                    them + "|BYE||BYE\n", us + "||200|BYE\n"})
        EXPECT_NE(f.find(step), std::string::npos) << step << " in\n" << f;
    expectWellFormed();
}

namespace {

// One command to baresip's control socket, as a netstring of JSON; true once it was written.
bool baresipCommand(int controlPort, const std::string& command)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(controlPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // baresip may still be opening its control socket on a loaded machine: try for a few seconds.
    int fd = -1;
    bool ok = false;
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
        if (fd >= 0)
            ::close(fd);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!ok)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string json = "{\"command\":\"" + command + "\",\"params\":\"\",\"token\":\"t\"}";
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    ok = ok && ::send(fd, netstring.data(), netstring.size(), MSG_NOSIGNAL) == ssize_t(netstring.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
    return ok;
}

} // namespace

TEST_F(SipBaresipTest, BaresipHoldsAndResumesTheCallAndItStaysUp)
{
    // The control port is a TCP listener: outside the ephemeral range, where other tests' connections
    // cannot be holding it.
    const int baresipPort = siptest::freeSipPort();
    int controlPort = siptest::freeSipPort();
    while (controlPort == baresipPort)
        controlPort = siptest::freeSipPort();
    const pid_t baresip = startBaresip(cap.dir + "/baresip", baresipPort, 30, "", controlPort);
    ASSERT_GT(baresip, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ep.GenerateInvite(("sip:bb@127.0.0.1:" + std::to_string(baresipPort)).c_str(), nullptr, nullptr, 0, false,
                      nullptr, 0, nullptr, nullptr);
    auto up = [&] {
        ep.LockProcessing(-1);
        const bool ok = established() != nullptr;
        ep.UnlockProcessing();
        return ok;
    };
    ASSERT_TRUE(waitUntil(up, 10000)) << readFile(cap.dir + "/baresip/baresip.out");
    const std::string them = std::to_string(baresipPort), us = std::to_string(port);
    // How many re-INVITEs of baresip we have answered 200 so far, read from the running capture
    // (a loaded machine may take a while over each step).
    auto answered = [&] {
        const std::string ok = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == INVITE && udp.srcport == " +
                                          us + "' -T fields -e sip.CSeq");
        return int(std::count(ok.begin(), ok.end(), '\n'));
    };
    auto pollUntil = [](const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return true;
    };
    ASSERT_TRUE(baresipCommand(controlPort, "hold")) << readFile(cap.dir + "/baresip/baresip.out");
    EXPECT_TRUE(pollUntil([&] { return answered() >= 1; }, 15000)) << "no hold re-INVITE answered";
    EXPECT_TRUE(baresipCommand(controlPort, "resume"));
    EXPECT_TRUE(pollUntil([&] { return answered() >= 2; }, 15000)) << "no resume re-INVITE answered";
    EXPECT_TRUE(up()) << "the call stays up";
    ep.LockProcessing(-1);
    if (SipConnection* call = established())
        call->GenerateBye();
    ep.UnlockProcessing();
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 8000));
    kill(baresip, SIGTERM);
    waitFor(baresip, 10000);
    cap.stop();
    const std::string reinvites = cap.tshark("-Y 'sip.Method == INVITE && udp.srcport == " + them +
                                             "' -T fields -E separator='|' -e sip.CSeq -e sdp.media_attr");
    EXPECT_NE(reinvites.find("sendonly"), std::string::npos) << reinvites;
    const std::string ours = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == INVITE && udp.srcport == " +
                                        us + "' -T fields -E separator='|' -e sip.CSeq -e sdp.media");
    std::vector<std::string> lines;
    for (size_t pos = 0, e; (e = ours.find('\n', pos)) != std::string::npos; pos = e + 1)
        lines.push_back(ours.substr(pos, e - pos));
    ASSERT_EQ(lines.size(), 2u) << "the hold and the resume are answered 200:\n" << ours << "\n" << reinvites;
    for (const std::string& line : lines)
        EXPECT_NE(line.find("audio 7078 RTP/AVP 0"), std::string::npos) << line;
    expectWellFormed();
}
