// Telephone-event and RFC 2198 payloads into the receive path of two full-stream G.711 stacks
// linked in a mixing ring, with digit collection, stop patterns and a voice recording running.
// The first octet chooses the payload type (0 plain, 1 telephone event 101, 2 redundancy 99,
// 3 comfort noise 13) and the stack; the rest is the payload behind a header built here, so
// every input reaches the payload readers in sequence.
#include "media/G711MuLawRTPStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct quietStack : vq::G711MuLawRTPStack {
    explicit quietStack(const char* name) : G711MuLawRTPStack(name, 0, "", 0, 20, 0) {}
    void OnPlay(int16_t*, int32_t) override {}
};

struct Stacks {
    std::unique_ptr<quietStack> stack[2];
    uint16_t seq[2] = {1, 1};
    uint32_t ts[2] = {0, 0};
    Stacks()
    {
        for (int i = 0; i < 2; ++i) {
            stack[i] = std::make_unique<quietStack>(i ? "b" : "a");
            quietStack& s = *stack[i];
            s.SetSharedTimer(true);
            s.SetNoCommunications(true);
            s.SetNoPacketThread(true);
            s.SetTelephoneEventPayloadType(101);
            s.SetComfortNoiseAware(true);
            s.SetMixer(true);
            s.SetRingIndex(i + 1);
            if (i == 1)
                s.SetRedundancy(true, 99, 3);
            s.Activate();
            s.StartCollecting("##|????", 1000000);
            s.SetStopPlaybackDigits("*");
            s.StartVoiceRecording("/dev/null", false);
            s.SetRecordingSilenceTimeout(0);
            s.SetMaxRecordingTime(0);
        }
        stack[0]->LinkStack(stack[1].get());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Stacks stacks;
    if (size < 1 || size > 2048)
        return 0;
    static const int types[4] = {0, 101, 99, 13};
    const int which = (data[0] >> 2) & 1;
    const int pt = types[data[0] & 3];
    quietStack& s = *stacks.stack[which];
    std::vector<uint8_t> datagram(12 + size - 1);
    datagram[0] = 0x80;
    datagram[1] = uint8_t(pt | ((data[0] & 8) ? 0x80 : 0));
    const uint16_t seq = stacks.seq[which]++;
    datagram[2] = uint8_t(seq >> 8);
    datagram[3] = uint8_t(seq);
    // Events of one digit share a timestamp; bit 4 starts a new one.
    if (data[0] & 16)
        stacks.ts[which] += 160;
    for (int i = 0; i < 4; ++i) {
        datagram[4 + size_t(i)] = uint8_t(stacks.ts[which] >> (24 - 8 * i));
        datagram[8 + size_t(i)] = uint8_t(0x5EED0000u >> (24 - 8 * i));
    }
    std::copy(data + 1, data + size, datagram.begin() + 12);
    s.SetData(datagram.data(), uint32_t(datagram.size()));
    s.OnReceive();
    s.SetClock(s.GetClock() + 20);
    s.PlayOut();
    s.CollectTick();
    if (s.IsNotCollecting()) {
        s.ClearReceivedDigits();
        s.StartCollecting("##|????", 1000000);
    }
    return 0;
}
