// GET requests per second answered by the agent's http layer with pushed content (1 KB), across a
// veth pair, measured with `ab -k -c 8`, beside the same `ab` against `busybox httpd` serving the
// same 1 KB file across the same pair in the same run. ab lives in a network namespace of its own;
// the agent and busybox httpd in another, at either end of the pair. Needs root, ab and busybox.
#include "vethBenchRig.h"

#include "applayers/http.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

extern char** environ;

namespace {

using namespace vq::test;
using vqbench::vethBenchRig;

constexpr int requests = 1000;

struct rig {
    vethBenchRig net{"vqhttpb"};
    std::string folder;
    std::string why;
    pid_t httpd = -1;

    rig() {
        if (!haveTool("ab") || !haveTool("busybox")) {
            why = "ab or busybox missing";
            return;
        }
        // busybox httpd's address on the agent's end of the pair; the agent's stack answers for .10.
        why = net.start({{"vqbk", "vqbs", "192.0.2.1", "192.0.2.20"}});
        if (!why.empty()) return;
        folder = "/dev/shm/vq-http-bench-" + std::to_string(getpid());
        ::mkdir(folder.c_str(), 0700);
        if (shell("head -c 1024 /dev/zero | tr '\\0' x >" + folder + "/index.html") != 0) {
            why = "cannot write the served file";
            return;
        }
        // In the foreground, so that it ends with this process's signal to its own pid.
        const char* argv[] = {"busybox", "httpd", "-f", "-p", "192.0.2.20:8081", "-h", folder.c_str(), nullptr};
        if (posix_spawnp(&httpd, "busybox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            httpd = -1;
            why = "busybox httpd did not start";
            return;
        }
        const std::string content(1024, 'x');
        if (!net.command("activate if 0 vqbs") || !net.command("new/e1 vqbs ethernet 02:00:00:00:02:10") ||
            !net.command("new/h1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0") || !net.command("new/t1 h1 tcp 8080") ||
            !net.command("new/w1 t1 http") || !net.command("set t1 \"No_Events\" 1") ||
            // ab -k keeps a connection only when the answer says "Keep-Alive", which the layer
            // does not write: each answer closes its connection, as busybox httpd does.
            !net.command("query w1 \"Push_Content none " + content + "\"")) {
            why = "the agent did not build the stack";
            return;
        }
        if (!net.clientReaches("192.0.2.10")) why = "the stack does not answer pings";
    }
    ~rig() {
        if (httpd > 0) {
            ::kill(httpd, SIGTERM);
            ::waitpid(httpd, nullptr, 0);
        }
        if (!folder.empty()) shell("rm -rf '" + folder + "'");
    }

    // ab's requests per second against the URL; 0 when it failed or lost requests.
    double ab(const std::string& url) {
        const std::string out = commandOutput("ip netns exec " + net.client + " timeout 120 ab -q -k -c 8 -n " +
                                              std::to_string(requests) + " " + url + " 2>&1");
        const size_t failed = out.find("Failed requests:");
        if (failed == std::string::npos || std::atoi(out.c_str() + failed + 16) != 0) {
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

void measure(benchmark::State& state, const std::string& url) {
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
    }
    state.counters["requests_per_second"] = rate;
}

void BM_httpLayerAnswers(benchmark::State& state) { measure(state, "http://192.0.2.10:8080/index.html"); }
BENCHMARK(BM_httpLayerAnswers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The peer's figure: busybox httpd on the other end of the same pair.
void BM_busyboxHttpdAnswers(benchmark::State& state) { measure(state, "http://192.0.2.20:8081/index.html"); }
BENCHMARK(BM_busyboxHttpdAnswers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
