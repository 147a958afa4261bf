// Bulk TLS echoed both ways: 100 MB sent by `openssl s_client` across a veth pair to the agent's
// ethernet/ip/tcp/tls/echo stack (TLS 1.2, AES-128-GCM), decrypted, echoed and encrypted again,
// with a controller session attached that reads what the agent sends it; beside the same
// s_client against `openssl s_server` echoing through the kernel's TCP (its output fed back to its
// input) across a second veth pair in the same run. Each figure is bytes per second, timed until
// s_client holds all 100 MB of the echo. Every layer of the stack carries "No_Events", the setting
// a user gives a stack that carries bulk data. The sender lives in a network namespace of its own;
// the agent and s_server in another, each at the end of its own pair. Needs root and openssl.
#include "peerRatio.h"

#include "core/util/files.h"
#include "tests/agent/agentTestUtil.h"
#include "tests/applayers/tlsTestCerts.h"
#include "tests/link/linkTestUtil.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace vq::test;

constexpr int64_t totalBytes = 100 << 20;
const char* const cipher = "ECDHE-ECDSA-AES128-GCM-SHA256";

vqbench::peerRatio ratio("tls layer, 100 MB echoed, controller attached", "s_server echo", 0.50);

// A shell command line in a process group of its own, so that ending it ends its pipeline.
struct groupProcess {
    pid_t pid = -1;
    // With a pipe, its reading end becomes the standard input and its writing end the output.
    bool start(const std::string& line, const int* loop = nullptr) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (loop) {
            posix_spawn_file_actions_adddup2(&files, loop[0], 0);
            posix_spawn_file_actions_adddup2(&files, loop[1], 1);
        }
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        const bool ok = posix_spawnp(&pid, "sh", &files, &attributes, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        if (!ok) pid = -1;
        return ok;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~groupProcess() { stop(); }
};

struct rig {
    netnsFixture ns;
    std::string peer = "vqtleb" + std::to_string(getpid());
    tlsTestCerts certs;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<tcpClient> session;
    std::string why;
    std::string output = "/dev/shm/vq-tls-echo-" + std::to_string(getpid());

    bool command(const std::string& line) {
        if (!session->send(line + "\n")) return false;
        for (int blocks = 0; blocks < 20000; ++blocks) {
            const std::string block = session->readUntil("-!-!-!-!-\n", 5000);
            if (block.empty()) return false;
            if (block.find(okLine) != std::string::npos) return true;
            if (block.find("-!-!-!-!-error-!-!-!-!-") != std::string::npos) {
                std::fprintf(stderr, "%s => %s", line.c_str(), block.c_str());
                return false;
            }
        }
        return false;
    }
    bool inPeer(const std::string& command) { return shell("ip netns exec " + peer + " " + command) == 0; }

