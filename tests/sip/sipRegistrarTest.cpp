// A stand-alone endpoint on its own UDP socket with the dialogs' default hooks, against sipp on
// loopback: the registrar and its bindings, credentials checked against the registration
// database, presence subscriptions, message-summary notifications, INFO and UPDATE in calls, and
// calls relayed to the contact a user registered. Every message is dissected by tshark.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"
#include "framework/frameworkTestUtil.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace vq;
using framework_test::waitUntil;
using siptest::capture;
using siptest::freeUdpPort;
using siptest::readFile;
using siptest::sippStatistic;
using siptest::spawn;
using siptest::waitFor;

namespace {

std::string dataPath(const char* name) { return std::string(VQ_SOURCE_DIR) + "/tests/sip/data/" + name; }

// The default dialog, except that a call may be kept ringing.
class holdingDialog : public SipConnection {
public:
    holdingDialog(SipEndPoint* ep, const char* callId, SipConnection* neighbour, const std::atomic<bool>& hold)
        : SipConnection(ep, callId, neighbour), holdAnswer(hold)
    {
    }
    void OnSentInviteRinging(XPTransaction* t) override
    {
        if (!holdAnswer)
            SipConnection::OnSentInviteRinging(t);
    }
    const std::atomic<bool>& holdAnswer;
};

class registrarEndPoint : public SipEndPoint {
public:
    registrarEndPoint() : SipEndPoint("registrar", 0, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetLocalAddressText("127.0.0.1");
        SetUsername("ua");
        SetRealm("vq.test");
        SetLocalMedia(new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 7078, "", nullptr));
    }
    ~registrarEndPoint() override
    {
        if (IsActive())
            Stop();
    }
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new holdingDialog(this, callId, neighbour, holdAnswer);
    }
    void OnMessageWaiting(int fresh, int old, bool waiting) override
    {
        std::lock_guard<std::mutex> hold(reportLock);
        reports.push_back("mwi " + std::to_string(fresh) + "/" + std::to_string(old) + (waiting ? " yes" : " no"));
    }
    void OnPresenceStatus(const char* user, const char* status, const char* substatus) override
    {
        std::lock_guard<std::mutex> hold(reportLock);
        reports.push_back(std::string("presence ") + user + " " + status + "/" + substatus);
    }
    std::vector<std::string> reported()
    {
        std::lock_guard<std::mutex> hold(reportLock);
        return reports;
    }
    std::atomic<bool> holdAnswer{false};
    std::mutex reportLock;
    std::vector<std::string> reports;
};

class SipRegistrarTest : public ::testing::Test {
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

    // sipp against the endpoint; its exit status. Its output goes to <name>.out.
    int runSipp(std::vector<std::string> arguments, const std::string& name = "sipp", int timeoutMs = 30000)
    {
        const pid_t pid = startSipp(arguments, name, "127.0.0.1:" + std::to_string(port));
        return pid > 0 ? waitFor(pid, timeoutMs) : -1;
    }
    pid_t startSipp(std::vector<std::string> arguments, const std::string& name, const std::string& remote = "",
                    int ownPort = 0)
    {
        std::vector<std::string> args = {"sipp", "-i", "127.0.0.1", "-p",
                                         std::to_string(ownPort ? ownPort : freeUdpPort()), "-timeout", "20",
                                         "-timeout_error", "-nostdin", "-trace_stat", "-stf",
                                         cap.dir + "/" + name + ".csv"};
        if (!remote.empty())
            args.insert(args.begin() + 1, remote);
        args.insert(args.end(), arguments.begin(), arguments.end());
        return spawn(args, cap.dir + "/" + name + ".out");
    }
    std::string output(const std::string& name = "sipp") { return readFile(cap.dir + "/" + name + ".out"); }

    // An injection file for sipRegisterUsers.xml: user;expires;contact port lines.
    std::string users(const std::vector<std::string>& lines, const std::string& name = "users.csv")
    {
        const std::string path = cap.dir + "/" + name;
        std::ofstream out(path);
        out << "SEQUENTIAL\n";
        for (const auto& l : lines)
            out << l << "\n";
        return path;
    }
    int registerUsers(const std::vector<std::string>& lines, const std::string& name = "register")
    {
        return runSipp({"-sf", dataPath("sipRegisterUsers.xml"), "-inf", users(lines, name + ".csv"), "-m",
                        std::to_string(lines.size()), "-r", "50"},
                       name);
    }
    std::string record(const std::string& user) { return user + "@127.0.0.1:" + std::to_string(port); }

