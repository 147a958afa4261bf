// RTPStack: construction, activation, the timer tick, the ring and the built-in G.711 coder.
#include "media/RTPStack.h"

#include "core/util/platform.h"
#include "framework/Lock.h"
#include "framework/TimerObject.h"
#include "media/ContentEngine.h"
#include "media/G168AECEngine.h"
#include "media/SpeexAECEngine.h"
#include "media/DTMFEngine.h"
#include "media/DTMFQueue.h"
#include "media/FrameHistory.h"
#include "media/SRTPContext.h"
#include "media/ToneEngine.h"
#include "media/engine/rtpStackClock.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <speex/speex_preprocess.h>
#include <strings.h>
#include <unistd.h>

namespace vq {

// The lock all stacks of one mixing ring share.
struct rtpRing {
    std::mutex lock;
};

// ---- G.711 (ITU-T G.711 segment coding) ----------------------------------------------------

namespace {

constexpr int16_t expandUlaw(uint8_t code)
{
    const uint8_t u = uint8_t(~code);
    const int exponent = (u >> 4) & 7;
    const int mantissa = u & 0x0F;
    const int magnitude = ((mantissa * 8 + 132) << exponent) - 132;
    return int16_t((u & 0x80) ? -magnitude : magnitude);
}

constexpr int16_t expandAlaw(uint8_t code)
{
    const uint8_t a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else if (segment == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (segment - 1);
    return int16_t((a & 0x80) ? t : -t);
}

// Every code's sample, worked out by the compiler: a decode is one look-up.
template <int16_t (*expand)(uint8_t)> constexpr std::array<int16_t, 256> expansions()
{
    std::array<int16_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[size_t(c)] = expand(uint8_t(c));
    return table;
}
constexpr std::array<int16_t, 256> ulawSamples = expansions<expandUlaw>();
constexpr std::array<int16_t, 256> alawSamples = expansions<expandAlaw>();

// The position of the highest set bit of a positive value.
inline int topBit(unsigned x)
{
    return 31 - __builtin_clz(x);
}

// The coders of one sample, without a branch on the sample's value (a tone changes sign every
// few samples); inline here so that a block's loop runs without a call per sample.
inline uint8_t ulawCode(int16_t sample)
{
    const int negative = sample >> 15;   // -1 below zero, else 0
    int x = (sample ^ negative) - negative;
    // 132 to 32767: the segment (exponent) is where the highest bit above bit 7 stands.
    x = std::min(x, 32635) + 132;
    const int exponent = topBit(unsigned(x)) - 7;
    const int mantissa = (x >> (exponent + 3)) & 0x0F;
    return uint8_t(~((negative & 0x80) | (exponent << 4) | mantissa));
}

inline uint8_t alawCode(int16_t sample)
{
    const int negative = sample >> 15;
    // 0 to 4095 (one less than the magnitude below zero).
    const int x = (sample >> 3) ^ negative;
    const uint8_t mask = uint8_t(0xD5 ^ (negative & 0x80));
    // Segment 0 below 32, else one more for every bit above bit 4; segments 0 and 1 share a step.
    const int segment = topBit(unsigned(x | 16)) - 4;
    const int step = segment + (segment == 0);
    return uint8_t((uint8_t(segment << 4) | uint8_t((x >> step) & 0x0F)) ^ mask);
}

} // namespace

int16_t ulawToLinear(uint8_t code)
{
    return ulawSamples[code];
}

int16_t alawToLinear(uint8_t code)
{
    return alawSamples[code];
}

uint8_t linearToUlaw(int16_t sample)
{
    return ulawCode(sample);
}

uint8_t linearToAlaw(int16_t sample)
{
    return alawCode(sample);
}

bool rtpSeqAfter(uint16_t a, uint16_t b)
{
    return a != b && uint16_t(a - b) < 0x8000;
}

bool rtpPayloadSpan(const uint8_t* bytes, int length, int& offset, int& payloadLength, bool clearPadding)
{
    if (!bytes || length < RTP_HEADER_LENGTH || length > RTP_MAX_DATAGRAM || (bytes[0] & 0xC0) != 0x80)
        return false;
    int header = RTP_HEADER_LENGTH + 4 * (bytes[0] & 0x0F);
    if (header > length)
        return false;
    if (bytes[0] & 0x10) {
        if (header + 4 > length)
            return false;
        header += 4 + 4 * ((int(bytes[header + 2]) << 8) | bytes[header + 3]);
        if (header > length)
            return false;
    }
    int pad = 0;
    if ((bytes[0] & 0x20) && clearPadding) {
        pad = bytes[length - 1];
        if (pad == 0 || pad > length - header)
            return false;
    }
    offset = header;
    payloadLength = length - header - pad;
    return true;
}

bool rtpDatagramValid(const uint8_t* bytes, int length)
{
    int offset = 0, payloadLength = 0;
    return rtpPayloadSpan(bytes, length, offset, payloadLength);
}

// ---- construction ---------------------------------------------------------------------------

namespace {

uint32_t randomWord()
{
    uint32_t value = 0;
    if (!randomBytes(&value, sizeof value))
        value = uint32_t(rtpNowMs());
    return value;
}

} // namespace

RTPStack::RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int payloadType,
                   double ptime, int debugLevel, int interfaceIndex)
    : TransportStack(name, localPort, remoteAddress, remotePort, debugLevel, interfaceIndex, ""),
      ringNext(this), ptime(ptime), payloadType(uint32_t(payloadType)), secondPayloadType(uint32_t(payloadType))
{
    SetTag("audio");
    codecLock = std::make_unique<Lock>(true);
    ring = std::make_shared<rtpRing>();
    kind = 'r';
    // The tick runs on the process-wide 10 ms timer list, not on a thread of its own.
    SetSharedTimerMode(true);
    content = std::make_unique<ContentEngine>(this, 0, 0, 18);
    // Packets are taken from the remote address only; a stack made without one follows the
    // source of the first packet it receives.
    SetAcceptAnySource(false);
    SetLearnRemote(true);
    SetLearnPending(GetRemoteAddress().empty());
    // A peer on the loopback is reached from the loopback only: the socket binds there instead
    // of to the address of an adapter.
    const std::string remote = GetRemoteAddress();
    if (remote.rfind("127.", 0) == 0 || remote == "::1" || strcasecmp(remote.c_str(), "localhost") == 0)
        SetLoopbackMode(true);
    eventGenerator = std::make_unique<DTMFEngine>(int(SamplesPerPacket(sampleRate)), double(sampleRate));
    ssrc = randomWord() & 0x7FFFFFFF;
    sequence = uint16_t(randomWord());
    SetJitterTime(jitterTime);
}

struct rtpDenoiser {
    SpeexPreprocessState* state = nullptr;
    int frameSize = 0;
};

RTPStack::~RTPStack()
{
    StopThreadsAndRing();
    ForgetPartners();
    RemoveDownload();
    DropReceiveList();
    FreeDenoisers();
    if (recordingFile)
        std::fclose(recordingFile);
    WaitConversion();
    if (qualityCaptureOn) {
        for (FILE* f : {qualityInFile, qualityOutFile})
            if (f)
                std::fclose(f);
        ::unlink(qualityInPath.c_str());
        ::unlink(qualityOutPath.c_str());
    }
    for (FILE* f : {recordFileMix, recordFileTx, recordFileRx})
        if (f)
            std::fclose(f);
}

void RTPStack::StopThreadsAndRing()
{
    // The digit queue's thread plays into the stack: it ends first, outside the lock (the digit
    // it plays may call a hook that queues another one). Neither the timer nor the packet thread
    // may enter the stack once its parts go, nor another stack of the ring encode on it.
    std::unique_ptr<DTMFQueue> ending;
    {
        std::lock_guard<std::mutex> g(dtmfQueueMutex);
        ending = std::move(dtmfQueue);
    }
    ending.reset();
    StopTimer();
    StopPacketThread();
    UnlinkStack();
}

void RTPStack::FreeDenoisers()
{
    LockHold hold(*codecLock);
    for (rtpDenoiser** d : {&rxDenoiser, &txDenoiser}) {
        if (*d && (*d)->state)
            speex_preprocess_state_destroy((*d)->state);
        delete *d;
        *d = nullptr;
    }
}

void RTPStack::ApplyNoiseReduction(int16_t* samples, int count, bool transmit)
{
    rtpDenoiser* d = transmit ? txDenoiser : rxDenoiser;
    if (d && d->state && count == d->frameSize)
        speex_preprocess_run(d->state, samples);
}

uint32_t RTPStack::SamplesPerPacket(uint32_t rate) const
{
    return uint32_t(WholePtime()) * rate / 1000;
}

int RTPStack::WholePtime() const
{
    return std::max(1, int(ptime));
}

bool RTPStack::SetJitterTime(uint32_t ms)
{
    jitterTime = ms;
    jitterDepth = int32_t(std::min<uint32_t>(ms / 20, 6));
    return defaultJitter;
}

void RTPStack::SetDefaultJitter(bool on)
{
    defaultJitter = on;
    if (on)
        jitterTime = 125;
}

void RTPStack::SetFirstPacketCallback(rtpFirstPacketCallback callback, int32_t user)
{
    firstPacketCallback = callback;
    firstPacketUser = user;
    firstPacketCount = 0;
}

void RTPStack::SetRedundancy(bool on, int32_t pt, uint32_t level)
{
    redOn = on;
    redPayloadType = pt;
    redLevel = std::clamp<uint32_t>(level, 1, 5);
    redTxCount = std::min(redTxCount, redLevel);
}

std::string RTPStack::GetQualityLine() const
{
    std::lock_guard<std::mutex> g(qualityMutex);
    return qualityLine;
}

// ---- activation -----------------------------------------------------------------------------

bool RTPStack::Activate()
{
    Log(this, "Activating %s", GetName().c_str());
    // Codec-engine mode: no timer at all; the owner drives the stack.
    const bool engineMode = GetSharedTimer();
    SetTimerEnabled(!engineMode);
    SetSharedTimerMode(!engineMode);
    if (!engineMode)
        StartSharedTimer();
    if (txVad || g711Flag)
        g711Active = true;
    const int frame = int(SamplesPerPacket(sampleRate));
    {
        // The denoisers and the echo canceller are the codec path's: made under its lock.
        LockHold codec(*codecLock);
        FreeDenoisers();
        for (auto [on, target] : {std::pair{rxNoiseReduction, &rxDenoiser}, std::pair{txNoiseReduction, &txDenoiser}}) {
            if (!on || frame <= 0)
                continue;
            auto* d = new rtpDenoiser;
            d->frameSize = frame;
            d->state = speex_preprocess_state_init(frame, int(sampleRate));
            int enable = 1;
            if (d->state)
                speex_preprocess_ctl(d->state, SPEEX_PREPROCESS_SET_DENOISE, &enable);
            *target = d;
        }
        if (aecOn && frame > 0) {
            if (useG168)
                aecEngine = std::make_unique<G168AECEngine>(int(echoTail), frame, "AEC", 0, nullptr);
            else
                aecEngine = std::make_unique<SpeexAECEngine>(int(echoTail), frame, "AEC", 0, nullptr);
        }
    }
    vad = vadState{};
    const int p = WholePtime();
    Log(this, "ptime:%d", p);
    SetTimerRate(uint32_t(std::max(1, 1000 / p)));
    resync.store(true);
    if (!TransportStack::Activate())
        return false;
    SetActiveFlag(true);
    Log(this, "RTPStack activated");
    return true;
}

void RTPStack::Deactivate()
{
    SetActiveFlag(false);
    if (!GetSharedTimer()) {
        // The queue's thread is ended outside the lock: the digit it plays may call a hook that
        // queues another one.
        std::unique_ptr<DTMFQueue> ending;
        {
            std::lock_guard<std::mutex> g(dtmfQueueMutex);
            ending = std::move(dtmfQueue);
        }
        ending.reset();
    }
    dtmfState.store(DTMF_STATE_IDLE);
    // The transport's deactivation ends the timer entry and joins the packet thread; only then
    // is the receive list freed.
    TransportStack::Deactivate();
    UnlinkStack();
    DropReceiveList();
    {
        LockHold hold(*codecLock);
        aecEngine.reset();
    }
    FreeDenoisers();
    if (qosOn) {
        CalculateQoS();
        char line[160];
        std::snprintf(line, sizeof line, "Calculated QoS: MOS %f - RawR %d - AdjR %d", mos, int(rawR),
                      int(adjustedR));
        Log(this, "%s", line);
        std::lock_guard<std::mutex> g(qualityMutex);
        qualityLine = line;
    }
    g711Active = false;
    Log(this, "RTPStack deactivated");
}

bool RTPStack::Restart()
{
    Deactivate();
    return Activate();
}

void RTPStack::OnTimer()
{
    TransportStack::OnTimer();
    if (!timerWorkOff)
        MediaTick();
    const int queuedNow = queuedCount.load();
    const int n = queuedNow <= 10 ? 2 : (ringNext.load() != this ? 1 : 5);
    for (int i = 0; i < n; ++i) {
        if (Stopping())
            break;
        PlayOut();
    }
}

void RTPStack::MediaTick()
{
    PlayFileFrame();
    CollectTick();
    ToneFrame();
    DTMFTick();
    IdleTick();
}

bool RTPStack::Stopping()
{
    Lock* lock = GetLock();
    return !lock || lock->GetFlag(0) != 0;
}

void RTPStack::InsertOutgoing()
{
    if (!GetSharedTimer())
        TransportStack::InsertOutgoing();
}

void RTPStack::SendData(TransportData* packet, bool immediate)
{
    TransportStack::SendData(packet, immediate);
}

TransportData* RTPStack::NewData(const void* data, uint32_t length, BasicObject* list)
{
    return new RTPRFC2833Data(this, static_cast<const uint8_t*>(data), int(length), list);
}

void RTPStack::CountSent(uint32_t bytes)
{
    TransportStack::CountSent(bytes > RTP_HEADER_LENGTH ? bytes - RTP_HEADER_LENGTH : 0);
}

void RTPStack::CountReceived(uint32_t bytes)
{
    TransportStack::CountReceived(bytes > RTP_HEADER_LENGTH ? bytes - RTP_HEADER_LENGTH : 0);
}

void RTPStack::OnResume()
{
    resync.store(true);
}

bool RTPStack::OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                         bool* flush)
{
    // Protected in a copy: a packet may be sent more than once.
    thread_local std::vector<uint8_t> scratch;
    int protectedLength;
    {
        std::lock_guard<std::mutex> g(srtpTxMutex);
        if (!srtpTx)
            return TransportStack::OnSendRaw(data, length, address, port, transport, flush);
        if (length < RTP_HEADER_LENGTH || length > SRTP_MAX_TAGGED_PACKET)
            return false;
        scratch.resize(size_t(length) + SRTP_MAX_PROTECTION_ROOM);
        std::memcpy(scratch.data(), data, size_t(length));
        protectedLength = ProtectPacket(scratch.data(), length);
    }
    if (protectedLength == 0)
        return false;
    return TransportStack::OnSendRaw(scratch.data(), protectedLength, address, port, transport, flush);
}