    rig() {
        if (!haveTool("openssl")) {
            why = "openssl missing";
            return;
        }
        why = ns.create();
        if (!why.empty()) return;
        const std::string folder = vq::getTempFolder() + "bench-echo-certs-" + std::to_string(getpid());
        if (vq::getTempFolder().empty() || ::mkdir(folder.c_str(), 0700) != 0 || !certs.make(folder)) {
            why = "the openssl program could not make certificates";
            return;
        }
        shell("ip netns del " + peer + " >/dev/null 2>&1");
        if (shell("ip netns add " + peer) != 0 || !ns.addVethPair("vqek", "vqes", 1500) ||
            !ns.addVethPair("vqok", "vqos", 1500) || ns.run("ip link set vqek netns " + peer) != 0 ||
            ns.run("ip link set vqok netns " + peer) != 0) {
            why = "cannot make the namespaces and the veth pairs";
            return;
        }
        inPeer("ip link set lo up");
        inPeer("ip link set vqek up");
        inPeer("ip addr add 192.0.2.1/24 dev vqek");
        inPeer("ethtool -K vqek tx off rx off >/dev/null 2>&1");
        inPeer("ip link set vqok up");
        inPeer("ip addr add 198.51.100.1/24 dev vqok");
        inPeer("ethtool -K vqok tx off rx off >/dev/null 2>&1");
        ns.run("ip link set lo up");
        ns.run("ip link set vqes up");
        ns.run("ethtool -K vqes tx off rx off >/dev/null 2>&1");
        ns.run("ip link set vqos up");
        ns.run("ip addr add 198.51.100.20/24 dev vqos");
        ns.run("ethtool -K vqos tx off rx off >/dev/null 2>&1");
        if (!ns.enter()) {
            why = "cannot enter the namespace";
            return;
        }
        agent = std::make_unique<runningAgent>();
        if (agent->state != 1) {
            why = "the agent did not start";
            return;
        }
        session = std::make_unique<tcpClient>(agent->port());
        const std::string q = "\"";
        if (!command("activate if 0 vqes") || !command("new/e1 vqes ethernet 02:00:00:00:02:10") ||
            !command("new/h1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0") || !command("new/t1 h1 tcp 4433") ||
            !command("query t1 \"Listen\"") ||
            !command("new/s1 t1 tls " + q + certs.ca() + q + " " + q + certs.serverKey() + q + " " + q +
                     certs.serverCert() + q) ||
            !command("new/x1 s1 echo 0")) {
            why = "the agent did not build the stack";
            return;
        }
        for (const char* layer : {"e1", "h1", "t1", "s1", "x1"}) {
            if (!command(std::string("set ") + layer + " \"No_Events\" 1")) {
                why = "the agent did not take No_Events";
                return;
            }
        }
        if (!eventually([&] { return inPeer("ping -q -c 1 -W 1 192.0.2.10 >/dev/null 2>&1"); }))
            why = "the stack does not answer pings";
        else if (!eventually([&] { return inPeer("ping -q -c 1 -W 1 198.51.100.20 >/dev/null 2>&1"); }))
            why = "s_server's end of the second pair does not answer pings";
    }
    ~rig() {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        shell("ip netns del " + peer + " >/dev/null 2>&1");
        ::unlink(output.c_str());
        if (!certs.folder.empty()) shell("rm -rf '" + certs.folder + "'");
    }

    // Sends 100 MB to the address and port and waits until all of it came back (the controller
    // session is read meanwhile); false after two minutes.
    bool echo(const std::string& address, int port) {
        ::unlink(output.c_str());
        // s_client -quiet goes on reading after its input ended; it is stopped once it holds all.
        groupProcess client;
        if (!client.start("ip netns exec " + peer + " sh -c 'head -c " + std::to_string(totalBytes) +
                          " /dev/zero | exec timeout 150 openssl s_client -connect " + address + ":" +
                          std::to_string(port) + " -tls1_2 -cipher " + cipher + " -quiet >" + output +
                          " 2>/dev/null'"))
            return false;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) session->drain(20);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool all = true;
        while (int64_t(vq::fileSize(output.c_str())) < totalBytes) {
            if (std::chrono::steady_clock::now() > end) {
                all = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        reader.join();
        client.stop();
        return all;
    }
};

rig& bench() {
    static rig r;
    return r;
}

void BM_tlsLayerEchoes(benchmark::State& state) {
    rig& r = bench();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!r.echo("192.0.2.10", 4433)) {
            state.SkipWithError("the tls layer did not echo everything");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ratio.ours(double(totalBytes) / seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes);
}
BENCHMARK(BM_tlsLayerEchoes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The peer's figure: s_server at the end of the second pair, its output fed back to its input.
void BM_opensslServerEchoes(benchmark::State& state) {
    rig& r = bench();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // s_server writes what it receives to its output and sends what it reads from its input:
        // one pipe from the one to the other makes it an echo. The pipe holds 1 MB, so that
        // s_server, which blocks on a full output, never waits for itself.
        int loop[2];
        if (::pipe2(loop, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        ::fcntl(loop[1], F_SETPIPE_SZ, 1 << 20);
        groupProcess server;
        const bool started = server.start("exec timeout 150 openssl s_server -accept 4443 -cert " +
                                              r.certs.serverCert() + " -key " + r.certs.serverKey() +
                                              " -tls1_2 -cipher " + cipher + " -naccept 1 -quiet 2>/dev/null",
                                          loop);
        ::close(loop[0]);
        ::close(loop[1]);
        if (!started) {
            state.SkipWithError("s_server did not start");
            return;
        }
        eventually([] { return shell("ss -ltn | grep -q ':4443 '") == 0; });
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool all = r.echo("198.51.100.20", 4443);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        server.stop();
        state.ResumeTiming();
        if (!all) {
            state.SkipWithError("s_server did not echo everything");
            return;
        }
        ratio.peer(double(totalBytes) / seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes);
}
BENCHMARK(BM_opensslServerEchoes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace
