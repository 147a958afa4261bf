// Bulk TLS echoed both ways: 100 MB sent by `openssl s_client` across a veth pair to the agent's
// ethernet/ip/tcp/tls/echo stack (TLS 1.2, AES-128-GCM), decrypted, echoed and encrypted again,
// with a controller session attached that reads what the agent sends it; beside the same
// s_client against `openssl s_server` echoing through the kernel's TCP (its output fed back to its
// input) across a second veth pair in the same run. Each figure is bytes per second, timed until
// s_client holds all 100 MB of the echo. Every layer of the stack carries "No_Events", the setting
// a user gives a stack that carries bulk data. The sender lives in a network namespace of its own;
// the agent and s_server in another, each at the end of its own pair. Needs root and openssl.
#include "peerRatio.h"
#include "vethBenchRig.h"

#include "core/util/files.h"
#include "tests/applayers/tlsTestCerts.h"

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
using vqbench::vethBenchRig;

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
    vethBenchRig net{"vqtleb"};
    tlsTestCerts certs;
    std::string why;
    std::string output = "/dev/shm/vq-tls-echo-" + std::to_string(getpid());

    rig() {
        if (!haveTool("openssl")) {
            why = "openssl missing";
            return;
        }
        why = net.start({{"vqek", "vqes", "192.0.2.1", ""}, {"vqok", "vqos", "198.51.100.1", "198.51.100.20"}});
        if (!why.empty()) return;
        const std::string folder = vq::getTempFolder() + "bench-echo-certs-" + std::to_string(getpid());
        if (vq::getTempFolder().empty() || ::mkdir(folder.c_str(), 0700) != 0 || !certs.make(folder)) {
            why = "the openssl program could not make certificates";
            return;
        }
        const std::string q = "\"";
        if (!net.command("activate if 0 vqes") || !net.command("new/e1 vqes ethernet 02:00:00:00:02:10") ||
            !net.command("new/h1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0") || !net.command("new/t1 h1 tcp 4433") ||
            !net.command("query t1 \"Listen\"") ||
            !net.command("new/s1 t1 tls " + q + certs.ca() + q + " " + q + certs.serverKey() + q + " " + q +
                         certs.serverCert() + q) ||
            !net.command("new/x1 s1 echo 0")) {
            why = "the agent did not build the stack";
            return;
        }
        for (const char* layer : {"e1", "h1", "t1", "s1", "x1"}) {
            if (!net.command(std::string("set ") + layer + " \"No_Events\" 1")) {
                why = "the agent did not take No_Events";
                return;
            }
        }
        if (!net.clientReaches("192.0.2.10"))
            why = "the stack does not answer pings";
        else if (!net.clientReaches("198.51.100.20"))
            why = "s_server's end of the second pair does not answer pings";
    }
    ~rig() {
        ::unlink(output.c_str());
        if (!certs.folder.empty()) shell("rm -rf '" + certs.folder + "'");
    }

    // Sends 100 MB to the address and port and waits until all of it came back (the controller
    // session is read meanwhile); false after two minutes.
    bool echo(const std::string& address, int port) {
        ::unlink(output.c_str());
        // s_client -quiet goes on reading after its input ended; it is stopped once it holds all.
        groupProcess client;
        if (!client.start("ip netns exec " + net.client + " sh -c 'head -c " + std::to_string(totalBytes) +
                          " /dev/zero | exec timeout 150 openssl s_client -connect " + address + ":" +
                          std::to_string(port) + " -tls1_2 -cipher " + cipher + " -quiet >" + output +
                          " 2>/dev/null'"))
            return false;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) net.session->drain(20);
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
