#include "codecs/silk/silkResampler.h"

#include <cstring>
#include <numeric>

#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkTables.h"

namespace vq::silk {

const int16_t resample3to4[20] = {-18249, -12532, -97, 284, -495, 309, 10268, 20317, -94, 156, -48,
    -720, 5984, 18278, -45, -4, 237, -847, 2540, 14662};
const int16_t resample2to3[14]
    = {-11891, -12486, 20, 211, -657, 688, 8423, 15911, -44, 197, -152, -653, 3855, 13015};
const int16_t resample1to2[8] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
const int16_t resample3to8[20] = {13270, -13738, -294, -123, 747, 2043, 3339, 3995, -151, -311, 414,
    1583, 2947, 3877, -33, -389, 143, 1141, 2503, 3653};
const int16_t resample1to3[8] = {16643, -14000, -331, 19, 581, 1421, 2290, 2845};
const int16_t resampleArma320to441[7] = {31454, 24746, -9706, -3386, -17911, -13243, 24797};
const int16_t resampleArma240to441[7] = {28721, 11254, 3189, -2546, -1495, -12618, 11562};
const int16_t resampleArma160to441[7] = {23492, -6457, 14358, -4856, 14654, -13008, 4456};
const int16_t resampleArma120to441[7] = {19311, -15569, 19489, -6950, 21441, -13559, 2370};
const int16_t resampleArma80to441[7] = {13248, -23849, 24126, -9486, 26806, -14286, 1065};

namespace {

constexpr int maxBatch = 480;

int16_t out10(int32_t v)
{
    return sat16(rshiftRound(v, 10));
}

void runStage(resamplerStage st, int32_t state[2], int16_t* out, const int16_t* in, int length)
{
    switch (st) {
    case resamplerStage::down2:
        down2(state, out, in, length);
        break;
    case resamplerStage::down4:
        down4(state, out, in, length);
        break;
    case resamplerStage::up2LowQuality:
        up2LowQuality(state, out, in, length);
        break;
    case resamplerStage::up4:
        up4(state, out, in, length);
        break;
    case resamplerStage::none:
        break;
    }
}

void iirFirSection(resamplerState* s, int16_t* out, const int16_t* in, int inLength)
{
    int16_t buf[6 + 2 * maxBatch];
    for (int i = 0; i < 6; ++i)
        buf[i] = static_cast<int16_t>(s->firState[i]);
    while (inLength > 0) {
        const int n = minInt(inLength, s->batchSize);
        if (s->input2x) {
            if (s->up2HighQualityInIirFir)
                up2HighQuality(s->iirState, buf + 6, in, n);
            else
                up2LowQuality(s->iirState, buf + 6, in, n);
        } else {
            arma4(s->iirState, buf + 6, in, s->coefficients, n);
        }
        const int32_t end = (n << s->input2x) << 16;
        for (int32_t index = 0; index < end; index += s->invRatioQ16) {
            const int t = ((index & 65535) * 144) >> 16;
            const int16_t* p = buf + (index >> 16);
            const int16_t* f = fractionalFir144[t];
            const int16_t* g = fractionalFir144[143 - t];
            const int64_t r = int64_t {p[0]} * f[0] + p[1] * f[1] + p[2] * f[2] + p[3] * g[2]
                + p[4] * g[1] + p[5] * g[0];
            *out++ = sat16(sat32(rshiftRound64(r, 15)));
        }
        in += n;
        inLength -= n;
        std::memmove(buf, buf + (n << s->input2x), 6 * sizeof(int16_t));
    }
    for (int i = 0; i < 6; ++i)
        s->firState[i] = buf[i];
}

void downFirSection(resamplerState* s, int16_t* out, const int16_t* in, int inLength)
{
    int32_t buf[12 + maxBatch];
    int16_t half[maxBatch];
    std::memcpy(buf, s->firState, 12 * sizeof(int32_t));
    const int16_t* ar2 = s->coefficients;
    const int16_t* taps = s->coefficients + 2;
    const int phases = s->firPhases;
    while (inLength > s->input2x) {
        int n = minInt(inLength, s->batchSize);
        if (s->input2x) {
            down2(s->down2State, half, in, n);
            n >>= 1;
            allPole2(s->iirState, buf + 12, half, ar2, n);
        } else {
            allPole2(s->iirState, buf + 12, in, ar2, n);
        }
        const int32_t end = n << 16;
        for (int32_t index = 0; index < end; index += s->invRatioQ16) {
            const int32_t* p = buf + (index >> 16);
            int32_t r = 0;
            if (phases == 1) {
                for (int j = 0; j < 6; ++j)
                    r = addW(r, smulwb(addW(p[j], p[11 - j]), taps[j]));
            } else {
                const int t = ((index & 65535) * phases) >> 16;
                const int16_t* c = taps + 6 * t;
                const int16_t* cm = taps + 6 * (phases - 1 - t);
                for (int j = 0; j < 6; ++j)
                    r = addW(r, addW(smulwb(p[j], c[j]), smulwb(p[11 - j], cm[j])));
            }
            *out++ = sat16(rshiftRound(r, 6));
        }
        in += n << s->input2x;
        inLength -= n << s->input2x;
        std::memmove(buf, buf + n, 12 * sizeof(int32_t));
    }
    std::memcpy(s->firState, buf, 12 * sizeof(int32_t));
}

void runMain(resamplerState* s, int16_t* out, const int16_t* in, int length)
{
    switch (s->mainSection) {
    case resamplerSection::copy:
        std::memcpy(out, in, static_cast<size_t>(length) * sizeof(int16_t));
        break;
    case resamplerSection::up2HighQuality:
        up2HighQuality(s->iirState, out, in, length);
        break;
    case resamplerSection::iirFir:
        iirFirSection(s, out, in, length);
        break;
    case resamplerSection::downFir:
        downFirSection(s, out, in, length);
        break;
    case resamplerSection::none:
        break;
    }
}

}  // namespace

int initResampler(resamplerState* s, int inRate, int outRate)
{
    std::memset(s, 0, sizeof(*s));
    if (inRate < 8000 || inRate > 192000 || outRate < 8000 || outRate > 192000)
        return -1;
    if (inRate > 96000) {
        s->preDownStages = 2;
        s->preDown = resamplerStage::down4;
    } else if (inRate > 48000) {
        s->preDownStages = 1;
        s->preDown = resamplerStage::down2;
    }
    if (outRate > 96000) {
        s->postUpStages = 2;
        s->postUp = resamplerStage::up4;
    } else if (outRate > 48000) {
        s->postUpStages = 1;
        s->postUp = resamplerStage::up2LowQuality;
    }
    if (s->preDownStages || s->postUpStages) {
        s->ratioQ16 = ((outRate << 13) / inRate) << 3;
        while (smulww(s->ratioQ16, inRate) < outRate)
            s->ratioQ16 += 1;
        s->batchSizePrePost = inRate / 100;
        inRate >>= s->preDownStages;
        outRate >>= s->postUpStages;
    }
    s->batchSize = inRate / 100;
    if (inRate % 100) {
        const int cycle = inRate / std::gcd(inRate, outRate);
        const int per = maxBatch / cycle;
        s->batchSize = per ? per * cycle : maxBatch;
    }
    int up = 0, down = 0;
    if (outRate == inRate) {
        s->mainSection = resamplerSection::copy;
    } else if (outRate == 2 * inRate) {
        s->mainSection = resamplerSection::up2HighQuality;
    } else if (outRate > inRate) {
        s->mainSection = resamplerSection::iirFir;
        up = 1;
    } else if (outRate * 4 == inRate * 3) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 3;
        s->coefficients = resample3to4;
    } else if (outRate * 3 == inRate * 2) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 2;
        s->coefficients = resample2to3;
    } else if (outRate * 2 == inRate) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 1;
        s->coefficients = resample1to2;
    } else if (outRate * 8 == inRate * 3) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 3;
        s->coefficients = resample3to8;
    } else if (outRate * 3 == inRate) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 1;
        s->coefficients = resample1to3;
    } else if (outRate * 4 == inRate) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 1;
        s->coefficients = resample1to2;
        down = 1;
    } else if (outRate * 6 == inRate) {
        s->mainSection = resamplerSection::downFir;
        s->firPhases = 1;
        s->coefficients = resample1to3;
        down = 1;
    } else if (outRate * 441 == inRate * 80) {
        s->mainSection = resamplerSection::iirFir;
        s->coefficients = resampleArma80to441;
    } else if (outRate * 441 == inRate * 120) {
        s->mainSection = resamplerSection::iirFir;
        s->coefficients = resampleArma120to441;
    } else if (outRate * 441 == inRate * 160) {
        s->mainSection = resamplerSection::iirFir;
        s->coefficients = resampleArma160to441;
    } else if (outRate * 441 == inRate * 240) {
        s->mainSection = resamplerSection::iirFir;
        s->coefficients = resampleArma240to441;
    } else if (outRate * 441 == inRate * 320) {
        s->mainSection = resamplerSection::iirFir;
        s->coefficients = resampleArma320to441;
    } else {
        s->mainSection = resamplerSection::iirFir;
        up = 1;
    }
    s->up2HighQualityInIirFir = inRate <= 24000;
    s->input2x = up | down;
    s->invRatioQ16 = ((inRate << (14 + up - down)) / outRate) << 2;
    while (smulww(s->invRatioQ16, outRate << down) < (inRate << up))
        s->invRatioQ16 += 1;
    s->magic = resamplerMagic;
    return 0;
}

