#pragma once
// An agent stack "ethernet/ip 192.0.2.10" on one end of a veth pair whose other end (the kernel,
// 192.0.2.1, checksum offload off) lives with the test in a network namespace of the test's own,
// for the tests of the text-message and application layers against the system's tools. Needs
// root, ethtool, curl, socat and python3; the tests skip otherwise.
#include "link/linkTestUtil.h"
#include "tempHome.h"
#include "vethSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vq::test {

const char* const kernelEnd = "vqhk";
const char* const agentEnd = "vqhs";
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";
const std::string site = std::string("http://") + stackAddress + ":8080";

inline std::string sha256Of(const std::string& path) {
    const std::string out = commandOutput("sha256sum '" + path + "' 2>/dev/null");
    return out.substr(0, 64);
}

class vethStack : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "stack tests skipped: " << why;
        for (const char* tool : {"ethtool", "curl", "socat", "python3"})
            if (!haveTool(tool)) GTEST_SKIP() << "stack tests skipped: " << tool << " missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500))
            GTEST_SKIP() << "stack tests skipped: cannot create a veth pair";
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "stack tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "stack tests skipped: cannot enter the namespace";
        shell("mkdir -p '" + home() + "'");
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:02:10");
        session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0");
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }
    // Position of the first event holding the text (the count of events when none does).
    size_t eventIndex(const std::string& text) {
        session->waitEvent(text);
        const auto& all = session->allEvents();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) return i;
        return all.size();
    }
    std::string allEvents() {
        std::string text;
        for (const std::string& e : session->allEvents()) text += e;
        return text;
    }
    std::string curl(const std::string& arguments) { return commandOutput("curl -s --max-time 10 " + arguments); }

    netnsFixture ns;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

} // namespace vq::test
