// Feeds arbitrary frames to a config layer as the medium below it would deliver them: frames of
// other protocols, agents' answers and command text, in any mix and any cut.
#include "agent/config.h"
#include "agent/server.h"
#include "core/msg.h"
#include "core/protocol.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// The bottom of the stack: takes every answer and drops it.
class sinkLayer : public vq::protocol {
public:
    sinkLayer() : protocol("sink", true) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Commands that touch the home folder find an empty one of their own.
    static char home[] = "/tmp/vq-fuzz-home-XXXXXX";
    if (mkdtemp(home)) {
        setenv("HOME", home, 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vq::server* agent = new vq::server(0, nullptr);
    sinkLayer wire;
    auto layer = std::make_unique<vq::config>();
    layer->setServer(agent);
    wire.addProtocol("config", layer.get());
    // Each frame: one length byte, then up to that many bytes.
    for (size_t at = 0; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        auto frame = std::make_unique<vq::msg>();
        frame->setData(data + at + 1, int(n));
        wire.in(std::move(frame));
        at += n + 1;
    }
    wire.removeProtocol("config");
    return 0;
}
