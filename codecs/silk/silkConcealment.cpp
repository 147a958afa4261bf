// Concealment of lost frames, the joint to the next good frame, and comfort noise during losses.
#include <cstring>

#include "codecs/silk/silkDecoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkLpc.h"

namespace vq::silk {

namespace {

// Attenuations (Q15) for the first lost frame and the later ones.
const int16_t pitchAttenuation[2] = {32440, 31130};
const int16_t noiseAttenuationVoiced[2] = {31130, 26214};
const int16_t noiseAttenuationUnvoiced[2] = {32440, 29491};

}  // namespace

void resetConcealment(silkDecoderState* state)
{
    // Half a frame, in Q8.
    state->plcState.pitchLagQ8 = (state->frameLength >> 1) << 8;
}

void concealmentStep(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal, int length, int lost)
{
    (void)length;
    if (state->internalRateKHz != state->plcState.rateKHz) {
        resetConcealment(state);
        state->plcState.rateKHz = state->internalRateKHz;
    }
    if (lost) {
        concealFrame(state, ctrl, signal);
        state->lossCount += 1;
    } else {
        updateConcealment(state, ctrl);
    }
}

void updateConcealment(silkDecoderState* state, silkDecoderFrameControl* ctrl)
{
    silkConcealmentState& plc = state->plcState;
    state->prevSignalType = ctrl->signalType;
    if (ctrl->signalType == 0) {
        int32_t best = 0;
        for (int j = 0; j < 4 && j * state->subframeLength < ctrl->pitchLags[3]; ++j) {
            int32_t sum = 0;
            for (int i = 0; i < 5; ++i)
                sum += ctrl->ltpCoefQ14[5 * (3 - j) + i];
            if (sum > best) {
                best = sum;
                std::memcpy(plc.ltpCoefQ14, &ctrl->ltpCoefQ14[5 * (3 - j)], sizeof(plc.ltpCoefQ14));
                plc.pitchLagQ8 = ctrl->pitchLags[3 - j] << 8;
            }
        }
        std::memset(plc.ltpCoefQ14, 0, sizeof(plc.ltpCoefQ14));
        plc.ltpCoefQ14[2] = static_cast<int16_t>(best);
        if (best < 11469) {
            const int32_t scale = (11469 << 10) / (best > 1 ? best : 1);
            for (int i = 0; i < 5; ++i)
                plc.ltpCoefQ14[i] = static_cast<int16_t>(smulbb(plc.ltpCoefQ14[i], scale) >> 10);
        } else if (best > 15565) {
            const int32_t scale = (15565 << 14) / (best > 1 ? best : 1);
            for (int i = 0; i < 5; ++i)
                plc.ltpCoefQ14[i] = static_cast<int16_t>(smulbb(plc.ltpCoefQ14[i], scale) >> 14);
        }
    } else {
        plc.pitchLagQ8 = (18 * state->internalRateKHz) << 8;
        std::memset(plc.ltpCoefQ14, 0, sizeof(plc.ltpCoefQ14));
    }
    std::memcpy(plc.prevLpcQ12, ctrl->predCoefQ12[1],
        static_cast<size_t>(state->lpcOrder) * sizeof(int16_t));
    plc.prevLtpScaleQ14 = static_cast<int16_t>(ctrl->ltpScaleQ14);
    std::memcpy(plc.prevGainQ16, ctrl->gainsQ16, sizeof(plc.prevGainQ16));
}

void concealFrame(silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal)
{
    silkConcealmentState& plc = state->plcState;
    const int L = state->frameLength;
    const int n = state->subframeLength;
    const int order = state->lpcOrder;
    const int32_t maxLagQ8 = (18 * state->internalRateKHz) << 8;

    std::memmove(
        state->ltpStateQ16, &state->ltpStateQ16[L], static_cast<size_t>(L) * sizeof(int32_t));
    bandwidthExpand16(plc.prevLpcQ12, order, 64880);

    int16_t scaled[2][silkMaxSubframeLength];
    int32_t energy[2];
    int shift[2];
    for (int s = 0; s < 2; ++s) {
        const int k = 2 + s;
        for (int i = 0; i < n; ++i)
            scaled[s][i] = static_cast<int16_t>(
                smulww(state->excitationQ10[k * n + i], plc.prevGainQ16[k]) >> 10);
        sumOfSquaresWithShift(&energy[s], &shift[s], scaled[s], n);
    }
    const int32_t* source = (energy[0] >> shift[1]) < (energy[1] >> shift[0])
        ? &state->excitationQ10[maxInt(0, 3 * n - 128)]
        : &state->excitationQ10[maxInt(0, L - 128)];

    const int first = state->lossCount == 0 ? 0 : 1;
    const int32_t harm = pitchAttenuation[first];
    int32_t rnd = state->prevSignalType == 0 ? noiseAttenuationVoiced[first]
                                             : noiseAttenuationUnvoiced[first];
    int32_t randScale = plc.randScaleQ14;
    if (state->lossCount == 0) {
        randScale = 16384;
        if (state->prevSignalType == 0) {
            for (int i = 0; i < 5; ++i)
                randScale -= plc.ltpCoefQ14[i];
            randScale = randScale > 3277 ? randScale : 3277;
            randScale = (randScale * plc.prevLtpScaleQ14) >> 14;
        } else {
            int32_t invGain = 0;
            inversePredictionGainQ12(&invGain, plc.prevLpcQ12, order);
            int32_t d = invGain < (1 << 27) ? invGain : (1 << 27);
            d = d > (1 << 22) ? d : (1 << 22);
            d <<= 3;
            rnd = smulwb(d, rnd) >> 14;
        }
    }

    uint32_t seed = static_cast<uint32_t>(plc.randSeed);
    int lag = rshiftRound(plc.pitchLagQ8, 8);
    int w = L;
    int32_t sig[silkMaxFrameLength];
    for (int k = 0; k < 4; ++k) {
        const int32_t* p = &state->ltpStateQ16[w - lag + 2];
        for (int i = 0; i < n; ++i) {
            seed = seed * 196314165u + 907633515u;
            const int idx = static_cast<int>(seed >> 25) & 127;
            int32_t pred = 0;
            for (int j = 0; j < 5; ++j)
                pred = addW(pred, smulwb(p[-j], plc.ltpCoefQ14[j]));
            ++p;
            const int32_t x = addW(lshW(smulwb(source[idx], randScale), 2), rshiftRound(pred, 4));
            state->ltpStateQ16[w] = lshW(x, 6);
            ++w;
            sig[k * n + i] = x;
        }
        for (int j = 0; j < 5; ++j)
            plc.ltpCoefQ14[j] = static_cast<int16_t>((harm * plc.ltpCoefQ14[j]) >> 15);
        randScale = (randScale * rnd) >> 15;
        plc.pitchLagQ8 = addW(plc.pitchLagQ8, smulwb(plc.pitchLagQ8, 655));
        if (plc.pitchLagQ8 > maxLagQ8)
            plc.pitchLagQ8 = maxLagQ8;
        lag = rshiftRound(plc.pitchLagQ8, 8);
    }

    int32_t vec[silkMaxSubframeLength];
    for (int k = 0; k < 4; ++k) {
        shortTermSynthesis(vec, &sig[k * n], state->lpcStateQ14, plc.prevLpcQ12, order, n);
        for (int i = 0; i < n; ++i)
            signal[k * n + i] = sat16(rshiftRound(smulww(vec[i], plc.prevGainQ16[3]), 10));
        std::memmove(state->lpcStateQ14, &state->lpcStateQ14[n], silkMaxLpcOrder * sizeof(int32_t));
    }

    plc.randSeed = static_cast<int32_t>(seed);
    plc.randScaleQ14 = static_cast<int16_t>(randScale);
    for (int k = 0; k < 4; ++k)
        ctrl->pitchLags[k] = lag;
}

void glueFrames(silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal, int length)
{
    (void)ctrl;
    silkConcealmentState& plc = state->plcState;
    if (state->lossCount) {
        sumOfSquaresWithShift(&plc.concEnergy, &plc.concEnergyShift, signal, length);
        plc.lastFrameLost = 1;
        return;
    }
    if (plc.lastFrameLost) {
        int32_t energy;
        int shift;
        sumOfSquaresWithShift(&energy, &shift, signal, length);
        int32_t conc = plc.concEnergy;
        if (shift > plc.concEnergyShift)
            conc >>= shift - plc.concEnergyShift;
        else if (shift < plc.concEnergyShift)
            energy >>= plc.concEnergyShift - shift;
        if (energy > conc) {
            const int lz = clz32(conc) - 1;
            conc = lshW(conc, lz);
            energy >>= maxInt(24 - lz, 0);
            const int32_t frac = conc / (energy > 1 ? energy : 1);
            int32_t gain = sqrtApprox(frac);
            const int32_t slope = (4096 - gain) / length;
            for (int i = 0; i < length; ++i) {
                signal[i] = static_cast<int16_t>((gain * signal[i]) >> 12);
                gain = gain + slope < 4096 ? gain + slope : 4096;
            }
        }
    }
    plc.lastFrameLost = 0;
}

void resetComfortNoise(silkDecoderState* state)
{
    silkComfortNoiseState& cng = state->cngState;
    const int step = 32767 / (state->lpcOrder + 1);
    for (int i = 0; i < state->lpcOrder; ++i)
        cng.smoothNlsfQ15[i] = (i + 1) * step;
    cng.smoothGainQ16 = 0;
    cng.randSeed = 3176576;
}

void comfortNoiseExcitation(
    int16_t* out, const int32_t* excitationBufferQ10, int32_t gainQ16, int length, int32_t* seed)
{
    int mask = 255;
    while (mask > length)
        mask >>= 1;
    uint32_t s = static_cast<uint32_t>(*seed);
    for (int i = 0; i < length; ++i) {
        s = s * 196314165u + 907633515u;
        const int idx = static_cast<int>(s >> 24) & mask;
        out[i] = sat16(rshiftRound(smulww(excitationBufferQ10[idx], gainQ16), 10));
    }
    *seed = static_cast<int32_t>(s);
}

void comfortNoise(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal, int length)
{
    silkComfortNoiseState& cng = state->cngState;
    const int order = state->lpcOrder;
    const int n = state->subframeLength;
    if (state->internalRateKHz != cng.rateKHz) {
        resetComfortNoise(state);
        cng.rateKHz = state->internalRateKHz;
    }
    if (state->lossCount == 0 && state->vadFlag == 0) {
        for (int i = 0; i < order; ++i)
            cng.smoothNlsfQ15[i] += smulwb(state->prevNlsfQ15[i] - cng.smoothNlsfQ15[i], 16348);
        int loudest = 0;
        int32_t maxGain = 0;
        for (int k = 0; k < 4; ++k) {
            if (ctrl->gainsQ16[k] > maxGain) {
                maxGain = ctrl->gainsQ16[k];
                loudest = k;
            }
        }
        std::memmove(&cng.excitationBufferQ10[n], cng.excitationBufferQ10,
            static_cast<size_t>(3 * n) * sizeof(int32_t));
        std::memcpy(cng.excitationBufferQ10, &state->excitationQ10[loudest * n],
            static_cast<size_t>(n) * sizeof(int32_t));
        for (int k = 0; k < 4; ++k)
            cng.smoothGainQ16
                = addW(cng.smoothGainQ16, smulwb(subW(ctrl->gainsQ16[k], cng.smoothGainQ16), 4634));
    }
    if (state->lossCount) {
        int16_t noise[silkMaxFrameLength];
        comfortNoiseExcitation(
            noise, cng.excitationBufferQ10, cng.smoothGainQ16, length, &cng.randSeed);
        int16_t lpc[silkMaxLpcOrder];
        nlsfToStableLpc(lpc, cng.smoothNlsfQ15, order);
        if (order == 16)
            lpcSynthesisOrder16(noise, lpc, 1 << 26, cng.synthStateQ14, noise, length);
        else
            lpcSynthesis(noise, lpc, 1 << 26, cng.synthStateQ14, noise, length, order);
        for (int i = 0; i < length; ++i)
            signal[i] = sat16(signal[i] + noise[i]);
    } else {
        std::memset(cng.synthStateQ14, 0, static_cast<size_t>(order) * sizeof(int32_t));
    }
}

}  // namespace vq::silk
