#pragma once
// Test-only writer of speech-codec packets: a range encoder (the exact inverse of the decoder's)
// and a frame writer that codes chosen parameter indices and pulses in the decoder's reading order.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "codecs/silk/silkTables.h"

namespace vq::test {

class rangeWriter {
public:
    void symbol(int s, const uint16_t* cdf)
    {
        const uint32_t low = cdf[s], high = cdf[s + 1];
        const uint32_t old = base_;
        base_ += range_ * low;
        const uint32_t r = range_ * (high - low);
        if (base_ < old)
            carry();
        if (r >= (1u << 24)) {
            range_ = r >> 16;
        } else if (r >= (1u << 16)) {
            range_ = r >> 8;
            emit();
        } else {
            range_ = r;
            emit();
            emit();
        }
    }
    int bits() const
    {
        return 8 * static_cast<int>(bytes_.size()) + __builtin_clz(range_ - 1) - 14;
    }
    std::vector<uint8_t> finish()
    {
        uint32_t b = base_ >> 8;
        const int used = bits();
        const int extra = used - 8 * static_cast<int>(bytes_.size());
        b += 0x800000u >> (extra - 1);
        b &= 0xFFFFFFFFu << (24 - extra);
        if (b & 0x1000000u)
            carry();
        bytes_.push_back(static_cast<uint8_t>(b >> 16));
        if (extra > 8)
            bytes_.push_back(static_cast<uint8_t>(b >> 8));
        const int total = (used + 7) >> 3;
        bytes_.resize(static_cast<size_t>(total));
        if (used & 7)
            bytes_[static_cast<size_t>(total - 1)] |= static_cast<uint8_t>(255 >> (used & 7));
        return bytes_;
    }

private:
    void carry()
    {
        for (size_t i = bytes_.size(); i-- > 0;)
            if (++bytes_[i] != 0)
                break;
    }
    void emit()
    {
        bytes_.push_back(static_cast<uint8_t>(base_ >> 24));
        base_ <<= 8;
    }
    uint32_t base_ = 0;
    uint32_t range_ = 65535;
    std::vector<uint8_t> bytes_;
};

struct testFrame {
    int rateIndex = 2;  // 8, 12, 16, 24 kHz; coded on the first frame of a packet only
    int signalType = 1;
    int quantOffsetType = 0;
    int gainIndices[4] = {30, 4, 4, 4};
    int nlsfIndices[10] = {};
    int interp = 4;
    int lagIndex = 0, contourIndex = 0, periodicity = 0, ltpIndices[4] = {}, ltpScaleIndex = 0;
    int seed = 0;
    int rateLevel = 0;
    std::vector<int> pulses;  // frameLength values (empty: all zero)
    int vadFlag = 1;
};

inline int rateKHzOf(int rateIndex)
{
    return vq::rateTableKHz[rateIndex];
}

inline void writeShell(rangeWriter& w, const int a[16])
{
    int pair[8], quad[4], oct[2];
    for (int i = 0; i < 8; ++i)
        pair[i] = a[2 * i] + a[2 * i + 1];
    for (int i = 0; i < 4; ++i)
        quad[i] = pair[2 * i] + pair[2 * i + 1];
    for (int i = 0; i < 2; ++i)
        oct[i] = quad[2 * i] + quad[2 * i + 1];
    auto code = [&](int left, int parent, const uint16_t* family) {
        if (parent > 0)
            w.symbol(left, family + vq::shellOffsets[parent]);
    };
    code(oct[0], oct[0] + oct[1], vq::shellCdf3);
    for (int h = 0; h < 2; ++h) {
        code(quad[2 * h], oct[h], vq::shellCdf2);
        for (int q = 2 * h; q < 2 * h + 2; ++q) {
            code(pair[2 * q], quad[q], vq::shellCdf1);
            for (int p = 2 * q; p < 2 * q + 2; ++p)
                code(a[2 * p], pair[p], vq::shellCdf0);
        }
    }
}

inline void writePulses(rangeWriter& w, const testFrame& f, int frameLength)
{
    std::vector<int> pulses = f.pulses;
    pulses.resize(static_cast<size_t>(frameLength), 0);
    w.symbol(f.rateLevel, vq::rateLevelCdf[f.signalType]);
    const int blocks = frameLength / 16;
    std::vector<int> shifts(static_cast<size_t>(blocks)), counts(static_cast<size_t>(blocks));
    std::vector<int> mag(static_cast<size_t>(frameLength));
    for (int i = 0; i < frameLength; ++i)
        mag[static_cast<size_t>(i)] = std::abs(pulses[static_cast<size_t>(i)]);
    for (int b = 0; b < blocks; ++b) {
        int* a = &mag[static_cast<size_t>(16 * b)];
        for (;;) {
            bool fail = false;
            int s2[8], s4[4], s8[2];
            for (int i = 0; i < 8; ++i)
                fail |= (s2[i] = a[2 * i] + a[2 * i + 1]) > 6;
            for (int i = 0; i < 4; ++i)
                fail |= (s4[i] = s2[2 * i] + s2[2 * i + 1]) > 8;
            for (int i = 0; i < 2; ++i)
                fail |= (s8[i] = s4[2 * i] + s4[2 * i + 1]) > 12;
            fail |= s8[0] + s8[1] > 18;
            if (!fail) {
                counts[static_cast<size_t>(b)] = s8[0] + s8[1];
                break;
            }
            shifts[static_cast<size_t>(b)] += 1;
            for (int i = 0; i < 16; ++i)
                a[i] >>= 1;
        }
    }
    for (int b = 0; b < blocks; ++b) {
        const int s = shifts[static_cast<size_t>(b)];
        if (s == 0) {
            w.symbol(counts[static_cast<size_t>(b)], vq::pulseCountCdf[f.rateLevel]);
        } else {
            w.symbol(19, vq::pulseCountCdf[f.rateLevel]);
            for (int k = 1; k < s; ++k)
                w.symbol(19, vq::pulseCountCdf[9]);
            w.symbol(counts[static_cast<size_t>(b)], vq::pulseCountCdf[9]);
        }
    }
    for (int b = 0; b < blocks; ++b)
        if (counts[static_cast<size_t>(b)] > 0)
            writeShell(w, &mag[static_cast<size_t>(16 * b)]);
    for (int b = 0; b < blocks; ++b) {
        const int s = shifts[static_cast<size_t>(b)];
        for (int i = 0; s > 0 && i < 16; ++i) {
            const int m = std::abs(pulses[static_cast<size_t>(16 * b + i)]);
            for (int j = s - 1; j >= 0; --j)
                w.symbol((m >> j) & 1, vq::lsbCdf);
        }
    }
    const uint16_t signCdf[3]
        = {0, vq::signThresholds[9 * (2 * f.signalType + f.quantOffsetType) + f.rateLevel], 65535};
    for (int i = 0; i < frameLength; ++i)
        if (pulses[static_cast<size_t>(i)] != 0)
            w.symbol(pulses[static_cast<size_t>(i)] > 0 ? 1 : 0, signCdf);
}

// Writes the frames of one packet; the last frame's termination code is `termination` (the others
// 1), and lbrr is appended as plain bytes.
inline std::vector<uint8_t> writePacket(const std::vector<testFrame>& frames, int termination = 0,
    const std::vector<uint8_t>& lbrr = {})
{
    rangeWriter w;
    const int rateKHz = rateKHzOf(frames.front().rateIndex);
    const int frameLength = 20 * rateKHz;
    int prevTypeOffset = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
        const testFrame& f = frames[n];
        if (n == 0)
            w.symbol(f.rateIndex, vq::rateCdf);
        const int t = 2 * f.signalType + f.quantOffsetType;
        w.symbol(t, n == 0 ? vq::typeOffsetCdf : vq::typeOffsetJointCdf[prevTypeOffset]);
        prevTypeOffset = t;
        w.symbol(f.gainIndices[0], n == 0 ? vq::gainFirstCdf[f.signalType] : vq::gainDeltaCdf);
        for (int k = 1; k < 4; ++k)
            w.symbol(f.gainIndices[k], vq::gainDeltaCdf);
        const vq::nlsfCodebook* cb = rateKHz == 8
            ? (f.signalType == 0 ? &vq::nlsfCodebookVoiced10 : &vq::nlsfCodebookUnvoiced10)
            : (f.signalType == 0 ? &vq::nlsfCodebookVoiced16 : &vq::nlsfCodebookUnvoiced16);
        for (int s = 0; s < cb->stageCount; ++s)
            w.symbol(f.nlsfIndices[s], cb->stageCdfs[s]);
        w.symbol(f.interp, vq::nlsfInterpCdf);
        if (f.signalType == 0) {
            const uint16_t* lag = rateKHz == 8 ? vq::lagCdf8
                : rateKHz == 12                ? vq::lagCdf12
                : rateKHz == 16                ? vq::lagCdf16
                                               : vq::lagCdf24;
            w.symbol(f.lagIndex, lag);
            w.symbol(f.contourIndex, rateKHz == 8 ? vq::contourCdf8 : vq::contourCdf);
            w.symbol(f.periodicity, vq::periodicityCdf);
            for (int k = 0; k < 4; ++k)
                w.symbol(f.ltpIndices[k], vq::ltpGainCdfs[f.periodicity]);
            w.symbol(f.ltpScaleIndex, vq::ltpScaleCdf);
        }
        w.symbol(f.seed, vq::seedCdf);
        writePulses(w, f, frameLength);
        w.symbol(f.vadFlag, vq::vadFlagCdf);
        w.symbol(n + 1 < frames.size() ? 1 : termination, vq::terminationCdf);
    }
    std::vector<uint8_t> out = w.finish();
    out.insert(out.end(), lbrr.begin(), lbrr.end());
    return out;
}

