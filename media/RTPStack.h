#pragma once
// The older framework's engine for one RTP media stream, base of every codec stack.
//
// Two ways of use:
//  - codec-engine mode: the owner sets the shared-timer flag, no communications and no packet
//    thread, activates the stack and calls OnEncode, OnDecode, ProtectPacket and
//    UnprotectPacket on its own thread; no timer, socket or thread exists;
//  - full stream: the stack's own UDP socket and packet thread fill a receive list ordered by
//    sequence number, the stack's tick on the shared 10 ms timer list plays packets out (one of
//    two disciplines), keeps the RFC 3550 source state and the call-quality figures, and
//    PushAudio encodes and sends PCM blocks (RFC 2198 redundancy, comfort noise, keep-alive,
//    SRTP on the way out).
//
// Locks, in the order they may be taken: codecLock (around every encode and decode), then the
// transport's receive lock (every receive-list operation, 100 ms time-out, and the receive SRTP
// context), then srtpTxMutex (the send SRTP context; a leaf). No hook of a subclass but the packet
// factory NewData is called while the receive lock is held. The ring's lock (one for all stacks
// of a mixing ring: every walk of the ring, every link and unlink) is held only to copy the
// others' frames and levels and to pin or move stacks; under it only leaves are taken (history,
// pin and ring-pointer locks), and no stack encodes or decodes. A stack that sends its input through the others
// (PushAudio) pins each of them under the ring's lock and encodes on them after releasing it;
// unlinking waits until no other stack holds a pin on the stack.
//
// A derived class's parts are gone before this class's destructor runs, while the timer, the
// packet thread, the digit queue's thread and the other stacks of a ring may still code on them:
// the destructor of every concrete stack calls StopThreadsAndRing first.
#include "framework/TransportStack.h"
#include "media/RTPRFC2833Data.h"
#include "media/legResampler.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class AECEngine;
class ContentEngine;
class DTMFEngine;
class DTMFQueue;
struct FrameHistory;
class ToneEngine;
class SRTPContext;
class RTPStack;
struct rtpRing;

using rtpJitterCallback = void (*)(int level);
using rtpFirstPacketCallback = void (*)(RTPStack* stack, int32_t user);

// Companding laws of the built-in G.711 coder.
enum : int32_t { G711_LAW_ALAW = 1, G711_LAW_MULAW = 2 };
// Frame kinds of the built-in G.711 coder with voice activity detection.
enum : int { G711_FRAME_UNTRANSMITTED = 0, G711_FRAME_SID = 1, G711_FRAME_VOICE = 3 };
constexpr int G711_FRAME_SAMPLES = 80;
// Telephone-event sender states; 3 is idle.
constexpr uint32_t DTMF_STATE_IDLE = 3;
// Largest payload OnEncode may write, plus room for the RFC 2198 headers and blocks.
constexpr int RTP_ENCODE_CAPACITY = 65536;
constexpr int RTP_RED_ROOM = 4 * (4 + 1023) + 1;
// Samples OnDecode may write.
constexpr int RTP_DECODE_CAPACITY = 32768;
// Most redundant blocks a received RFC 2198 payload may announce.
constexpr int RTP_RED_MAX_RECEIVED = 4;

// ITU-T G.711 expansion and compression of single samples.
int16_t ulawToLinear(uint8_t code);
int16_t alawToLinear(uint8_t code);
uint8_t linearToUlaw(int16_t sample);
uint8_t linearToAlaw(int16_t sample);

// The largest datagram taken as RTP: what a packet object of the stack holds.
constexpr int RTP_MAX_DATAGRAM = 20480;
// The validity checks of RFC 3550 A.1 on one datagram: version 2, 12 to RTP_MAX_DATAGRAM
// octets, its CSRC list and header extension inside it, and a padding count from 1 to what
// follows the header. Gives where the payload begins and its length without the padding.
// Under SRTP the padding count lies in the protected part: clearPadding false skips its check.
bool rtpPayloadSpan(const uint8_t* bytes, int length, int& offset, int& payloadLength, bool clearPadding = true);
// True when a datagram passes those checks.
bool rtpDatagramValid(const uint8_t* bytes, int length);
// RFC 1982 order on 16-bit sequence numbers: a lies after b.
bool rtpSeqAfter(uint16_t a, uint16_t b);
// Mixes n signals of count samples into out: the loudest (by level, ties keep their order)
// unshifted, every other one shifted right by shift; sums are limited to the 16-bit range.
void mixPcmBuffers(int n, const int16_t* const* buffers, const int32_t* levels, int16_t* out, int count, int shift);
// The telephone-event code of a DTMF character ('0'-'9', '*', '#', 'A'-'D'); any other
// character is its own code.
int dtmfEventCode(char c);
// The scorer of quality captures (P.862 of the degraded against the reference file at a rate);
// the media tools above register theirs. Without one a capture scores -5.
using rtpQualityScorer = float (*)(const std::string& reference, const std::string& degraded, int rate);
void setQualityScorer(rtpQualityScorer scorer);
rtpQualityScorer getQualityScorer();
// The speaker of "tts://" playback sources: speaks the text into a new WAV file and gives its path;
// false when it cannot (no speech voice). The media tools above register theirs.
using rtpSpeechSynthesizer = bool (*)(const std::string& text, std::string& path);
void setSpeechSynthesizer(rtpSpeechSynthesizer synthesizer);
rtpSpeechSynthesizer getSpeechSynthesizer();
// Samples of the fixed WAV header of voice recordings (16-bit mono, 8000 Hz).
constexpr int VOICE_WAV_HEADER = 44;
void writeVoiceWavHeader(uint8_t* header, uint32_t dataLength);

