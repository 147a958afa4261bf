// Arbitrary datagrams into the receive path of a full-stream G.711 stack, then its playout. The
// first octet chooses: bit 0 RFC 2198 redundancy, bit 1 SRTP, bit 2 whether the rest is first
// protected by a matching sender (so the decryption paths behind a good tag are reached), bit 3
// the buffered playout discipline, bit 4 telephone events on payload type 101. The stacks live
// across inputs, so their receive lists, source states and SRTP windows meet every history.
#include "media/G711MuLawRTPStack.h"
#include "media/SRTPContext.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t salt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

struct quietStack : vq::G711MuLawRTPStack {
    quietStack() : G711MuLawRTPStack("fuzz", 0, "", 0, 20, 0) {}
    void OnPlay(int16_t*, int32_t) override {}
};

struct Stacks {
    std::unique_ptr<quietStack> receive[32], send[32];
    Stacks()
    {
        for (int mode = 0; mode < 32; ++mode) {
            receive[mode] = std::make_unique<quietStack>();
            send[mode] = std::make_unique<quietStack>();
            for (quietStack* s : {receive[mode].get(), send[mode].get()}) {
                s->SetSharedTimer(true);
                s->SetNoCommunications(true);
                s->SetNoPacketThread(true);
                if (mode & 1)
                    s->SetRedundancy(true, 99, 3);
                s->SetPlayoutMode(mode & 8);
                if (mode & 16)
                    s->SetTelephoneEventPayloadType(101);
                s->SetQoSEnabled(true);
            }
            if (mode & 2) {
                send[mode]->InitiateSrtp(0, 10, key, salt, true, true);
                char attribute[256];
                send[mode]->GetTxSrtpContext()->MakeCryptoAttribute(false, attribute, sizeof attribute);
                receive[mode]->NegotiateSrtp(attribute, false, nullptr, nullptr);
            }
            receive[mode]->Activate();
            send[mode]->Activate();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Stacks stacks;
    if (size < 1 || size > 4096)
        return 0;
    const int mode = data[0] & 31;
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((mode & 2) && (data[0] & 4) && datagram.size() >= 12) {
        datagram.resize(datagram.size() + 16);
        const int n = stacks.send[mode]->ProtectPacket(datagram.data(), int(size - 1));
        datagram.resize(size_t(n));
    }
    quietStack& stack = *stacks.receive[mode];
    stack.SetData(datagram.data(), uint32_t(datagram.size()));
    stack.OnReceive();
    stack.SetClock(stack.GetClock() + 20);
    stack.PlayOut();
    return 0;
}
