// Feeds arbitrary bytes, cut into arbitrary pieces, to the agent's input framing and command
// interpreter on an in-band session, as a controller's connection would deliver them.
#include "agent/server.h"
#include "agent/session.h"
#include "core/msg.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class discardingSession : public vq::session {
public:
    explicit discardingSession(vq::server* owner) : session(owner) {
        setKind(inBand);
        setReplyPacket(&packet);
    }
    bool sendReply(vq::msg& m) override {
        written += size_t(m.getLength(-1));
        return true;
    }
    vq::msg packet;
    size_t written = 0;
};

// One agent with access credentials (sessions start unvalidated) and one without.
vq::server* agent(bool withCredentials) {
    static vq::server* guarded = [] {
        auto* a = new vq::server(0, nullptr);
        a->setAccessUser("user");
        a->setAccessPassword("word");
        return a;
    }();
    static vq::server* open = new vq::server(0, nullptr);
    return withCredentials ? guarded : open;
}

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
    if (size == 0) return 0;
    // The first byte chooses the agent (with or without access credentials), whether the
    // session starts validated there and how the rest is cut.
    vq::server* a = agent(data[0] & 2);
    auto s = std::make_shared<discardingSession>(a);
    s->setValidated(!a->hasAccessCredentials() || (data[0] & 1));
    size_t piece = size_t(data[0] >> 2) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        size_t n = left < piece ? left : piece;
        s->appendInput(bytes, n);
        a->newInData(*s, true);
        bytes += n;
        left -= n;
    }
    return 0;
}