// ---- hooks ----------------------------------------------------------------------------------

void RTPStack::OnForceTermination()
{
    Log(this, "OnForceTermination");
}

void RTPStack::OnIncomingDTMFTone(char, uint16_t, uint8_t)
{
    Log(this, "OnIncomingDTMFTone");
}

int32_t RTPStack::DecodeBuffer(const uint8_t* bytes, int32_t length, int16_t* out)
{
    RTPData packet(this, length > 0 ? bytes : nullptr, std::max(0, length), nullptr);
    return OnDecode(&packet, out);
}

int32_t RTPStack::OnDecode(RTPData*, int16_t*)
{
    Log(this, "OnDecode");
    return 0;
}

void RTPStack::OnPlay(int16_t*, int32_t)
{
    Log(this, "OnPlay");
}

int32_t RTPStack::OnEncode(int16_t*, int32_t count, uint8_t*)
{
    Log(this, "OnEncode");
    return count;
}

void RTPStack::TXSilenceDetection() { Log(this, "TXSilenceDetection"); }
void RTPStack::TXSpeechDetection() { Log(this, "TXSpeechDetection"); }
void RTPStack::RXSilenceDetection() { Log(this, "RXSilenceDetection"); }
void RTPStack::RXSpeechDetection() { Log(this, "RXSpeechDetection"); }

