#pragma once
// The constant tables of the speech codec's bitstream, shared by its decoder and encoder. A CDF is
// an array of unsigned 16-bit values from 0 to 65535; symbol s owns [cdf[s], cdf[s + 1]).
#include <cstdint>

namespace vq {

struct nlsfStage {
    int vectorCount;
    const int16_t* vectors;  // [vectorCount][order], Q15
    const int16_t* rates;    // [vectorCount], Q5
};

struct nlsfCodebook {
    int stageCount;
    const nlsfStage* stages;
    const int* minDeltaQ15;            // order + 1 entries
    const uint16_t* cdfs;              // the stage CDFs one after another
    const uint16_t* const* stageCdfs;  // one pointer per stage
    const int* startIndices;           // one per stage
    int order;
};

// Frame header symbols.
extern const uint16_t rateCdf[5];
extern const int rateTableKHz[4];
extern const uint16_t typeOffsetCdf[5];
extern const uint16_t typeOffsetJointCdf[4][5];
extern const uint16_t gainFirstCdf[2][65];
extern const uint16_t gainDeltaCdf[46];
extern const uint16_t nlsfInterpCdf[6];
extern const uint16_t seedCdf[5];
extern const uint16_t vadFlagCdf[3];
extern const uint16_t terminationCdf[5];

// Pitch and LTP.
extern const uint16_t lagCdf8[130];
extern const uint16_t lagCdf12[194];
extern const uint16_t lagCdf16[258];
extern const uint16_t lagCdf24[386];
extern const uint16_t contourCdf8[12];
extern const uint16_t contourCdf[35];
extern const int16_t contour8[4][11];
extern const int16_t contour[4][34];
extern const uint16_t periodicityCdf[4];
extern const uint16_t ltpGainCdf0[11];
extern const uint16_t ltpGainCdf1[21];
extern const uint16_t ltpGainCdf2[41];
extern const uint16_t* const ltpGainCdfs[3];
extern const int ltpGainStartIndices[3];
extern const uint16_t ltpScaleCdf[4];
extern const int16_t ltpScalesQ14[3];
extern const int16_t ltpCodebook0[10][5];
extern const int16_t ltpCodebook1[20][5];
extern const int16_t ltpCodebook2[40][5];
extern const int16_t* const ltpCodebooks[3];

// Excitation.
extern const int16_t quantOffsetsQ10[2][2];
extern const uint16_t rateLevelCdf[2][10];
extern const uint16_t pulseCountCdf[10][21];
extern const uint16_t lsbCdf[3];
extern const uint16_t signThresholds[36];
extern const uint16_t shellCdf0[33];
extern const uint16_t shellCdf1[52];
extern const uint16_t shellCdf2[102];
extern const uint16_t shellCdf3[207];
extern const int shellOffsets[19];

// NLSF codebooks: voiced and unvoiced, 10 and 16 coefficients.
extern const nlsfCodebook nlsfCodebookVoiced10;
extern const nlsfCodebook nlsfCodebookUnvoiced10;
extern const nlsfCodebook nlsfCodebookVoiced16;
extern const nlsfCodebook nlsfCodebookUnvoiced16;

// Trained parts (silkTrainedTables.cpp).
extern const nlsfStage nlsfVoiced10Stages[6];
extern const nlsfStage nlsfUnvoiced10Stages[6];
extern const nlsfStage nlsfVoiced16Stages[10];
extern const nlsfStage nlsfUnvoiced16Stages[10];
extern const uint16_t* const nlsfVoiced10StageCdfs[6];
extern const uint16_t* const nlsfUnvoiced10StageCdfs[6];
extern const uint16_t* const nlsfVoiced16StageCdfs[10];
extern const uint16_t* const nlsfUnvoiced16StageCdfs[10];

// Resampler interpolator: row t holds the first half of the 6-tap filter for position t / 144.
extern const int16_t fractionalFir144[144][3];

}  // namespace vq
