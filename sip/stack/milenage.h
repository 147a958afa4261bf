#pragma once
// The 3GPP authentication and key generation functions f1, f1*, f2, f3, f4, f5 and f5* (Milenage)
// over AES-128. Every function takes the operator value OP and derives OPc itself; each call
// uses a key schedule of its own, so nothing is shared between threads.
#include <cstdint>

namespace vq {

// OPc = AES-128_K(OP) XOR OP.
void milenageComputeOpc(uint8_t opcOut[16], const uint8_t k[16], const uint8_t op[16]);
// f1 and f1*: the network and the resynchronisation authentication codes (8 octets each).
void milenageF1(const uint8_t k[16], const uint8_t rand[16], const uint8_t sqn[6], const uint8_t amf[2],
                uint8_t macA[8], const uint8_t op[16]);
void milenageF1Star(const uint8_t k[16], const uint8_t rand[16], const uint8_t sqn[6], const uint8_t amf[2],
                    uint8_t macS[8], const uint8_t op[16]);
// f2 (RES), f3 (CK), f4 (IK) and f5 (AK).
void milenageF2345(const uint8_t k[16], const uint8_t rand[16], uint8_t res[8], uint8_t ck[16], uint8_t ik[16],
                   uint8_t ak[6], const uint8_t op[16]);
// f5*: the anonymity key of resynchronisation.
void milenageF5Star(const uint8_t k[16], const uint8_t rand[16], uint8_t ak[6], const uint8_t op[16]);

} // namespace vq
