// Calls per second that sipp's UAC completes against the agent's sip layer (answering by itself,
// media on a PCMU rtp layer), beside the same UAC against sipp's UAS across the same veth pair,
// in the same run: no pause, offered at a rate sipp cannot reach, so the limit of open calls sets
// the pace (sipp against sipp: 20,000 calls, at most 100 in progress). Also the agent's resident memory before
// and after the calls (finished dialogs and their transactions must be freed). The agent stands
// on one veth end in this process's network namespace; sipp's UAC runs on the other end in a
// namespace of its own (192.0.2.1), sipp's UAS on the agent's end with an address of its own.
// Needs root, sipp and ethtool; without them each benchmark reports why it skipped.
#include "bench/peerRatio.h"
#include "bench/sipRegisterScenario.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "tests/agent/agentTestUtil.h"
#include "tests/link/linkTestUtil.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace vq::test;

const char* const peerAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";
const char* const uasAddress = "192.0.2.20";
const char* const offered = " -r 10000 -d 0 -timeout 600 -nostdin";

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

// The agent's namespace (entered by this process) and the peer's, joined by a veth pair.
struct pairBench {
    netnsFixture ns;
    std::string peerNs, agentEnd, peerEnd, why;

    pairBench() {
        why = ns.create();
        if (!why.empty()) return;
        if (shell("command -v sipp >/dev/null && command -v ethtool >/dev/null") != 0) {
            why = "needs sipp and ethtool";
            return;
        }
        const std::string id = std::to_string(getpid());
        peerNs = "vqbp" + id;
        agentEnd = "vqbl" + id + "a";
        peerEnd = "vqbl" + id + "b";
        shell("ip netns del " + peerNs + " >/dev/null 2>&1");
        ns.run("ip link set lo up");
        if (shell("ip netns add " + peerNs) != 0 || !ns.addVethPair(peerEnd, agentEnd, 1500) ||
            ns.run("ip link set " + peerEnd + " netns " + peerNs) != 0 || peer("ip link set lo up") != 0 ||
            peer("ip link set " + peerEnd + " up") != 0 ||
            peer("ip addr add " + std::string(peerAddress) + "/24 dev " + peerEnd) != 0 ||
            peer("ethtool -K " + peerEnd + " tx off rx off >/dev/null 2>&1") != 0 ||
            ns.run("ip addr add " + std::string(uasAddress) + "/24 dev " + agentEnd) != 0 ||
            ns.run("ethtool -K " + agentEnd + " tx off rx off >/dev/null 2>&1") != 0 || !ns.enter()) {
            why = "cannot set up the veth pair";
            return;
        }
    }
    ~pairBench() {
        if (!peerNs.empty()) shell("ip netns del " + peerNs + " >/dev/null 2>&1");
    }
    int peer(const std::string& command) { return shell("ip netns exec " + peerNs + " " + command); }