    // What we sent dissects without a malformed packet.
    void expectWellFormed()
    {
        const std::string malformed = cap.tshark("-Y '(_ws.malformed || _ws.expert.severity >= error) && udp.srcport == " +
                                                 std::to_string(port) + "'");
        EXPECT_EQ(malformed, "") << malformed;
    }

    registrarEndPoint ep;
    capture cap;
    int port = 0;
};

} // namespace

TEST_F(SipRegistrarTest, TenUsersAreGrantedTheirExpiryAndExpiresZeroRemovesABinding)
{
    ep.SetAllowRegistrations(true);
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i)
        lines.push_back("user" + std::to_string(i) + ";600;" + std::to_string(7000 + i));
    EXPECT_EQ(registerUsers(lines), 0) << output("register");
    EXPECT_EQ(ep.CountBindings(), 10u);
    for (int i = 0; i < 10; ++i) {
        sipBinding b;
        ASSERT_TRUE(ep.FindBinding(record("USER" + std::to_string(i)).c_str(), &b)) << i;
        EXPECT_EQ(b.contact, "user" + std::to_string(i) + "@127.0.0.1:" + std::to_string(7000 + i));
    }
    EXPECT_EQ(registerUsers({"user3;0;7003"}, "unregister"), 0) << output("unregister");
    EXPECT_FALSE(ep.FindBinding(record("user3").c_str()));
    EXPECT_EQ(ep.CountBindings(), 9u);
    cap.stop();
    const std::string granted = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == REGISTER' -T fields "
                                           "-e sip.Expires");
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += "600\n";
    EXPECT_EQ(granted, expected + "0\n");
    expectWellFormed();
    // The registrar's dialogs end once their answers have gone.
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 8000)) << ep.CountConnections();
}

// A Contact with an expiry of its own beside an Expires header: the binding gets the Contact's,
// and the 200 names it in its Contact and its Expires alike.
TEST_F(SipRegistrarTest, AContactsOwnExpiryIsTheOneGrantedAndAnswered)
{
    ep.SetAllowRegistrations(true);
    std::string text = readFile(dataPath("sipRegisterUsers.xml"));
    text.replace(text.find("[field2]>"), 9, "[field2]>;expires=[field3]");
    const std::string scenario = cap.dir + "/contactExpiry.xml";
    std::ofstream(scenario) << text;
    EXPECT_EQ(runSipp({"-sf", scenario, "-inf", users({"user1;600;7001;30"}, "contact.csv"), "-m", "1"}, "contact"), 0)
        << output("contact");
    sipBinding b;
    ASSERT_TRUE(ep.FindBinding(record("user1").c_str(), &b));
    EXPECT_LE(b.expiry - frameworkTime(), 30);
    cap.stop();
    const std::string granted = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == REGISTER' -T fields "
                                           "-e sip.Expires -e sip.Contact");
    EXPECT_EQ(granted, "30\t<sip:user1@127.0.0.1:7001>;expires=30\n");
    expectWellFormed();
}

