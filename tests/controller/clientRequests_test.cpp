// Requests of the link: callers served one after the other, the request time-out, background
// queries, reply callbacks, connection resets, and masked values kept out of the log.
#include "controllerTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vq::test {
namespace {

const char* requestAnswers = R"(    "query \"x\" \"slow\""*) sleep 0.3; ok "$line" ;;
    "query \"x\" \"hang\"") ;;
    "querynb \"x\" \"work\"") ok "pending 7"; sleep 0.2; ok "ready 7 done" ;;
    "get \"el\" \"Pass_Phrase\"") ok "s3cret" ;;
    "get \"el\"") ok $'set 3 Blocked 0\nset 3 Pass_Phrase s3cret' ;;
    "get \"el\" \"Status\"") ok "pending calls" ;;
    "get \"m1\"") ok $'set 4 Password pw-Secret-3\nset 4 Topic t' ;;
    "bye") exit 0 ;;
)";

class requests : public testing::Test {
protected:
    void SetUp() override {
        link.setAddress(agent.address());
        link.setConnectTimeout(300);
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
    }

    fakeAgent agent{answerScript(requestAnswers)};
    recordingClient link;
};

TEST_F(requests, twoWaitingCallersAreServedOneAfterTheOther) {
    const auto start = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return link.query("x", std::vector<std::string>{"slow", "1"}, false); });
    auto second = std::async(std::launch::async, [&] { return link.query("x", std::vector<std::string>{"slow", "2"}, false); });
    EXPECT_EQ(first.get(), "query \"x\" \"slow\" \"1\"");
    EXPECT_EQ(second.get(), "query \"x\" \"slow\" \"2\"");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

TEST_F(requests, aTimeOutReconnectsAndTheNextRequestGetsItsOwnReply) {
    link.clearSeen();
    link.setRequestTimeout(1);
    std::string reply;
    requestResult result;
    EXPECT_FALSE(link.sendAndWait(reply, result, false, nullptr, nullptr, "query \"x\" \"%s\"", "hang"));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(link.logs.count("request[out]:timeout"), 1);
    EXPECT_EQ(link.logs.count("data timeout"), 1);
    ASSERT_TRUE(link.waitState(clientConnected));
    EXPECT_TRUE(link.passed({clientTimedOut, clientStartConnect, clientConnecting, clientConnected}));
    link.setRequestTimeout(5);
    EXPECT_EQ(link.get("x", "after"), "get \"x\" \"after\"");
}

TEST_F(requests, aTimeOutFromAnElementsSettingOfAnySizeStillWaitsForTheReply) {
    // Request_Timeout comes from configuration files: no value may overflow the deadline.
    for (int64_t seconds : {INT64_MAX, int64_t(10000000000), int64_t(30)}) {
        link.setRequestTimeout(seconds);
        EXPECT_EQ(link.get("x", "any"), "get \"x\" \"any\"") << seconds;
    }
}

