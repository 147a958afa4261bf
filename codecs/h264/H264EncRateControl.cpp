/*
 * Steers the quantiser from the bits already spent. A picture goes through rcStartPicture, which
 * sets its QP and, unless it is an IDR picture, its bit target and row limits, then through
 * rcRowQp and rcRowDone row by row, and last through rcEndPicture, which updates buffer fullness
 * and history or returns false to count the picture as skipped. Two rate models share a 20-entry
 * history: the one on up to 5 samples feeds the next picture's QP, the one on up to 20 a slower
 * estimate. Each coder has its own state and a share of the bit rate by its lines.
 */
#include "codecs/h264/H264EncRateControl.h"

#include "codecs/h264/H264EncoderState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq {

namespace {

// Percentages by position in the picture, in twentieths. rcRowQp reacts when weight times the
// deviation exceeds 100, so a row near the top tolerates a ratio of about 1.5 and the last rows
// hardly any.
constexpr uint8_t kRowPositionWeight[20] = {66, 66, 66, 66, 66, 66, 71, 74, 77, 82,
                                            85, 87, 89, 92, 94, 96, 98, 100, 100, 100};

// Clamps before the cast, since converting a double outside the range of int32_t is undefined.
// Infinities and NaN become 0.
int32_t truncated(double v) { return std::isfinite(v) ? int32_t(std::clamp(v, -2147483648.0, 2147483647.0)) : 0; }

// Solves r = x1 / q + x2 / q^2 for the step q and falls back to q = x1 / r where the quadratic has
// no usable root. With x1 = 8000, x2 = 0 and r = 1000 the step is 8, which is QP 22. The callers
// pass only r above 0.
int32_t qpFromModel(double r, const RateModel& m) {
    const double d = 4 * m.x2 * r + m.x1 * m.x1;
    double qstep;
    if (m.x2 == 0 || d < 0 || std::sqrt(d) - m.x1 <= 0) qstep = m.x1 / r;
    else qstep = 2 * m.x2 / (std::sqrt(d) - m.x1);
    return qstepToQp(qstep);
}

// Fits the model on its n newest history samples (see the least-squares line of R x Q over 1/Q).
void fitModel(RateModel& m, const FrameRateControl& rc, bool useRejected) {
    const int32_t newest = rc.historyPos;
    const double qNewest = rc.qstepHistory[newest];
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    int32_t count = 0;
    bool otherQ = false;
    for (int32_t i = 0; i < m.n; ++i) {
        const int32_t at = (newest - i + 20) % 20;
        // The rejection marks are indexed by age, 0 being the newest sample, and not by position
        // in the ring.
        if (useRejected && m.rejected[i]) continue;
        const double r = rc.textureHistory[at], q = rc.qstepHistory[at];
        if (q <= 0) continue;
        s1 += r;
        s2 += r * q;
        s3 += 1 / (q * q);
        s4 += 1 / q;
        ++count;
        otherQ = otherQ || q != qNewest;
    }
    if (!count) return;
    // The determinant of the line fit vanishes when the samples share one step size. No slope can
    // be told then, so x1 becomes the mean of R x Q and x2 is 0.
    const double c = count * s3 - s4 * s4;
    if (otherQ && std::fabs(c) > 1e-6) {
        m.x1 = (s2 * s3 - s1 * s4) / c;
        m.x2 = (count * s1 - s2 * s4) / c;
    } else {
        m.x1 = s2 / count;
        m.x2 = 0;
    }
}

// Fits twice: the first pass gives the error of each sample, those beyond the root mean square
// error are marked, and the second pass leaves them out. The newest sample is exempt from marking,
// so at least one is offered to the second fit.
void estimateModel(RateModel& m, const FrameRateControl& rc) {
    std::memset(m.rejected, 0, sizeof m.rejected);
    if (m.n <= 2) {
        m.x1 = rc.textureHistory[rc.historyPos] * rc.qstepHistory[rc.historyPos];
        m.x2 = 0;
        return;
    }
    fitModel(m, rc, false);
    double errors[20] = {}, sum = 0;
    for (int32_t i = 0; i < m.n; ++i) {
        const int32_t at = (rc.historyPos - i + 20) % 20;
        const double q = rc.qstepHistory[at];
        errors[i] = q > 0 ? m.x2 / (q * q) + m.x1 / q - rc.textureHistory[at] : 0;
        sum += errors[i] * errors[i];
    }
    const double s = std::sqrt(sum / m.n);
    for (int32_t i = 1; i < m.n; ++i) m.rejected[i] = std::fabs(errors[i]) > s;
    fitModel(m, rc, true);
}

void rowBounds(FrameRateControl& rc) {
    const int64_t t = rc.nominalTarget, a = rc.pictureTarget, f = rc.fullness;
    const int64_t b = std::max<int64_t>(rc.bufferSize, 1);
    int64_t upper, lower, target;
    if (f < 0) {
        upper = 4 * t;
        target = lower = 3 * t / 2;
    } else if (f >= b / 2) {
        // The upper limit falls from 4 times the picture target at half fullness to 2.5 times at a
        // full buffer.
        const int64_t e = int64_t((4 - 3.0 * double(f - b / 2) / double(b)) * double(a));
        upper = e;
        target = std::min(a, e);
        lower = target / 4;
    } else {
        target = a;
        upper = 4 * target;
        lower = int64_t(1.5 * double(t) * double(f) / double(b));
    }
    const int64_t h = t / 5, q = t / 4;
    // The corrections run in order, and a later one overrides an earlier one. This one keeps a
    // picture that reaches the upper limit from filling the buffer to within a fifth of the
    // nominal target.
    if (f + upper - t > b - h) {
        upper = b + t - h - f;
        lower = std::max(upper - t, q);
        target = (lower + upper) / 2;
    }
    // Keeps the buffer from running empty. With t = a = 1000, fullness 0 and a buffer of 10000,
    // the limits 0 and 4000 become 1200 and 2200.
    if (f + lower - t < h) {
        lower = h - f + t;
        upper = lower + t;
        target = (lower + upper) / 2;
    }
    if (lower < q) {
        upper = q + t / 2;
        lower = q;
        target = 2 * q;
    }
    if (upper > 4 * t) {
        upper = 4 * t;
        lower = 4 * t - t / 2;
        target = 4 * t - q;
    }
    (void)target;
    rc.row.upperBits = uint32_t(std::clamp<int64_t>(upper, 1, 0xFFFFFFFF));
    rc.row.lowerBits = uint32_t(std::clamp<int64_t>(lower, 0, 0xFFFFFFFF));
}

void pictureQpFromBuffer(FrameRateControl& rc) {
    const int32_t e = rc.qpEstimate, p = rc.qpPrevious;
    int32_t b;
    if (!rc.historyReady) {
        int32_t d = truncated(rc.meanRowQp + 0.5) + (rc.pictureCount == 1 ? 2 : 0);
        rc.qpPrevious = d;
        b = d;
    } else {
        int32_t d;
        if (rc.shortModelReady) {
            const double texture = rc.textureHistory[rc.historyPos], header = rc.headerHistory[rc.historyPos];
            // Only the texture share of the target goes into the model, split in the proportion of
            // the newest history sample.
            const int32_t r = texture + header > 0 ? truncated(rc.pictureTarget * texture / (texture + header)) : 0;
            d = r > 0 ? qpFromModel(r, rc.shortModel) : truncated(rc.meanRowQp + 0.5) - 2;
            d = d > p ? std::min(d, p + 2) : std::max(d, p - 2);
        } else {
            d = e;
        }
        d = std::max(d, 0);
        rc.qpPrevious = d;
        const double bufferSize = std::max<double>(rc.bufferSize, 1);
        const double m =
            std::min(double(rc.skippedInRow) * rc.nominalTarget + rc.fullness, bufferSize) / bufferSize;
        if (m > 0.65 && m < 0.9) {
            // Above 0.65 the buffer pulls the result towards the larger QP, below 0.35 towards the
            // smaller one. With e = 30, d = 34 and m = 0.8 the weight is 0.6, giving 32.4 and
            // after truncation 32.
            const double w = 2 * (m - 0.5);
            b = e > d ? e : truncated(e * (1 - w) + d * w);
        } else if (m >= 0.35 && m <= 0.65) {
            b = e;
        } else if (m > 0.1 && m < 0.35) {
            b = e < d ? e : truncated(d * (1 - m) + e * m);
        } else if (m >= 0.9) {
            b = std::max(e, d);
        } else {
            b = std::min(e, d);
        }
    }
    const int32_t q = rc.pictureQp;
    const double mean = rc.meanRowQp;
    int32_t next;
    // Limits the step from the last picture: a rise ends at 2 above the old QP or above the
    // rounded mean row QP, a fall at 2 below the old QP or at that mean.
    if (b > q) next = q < mean ? std::min(q + 2, b) : std::min(truncated(mean + 0.5) + 2, b);
    else next = q >= mean ? std::max(q - 2, b) : std::max(truncated(mean + 0.5), b);
    if (rc.frameSkipping) {
        const int32_t k = int32_t(rc.skippedInRow);
        next += k > 0 && rc.codedSinceIdr < 3 ? 2 * k : k;
        next = std::min(next, rc.qpCeiling);
    }
    rc.pictureQp = std::min(next, rc.qpCeiling);
}

// The number of luma lines of coder c: its share of the macroblock rows.
uint32_t linesOf(const H264EncoderState& e, int32_t c) {
    // The last coder takes the remainder: 45 rows over 4 coders give 11, 11, 11 and 12 rows, that
    // is 176 lines for the first three and 192 for the last.
    const int32_t per = e.mbRows / e.coderCount;
    return uint32_t(16 * (c == e.coderCount - 1 ? e.mbRows - c * per : per));
}

uint32_t shareOf(const H264EncoderState& e, uint32_t lines) {
    if (e.encodedHeight <= 0) return uint32_t(std::max(e.bitRate, 0));
    return uint32_t(std::trunc(double(std::max(e.bitRate, 0)) * lines / e.encodedHeight));
}

void clearRows(RowQpModel& row, uint32_t lines) {
    const int32_t rows = std::min<int32_t>(int32_t(lines / 16), kRateMaxRows);
    row = RowQpModel{};
    row.rows = rows;
    // At least one warm-up row is needed, because rcRowQp reads the row before the current one
    // after the warm-up.
    row.warmupRows = std::max(rows / 5, 1);
}

int32_t startingQp(const FrameRateControl& rc) {
    return initialQp(rc.width, rc.lines, rc.bitRate / 30.0) + (0.5 * rc.bitRate > rc.bufferSize ? 3 : 0);
}

} // namespace