TEST_F(SipRegistrarTest, ARefreshKeepsTheBindingPastItsFirstExpiry)
{
    framework_test::settableClock clock(1'800'000'000);
    ep.SetAllowRegistrations(true);
    ASSERT_EQ(registerUsers({"carol;60;7100"}, "first"), 0) << output("first");
    clock.advance(40);
    ASSERT_EQ(registerUsers({"carol;60;7101"}, "refresh"), 0) << output("refresh");
    sipBinding b;
    ASSERT_TRUE(ep.FindBinding(record("carol").c_str(), &b));
    EXPECT_EQ(b.contact, "carol@127.0.0.1:7101") << "the refresh brings its contact";
    EXPECT_EQ(b.expiry, 1'800'000'000 + 40 + 60);
    // Past the first expiry the binding lives on; past the refreshed one it is gone, and the
    // endpoint's timer removes it from the table.
    clock.advance(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ep.FindBinding(record("carol").c_str()));
    EXPECT_EQ(ep.CountBindings(), 1u);
    clock.advance(31);
    EXPECT_FALSE(ep.FindBinding(record("carol").c_str()));
    EXPECT_TRUE(waitUntil([&] { return ep.CountBindings() == 0; }, 5000));
}

TEST_F(SipRegistrarTest, ForcedAuthenticationIsCheckedAgainstTheRegistrationDatabase)
{
    ep.SetAllowRegistrations(true);
    ep.SetForceAuthentication(true);
    ep.SetRegistrationDb("dave;other,alice;s3cret");
    struct row {
        const char* name;
        const char* credentials;
        const char* final;
        bool bound;
    } rows[] = {
        {"right password", "alice;s3cret", "200", true},
        {"wrong password", "dave;s3cret", "401", false},
        {"user without an entry", "mallory;", "401", false},
    };
    std::string scenario = readFile(dataPath("sipRegisterAuth.xml"));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string text = scenario;
        text.replace(text.find("FINAL"), 5, r.final);
        const std::string path = cap.dir + "/auth.xml";
        std::ofstream(path) << text;
        const std::string credentials = r.credentials;
        const std::string user = credentials.substr(0, credentials.find(';'));
        const std::string password = credentials.substr(credentials.find(';') + 1);
        EXPECT_EQ(runSipp({"-sf", path, "-inf", users({user}, "auth.csv"), "-au", user, "-ap", password, "-m", "1"},
                          "auth"),
                  0)
            << output("auth");
        EXPECT_EQ(ep.FindBinding(record(user).c_str()), r.bound);
    }
    cap.stop();
    const std::string answers = cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code "
                                           "-e sip.CSeq -e sip.WWW-Authenticate");
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 6) << answers;
    EXPECT_NE(answers.find("401|1 REGISTER|Digest realm=\"vq.test\""), std::string::npos) << answers;
    EXPECT_NE(answers.find("200|2 REGISTER|\n"), std::string::npos) << answers;
    expectWellFormed();
}

// Without a Realm the challenge names the registrar's address, which sipp answers.
TEST_F(SipRegistrarTest, WithoutARealmTheChallengeNamesTheRegistrarsAddress)
{
    ep.SetRealm("");
    ep.SetAllowRegistrations(true);
    ep.SetForceAuthentication(true);
    ep.SetRegistrationDb("alice;s3cret");
    std::string text = readFile(dataPath("sipRegisterAuth.xml"));
    text.replace(text.find("FINAL"), 5, "200");
    const std::string path = cap.dir + "/auth.xml";
    std::ofstream(path) << text;
    EXPECT_EQ(runSipp({"-sf", path, "-inf", users({"alice"}, "auth.csv"), "-au", "alice", "-ap", "s3cret", "-m", "1"},
                      "auth"),
              0)
        << output("auth");
    EXPECT_TRUE(ep.FindBinding(record("alice").c_str()));
    cap.stop();
    const std::string answers = cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code "
                                           "-e sip.WWW-Authenticate");
    EXPECT_NE(answers.find("401|Digest realm=\"127.0.0.1\""), std::string::npos) << answers;
    EXPECT_NE(answers.find("200|\n"), std::string::npos) << answers;
    expectWellFormed();
}

TEST_F(SipRegistrarTest, APresenceSubscriptionIsAnsweredThenNotified)
{
    EXPECT_EQ(runSipp({"-sf", dataPath("sipSubscribePresence.xml"), "-s", "ua", "-m", "1"}), 0) << output();
    EXPECT_EQ(ep.reported(), std::vector<std::string>{"presence watcher open/online"});
    cap.stop();
    const std::string answer = cap.tshark("-Y 'sip.Status-Code == 200 && sip.CSeq.method == SUBSCRIBE' -T fields "
                                          "-E separator='|' -e sip.Event -e sip.Allow");
    EXPECT_NE(answer.find("presence|INVITE, INFO"), std::string::npos) << answer;
    const std::string notify = cap.tshark("-Y 'sip.Method == NOTIFY' -T fields -E separator='|' -e sip.Event "
                                          "-e sip.Subscription-State -e sip.Content-Type");
    EXPECT_EQ(notify, "presence|active;expires=600|application/pidf+xml\n");
    const std::string open = cap.tshark("-Y 'sip.Method == NOTIFY && frame contains \"<basic>open</basic>\"' -T fields -e sip.Method");
    EXPECT_EQ(open, "NOTIFY\n");
    expectWellFormed();
}

TEST_F(SipRegistrarTest, AMessageSummaryNotifyReportsTheWaitingMessages)
{
    EXPECT_EQ(runSipp({"-sf", dataPath("sipNotifyMessageSummary.xml"), "-s", "ua", "-m", "1"}), 0) << output();
    EXPECT_EQ(ep.reported(), std::vector<std::string>{"mwi 2/8 yes"});
    cap.stop();
    expectWellFormed();
}