    // sipp's UAC from the peer's end against the address and port; the successful and failed
    // calls of its last screen and the seconds the run took.
    struct outcome {
        int64_t successful = 0, failed = -1;
        double seconds = 0;
        // At a fixed rate: the times from each INVITE to its 200 (ms), in the order received.
        std::vector<double> answers;
        std::string screen;
        // Datagrams the peer's kernel dropped during the run for want of room in a receive buffer.
        int64_t peerDropped = 0;
    };
    // The peer namespace's count of UDP datagrams dropped for a full receive buffer.
    int64_t peerReceiveBufferErrors() {
        const std::string text = commandOutput("ip netns exec " + peerNs + " cat /proc/net/snmp");
        // Two "Udp:" lines: the names, then the values.
        const size_t names = text.find("Udp: ");
        const size_t values = names == std::string::npos ? names : text.find("Udp: ", names + 5);
        if (values == std::string::npos) return 0;
        std::istringstream n(text.substr(names, text.find('\n', names) - names)),
            v(text.substr(values, text.find('\n', values) - values));
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return std::strtoll(value.c_str(), nullptr, 10);
        return 0;
    }
    static void countCalls(const std::string& text, outcome& result) {
        static const std::regex successful("Successful call +\\| +[0-9]+ +\\| +([0-9]+)");
        static const std::regex failed("Failed call +\\| +[0-9]+ +\\| +([0-9]+)");
        for (std::sregex_iterator at(text.begin(), text.end(), successful), end; at != end; ++at)
            result.successful = std::stoll((*at)[1].str());
        for (std::sregex_iterator at(text.begin(), text.end(), failed), end; at != end; ++at)
            result.failed = std::stoll((*at)[1].str());
    }
    outcome uac(const std::string& destination, int calls = 20000, int inProgress = 100) {
        outcome result;
        char folder[] = "/tmp/vq-bench-sipp-XXXXXX";
        if (!::mkdtemp(folder)) return result;
        const std::string screen = std::string(folder) + "/uac.out";
        const auto start = std::chrono::steady_clock::now();
        peer("sipp -sn uac " + destination + " -i " + peerAddress + " -p 5070 -m " + std::to_string(calls) + " -l " +
              std::to_string(inProgress) + offered + " >" + screen + " 2>&1");
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ifstream in(screen);
        countCalls(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), result);
        ::unlink(screen.c_str());
        ::rmdir(folder);
        return result;
    }
    // sipp's UAC offering calls of 1 s at a fixed rate (calls a second), with its times from
    // INVITE to 200 (sipp's response time 1, traced per call).
    outcome atRate(const std::string& destination, int calls, int rate) {
        outcome result;
        char folder[] = "/tmp/vq-bench-sipp-XXXXXX";
        if (!::mkdtemp(folder)) return result;
        const std::string dir = folder;
        const int64_t droppedBefore = peerReceiveBufferErrors();
        const auto start = std::chrono::steady_clock::now();
        peer("sh -c 'cd " + dir + " && exec sipp -sn uac " + destination + " -i " + peerAddress +
             " -p 5070 -m " + std::to_string(calls) + " -r " + std::to_string(rate) + " -l " +
             std::to_string(4 * rate) + " -d 1000 -trace_rtt -rtt_freq 1000 -timeout " +
             std::to_string(calls / rate + 15) + " -nostdin >uac.out 2>&1'");
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.peerDropped = peerReceiveBufferErrors() - droppedBefore;
        std::ifstream in(dir + "/uac.out");
        result.screen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        countCalls(result.screen, result);
        // "Date_ms;response_time_ms;rtd_no", one line a call that got its 200.
        std::string line;
        for (const auto& file : std::filesystem::directory_iterator(dir)) {
            if (file.path().filename().string().find("_rtt.csv") == std::string::npos) continue;
            std::ifstream rtt(file.path());
            std::getline(rtt, line);
            while (std::getline(rtt, line)) {
                const size_t semicolon = line.find(';');
                if (semicolon != std::string::npos)
                    result.answers.push_back(std::strtod(line.c_str() + semicolon + 1, nullptr));
            }
        }
        shell("rm -rf " + dir);
        return result;
    }
};

// The 95th percentile of sipp's response times (INVITE to 200, its default UAC's rtd) over calls
// made one at a time against the destination; -1 when sipp wrote none.
double answerP95(pairBench& b, const std::string& destination, int calls) {
    char folder[] = "/tmp/vq-bench-rtt-XXXXXX";
    if (!::mkdtemp(folder)) return -1;
    const std::string dir = folder;
    b.peer("sh -c 'cd " + dir + " && exec sipp -sn uac " + destination + " -i " + peerAddress + " -p 5071 -m " +
           std::to_string(calls) + " -l 1 -r 20 -d 0 -timeout 120 -nostdin -trace_rtt -rtt_freq 1 >uac.out 2>&1'");
    std::vector<double> times;
    const std::string files = commandOutput("ls " + dir + "/*_rtt.csv 2>/dev/null");
    std::ifstream in(files.substr(0, files.find('\n')));
    for (std::string line; std::getline(in, line);) {
        // "Date_ms;response_time_ms;rtd_no": the second field (the heading line is passed over).
        const size_t at = line.find(';') + 1;
        if (at == 0 || at >= line.size() || !std::isdigit(static_cast<unsigned char>(line[at]))) continue;
        times.push_back(std::strtod(line.c_str() + at, nullptr));
    }
    shell("rm -rf " + dir);
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * 95 / 100)];
}

pairBench& bench() {
    static pairBench made;
    return made;
}