int clearResampler(resamplerState* s)
{
    std::memset(s->iirState, 0, sizeof(s->iirState));
    std::memset(s->firState, 0, sizeof(s->firState));
    std::memset(s->down2State, 0, sizeof(s->down2State));
    std::memset(s->preDownState, 0, sizeof(s->preDownState));
    std::memset(s->postUpState, 0, sizeof(s->postUpState));
    return 0;
}

int resample(resamplerState* s, int16_t* out, const int16_t* in, int inLength)
{
    if (s->magic != resamplerMagic)
        return -1;
    if (inLength <= 0)
        return 0;
    if (!s->preDownStages && !s->postUpStages) {
        runMain(s, out, in, inLength);
        return 0;
    }
    int16_t pre[maxBatch];
    int16_t post[maxBatch];
    while (inLength > 0) {
        const int n = minInt(inLength, s->batchSizePrePost);
        const int m = smulwb(s->ratioQ16, n);
        if (s->preDownStages) {
            runStage(s->preDown, s->preDownState, pre, in, n);
            if (s->postUpStages) {
                runMain(s, post, pre, n >> s->preDownStages);
                runStage(s->postUp, s->postUpState, out, post, m >> s->postUpStages);
            } else {
                runMain(s, out, pre, n >> s->preDownStages);
            }
        } else {
            runMain(s, post, in, n);
            runStage(s->postUp, s->postUpState, out, post, m >> s->postUpStages);
        }
        in += n;
        out += m;
        inLength -= n;
    }
    return 0;
}