double qstepOf(int32_t qp) {
    static constexpr double kBase[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
    qp = std::clamp(qp, 0, 51);
    return kBase[qp % 6] * double(1 << (qp / 6));
}

int32_t qstepToQp(double q) {
    // Written as a negation so that NaN also ends here.
    if (!(q >= 0.625)) return 0;
    if (q > 224) return 51;
    int32_t k = 0;
    // The step doubles with each 6 QP, so halving brings it into the base range. For 10 it takes
    // four halvings to reach 0.625, giving 6 * 4 + 0 = 24. The limits below are the midpoints
    // between base steps.
    while (q > 1.125) {
        q /= 2;
        ++k;
    }
    const int32_t m = q <= 0.65625 ? 0 : q <= 0.75 ? 1 : q <= 0.84375 ? 2 : q <= 0.9375 ? 3 : q <= 1.0625 ? 4 : 5;
    return 6 * k + m;
}

int32_t initialQp(uint32_t width, uint32_t lines, double bitsPerPicture) {
    // For 640 x 480 and 1000000 bits per second at 30 pictures, 33333 bits over 307200 samples are
    // about 0.11 per sample, which selects 35.
    const double bpp = bitsPerPicture / std::max(double(width) * lines, 1.0);
    const double t1 = width <= 200 ? 0.1 : width <= 400 ? 0.2 : 0.3;
    const double t2 = width <= 200 ? 0.3 : 0.6;
    const double t3 = width <= 200 ? 0.6 : width <= 400 ? 1.2 : 1.5;
    return bpp <= t1 ? 35 : bpp <= t2 ? 25 : bpp <= t3 ? 20 : 10;
}

void rcInit(FrameRateControl& rc, uint32_t share, int32_t bufferMs, uint32_t width, uint32_t lines, bool skipping) {
    rc = FrameRateControl{};
    rc.bufferSize = uint32_t(uint64_t(share) * uint64_t(std::max(bufferMs, 0)) / 1000);
    rc.bitRate = share;
    rc.width = width;
    rc.lines = lines;
    rc.pictureQp = rc.qpEstimate = rc.qpPrevious = startingQp(rc);
    // Starts at -1 so that the first coded picture brings the count to 0.
    rc.codedSinceIdr = -1;
    rc.initialFill = true;
    rc.frameSkipping = skipping;
    rc.qpCeiling = 50;
    clearRows(rc.row, lines);
}

void rcStartPicture(FrameRateControl& rc, bool isIdr, uint32_t ts) {
    if (rc.pictureCount == 0) rc.firstTimestamp = ts;
    rc.isIdr = rc.row.isIdr = isIdr;
    if (isIdr) {
        // The QP from the bits per sample alone (the buffer allowance of the initialisation does
        // not apply), 5 higher while the buffer is more than half full.
        const int32_t qp = initialQp(rc.width, rc.lines, rc.bitRate / 30.0) + (int64_t(rc.fullness) > int64_t(rc.bufferSize / 2) ? 5 : 0);
        rc.pictureQp = rc.qpEstimate = rc.qpPrevious = qp;
        rc.codedSinceIdr = -1;
    } else {
        const int32_t step = int32_t(ts - rc.lastTimestamp); // a clock that wraps still advances
        // A timestamp that repeats or runs backwards is treated as an interval of 40 ms.
        const double d = step > 0 ? double(step) : 40.0;
        if (rc.pictureRate == 0) {
            rc.pictureTarget = rc.nominalTarget = truncated(rc.bitRate * d / 1000);
        } else {
            rc.nominalTarget = truncated(rc.nominalPerPicture * rc.pictureRate * d / 1000);
            rc.pictureTarget = truncated(rc.adjustedPerPicture * rc.pictureRate * d / 1000);
        }
        // Both calls read the targets set just above, so they must follow them.
        rowBounds(rc);
        pictureQpFromBuffer(rc);
    }
    rc.row.pictureQp = rc.pictureQp;
    rc.row.maxQp = std::min(rc.qpCeiling, rc.pictureQp + 6);
    rc.row.minQp = std::max(rc.pictureQp - 6, 2);
    rc.lastTimestamp = ts;
}

int32_t rcRowQp(FrameRateControl& rc, int32_t r) {
    RowQpModel& m = rc.row;
    r = std::clamp(r, 0, kRateMaxRows - 1);
    m.currentRow = r;
    if (r < m.warmupRows || m.isIdr) {
        m.rowQp[r] = m.pictureQp;
        return m.pictureQp;
    }
    m.rowQp[r] = m.rowQp[r - 1];
    int32_t d = truncated(m.rowQp[r - 1] + 0.5);
    const int32_t rows = std::max(m.rows, 1);
    double p;
    if (m.lastPictureBits == 0) {
        double sum = 0;
        for (int32_t i = 0; i + 1 < r; ++i) sum += m.currentRowBits[i];
        p = double(rows - r) * m.currentRowBits[r - 1] + sum;
    } else {
        double f = 0, g = 0;
        for (int32_t i = 0; i < r; ++i) {
            f += m.currentRowBits[i];
            g += m.previousRowBits[i];
        }
        // Scales what the last picture spent on its remaining rows by the trend of this one. With
        // 10000 bits in the last picture, 4000 of them in the rows done, 5000 spent now and h =
        // 1.5, the forecast is 1.5 * 6000 + 5000 = 14000.
        double h = m.currentRowBits[r - 1] && m.previousRowBits[r - 1]
                       ? double(m.currentRowBits[r - 1]) / m.previousRowBits[r - 1]
                       : f / std::max(g, 1.0);
        h = std::min(h, 4.0);
        p = f != 0 && g != 0 ? std::trunc(h * (double(m.lastPictureBits) - g) + f) : double(m.lastPictureBits);
    }
    const int32_t weight = kRowPositionWeight[std::min(20 * r / rows, 19)];
    double k = 0;
    if (p > m.upperBits) {
        k = weight * p / std::max<double>(m.upperBits, 1);
        d += 2;
    }
    if (p < m.lowerBits) {
        d -= 2;
        if (p != 0) k = weight * double(m.lowerBits) / p;
    }
    // Without a clear deviation the row keeps the QP of the row before; otherwise it moves by 2
    // within the range of the picture.
    if (k > 100 || (p < m.lowerBits && p == 0)) m.rowQp[r] = std::clamp(std::max(d, 0), m.minQp, m.maxQp);
    return truncated(m.rowQp[r]);
}

void rcRowDone(FrameRateControl& rc, uint32_t textureBits, uint32_t headerBits, double meanQp) {
    // Writes to the row that rcRowQp selected last, so the two must alternate. The planned QP is
    // replaced by the achieved mean, from which the next row starts.
    rc.row.currentRowBits[rc.row.currentRow] = textureBits + headerBits;
    rc.row.rowQp[rc.row.currentRow] = meanQp;
}

int32_t rcCurrentQp(const FrameRateControl& rc) { return truncated(rc.row.rowQp[rc.row.currentRow]); }

bool rcEndPicture(FrameRateControl& rc, uint32_t a, uint32_t b) {
    RowQpModel& row = rc.row;
    ++rc.pictureCount;
    row.lastPictureBits = a + b;
    double sum = 0;
    for (int32_t i = 0; i < row.rows; ++i) sum += row.rowQp[i];
    rc.meanRowQp = row.rows ? sum / row.rows : row.pictureQp;
    std::memset(rc.shortModel.rejected, 0, sizeof rc.shortModel.rejected);
    std::memset(rc.longModel.rejected, 0, sizeof rc.longModel.rejected);
    const int64_t t = rc.nominalTarget, bufferSize = rc.bufferSize;
    int64_t f = rc.fullness;
    // The skip drains the buffer by one nominal picture and returns before the history and the row
    // bits change. IDR pictures are exempt, and after three skips in a row an empty buffer ends
    // the run.
    if (rc.frameSkipping && !rc.isIdr && f - t + a + b > bufferSize && (rc.skippedInRow <= 2 || f != 0)) {
        rc.fullness = int32_t(std::max<int64_t>(f - t, 0));
        rc.debt = int32_t(std::max<int64_t>(int64_t(rc.debt) - t, 0));
        ++rc.skippedInRow;
        return false;
    }
    ++rc.codedSinceIdr;
    rc.skippedInRow = 0;
    if (!rc.isIdr) {
        rc.debt = int32_t(std::clamp<int64_t>(int64_t(rc.debt) + a + b - t, INT32_MIN, INT32_MAX));
        if (rc.pictureCount % 10 == 0) {
            // The mean interval from the first picture on, whatever the clock read then; 0
            // (timestamps that do not advance) keeps the previous estimate.
            const uint32_t interval = (rc.lastTimestamp - rc.firstTimestamp) / (rc.pictureCount - 1);
            if (interval > 0) {
                rc.pictureRate = 1000.0 / interval;
                rc.nominalPerPicture = truncated(rc.bitRate / rc.pictureRate);
                // A saturated estimate (a huge mean interval) less a negative debt stays in range.
                rc.adjustedPerPicture = int32_t(std::clamp<int64_t>(
                    int64_t(rc.nominalPerPicture) - rc.debt / 150, INT32_MIN, INT32_MAX));
                // The debt is repaid over 150 pictures: 150000 bits too many lower the target by
                // 1000 per picture, but not below half the nominal value.
                if (rc.adjustedPerPicture < rc.nominalPerPicture)
                    rc.adjustedPerPicture = std::max(rc.adjustedPerPicture, rc.nominalPerPicture / 2);
            }
        }
    }
    if (rc.codedSinceIdr >= 2) rc.shortModelReady = true;
    if (rc.pictureCount >= 3) rc.historyReady = true;
    // The finished rows become the reference of the next picture. The stale values left in
    // currentRowBits are overwritten row by row before rcRowQp reads them.
    std::swap(row.previousRowBits, row.currentRowBits);
    // During the initial fill nothing drains until the buffer is more than half full.
    if (rc.initialFill) {
        f += a + b;
        if (f > bufferSize / 2) {
            rc.initialFill = false;
            f -= t;
        }
    } else {
        f += int64_t(a) + b - t;
    }
    rc.fullness = int32_t(std::clamp<int64_t>(f, 0, bufferSize));
    if (!rc.isIdr) {
        // Only a picture with both kinds of bits opens a new history slot; otherwise the newest
        // slot is amended.
        if (a && b) {
            rc.historyPos = (rc.historyPos + 1) % 20;
            rc.textureHistory[rc.historyPos] = a;
            rc.headerHistory[rc.historyPos] = b;
        } else if (a == 0) {
            rc.headerHistory[rc.historyPos] = b;
        } else {
            rc.textureHistory[rc.historyPos] = a;
        }
        rc.qstepHistory[rc.historyPos] = qstepOf(truncated(rc.meanRowQp));
        rc.shortModel.n = std::min(rc.shortModel.n + 1, 5);
        estimateModel(rc.shortModel, rc);
        rc.longModel.n = std::min(rc.longModel.n + 1, 20);
        estimateModel(rc.longModel, rc);
    }
    int32_t target;
    uint32_t header = 0;
    if (rc.historyReady && !rc.isIdr) {
        uint64_t hs = 0, xs = 0;
        const int32_t n = std::max(rc.longModel.n, 1);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t at = (rc.historyPos - i + 20) % 20;
            hs += rc.headerHistory[at];
            xs += rc.textureHistory[at];
        }
        header = uint32_t(hs / uint64_t(n));
        const uint64_t x = xs / uint64_t(n);
        const uint64_t r = uint64_t(std::max(rc.pictureTarget, 0)) * x / (x + header + 1);
        target = r > 0 ? qpFromModel(double(r), rc.longModel) : truncated(rc.meanRowQp) - 1;
    } else {
        target = truncated(rc.meanRowQp);
    }
    target = std::max(target, 0);
    // The estimate is updated during the first 14 pictures and then at each 50th. The first three
    // non-IDR results are adopted directly, later ones move it by at most 2.
    if (rc.pictureCount % 50 == 0 || rc.pictureCount < 15) {
        if (rc.pictureCount <= 3) {
            if (!rc.isIdr) rc.qpEstimate = target;
        } else if (int64_t(header) >= rc.pictureTarget) {
            ++rc.qpEstimate;
        } else {
            rc.qpEstimate += std::clamp(target - rc.qpEstimate, -2, 2);
        }
    }
    rc.qpEstimate = std::clamp(rc.qpEstimate, 1, std::max(rc.qpCeiling, 1));
    return true;
}