// RFC 3550 source state of a remote sender.
// A speexdsp preprocessor state used as a denoiser.
struct rtpDenoiser;

struct rtpSourceState {
    uint16_t maxSeq = 0;
    uint32_t cycles = 0;
    uint32_t baseSeq = 0;
    uint32_t badSeq = 0;
    uint32_t probation = 0;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
};

class RTPStack : public TransportStack {
public:
    // ptime in ms; payloadType is both the sent and the accepted type.
    RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int payloadType,
             double ptime, int debugLevel, int interfaceIndex);
    ~RTPStack() override;

    // ---- inherited slots
    void OnPeriodic() override;
    bool Activate() override;
    void Deactivate() override;
    void OnTimer() override;
    void InsertOutgoing() override;
    void OnReceive() override;
    void SendData(TransportData* packet, bool immediate) override;
    void UpdateQueueStats() override;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override;
    void CountSent(uint32_t bytes) override;
    void CountReceived(uint32_t bytes) override;
    void OnResume() override;
    bool OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                   bool* flush) override;
    bool IsSameAs(TransportStack* other) override;
    bool IsSameListAs(TransportStack* other) override;

    // ---- slots of the stack
    virtual int32_t GetBitRate() { return 0; }
    virtual const char* GetCodecName() { return "Speech"; }
    virtual bool ReceiveAndPlay();
    virtual void OnForceTermination();
    virtual void AdvanceTimestamp(uint32_t samples) { timestamp += samples; }
    virtual void OnIncomingDTMFTone(char digit, uint16_t duration, uint8_t volume);
    using TransportStack::ProcessPacket;
    // Decodes one received packet and plays it.
    virtual void ProcessPacket(RTPData* packet);
    // Mixes, encodes and sends one PCM block; the encoded length, -1 when not active.
    virtual int32_t MixEncoded(int16_t* samples, uint32_t count);
    virtual int32_t DecodeBuffer(const uint8_t* bytes, int32_t length, int16_t* out);
    virtual int32_t OnDecode(RTPData* packet, int16_t* out);
    virtual void OnPlay(int16_t* samples, int32_t count);
    virtual int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out);
    virtual void SendFrame(const uint8_t* payload, int32_t length);
    virtual bool Restart();
    virtual uint32_t GetClockRate() { return sampleRate; }
    virtual void TXSilenceDetection();
    virtual void TXSpeechDetection();
    virtual void RXSilenceDetection();
    virtual void RXSpeechDetection();
    virtual bool UsesMarkerForDTX() { return false; }
    virtual void OnDigitDetected(char digit);
    virtual bool PlayOut();
    virtual void OnCNGDetected() {}
    virtual bool AddRedundancy(uint8_t* payload, int32_t& length);
    virtual bool RemoveRedundancy(RTPData* packet);
    virtual RTPStack* GetLinkedStack() { return ringNext; }
    virtual void OnDTMFStarted(char, int32_t) {}
    // Both report the end of a playback (150) when its progress is reported, and stop reporting.
    virtual void StopPlayback();
    virtual void StopRecording();
    virtual void DoneCollecting(const char* digits);
    // The playback's progress on every played frame (bouncing between 0 and 100), 150 at its end.
    virtual void OnPlaybackProgress(int) {}

    // ---- DTMF and tone sending
    // Queues every character of the text for the digit queue (',' is a pause); true.
    bool SendDTMFString(const char* text);
    bool QueueDTMFDigit(char c);
    // Plays one digit with fixed timing (blocks its caller); true.
    bool PlayDTMFDigit(char c);
    void SendDTMF(char c, bool callHook);
    void StopDTMF();
    // One step of the digit sender; true when the tone was played locally.
    bool DTMFTick();
    virtual void SendDTMFEvent(char c, uint32_t duration, bool end);
    void SendDTMFEventPacket(char c, uint32_t duration, int volume, bool end);
    void SetDTMFTiming(uint32_t durationMs);
    // Waits until the sender is idle; false when the stack stopped first.
    bool WaitDTMFIdle();
    // Telephone events sent (with the configured type, 101 when none is set) or not.
    void SetRFC2833(bool on);
    void SetInBandWithEvents(bool on) { inBandWithEvents = on; }
    void SetEventTimestampAdvance(bool on) { eventTsAdvance = on; }
    void SetEventSameSequence(bool on) { eventSameSeq = on; }
    void SetFixedEndPackets(bool on) { fixedEndPackets = on; }
    void SetMonitorDTMF(bool on) { monitorDTMF = on; }
    void SetPulseDialing(bool on) { pulseDialing = on; }
    void SetDigitTime(uint32_t ms) { dtmfDigitTime = ms; }
    void SetCNGAsEvent(bool on) { cngAsEvent = on; }
    void SetDTMFHook(bool on, int32_t value)
    {
        dtmfHookOn = on;
        dtmfHookValue = value;
    }
    int32_t GetOnPackets() const { return onPackets; }
    int32_t GetEndPackets() const { return endPackets; }
    void PlayTone(double freq1, double freq2, double level, double onFraction, double period, int repeats);
    void StopTone();
    bool IsToneIdle() const;
    void ToneFrame();
    void StartCNG();
    void StopCNG();

    // ---- playback, digits, voice recording
    // The source is a media file (opened by the content engine), "file://" and a local path (played
    // in place), an address with "http://", downloaded into the private temporary folder first
    // and deleted when the playback ends for good, or "tts://" and a text, spoken into a file by
    // the registered speech synthesizer (the source stays as given without one) and deleted like
    // a download; false when it cannot be fetched or opened.
    bool StartPlayback(const char* source, RTPStack* partnerStack);
    const std::string& GetPlaybackPath() const { return playbackPath; }
    bool OpenPlayBackFile(const char* path);
    virtual void PlayFileFrame();
    void FinishPlayback();
    void StopPlaybackAll();
    bool WaitPlaybackDone(uint32_t ms);
    bool IsPlaybackIdle() const;
    int32_t GetPlaybackPosition() const { return playedMs; }
    void SetPlaybackRepeats(int32_t n) { playbackRepeats = n; }
    void SetPlaybackProgressReporting(bool on) { playbackProgressOn = on; }
    bool GetPlaybackProgressReporting() const { return playbackProgressOn; }
    void SetHoldMusic(bool on, const char* path)
    {
        holdMusicOn = on;
        holdMusicFile = path ? path : "";
    }
    void OnHold() override;
    void SetStopPlaybackDigits(const char* text);
    void SetStopRecordingDigits(const char* text);
    void ClearReceivedDigits() { receivedDigits.clear(); }
    void ClearAllReceivedDigits();
    void StartCollecting(const char* patterns, int32_t timeoutMs);
    void CollectTick();
    bool IsNotCollecting() const { return !collecting; }
    // Opens the file; false (logged, nothing started) when it cannot be created.
    bool StartVoiceRecording(const char* path, bool beep);
    void RecordFrame(const int16_t* samples, int count);
    void EndVoiceRecording(bool beep);
    bool IsNotRecording() const;
    void SetMaxRecordingTime(uint32_t ms) { recordMaxTime = ms; }
    void SetRecordingSilenceTimeout(uint32_t ms) { recordSilenceTimeout = ms; }
    // The WAV the last finished voice recording was left in (in the private temporary folder)
    // when it could not be copied over the recording's path; empty when the recording is whole.
    const std::string& GetLastVoiceWav() const { return lastVoiceWav; }

    // ---- quality capture: what is encoded and what is decoded, scored when it finishes
    bool StartQualityCapture();
    bool FinishQualityCapture();
    bool IsQualityCapture() const { return qualityCaptureOn; }
    double GetQualityScore() const { return qualityScore; }

    // ---- dumps of received audio: decoded PCM, payloads, still-encrypted payloads, each into a
    // file of its own made in the private temporary folder when switched on
    void SetSavePcmIncoming(bool on);
    void SetSaveRawIncoming(bool on);
    void SetSaveEncryptedIncoming(bool on);
    std::string GetPcmDumpPath() const { return pcmDumpPath; }
    std::string GetRawDumpPath() const { return rawDumpPath; }
    std::string GetEncryptedDumpPath() const { return encryptedDumpPath; }

    // ---- recording of both directions
    using conversionCallback = void (*)(void* user, void* context, bool ok);
    // Opens the three temporary record files ("fd" mix, "rx", "tx"; extension "aud"); the
    // destinations are converted to when the recording finishes. False when one cannot be made.
    bool StartAudioRecording(const char* destMix, const char* destTx, const char* destRx, int format, bool encrypt,
                             uint32_t flags, bool keepRaw, RTPStack* partnerStack);
    void RecordRx(const int16_t* samples, int count);
    void RecordTx(const int16_t* samples, int count);
    void RecordMix(int count);
    // Closes the files and, unless the raw files are kept, converts them on the worker thread.
    int FinishRecording();
    bool IsRecordingAudio() const;
    std::string GetMixRecordPath() const;
    std::string GetTxRecordPath() const;
    std::string GetRxRecordPath() const;
    void SetRecordUpsampling(bool on) { recordUpsample = on; }
    void SetDirectWav(bool on) { recordDirectWav = on; }
    void SetConversionCallback(conversionCallback callback, int param, void* user, void* context)
    {
        convCallback = callback;
        convParam = param;
        convUser = user;
        convContext = context;
    }
    // Waits for a running conversion.
    void WaitConversion();
    // The conversion of the three record files of a finished recording: run on the worker thread
    // (or synchronously by a video recording's join), which frees the job.
    struct recordingJob {
        std::string temp[3]; // the mixed, received and sent record files
        std::string dest[3];
        int format = 0;
        uint32_t flags = 0;
        bool upsample = true;
        bool directWav = true;
        bool encrypt = false;
        int param = 0;
        conversionCallback callback = nullptr;
        void* user = nullptr;
        void* context = nullptr;
        BasicObject* log = nullptr;
    };
    static void ConvertRecordings(recordingJob* job);

    // ---- receive mixing
    // The next unread frame of this stack for reader (receive-side readers use their own
    // cursors); false when there is none. The frame is copied under the history's lock.
    bool GetFrameFor(RTPStack* reader, bool receiveSide, std::vector<int16_t>& frame);
    bool GetNextFrame(std::vector<int16_t>& frame);
    int32_t GetRxPower() const;
    int32_t GetTxPower() const;
    bool IsSilent(int16_t* samples, int count, bool removeMean) const;
    // Hands a decoded block to every stack of the forward list, each encoding a copy of it.
    void ForwardDecoded(const int16_t* samples, int count);
    // Frame repetition: a sent block that repeats a recent one goes out as the 2-byte index of
    // that one under payloadType, and received index packets are rebuilt from the history of
    // decoded blocks. Setting it empties both histories (one packet of samples per frame).
    void SetFrameRepetition(bool on, float threshold, int payloadType);
    bool GetFrameRepetition() const { return repOn; }
    int GetFrameRepetitionPayloadType() const { return repPayloadType; }
    // In-band DTMF and calling-tone detection on played blocks (8000 Hz stacks).
    void SetToneDetection(bool on) { toneDetection = on; }
    void SetRxSilenceFrames(uint32_t n) { rxSilenceFrames = n; }
    void SetRxSpeechFrames(uint32_t n) { rxSpeechFrames = n; }

    // ---- codec-engine and send operations
    // Entry of an application's PCM block (sourceRate 0: already at the stack's rate).
    void PushAudio(int16_t* samples, int count, int sourceRate);
    // For codec overrides: false when the block is silence and must not be encoded.
    bool CheckTxActivity(int16_t* samples, int count, uint8_t* out, int& outLength);
    bool RunTxVAD(int16_t* samples, int count, uint8_t* out, int& outLength);
    // The built-in G.711 encode step: 80-sample frames into 80 octets each (a last partial
    // frame is padded with silence), in the law of the stack.
    int EncodeG711Block(const int16_t* samples, int count, uint8_t* out);
    // The built-in G.711 decode step of one frame; false when the frame is refused.
    bool DecodeG711Frame(const uint8_t* in, int length, int16_t* out);
    void CatchUpTimestamp();
    int PadPayload(uint8_t* buffer, int length);
    void SendComfortNoise(const uint8_t* payload, int length);
    void IdleTick();
    void SendNoiseFrame();
    // The protected length, or 0 when the packet must not be sent. packet needs room for the tag.
    int ProtectPacket(uint8_t* packet, int length);
    // The length without the tag, 0 when the packet fails authentication; unchanged without SRTP.
    int UnprotectPacket(uint8_t* packet, int length);
    bool InitiateSrtp(int cipher, int tagLength, const uint8_t* key, const uint8_t* salt, bool authentication,
                      bool encryption);
    bool NegotiateSrtp(const char* cryptoText, bool direction, const uint8_t* key, const uint8_t* salt);
    bool InitiateSrtpForMedia(const char* media, int cipher, int tagLength, const uint8_t* key,
                              const uint8_t* salt, bool authentication, bool encryption);
    bool NegotiateSrtpForMedia(const char* media, const char* cryptoText, bool direction, const uint8_t* key,
                               const uint8_t* salt);
    // The same steps on contexts that are not the stack's (one call leg's of an rtp layer):
    // keying a send context, negotiating a receive context (and the suite of the send context
    // beside it), protecting and checking one packet. The caller guards the contexts.
    static bool InitiateSrtpContext(SRTPContext& tx, int cipher, int tagLength, const uint8_t* key,
                                    const uint8_t* salt, bool authentication, bool encryption);
    static bool NegotiateSrtpContexts(SRTPContext& rx, SRTPContext* tx, const char* cryptoText, bool direction,
                                      const uint8_t* key, const uint8_t* salt);
    static int ProtectWith(SRTPContext& tx, uint8_t* packet, int length);
    static int UnprotectWith(SRTPContext& rx, uint8_t* packet, int length);

    // ---- receive list and playout
    // The queued packet with that number, else the first one (also for -1); null when empty or
    // the lock is not had in 100 ms. The packet stays owned by the list.
    RTPRFC2833Data* FindPacket(int seq);
    void RemovePacket(int seq, bool deleteIt);
    void DispatchPacket(RTPRFC2833Data* packet);
    bool SyncCheck(RTPData* packet);
    bool StorePacket(const uint8_t* bytes, int length);
    // A copy of the oldest stored packet (by plain sequence value) once 4 slots are used.
    bool TakeOldestPacket(std::vector<uint8_t>& packet);
    void TrackTimestamp(uint32_t ts);
    int32_t GetTimestampProgress() const { return tsProgress; }
    int32_t GetTimestampRate();
    bool AcceptsPayloadType(RTPData* packet, bool askOthers);
    RTPStack* FindStackForPayload(RTPData* packet);
    // Sequence numbers of the queued packets in list order (for inspection).
    std::vector<uint16_t> QueuedSequences();

    // ---- receiver statistics and quality
    void InitSequence(uint16_t seq);
    bool UpdateSequence(uint16_t seq);
    uint32_t GetExtendedMaxSeq();
    int32_t GetCumulativeLost();
    double GetLossPercent();
    double GetWorstLossPercent();
    uint32_t GetFractionLost();
    // RFC 3550 A.3 for one report interval: fraction lost (8 bits) since the previous call and
    // the cumulative number lost (24 bits, clamped); moves the interval marks.
    void GetReportLoss(uint8_t& fraction, int32_t& cumulative);
    void CalculateQoS();
    void CalculateQoSPeriodically();
    rtpSourceState GetSourceState();

    // ---- the ring
    RTPStack* FindStackByMedia(RTPStack* stack, const char* media);
    RTPStack* FindVideoStack(RTPStack* stack) { return FindStackByMedia(stack, "video"); }
    void LinkStack(RTPStack* other);
    void UnlinkStack();
    RTPStack* FindMixer();

    // ---- plain accessors
    void SetCodecOptions(const char* path) { encodedDataPath = path ? path : ""; }
    void SetSaveEncoded(bool on) { saveEncoded = on; }
    bool GetSaveEncoded() const { return saveEncoded; }
    const std::string& GetEncodedDataPath() const { return encodedDataPath; }
    double GetPacketTime() const { return ptime; }
    void SetPacketTime(double ms) { ptime = ms; }
    uint32_t GetPayloadType() const { return payloadType; }
    void SetPayloadType(uint32_t pt) { payloadType = pt; }
    uint32_t GetSecondPayloadType() const { return secondPayloadType; }
    void SetSecondPayloadType(uint32_t pt) { secondPayloadType = pt; }
    void SetTelephoneEventPayloadType(uint32_t pt) { teTxType = teRxType = pt; }
    void SetRxTelephoneEventPayloadType(uint32_t pt) { teRxType = pt; }
    uint32_t GetTelephoneEventPayloadType() const { return teTxType; }
    uint32_t GetRxTelephoneEventPayloadType() const { return teRxType; }
    void SetComfortNoisePayloadType(uint32_t pt) { cnTxType = cnRxType = pt; }
    void SetRxComfortNoisePayloadType(uint32_t pt) { cnRxType = pt; }
    uint32_t GetComfortNoisePayloadType() const { return cnTxType; }
    uint32_t GetRxComfortNoisePayloadType() const { return cnRxType; }
    void SetSampleRate(uint32_t rate) { sampleRate = rate; }
    uint32_t GetSampleRate() const { return sampleRate; }
    uint32_t GetSSRC() const { return ssrc; }
    void SetSSRC(uint32_t value) { ssrc = value; }
    uint32_t GetRemoteSSRC() const { return remoteSsrc.load(); }
    bool GetSSRCChanged() const { return ssrcChanged.load(); }
    uint16_t GetSequenceNumber() const { return sequence; }
    void SetSequenceNumber(uint16_t value) { sequence = value; }
    uint32_t GetTimestamp() const { return timestamp; }
    void SetTimestamp(uint32_t value) { timestamp = value; }
    int32_t GetQueuedCount() const { return queuedCount.load(); }
    void SetBufferCapacity(int32_t packets) { bufferCapacity = packets; }
    bool SetJitterTime(uint32_t ms);
    void SetDefaultJitter(bool on);
    uint32_t GetJitterTime() const { return jitterTime; }
    int32_t GetJitterDepth() const { return jitterDepth; }
    void SetPlayoutMode(bool buffered) { playoutMode = buffered; }
    bool IsPlaying() const { return bufferPlaying; }
    void SetPlayOnMissing(bool on) { playOnMissing = on; }
    void SetMissCount(int32_t n) { missCount = n; }
    int32_t GetMissCount() const { return missCount; }
    void SetResync(bool on) { resync.store(on); }
    bool GetResync() const { return resync.load(); }
    void SetExpectedSequence(uint16_t seq) { expectedSeq = seq; }
    void NextExpectedSequence() { ++expectedSeq; }
    uint16_t GetExpectedSequence() const { return expectedSeq; }
    uint32_t GetLostCount() const { return lostCount; }
    void SetLostCount(uint32_t n) { lostCount = n; }
    uint32_t GetExpectedCount() const { return expectedCount ? expectedCount : 1; }
    void SetExpectedCount(uint32_t n) { expectedCount = n; }
    void SetInactivityTimeout(int64_t seconds) { inactivityTimeout = seconds; }
    void SetJitterCallback(rtpJitterCallback callback) { jitterCallback.store(callback); }
    void SetFirstPacketCallback(rtpFirstPacketCallback callback, int32_t user);
    void SetMixer(bool on) { mixer = on; }
    bool IsMixer() const { return mixer; }
    void SetNoMixing(bool on) { noMixing = on; }
    void SetMixShift(bool on) { mixShift = on ? 1 : 0; }
    int32_t GetRingIndex() const { return ringIndex; }
    void SetRingIndex(int32_t value) { ringIndex = value; }
    void SetPowerTracking(bool on) { powerTracking = on; }
    void SetTxVAD(bool on) { txVad = on; }
    // Echo cancelling and noise reduction take effect at the next activation.
    void SetEchoCancellation(bool on) { aecOn = on; }
    void SetEchoTail(uint32_t samples) { echoTail = samples; }
    void SetG168Echo(bool on) { useG168 = on; }
    void SetRxNoiseReduction(bool on) { rxNoiseReduction = on; }
    void SetTxNoiseReduction(bool on) { txNoiseReduction = on; }
    AECEngine* GetEchoCanceller() const { return aecEngine.get(); }
    // Denoises one packet of samples in place with the direction's state (when it exists).
    void ApplyNoiseReduction(int16_t* samples, int count, bool transmit);
    void SetTxNoiseFilter(bool on) { txNoiseFilter = on; }
    void SetComfortNoiseAware(bool on) { cnAware = on; }
    void SetComfortNoiseWithMainType(bool on) { cnWithMainType = on; }
    void SetEchoMode(bool on) { echoMode = on; }
    void SetIdleNoise(bool on) { idleNoise = on; }
    void SetNoiseInsteadOfInput(bool on) { noiseInsteadOfInput = on; }
    bool GetNoiseInsteadOfInput() const { return noiseInsteadOfInput; }
    void SetSilenceThreshold(uint16_t value) { silenceThreshold = value; }
    bool IsTxSilent() const { return txSilent != 0; }
    // For codecs that detect silence themselves.
    void SetTxSilent(bool silent) { txSilent = silent ? 1 : 0; }
    bool IsRxSilent() const { return rxSilent != 0; }
    void SetCNGReporting(bool on) { cngReporting = on; }
    DTMFEngine* GetEventGenerator() { return eventGenerator.get(); }
    void SetRegenerateEvents(bool on) { regenerateEvents = on; }
    bool GetRegenerateEvents() const { return regenerateEvents; }
    uint32_t GetDTMFState() const { return dtmfState.load(); }
    void SetRedundancy(bool on, int32_t pt, uint32_t level);
    bool IsRedundancyOn() const { return redOn; }
    int32_t GetRedundancyPayloadType() const { return redPayloadType; }
    uint32_t GetRedundancyLevel() const { return redLevel; }
    void SetPlayEnabled(bool on) { playEnabled = on; }
    void SetSkipFrames(int32_t n) { skipFrames = n; }
    int32_t GetSkipFrames() const { return skipFrames; }
    void SetLocalSourceActive(bool on) { localSourceActive = on; }
    void SetMonitorLocalSource(bool on) { monitorLocalSource = on; }
    void SetSendSuppressed(bool on) { sendSuppressed = on; }
    void SetSendOnHold(bool on) { sendOnHold = on; }
    bool GetSendOnHold() const { return sendOnHold; }
    void SetQoSEnabled(bool on) { qosOn = on; }
    bool IsQoSEnabled() const { return qosOn; }
    void SetQoSAveraging(bool on)
    {
        qosAveraging = on;
        qosSamples = 0;
    }
    void SetSimpleQoS(bool on) { simpleQoS = on; }
    uint8_t GetRawR() const { return rawR; }
    uint8_t GetAdjustedR() const { return adjustedR; }
    double GetMOS() const { return mos; }
    bool GetTalkSpurtStart() const { return talkSpurtStart; }
    void SetTalkSpurtStart(bool on) { talkSpurtStart = on; }
    void SetTimerWorkDisabled(bool on) { timerWorkOff = on; }
    // The partner of playback and recording; a stack that is freed is cleared from every stack
    // that names it.
    void SetPartnerStack(RTPStack* stack);
    RTPStack* GetPartnerStack() const;
    SRTPContext* GetTxSrtpContext() const { return srtpTx.get(); }
    SRTPContext* GetRxSrtpContext() const { return srtpRx.get(); }
    ContentEngine* GetContentEngine() const { return content.get(); }
    bool IsMarkNext() const { return markNext; }
    void SetMarkNext(bool on) { markNext = on; }
    const std::string& GetReceivedDigits() const { return receivedDigits; }
    // The last call-quality line written at deactivation (empty before).
    std::string GetQualityLine() const;
    // Samples per packet at a rate: the whole-millisecond packet time x rate / 1000.
    uint32_t SamplesPerPacket(uint32_t rate) const;
    int WholePtime() const;