// The agent's layers on its end of the pair: ethernet and ip at the stack's address, then the
// given layers. Empty when the agent took every line and the stack answers pings; otherwise why
// not (the layers are removed).
std::string standStack(pairBench& b, runningAgent& agent, tcpClient& c, const std::vector<std::string>& layers) {
    std::vector<std::string> lines = {"activate if 0 " + b.agentEnd, "new/e1 " + b.agentEnd + " ethernet 02:00:00:00:02:10",
                                      "new/h1 e1 ip " + std::string(stackAddress) + " " + peerAddress + " 255.255.255.0"};
    lines.insert(lines.end(), layers.begin(), layers.end());
    for (const std::string& line : lines) {
        c.send(line + "\n");
        if (c.readUntil("\n" + okLine).find(errorLine) != std::string::npos) {
            agent->removeAllLayers();
            return "the agent refused: " + line;
        }
    }
    if (b.peer("ping -q -c 1 -W 2 " + std::string(stackAddress) + " >/dev/null 2>&1") != 0) {
        agent->removeAllLayers();
        return "the stack does not answer pings";
    }
    return std::string();
}

// The sip layer on udp 5060 answering by itself, its media on a PCMU rtp layer over the udp ports
// given ("first#count/step").
std::vector<std::string> answeringSipLayer(const std::string& mediaPorts, bool telephoneEvents = false) {
    std::vector<std::string> lines = {"new/u1 h1 udp 5060", "new/u2 h1 udp " + mediaPorts, "new/r1 u2 rtp audio 0",
                                      "new r1 codec pcmu 0"};
    // The digits' entry, as most testers' calls have it: it costs what the pcmu entry costs.
    if (telephoneEvents) lines.push_back("new r1 codec telephone-event 101");
    lines.push_back("new/s1 u1 sip r1");
    return lines;
}

size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    size_t total = 0, resident = 0;
    in >> total >> resident;
    return resident * size_t(::sysconf(_SC_PAGESIZE));
}

void report(benchmark::State& state, const pairBench::outcome& run) {
    if (run.successful == 0) {
        state.SkipWithError("sipp counted no successful call");
        return;
    }
    state.counters["calls_per_s"] = double(run.successful) / run.seconds;
    state.counters["successful"] = double(run.successful);
    state.counters["failed"] = double(run.failed);
    state.SetItemsProcessed(run.successful);
}

