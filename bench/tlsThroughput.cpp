// Bulk TLS throughput: 64 MB sent by `openssl s_client` across a veth pair to the agent's tls
// server layer (ethernet/ip/tcp/tls, TLS 1.2 with AES-128-GCM) and handed up as plaintext, beside
// `openssl s_client` to `openssl s_server` across the same veth pair with the same version and
// cipher, in the same run; both figures in bytes per second, each timed until the receiving side
// holds all 64 MB. The sender lives in a network namespace of its own; the agent and s_server in
// another, at either end of the pair. Needs root and the openssl program.
#include "vethBenchRig.h"

#include "applayers/tls.h"
#include "core/util/files.h"
#include "tests/applayers/tlsTestCerts.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace vq::test;
using vqbench::vethBenchRig;

constexpr int64_t totalBytes = 64 << 20;
const char* const cipher = "ECDHE-ECDSA-AES128-GCM-SHA256";

// Takes the plaintext the tls layer hands up and counts it.
class sink : public vq::protocol {
public:
    sink() : protocol("sink", true) {}
    int getIndex(std::string& key, vq::msg&) override {
        key = "sink";
        return 1;
    }
    int sendUp(vq::msg& packet) override {
        received += packet.getLength(-1);
        return 2;
    }
    std::atomic<int64_t> received{0};
};

struct rig {
    vethBenchRig net{"vqtlsb"};
    tlsTestCerts certs;
    sink* plaintext = nullptr;
    std::string why;

    rig() {
        // s_server's address on the agent's end of the pair; the agent's stack answers for .10.
        why = net.start({{"vqbk", "vqbs", "192.0.2.1", "192.0.2.20"}});
        if (!why.empty()) return;
        const std::string folder = vq::getTempFolder() + "bench-certs-" + std::to_string(getpid());
        if (vq::getTempFolder().empty() || ::mkdir(folder.c_str(), 0700) != 0 || !certs.make(folder)) {
            why = "the openssl program could not make certificates";
            return;
        }
        const std::string q = "\"";
        if (!net.command("activate if 0 vqbs") || !net.command("new/e1 vqbs ethernet 02:00:00:00:02:10") ||
            !net.command("new/h1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0") || !net.command("new/t1 h1 tcp 4433") ||
            !net.command("query t1 \"Listen\"") ||
            !net.command("new/s1 t1 tls " + q + certs.ca() + q + " " + q + certs.serverKey() + q + " " + q +
                         certs.serverCert() + q) ||
            !net.command("set t1 \"No_Events\" 1") || !net.command("set s1 \"No_Events\" 1")) {
            why = "the agent did not build the stack";
            return;
        }
        plaintext = new sink();   // the agent deletes it with the other layers
        vq::protocol::findByTag("s1")->addProtocol("sink", plaintext);
        if (!net.clientReaches("192.0.2.10")) why = "the stack does not answer pings";
    }
    ~rig() {
        if (!certs.folder.empty()) shell("rm -rf '" + certs.folder + "'");
    }

    // 64 MB of s_client towards the address and port, in the background.
    std::thread send(const std::string& address, int port) {
        const std::string line = "ip netns exec " + net.client + " sh -c 'head -c " + std::to_string(totalBytes) +
                                 " /dev/zero | timeout 120 openssl s_client -connect " + address + ":" +
                                 std::to_string(port) + " -tls1_2 -cipher " + cipher +
                                 " -quiet -no_ign_eof >/dev/null 2>&1'";
        return std::thread([line] { shell(line); });
    }
};

rig& bench() {
    static rig r;
    return r;
}

// Waits until the count reaches the total; false after two minutes.
bool awaitAll(const std::function<int64_t()>& count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (count() < totalBytes) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BM_tlsLayerReceives(benchmark::State& state) {
    rig& r = bench();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    for (auto _ : state) {
        r.plaintext->received = 0;
        std::thread sender = r.send("192.0.2.10", 4433);
        const bool all = awaitAll([&] { return r.plaintext->received.load(); });
        sender.join();
        if (!all) {
            state.SkipWithError("the tls layer did not receive everything");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes);
}
BENCHMARK(BM_tlsLayerReceives)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer's figure: s_server on the other end of the same pair.
void BM_opensslServerReceives(benchmark::State& state) {
    rig& r = bench();
    if (!r.why.empty()) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    const std::string output = "/dev/shm/vq-tls-bench-" + std::to_string(getpid());
    for (auto _ : state) {
        state.PauseTiming();
        // s_server ends when its input does: it reads a pipe that this side holds open, and it
        // leaves after its one connection (-naccept 1).
        int input[2];
        if (::pipe(input) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, input[0], 0);
        posix_spawn_file_actions_addclose(&files, input[1]);
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        const std::string cert = r.certs.serverCert(), key = r.certs.serverKey();
        const char* argv[] = {"timeout", "120", "openssl", "s_server", "-accept", "4443", "-cert", cert.c_str(),
                              "-key", key.c_str(), "-tls1_2", "-cipher", cipher, "-naccept", "1", "-quiet", nullptr};
        pid_t server = -1;
        const bool spawned =
            posix_spawnp(&server, "timeout", &files, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&files);
        ::close(input[0]);
        if (!spawned) {
            ::close(input[1]);
            state.SkipWithError("s_server did not start");
            break;
        }
        eventually([] { return shell("ss -ltn | grep -q ':4443 '") == 0; });
        state.ResumeTiming();
        std::thread sender = r.send("192.0.2.20", 4443);
        const bool all = awaitAll([&] { return int64_t(vq::fileSize(output.c_str())); });
        sender.join();
        state.PauseTiming();
        int status = 0;
        ::waitpid(server, &status, 0);
        ::close(input[1]);
        state.ResumeTiming();
        if (!all) {
            state.SkipWithError("s_server did not receive everything");
            break;
        }
    }
    ::unlink(output.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes);
}
BENCHMARK(BM_opensslServerReceives)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