protected:
    // Ends every use of the stack from other threads: the digit queue's thread, the timer and the
    // packet thread are stopped, the stack leaves its ring and waits until no other stack of it
    // encodes on it. Called first by the destructor of each concrete stack, before its coder's
    // state goes; later calls find nothing left to end.
    void StopThreadsAndRing();

    // The built-in G.711 coder: created at activation while g711Flag is set; its law and VAD.
    bool g711Flag = false;
    bool g711Active = false;
    int32_t vadLaw = G711_LAW_MULAW;
    int32_t vadMode = 1;
    bool txVad = false;

    // Switches the G.711 subclasses use.
    std::atomic<bool> encoding{false};

private:
    struct queued {
        RTPRFC2833Data* packet;
    };
    struct vadState {
        int hangover = 0;
        bool silent = true;
        uint32_t noiseLevel = 0;
    };

    void PlayFrame(int16_t* samples, int count);
    void DisposeDecoded(int16_t* samples, int count);
    void ReceiveSilenceStep(int16_t* samples, int count);
    void MediaTick();
    bool TakeFrame(int32_t& cursor, std::vector<int16_t>& frame);
    DTMFQueue* EnsureDTMFQueue();
    void HandleTelephoneEvent(RTPRFC2833Data* packet, bool regenerateWithDigits);
    int ClassifyFrame(const int16_t* samples, int count);
    bool PlayOutSequential();
    bool PlayOutBuffered();
    bool Stopping();
    void DropReceiveList();
    void FindStacksByTag(const char* media, std::vector<RTPStack*>& out);
    // The lock of the ring the stack belongs to at the moment it is had (rings joined by a link
    // share the lock of one of them; an unlinked stack gets a ring of its own).
    struct ringHold {
        std::shared_ptr<rtpRing> ring;
        std::unique_lock<std::mutex> held;
    };
    ringHold HoldRing();
    std::shared_ptr<rtpRing> CurrentRing() const;
    void SetRing(std::shared_ptr<rtpRing> next);
    // Under the ring's lock: the other stacks of the ring, in ring order.
    void OtherRingStacks(std::vector<RTPStack*>& out);
    void Pin();
    void Unpin();
    // Opens the path on the partner, or closes the partner's file (nothing without a partner).
    void PartnerOpen(const std::string& path);
    void PartnerFinish();
    void ForgetPartners();
    void FinishVoiceWav(bool beep);
    RTPStack* RingPredecessor();
    RTPRFC2833Data* FirstPacketLocked();
    bool BuildAndSend(const uint8_t* payload, int length, uint32_t pt, int marker);

    // echo cancelling and noise reduction (one denoiser per direction)
    bool aecOn = false;
    uint32_t echoTail = 128;
    bool useG168 = false;
    std::unique_ptr<AECEngine> aecEngine;
    bool rxNoiseReduction = false;
    bool txNoiseReduction = false;
    rtpDenoiser* rxDenoiser = nullptr;
    rtpDenoiser* txDenoiser = nullptr;
    void FreeDenoisers();

    // frame repetition; the histories under codecLock
    bool repOn = false;
    int repPayloadType = 120;
    std::unique_ptr<FrameHistory> repTx;
    std::unique_ptr<FrameHistory> repRx;
    bool sendingIndex = false;
    bool IsIndexPacket(RTPData* packet) const;

    // codec options
    std::string encodedDataPath;
    bool saveEncoded = false;

    // RFC 2198
    std::vector<uint8_t> redTxBlocks[5];
    int32_t redTxLengths[5] = {0, 0, 0, 0, 0};
    uint32_t redTxCount = 0;
    std::vector<uint8_t> redRxBlocks[5];
    int32_t redRxLengths[5] = {0, 0, 0, 0, 0};
    bool redOn = false;
    int32_t redPayloadType = 0;
    uint32_t redLevel = 3;

    // srtpTx is set up and used under srtpTxMutex (a leaf); srtpRx under the receive lock.
    std::mutex srtpTxMutex;
    std::unique_ptr<SRTPContext> srtpTx;
    std::unique_ptr<SRTPContext> srtpRx;

    bool cnWithMainType = false;
    bool noMixing = false;
    int32_t ringIndex = 0;
    int32_t linkCounter = 0;
    bool cnAware = false;
    bool echoMode = false;
    uint32_t keepAliveMark = 0;
    int64_t lastSendTime = 0;
    int32_t skipFrames = 0;
    bool mixer = false;
    bool noiseInsteadOfInput = false;
    bool paddingBit = false;
    // ringNext is changed under the ring's lock only; ring under ringPtrMutex (a leaf).
    std::atomic<RTPStack*> ringNext;
    mutable std::mutex ringPtrMutex;
    std::shared_ptr<rtpRing> ring;
    // Other stacks encoding on this one outside the ring's lock.
    std::mutex pinMutex;
    std::condition_variable pinsGone;
    int32_t pins = 0;
    bool playoutMode = false;
    uint32_t jitterTime = 125;
    bool defaultJitter = false;
    std::unique_ptr<Lock> codecLock;
    int32_t mixShift = 0;
    bool playOnMissing = true;
    uint32_t sampleRate = 8000;
    bool simpleQoS = false;
    bool cngReporting = false;
    bool localSourceActive = false;
    bool monitorLocalSource = true;
    bool sendSuppressed = false;
    bool sendOnHold = false;
    bool playEnabled = true;
    std::vector<int16_t> lastDecoded;
    bool idleNoise = false;
    bool powerTracking = false;
    int32_t txPowerHistory[5] = {0, 0, 0, 0, 0};
    int32_t rxPowerHistory[5] = {0, 0, 0, 0, 0};
    int32_t tsProgress = 0;
    uint32_t lastPlayedTs = 0;
    std::unique_ptr<ContentEngine> content;
    uint32_t lastEventTs = 0xFFFFFFFF;
    std::string receivedDigits;
    bool txNoiseFilter = false;
    bool txNoiseFilterLogged = false;
    uint16_t silenceThreshold = 150;
    int32_t txSilent = 1;
    int32_t rxSilent = 1;
    bool markNext = false;
    bool timerWorkOff = false;
    int32_t jitterDepth = 6;
    RTPStack* partner = nullptr;
    int32_t missCount = 0;
    std::atomic<bool> resync{true};
    std::atomic<int64_t> lastPacketTime{0};
    int64_t inactivityTimeout = 0;
    bool regenerateEvents = true;
    std::atomic<uint32_t> dtmfState{DTMF_STATE_IDLE};
    // DTMF sending (the sender state is shared by the digit queue's thread and the tick)
    std::unique_ptr<DTMFQueue> dtmfQueue;
    std::mutex dtmfQueueMutex;
    uint32_t dtmfDigitTime = 150;
    bool pulseDialing = false;
    std::atomic<char> dtmfChar{0};
    std::atomic<int32_t> dtmfPacketIndex{0};
    int32_t onPackets = 3;
    std::atomic<int32_t> onPacketsLeft{0};
    int32_t endPackets = 3;
    std::atomic<int32_t> endPacketsLeft{0};
    int32_t dtmfGuardTicks = 0;
    bool fixedEndPackets = false;
    bool eventTsAdvance = false;
    bool eventSameSeq = false;
    bool inBandWithEvents = false;
    bool monitorDTMF = true;
    bool dtmfHookOn = false;
    int32_t dtmfHookValue = 0;
    bool cngAsEvent = false;
    std::unique_ptr<DTMFEngine> digitGenerator;
    std::unique_ptr<DTMFEngine> toneGenerator;
    std::vector<int16_t> toneBuffer;
    // playback
    std::string playbackPath;
    int32_t playedMs = 0;
    int32_t playbackRepeats = 1;
    bool playbackProgressOn = false;
    void EndPlaybackProgress();
    int32_t repeatsLeft = 0;
    bool downloadedFile = false;
    // Held while a file is opened for a playback or a repeat, so that no one sees it idle between.
    mutable std::recursive_mutex playbackMutex;
    std::string downloadPath;
    void RemoveDownload();
    bool holdMusicOn = false;
    std::string holdMusicFile;
    std::vector<uint8_t> playbackBytes;
    std::vector<int16_t> playbackBlock;
    // digits, collection and voice recording
    std::string stopPlayDigits;
    std::string stopRecordDigits;
    bool collecting = false;
    std::string collectPattern;
    int32_t collectTimeLeft = 0;
    // The voice recording: its file, path and clocks under voiceMutex (the timer and the digit
    // queue write it, callers end it).
    mutable std::mutex voiceMutex;
    std::string recordingPath;
    FILE* recordingFile = nullptr;
    uint32_t lastSpeechClock = 0;
    uint32_t recordStartClock = 0;
    uint32_t recordSilenceTimeout = 5000;
    uint32_t recordMaxTime = 120000;
    std::string lastVoiceWav;
    std::atomic<bool> qualityCaptureOn{false};
    std::mutex qualityFileMutex;
    FILE* qualityInFile = nullptr;
    FILE* qualityOutFile = nullptr;
    std::string qualityInPath, qualityOutPath;
    double qualityScore = 0;
    void WriteQuality(bool input, const int16_t* samples, int count);
    bool savePcmIn = false, saveRawIn = false, saveEncryptedIn = false;
    std::string pcmDumpPath, rawDumpPath, encryptedDumpPath;
    // recording of both directions; the files and half buffers under recordLock
    mutable std::mutex recordLock;
    FILE* recordFileMix = nullptr;
    FILE* recordFileTx = nullptr;
    FILE* recordFileRx = nullptr;
    std::string recordTempMix, recordTempTx, recordTempRx;
    std::string recordDestMix, recordDestTx, recordDestRx;
    int recordFormat = 0;
    bool recordEncrypt = false;
    uint32_t recordFlags = 0;
    bool recordUpsample = true;
    bool recordDirectWav = true;
    bool recordKeepRaw = false;
    std::vector<int16_t> rxHalfBuffer, txHalfBuffer;
    int64_t nextRxRecordTime = 0;
    int64_t nextTxRecordTime = 0;
    int convParam = 0;
    conversionCallback convCallback = nullptr;
    void* convUser = nullptr;
    void* convContext = nullptr;
    std::thread worker;
    // receive silence detection and the frame history other stacks of the ring read
    bool toneDetection = true;
    std::unique_ptr<ToneEngine> toneDetector;
    uint32_t rxSilenceFrames = 5;
    uint32_t rxSpeechFrames = 5;
    uint32_t rxSilenceRun = 0;
    mutable std::mutex historyMutex;
    std::vector<int16_t> frameHistory[16];
    int32_t frameCount = 0;
    int32_t frameCursors[512] = {};
    int32_t externalCursor = 0;
    bool bufferPlaying = false;
    double ptime;
    std::atomic<int32_t> queuedCount{0};
    int32_t bufferCapacity = 15;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t payloadType;
    uint32_t secondPayloadType;
    uint32_t teTxType = 0;
    uint32_t teRxType = 0;
    uint32_t cnTxType = 13;
    uint32_t cnRxType = 13;
    uint32_t ssrc = 0;
    std::unique_ptr<DTMFEngine> eventGenerator;
    std::atomic<rtpJitterCallback> jitterCallback{nullptr};
    rtpFirstPacketCallback firstPacketCallback = nullptr;
    int32_t firstPacketUser = 0;
    int32_t firstPacketCount = 0;
    std::atomic<uint32_t> remoteSsrc{0};
    std::atomic<bool> ssrcChanged{false};
    uint32_t lostCount = 0;
    uint32_t expectedCount = 0;
    double lossRatio = 0;
    uint32_t lostMark = 0;
    uint32_t expectedMark = 0;
    bool qosOn = false;
    uint32_t lastQoSClock = 0;
    uint8_t rawR = 0;
    uint8_t adjustedR = 0;
    double mos = 0;
    bool qosAveraging = false;
    uint32_t qosSamples = 0;
    uint32_t qosPassCount = 0;
    uint16_t expectedSeq = 0;
    bool talkSpurtStart = false;
    RTPStack* syncReference = nullptr;
    int64_t syncInterval = 0;
    int64_t syncDeadline = 0;
    uint32_t syncCount = 0;
    uint32_t syncOwnSum = 0;
    uint32_t syncRefSum = 0;
    bool syncStarted = false;
    bool syncAveraged = false;

    // The source state: written by the packet thread, read by others under its own lock.
    mutable std::mutex sourceMutex;
    rtpSourceState seqState;

    // The receive list, ordered by sequence number (serial order), under the receive lock.
    std::vector<RTPRFC2833Data*> receiveList;
    // Reorder slots of ReceiveAndPlay.
    std::vector<uint8_t> reorderSlots[12];
    int32_t reorderLengths[12] = {};

    // Capacity buffers, allocated at their first use.
    std::vector<uint8_t> encodeBuffer;
    std::vector<int16_t> decodeBuffer;
    std::vector<int16_t> linkCopy;
    std::vector<int16_t> generatorBuffer;
    // The ring's stacks at other sampling rates: their frames converted into this stack's rate
    // on the transmit and on the receive side, and this stack's input into theirs, each by a
    // conversion kept per other stack (the key is only compared), under ringRateMutex.
    std::mutex ringRateMutex;
    std::map<const RTPStack*, legResampler> ringTxRates, ringRxRates, ringPushRates;
    // A frame of the other stack at rate `from` as samples at rate `to`, in place.
    void ConvertRingFrame(std::map<const RTPStack*, legResampler>& rates, const RTPStack* other, uint32_t from,
                          uint32_t to, std::vector<int16_t>& frame);
    vadState vad;

    mutable std::mutex qualityMutex;
    std::string qualityLine;
};

} // namespace vq
