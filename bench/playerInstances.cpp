// Memory of idle players: 100 instances of a player layer made by "Max_Instances" and
// "New_Instances" (clones of the first), each initialised as the agent does, and the resident
// set size they add. The goal is under 50 MB for the 100: a player holds the block it reads, not
// a picture-sized buffer, until it plays.
#include <benchmark/benchmark.h>

#include "mediatools/player.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

double residentMegabytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void idlePlayers(benchmark::State& state) {
    double added = 0;
    for (auto _ : state) {
        // The libraries a first player loads are not counted against the 100.
        { vq::player warm; warm.setLogLevel(0); warm.init(); warm.close(); }
        const double before = residentMegabytes();
        {
            vq::player layer;
            layer.setLogLevel(0);
            layer.init();
            std::string reply;
            layer.set("Max_Instances", "100");
            layer.query({"New_Instances"}, reply);
            added = residentMegabytes() - before;
            layer.close();
        }
    }
    state.counters["MB for 100"] = added;
}
BENCHMARK(idlePlayers)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
