// GET requests per second answered by the agent's http layer with pushed content (1 KB) under
// concurrency: `ab -n 2000 -c 200` (a new connection per request) across a veth pair, with a
// controller session attached that reads the layer's events, beside the same `ab` against
// lighttpd serving the same 1 KB file across a second veth pair in the same run. ab lives in a
// network namespace of its own; the agent and lighttpd in another, each at the end of its own
// pair. Needs root, ab and lighttpd.
#include "peerRatio.h"
#include "vethBenchRig.h"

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
#include <vector>

extern char** environ;

namespace {

using namespace vq::test;
using vqbench::vethBenchRig;

constexpr int requests = 2000;
constexpr int concurrency = 200;

vqbench::peerRatio ratio("http layer, ab -n 2000 -c 200 over veth", "lighttpd", 0.80);

struct rig {
    vethBenchRig net{"vqhcb"};
    std::string folder;
    std::string why;
    pid_t server = -1;

    rig() {
        if (!haveTool("ab") || !haveTool("lighttpd")) {
            why = "ab or lighttpd missing";
            return;
        }
        why = net.start({{"vqck", "vqcs", "192.0.2.1", ""}, {"vqlk", "vqls", "198.51.100.1", "198.51.100.20"}});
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
        // In the foreground, so that it ends with this process's signal to its own pid.
        const std::string conf = folder + "/lighttpd.conf";
        const char* argv[] = {"lighttpd", "-D", "-f", conf.c_str(), nullptr};
        if (posix_spawnp(&server, "lighttpd", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            server = -1;
            why = "lighttpd did not start";
            return;
        }
        const std::string content(1024, 'x');
        if (!net.command("activate if 0 vqcs") || !net.command("new/e1 vqcs ethernet 02:00:00:00:02:10") ||
            !net.command("new/h1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0") || !net.command("new/t1 h1 tcp 8080") ||
            !net.command("new/w1 t1 http") || !net.command("set t1 \"No_Events\" 1") ||
            !net.command("query w1 \"Push_Content none " + content + "\"")) {
            why = "the agent did not build the stack";
            return;
        }
        if (!net.clientReaches("192.0.2.10"))
            why = "the stack does not answer pings";
        else if (!net.clientReaches("198.51.100.20"))
            why = "lighttpd's end of the second pair does not answer pings";
    }
    ~rig() {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        if (!folder.empty()) shell("rm -rf '" + folder + "'");
    }

    // ab's requests per second against the URL; 0 when it failed or lost requests. The
    // controller session is read all the while, as a controller reads its events.
    double ab(const std::string& url) {
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) net.session->drain(20);
        });
        const std::string out = commandOutput("ip netns exec " + net.client + " timeout 120 ab -q -c " +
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

// ab against the agent and against lighttpd, turn about in rounds (which goes first
// alternates): the machine's load moves both figures between runs, so each round's ratio is
// taken from two runs next to each other and the median of the rounds' ratios is printed.
constexpr int rounds = 9;

void BM_httpLayerBesideLighttpd(benchmark::State& state) {
    rig& r = bench();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    std::vector<double> ours, lighttpd;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double agentRate = 0, peerRate = 0;
            auto agentSide = [&] { agentRate = r.ab("http://192.0.2.10:8080/index.html"); };
            auto peerSide = [&] { peerRate = r.ab("http://198.51.100.20:8081/index.html"); };
            if (round % 2 == 0) {
                agentSide();
                peerSide();
            } else {
                peerSide();
                agentSide();
            }
            if (agentRate <= 0 || peerRate <= 0) {
                state.SkipWithError("ab failed");
                return;
            }
            ours.push_back(agentRate);
            lighttpd.push_back(peerRate);
            ratio.round(agentRate, peerRate);
        }
    }
    state.counters["rounds"] = double(ours.size());
    state.counters["agent_requests_per_second"] = vqbench::peerRatio::median(ours);
    state.counters["lighttpd_requests_per_second"] = vqbench::peerRatio::median(lighttpd);
    state.counters["agent_vs_lighttpd"] = ratio.medianRatio();
}
BENCHMARK(BM_httpLayerBesideLighttpd)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
