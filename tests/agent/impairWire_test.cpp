// The impair layer measured on the wire: a stack "ethernet / impair / ip" on one end of a veth
// pair, 5,000 pings from the kernel at the other end, 2 ms apart, and tcpdump's stamps of each
// request and its reply read back with tshark. Loss alone adds nothing a survivor can see to its
// round trip; each kind of delay gives the mean and the standard deviation set. Needs root,
// ethtool, ping, tcpdump and tshark; skipped otherwise.
#include "vethSession.h"
#include "tempHome.h"

#include "core/util/platform.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

const char* const wireKernelEnd = "vqik";
const char* const wireAgentEnd = "vqis";
const char* const wireKernelAddress = "192.168.32.1";
const char* const wireStackAddress = "192.168.32.10";
constexpr int pings = 5000;

// The round trips of one run as the wire saw them, in milliseconds, and the requests unanswered.
struct roundTrips {
    std::vector<double> ms;
    size_t unanswered = 0;

    double median() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? -1 : sorted[sorted.size() / 2];
    }
    double mean() const { return ms.empty() ? -1 : std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size()); }
    double deviation() const {
        const double m = mean();
        double sum = 0;
        for (double v : ms) sum += (v - m) * (v - m);
        return ms.size() < 2 ? -1 : std::sqrt(sum / double(ms.size() - 1));
    }
};

class impairOnTheWire : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "impairment wire tests skipped: " << why;
        for (const char* tool : {"ethtool", "ping", "tcpdump", "tshark"})
            if (!haveTool(tool)) GTEST_SKIP() << "impairment wire tests skipped: " << tool << " missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(wireKernelEnd, wireAgentEnd, 1500)) GTEST_SKIP() << "cannot create a veth pair";
        if (ns.run(std::string("ethtool -K ") + wireKernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + wireKernelAddress + "/24 dev " + wireKernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        folder = privateTempFolder() + "/";
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + wireAgentEnd, reply)) << reply;
        session->ok(std::string("new/e1 ") + wireAgentEnd + " ethernet 02:00:00:00:32:10");
        session->ok("new/i1 e1 impair");
        session->ok(std::string("new/h1 i1 ip ") + wireStackAddress + " " + wireKernelAddress + " 255.255.255.0");
        for (const char* layer : {"e1", "i1", "h1"}) session->ok(std::string("set ") + layer + " \"No_Events\" 1");
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + wireStackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }

    // 5,000 pings 2 ms apart, captured on the kernel's end.
    roundTrips measure(const std::string& name) {
        const std::string file = folder + name + ".pcap", log = folder + name + ".log";
        roundTrips out;
        {
            child tcpdump(std::string("tcpdump -n -U -s 128 -i ") + wireKernelEnd + " -w '" + file + "' icmp 2>'" + log +
                          "'");
            if (!eventually([&] { return readFile(log).find("listening on") != std::string::npos; })) return out;
            shell("ping -q -c " + std::to_string(pings) + " -i 0.002 -W 2 " + wireStackAddress + " >/dev/null 2>&1");
            shell("sleep 1");
        }
        std::map<int, double> asked;
        std::istringstream in(commandOutput("tshark -r '" + file + "' -T fields -e frame.time_epoch -e icmp.type -e icmp.seq 2>/dev/null"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            double at = 0;
            int type = -1, sequence = -1;
            if (!(words >> at >> type >> sequence)) continue;
            if (type == 8) {
                asked[sequence] = at;
            } else if (type == 0) {
                auto found = asked.find(sequence);
                if (found == asked.end()) continue;
                out.ms.push_back((at - found->second) * 1000);
                asked.erase(found);
            }
        }
        out.unanswered = asked.size();
        return out;
    }
    void set(const std::string& key, const std::string& value) {
        EXPECT_EQ(session->ok("set i1 \"" + key + "\" " + value), "ok") << key;
    }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// Loss alone loses what it was set to lose and adds nothing to the survivors' round trips.
TEST_F(impairOnTheWire, lossAloneAddsNoDelay) {
    const roundTrips plain = measure("plain");
    ASSERT_GT(plain.ms.size(), size_t(pings * 0.99)) << plain.unanswered << " unanswered without loss";
    set("TX_Loss", "10");
    const roundTrips lossy = measure("lossy");
    const double lost = double(lossy.unanswered) / double(pings);
    std::cout << "without loss: median " << plain.median() << " ms, mean " << plain.mean() << " ms; with 10 % loss: "
              << 100 * lost << " % lost, median " << lossy.median() << " ms, mean " << lossy.mean() << " ms\n";
    EXPECT_GT(lost, 0.08);
    EXPECT_LT(lost, 0.12);
    EXPECT_LT(lossy.median() - plain.median(), 0.5);
}

// 50 ms with variance 100 ms² on the way out, for each kind of draw: the round trips' standard
// deviation is 10 ms within a tenth, their mean 50 ms beyond the undelayed one within a tenth.
TEST_F(impairOnTheWire, eachDelayDistributionGivesTheDeviationSet) {
    const roundTrips plain = measure("plain");
    ASSERT_GT(plain.ms.size(), size_t(pings * 0.99)) << plain.unanswered << " unanswered without delay";
    set("TX_Delay", "50");
    set("TX_Delay_Variance", "100");
    for (auto [kind, name] : {std::pair{0, "uniform"}, {1, "gaussian"}, {2, "laplace"}}) {
        SCOPED_TRACE(name);
        set("TX_Delay_Distribution", std::to_string(kind));
        const roundTrips delayed = measure(name);
        std::cout << name << ": " << delayed.ms.size() << " answered, mean " << delayed.mean() - plain.mean()
                  << " ms beyond " << plain.mean() << " ms, deviation " << delayed.deviation() << " ms\n";
        EXPECT_GT(delayed.ms.size(), size_t(pings * 0.99));
        EXPECT_NEAR(delayed.deviation(), 10.0, 1.0);
        EXPECT_NEAR(delayed.mean() - plain.mean(), 50.0, 5.0);
    }
}

} // namespace
} // namespace vq::test
