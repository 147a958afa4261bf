// GET requests per second answered by the agent's http layer with pushed content (1 KB) under
// concurrency: `ab -n 2000 -c 200` (a new connection per request) across a veth pair, with a
// controller session attached that reads the layer's events, beside the same `ab` against
// lighttpd serving the same 1 KB file across a second veth pair in the same run. ab lives in a
// network namespace of its own; the agent and lighttpd in another, each at the end of its own
// pair. Needs root, ab and lighttpd.
#include "peerRatio.h"

#include "tests/agent/agentTestUtil.h"
#include "tests/link/linkTestUtil.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace vq::test;

constexpr int requests = 2000;
constexpr int concurrency = 200;

vqbench::peerRatio ratio("http layer, ab -n 2000 -c 200 over veth", "lighttpd", 0.80);

struct rig {
    netnsFixture ns;
    std::string peer = "vqhcb" + std::to_string(getpid());
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<tcpClient> session;
    std::string why;
    pid_t server = -1;

    bool command(const std::string& line) {
        if (!session->send(line + "\n")) return false;
        for (int blocks = 0; blocks < 20000; ++blocks) {
            const std::string block = session->readUntil("-!-!-!-!-\n", 5000);
            if (block.empty()) return false;
            if (block.find(okLine) != std::string::npos) return true;
            if (block.find("-!-!-!-!-error-!-!-!-!-") != std::string::npos) return false;
        }
        return false;
    }
    bool inPeer(const std::string& command) { return shell("ip netns exec " + peer + " " + command) == 0; }

    rig() {
        if (!haveTool("ab") || !haveTool("lighttpd")) {
            why = "ab or lighttpd missing";
            return;
        }
        why = ns.create();
        if (!why.empty()) return;
        folder = "/dev/shm/vq-httpc-bench-" + std::to_string(getpid());
        ::mkdir(folder.c_str(), 0700);
        ::mkdir((folder + "/www").c_str(), 0755);
        if (shell("head -c 1024 /dev/zero | tr '\\0' x >" + folder + "/www/index.html") != 0) {
            why = "cannot write the served file";
            return;
        }
        {
            std::ofstream conf(folder + "/lighttpd.conf");
            conf << "server.document-root = \"" << folder << "/www\"\n"
                 << "server.bind = \"198.51.100.20\"\nserver.port = 8081\n"
                 << "server.errorlog = \"/dev/null\"\n"
                 << "server.max-connections = 1024\nserver.max-fds = 4096\n"
                 << "index-file.names = (\"index.html\")\n"
                 << "mimetype.assign = (\".html\" => \"text/html\")\n";
            if (!conf) {
                why = "cannot write lighttpd's configuration";
                return;
            }
        }
        shell("ip netns del " + peer + " >/dev/null 2>&1");
        if (shell("ip netns add " + peer) != 0 || !ns.addVethPair("vqck", "vqcs", 1500) ||
            !ns.addVethPair("vqlk", "vqls", 1500) || ns.run("ip link set vqck netns " + peer) != 0 ||
            ns.run("ip link set vqlk netns " + peer) != 0) {
            why = "cannot make the namespaces and the veth pairs";
            return;
        }
        inPeer("ip link set lo up");
        inPeer("ip link set vqck up");
        inPeer("ip addr add 192.0.2.1/24 dev vqck");
        inPeer("ethtool -K vqck tx off rx off >/dev/null 2>&1");
        inPeer("ip link set vqlk up");
        inPeer("ip addr add 198.51.100.1/24 dev vqlk");
        inPeer("ethtool -K vqlk tx off rx off >/dev/null 2>&1");
        ns.run("ip link set lo up");
        ns.run("ip link set vqcs up");
        ns.run("ethtool -K vqcs tx off rx off >/dev/null 2>&1");
        ns.run("ip link set vqls up");
        ns.run("ip addr add 198.51.100.20/24 dev vqls");
        ns.run("ethtool -K vqls tx off rx off >/dev/null 2>&1");
        if (!ns.enter()) {
            why = "cannot enter the namespace";
            return;
        }
        // In the foreground, so that it ends with this process's signal to its own pid.
        const std::string conf = folder + "/lighttpd.conf";
        const char* argv[] = {"lighttpd", "-D", "-f", conf.c_str(), nullptr};
        if (posix_spawnp(&server, "lighttpd", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            server = -1;
            why = "lighttpd did not start";
            return;
        }
        agent = std::make_unique<runningAgent>();
        if (agent->state != 1) {
            why = "the agent did not start";
            return;
        }
        session = std::make_unique<tcpClient>(agent->port());
        const std::string content(1024, 'x');
        if (!command("activate if 0 vqcs") || !command("new/e1 vqcs ethernet 02:00:00:00:02:10") ||
            !command("new/h1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0") || !command("new/t1 h1 tcp 8080") ||
            !command("new/w1 t1 http") || !command("set t1 \"No_Events\" 1") ||
            !command("query w1 \"Push_Content none " + content + "\"")) {
            why = "the agent did not build the stack";
            return;
        }
        if (!eventually([&] { return inPeer("ping -q -c 1 -W 1 192.0.2.10 >/dev/null 2>&1"); }))
            why = "the stack does not answer pings";
        else if (!eventually([&] { return inPeer("ping -q -c 1 -W 1 198.51.100.20 >/dev/null 2>&1"); }))
            why = "lighttpd's end of the second pair does not answer pings";
    }
    ~rig() {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        ns.leave();
        shell("ip netns del " + peer + " >/dev/null 2>&1");
        if (!folder.empty()) shell("rm -rf '" + folder + "'");
    }

    // ab's requests per second against the URL; 0 when it failed or lost requests. The
    // controller session is read all the while, as a controller reads its events.
    double ab(const std::string& url) {
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) session->drain(20);
        });
        const std::string out = commandOutput("ip netns exec " + peer + " timeout 120 ab -q -c " +
                                              std::to_string(concurrency) + " -n " + std::to_string(requests) +
                                              " " + url + " 2>&1");
        stop = true;
        reader.join();
        const size_t failed = out.find("Failed requests:");
        const size_t complete = out.find("Complete requests:");
        if (failed == std::string::npos || complete == std::string::npos ||
            std::atoi(out.c_str() + failed + 16) != 0 || std::atoi(out.c_str() + complete + 18) != requests) {
            std::fprintf(stderr, "%s\n", out.c_str());
            return 0;
        }
        const size_t at = out.find("Requests per second:");
        return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 20);
    }
};

rig& bench() {
    static rig r;
    return r;
}

void measure(benchmark::State& state, const std::string& url, bool ours) {
    rig& r = bench();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    double rate = 0;
    for (auto _ : state) {
        rate = r.ab(url);
        if (rate <= 0) {
            state.SkipWithError("ab failed");
            break;
        }
        if (ours)
            ratio.ours(rate);
        else
            ratio.peer(rate);
    }
    state.counters["requests_per_second"] = rate;
}

void BM_httpLayerConcurrent(benchmark::State& state) { measure(state, "http://192.0.2.10:8080/index.html", true); }
BENCHMARK(BM_httpLayerConcurrent)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The peer's figure: lighttpd at the end of the second pair.
void BM_lighttpdConcurrent(benchmark::State& state) { measure(state, "http://198.51.100.20:8081/index.html", false); }
BENCHMARK(BM_lighttpdConcurrent)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace
