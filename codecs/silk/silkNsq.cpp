// The noise-shaping quantisers: the decoder's synthesis runs inside the loop in the decoder's own
// fixed-point arithmetic, so the encoder's reconstruction equals the decoder's, while the
// quantisation error is shaped by the analysis' filters. One decision state (plain) or 2 to 4
// parallel states with delayed decisions.
#include <cstring>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkLpc.h"
#include "codecs/silk/silkQuantisers.h"

namespace vq::silk {

namespace {

constexpr int maxL = silkEncMaxFrameLength;
constexpr int maxSub = silkEncMaxFrameLength / 4;
constexpr int32_t divergencePenalty = 134217727;

struct nsqParams {
    int16_t arShapeQ13[4][16];
    int32_t lfShapeQ14[4];
    int32_t tiltQ14[4];
    int32_t harmShapeGainQ14[4];
    int32_t lambdaQ10;
    int16_t ltpCoefQ14[20];
    int16_t predCoefQ12[2][16];
    int32_t gainsQ16[4];
    int32_t ltpScaleQ14;
    int16_t input[maxL];
};

// Working buffers of one frame: the re-whitened output and its Q16 long-term history.
struct nsqWork {
    int16_t whitened[2 * maxL];
    int32_t whitenedQ16[2 * maxL];
    int32_t scaledInput[maxSub];
};

struct frameGeometry {
    int L;
    int sub;
    int order;
    int shapingOrder;
    int voiced;
    int interpolated;
    int32_t offsetQ10;
};

int32_t smlawt(int32_t c, int32_t a, int32_t b)
{
    return addW(c, static_cast<int32_t>((static_cast<int64_t>(a) * (b >> 16)) >> 16));
}

int32_t nextRandom(int32_t s)
{
    return static_cast<int32_t>(907633515u + static_cast<uint32_t>(s) * 196314165u);
}

int32_t addSat(int32_t a, int32_t b)
{
    return sat32(static_cast<int64_t>(a) + b);
}

int16_t roundQ(float x, float scale)
{
    return floatToInt16(static_cast<double>(x) * scale);
}

void buildParams(nsqParams* p, const silkEncoderState* state, const silkFrameControl* control)
{
    std::memset(p, 0, sizeof *p);
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < state->shapingLpcOrder; ++j)
            p->arShapeQ13[k][j] = roundQ(control->ar2[k][j], 8192.0f);
        const int32_t ar = floatToInt(control->lfArShape[k] * 16384.0f);
        const int32_t ma = floatToInt(control->lfMaShape[k] * 16384.0f);
        p->lfShapeQ14[k] = static_cast<int32_t>(
            (static_cast<uint32_t>(ar) << 16) | (static_cast<uint32_t>(ma) & 0xFFFFu));
        p->tiltQ14[k] = floatToInt(control->tilt[k] * 16384.0f);
        p->harmShapeGainQ14[k] = floatToInt(control->harmShapeGain[k] * 16384.0f);
        float g = control->gains[k] * 65536.0f;
        g = g > 2147483008.0f ? 2147483008.0f : (g < -2147483008.0f ? -2147483008.0f : g);
        p->gainsQ16[k] = floatToInt(g);
    }
    p->lambdaQ10 = floatToInt(control->lambda * 1024.0f);
    for (int i = 0; i < 20; ++i)
        p->ltpCoefQ14[i] = roundQ(control->ltpCoef[i], 16384.0f);
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < state->predictionLpcOrder; ++j)
            p->predCoefQ12[h][j] = roundQ(control->predCoef[h][j], 4096.0f);
    p->ltpScaleQ14
        = control->indices.signalType == 0 ? ltpScalesQ14[control->indices.ltpScaleIndex] : 0;
    for (int i = 0; i < state->frameLength; ++i)
        p->input[i] = floatToInt16(control->prefiltered[i]);
}

// Re-whitens the reconstructed history with the subframe's LPC set for the long-term predictor.
void rewhiten(silkNsqState* nsq, nsqWork* w, const frameGeometry& g, const int16_t* A, int lag,
    int k)
{
    // The pitch analysis keeps lags within the frame's history; the bound only guards the buffer.
    const int start = maxInt(g.L - lag - g.order - 2, 0);
    int32_t maState[16] = {};
    maPrediction(&nsq->outputHistory[start + k * g.sub], A, maState, &w->whitened[start],
        g.L - start, g.order);
    nsq->rewhiteFlag = 1;
    nsq->ltpBufferIndex = g.L;
}

// Brings the states to the new subframe gain; returns the gain adjustment (65536 when none).
int32_t scaleStates(silkNsqState* nsq, nsqWork* w, const frameGeometry& g, const nsqParams& p,
    int k, int lag)
{
    const int32_t inv
        = minInt(inverseVarQ(p.gainsQ16[k] > 1 ? p.gainsQ16[k] : 1, 32), 32767);
    if (nsq->rewhiteFlag) {
        int32_t gw = lshW(inv, 16);
        if (k == 0)
            gw = lshW(smulwb(gw, p.ltpScaleQ14), 2);
        for (int i = nsq->ltpBufferIndex - lag - 2; i < nsq->ltpBufferIndex; ++i)
            w->whitenedQ16[i] = smulwb(gw, w->whitened[i]);
    }
    int32_t adj = 65536;
    if (inv != nsq->prevInverseGainQ16) {
        adj = divideVarQ(inv, nsq->prevInverseGainQ16, 16);
        for (int i = nsq->ltpShapeIndex - 4 * g.sub; i < nsq->ltpShapeIndex; ++i)
            nsq->ltpShapeHistory[i] = smulww(adj, nsq->ltpShapeHistory[i]);
        if (g.voiced && !nsq->rewhiteFlag)
            for (int i = nsq->ltpBufferIndex - lag - 2; i < nsq->ltpBufferIndex; ++i)
                w->whitenedQ16[i] = smulww(adj, w->whitenedQ16[i]);
        nsq->lfArShapeState = smulww(adj, nsq->lfArShapeState);
        for (int i = 0; i < 32; ++i)
            nsq->lpcHistory[i] = smulww(adj, nsq->lpcHistory[i]);
        for (int i = 0; i < 16; ++i)
            nsq->arShapeState[i] = smulww(adj, nsq->arShapeState[i]);
    }
    const int16_t* x = p.input + k * g.sub;
    for (int i = 0; i < g.sub; ++i)
        w->scaledInput[i] = smulbb(x[i], inv) >> 6;
    nsq->prevInverseGainQ16 = inv;
    return adj;
}

int32_t lpcPrediction(const int32_t* history, const int16_t* a, int order)
{
    int32_t sum = 0;
    for (int j = 0; j < order; ++j)
        sum = addW(sum, smulwb(history[-j], a[j]));
    return sum;
}

int32_t ltpPrediction(const int32_t* p, const int16_t* b)
{
    int32_t sum = 0;
    for (int j = 0; j < 5; ++j)
        sum = addW(sum, smulwb(p[-j], b[j]));
    return sum;
}

int32_t harmonicShaping(const int32_t* p, int32_t packed)
{
    int32_t n = smulwb(addW(p[0], p[-2]), packed);
    n = smlawt(n, p[-1], packed);
    return lshW(n, 6);
}

const int16_t* lpcSet(const nsqParams& p, const frameGeometry& g, int k)
{
    return p.predCoefQ12[(k >= 2 || !g.interpolated) ? 1 : 0];
}

bool rewhitensAt(const frameGeometry& g, int k)
{
    return g.voiced && (k & (3 - 2 * g.interpolated)) == 0;
}

void quantiseSimple(silkNsqState* nsq, const frameGeometry& g, const nsqParams& p,
    const silkFrameControl* control, int8_t* pulses, nsqWork* w)
{
    int32_t seed = control->indices.seed;
    int lag = nsq->lagPrev;
    const int32_t offset = g.offsetQ10;
    nsq->ltpShapeIndex = g.L;
    nsq->ltpBufferIndex = g.L;
    for (int k = 0; k < 4; ++k) {
        const int16_t* A = lpcSet(p, g, k);
        const int16_t* B = &p.ltpCoefQ14[5 * k];
        const int16_t* AR = p.arShapeQ13[k];
        const int32_t harm = p.harmShapeGainQ14[k];
        const int32_t packed = (harm >> 2) | lshW(harm >> 1, 16);
        const int32_t lfShape = p.lfShapeQ14[k];
        const int32_t tilt = p.tiltQ14[k];
        const int32_t gain = p.gainsQ16[k];
        nsq->rewhiteFlag = 0;
        if (g.voiced) {
            lag = control->pitchLags[k];
            if (rewhitensAt(g, k))
                rewhiten(nsq, w, g, A, lag, k);
        }
        scaleStates(nsq, w, g, p, k, lag);

        const int32_t lambda = p.lambdaQ10;
        const int32_t half = lambda >> 1;
        const int32_t t1 = -1536 - half;
        const int32_t t2 = -512 - half + ((offset * lambda) >> 10);
        const int32_t t3 = 512 + half;
        int32_t* lpc = nsq->lpcHistory + 32;
        for (int n = 0; n < g.sub; ++n) {
            seed = nextRandom(seed);
            const int32_t dither = seed >> 31;
            const int32_t lpcPred = lpcPrediction(&lpc[n - 1], A, g.order);
            const int32_t ltpPred = g.voiced
                ? ltpPrediction(&w->whitenedQ16[nsq->ltpBufferIndex - lag + 2], B)
                : 0;

            int32_t* s = nsq->arShapeState;
            int32_t a2 = lpc[n - 1];
            int32_t a1 = s[0];
            s[0] = a2;
            int32_t nAR = smulwb(a2, AR[0]);
            for (int j = 2; j < g.shapingOrder; j += 2) {
                a2 = s[j - 1];
                s[j - 1] = a1;
                nAR = addW(nAR, smulwb(a1, AR[j - 1]));
                a1 = s[j];
                s[j] = a2;
                nAR = addW(nAR, smulwb(a2, AR[j]));
            }
            s[g.shapingOrder - 1] = a1;
            nAR = addW(nAR, smulwb(a1, AR[g.shapingOrder - 1]));
            nAR >>= 1;
            nAR = smlawb(nAR, nsq->lfArShapeState, tilt);

            int32_t nLF = lshW(smulwb(nsq->ltpShapeHistory[nsq->ltpShapeIndex - 1], lfShape), 2);
            nLF = smlawt(nLF, nsq->lfArShapeState, lfShape);
            const int32_t nLTP = lag > 0
                ? harmonicShaping(&nsq->ltpShapeHistory[nsq->ltpShapeIndex - lag + 1], packed)
                : 0;

            int32_t r = subW(w->scaledInput[n], subW(ltpPred, nLTP) >> 4);
            r = addW(subW(r, lpcPred), addW(nAR, nLF));
            r = subW(r ^ dither, dither);
            r = subW(r, offset);
            r = r > 65536 ? 65536 : (r < -65536 ? -65536 : r);

            int32_t q;
            if (r < t2)
                q = r < t1 ? rshiftRound(r + half, 10) : -1;
            else
                q = r > t3 ? rshiftRound(r - half, 10) : 0;
            pulses[k * g.sub + n] = static_cast<int8_t>(q);
            const int32_t exc = subW(addW(lshW(q, 10), offset) ^ dither, dither);
            const int32_t lpcExc = addW(exc, rshiftRound(ltpPred, 4));
            const int32_t xq = addW(lpcExc, lpcPred);
            nsq->outputHistory[g.L + k * g.sub + n]
                = sat16(rshiftRound(smulww(xq, gain), 10));
            lpc[n] = lshW(xq, 4);
            nsq->lfArShapeState = lshW(subW(xq, nAR), 2);
            nsq->ltpShapeHistory[nsq->ltpShapeIndex] = subW(subW(xq, nAR), nLF);
            w->whitenedQ16[nsq->ltpBufferIndex] = lshW(lpcExc, 6);
            nsq->ltpShapeIndex += 1;
            nsq->ltpBufferIndex += 1;
            seed = addW(seed, q);
        }
        std::memmove(nsq->lpcHistory, nsq->lpcHistory + g.sub, 32 * sizeof(int32_t));
    }
}

struct decisionState {
    int32_t randState[32];
    int32_t pulseQ10[32];
    int32_t outputQ10[32];
    int32_t excitationQ16[32];
    int32_t shapeQ10[32];
    int32_t gainQ16[32];
    int32_t arShapeState[16];
    int32_t lpcHistory[32 + maxSub];
    int32_t lfArState;
    int32_t seed;
    int32_t seedInit;
    int32_t rdQ10;
};

struct sampleCandidate {
    int32_t pulseQ10;
    int32_t rdQ10;
    int32_t outputQ14;
    int32_t lfArQ12;
    int32_t shapeQ10;
    int32_t excitationQ16;
};

// Writes the sample `pos` of the frame from the delayed sample at ring position `at`.
void commitSample(silkNsqState* nsq, nsqWork* w, const frameGeometry& g, const decisionState& d,
    int at, int pos, int shapeIndex, int bufferIndex, int8_t* pulses, bool withWhitened)
{
    pulses[pos] = static_cast<int8_t>(d.pulseQ10[at] >> 10);
    nsq->outputHistory[g.L + pos]
        = sat16(rshiftRound(smulww(d.outputQ10[at], d.gainQ16[at]), 10));
    nsq->ltpShapeHistory[shapeIndex] = d.shapeQ10[at];
    if (withWhitened)
        w->whitenedQ16[bufferIndex] = d.excitationQ16[at];
}

int lowestCost(const decisionState* states, int count)
{
    int best = 0;
    for (int s = 1; s < count; ++s)
        if (states[s].rdQ10 < states[best].rdQ10)
            best = s;
    return best;
}

void quantiseDelayed(silkNsqState* nsq, const frameGeometry& g, const nsqParams& p,
    silkFrameControl* control, int8_t* pulses, nsqWork* w, int stateCount, int32_t warpingQ16)
{
    decisionState states[4];
    std::memset(states, 0, sizeof states);
    for (int s = 0; s < stateCount; ++s) {
        decisionState& d = states[s];
        d.seed = d.seedInit = (s + control->indices.seed) & 3;
        d.lfArState = nsq->lfArShapeState;
        d.shapeQ10[0] = nsq->ltpShapeHistory[g.L - 1];
        std::memcpy(d.lpcHistory, nsq->lpcHistory, 32 * sizeof(int32_t));
        std::memcpy(d.arShapeState, nsq->arShapeState, sizeof d.arShapeState);
    }
    int sampleIndex = 0;
    int delay = minInt(32, g.sub);
    if (g.voiced) {
        for (int k = 0; k < 4; ++k)
            delay = minInt(delay, control->pitchLags[k] - 3);
    } else if (nsq->lagPrev > 0) {
        delay = minInt(delay, nsq->lagPrev - 3);
    }
    delay = maxInt(delay, 1);

    int lag = nsq->lagPrev;
    const int32_t offset = g.offsetQ10;
    const int32_t lambda = p.lambdaQ10;
    nsq->ltpShapeIndex = g.L;
    nsq->ltpBufferIndex = g.L;
    int counter = 0;
    sampleCandidate cand[4][2];
    for (int k = 0; k < 4; ++k, ++counter) {
        const int16_t* A = lpcSet(p, g, k);
        const int16_t* B = &p.ltpCoefQ14[5 * k];
        const int16_t* AR = p.arShapeQ13[k];
        const int32_t harm = p.harmShapeGainQ14[k];
        const int32_t packed = (harm >> 2) | lshW(harm >> 1, 16);
        const int32_t lfShape = p.lfShapeQ14[k];
        const int32_t tilt = p.tiltQ14[k];
        nsq->rewhiteFlag = 0;
        if (g.voiced) {
            lag = control->pitchLags[k];
            if (rewhitensAt(g, k)) {
                if (k == 2) {
                    const int winner = lowestCost(states, stateCount);
                    for (int s = 0; s < stateCount; ++s)
                        if (s != winner)
                            states[s].rdQ10 = addSat(states[s].rdQ10, divergencePenalty);
                    int last = sampleIndex + delay;
                    for (int i = 0; i < delay; ++i) {
                        last = (last - 1) & 31;
                        commitSample(nsq, w, g, states[winner], last, k * g.sub - delay + i,
                            nsq->ltpShapeIndex - delay + i, 0, pulses, false);
                    }
                    counter = 0;
                }
                rewhiten(nsq, w, g, A, lag, k);
            }
        }
        const int32_t adj = scaleStates(nsq, w, g, p, k, lag);
        if (adj != 65536) {
            for (int s = 0; s < stateCount; ++s) {
                decisionState& d = states[s];
                d.lfArState = smulww(adj, d.lfArState);
                for (int i = 0; i < 32; ++i) {
                    d.lpcHistory[i] = smulww(adj, d.lpcHistory[i]);
                    d.excitationQ16[i] = smulww(adj, d.excitationQ16[i]);
                    d.shapeQ10[i] = smulww(adj, d.shapeQ10[i]);
                }
                for (int i = 0; i < 16; ++i)
                    d.arShapeState[i] = smulww(adj, d.arShapeState[i]);
            }
        }

        const int32_t gain = p.gainsQ16[k];
        for (int n = 0; n < g.sub; ++n) {
            const int32_t ltpPred = g.voiced
                ? ltpPrediction(&w->whitenedQ16[nsq->ltpBufferIndex - lag + 2], B)
                : 0;
            const int32_t nLTP = lag > 0
                ? harmonicShaping(&nsq->ltpShapeHistory[nsq->ltpShapeIndex - lag + 1], packed)
                : 0;
            for (int s = 0; s < stateCount; ++s) {
                decisionState& d = states[s];
                d.seed = nextRandom(d.seed);
                const int32_t dither = d.seed >> 31;
                int32_t* lpc = d.lpcHistory + 32;
                const int32_t lpcPred = lpcPrediction(&lpc[n - 1], A, g.order);

                int32_t* st = d.arShapeState;
                int32_t a2 = smlawb(lpc[n - 1], st[0], warpingQ16);
                int32_t a1 = smlawb(st[0], subW(st[1], a2), warpingQ16);
                st[0] = a2;
                int32_t nAR = smulwb(a2, AR[0]);
                for (int j = 2; j < g.shapingOrder; j += 2) {
                    a2 = smlawb(st[j - 1], subW(st[j], a1), warpingQ16);
                    st[j - 1] = a1;
                    nAR = addW(nAR, smulwb(a1, AR[j - 1]));
                    a1 = smlawb(st[j], subW(st[j + 1], a2), warpingQ16);
                    st[j] = a2;
                    nAR = addW(nAR, smulwb(a2, AR[j]));
                }
                st[g.shapingOrder - 1] = a1;
                nAR = addW(nAR, smulwb(a1, AR[g.shapingOrder - 1]));
                nAR >>= 1;
                nAR = smlawb(nAR, d.lfArState, tilt);

                int32_t nLF = lshW(smulwb(d.shapeQ10[sampleIndex], lfShape), 2);
                nLF = smlawt(nLF, d.lfArState, lfShape);

                int32_t r = subW(w->scaledInput[n], subW(ltpPred, nLTP) >> 4);
                r = addW(subW(r, lpcPred), addW(nAR, nLF));
                r = subW(r ^ dither, dither);
                r = subW(r, offset);
                r = r > 65536 ? 65536 : (r < -65536 ? -65536 : r);

                int32_t q1, q2, rd1, rd2;
                if (r < -1536) {
                    q1 = lshW(rshiftRound(r, 10), 10);
                    const int32_t e = r - q1;
                    rd1 = (-(offset + q1) * lambda + smulbb(e, e)) >> 10;
                    rd2 = rd1 + 1024 - (lambda + 2 * e);
                    q2 = q1 + 1024;
                } else if (r > 512) {
                    q1 = lshW(rshiftRound(r, 10), 10);
                    const int32_t e = r - q1;
                    rd1 = ((offset + q1) * lambda + smulbb(e, e)) >> 10;
                    rd2 = rd1 + 1024 - (lambda - 2 * e);
                    q2 = q1 - 1024;
                } else {
                    const int32_t rr = offset * lambda;
                    rd2 = (rr + smulbb(r, r)) >> 10;
                    rd1 = rd2 + 1024 + (lambda + 2 * r) - (rr >> 9);
                    q1 = -1024;
                    q2 = 0;
                }
                sampleCandidate* c = cand[s];
                if (rd1 < rd2) {
                    c[0].pulseQ10 = q1;
                    c[0].rdQ10 = addSat(d.rdQ10, rd1);
                    c[1].pulseQ10 = q2;
                    c[1].rdQ10 = addSat(d.rdQ10, rd2);
                } else {
                    c[0].pulseQ10 = q2;
                    c[0].rdQ10 = addSat(d.rdQ10, rd2);
                    c[1].pulseQ10 = q1;
                    c[1].rdQ10 = addSat(d.rdQ10, rd1);
                }
                for (int j = 0; j < 2; ++j) {
                    const int32_t exc = subW(addW(offset, c[j].pulseQ10) ^ dither, dither);
                    const int32_t lpcExc = addW(exc, rshiftRound(ltpPred, 4));
                    const int32_t xq = addW(lpcExc, lpcPred);
                    const int32_t lfAr = subW(xq, nAR);
                    c[j].shapeQ10 = subW(lfAr, nLF);
                    c[j].lfArQ12 = lshW(lfAr, 2);
                    c[j].outputQ14 = lshW(xq, 4);
                    c[j].excitationQ16 = lshW(lpcExc, 6);
                }
            }

            sampleIndex = (sampleIndex - 1) & 31;
            const int last = (sampleIndex + delay) & 31;
            int winner = 0;
            for (int s = 1; s < stateCount; ++s)
                if (cand[s][0].rdQ10 < cand[winner][0].rdQ10)
                    winner = s;
            const int32_t winnerRand = states[winner].randState[last];
            for (int s = 0; s < stateCount; ++s) {
                if (states[s].randState[last] != winnerRand) {
                    cand[s][0].rdQ10 = addSat(cand[s][0].rdQ10, divergencePenalty);
                    cand[s][1].rdQ10 = addSat(cand[s][1].rdQ10, divergencePenalty);
                }
            }
            int worst = 0, best = 0;
            for (int s = 1; s < stateCount; ++s) {
                if (cand[s][0].rdQ10 > cand[worst][0].rdQ10)
                    worst = s;
                if (cand[s][1].rdQ10 < cand[best][1].rdQ10)
                    best = s;
            }
            if (cand[best][1].rdQ10 < cand[worst][0].rdQ10) {
                states[worst] = states[best];
                cand[worst][0] = cand[best][1];
            }
            if (counter > 0 || n >= delay) {
                commitSample(nsq, w, g, states[winner], last, k * g.sub + n - delay,
                    nsq->ltpShapeIndex - delay, nsq->ltpBufferIndex - delay, pulses, true);
            }
            nsq->ltpShapeIndex += 1;
            nsq->ltpBufferIndex += 1;
            for (int s = 0; s < stateCount; ++s) {
                decisionState& d = states[s];
                const sampleCandidate& c = cand[s][0];
                d.lfArState = c.lfArQ12;
                d.lpcHistory[32 + n] = c.outputQ14;
                d.outputQ10[sampleIndex] = c.outputQ14 >> 4;
                d.pulseQ10[sampleIndex] = c.pulseQ10;
                d.excitationQ16[sampleIndex] = c.excitationQ16;
                d.shapeQ10[sampleIndex] = c.shapeQ10;
                d.gainQ16[sampleIndex] = gain;
                d.seed = addW(d.seed, c.pulseQ10 >> 10);
                d.randState[sampleIndex] = d.seed;
                d.rdQ10 = c.rdQ10;
            }
        }
        for (int s = 0; s < stateCount; ++s)
            std::memmove(states[s].lpcHistory, states[s].lpcHistory + g.sub, 32 * sizeof(int32_t));
    }

    const int winner = lowestCost(states, stateCount);
    const decisionState& d = states[winner];
    control->indices.seed = d.seedInit;
    int last = sampleIndex + delay;
    for (int i = 0; i < delay; ++i) {
        last = (last - 1) & 31;
        commitSample(nsq, w, g, d, last, g.L - delay + i, nsq->ltpShapeIndex - delay + i,
            nsq->ltpBufferIndex - delay + i, pulses, true);
    }
    std::memcpy(nsq->lpcHistory, d.lpcHistory, 32 * sizeof(int32_t));
    std::memcpy(nsq->arShapeState, d.arShapeState, sizeof nsq->arShapeState);
    nsq->lfArShapeState = d.lfArState;
}

}  // namespace

void resetNsqState(silkNsqState* nsq)
{
    std::memset(nsq, 0, sizeof *nsq);
    nsq->lagPrev = 100;
    nsq->prevInverseGainQ16 = 65536;
}

void noiseShapeQuantise(silkEncoderState* state, silkFrameControl* control, silkNsqState* nsq,
    int8_t* pulsesOut)
{
    nsqParams params;
    buildParams(&params, state, control);
    nsqWork work;
    std::memset(&work, 0, sizeof work);
    frameGeometry g {};
    g.L = state->frameLength;
    g.sub = state->subframeLength;
    g.order = state->predictionLpcOrder;
    g.shapingOrder = state->shapingLpcOrder;
    g.voiced = control->indices.signalType == 0;
    g.interpolated = control->indices.nlsfInterpCoefQ2 < 4;
    g.offsetQ10 = quantOffsetsQ10[control->indices.signalType][control->indices.quantOffsetType];

    if (state->delayedDecisionStates > 1 || state->warpingQ16 > 0)
        quantiseDelayed(nsq, g, params, control, pulsesOut, &work,
            maxInt(1, minInt(state->delayedDecisionStates, 4)), state->warpingQ16);
    else
        quantiseSimple(nsq, g, params, control, pulsesOut, &work);

    nsq->lagPrev = control->pitchLags[3];
    std::memmove(nsq->outputHistory, nsq->outputHistory + g.L,
        static_cast<size_t>(g.L) * sizeof(int16_t));
    std::memmove(nsq->ltpShapeHistory, nsq->ltpShapeHistory + g.L,
        static_cast<size_t>(g.L) * sizeof(int32_t));
}

}  // namespace vq::silk