TEST_F(SipRegistrarTest, ACallIsAnsweredWithItsInfoAndByeByTheDefaultHooks)
{
    EXPECT_EQ(runSipp({"-sf", dataPath("sipInfoInCall.xml"), "-s", "ua", "-m", "1"}), 0) << output();
    cap.stop();
    const std::string answers = cap.tshark("-Y 'sip.Status-Code' -T fields -E separator='|' -e sip.Status-Code "
                                           "-e sip.CSeq.method");
    EXPECT_EQ(answers, "100|INVITE\n180|INVITE\n200|INVITE\n200|INFO\n200|BYE\n");
    expectWellFormed();
    EXPECT_GE(ep.GetLastCallDuration(), 0);
    EXPECT_TRUE(waitUntil([&] { return ep.CountConnections() == 0; }, 8000));
}

// Every request gets a final answer: an UPDATE while the call still rings is refused with 500
// and a Retry-After (RFC 3311 §5.2).
TEST_F(SipRegistrarTest, AnUpdateWithoutSdpBeforeTheAnswerGets500WithRetryAfter)
{
    ep.holdAnswer = true;
    EXPECT_EQ(runSipp({"-sf", dataPath("sipUpdateEarly.xml"), "-s", "ua", "-m", "1"}), 0) << output();
    cap.stop();
    const std::string methods = cap.tshark("-Y 'sip.Method' -T fields -e sip.Method");
    EXPECT_NE(methods.find("UPDATE"), std::string::npos) << methods;
    const std::string replies =
        cap.tshark("-Y 'sip.Status-Code && sip.CSeq.method == UPDATE' -T fields -E separator='|' -e sip.Status-Code "
                   "-e sip.Retry-After");
    EXPECT_EQ(replies, "500|2\n") << replies;
    expectWellFormed();
}

// Calls relayed to the contact that the called user registered: bob's contact is a sipp UAS.
class SipRelayTest : public SipRegistrarTest {
protected:
    void SetUp() override
    {
        SipRegistrarTest::SetUp();
        if (IsSkipped())
            return;
        ep.SetAllowRegistrations(true);
        calleePort = freeUdpPort();
        ASSERT_EQ(registerUsers({"bob;600;" + std::to_string(calleePort)}), 0) << output("register");
        ASSERT_TRUE(ep.FindBinding(record("bob").c_str()));
    }
    // The callee with the given scenario, then the caller with its own; both exit statuses.
    std::pair<int, int> call(std::vector<std::string> callee, std::vector<std::string> caller)
    {
        // Media ports of their own: other test programs run sipp beside this one.
        calleeMedia = freeUdpPort();
        callee.insert(callee.end(), {"-mp", std::to_string(calleeMedia), "-m", "1"});
        caller.insert(caller.end(), {"-mp", std::to_string(freeUdpPort())});
        const pid_t uas = startSipp(callee, "callee", "", calleePort);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        caller.insert(caller.end(), {"-s", "bob", "-m", "1"});
        const int callerStatus = runSipp(caller, "caller");
        const int calleeStatus = uas > 0 ? waitFor(uas, 15000) : -1;
        cap.stop();
        return {calleeStatus, callerStatus};
    }
    // The status codes and methods of the replies sent to or by the given port.
    std::string replies(int sippPort)
    {
        return cap.tshark("-Y 'sip.Status-Code && udp.port == " + std::to_string(sippPort) +
                          "' -T fields -E separator='|' -e sip.Status-Code -e sip.CSeq.method");
    }
    // The replies we sent to the caller, with the SDP media when asked for.
    std::string toCaller(bool media)
    {
        return cap.tshark("-Y 'sip.Status-Code && udp.srcport == " + std::to_string(port) + " && udp.dstport != " +
                          std::to_string(calleePort) + " && sip.CSeq.method != \"REGISTER\"' -T fields -E separator='|' -e sip.Status-Code "
                                                       "-e sip.CSeq.method" +
                          (media ? " -e sdp.media" : ""));
    }
    int calleePort = 0;
    int calleeMedia = 0;
};

