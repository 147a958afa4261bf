// Sends on stacks above an interface that has no device behind it: whatever layer the user asks
// (the interface, ethernet, udp, tcp, a layer above udp), the answer is the error that names the
// interface, never "ok".
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::test {
namespace {

// One request and its reply, the event blocks that come meanwhile left out.
std::string ask(tcpClient& c, const std::string& line) {
    if (!c.send(line + "\n")) return "(not sent)";
    for (;;) {
        std::string block = c.readUntil("-!-!-!-!-\n");
        if (!block.ends_with(eventLine)) return block;
    }
}

TEST(deviceLessSends, everySendAboveTheInterfaceAnswersTheErrorNamingIt) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    for (const char* line : {"new/dx1 phy \"vq-nodev-a121\"", "new/de1 dx1 ethernet 02:00:00:00:78:01",
                             "new/di1 de1 ip 10.78.0.10 10.78.0.1 255.255.255.0", "new/du1 di1 udp 5000",
                             "new/dt1 di1 tcp 5001", "new/dr1 du1 raw"})
        { const std::string r = ask(c, line); ASSERT_TRUE(r.ends_with(okLine)) << line << ": " << r; }

    const std::string refused = "not sent: interface vq-nodev-a121 has no device behind it\n" + errorLine;
    struct row {
        const char* line;
    };
    const std::vector<row> rows = {
        {"query dx1 \"Send,414243\""},
        {"query de1 \"Send,414243\""},
        {"query du1 \"Send,414243,10.78.0.1,5000\""},
        {"query du1 \"Send,414243,10.78.0.1,5000\""},   // its next hop's address still asked for
        {"query du1 \"Send,414243,10.78.0.2,5000\""},
        {"query dr1 \"Send,414243,10.78.0.3,5000\""},
        {"query dt1 \"Connect 10.78.0.4 80\""},
        {"query dt1 \"Send,414243\""},
    };
    for (const row& r : rows) EXPECT_EQ(ask(c, r.line), refused) << r.line;
    agent->removeAllLayers();
}

} // namespace
} // namespace vq::test