// The agent's sip layer answering sipp's calls by itself, with at most as many in progress as
// the argument says.
void BM_sippUacAgainstTheSipLayer(benchmark::State& state) {
    pairBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("the agent did not start");
        return;
    }
    tcpClient c(agent.port());
    const std::string why = standStack(b, agent, c, answeringSipLayer("40000#400/2"));
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The layer's events are read and dropped while the calls run, so none waits in the agent.
    std::atomic<bool> reading{true};
    std::thread events([&] {
        while (reading) c.drain(100);
    });
    // One call first, so that what stays for the process's life is there before the count.
    b.uac(std::string(stackAddress) + ":5060 -s service", 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::malloc_trim(0);
    const size_t before = residentBytes();
    pairBench::outcome run;
    const int inProgress = int(state.range(0));
    for (auto _ : state) run = b.uac(std::string(stackAddress) + ":5060 -s service", inProgress == 1 ? 100 : 1000, inProgress);
    // Finished dialogs go after their transactions' last timers; the queue's table of waiting
    // messages keeps its entries 30 s and lets them go at the next message after that, so one
    // more call at 31 s ends the wait. Then the memory is measured.
    size_t after = 0;
    for (int i = 0; i < 80; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (i == 62) b.uac(std::string(stackAddress) + ":5060 -s service", 1);
        ::malloc_trim(0);
        after = residentBytes();
        if (after <= before + before / 10) break;
    }
    reading = false;
    events.join();
    agent->removeAllLayers();
    report(state, run);
    state.counters["rss_before_MB"] = double(before) / 1e6;
    state.counters["rss_after_MB"] = double(after) / 1e6;
    state.counters["rss_within_10pct"] = after <= before + before / 10 ? 1 : 0;
}
// The media udp layer offers 400 ports two apart, so each call in progress gets ports of its own,
// with room for the ports of ended calls whose media is still being let go
// (a call offered while every port is in use would be answered 488). Beside the 100 calls in
// progress (1,000 offered), the run with one call at a time (100 calls) shows the time one call
// takes: the endpoint sends on its 50 ms grid (what it receives it takes as it arrives).
BENCHMARK(BM_sippUacAgainstTheSipLayer)->Arg(100)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// How long an auto-answered INVITE waits for its 200: the 95th percentile of sipp's response
// time over 100 calls made one at a time, against the sip layer and, in the same run, against
// sipp's UAS on the agent's end (the anchor). A received message is taken as it arrives; each
// answer then goes at the endpoint's next tick.
void BM_sippAnswerTimeAtTheSipLayer(benchmark::State& state) {
    pairBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("the agent did not start");
        return;
    }
    tcpClient c(agent.port());
    const std::string why = standStack(b, agent, c, answeringSipLayer("40000#40/2"));
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::atomic<bool> reading{true};
    std::thread events([&] {
        while (reading) c.drain(100);
    });
    double layer = -1, anchor = -1;
    for (auto _ : state) {
        layer = answerP95(b, std::string(stackAddress) + ":5060 -s service", 100);
        program uas("sipp -sn uas -i " + std::string(uasAddress) + " -p 5060 -nostdin >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        anchor = answerP95(b, std::string(uasAddress) + ":5060", 100);
    }
    reading = false;
    events.join();
    agent->removeAllLayers();
    if (layer < 0 || anchor < 0) {
        state.SkipWithError("sipp wrote no response times");
        return;
    }
    state.counters["answer_p95_ms"] = layer;
    state.counters["sipp_uas_p95_ms"] = anchor;
    state.counters["within_100ms"] = layer <= 100 ? 1 : 0;
}
BENCHMARK(BM_sippAnswerTimeAtTheSipLayer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The registrar's memory at the agent's sip layer: sipp registers 10,000 distinct users (500 a
// second) from the peer's end; every REGISTER must be answered 200, the agent's process grows by
// at most 16 KB per registered user, and every user's binding is found afterwards. sipp's own
// resident memory is shown beside ours.
void BM_sippRegistersUsersAtTheSipLayer(benchmark::State& state) {
    pairBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    constexpr int users = 10000;
    char folder[] = "/tmp/vq-bench-registrar-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = folder;
    std::ofstream(dir + "/register.xml") << vq::bench::registerUsersScenario;
    {
        std::ofstream list(dir + "/users.csv");
        list << "SEQUENTIAL\n";
        for (int i = 0; i < users; ++i) list << "user" << i << "\n";
    }
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("the agent did not start");
        return;
    }
    tcpClient c(agent.port());
    const std::string why = standStack(
        b, agent, c,
        {"new/u1 h1 udp 5060", "new/s1 u1 sip", "set s1 \"Allow_Registrations\" \"1\"", "set s1 \"No_Events\" \"1\""});
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::atomic<bool> reading{true};
    std::thread events([&] {
        while (reading) c.drain(100);
    });
    ::malloc_trim(0);
    const size_t before = residentBytes();
    int status = -1;
    long sippKb = 0;
    // The most transactions and dialogs the endpoint held at once while sipp ran.
    auto* layer = dynamic_cast<vq::sip*>(vq::protocol::findByTag("s1"));
    std::shared_ptr<vq::localSipEndPoint> ep = layer ? layer->getEndpoint() : nullptr;
    size_t peakTransactions = 0;
    int peakDialogs = 0;
    for (auto _ : state) {
        // sipp runs in the peer's namespace; its resident memory is read through /proc.
        const std::string pidFile = dir + "/sipp.pid";
        std::thread run([&] {
            status = b.peer("sh -c 'echo $$ >" + pidFile + "; exec sipp " + std::string(stackAddress) +
                            ":5060 -i " + peerAddress + " -p 5070 -sf " + dir + "/register.xml -inf " + dir +
                            "/users.csv -m " + std::to_string(users) +
                            " -r 500 -l 2000 -timeout 120 -timeout_error -nostdin >" + dir + "/sipp.out 2>&1'");
        });
        for (int waited = 0; waited < 5000 && !std::ifstream(pidFile).good(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string pid;
        std::ifstream(pidFile) >> pid;
        std::atomic<bool> sampling{true};
        std::thread sample([&] {
            while (sampling) {
                std::ifstream in("/proc/" + pid + "/status");
                for (std::string line; std::getline(in, line);)
                    if (line.rfind("VmRSS:", 0) == 0) sippKb = std::max(sippKb, std::strtol(line.c_str() + 6, nullptr, 10));
                if (ep) {
                    peakDialogs = std::max(peakDialogs, ep->CountConnections());
                    vq::LockHold table(ep->GetTableLock(), 200);
                    if (table.ok()) peakTransactions = std::max(peakTransactions, ep->CountTransactions());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        run.join();
        sampling = false;
        sample.join();
    }
    // The finished registration dialogs go with the endpoint's removal passes.
    for (int i = 0; ep && i < 100 && ep->CountConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::malloc_trim(0);
    const size_t after = residentBytes();
    int found = 0;
    const std::string host = std::string("@") + stackAddress + ":5060";
    for (int i = 0; ep && i < users; ++i) found += ep->FindBinding(("user" + std::to_string(i) + host).c_str()) ? 1 : 0;
    ep.reset();
    reading = false;
    events.join();
    agent->removeAllLayers();
    const double perUser = (double(after) - double(before)) / users;
    state.counters["sipp_exit"] = status;
    state.counters["bindings_found"] = found;
    state.counters["growth_bytes_per_user"] = perUser;
    state.counters["our_rss_MB"] = double(after) / 1e6;
    state.counters["sipp_rss_MB"] = double(sippKb) / 1e3;
    // sipp's last screen: the REGISTER row counts messages, retransmissions and time-outs.
    {
        std::ifstream out(dir + "/sipp.out");
        const std::string text{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
        const std::regex row(R"(REGISTER -+>\s+(\d+)\s+(\d+)\s+(\d+))");
        std::smatch last;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
            last = *it;
        if (!last.empty()) {
            state.counters["sipp_retransmissions"] = std::stod(last[2]);
            state.counters["sipp_timeouts"] = std::stod(last[3]);
        }
    }
    state.counters["peak_transactions"] = double(peakTransactions);
    state.counters["peak_dialogs"] = peakDialogs;
    if (status != 0 || found != users) {
        std::fprintf(stderr, "registrar: sipp exit %d, %d of %d bound\n%s\n", status, found, users,
                     commandOutput("tail -c 2500 " + dir + "/sipp.out").c_str());
        state.SkipWithError("not every REGISTER was answered 200 and bound");
    }
    else if (perUser > 16 * 1024)
        state.SkipWithError("more than 16 KB per registered user");
    shell("rm -rf " + dir);
}
BENCHMARK(BM_sippRegistersUsersAtTheSipLayer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The peer's figure: the same UAC against sipp's UAS on the agent's end of the pair.
void BM_sippUacAgainstSippUas(benchmark::State& state) {
    pairBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    program uas("sipp -sn uas -i " + std::string(uasAddress) + " -p 5060 -nostdin >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pairBench::outcome run;
    for (auto _ : state) run = b.uac(std::string(uasAddress) + ":5060");
    report(state, run);
}
BENCHMARK(BM_sippUacAgainstSippUas)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// At a fixed rate: sipp's UAC offers 1,000 calls a second, each lasting 1 s, first to the layer
// answering by itself, then to sipp's UAS in the same run. The media udp layer offers 4,000 ports
// (room for the calls in progress and for those whose media is being let go), its rtp layer pcmu
// and telephone-event. Calls beyond what the layer takes are answered 503: the answer time of the
// calls it took is reported apart. Each side reports
// its completed and failed calls and the 95th percentile of the time from INVITE to 200; the
// agent's resident memory is sampled while the calls run: after the warm-up (the records of
// handled messages and finished transactions stay about 30 s, so the memory grows until then) and
// at the end, 25,000 calls later, which must stay within 10 % of it.
constexpr int callsPerSecond = 1000;
constexpr int rateCalls = 60000;
constexpr double warmUpSeconds = 35;
constexpr double answerGoalMs = 100;

vqbench::peerRatio rateRatio("sip layer as UAS (pcmu and telephone-event on 4,000 media ports), sipp -sn uac -r 1000 "
                             "-d 1000 over veth, calls completed a second",
                             "sipp -sn uas", 0.95);

// The layer's answer time against its goal, printed when the program ends beside the ratios.
struct answerGoal {
    double p95 = -1;
    ~answerGoal() {
        if (p95 < 0) return;
        std::printf("answer time p95, sip layer as UAS at 1,000 calls a second: %.0f ms (goal %.0f ms: %s)\n", p95,
                    answerGoalMs, p95 <= answerGoalMs ? "reached" : "not reached");
        std::fflush(stdout);
    }
} answerTime;

// The value that 95 % of the offered calls' answer times do not exceed; a call never answered
// counts as answered at the end of the run.
double percentile95(std::vector<double> figures, int offered, double seconds) {
    if (offered <= 0) return -1;
    figures.resize(std::max(figures.size(), size_t(offered)), seconds * 1000);
    std::sort(figures.begin(), figures.end());
    const size_t rank = (figures.size() * 95 + 99) / 100;
    return figures[rank - 1];
}

void reportRate(benchmark::State& state, const pairBench::outcome& run, bool ours) {
    const double p95 = percentile95(run.answers, rateCalls, run.seconds);
    // Calls that sipp's time-out cut off count as failed.
    const int64_t failed = rateCalls - std::max<int64_t>(run.successful, 0);
    state.counters["successful"] = double(run.successful);
    state.counters["failed"] = double(failed);
    state.counters["answered"] = double(run.answers.size());
    state.counters["answer_p95_ms"] = p95;
    // The same over the calls that were answered 200 only (those refused with 503 left out).
    state.counters["answer_p95_accepted_ms"] =
        run.answers.empty() ? -1 : percentile95(run.answers, int(run.answers.size()), run.seconds);
    state.counters["peer_rcvbuf_drops"] = double(run.peerDropped);
    if (run.successful <= 0) {
        std::fprintf(stderr, "%s\n", run.screen.substr(run.screen.size() > 3000 ? run.screen.size() - 3000 : 0).c_str());
        state.SkipWithError("sipp counted no successful call");
        return;
    }
    const double rate = double(run.successful) / run.seconds;
    state.counters["calls_per_s"] = rate;
    state.SetItemsProcessed(run.successful);
    if (ours) {
        rateRatio.ours(rate);
        answerTime.p95 = p95;
    }
    else
        rateRatio.peer(rate);
    if (failed != 0)
        std::fprintf(stderr, "%s\n", run.screen.substr(run.screen.size() > 3000 ? run.screen.size() - 3000 : 0).c_str());
}

void BM_sippUacAtRateAgainstTheSipLayer(benchmark::State& state) {
    pairBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("the agent did not start");
        return;
    }
    tcpClient c(agent.port());
    const std::string why = standStack(b, agent, c, answeringSipLayer("40000#4000/2", true));
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::atomic<bool> reading{true};
    std::thread events([&] {
        while (reading) c.drain(100);
    });
    auto* layer = dynamic_cast<vq::sip*>(vq::protocol::findByTag("s1"));
    std::shared_ptr<vq::localSipEndPoint> ep = layer ? layer->getEndpoint() : nullptr;
    ::malloc_trim(0);
    const size_t idle = residentBytes();
    pairBench::outcome run;
    // Resident memory and dialogs, twice a second, with the seconds since the calls began.
    struct sample {
        double at;
        size_t resident;
        int dialogs;
    };
    std::vector<sample> samples;
    for (auto _ : state) {
        std::atomic<bool> sampling{true};
        const auto start = std::chrono::steady_clock::now();
        std::thread sampler([&] {
            while (sampling) {
                samples.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                   residentBytes(), ep ? ep->CountConnections() : 0});
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        run = b.atRate(std::string(stackAddress) + ":5060 -s service", rateCalls, callsPerSecond);
        sampling = false;
        sampler.join();
    }
    ep.reset();
    reading = false;
    events.join();
    agent->removeAllLayers();
    // The last sample taken while calls were still being offered.
    const double offeredFor = double(rateCalls) / callsPerSecond;
    size_t warm = 0, end = 0, peak = 0;
    int peakDialogs = 0;
    for (const sample& s : samples) {
        if (s.at <= warmUpSeconds) warm = s.resident;
        if (s.at <= offeredFor) end = s.resident;
        peak = std::max(peak, s.resident);
        peakDialogs = std::max(peakDialogs, s.dialogs);
    }
    reportRate(state, run, true);
    state.counters["rss_idle_MB"] = double(idle) / 1e6;
    state.counters["rss_warm_MB"] = double(warm) / 1e6;
    state.counters["rss_end_MB"] = double(end) / 1e6;
    state.counters["rss_peak_MB"] = double(peak) / 1e6;
    state.counters["rss_within_10pct"] = warm > 0 && end <= warm + warm / 10 ? 1 : 0;
    state.counters["peak_dialogs"] = peakDialogs;
}
BENCHMARK(BM_sippUacAtRateAgainstTheSipLayer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same calls against sipp's UAS on the agent's end of the pair.
void BM_sippUacAtRateAgainstSippUas(benchmark::State& state) {
    pairBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    program uas("sipp -sn uas -i " + std::string(uasAddress) + " -p 5060 -nostdin >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pairBench::outcome run;
    for (auto _ : state) run = b.atRate(std::string(uasAddress) + ":5060", rateCalls, callsPerSecond);
    reportRate(state, run, false);
}
BENCHMARK(BM_sippUacAtRateAgainstSippUas)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