// A speech-like frame: voiced frames with a steady pitch, unvoiced ones with sparse noise pulses,
// moderate gains, drawn from a seeded generator.
inline testFrame speechLikeFrame(
    std::mt19937& rng, int rateIndex, int frameIndex, bool firstOfPacket)
{
    testFrame f;
    const int rateKHz = rateKHzOf(rateIndex);
    f.rateIndex = rateIndex;
    f.signalType = (frameIndex / 4) % 3 == 2 ? 1 : 0;
    f.quantOffsetType = static_cast<int>(rng() % 2);
    f.gainIndices[0]
        = firstOfPacket ? 24 + static_cast<int>(rng() % 8) : 4 + static_cast<int>(rng() % 3) - 1;
    for (int k = 1; k < 4; ++k)
        f.gainIndices[k] = 4 + static_cast<int>(rng() % 3) - 1;
    const vq::nlsfCodebook* cb = rateKHz == 8
        ? (f.signalType == 0 ? &vq::nlsfCodebookVoiced10 : &vq::nlsfCodebookUnvoiced10)
        : (f.signalType == 0 ? &vq::nlsfCodebookVoiced16 : &vq::nlsfCodebookUnvoiced16);
    for (int s = 0; s < cb->stageCount; ++s)
        f.nlsfIndices[s]
            = static_cast<int>(rng() % static_cast<unsigned>(cb->stages[s].vectorCount));
    f.interp = static_cast<int>(rng() % 5);
    if (f.signalType == 0) {
        f.lagIndex = 6 * rateKHz + static_cast<int>(rng() % 3);
        f.contourIndex = 0;
        f.periodicity = 1;
        for (int k = 0; k < 4; ++k)
            f.ltpIndices[k] = static_cast<int>(rng() % 20);
        f.ltpScaleIndex = 0;
    }
    f.seed = static_cast<int>(rng() % 4);
    f.rateLevel = static_cast<int>(rng() % 9);
    const int frameLength = 20 * rateKHz;
    f.pulses.assign(static_cast<size_t>(frameLength), 0);
    for (int i = 0; i < frameLength; ++i) {
        const unsigned r = rng() % 16;
        if (r == 0)
            f.pulses[static_cast<size_t>(i)] = 1;
        if (r == 1)
            f.pulses[static_cast<size_t>(i)] = -1;
        if (r == 2 && f.signalType == 0 && i % (8 * rateKHz) < 2)
            f.pulses[static_cast<size_t>(i)] = 3;
    }
    f.vadFlag = 1;
    return f;
}

}  // namespace vq::test
