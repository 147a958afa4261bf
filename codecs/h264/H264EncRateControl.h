#pragma once
// Rate control of one coder: picture QPs from two quadratic rate-quantiser models and a virtual
// buffer, row QPs corrected while a picture is coded, and the decision to skip a picture that
// would overflow the buffer.
#include <cstdint>

namespace vq {

struct H264EncoderState;

constexpr int32_t kRateMaxRows = 512; // rows of one coder: pictures are at most 8192 lines high

struct RateModel {
    int32_t n = 0;
    double x1 = 1.0, x2 = 0.0; // texture bits R = x1 / Qstep + x2 / Qstep^2
    uint8_t rejected[20] = {};
};

struct RowQpModel {
    int32_t pictureQp = 0;
    uint32_t upperBits = 0, lowerBits = 0;
    uint32_t previousRowBits[kRateMaxRows] = {};
    uint32_t currentRowBits[kRateMaxRows] = {};
    double rowQp[kRateMaxRows] = {};
    uint32_t lastPictureBits = 0;
    int32_t rows = 0, warmupRows = 1;
    int32_t maxQp = 51, minQp = 0;
    int32_t currentRow = 0;
    bool isIdr = false;
};

struct FrameRateControl {
    uint32_t bitRate = 0;
    uint32_t bufferSize = 0;
    int32_t fullness = 0;
    int32_t pictureTarget = 0;
    int32_t adjustedPerPicture = 0;
    int32_t nominalTarget = 0;
    int32_t nominalPerPicture = 0;
    uint32_t lastTimestamp = 0;
    uint32_t firstTimestamp = 0; // of the first picture since initialisation: the clock need not start at 0
    double pictureRate = 0; // 0 until estimated
    int32_t qpCeiling = 50;
    bool shortModelReady = false, historyReady = false;
    RateModel shortModel, longModel;
    int32_t historyPos = 0;
    uint32_t textureHistory[20] = {}, headerHistory[20] = {};
    double qstepHistory[20] = {};
    int32_t qpPrevious = 0, qpEstimate = 0, pictureQp = 0;
    uint32_t pictureCount = 0;
    int32_t codedSinceIdr = -1;
    uint32_t skippedInRow = 0;
    double meanRowQp = 0;
    int32_t debt = 0;
    bool initialFill = true, frameSkipping = false, isIdr = false;
    uint32_t width = 0, lines = 0;
    RowQpModel row;
};

double qstepOf(int32_t qp);
int32_t qstepToQp(double qstep);
int32_t initialQp(uint32_t width, uint32_t lines, double bitsPerPicture);

void rcInit(FrameRateControl& rc, uint32_t share, int32_t bufferMs, uint32_t width, uint32_t lines, bool skipping);
void rcStartPicture(FrameRateControl& rc, bool isIdr, uint32_t timestampMs);
int32_t rcRowQp(FrameRateControl& rc, int32_t row);
void rcRowDone(FrameRateControl& rc, uint32_t textureBits, uint32_t headerBits, double meanQp);
// false: the picture is to be skipped.
bool rcEndPicture(FrameRateControl& rc, uint32_t textureBits, uint32_t otherBits);
int32_t rcCurrentQp(const FrameRateControl& rc);

// The encoder-wide operations: every coder initialised with its share of the bit rate (only while
// rate control is on and the size is known), or re-targeted to a new bit rate.
void rcInitAll(H264EncoderState& e);
void rcRetarget(H264EncoderState& e);

} // namespace vq
