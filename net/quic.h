#pragma once
// A thin tagging layer for application layers that speak QUIC above a udp layer: packets sent
// through it go down unchanged but tagged "quic"; packets that reach it from below are absorbed.
// Its one option, GQUIC, is kept and listed only.
#include "core/protocol.h"

#include <atomic>

namespace vq {

class quic : public protocol {
public:
    quic() : protocol("quic") {}

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t>, std::string&) override { return false; }
    bool stringToAddress(const std::string&, std::span<uint8_t>) override { return false; }
    int sendUp(msg&) override { return 2; }
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override { return true; }
    // Prefix, lower layer and "quic" (no further word).
    std::string getDefinition() override { return newCommandPrefix() + " " + idOf(lower) + " quic"; }

    bool getGquic() const { return gquic.load(); }

private:
    std::atomic<bool> gquic{true};
};

} // namespace vq