void up2LowQuality(int32_t S[2], int16_t* out, const int16_t* in, int length)
{
    for (int k = 0; k < length; ++k) {
        const int32_t v = lshW(in[k], 10);
        int32_t y = subW(v, S[0]);
        int32_t t = smulwb(y, 8102);
        const int32_t o1 = addW(S[0], t);
        S[0] = addW(v, t);
        y = subW(v, S[1]);
        t = smlawb(y, y, -28753);
        const int32_t o2 = addW(S[1], t);
        S[1] = addW(v, t);
        out[2 * k] = out10(o1);
        out[2 * k + 1] = out10(o2);
    }
}

void up4(int32_t S[2], int16_t* out, const int16_t* in, int length)
{
    for (int k = 0; k < length; ++k) {
        const int32_t v = lshW(in[k], 10);
        int32_t y = subW(v, S[0]);
        int32_t t = smulwb(y, 8102);
        const int32_t o1 = addW(S[0], t);
        S[0] = addW(v, t);
        y = subW(v, S[1]);
        t = smlawb(y, y, -28753);
        const int32_t o2 = addW(S[1], t);
        S[1] = addW(v, t);
        out[4 * k] = out[4 * k + 1] = out10(o1);
        out[4 * k + 2] = out[4 * k + 3] = out10(o2);
    }
}

