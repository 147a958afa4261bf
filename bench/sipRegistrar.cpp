// The registrar's memory: sipp registers 10,000 distinct users (500 per second) at an endpoint on
// loopback with registrations allowed. Every REGISTER must be answered 200; the endpoint's
// process grows by at most 16 KB per registered user, and every user's binding is found
// afterwards. sipp's own resident memory is printed beside ours.
#include "bench/sipRegisterScenario.h"
#include "sip/stack/SipEndPoint.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace vq;

namespace {

constexpr int USERS = 10000;

// Resident memory of a process in KB (VmRSS of /proc/<pid>/status), 0 when unreadable.
long residentKb(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The last lines of a file (sipp's final screens).
std::string tail(const std::string& path)
{
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

bool haveSipp() { return std::system("command -v sipp >/dev/null 2>&1") == 0; }

void registrarMemory(benchmark::State& state)
{
    if (!haveSipp()) {
        state.SkipWithError("sipp is missing (scripts/install-deps.sh installs it)");
        return;
    }
    char folder[] = "/tmp/vq-bench-registrar-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = folder;
    std::ofstream(dir + "/register.xml") << vq::bench::registerUsersScenario;
    {
        std::ofstream users(dir + "/users.csv");
        users << "SEQUENTIAL\n";
        for (int i = 0; i < USERS; ++i)
            users << "user" << i << "\n";
    }
    for (auto _ : state) {
        SipEndPoint ep("registrar", 0, 0, -1);
        ep.SetLocalInterface("127.0.0.1");
        ep.SetLocalAddressText("127.0.0.1");
        ep.SetAllowRegistrations(true);
        if (!ep.Start()) {
            state.SkipWithError("the endpoint did not start");
            break;
        }
        const int port = ep.GetLocalPort();
        ep.SetAdvertisedPort(port);
        const long before = residentKb("self");

        const std::string m = std::to_string(USERS);
        std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(port), "-i", "127.0.0.1", "-sf",
                                         dir + "/register.xml", "-inf", dir + "/users.csv", "-m", m, "-r", "500",
                                         "-l", "2000", "-timeout", "120", "-timeout_error", "-nostdin", "-trace_stat",
                                         "-stf", dir + "/stat.csv"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/sipp.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, "sipp", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            state.SkipWithError("sipp did not start");
            break;
        }
        long sippKb = 0;
        int status = -1;
        for (int waited = 0; waited < 150000; waited += 50) {
            sippKb = std::max(sippKb, residentKb(std::to_string(pid)));
            int s = 0;
            if (waitpid(pid, &s, WNOHANG) == pid) {
                status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (status == -1 && kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // The finished registrar dialogs go with the removal passes.
        for (int i = 0; i < 100 && ep.CountConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long after = residentKb("self");

        int found = 0;
        const std::string host = "@127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < USERS; ++i)
            found += ep.FindBinding(("user" + std::to_string(i) + host).c_str()) ? 1 : 0;
        ep.Stop();

        std::fprintf(stderr,
                     "registrar: %d of %d REGISTERs bound, sipp exit %d, growth %.0f bytes per user, our RSS %ld KB, "
                     "sipp's RSS %ld KB\n",
                     found, USERS, status, double(after - before) * 1024.0 / USERS, after, sippKb);
        if (status != 0)
            std::fprintf(stderr, "%s\n", tail(dir + "/sipp.out").c_str());
        state.counters["sipp_exit"] = status;
        state.counters["bindings_found"] = found;
        state.counters["growth_bytes_per_user"] = double(after - before) * 1024.0 / USERS;
        state.counters["our_rss_kb"] = double(after);
        state.counters["sipp_rss_kb"] = double(sippKb);
        if (status != 0 || found != USERS)
            state.SkipWithError("not every REGISTER was answered 200 and bound (see sipp.out)");
        else if (double(after - before) * 1024.0 / USERS > 16 * 1024)
            state.SkipWithError("more than 16 KB per registered user");
    }
    std::system(("rm -rf " + dir).c_str());
}

} // namespace

BENCHMARK(registrarMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