// ---- identity and the ring --------------------------------------------------------------------

bool RTPStack::IsSameAs(TransportStack* other)
{
    auto* o = dynamic_cast<RTPStack*>(other);
    if (!o || !TransportStack::IsSameAs(other))
        return false;
    return ptime == o->ptime && payloadType == o->payloadType && secondPayloadType == o->secondPayloadType &&
           teTxType == o->teTxType && teRxType == o->teRxType;
}

bool RTPStack::IsSameListAs(TransportStack* other)
{
    if (!other)
        return false;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* mine = dynamic_cast<RTPStack*>(o);
        if (!mine || mine->GetNoPacketThread())
            continue;
        bool found = false;
        for (BasicObject* t = other->GetFirst(); t && !found; t = t->GetNext())
            found = mine->IsSameAs(dynamic_cast<TransportStack*>(t));
        if (!found)
            return false;
    }
    return true;
}

RTPStack* RTPStack::FindStackByMedia(RTPStack* stack, const char* media)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* s = dynamic_cast<RTPStack*>(o);
        if (!s || strcasecmp(s->GetTag().c_str(), media ? media : "") != 0)
            continue;
        if (stack ? s == stack : !s->GetNoPacketThread())
            return s;
    }
    return nullptr;
}

void RTPStack::FindStacksByTag(const char* media, std::vector<RTPStack*>& out)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (auto* s = dynamic_cast<RTPStack*>(o); s && s->GetTag() == (media ? media : ""))
            out.push_back(s);
}

