#pragma once
// An integer E-model rating of received speech: a transmission rating R from packet-loss figures
// split into burst and gap states, a codec impairment curve, the recency of the last burst and a
// delay impairment, and a listening MOS (x 256) derived from R. The loss model computes in
// unsigned 32-bit integers; values called 8.8 are scaled by 256.
#include <cstdint>

namespace vq {

struct EModelRecord {
    uint8_t R0 = 0;     // base impairment
    uint8_t D1 = 0;     // extra delay (ms)
    uint8_t U = 10;     // unit
    uint16_t k0 = 0;    // curve break point
    uint16_t k1 = 0;    // slope below, eighths
    uint16_t k2 = 0;    // offset above
    uint16_t k3 = 0;    // slope above, eighths
    uint32_t GR = 0;    // packets received in gaps
    uint32_t BC = 0;    // burst count
    uint32_t GL = 0;    // packets lost in gaps
    uint32_t BR = 0;    // packets received in bursts
    uint32_t BL = 0;    // packets lost in bursts
    uint32_t BD = 0;    // packets discarded in bursts
    uint32_t T = 0;     // packets since the last burst
    uint32_t Dn = 0;    // delay (ms)
    uint8_t J = 0;      // packets in the jitter buffer
    uint8_t P = 0;      // packet duration, tens of ms
    uint8_t R = 0;      // out: R
    uint8_t adjustedR = 0;  // out
    uint16_t mos = 0;   // out: MOS x 256
    uint16_t loss = 0;  // in: loss in 1/255; out: burst loss percentage
    uint32_t burstLength = 0;  // out
    uint32_t gapLength = 0;    // out
};

// Size of the rating block eModelReport writes, and its failure values.
constexpr int eModelReportSize = 14;
constexpr int eModelReportTooShort = -5;
constexpr int eModelReportBadLength = -65522;

// x < k0 ? (x k1) >> 3 : k2 + x k3 / 8, at most 51200.
uint32_t impairmentCurve(uint32_t x, uint32_t k0, uint32_t k1, uint32_t k2, uint32_t k3);
// d >= 175 ? (d - 175) / 9 + 4 : d x 4 / 175, at most 40.
int delayImpairment(int d);
// R (R - 60)(100 - R) / 558 + (512 R + 256) / 57 + 256: MOS x 256.
int mosFromR(int R);
// The loss model: returns R, sets the adjusted R and the burst figures.
uint32_t eModelCore(EModelRecord& record);
// R, adjusted R (less the delay impairment) and MOS of the record.
void eModelEstimate(EModelRecord& record);
// Writes the 14-octet rating block: 14; without a buffer 14 and nothing written; -5 when length is
// below 14; -65522 when length has its bit 15 set.
int eModelReport(const EModelRecord& record, uint8_t* buffer, int length);

} // namespace vq
