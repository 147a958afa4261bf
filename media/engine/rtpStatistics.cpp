// RTPStack receiver statistics (RFC 3550 source state) and call-quality figures.
#include "media/RTPStack.h"

#include "media/EModel.h"

#include <algorithm>
#include <strings.h>

namespace vq {

namespace {

constexpr uint32_t MAX_DROPOUT = 3000;
constexpr uint32_t MAX_MISORDER = 100;
constexpr uint32_t RTP_SEQ_MOD = 1 << 16;
constexpr uint32_t MIN_SEQUENTIAL = 2;

void initSource(rtpSourceState& s, uint16_t seq)
{
    s.baseSeq = seq;
    s.maxSeq = seq;
    s.badSeq = RTP_SEQ_MOD + 1;
    s.cycles = 0;
    s.received = 0;
    s.receivedPrior = 0;
    s.expectedPrior = 0;
}

} // namespace

void RTPStack::InitSequence(uint16_t seq)
{
    std::lock_guard<std::mutex> g(sourceMutex);
    initSource(seqState, seq);
}

bool RTPStack::UpdateSequence(uint16_t seq)
{
    std::lock_guard<std::mutex> g(sourceMutex);
    rtpSourceState& s = seqState;
    const uint16_t udelta = uint16_t(seq - s.maxSeq);
    if (s.probation) {
        if (seq == uint16_t(s.maxSeq + 1)) {
            --s.probation;
            s.maxSeq = seq;
            if (s.probation == 0) {
                initSource(s, seq);
                ++s.received;
                return true;
            }
        } else {
            s.probation = MIN_SEQUENTIAL - 1;
            s.maxSeq = seq;
        }
        return false;
    }
    if (udelta < MAX_DROPOUT) {
        if (seq < s.maxSeq)
            s.cycles += RTP_SEQ_MOD;
        s.maxSeq = seq;
    } else if (udelta <= RTP_SEQ_MOD - MAX_MISORDER) {
        if (seq == s.badSeq) {
            // Two packets in sequence after a jump: the sender restarted.
            initSource(s, seq);
        } else {
            s.badSeq = (uint32_t(seq) + 1) & (RTP_SEQ_MOD - 1);
            return false;
        }
    }
    ++s.received;
    return true;
}

rtpSourceState RTPStack::GetSourceState()
{
    std::lock_guard<std::mutex> g(sourceMutex);
    return seqState;
}

uint32_t RTPStack::GetExtendedMaxSeq()
{
    std::lock_guard<std::mutex> g(sourceMutex);
    return seqState.maxSeq + seqState.cycles;
}

int32_t RTPStack::GetCumulativeLost()
{
    std::lock_guard<std::mutex> g(sourceMutex);
    const uint32_t extended = seqState.maxSeq + seqState.cycles;
    return int32_t(extended - seqState.baseSeq - seqState.received + 1);
}

double RTPStack::GetLossPercent()
{
    const uint32_t extended = GetExtendedMaxSeq();
    return extended ? double(GetCumulativeLost()) / extended * 100 : 0;
}

double RTPStack::GetWorstLossPercent()
{
    const uint32_t extended = GetExtendedMaxSeq();
    const double own = extended ? double(lostCount) / extended * 100 : 0;
    return std::max(own, GetLossPercent());
}

uint32_t RTPStack::GetFractionLost()
{
    const uint32_t extended = GetExtendedMaxSeq();
    return extended ? uint32_t(GetCumulativeLost()) * 256u / extended : 0;
}

void RTPStack::GetReportLoss(uint8_t& fraction, int32_t& cumulative)
{
    std::lock_guard<std::mutex> g(sourceMutex);
    rtpSourceState& s = seqState;
    const uint32_t extended = s.maxSeq + s.cycles;
    const uint32_t expected = extended - s.baseSeq + 1;
    const int64_t lost = int64_t(expected) - int64_t(s.received);
    cumulative = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    const uint32_t expectedInterval = expected - s.expectedPrior;
    s.expectedPrior = expected;
    const uint32_t receivedInterval = s.received - s.receivedPrior;
    s.receivedPrior = s.received;
    const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
    if (expectedInterval == 0 || lostInterval <= 0)
        fraction = 0;
    else
        fraction = uint8_t(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
}

void RTPStack::CalculateQoSPeriodically()
{
    if (++qosPassCount > 100) {
        qosPassCount = 0;
        if (qosOn)
            CalculateQoS();
    }
}

void RTPStack::CalculateQoS()
{
    if (strcasecmp(GetTag().c_str(), "audio") != 0)
        return;
    const uint32_t lostSince = lostCount - lostMark;
    const uint32_t expectedSince = expectedCount - expectedMark;
    if (expectedSince > 100) {
        lossRatio = double(lostSince) / expectedSince;
        lostMark = lostCount;
        expectedMark = expectedCount;
    }
    const uint32_t clock = GetClock();
    const uint32_t dt = clock - lastQoSClock;
    lastQoSClock = clock;

    double newMos, newRaw, newAdjusted;
    if (simpleQoS) {
        const double t = dt / 1000.0;
        const double base = GetTxBitrate() / 64000.0 * 0.4 + 4.0;
        newMos = base - (base - 2.4) * lossRatio + 0.00264 * t - 1.86e-5 * t * t + 1.22e-8 * t * t * t;
        newRaw = double(int64_t(100 * mos / 4.4) & 0xFF);
        newAdjusted = rawR;
        if (qosAveraging) {
            const double n = qosSamples;
            newMos = n * mos + newMos;
            newRaw = n * rawR + newRaw;
            newAdjusted = n * adjustedR + newAdjusted;
            if (++qosSamples == 0)
                qosSamples = 1;
            newMos /= qosSamples;
            newRaw /= qosSamples;
            newAdjusted /= qosSamples;
        }
    } else {
        EModelRecord record{};
        record.R0 = 0;
        record.U = 10;
        record.D1 = uint8_t(dt & 0xFF);
        record.Dn = dt;
        record.J = uint8_t(queuedCount.load() & 0xFF);
        record.P = uint8_t((WholePtime() & 0xFF) / 10);
        record.loss = uint16_t((uint64_t(lostCount) * 255 / GetExpectedCount()) & 0xFF);
        eModelEstimate(record);
        float m = float(record.mos) / 256.0f, r = record.R, a = record.adjustedR;
        if (qosAveraging) {
            const float n = float(qosSamples);
            m = n * float(mos) + m;
            r = n * float(rawR) + r;
            a = n * float(adjustedR) + a;
            if (++qosSamples == 0)
                qosSamples = 1;
            m /= float(qosSamples);
            r /= float(qosSamples);
            a /= float(qosSamples);
        }
        newMos = m;
        newRaw = r;
        newAdjusted = a;
    }
    mos = newMos;
    rawR = uint8_t(int(newRaw));
    adjustedR = uint8_t(int(newAdjusted));
}

} // namespace vq
