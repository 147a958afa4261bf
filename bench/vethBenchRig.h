// The set-up that the benches of an agent's stack beside a peer program share: a network
// namespace of the bench's own, which the calling thread enters, with the local ends of veth
// pairs (the agent's, and the peer program's where it has a pair of its own); the client program
// (ab, openssl s_client) in a second namespace at the other ends; and an agent with a
// controller's session through which the bench builds its stack. Needs root.
#pragma once

#include "tests/agent/agentTestUtil.h"
#include "tests/link/linkTestUtil.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vqbench {

// One veth pair: the client's end and its address in the client's namespace; the local end,
// with an address only where a program of the bench's namespace (not the agent) answers on it.
struct vethLink {
    std::string clientEnd, localEnd, clientAddress, localAddress;
};

class vethBenchRig {
public:
    // The client's namespace is named after the prefix and this process.
    explicit vethBenchRig(const std::string& clientPrefix) : client(clientPrefix + std::to_string(getpid())) {}
    ~vethBenchRig() {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        if (clientMade) vq::test::shell("ip netns del " + client + " >/dev/null 2>&1");
    }
    vethBenchRig(const vethBenchRig&) = delete;
    vethBenchRig& operator=(const vethBenchRig&) = delete;

    // Makes the namespaces and the pairs (checksum offload off at every end: lwIP checks the
    // checksums that absent hardware would leave), enters the bench's namespace and starts the
    // agent with its session. Why it could not; empty when it did.
    std::string start(const std::vector<vethLink>& links) {
        std::string why = ns.create();
        if (!why.empty()) return why;
        vq::test::shell("ip netns del " + client + " >/dev/null 2>&1");
        if (vq::test::shell("ip netns add " + client) != 0) return "cannot make the namespaces and the veth pairs";
        clientMade = true;
        for (const vethLink& link : links)
            if (!ns.addVethPair(link.clientEnd, link.localEnd, 1500) ||
                ns.run("ip link set " + link.clientEnd + " netns " + client) != 0)
                return "cannot make the namespaces and the veth pairs";
        inClient("ip link set lo up");
        for (const vethLink& link : links) {
            inClient("ip link set " + link.clientEnd + " up");
            inClient("ip addr add " + link.clientAddress + "/24 dev " + link.clientEnd);
            inClient("ethtool -K " + link.clientEnd + " tx off rx off >/dev/null 2>&1");
        }
        ns.run("ip link set lo up");
        for (const vethLink& link : links) {
            ns.run("ip link set " + link.localEnd + " up");
            if (!link.localAddress.empty()) ns.run("ip addr add " + link.localAddress + "/24 dev " + link.localEnd);
            ns.run("ethtool -K " + link.localEnd + " tx off rx off >/dev/null 2>&1");
        }
        if (!ns.enter()) return "cannot enter the namespace";
        agent = std::make_unique<vq::test::runningAgent>();
        if (agent->state != 1) return "the agent did not start";
        session = std::make_unique<vq::test::tcpClient>(agent->port());
        return std::string();
    }

    // A command over the session; true when its reply is "ok" (event blocks before it are
    // skipped), false on an error reply, which is printed, or when no reply comes.
    bool command(const std::string& line) {
        if (!session->send(line + "\n")) return false;
        for (int blocks = 0; blocks < 20000; ++blocks) {
            const std::string block = session->readUntil("-!-!-!-!-\n", 5000);
            if (block.empty()) return false;
            if (block.find(vq::test::okLine) != std::string::npos) return true;
            if (block.find("-!-!-!-!-error-!-!-!-!-") != std::string::npos) {
                std::fprintf(stderr, "%s => %s", line.c_str(), block.c_str());
                return false;
            }
        }
        return false;
    }

    bool inClient(const std::string& command) {
        return vq::test::shell("ip netns exec " + client + " " + command) == 0;
    }
    // Whether the address answers the client's pings within the usual wait.
    bool clientReaches(const std::string& address) {
        return vq::test::eventually([&] { return inClient("ping -q -c 1 -W 1 " + address + " >/dev/null 2>&1"); });
    }

    vq::test::netnsFixture ns;
    const std::string client;
    std::unique_ptr<vq::test::runningAgent> agent;
    std::unique_ptr<vq::test::tcpClient> session;

private:
    bool clientMade = false;
};

} // namespace vqbench