bool RTPStack::AcceptsPayloadType(RTPData* packet, bool askOthers)
{
    const uint32_t pt = uint32_t(packet->GetPayloadType());
    if (pt == payloadType || pt == secondPayloadType || (redOn && redPayloadType > 0 && pt == uint32_t(redPayloadType)))
        return true;
    return askOthers && FindStackForPayload(packet) != nullptr;
}

RTPStack* RTPStack::FindStackForPayload(RTPData* packet)
{
    if (GetNoPacketThread())
        return nullptr;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* s = dynamic_cast<RTPStack*>(o);
        if (s && s != this && s->GetNoPacketThread() && strcasecmp(s->GetTag().c_str(), GetTag().c_str()) == 0 &&
            s->AcceptsPayloadType(packet, false))
            return s;
    }
    return nullptr;
}

std::shared_ptr<rtpRing> RTPStack::CurrentRing() const
{
    std::lock_guard<std::mutex> g(ringPtrMutex);
    return ring;
}

void RTPStack::SetRing(std::shared_ptr<rtpRing> next)
{
    std::lock_guard<std::mutex> g(ringPtrMutex);
    ring = std::move(next);
}

RTPStack::ringHold RTPStack::HoldRing()
{
    // A link or unlink may move the stack to another ring while its lock is awaited.
    for (;;) {
        std::shared_ptr<rtpRing> current = CurrentRing();
        std::unique_lock<std::mutex> held(current->lock);
        if (CurrentRing() == current)
            return ringHold{std::move(current), std::move(held)};
    }
}

