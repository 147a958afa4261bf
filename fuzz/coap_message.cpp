// One datagram into the CoAP engine of a layer that serves resources (one observed, one
// writable, one forward) and has client exchanges pending (a confirmable GET with the token
// 01020304, an observation with 0A0B0C0D): the server and the client side both read it, then
// the clock moves, a resource changes and the same datagram arrives again as a duplicate.
#include "iot/coapEngine.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vq::coapEngine::hooks hooks;
    size_t sent = 0;
    hooks.send = [&](const vq::coapEndpoint&, std::vector<uint8_t> datagram) {
        vq::coapMessage check;
        if (check.parse(datagram) == vq::coapMessage::parseResult::ok) sent += datagram.size();
    };
    hooks.response = [&](const vq::coapMessage& m) { sent += m.payload.size(); };
    hooks.post = [&](vq::coapEngine::resource&, const std::string& payload) { sent += payload.size(); };
    vq::coapEngine engine(hooks);
    const vq::coapEndpoint peer{"192.0.2.1", 5683};
    uint64_t now = 1000;
    auto* observed = engine.addResource("temp", "21C", false);
    engine.addResource("switch", "on", true);
    engine.addForward("fwd");
    const uint32_t getToken = 0x01020304, observeToken = 0x0A0B0C0D;
    engine.sendRequest(vq::coapMessage::get, true, vq::coapEngine::observeMode::none, &getToken, "", peer, "time", now);
    engine.sendRequest(vq::coapMessage::get, false, vq::coapEngine::observeMode::registration, &observeToken, "", peer,
                       "time", now);

    vq::coapMessage parsed;
    if (parsed.parse(std::span<const uint8_t>(data, size)) == vq::coapMessage::parseResult::ok) {
        // What parses serialises to a message that parses the same.
        vq::coapMessage again;
        if (again.parse(parsed.serialize()) != vq::coapMessage::parseResult::ok) __builtin_trap();
    }
    engine.receive(peer, std::span<const uint8_t>(data, size), now);
    engine.tick(now += 3000);
    engine.updateResource(observed, "22C", true, now);
    engine.receive(peer, std::span<const uint8_t>(data, size), now += 1000);
    for (int i = 0; i < 6; ++i) engine.tick(now += 20000);
    return sent == size_t(-1);
}
