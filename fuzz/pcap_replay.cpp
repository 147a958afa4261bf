// Capture files of any content played by the replay layer, with any "Stream", "Filter" and
// "Replace" texts, into an interface stand-in: every length is checked against the bytes present
// and the checks and rewrites stay inside each frame. The input is three text lines (stream,
// filter, rewrite list) followed by the file's bytes.
#include "core/protocol.h"
#include "core/util/platform.h"
#include "emulation/pcapPlayer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The interface below: takes every frame.
class sinkPhy : public vq::protocol {
public:
    sinkPhy() : protocol("phy") { setLogLevel(0); }
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

struct stack {
    sinkPhy phy;
    vq::pcapPlayer player;
    std::mutex m;
    std::condition_variable ended;
    bool stopped = false;
    stack() {
        phy.addProtocol("pcap", &player);
        player.setLogLevel(0);
        player.setEventCallback(
            [this](const std::string& line, void*) {
                if (line.find(" stopped ") == std::string::npos) return;
                std::lock_guard g(m);
                stopped = true;
                ended.notify_all();
            },
            nullptr);
        player.set("Timing", "0");
        player.set("Counter", "1");
    }
};

std::string nextLine(const uint8_t*& data, size_t& size) {
    std::string line;
    while (size > 0) {
        char c = char(*data++);
        --size;
        if (c == '\n') break;
        line += c;
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static stack* s = new stack();
    static const std::string path = vq::privateTempFolder() + "/fuzz-replay-" + std::to_string(getpid()) + ".pcap";

    const std::string stream = nextLine(data, size), filter = nextLine(data, size), replace = nextLine(data, size);
    s->player.set("Stream", stream);
    s->player.set("Filter", filter);
    s->player.set("Replace", replace);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (!s->player.set("Filename", path)) return 0;

    {
        std::lock_guard g(s->m);
        s->stopped = false;
    }
    std::string reply;
    if (s->player.query({"Start_Playing"}, reply)) {
        std::unique_lock g(s->m);
        if (!s->ended.wait_for(g, std::chrono::seconds(20), [] { return s->stopped; })) __builtin_trap();
    }
    // The same checks on a frame of the input's own bytes, rewritten in place.
    vq::pcapPlayer::frameRules rules;
    int number = 0;
    std::string tuple;
    vq::pcapPlayer::parseStream(stream, number, tuple, rules);
    vq::pcapPlayer::parseFilter(filter, rules);
    vq::pcapPlayer::parseReplace(replace, rules);
    std::string frame(reinterpret_cast<const char*>(data), size);
    vq::pcapPlayer::checkFrame(reinterpret_cast<uint8_t*>(frame.data()), frame.size(), rules, true, true);
    return 0;
}