void RTPStack::OtherRingStacks(std::vector<RTPStack*>& out)
{
    for (RTPStack* s = ringNext.load(); s && s != this; s = s->ringNext.load())
        out.push_back(s);
}

void RTPStack::Pin()
{
    std::lock_guard<std::mutex> g(pinMutex);
    ++pins;
}

void RTPStack::Unpin()
{
    std::lock_guard<std::mutex> g(pinMutex);
    if (--pins == 0)
        pinsGone.notify_all();
}

void RTPStack::LinkStack(RTPStack* other)
{
    if (!other || other == this)
        return;
    for (;;) {
        std::shared_ptr<rtpRing> mine = CurrentRing(), theirs = other->CurrentRing();
        std::unique_lock<std::mutex> a(mine->lock, std::defer_lock), b(theirs->lock, std::defer_lock);
        if (mine == theirs)
            a.lock();
        else
            std::lock(a, b);
        if (CurrentRing() != mine || other->CurrentRing() != theirs)
            continue;
        // The other ring joins this one: its stacks take this ring's lock.
        if (mine != theirs) {
            RTPStack* s = other;
            do {
                s->SetRing(mine);
                s = s->ringNext.load();
            } while (s && s != other);
        }
        RTPStack* next = ringNext.load();
        ringNext.store(other->ringNext.load());
        other->ringNext.store(next);
        ++linkCounter;
        other->ringIndex = linkCounter;
        return;
    }
}

RTPStack* RTPStack::RingPredecessor()
{
    RTPStack* s = this;
    for (int guard = 0; guard < 4096; ++guard) {
        RTPStack* next = s->ringNext.load();
        if (next == this)
            return s;
        s = next;
    }
    return nullptr;
}

