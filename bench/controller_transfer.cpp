// File transfer between a link and the agent on loopback: upload and download of a 50 MB file
// (bytes per second), beside the peer's figure, socat copying the same file over a TCP
// connection into a file.
#include "tests/agent/agentTestUtil.h"

#include "controller/client.h"
#include "core/util/files.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

extern char** environ;

namespace {

using namespace vq::test;

constexpr size_t fileSize = 50u << 20;

// A home and a private temporary folder of the benchmark's own, a 50 MB file in a project
// folder, and an agent with a link connected to it.
struct transferBench {
    std::string root, project, temp;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<vq::client> link;

    bool start() {
        // The agent keeps uploads in the private temporary folder, which lies in the runtime
        // folder, a tmpfs on a usual system; the benchmark puts everything on one (socat's copy
        // too) when /dev/shm is there.
        const bool shm = std::filesystem::is_directory("/dev/shm");
        std::string base = std::string(shm ? "/dev/shm" : "/tmp") + "/vq-bench-transfer-XXXXXX";
        std::vector<char> pattern(base.begin(), base.end());
        pattern.push_back('\0');
        if (!mkdtemp(pattern.data())) return false;
        root = pattern.data();
        project = root + "/project/";
        std::filesystem::create_directories(root + "/home");
        std::filesystem::create_directories(root + "/run");
        std::filesystem::create_directories(project);
        ::chmod((root + "/run").c_str(), 0700);
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        temp = vq::getTempFolder();
        std::string data(fileSize, '\0');
        std::mt19937 random(3);
        for (size_t i = 0; i < data.size(); i += 4) {
            const uint32_t r = random();
            std::memcpy(&data[i], &r, std::min<size_t>(4, data.size() - i));
        }
        FILE* f = fopen((project + "big.bin").c_str(), "wb");
        if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) return false;
        fclose(f);
        agent = std::make_unique<runningAgent>();
        if (agent->state != 1) return false;
        link = std::make_unique<vq::client>(nullptr);
        link->setProjectFolder(project);
        link->setAddress("127.0.0.1:" + std::to_string(agent->port()));
        link->launch();
        link->connect();
        return eventually([&] { return link->getState() >= vq::clientConnected; }, 5000);
    }
    ~transferBench() {
        if (link) link->shutdownAndWait();
        link.reset();
        agent.reset();
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

void BM_uploadToAgent(benchmark::State& state) {
    transferBench b;
    if (!b.start()) {
        state.SkipWithError("agent or link did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink((b.temp + "big.bin").c_str());   // otherwise the agent holds it and says "stop"
        state.ResumeTiming();
        if (!b.link->xfer("big.bin", false)) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize));
}
BENCHMARK(BM_uploadToAgent)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_downloadFromAgent(benchmark::State& state) {
    transferBench b;
    if (!b.start() || !b.link->xfer("big.bin", false)) {
        state.SkipWithError("agent, link or upload failed");
        return;
    }
    for (auto _ : state) {
        std::string target = b.project + "back.bin";
        if (!b.link->download("big.bin", target, false, true)) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize));
}
BENCHMARK(BM_downloadFromAgent)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs a program with its arguments; its process id, or -1.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

bool exitedWell(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer's figure: socat reads the file and sends it over TCP on loopback to a second socat,
// which writes it into a file.
void BM_socatCopy(benchmark::State& state) {
    if (!haveTool("socat")) {
        state.SkipWithError("socat is not installed");
        return;
    }
    transferBench b;
    if (!b.start()) {
        state.SkipWithError("setup failed");
        return;
    }
    const std::string port = std::to_string(freePortOffset() + int(vq::server::basePort));
    const std::string out = b.root + "/copy.bin";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(out.c_str());
        const pid_t listener =
            spawn({"socat", "-u", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr", "OPEN:" + out + ",creat,trunc"});
        const bool listening = eventually(
            [&] { return commandOutput("ss -Htln 'sport = :" + port + "'").find(":" + port) != std::string::npos; },
            5000);
        state.ResumeTiming();
        const pid_t sender = spawn({"socat", "-u", "FILE:" + b.project + "big.bin", "TCP:127.0.0.1:" + port});
        const bool sent = exitedWell(sender);
        const bool received = exitedWell(listener);
        if (!listening || !sent || !received || vq::fileSize(out.c_str()) != fileSize) {
            state.SkipWithError("socat copy failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize));
}
BENCHMARK(BM_socatCopy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
