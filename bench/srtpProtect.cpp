// SRTP protect and unprotect of 160-octet G.711 payloads (AES_CM_128_HMAC_SHA1_80), packets per
// second, beside libsrtp2's srtp_protect and srtp_unprotect on the same packets in the same run.
// Each iteration copies the packet into a work buffer first, for both.
#include "media/SRTPContext.h"

#include <srtp2/srtp.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int PAYLOAD = 160;
constexpr int HEADER = 12;
constexpr uint32_t SSRC = 0x5EED1234;
// Packets protected ahead for the unprotect runs; each can be unprotected once per context.
constexpr int BATCH = 1 << 16;

uint8_t masterKey[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41,
                         0x39, 0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

void fillPacket(uint8_t* p, uint16_t seq)
{
    const uint32_t ts = uint32_t(seq) * 160;
    const uint8_t header[HEADER] = {0x80, 0x08, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                                    uint8_t(ts >> 8), uint8_t(ts), uint8_t(SSRC >> 24), uint8_t(SSRC >> 16),
                                    uint8_t(SSRC >> 8), uint8_t(SSRC)};
    std::memcpy(p, header, HEADER);
    for (int i = 0; i < PAYLOAD; ++i)
        p[HEADER + i] = static_cast<uint8_t>(0xD5 ^ (i * 13 + seq));
}

void keyOurs(vq::SRTPContext& c)
{
    c.SetKey(masterKey, masterKey + 16);
    c.DeriveKeys();
}

srtp_t libsrtpSession(bool outbound)
{
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    (void)initialised;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = masterKey;
    policy.window_size = 128;
    srtp_t session = nullptr;
    srtp_create(&session, &policy);
    return session;
}

// Our send order: the header fields, Encrypt on the payload, AppendTag on the packet.
int protectOurs(vq::SRTPContext& c, uint8_t* p)
{
    c.SetSequence(static_cast<uint16_t>((p[2] << 8) | p[3]));
    c.SetSSRC(SSRC);
    c.SetMarkerPT(p[1]);
    c.SetTimestamp((uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]);
    const int n = c.Encrypt(p + HEADER, PAYLOAD, p + HEADER);
    return HEADER + n + c.AppendTag(p, HEADER + n);
}

bool unprotectOurs(vq::SRTPContext& c, uint8_t* p, int length)
{
    c.SetSequence(static_cast<uint16_t>((p[2] << 8) | p[3]));
    c.SetSSRC(SSRC);
    c.SetMarkerPT(p[1]);
    c.SetTimestamp((uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]);
    if (!c.CheckAuthentication(p, length))
        return false;
    const int n = length - c.GetTagLength() - HEADER;
    return c.Decrypt(p + HEADER, n, p + HEADER) == n;
}

void protectOursBench(benchmark::State& state)
{
    vq::SRTPContext c;
    keyOurs(c);
    uint8_t plain[HEADER + PAYLOAD], work[HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN];
    uint16_t seq = 0;
    for (auto _ : state) {
        fillPacket(plain, seq++);
        std::memcpy(work, plain, sizeof(plain));
        benchmark::DoNotOptimize(protectOurs(c, work));
    }
    state.SetItemsProcessed(state.iterations());
}

void protectLibsrtpBench(benchmark::State& state)
{
    srtp_t session = libsrtpSession(true);
    uint8_t plain[HEADER + PAYLOAD], work[HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN];
    uint16_t seq = 0;
    for (auto _ : state) {
        fillPacket(plain, seq++);
        std::memcpy(work, plain, sizeof(plain));
        int n = HEADER + PAYLOAD;
        benchmark::DoNotOptimize(srtp_protect(session, work, &n));
    }
    state.SetItemsProcessed(state.iterations());
    srtp_dealloc(session);
}

// A batch of consecutive packets protected by libsrtp2 (what both unprotect runs take).
struct Batch {
    std::vector<std::vector<uint8_t>> packets;
    Batch()
    {
        srtp_t session = libsrtpSession(true);
        packets.resize(BATCH);
        for (int i = 0; i < BATCH; ++i) {
            std::vector<uint8_t>& p = packets[size_t(i)];
            p.resize(HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN);
            fillPacket(p.data(), static_cast<uint16_t>(i));
            int n = HEADER + PAYLOAD;
            srtp_protect(session, p.data(), &n);
            p.resize(size_t(n));
        }
        srtp_dealloc(session);
    }
};

const Batch& batch()
{
    static const Batch b;
    return b;
}

void unprotectOursBench(benchmark::State& state)
{
    const Batch& b = batch();
    vq::SRTPContext c;
    keyOurs(c);
    uint8_t work[HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN];
    int i = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        if (i == BATCH) {
            state.PauseTiming();
            keyOurs(c);
            i = 0;
            state.ResumeTiming();
        }
        const std::vector<uint8_t>& p = b.packets[size_t(i++)];
        std::memcpy(work, p.data(), p.size());
        failed += !unprotectOurs(c, work, static_cast<int>(p.size()));
    }
    state.SetItemsProcessed(state.iterations());
    if (failed)
        state.SkipWithError("a packet failed to unprotect");
}

void unprotectLibsrtpBench(benchmark::State& state)
{
    const Batch& b = batch();
    srtp_t session = libsrtpSession(false);
    uint8_t work[HEADER + PAYLOAD + SRTP_MAX_TRAILER_LEN];
    int i = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        if (i == BATCH) {
            state.PauseTiming();
            srtp_dealloc(session);
            session = libsrtpSession(false);
            i = 0;
            state.ResumeTiming();
        }
        const std::vector<uint8_t>& p = b.packets[size_t(i++)];
        std::memcpy(work, p.data(), p.size());
        int n = static_cast<int>(p.size());
        failed += srtp_unprotect(session, work, &n) != srtp_err_status_ok;
    }
    state.SetItemsProcessed(state.iterations());
    srtp_dealloc(session);
    if (failed)
        state.SkipWithError("a packet failed to unprotect");
}

BENCHMARK(protectOursBench)->Name("srtpProtect/ours");
BENCHMARK(protectLibsrtpBench)->Name("srtpProtect/libsrtp2");
BENCHMARK(unprotectOursBench)->Name("srtpUnprotect/ours");
BENCHMARK(unprotectLibsrtpBench)->Name("srtpUnprotect/libsrtp2");

} // namespace