void RTPStack::UnlinkStack()
{
    {
        ringHold hold = HoldRing();
        if (ringNext.load() != this) {
            if (RTPStack* before = RingPredecessor(); before && before != this)
                before->ringNext.store(ringNext.load());
            ringNext.store(this);
            SetRing(std::make_shared<rtpRing>());
        }
    }
    // A stack that took a pin before the unlink may still be encoding on this one.
    std::unique_lock<std::mutex> g(pinMutex);
    pinsGone.wait(g, [this] { return pins == 0; });
}

RTPStack* RTPStack::FindMixer()
{
    if (mixer)
        return this;
    ringHold hold = HoldRing();
    for (RTPStack* s = ringNext.load(); s && s != this; s = s->ringNext.load())
        if (s->mixer)
            return s;
    return nullptr;
}

// ---- the built-in G.711 coder ------------------------------------------------------------------

int RTPStack::EncodeG711Block(const int16_t* samples, int count, uint8_t* out)
{
    if (vadLaw == G711_LAW_ALAW)
        for (int i = 0; i < count; ++i)
            out[i] = alawCode(samples[i]);
    else
        for (int i = 0; i < count; ++i)
            out[i] = ulawCode(samples[i]);
    return count;
}

bool RTPStack::DecodeG711Frame(const uint8_t* in, int length, int16_t* out)
{
    if (!in || length < 0)
        return false;
    if (vadLaw == G711_LAW_ALAW)
        for (int i = 0; i < length; ++i)
            out[i] = alawSamples[in[i]];
    else
        for (int i = 0; i < length; ++i)
            out[i] = ulawSamples[in[i]];
    return true;
}

// An energy detector with hangover: voice while the frame's deviation from its mean exceeds
// the silence threshold or a voice frame was seen within the last 6 frames; the first silent
// frame after voice is a SID frame, the following ones are not transmitted.
int RTPStack::ClassifyFrame(const int16_t* samples, int count)
{
    int64_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += samples[i];
    const int mean = count ? int(sum / count) : 0;
    int deviation = 0;
    int64_t energy = 0;
    for (int i = 0; i < count; ++i) {
        const int d = samples[i] - mean;
        deviation = std::max(deviation, std::abs(d));
        energy += int64_t(d) * d;
    }
    if (deviation > silenceThreshold) {
        vad.hangover = 6;
        vad.silent = false;
        return G711_FRAME_VOICE;
    }
    if (vad.hangover > 0) {
        --vad.hangover;
        return G711_FRAME_VOICE;
    }
    vad.noiseLevel = uint32_t(count ? energy / count : 0);
    if (!vad.silent) {
        vad.silent = true;
        return G711_FRAME_SID;
    }
    return G711_FRAME_UNTRANSMITTED;
}

bool RTPStack::RunTxVAD(int16_t* samples, int count, uint8_t* out, int& outLength)
{
    if (g711Flag) {
        // The encode step of the G.711 stacks.
        outLength = EncodeG711Block(samples, count, out);
        return true;
    }
    if (!txVad)
        return false;
    outLength = 0;
    for (int start = 0; start < count; start += G711_FRAME_SAMPLES) {
        const int n = std::min(G711_FRAME_SAMPLES, count - start);
        const int type = vadMode ? ClassifyFrame(samples + start, n) : G711_FRAME_VOICE;
        if (type != G711_FRAME_VOICE) {
            if (type == G711_FRAME_SID) {
                // Noise level in -dBov as RFC 3389 gives it, then a zero reflection byte.
                int level = 127;
                for (uint32_t e = vad.noiseLevel; e > 0 && level > 0; e >>= 1)
                    level -= 3;
                out[0] = uint8_t(std::clamp(level, 0, 127));
                out[1] = 0;
                outLength = 2;
            } else {
                outLength = 0;
            }
            return true;
        }
        outLength += EncodeG711Block(samples + start, n, out + outLength);
    }
    return true;
}

bool RTPStack::CheckTxActivity(int16_t* samples, int count, uint8_t* out, int& outLength)
{
    outLength = 0;
    if (!RunTxVAD(samples, count, out, outLength))
        return true;
    markNext = false;
    if (outLength == 0 || outLength == 2) {
        if (txSilent == 0)
            TXSilenceDetection();
        txSilent = 1;
        if (cnAware && outLength == 2)
            SendComfortNoise(nullptr, 0);
        else
            AdvanceTimestamp(SamplesPerPacket(sampleRate));
        return false;
    }
    if (txSilent == 1) {
        TXSpeechDetection();
        markNext = true;
    }
    txSilent = 0;
    return true;
}

} // namespace vq