TEST_F(SipRelayTest, ACallForARegisteredUserIsRelayedToItsContact)
{
    const auto [callee, caller] = call({"-sn", "uas"}, {"-sn", "uac"});
    EXPECT_EQ(callee, 0) << output("callee");
    EXPECT_EQ(caller, 0) << output("caller");
    // The second leg rang, answered and took the BYE; the first leg got its 180 and 200, and
    // the 200 to its BYE once the second leg's BYE was answered.
    EXPECT_EQ(replies(calleePort), "180|INVITE\n200|INVITE\n200|BYE\n");
    const std::string legs = cap.tshark("-Y 'sip.Method' -T fields -E separator='|' -e sip.Method -e udp.dstport");
    EXPECT_NE(legs.find("INVITE|" + std::to_string(calleePort)), std::string::npos) << legs;
    const std::string toCaller = this->toCaller(true);
    EXPECT_NE(toCaller.find("100|INVITE|\n180|INVITE|\n200|INVITE|audio " + std::to_string(calleeMedia) + " RTP/AVP 0\n"),
              std::string::npos)
        << toCaller;
    EXPECT_NE(toCaller.find("200|BYE|"), std::string::npos) << toCaller;
    const size_t calleeBye = legs.find("BYE|" + std::to_string(calleePort));
    EXPECT_NE(calleeBye, std::string::npos) << legs;
    expectWellFormed();
}

struct refusalCase {
    const char* name;
    const char* callee;
    const char* caller;
    const char* callerReplies; // what the caller gets after the 100
};

void PrintTo(const refusalCase& c, std::ostream* out) { *out << c.name; }

class SipRelayRefusalTest : public SipRelayTest, public ::testing::WithParamInterface<refusalCase> {};

TEST_P(SipRelayRefusalTest, TheCalleesRefusalReachesTheCaller)
{
    const refusalCase& r = GetParam();
    const auto [callee, caller] = call({"-sf", dataPath(r.callee)}, {"-sf", dataPath(r.caller)});
    EXPECT_EQ(callee, 0) << output("callee");
    EXPECT_EQ(caller, 0) << output("caller");
    EXPECT_EQ(toCaller(false), std::string("100|INVITE\n") + r.callerReplies);
    expectWellFormed();
}

INSTANTIATE_TEST_SUITE_P(Relays, SipRelayRefusalTest,
                         ::testing::Values(refusalCase{"busy", "sipRelayBusyUas.xml", "sipRelayBusyUac.xml",
                                                       "486|INVITE\n"},
                                           refusalCase{"cancel", "sipRelayCancelUas.xml", "sipCallCancel.xml",
                                                       "180|INVITE\n200|CANCEL\n487|INVITE\n"}),
                         [](const ::testing::TestParamInfo<refusalCase>& info) { return info.param.name; });

TEST_F(SipRegistrarTest, AnEndpointRegistersHereAndWithdrawsItsBinding)
{
    ep.SetAllowRegistrations(true);
    SipEndPoint client("client", 0, 0, -1);
    client.SetLocalInterface("127.0.0.1");
    client.SetLocalAddressText("127.0.0.1");
    client.SetUsername("erin");
    ASSERT_TRUE(client.Start());
    client.SetAdvertisedPort(client.GetLocalPort());
    const std::string registrar = "sip:127.0.0.1:" + std::to_string(port);
    ASSERT_NE(client.GenerateRegister(registrar.c_str(), nullptr, nullptr, false, 10), nullptr);
    ASSERT_TRUE(waitUntil([&] { return client.IsRegistered(); }, 10000));
    sipBinding b;
    ASSERT_TRUE(ep.FindBinding(("erin@127.0.0.1:" + std::to_string(port)).c_str(), &b));
    EXPECT_EQ(b.contact, "erin@127.0.0.1:" + std::to_string(client.GetLocalPort()));
    // Unregister returns once the registrar's 200 to the withdrawal came, so the binding is gone.
    client.Unregister();
    EXPECT_FALSE(ep.FindBinding(("erin@127.0.0.1:" + std::to_string(port)).c_str()));
    client.Stop();
    cap.stop();
    const std::string registers = cap.tshark("-Y 'sip.Method == REGISTER' -T fields -E separator='|' -e sip.CSeq "
                                             "-e sip.Expires -e sip.contact.uri");
    EXPECT_NE(registers.find("1 REGISTER|3600|"), std::string::npos) << registers;
    EXPECT_NE(registers.find("2 REGISTER|0|"), std::string::npos) << registers;
    expectWellFormed();
}