TEST(requestAbort, theUsersCancelEndsOnlyAbortableWaits) {
    fakeAgent agent{answerScript(requestAnswers)};
    coordinator owner;
    recordingClient link(&owner);
    link.setAddress(agent.address());
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    link.setRequestTimeout(2);
    auto abortAfter = [&](const std::string& command) {
        auto waiting = std::async(std::launch::async, [&] {
            std::string reply;
            requestResult result;
            link.sendAndWait(reply, result, true, nullptr, nullptr, "%s", command.c_str());
            return result.status;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        owner.setRunState(2);
        const bool ended = waiting.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        const int status = waiting.get();
        owner.setRunState(0);
        return ended && status == 0;
    };

    // An aborted request's reply that comes later is dropped, not handed to the next caller.
    EXPECT_TRUE(abortAfter("query \"x\" \"slow\" \"late\""));
    EXPECT_EQ(link.get("x", "mine"), "get \"x\" \"mine\"");
    EXPECT_TRUE(abortAfter("query \"x\" \"hang\""));
    EXPECT_EQ(link.logs.count("aborted, state = 2"), 2);
    EXPECT_GE(link.getState(), clientConnected);           // no time-out, no reconnect
}

TEST_F(requests, aBackgroundQueryHandsItsResultToTheWaitingCaller) {
    std::string reply;
    requestResult result;
    EXPECT_TRUE(link.sendAndWait(reply, result, false, nullptr, nullptr, "querynb \"x\" \"work\""));
    EXPECT_EQ(reply, "done");
    EXPECT_EQ(result.status, 1);
    // A value that merely begins with "pending" is an ordinary reply.
    EXPECT_EQ(link.get("el", "Status"), "pending calls");
}

TEST_F(requests, aReplyCallbackTakesTheReplyOnTheConnectionThread) {
    struct seen {
        std::promise<requestResult> result;
        std::thread::id thread;
    } s;
    requestResult immediate;
    std::string reply;
    EXPECT_FALSE(link.sendAndWait(
        reply, immediate, false,
        [](clientIf*, requestResult r, void* context) {
            auto* p = static_cast<seen*>(context);
            p->thread = std::this_thread::get_id();
            p->result.set_value(r);
        },
        &s, "query \"x\" \"cb\""));
    EXPECT_EQ(immediate.status, 2);
    auto result = s.result.get_future().get();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.text, "query \"x\" \"cb\"");
    EXPECT_EQ(result.sequence, immediate.sequence);
    EXPECT_NE(s.thread, std::this_thread::get_id());
    // The reply was not filed as well: the next caller gets its own.
    EXPECT_EQ(link.get("x", "next"), "get \"x\" \"next\"");
}

TEST_F(requests, aLostConnectionFailsTheWaitingCallerAtOnce) {
    link.setRequestTimeout(30);
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_FALSE(link.sendRequest(reply, "bye", false, nullptr, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(link.logs.count("connection reset"), 1);
    ASSERT_TRUE(eventually([&] { return link.passed({clientDisconnected}); }));
    ASSERT_TRUE(link.waitState(clientConnected));
    EXPECT_EQ(link.get("x", "again"), "get \"x\" \"again\"");
}

TEST_F(requests, maskedValuesNeverReachTheLog) {
    class secretElement : public networkElement {
    public:
        explicit secretElement(clientIf* c) : networkElement("test", c, false) {
            setName("el");
            declare("Pass_Phrase", initParam::text, false, true);
        }
    } element(&link);
    link.addElement(&element);
    EXPECT_TRUE(link.set("el", "Pass_Phrase", "t0psecret"));
    EXPECT_EQ(link.get("el", "Pass_Phrase"), "s3cret");
    std::vector<runtimeParameter> list;
    EXPECT_TRUE(link.getRuntimeParameters("el", list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].value(), "s3cret");
    EXPECT_TRUE(agent.waitCaptured("set \"el\" \"Pass_Phrase\" \"t0psecret\"\n"));
    const std::string logged = link.logs.joined();
    EXPECT_EQ(logged.find("t0psecret"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("set \"el\" \"Pass_Phrase\" ********"), std::string::npos) << logged;
    EXPECT_NE(logged.find("set 3 Pass_Phrase ******"), std::string::npos) << logged;
    link.removeElement(&element);
}

// Without an element that marks them, secrets are still known by their parameter names and by
// the words of a Connect: neither the lines sent, nor the replies, nor the bytes received show them.
TEST_F(requests, secretParametersOfElementsThatDoNotMarkThemNeverReachTheLog) {
    std::string reply;
    EXPECT_TRUE(link.sendRequest(reply, "set \"m1\" \"Password\" \"pw-Secret-1\"", false, nullptr, nullptr));
    EXPECT_EQ(link.query("m1", std::vector<std::string>{"Connect tcp://h:1883 c7 user pw-Secret-2"}, false),
              "query \"m1\" \"Connect tcp://h:1883 c7 user pw-Secret-2\"");
    EXPECT_TRUE(link.sendRequest(reply, "get \"m1\"", false, nullptr, nullptr));
    EXPECT_EQ(reply, "set 4 Password pw-Secret-3\nset 4 Topic t");
    const std::string logged = link.logs.joined();
    EXPECT_EQ(logged.find("Secret-"), std::string::npos) << logged;
    EXPECT_NE(logged.find("set 4 Topic t"), std::string::npos) << logged;
    EXPECT_NE(logged.find("c7"), std::string::npos) << logged;
}

} // namespace
} // namespace vq::test
