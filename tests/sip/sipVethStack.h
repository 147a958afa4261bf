#pragma once
// The agent stack of the sip veth tests: ethernet, ip 192.0.2.10 on one end of a veth pair, the
// kernel end 192.0.2.1 in a network namespace of the test's own, sipp run from the kernel end and
// tshark capturing there. Needs root, sipp, tshark and ethtool; a test is skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "link/linkTestUtil.h"
#include "sip/layer/sip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace vq::test {
namespace {

const std::string pidText = std::to_string(getpid() % 100000);
const std::string kernelEnd = "vqpk" + pidText;
const std::string agentEnd = "vqpa" + pidText;
const char* const stackAddress = "192.0.2.10";
const char* const kernelAddress = "192.0.2.1";

// A sipp scenario that sends one request and expects one answer code.
inline std::string scenario(const std::string& method, const std::string& extraHeaders, const std::string& body,
                     int expected)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + method + "\">\n"
                    "<send retrans=\"500\"><![CDATA[\n\n"
                    + method + " sip:ua@[remote_ip]:[remote_port] SIP/2.0\n"
                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                    "To: <sip:ua@[remote_ip]:[remote_port]>" + (method == "BYE" ? ";tag=nosuchtag" : "") + "\n"
                    "Call-ID: [call_id]\n"
                    "CSeq: 1 " + method + "\n"
                    "Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
                    "Max-Forwards: 70\n" + extraHeaders +
                    "Content-Length: [len]\n\n" + body + "\n]]></send>\n"
                    "<recv response=\"" + std::to_string(expected) + "\"/>\n</scenario>\n";
    return s;
}

class sipStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "sip stack tests skipped: " << why;
        if (shell("command -v sipp >/dev/null && command -v tshark >/dev/null && command -v ethtool >/dev/null") != 0)
            GTEST_SKIP() << "sip stack tests skipped: sipp, tshark or ethtool missing";
        folder = root + "/";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        ASSERT_TRUE(ns.addVethPair(kernelEnd, agentEnd, 1500));
        ASSERT_EQ(ns.run("ethtool -K " + kernelEnd + " tx off rx off >/dev/null 2>&1"), 0);
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        ASSERT_TRUE(ns.enter());
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command("activate if 0 " + agentEnd, reply)) << reply;
        ASSERT_NE(session->ok("new/e1 " + agentEnd + " ethernet 02:00:00:00:02:10").find("/e1"), std::string::npos);
        ASSERT_NE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                      .find("/h1"),
                  std::string::npos);
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
    }
    void TearDown() override {
        capture.reset();
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }

    sip* layer(const std::string& tag) { return dynamic_cast<sip*>(protocol::findByTag(tag)); }

    void startCapture() {
        // A file and log of its own for each capture: a later one must not take an earlier one's
        // "Capturing on" or packets for its own start.
        const std::string n = std::to_string(++captures);
        captureFile = folder + "sip" + n + ".pcapng";
        const std::string log = folder + "tshark" + n + ".txt";
        capture = std::make_unique<child>("tshark -n -i " + kernelEnd + " -w " + captureFile + " >" + log + " 2>&1");
        ASSERT_TRUE(eventually([&] { return readFile(log).find("Capturing on") != std::string::npos; }));
        ASSERT_TRUE(eventually([&] {
            shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1");
            return !commandOutput("tshark -n -r " + captureFile + " -Y icmp 2>/dev/null").empty();
        }));
    }
    // How many packets the last capture said it lost ("N packets dropped from <interface>", printed
    // when it ends): on a loaded machine the capturing process can fall behind the wire.
    size_t droppedByCapture() {
        std::istringstream log(readFile(folder + "tshark" + std::to_string(captures) + ".txt"));
        size_t dropped = 0;
        for (std::string line; std::getline(log, line);) {
            unsigned long n = 0;
            char word[16] = {};
            if (std::sscanf(line.c_str(), " %lu %15s dropped", &n, word) == 2 && line.find(" dropped") != std::string::npos)
                dropped += n;
        }
        return dropped;
    }
    // Ends the capture; the SIP start lines the layer sent, one a line, and what was malformed.
    std::string sentStartLines(std::string& malformed, const std::string& extraFields = "") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        capture->stop();
        malformed = commandOutput("tshark -n -r " + captureFile + " -Y _ws.malformed -T fields -e frame.number");
        return commandOutput("tshark -n -r " + captureFile + " -Y '!icmp && sip && ip.src==" + stackAddress +
                             "' -T fields -e sip.Status-Line -e sip.Request-Line" + extraFields);
    }
    // Runs one scenario file from the kernel end; sipp's exit status (0: the answer came).
    int sipp(const std::string& name, const std::string& text, const std::string& transport = "u1") {
        const std::string file = folder + name + ".xml";
        std::ofstream(file) << text;
        return shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sf " + file + " -i " + kernelAddress +
                     " -p 5070 -t " + transport + " -m 1 -timeout 15 -timeout_error -nostdin >" + folder + name +
                     ".out 2>&1");
    }

    netnsFixture ns;
    std::string folder, captureFile;
    int captures = 0;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
    std::unique_ptr<child> capture;
};

} // namespace
} // namespace vq::test
