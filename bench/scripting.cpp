// Script execution speed: statements per second of a plain loop run as a script session (the
// whole script API registered, the run-state hook installed, a coordinator to look at), beside
// the peer's figure, Debian's stock lua5.2 interpreter running the same file.
#include "tests/agent/agentTestUtil.h"

#include "controller/coordinator.h"
#include "scripting/luascript.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr long long passes = 20000000;

// The loop, with an empty entry function for the session; the interpreter ignores it.
std::string scriptFile() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vq-bench-script-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) return std::string();
        const std::string text = "local x = 0 for i = 1, " + std::to_string(passes) +
                                 " do x = x + i end\n"
                                 "function main() end\n";
        const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        return written ? std::string(pattern) : std::string();
    }();
    return path;
}

void BM_scriptSession(benchmark::State& state) {
    const std::string path = scriptFile();
    vq::coordinator owner;
    vq::lua engine;
    engine.setCoordinator(&owner);
    engine.setOutput([](const char*, size_t) {});
    engine.setScript(path);
    for (auto _ : state) {
        if (path.empty() || !engine.run("main", "", {}, nullptr)) {
            state.SkipWithError("the session failed");
            break;
        }
    }
    state.counters["statements/s"] =
        benchmark::Counter(double(passes) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_scriptSession)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_stockLuaInterpreter(benchmark::State& state) {
    const std::string path = scriptFile();
    if (!vq::test::haveTool("lua5.2")) {
        state.SkipWithError("lua5.2 is not installed (Debian package lua5.2)");
        return;
    }
    for (auto _ : state) {
        const char* argv[] = {"lua5.2", path.c_str(), nullptr};
        pid_t pid = -1;
        int status = 0;
        if (posix_spawnp(&pid, "lua5.2", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("lua5.2 failed");
            break;
        }
    }
    state.counters["statements/s"] =
        benchmark::Counter(double(passes) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_stockLuaInterpreter)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
