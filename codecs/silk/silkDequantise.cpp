#include "codecs/silk/silkDequantise.h"

#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkLpc.h"

namespace vq::silk {

int32_t logToLin(int32_t x)
{
    if (x < 0)
        return 0;
    if (x > 3967)
        x = 3967;
    const int32_t out = 1 << (x >> 7);
    const int32_t f = x & 127;
    const int32_t t = f + smulwb(f * (128 - f), -174);
    if (x < 2048)
        return out + ((out * t) >> 7);
    return out + (out >> 7) * t;
}

void dequantiseGains(int32_t gainsQ16[4], const int indices[4], int* prevIndex, int conditional)
{
    int prev = *prevIndex;
    for (int k = 0; k < 4; ++k) {
        if (k == 0 && !conditional)
            prev = indices[0];
        else
            prev = addW(prev, indices[k] - 4);
        const int32_t q = smulwb(1774673, static_cast<int16_t>(prev)) + 2176;
        gainsQ16[k] = logToLin(q < 3967 ? q : 3967);
    }
    *prevIndex = prev;
}

void decodeNlsfs(int nlsfQ15[], const nlsfCodebook* cb, const int indices[], int order)
{
    const int16_t* v = cb->stages[0].vectors + indices[0] * order;
    for (int i = 0; i < order; ++i)
        nlsfQ15[i] = v[i];
    for (int s = 1; s < cb->stageCount; ++s) {
        v = cb->stages[s].vectors + indices[s] * order;
        for (int i = 0; i < order; ++i)
            nlsfQ15[i] += v[i];
    }
    stabiliseNlsfs(nlsfQ15, cb->minDeltaQ15, order);
}

void stabiliseNlsfs(int nlsf[], const int minDelta[], int order)
{
    for (int pass = 0; pass < 20; ++pass) {
        int smallest = nlsf[0] - minDelta[0];
        int at = 0;
        for (int i = 1; i < order; ++i) {
            const int d = nlsf[i] - nlsf[i - 1] - minDelta[i];
            if (d < smallest) {
                smallest = d;
                at = i;
            }
        }
        const int dLast = 32768 - nlsf[order - 1] - minDelta[order];
        if (dLast < smallest) {
            smallest = dLast;
            at = order;
        }
        if (smallest >= 0)
            return;
        if (at == 0) {
            nlsf[0] = minDelta[0];
        } else if (at == order) {
            nlsf[order - 1] = 32768 - minDelta[order];
        } else {
            int lowest = 0;
            for (int k = 0; k < at; ++k)
                lowest += minDelta[k];
            lowest += minDelta[at] >> 1;
            int highest = 32768;
            for (int k = order; k > at; --k)
                highest -= minDelta[k];
            highest -= minDelta[at] - (minDelta[at] >> 1);
            int centre = rshiftRound(nlsf[at - 1] + nlsf[at], 1);
            if (lowest > highest) {
                centre = centre > lowest ? lowest : (centre < highest ? highest : centre);
            } else {
                centre = centre > highest ? highest : (centre < lowest ? lowest : centre);
            }
            nlsf[at - 1] = centre - (minDelta[at] >> 1);
            nlsf[at] = nlsf[at - 1] + minDelta[at];
        }
    }
    sortAscending(nlsf, order);
    nlsf[0] = maxInt(nlsf[0], minDelta[0]);
    for (int i = 1; i < order; ++i)
        nlsf[i] = maxInt(nlsf[i], nlsf[i - 1] + minDelta[i]);
    nlsf[order - 1] = minInt(nlsf[order - 1], 32768 - minDelta[order]);
    for (int i = order - 2; i >= 0; --i)
        nlsf[i] = minInt(nlsf[i], nlsf[i + 1] - minDelta[i + 1]);
}

void decodePitchLags(int lagIndex, int contourIndex, int pitchLags[4], int rateKHz)
{
    const int lag = 2 * rateKHz + lagIndex;
    for (int k = 0; k < 4; ++k)
        pitchLags[k] = lag + (rateKHz == 8 ? contour8[k][contourIndex] : contour[k][contourIndex]);
}

}  // namespace vq::silk
