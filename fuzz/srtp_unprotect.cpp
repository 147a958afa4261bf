// Arbitrary packets through a receiving SRTP or SRTCP context in the order the stacks call it:
// RTP through the stacks' own protect and unprotect steps (CSRC list and header extension in the
// clear), RTCP through the context as the rtcp stack calls it. The first octet chooses: bit 0
// SRTCP, bit 1 F8 (SRTP only), bit 2 the 32-bit tag, bit 3 no authentication, bit 4 whether the
// rest is first protected by a matching sender (so that the decryption paths behind a good tag
// are reached too; an authenticated RTP packet must then open to exactly what was protected).
// The context lives across inputs, so its index estimate and replay window meet every kind of
// history.
#include "media/RTPStack.h"
#include "media/SRTPContext.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t salt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

struct Contexts {
    vq::SRTPContext send[16], receive[16];
    Contexts()
    {
        for (int mode = 0; mode < 16; ++mode) {
            for (vq::SRTPContext* c : {&send[mode], &receive[mode]}) {
                c->SetCipher(mode & 2 ? vq::SRTP_CIPHER_F8 : vq::SRTP_CIPHER_AES_CM);
                c->SetTagLength(mode & 4 ? 4 : 10);
                c->SetAuthentication(!(mode & 8));
                if (mode & 1) {
                    vq::SRTPContext rtp;
                    rtp.CopyParameters(*c, true);
                    rtp.SetCipher(vq::SRTP_CIPHER_AES_CM);
                    rtp.SetKey(key, salt);
                    c->DeriveFrom(rtp);
                } else {
                    c->SetKey(key, salt);
                    c->DeriveKeys();
                }
            }
        }
    }
};

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Contexts contexts;
    if (size < 1 || size > 2048)
        return 0;
    const int mode = data[0] & 15;
    const bool rtcp = mode & 1;
    std::vector<uint8_t> p(data + 1, data + size);
    std::vector<uint8_t> sent;
    if (data[0] & 16) {
        vq::SRTPContext& s = contexts.send[mode];
        if (rtcp) {
            if (p.size() < 8)
                return 0;
            const size_t body = p.size() - 8;
            p.resize(p.size() + 4 + 10);
            s.SetSSRC(be32(p.data() + 4));
            const int n = s.Encrypt(p.data() + 8, static_cast<int>(body), p.data() + 8);
            const int tag = s.AppendTag(p.data(), 8 + n);
            p.resize(8 + static_cast<size_t>(n + tag));
        } else {
            // A header longer than the packet is refused: the packet goes on as it came.
            const size_t plain = p.size();
            sent = p;
            p.resize(plain + 10);
            const int n = vq::RTPStack::ProtectWith(s, p.data(), static_cast<int>(plain));
            if (n == 0 && vq::srtpHeaderLength(sent.data(), static_cast<int>(plain)) != 0)
                __builtin_trap();  // a packet with a sound header must be protected
            p.resize(n > 0 ? static_cast<size_t>(n) : plain);
            if (n == 0)
                sent.clear();
        }
    }
    // The packet alone in its buffer: a read past it is seen.
    p.shrink_to_fit();
    vq::SRTPContext& r = contexts.receive[mode];
    const int length = static_cast<int>(p.size());
    if (rtcp) {
        if (!r.CheckAuthentication(p.data(), length))
            return 0;
        const int rest = length - r.GetTagLength();
        if (rest < 8)
            return 0;
        r.SetSSRC(be32(p.data() + 4));
        r.Decrypt(p.data() + 8, rest - 8, p.data() + 8);
        return 0;
    }
    const int n = vq::RTPStack::UnprotectWith(r, p.data(), length);
    if (n > 0 && !sent.empty() && r.GetAuthentication() &&
        (static_cast<size_t>(n) != sent.size() || std::memcmp(p.data(), sent.data(), sent.size()) != 0))
        __builtin_trap();  // authenticated, yet not what was protected
    return 0;
}
