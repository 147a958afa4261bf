// The agent protocol checked with the system's own tools: socat over TCP, ncat over UDP.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vq::test {
namespace {

TEST(agentPeers, socatSessionGetsPongAndFramedReplies) {
    if (!haveTool("socat")) GTEST_SKIP() << "socat is not installed";
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    std::string out = commandOutput("printf 'ping 7\\nremove\\nnonsense  here\\nexit\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:" +
                          std::to_string(agent.port()));
    EXPECT_EQ(out, "pong 7 " + agent.id() + " 1 0\n" + okLine + "done\n" + okLine +
                       "bad request [nonsense  here]\n" + errorLine + "done\n" + okLine);
}

TEST(agentPeers, ncatUdpProbeIsAnswered) {
    if (!haveTool("ncat")) GTEST_SKIP() << "ncat is not installed";
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    // ncat ends once its input has ended: the input stays open long enough for a loaded machine
    // (the sanitizer builds beside a CPU load took more than a second for the reply's two
    // datagrams).
    std::string out = commandOutput("(printf 'ping 42\\n'; sleep 10) | timeout 60 ncat -u -i 20 127.0.0.1 " +
                          std::to_string(agent.port()) + " 2>/dev/null");
    EXPECT_EQ(out, "pong 42 " + agent.id() + " 0 0\n" + okLine);
}

} // namespace
} // namespace vq::test
