// RTPStack DTMF and tone sending: the digit sender's state machine, telephone-event packets,
// the digit queue, local tones and the fax calling tone.
#include "media/DTMFEngine.h"
#include "media/DTMFQueue.h"
#include "media/RTPStack.h"

#include "framework/Lock.h"
#include "media/ContentEngine.h"

#include <chrono>
#include <strings.h>
#include <thread>

namespace vq {

namespace {

constexpr uint32_t DTMF_STATE_ON = 0;
constexpr uint32_t DTMF_STATE_HOLDING = 1;
constexpr uint32_t DTMF_STATE_ENDING = 2;
constexpr uint32_t DTMF_STATE_GUARD = 4;

void sleepMs(int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int dtmfEventCode(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    if (c >= 'a' && c <= 'd')
        return 12 + (c - 'a');
    return uint8_t(c);
}

// ---- the digit queue ------------------------------------------------------------------------

DTMFQueue::DTMFQueue(RTPStack* owner, int debugLevel) : Queue("DTMFQueue", nullptr, debugLevel), stack(owner) {}

DTMFQueue::~DTMFQueue()
{
    StopTimer();
}

bool DTMFQueue::Process(int id, uintptr_t payload)
{
    if (id != 0)
        return true;
    return stack->PlayDTMFDigit(char(payload & 0xFF));
}

DTMFQueue* RTPStack::EnsureDTMFQueue()
{
    std::lock_guard<std::mutex> g(dtmfQueueMutex);
    if (!dtmfQueue) {
        dtmfQueue = std::make_unique<DTMFQueue>(this, GetDebugLevel());
        dtmfQueue->Activate();
    }
    return dtmfQueue.get();
}

bool RTPStack::SendDTMFString(const char* text)
{
    for (const char* c = text ? text : ""; *c; ++c)
        QueueDTMFDigit(*c);
    return true;
}

bool RTPStack::QueueDTMFDigit(char c)
{
    if (GetSharedTimer())
        return PlayDTMFDigit(c);
    return EnsureDTMFQueue()->Insert(0, uintptr_t(uint8_t(c)), false);
}

bool RTPStack::PlayDTMFDigit(char c)
{
    if (c != ',')
        SendDTMF(c, true);
    int64_t toneTime = dtmfDigitTime;
    if (pulseDialing) {
        const char d = dtmfChar.load();
        toneTime = (d >= '1' && d <= '9') ? int64_t(dtmfDigitTime) * (d - '0')
                   : d == '0'             ? int64_t(dtmfDigitTime) * 10
                                          : 0;
    }
    sleepMs(toneTime);
    if (c != ',')
        StopDTMF();
    sleepMs(int64_t(WholePtime()) * (endPackets + 1));
    WaitDTMFIdle();
    return true;
}

void RTPStack::SendDTMF(char c, bool callHook)
{
    Log(this, "SendDTMF");
    if (dtmfState.load() != DTMF_STATE_IDLE)
        return;
    dtmfPacketIndex.store(0);
    dtmfChar.store(c);
    onPacketsLeft.store(onPackets);
    dtmfState.store(DTMF_STATE_ON);
    if (dtmfHookOn && callHook)
        OnDTMFStarted(c, dtmfHookValue);
}

void RTPStack::StopDTMF()
{
    Log(this, "StopDTMF");
    if (dtmfState.load() == DTMF_STATE_IDLE)
        return;
    endPacketsLeft.store(endPackets);
    dtmfState.store(teTxType != 0 ? DTMF_STATE_ENDING : DTMF_STATE_IDLE);
}

bool RTPStack::WaitDTMFIdle()
{
    // A stack that stops ticking, or has no tick of its own, would keep the sender out of idle
    // for ever.
    while (dtmfState.load() != DTMF_STATE_IDLE) {
        if (!IsActive() || GetSharedTimer())
            return false;
        sleepMs(10);
    }
    return true;
}

void RTPStack::SetDTMFTiming(uint32_t durationMs)
{
    const int32_t p = WholePtime();
    onPackets = std::max<int32_t>(0, int32_t(durationMs / 2) / p);
    endPackets = fixedEndPackets ? 3 : (int32_t(durationMs) - p * onPackets) / p;
    endPackets = std::max<int32_t>(1, endPackets);
}

void RTPStack::SetRFC2833(bool on)
{
    if (!on)
        teTxType = 0;
    else if (teTxType == 0)
        teTxType = teRxType != 0 ? teRxType : 101;
}

bool RTPStack::DTMFTick()
{
    if (strcasecmp(GetTag().c_str(), "audio") != 0)
        return false;
    bool first = false, endPacket = false;
    switch (dtmfState.load()) {
    case DTMF_STATE_IDLE:
        return false;
    case DTMF_STATE_ON:
        if (onPacketsLeft.load() == onPackets)
            first = true;
        else if (onPacketsLeft.load() == 0) {
            // A stop that came in meanwhile stays: the digit must not hold for ever.
            uint32_t on = DTMF_STATE_ON;
            dtmfState.compare_exchange_strong(on, DTMF_STATE_HOLDING);
        }
        onPacketsLeft.fetch_sub(1);
        break;
    case DTMF_STATE_HOLDING:
        break;
    case DTMF_STATE_ENDING:
        endPacket = true;
        if (endPacketsLeft.fetch_sub(1) == 1) {
            dtmfState.store(DTMF_STATE_GUARD);
            dtmfGuardTicks = 10;
        }
        break;
    default:
        if (dtmfGuardTicks-- == 1)
            dtmfState.store(DTMF_STATE_IDLE);
        return true;
    }
    if (!(endPacket && fixedEndPackets && !eventTsAdvance))
        dtmfPacketIndex.fetch_add(1);
    const uint32_t spp = SamplesPerPacket(sampleRate);
    if (spp == 0 || spp > uint32_t(RTP_DECODE_CAPACITY))
        return false;
    const char c = dtmfChar.load();
    bool played = false;
    if (c != '$' && c != '!') {
        Log(this, "Sending DTMF '%c'", c);
        if (!digitGenerator)
            digitGenerator = std::make_unique<DTMFEngine>(256, double(sampleRate));
        toneBuffer.assign(spp, 0);
        if (pulseDialing)
            digitGenerator->GeneratePulses(c, toneBuffer.data(), int(spp), first);
        else
            digitGenerator->GenerateDigit(c, toneBuffer.data(), int(spp), 2, first);
        {
            LockHold hold(*GetReceiveLock(), 100);
            if (hold.ok() && monitorDTMF && !localSourceActive) {
                PlayFrame(toneBuffer.data(), int(spp));
                RecordFrame(toneBuffer.data(), int(spp));
                RecordTx(toneBuffer.data(), int(spp));
                played = true;
            }
        }
        if ((teTxType == 0 || inBandWithEvents) && !(content && content->IsOpen()) && IsToneIdle())
            MixEncoded(toneBuffer.data(), spp);
    }
    if (teTxType != 0 && c != '!')
        SendDTMFEvent(c, spp, endPacket);
    return played;
}

void RTPStack::SendDTMFEvent(char c, uint32_t duration, bool end)
{
    if (!eventTsAdvance && !eventSameSeq)
        duration *= uint32_t(std::max<int32_t>(0, dtmfPacketIndex.load()));
    SendDTMFEventPacket(c, duration, 3, end);
}

void RTPStack::SendDTMFEventPacket(char c, uint32_t duration, int volume, bool end)
{
    LockHold hold(*codecLock);
    const bool first = dtmfPacketIndex.load() == 1;
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    const uint8_t none = 0;
    packet->Build(int(teTxType & 0x7F), sequence, timestamp, ssrc, &none, 0, first ? 1 : 0);
    packet->BuildEvent(dtmfEventCode(c) & 0xFF, (end && !first) ? 1 : 0, int(duration & 0xFFFF), volume & 0x3F);
    SendData(packet, false);
    if (!(end && eventSameSeq && endPacketsLeft.load() >= 1))
        ++sequence;
    if (eventTsAdvance || (end && endPacketsLeft.load() == 0))
        AdvanceTimestamp(duration & 0xFFFF);
}

// ---- local tones and the calling tone -------------------------------------------------------

void RTPStack::PlayTone(double freq1, double freq2, double level, double onFraction, double period, int repeats)
{
    if (!toneGenerator)
        toneGenerator = std::make_unique<DTMFEngine>(256, double(sampleRate));
    toneGenerator->Start(freq1, freq2, 0, 0, level, onFraction, period, repeats);
}

void RTPStack::StopTone()
{
    if (toneGenerator)
        toneGenerator->Stop();
}

bool RTPStack::IsToneIdle() const
{
    return !toneGenerator || toneGenerator->IsIdle();
}

void RTPStack::ToneFrame()
{
    if (IsToneIdle() || (content && content->IsOpen()))
        return;
    const uint32_t spp = SamplesPerPacket(sampleRate);
    if (spp == 0 || spp > uint32_t(RTP_DECODE_CAPACITY))
        return;
    std::vector<int16_t> block(spp, 0);
    toneGenerator->Generate(block.data(), int(spp));
    MixEncoded(block.data(), spp);
}

void RTPStack::StartCNG()
{
    if (cngAsEvent) {
        sendSuppressed = true;
        SendDTMF('$', false);
    }
    localSourceActive = true;
    PlayTone(1100, 1100, -20, 1.0 / 7, 3.5, -1);
}

void RTPStack::StopCNG()
{
    StopTone();
    localSourceActive = false;
    if (cngAsEvent) {
        StopDTMF();
        sendSuppressed = false;
    }
}

} // namespace vq
