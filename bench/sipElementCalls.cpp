// Calls per second placed and ended through a sip element (its sendSipRequest and bye, the call
// followed by the layer's events), beside the same calls driven by raw commands on a socket to
// the same agent, and beside sipp's UAC against the same sipp UAS. The agent's stack stands on a
// veth end in a network namespace of its own; the kernel end (192.0.2.1) holds both sipps.
// Needs root and sipp; without them each benchmark reports why it skipped.
#include "tests/agent/agentTestUtil.h"
#include "tests/link/linkTestUtil.h"

#include "controller/client.h"
#include "elements/network/sipElement.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

extern char** environ;

namespace {

using namespace vq::test;

const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";
const std::string target = "sip:service@192.0.2.1:5070";

// A program started through the shell, ended with SIGTERM.
class program {
public:
    explicit program(const std::string& command) {
        const std::string line = "exec " + command;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    }
    ~program() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

private:
    pid_t pid = -1;
};

// The namespace with the veth pair and sipp's UAS answering every call on 5070.
struct sipBench {
    netnsFixture ns;
    std::unique_ptr<program> uas;
    std::string agentEnd, why;

    sipBench() {
        why = ns.create();
        if (!why.empty()) return;
        if (shell("command -v sipp >/dev/null && command -v ethtool >/dev/null") != 0) {
            why = "needs sipp and ethtool";
            return;
        }
        const std::string id = std::to_string(getpid());
        agentEnd = "vqbs" + id + "a";
        const std::string kernelEnd = "vqbs" + id + "b";
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500) ||
            ns.run("ethtool -K " + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0 ||
            ns.run("ip addr add " + std::string(kernelAddress) + "/24 dev " + kernelEnd) != 0 || !ns.enter()) {
            why = "cannot set up the veth pair";
            return;
        }
        uas = std::make_unique<program>("sipp -sn uas -i " + std::string(kernelAddress) +
                                        " -p 5070 -nostdin >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The command lines of the stack up to the sip layer s1.
    std::vector<std::string> stackLines() const {
        return {"activate if 0 " + agentEnd, "new/e1 " + agentEnd + " ethernet 02:00:00:00:02:10",
                "new/h1 e1 ip " + std::string(stackAddress) + " " + kernelAddress + " 255.255.255.0",
                "new/u1 h1 udp 5060", "new/s1 u1 sip"};
    }
};

// Made by the first benchmark; at exit its sipp ends and the namespace goes.
sipBench& bench() {
    static sipBench made;
    return made;
}

// An agent of its own for one benchmark (the agent serves one controller connection); its
// layers go with it.
struct benchAgent {
    runningAgent agent;
    ~benchAgent() { agent->removeAllLayers(); }
    bool stackAnswers() {
        return shell("ping -q -c 1 -W 2 " + std::string(stackAddress) + " >/dev/null 2>&1") == 0;
    }
};

bool waitUntil(const std::function<bool()>& condition, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// One call after the other through the element: Invite, the established event in its session
// list, Bye, the terminated event taking it out again.
void BM_callsThroughTheSipElement(benchmark::State& state) {
    sipBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    benchAgent a;
    if (a.agent.state != 1) {
        state.SkipWithError("the agent did not start");
        return;
    }
    vq::client link{nullptr};
    link.setAddress("127.0.0.1:" + std::to_string(a.agent.port()));
    link.launch();
    link.connect();
    if (!eventually([&] { return link.getState() >= vq::clientConnected; }, 5000)) {
        state.SkipWithError("the link did not connect");
        return;
    }
    for (const std::string& line : b.stackLines())
        if (!link.sendCommand(line, false, nullptr, nullptr)) {
            state.SkipWithError(("the agent refused: " + line).c_str());
            return;
        }
    if (!a.stackAnswers()) {
        state.SkipWithError("the stack does not answer pings");
        return;
    }
    vq::vyxSipElement element(&link, "s1");
    link.addElement(&element);
    for (auto _ : state) {
        std::string session;
        const char* failed = nullptr;
        if (!element.sendSipRequest(session, "Invite", target, "", "", "", "", 0)) failed = "the call was not placed";
        else if (!waitUntil([&] { return element.hasSession(session); }, 5000)) failed = "the call was not established";
        else if (!element.bye("0x" + session, false)) failed = "Bye was refused";
        else if (!waitUntil([&] { return !element.hasSession(session); }, 5000)) failed = "the call did not end";
        if (failed) {
            state.SkipWithError(failed);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    link.shutdownAndWait();
    link.removeElement(&element);
}
BENCHMARK(BM_callsThroughTheSipElement)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The agent's own rate: the same calls as command lines and events on a plain socket.
void BM_callsByRawCommands(benchmark::State& state) {
    sipBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    benchAgent a;
    if (a.agent.state != 1) {
        state.SkipWithError("the agent did not start");
        return;
    }
    tcpClient c(a.agent.port());
    for (const std::string& line : b.stackLines()) {
        c.send(line + "\n");
        if (c.readUntil("\n" + okLine).find(errorLine) != std::string::npos) {
            state.SkipWithError(("the agent refused: " + line).c_str());
            return;
        }
    }
    if (!a.stackAnswers()) {
        state.SkipWithError("the stack does not answer pings");
        return;
    }
    for (auto _ : state) {
        c.send("query \"s1\" \"Invite\" \"" + target + "\"\n");
        const std::string called = c.readUntil("\n" + okLine);
        const size_t at = called.find("called ");
        if (at == std::string::npos || called.size() < at + 15) {
            state.SkipWithError(("the call was not placed: " + called).c_str());
            break;
        }
        const std::string h = called.substr(at + 7, 8);
        if (c.readUntil("call_established " + h).find("call_established " + h) == std::string::npos) {
            state.SkipWithError("the call was not established");
            break;
        }
        c.send("query \"s1\" \"Bye\" \"" + h + "\"\n");
        if (c.readUntil("call_terminated " + h).find("call_terminated " + h) == std::string::npos) {
            state.SkipWithError("the call did not end");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_callsByRawCommands)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer's figure: sipp's UAC offering 20,000 calls at 10,000 a second to sipp's UAS; the
// calls its closing screen counts as successful, per second of the run.
void BM_sippUacAgainstSippUas(benchmark::State& state) {
    sipBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    program peer("sipp -sn uas -i " + std::string(kernelAddress) + " -p 5072 -nostdin >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    char folder[] = "/tmp/vq-bench-sipp-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string screen = std::string(folder) + "/uac.out";
    int64_t successful = 0;
    for (auto _ : state) {
        shell("sipp -sn uac " + std::string(kernelAddress) + ":5072 -i " + kernelAddress +
              " -p 5073 -r 10000 -m 20000 -timeout 60 -nostdin >" + screen + " 2>&1");
        std::ifstream in(screen);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last screen's cumulative column.
        static const std::regex counted("Successful call +\\| +[0-9]+ +\\| +([0-9]+)");
        for (std::sregex_iterator at(text.begin(), text.end(), counted), end; at != end; ++at)
            successful = std::stoll((*at)[1].str());
    }
    ::unlink(screen.c_str());
    ::rmdir(folder);
    if (successful == 0) state.SkipWithError("sipp counted no successful call");
    state.SetItemsProcessed(successful);
}
BENCHMARK(BM_sippUacAgainstSippUas)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
