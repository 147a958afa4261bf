// Frames of any content and length go through both variants of the own TCP engine without
// reading or writing outside its buffer. The engine listens on port 8080 and its application
// answers data, so segments reach every state; connections are ticked now and then.
// The first byte chooses the variant (bit 0), whether every connection is ticked after the
// frame (bit 1) and a fixed or random initial sequence number (bit 2); the rest is the frame
// (a 14-byte link area, then the IP packet).
#include "net/tcpEngine.h"

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

uint8_t host4[4] = {192, 0, 2, 10};
uint8_t host6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
const char reply[] = "answer";

void app(bool ipv6)
{
    const uint8_t flags = ipv6 ? vq::tcpEngine6.flags : vq::tcpEngine.flags;
    // Read what the engine hands over, so that a length beyond the data shows.
    const uint16_t length = ipv6 ? vq::tcpEngine6.length : vq::tcpEngine.length;
    const uint8_t* data = ipv6 ? vq::tcpEngine6.appData : vq::tcpEngine.appData;
    volatile unsigned sum = 0;
    if ((flags & vq::flagNewData) && data)
        for (uint16_t i = 0; i < length; ++i) sum = sum + data[i];
    if (flags & (vq::flagNewData | vq::flagPoll | vq::flagRetransmit)) {
        if (ipv6) vq::tcpEngine6Send(reply, sizeof reply - 1);
        else vq::tcpEngineSend(reply, sizeof reply - 1);
    }
}

void setUp()
{
    // The neighbour table reports each entry on standard output; the fuzzer's lines go to
    // standard error.
    if (!std::freopen("/dev/null", "w", stdout)) std::fputs("standard output stays open\n", stderr);
    vq::tcpEngineSetCallbacks(&app, nullptr);
    vq::tcpEngineInit();
    vq::tcpEngine6Init();
    vq::tcpEngineListen(uint16_t(8080 >> 8 | (8080 & 0xff) << 8));
    vq::tcpEngine6Listen(uint16_t(8080 >> 8 | (8080 & 0xff) << 8));
    std::memcpy(vq::tcpEngine.hostAddress, host4, 4);
    std::memcpy(vq::tcpEngine6.hostAddress, host6, 16);
}

template <typename state, typename processFn>
void run(state& s, processFn process, const uint8_t* frame, size_t size, bool tick)
{
    std::memcpy(s.buffer, frame, size);
    s.length = uint16_t(size);
    s.current = nullptr;
    process(vq::kindInput);
    if (!tick) return;
    for (auto& c : s.connections) {
        if (c.state == vq::engineClosed) continue;
        s.current = &c;
        process(vq::kindTimer);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1 || size - 1 > vq::tcpEngineBufferSize) return 0;
    const uint8_t mode = data[0];
    const bool ipv6 = mode & 1;
    std::lock_guard hold(ipv6 ? vq::tcpEngine6Lock() : vq::tcpEngineLock());
    if (mode & 4) {
        if (ipv6) vq::tcpEngine6SetIss(0x01020304);
        else vq::tcpEngineSetIss(0x01020304);
    }
    if (ipv6) run(vq::tcpEngine6, vq::tcpEngine6Process, data + 1, size - 1, mode & 2);
    else run(vq::tcpEngine, vq::tcpEngineProcess, data + 1, size - 1, mode & 2);
    return 0;
}