void down2(int32_t S[2], int16_t* out, const int16_t* in, int inLength)
{
    for (int k = 0; k < inLength / 2; ++k) {
        int32_t v = lshW(in[2 * k], 10);
        int32_t y = subW(v, S[0]);
        int32_t t = smlawb(y, y, -25727);
        int32_t o = addW(S[0], t);
        S[0] = addW(v, t);
        v = lshW(in[2 * k + 1], 10);
        y = subW(v, S[1]);
        t = smulwb(y, 9872);
        o = addW(o, addW(S[1], t));
        S[1] = addW(v, t);
        out[k] = sat16(rshiftRound(o, 11));
    }
}

void down4(int32_t S[2], int16_t* out, const int16_t* in, int inLength)
{
    for (int k = 0; k < inLength / 4; ++k) {
        int32_t v = lshW(in[4 * k] + in[4 * k + 1], 9);
        int32_t y = subW(v, S[0]);
        int32_t t = smlawb(y, y, -25727);
        int32_t o = addW(S[0], t);
        S[0] = addW(v, t);
        v = lshW(in[4 * k + 2] + in[4 * k + 3], 9);
        y = subW(v, S[1]);
        t = smulwb(y, 9872);
        o = addW(o, addW(S[1], t));
        S[1] = addW(v, t);
        out[k] = sat16(rshiftRound(o, 11));
    }
}

void up2HighQuality(int32_t S[6], int16_t* out, const int16_t* in, int length)
{
    for (int k = 0; k < length; ++k) {
        const int32_t v = lshW(in[k], 10);
        // even output
        int32_t y = subW(v, S[0]);
        int32_t t = smulwb(y, 4280);
        int32_t o1 = addW(S[0], t);
        S[0] = addW(v, t);
        y = subW(o1, S[1]);
        t = smlawb(y, y, -31809);
        int32_t o2 = addW(S[1], t);
        S[1] = addW(o1, t);
        o2 = smlawb(o2, S[5], 13107);
        o2 = smlawb(o2, S[4], -3604);
        o1 = smlawb(o2, S[4], 7864);
        S[5] = subW(o2, S[5]);
        out[2 * k] = sat16(smlawb(256, o1, 28508) >> 9);
        // odd output
        y = subW(v, S[2]);
        t = smulwb(y, 16295);
        o1 = addW(S[2], t);
        S[2] = addW(v, t);
        y = subW(o1, S[3]);
        t = smlawb(y, y, -11521);
        o2 = addW(S[3], t);
        S[3] = addW(o1, t);
        o2 = smlawb(o2, S[4], 13107);
        o2 = smlawb(o2, S[5], -3604);
        o1 = smlawb(o2, S[5], 7864);
        S[4] = subW(o2, S[4]);
        out[2 * k + 1] = sat16(smlawb(256, o1, 28508) >> 9);
    }
}

void allPole2(int32_t S[2], int32_t* outQ8, const int16_t* in, const int16_t a[2], int length)
{
    for (int k = 0; k < length; ++k) {
        int32_t o = addW(S[0], lshW(in[k], 8));
        outQ8[k] = o;
        o = lshW(o, 2);
        S[0] = smlawb(S[1], o, a[0]);
        S[1] = smulwb(o, a[1]);
    }
}

void arma4(int32_t S[4], int16_t* out, const int16_t* in, const int16_t c[7], int length)
{
    for (int k = 0; k < length; ++k) {
        const int32_t v = lshW(in[k], 8);
        const int32_t o1 = addW(v, lshW(S[0], 2));
        const int32_t o2 = addW(o1, lshW(S[2], 2));
        S[0] = smlawb(smlawb(S[1], v, c[0]), o1, c[2]);
        S[2] = smlawb(smlawb(S[3], o1, c[1]), o2, c[4]);
        S[1] = smlawb(v >> 2, o1, c[3]);
        S[3] = smlawb(o1 >> 2, o2, c[5]);
        out[k] = sat16(smlawb(128, o2, c[6]) >> 8);
    }
}

}  // namespace vq::silk
