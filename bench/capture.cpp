// Records per second written by the live capture layer into its capture file, beside libpcap's
// pcap_dump writing the same frames into a file of its own, both on the same machine in the
// same run.
#include "core/msg.h"
#include "core/protocol.h"
#include "core/util/platform.h"
#include "emulation/wireshark.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vq;

namespace {

std::vector<uint8_t> frameBytes(int size) {
    std::vector<uint8_t> f(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) f[size_t(i)] = uint8_t(i * 13);
    return f;
}

void BM_CaptureLayerToFile(benchmark::State& state) {
    protocol phy("phy");
    wireshark tap;
    phy.setLogLevel(loggingIf::logDisabled);
    tap.setLogLevel(loggingIf::logDisabled);
    phy.addProtocol("wireshark", &tap);
    tap.set("PCAP_Filename", "bench.pcap");
    std::string reply;
    if (!tap.query({"Start_PCAP"}, reply)) {
        state.SkipWithError("no capture file");
        return;
    }
    const auto bytes = frameBytes(int(state.range(0)));
    msg packet;
    packet.setData(bytes.data(), int(bytes.size()));
    for (auto _ : state) benchmark::DoNotOptimize(tap.up(packet));   // books, records, passes on
    tap.query({"Stop_PCAP"}, reply);
    std::string listing = tap.get();
    const std::string key = " PCAP_TempFilename \"";
    size_t at = listing.find(key);
    if (at != std::string::npos) {
        std::string path = listing.substr(at + key.size());
        ::unlink(path.substr(0, path.find('"')).c_str());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_LibpcapDumpToFile(benchmark::State& state) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    const std::string path = privateTempFolder() + "/bench-libpcap-" + std::to_string(getpid()) + ".pcap";
    pcap_dumper_t* dumper = dead ? pcap_dump_open(dead, path.c_str()) : nullptr;
    if (!dumper) {
        state.SkipWithError("pcap_dump_open failed");
        if (dead) pcap_close(dead);
        return;
    }
    const auto bytes = frameBytes(int(state.range(0)));
    pcap_pkthdr header{};
    header.caplen = header.len = uint32_t(bytes.size());
    for (auto _ : state) {
        gettimeofday(&header.ts, nullptr);   // as the layer stamps each record
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    ::unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_CaptureLayerToFile)->Arg(60)->Arg(1514);
BENCHMARK(BM_LibpcapDumpToFile)->Arg(60)->Arg(1514);
