// Secrets in the agent's log: the lines a controller sends to make and drive a stack with a
// password, and the listings the agent writes back, are logged with the secrets masked even at
// the most talkative level.
#include "agentTestUtil.h"
#include "tempHome.h"

#include "core/protocol.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// A layer whose listing carries a password, as a layer with credentials lists them.
class credentialLayer : public protocol {
public:
    credentialLayer() : protocol("credentials", true) {}
    std::string get() override {
        return "set " + getId() + " Password \"listed-Secret-4\"\nset " + getId() + " Topic t\n";
    }
};

class agentSecretLog : public tempHome {};

TEST_F(agentSecretLog, noPasswordOfAnMqttStackReachesTheLogAtLevelNine) {
    credentialLayer listed;
    listed.setTag("listed");
    runningAgent agent([&](server& a) {
        a.setLogLevel(9);
        ASSERT_TRUE(a.openLogFile(root + "/agent.log"));
    });
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    // The lines as the controller sends them while it makes an mqtt stack and connects it.
    const std::vector<std::string> lines = {
        "validate \"user\" \"validate-Secret-1\"\n",
        "new/m1 \"t1\" \"mqtt\"\n",
        "set \"m1\" \"Username\" \"broker-user\"\n",
        "set \"m1\" \"Password\" \"set-Secret-2\"\n",
        "set \"m1\" \"Authorization_Password\" \"two words-Secret-3\"\n",
        "query \"m1\" \"Connect tcp://127.0.0.1:1883 client-7 broker-user connect-Secret-5\"\n",
        "get listed\n",
    };
    for (const std::string& line : lines) {
        ASSERT_TRUE(c.send(line));
        const std::string reply = c.readUntil("-!-!-!-!-\n");
        ASSERT_FALSE(reply.empty()) << line;
    }
    std::string log;
    ASSERT_TRUE(eventually([&] {
        log = readFile(root + "/agent.log");
        return log.find("Password ********") != std::string::npos &&
               log.find("Topic t") != std::string::npos;
    })) << log;
    EXPECT_EQ(log.find("Secret-"), std::string::npos) << log;
    // What is not secret is still there to read.
    EXPECT_NE(log.find("client-7"), std::string::npos) << log;
    EXPECT_NE(log.find("Username broker-user"), std::string::npos) << log;
}

} // namespace
} // namespace vq::test
