#include "media/EModel.h"

namespace vq {

namespace {

// Unsigned division in which a divisor that wrapped to 0 counts as 1.
uint32_t over(uint32_t a, uint32_t b) {
    return a / (b ? b : 1);
}

} // namespace

uint32_t impairmentCurve(uint32_t x, uint32_t k0, uint32_t k1, uint32_t k2, uint32_t k3) {
    const uint32_t y = x < k0 ? (x * k1) >> 3 : k2 + x * k3 / 8;
    return y > 51200 ? 51200 : y;
}

// The two below are signed; their products are taken in 64 bits, which changes nothing for the
// values a rating can have and keeps any other argument from overflowing.
int delayImpairment(int d) {
    const int64_t x = d;
    const int64_t id = x >= 175 ? (x - 175) / 9 + 4 : x * 4 / 175;
    return id > 40 ? 40 : int(id);
}

int mosFromR(int R) {
    const int64_t r = R;
    return int(r * (r - 60) * (100 - r) / 558 + (r * 512 + 256) / 57 + 256);
}

uint32_t eModelCore(EModelRecord& rec) {
    auto curve = [&rec](uint32_t x) { return impairmentCurve(x, rec.k0, rec.k1, rec.k2, rec.k3); };
    const uint32_t a = rec.GR ? rec.GR : 10;
    const uint32_t b = rec.BC ? rec.BC : 1;
    const uint32_t total = rec.GR + rec.BC + rec.GL + rec.BR + rec.BL + rec.BD;

    const uint32_t burstTotal = total - rec.GR - rec.GL;
    const uint32_t m = burstTotal == 0 ? 25600 : (rec.BC + rec.BL + rec.BD) * 25600 / burstTotal;
    const uint32_t t = over(rec.GL * 25600, a + rec.GL);
    const uint32_t r = curve(m), u = curve(t);

    const uint32_t B = uint32_t(rec.U) * 256 * rec.P;
    uint32_t C = (total / b) * B / 1000;
    const uint32_t E = ((rec.GR + rec.GL) / b) * B / 1000;
    const uint32_t diff = C - E;

    const uint32_t F = over(65536, diff / 5 + (diff / 25) * (diff >> 8) + 256);
    const uint32_t G = over(65536, E / 15 + (E / 225) * (E >> 8) + 256);
    if (C == 0) C = 1;
    uint32_t H = 256 - ((F * G) >> 8);
    if (H == 0) H = 1;

    const uint32_t I = ((256 - F) * r + ((F * u * (256 - G)) >> 8)) / H;
    const uint32_t J = (((I - u) * G) >> 8) + u;
    uint32_t X, Y, K;
    if (I > u && r > J) {
        X = ((r - J) * (diff + 5 * F - 1280) + diff * J) >> 8;
        Y = ((I - u) * (256 - G) * 15 + E * u) >> 8;
        K = I;
    } else {
        const uint32_t V = curve((m * diff + t * E) / C);
        X = (V * diff) >> 8;
        Y = (V * E) >> 8;
        K = V;
    }
    const uint32_t N = (X + Y) / C;

    const uint32_t Q = rec.T * B / 1000;
    const uint32_t W = over(65536, Q / 30 + (Q / 900) * (Q >> 8) + 256);
    const uint32_t O = (K >> 8) > N ? (((K >> 8) - N) * W) >> 9 : 0;

    rec.loss = uint16_t(m >> 8);
    rec.burstLength = diff >> 8;
    rec.gapLength = E >> 8;

    const uint32_t R = uint32_t(rec.R0) + N > 94 ? 0 : 94 - rec.R0 - N;
    rec.R = uint8_t(R);
    rec.adjustedR = uint8_t(O < R ? R - O : 0);
    return R;
}

void eModelEstimate(EModelRecord& rec) {
    eModelCore(rec);
    uint32_t d10 = rec.Dn / 10;
    if (rec.Dn % 10 >= 5) d10 += 1;
    const uint16_t delay = uint16_t(d10 * 5 + rec.D1 + uint32_t(rec.J) * rec.U);
    const int id = delayImpairment(delay);
    if (id < rec.adjustedR) rec.adjustedR = uint8_t(rec.adjustedR - id);
    rec.mos = uint16_t(mosFromR(rec.adjustedR));
}

int eModelReport(const EModelRecord& rec, uint8_t* buffer, int length) {
    if (length & 0x8000) return eModelReportBadLength;
    if (!buffer) return eModelReportSize;
    if (length < eModelReportSize) return eModelReportTooShort;
    static constexpr uint8_t head[10] = {0, 8, 43, 14, 9, 12, 9, 151, 87, 100};
    for (int i = 0; i < 10; ++i) buffer[i] = head[i];
    buffer[10] = uint8_t((rec.R << 1) | ((rec.adjustedR >> 7) & 1));
    buffer[11] = uint8_t(rec.adjustedR << 2);
    buffer[12] = uint8_t(rec.mos >> 8);
    buffer[13] = uint8_t(rec.mos & 0xFF);
    return eModelReportSize;
}

} // namespace vq
