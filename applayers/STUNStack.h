#pragma once
// What a text-protocol endpoint asks of a STUN stack: the mapped address of a local address
// and the ICE credentials. The stun layer's stack implements it; the endpoint holds it without
// owning it.
#include <string>

namespace vq {

class STUNStack {
public:
    virtual ~STUNStack() = default;
    // Sends a Binding request (towards target when given) and waits up to 2000 ms; true with the
    // mapped address and port written, false with both left as they were.
    virtual bool TranslateAddress(std::string& address, int& port, const char* target, int targetPort) = 0;
    virtual bool GetIceUfrag(std::string& out) = 0;
    virtual bool GetIcePassword(std::string& out) = 0;
};

} // namespace vq
