#include "sip/stack/milenage.h"

#include "framework/util/aesBlock.h"

#include <openssl/crypto.h>

#include <cstring>

namespace vq {

namespace {

// Key schedule, OPc and TEMP = E_K(RAND XOR OPc) of one call.
struct milenageState {
    aesKeySchedule schedule;
    uint8_t opc[16];
    uint8_t temp[16];

    milenageState(const uint8_t k[16], const uint8_t op[16], const uint8_t* rand)
    {
        aesSetKey(schedule, k, 128);
        aesEncryptBlock(schedule, op, opc);
        for (int i = 0; i < 16; ++i)
            opc[i] ^= op[i];
        if (rand) {
            uint8_t in[16];
            for (int i = 0; i < 16; ++i)
                in[i] = rand[i] ^ opc[i];
            aesEncryptBlock(schedule, in, temp);
        }
    }
    ~milenageState()
    {
        OPENSSL_cleanse(opc, sizeof opc);
        OPENSSL_cleanse(temp, sizeof temp);
    }

    // OUT = E_K(rot(TEMP XOR OPc, r octets) XOR c) XOR OPc, with c all zero but its last octet.
    void output(int rotateOctets, uint8_t lastOfC, uint8_t out[16]) const
    {
        uint8_t x[16], in[16];
        for (int i = 0; i < 16; ++i)
            x[i] = temp[i] ^ opc[i];
        for (int i = 0; i < 16; ++i)
            in[i] = x[(i + rotateOctets) % 16];
        in[15] ^= lastOfC;
        aesEncryptBlock(schedule, in, out);
        for (int i = 0; i < 16; ++i)
            out[i] ^= opc[i];
    }

    // f1 and f1*: OUT1 = E_K(TEMP XOR rot(IN1 XOR OPc, 8 octets)) XOR OPc, IN1 = SQN||AMF||SQN||AMF.
    void out1(const uint8_t sqn[6], const uint8_t amf[2], uint8_t out[16]) const
    {
        uint8_t in1[16], in[16];
        std::memcpy(in1, sqn, 6);
        std::memcpy(in1 + 6, amf, 2);
        std::memcpy(in1 + 8, sqn, 6);
        std::memcpy(in1 + 14, amf, 2);
        for (int i = 0; i < 16; ++i)
            in[(i + 8) % 16] = in1[i] ^ opc[i];
        for (int i = 0; i < 16; ++i)
            in[i] ^= temp[i];
        aesEncryptBlock(schedule, in, out);
        for (int i = 0; i < 16; ++i)
            out[i] ^= opc[i];
    }
};

} // namespace

void milenageComputeOpc(uint8_t opcOut[16], const uint8_t k[16], const uint8_t op[16])
{
    milenageState s(k, op, nullptr);
    std::memcpy(opcOut, s.opc, 16);
}

void milenageF1(const uint8_t k[16], const uint8_t rand[16], const uint8_t sqn[6], const uint8_t amf[2],
                uint8_t macA[8], const uint8_t op[16])
{
    milenageState s(k, op, rand);
    uint8_t out[16];
    s.out1(sqn, amf, out);
    std::memcpy(macA, out, 8);
}

void milenageF1Star(const uint8_t k[16], const uint8_t rand[16], const uint8_t sqn[6], const uint8_t amf[2],
                    uint8_t macS[8], const uint8_t op[16])
{
    milenageState s(k, op, rand);
    uint8_t out[16];
    s.out1(sqn, amf, out);
    std::memcpy(macS, out + 8, 8);
}

void milenageF2345(const uint8_t k[16], const uint8_t rand[16], uint8_t res[8], uint8_t ck[16], uint8_t ik[16],
                   uint8_t ak[6], const uint8_t op[16])
{
    milenageState s(k, op, rand);
    uint8_t out[16];
    s.output(0, 1, out);
    std::memcpy(res, out + 8, 8);
    std::memcpy(ak, out, 6);
    s.output(4, 2, ck);
    s.output(8, 4, ik);
    OPENSSL_cleanse(out, sizeof out);
}

void milenageF5Star(const uint8_t k[16], const uint8_t rand[16], uint8_t ak[6], const uint8_t op[16])
{
    milenageState s(k, op, rand);
    uint8_t out[16];
    s.output(12, 8, out);
    std::memcpy(ak, out, 6);
}

} // namespace vq