void rcInitAll(H264EncoderState& e) {
    if (!e.rateControlEnabled || e.encodedHeight <= 0) return;
    for (int32_t c = 0; c < e.coderCount; ++c) {
        const uint32_t lines = linesOf(e, c);
        rcInit(e.coders[c].rate, shareOf(e, lines), e.bufferMs, uint32_t(e.encodedWidth), lines, e.frameSkipping != 0);
    }
}

void rcRetarget(H264EncoderState& e) {
    for (int32_t c = 0; c < e.coderCount; ++c) {
        FrameRateControl& rc = e.coders[c].rate;
        const uint32_t lines = e.encodedHeight > 0 ? linesOf(e, c) : 0;
        const uint32_t share = shareOf(e, lines);
        rc.bufferSize = uint32_t(uint64_t(share) * 200 / 1000);
        rc.bitRate = share;
        rc.fullness = 0;
        rc.lines = lines;
        rc.width = uint32_t(std::max(e.encodedWidth, 0));
        rc.pictureQp = rc.qpEstimate = rc.qpPrevious = startingQp(rc);
        rc.codedSinceIdr = -1;
        rc.initialFill = true;
        // clearRows wipes the whole row model, so the size of the last picture is carried across.
        // With the earlier row bits gone, rcRowQp then uses that size itself as its forecast.
        const uint32_t lastPictureBits = rc.row.lastPictureBits;
        clearRows(rc.row, lines);
        rc.row.lastPictureBits = lastPictureBits;
        rc.shortModel.x1 = rc.shortModel.x2 = rc.longModel.x1 = rc.longModel.x2 = 0;
        rc.historyReady = rc.shortModelReady = false;
        rc.qpCeiling = 50;
    }
}

} // namespace vq
