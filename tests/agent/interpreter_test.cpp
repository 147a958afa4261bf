// Commands of the interpreter itself, discovery, access credentials, the single-controller
// rule and the idle expiry of sessions, over real loopback sockets.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "core/util/platform.h"

#include <sys/stat.h>

#include <fstream>

namespace vq::test {
namespace {

TEST(agentServer, portIsBasePlusOffsetAndListensOnLoopback) {
    server a(3, nullptr);
    EXPECT_EQ(a.getPort(), 2108);
    EXPECT_EQ(a.getListenAddress(), "127.0.0.1");
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    EXPECT_EQ(agent.port(), 2105 + agent.offset);
}

TEST(agentServer, commandRepliesAreFramedAsSpecified) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    const std::string pong = agent.id() + " 1 0\n";
    struct replyCase {
        std::string line;
        std::string reply;
    };
    const std::vector<replyCase> cases = {
        {"ping 7\n", "pong 7 " + pong + okLine},
        {"Ping 7\n", "pong 7 " + pong + okLine},
        {"remove x\n", "bad request [remove x]\n" + errorLine},
        {"remove\n", "done\n" + okLine},
        {"kill_session any words\n", "done\n" + okLine},
        {"exit now\n", "bad request [exit now]\n" + errorLine},
        {"frobnicate\n", "bad request [frobnicate]\n" + errorLine},
        {"execute ls\n", "execute is not enabled\n" + errorLine},
    };
    tcpClient c(agent.port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(k.line));
        const std::string& end = k.reply.substr(k.reply.size() - okLine.size()) == okLine ? okLine : errorLine;
        EXPECT_EQ(c.readUntil(end), k.reply) << k.line;
    }
}

TEST(agentServer, exitAnswersDoneAndTheAgentClosesTheConnection) {
    runningAgent agent;
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("done\n"));
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(eventually([&] { return agent->tcpSessionList().empty(); }));
}

TEST(agentServer, discoveryOverUdpIsAnsweredOnlyWithoutAnotherController) {
    runningAgent agent;
    udpClient probe(agent.port());
    ASSERT_TRUE(probe.send("ping 7\n"));
    EXPECT_EQ(probe.receive(), "pong 7 " + agent.id() + " 0 0\n");
    EXPECT_EQ(probe.receive(), okLine);

    tcpClient controller(agent.port());
    ASSERT_TRUE(controller.send("ping 1\n"));
    controller.readUntil(okLine);
    ASSERT_TRUE(probe.send("ping 7\n"));
    EXPECT_EQ(probe.receive(), "bad request [ping 7]\n");
    EXPECT_EQ(probe.receive(), errorLine);

    // A deployed project's own link does not count as a controller.
    agent.firstTcpSession()->setDeployed(true);
    ASSERT_TRUE(probe.send("ping 8\n"));
    EXPECT_EQ(probe.receive(), "pong 8 " + agent.id() + " 1 1\n");
    EXPECT_EQ(probe.receive(), okLine);
}

TEST(agentServer, secondControllerIsRefusedUnlessMultipleAccessIsSet) {
    runningAgent agent;
    tcpClient first(agent.port());
    ASSERT_TRUE(first.send("ping 1\n"));
    first.readUntil(okLine);
    tcpClient second(agent.port());
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_EQ(agent->tcpSessionList().size(), 1u);

    agent->setMultipleAccess(true);
    tcpClient third(agent.port());
    ASSERT_TRUE(third.send("ping 3\n"));
    EXPECT_EQ(third.readUntil(okLine), "pong 3 " + agent.id() + " 2 0\n" + okLine);
    // The first controller is still served.
    ASSERT_TRUE(first.send("ping 4\n"));
    EXPECT_EQ(first.readUntil(okLine), "pong 4 " + agent.id() + " 2 0\n" + okLine);
}

TEST(agentServer, idleSessionsExpireAfterTheirLifetimes) {
    runningAgent agent([](server& a) { a.setSessionLifetimes(150, 300); });
    tcpClient c(agent.port());
    udpClient u(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    c.readUntil(okLine);
    ASSERT_TRUE(u.send("# keeps nothing but makes a session\n"));
    EXPECT_TRUE(eventually([&] { return agent->udpSessionList().size() == 1; }));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(eventually([&] { return agent->udpSessionList().empty(); }));
    EXPECT_TRUE(agent->tcpSessionList().empty());
}

TEST(agentServer, activeSessionsDoNotExpire) {
    // Data arriving within the lifetime keeps the session; the test only checks that a
    // connection used well inside the lifetime is still served.
    runningAgent agent([](server& a) { a.setSessionLifetimes(5000, 5000); });
    tcpClient c(agent.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send("ping 2\n"));
        EXPECT_EQ(c.readUntil(okLine), "pong 2 " + agent.id() + " 1 0\n" + okLine);
    }
}

TEST(agentServer, credentialsGateEveryCommandButPingAndValidate) {
    runningAgent agent([](server& a) {
        a.setAccessUser("Alice");
        a.setAccessPassword("S3cret");
    });
    tcpClient c(agent.port());
    struct gateCase {
        std::string line;
        std::string reply;
    };
    const std::vector<gateCase> cases = {
        {"get prot\n", "not validated\n" + errorLine},
        {"remove\n", "not validated\n" + errorLine},
        {"ping 1\n", "pong 1 " + agent.id() + " 1 0\n" + okLine},
        // Unquoted words are folded to lower case and so do not match.
        {"validate Alice S3cret\n", "not validated\n" + errorLine},
        {"validate \"Alice\" \"wrong\"\n", "not validated\n" + errorLine},
        {"remove\n", "not validated\n" + errorLine},
        {"validate \"Alice\" \"S3cret\"\n", "validated OK\n" + okLine},
        {"remove\n", "done\n" + okLine},
        // Once validated, wrong credentials are a bad request that never shows the access word.
        {"validate \"Alice\" \"guess\"\n", "bad request [validate Alice ********]\n" + errorLine},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(k.line));
        const std::string& end = k.reply.substr(k.reply.size() - okLine.size()) == okLine ? okLine : errorLine;
        EXPECT_EQ(c.readUntil(end), k.reply) << k.line;
    }
}

TEST(agentServer, listeningBeyondLoopbackNeedsCredentials) {
    bool failed = false;
    runningAgent refused([&](server& a) {
        a.setListenAddress("0.0.0.0");
        a.onFailed = [&] { failed = true; };
    });
    EXPECT_EQ(refused.state, 2);
    EXPECT_TRUE(failed);

    runningAgent allowed([](server& a) {
        a.setListenAddress("0.0.0.0");
        a.setAccessUser("u");
        a.setAccessPassword("p");
    });
    ASSERT_EQ(allowed.state, 1);
    tcpClient c(allowed.port());
    ASSERT_TRUE(c.send("get prot\n"));
    EXPECT_EQ(c.readUntil(errorLine), "not validated\n" + errorLine);
}

TEST(agentServer, killSessionRemovesTheAutoFileAndItsProject) {
    char home[] = "/tmp/vq-agent-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    setenv("HOME", home, 1);
    std::string projects = homeFolder() + "/projects";
    mkdir(homeFolder().c_str(), 0700);
    mkdir(projects.c_str(), 0700);
    runningAgent agent;
    std::string autoFile = projects + "/" + agent->autoProjectName();
    std::string bundle = projects + "/kill-session-test.vqb";
    std::ofstream(autoFile) << "kill-session-test.vqb";
    std::ofstream(bundle) << "bundle";
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("kill_session\n"));
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_NE(access(autoFile.c_str(), F_OK), 0);
    EXPECT_NE(access(bundle.c_str(), F_OK), 0);

    // An auto file that points outside the projects folder deletes nothing else.
    std::string outside = homeFolder() + "/kill-session-outside.txt";
    std::ofstream(outside) << "keep";
    std::ofstream(autoFile) << "../kill-session-outside.txt";
    ASSERT_TRUE(c.send("kill_session\n"));
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_EQ(access(outside.c_str(), F_OK), 0);
    std::string cleanup = std::string("rm -rf '") + home + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

} // namespace
} // namespace vq::test
