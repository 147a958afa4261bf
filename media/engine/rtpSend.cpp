// RTPStack send side: PushAudio, encoding, RTP packets out, RFC 2198 redundancy, comfort noise,
// keep-alive, padding and SRTP protection.
#include "media/RTPStack.h"

#include "framework/Lock.h"
#include "framework/util/mediaSamples.h"
#include "framework/util/processSettings.h"
#include "media/AECEngine.h"
#include "media/ContentEngine.h"
#include "media/FrameHistory.h"
#include "media/SRTPContext.h"
#include "media/engine/rtpStackClock.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace vq {

namespace {

// SendComfortNoise pairs this table with a hard-coded length of 5, so both must change together.
const uint8_t defaultComfortNoise[5] = {0x72, 0x6C, 0x72, 0x77, 0x68};

uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    // The cast comes before the shift because a promoted int would overflow when a first octet of
    // 0x80 or more moves up 24 bits.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Mean square of the block in thousandths. Dividing before summing drops quiet samples: 31 squared
// is 961 and adds 0, while 1000 adds 1000. The mean stays within int32_t, as a full-scale sample
// adds about 1073741.
int32_t blockPower(const int16_t* samples, uint32_t count)
{
    if (count == 0)
        return 0;
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += int64_t(samples[i]) * samples[i] / 1000;
    return int32_t(sum / int64_t(count));
}

} // namespace

// Entry for captured audio. It brings the block to this stack's rate, sends it through MixEncoded,
// then gives the same input to the other stacks of the ring. With no rate conversion the caller's
// buffer itself is worked on, so its content may be changed on return.
void RTPStack::PushAudio(int16_t* samples, int count, int sourceRate)
{
    if (!samples || count <= 0)
        return;
    // A playing file, a local tone, the echo, idle noise and a digit being sent own the send path.
    if (echoMode || idleNoise || dtmfState != DTMF_STATE_IDLE || !IsToneIdle() || (content && content->IsOpen()))
        return;
    int16_t* block = samples;
    std::vector<int16_t> converted;
    if (sourceRate == 8000 && sampleRate == 16000) {
        converted.resize(size_t(count) * 2);
        count = upsampleBy2(samples, converted.data(), count);
        block = converted.data();
    } else if (sourceRate == 16000 && sampleRate == 8000) {
        converted.resize(size_t(count));
        count = downsampleBy2(samples, converted.data(), count);
        block = converted.data();
    }
    if (count <= 0)
        return;
    if (noiseInsteadOfInput)
        generateNoise(block, count, 1);
    const bool linked = ringNext.load() != this;
    // The copy is taken before MixEncoded, which cancels echo, mixes and reduces noise in place;
    // the other stacks must get the input without this stack's changes. It does include the noise
    // that replaced the input.
    if (linked)
        linkCopy.assign(block, block + count);
    // An exception from the encoder stops here, so the linked stacks still get their block.
    try {
        MixEncoded(block, uint32_t(count));
    } catch (...) {
        Log(this, "OnEncode crash");
    }
    if (!linked)
        return;
    // The others are pinned under the ring's lock and encoded on outside it: their encode takes
    // the ring's lock itself, and none of them can be unlinked and freed before its pin goes.
    std::vector<RTPStack*> others;
    {
        ringHold hold = HoldRing();
        OtherRingStacks(others);
        for (RTPStack* s : others)
            s->Pin();
    }
    for (RTPStack* s : others) {
        // A stack at another rate gets the input at its own rate.
        std::vector<int16_t> converted;
        // At equal rates the block serves as scratch and is refilled from linkCopy for this stack,
        // because the encode before it wrote its own mix there.
        int16_t* input = block;
        uint32_t length = uint32_t(count);
        if (s->GetSampleRate() != sampleRate) {
            converted = linkCopy;
            ConvertRingFrame(ringPushRates, s, sampleRate, s->GetSampleRate(), converted);
            input = converted.data();
            length = uint32_t(converted.size());
        } else
            std::copy(linkCopy.begin(), linkCopy.end(), block);
        try {
            if (length > 0)
                s->MixEncoded(input, length);
        } catch (...) {
            Log(s, "OnEncode crash");
        }
        // The unpin comes after the catch, so a failed encode cannot leave the stack pinned. The
        // stack may go away from here on, so it must not be used after this.
        s->Unpin();
    }
}

// Replaces the frame with its version at the target rate; equal rates and empty frames are left as
// they are. The converter is kept per stack in the given map. Pushed input and received frames use
// separate maps, so the two streams of one stack do not share a converter.
void RTPStack::ConvertRingFrame(std::map<const RTPStack*, legResampler>& rates, const RTPStack* other, uint32_t from,
                                uint32_t to, std::vector<int16_t>& frame)
{
    if (from == to || frame.empty())
        return;
    std::vector<int16_t> out;
    {
        std::lock_guard<std::mutex> g(ringRateMutex);
        // A ring holds at most 256 stacks: more kept conversions are of stacks gone.
        if (rates.size() > 256 && !rates.count(other))
            rates.clear();
        rates[other].convert(int32_t(from), int32_t(to), frame.data(), frame.size(), out);
    }
    frame = std::move(out);
}

// Sends one block: recording and power first, then a repeat check, then ring mixing, echo
// cancelling, encoding and redundancy. Returns -1 when inactive, the index size for a repeated
// block, or else the payload length with redundancy included, even if sending is suppressed.
int32_t RTPStack::MixEncoded(int16_t* samples, uint32_t count)
{
    if (!IsActive())
        return -1;
    // Recording is limited to once per half packet time: at 20 ms, a block recorded at 1000 blocks
    // further recording until after 1010.
    if (const int64_t now = rtpNowMs(); now > nextTxRecordTime) {
        RecordTx(samples, int(count));
        RecordMix(int(count));
        nextTxRecordTime = now + WholePtime() / 2;
    }
    if (powerTracking || (!noMixing && ringNext.load() != this)) {
        const int32_t power = blockPower(samples, count);
        std::lock_guard<std::mutex> g(historyMutex);
        // Newest power goes first and the fifth drops out. The copy runs backward because source
        // and target overlap.
        std::copy_backward(txPowerHistory, txPowerHistory + 4, txPowerHistory + 5);
        txPowerHistory[0] = power;
    }
    if (localSourceActive && monitorLocalSource)
        OnPlay(samples, int32_t(count));
    if (repOn) {
        // A block that repeats a recent one goes out as that one's index.
        LockHold hold(*codecLock);
        if (repTx && repTx->frameSize > 0) {
            if (encodeBuffer.empty())
                encodeBuffer.resize(RTP_ENCODE_CAPACITY + RTP_RED_ROOM);
            // At least one sample is reserved because a match returns its index in output[0].
            std::vector<int16_t> output(std::max<size_t>(count, 1));
            if (frameHistoryMatch(*repTx, samples, int(count), output.data()) == 1) {
                frameHistoryWriteIndex(uint16_t(output[0]), encodeBuffer.data());
                // SendFrame picks repPayloadType while this is set. It is cleared at once so that
                // the next encoded frame gets its usual payload type.
                sendingIndex = true;
                SendFrame(encodeBuffer.data(), frameHistoryIndexBytes);
                sendingIndex = false;
                return frameHistoryIndexBytes;
            }
        }
    }
    // Transmit mixing: the block goes out with what every other stack of the ring received and
    // this one has not sent yet. The frames are copied under the ring's lock, which is never
    // taken under a codec lock.
    std::vector<std::vector<int16_t>> frames;
    std::vector<int32_t> levels;
    if (!noMixing && ringNext.load() != this && !(content && content->IsOpen())) {
        // The levels run parallel to the buffers given to the mixer: this stack first, then the
        // frames in ring order. A stack without a frame must therefore add neither a frame nor a
        // level.
        levels.push_back(GetTxPower());
        ringHold ring = HoldRing();
        for (RTPStack* s = ringNext.load(); s && s != this; s = s->ringNext.load()) {
            std::vector<int16_t> frame;
            if (!s->GetFrameFor(this, false, frame))
                continue;
            // A stack at another rate: its frame at this stack's rate.
            ConvertRingFrame(ringTxRates, s, s->GetSampleRate(), sampleRate, frame);
            // The mixer reads count samples from every buffer, so a short frame is filled with
            // silence and a long one is cut.
            frame.resize(count, 0);
            frames.push_back(std::move(frame));
            levels.push_back(s->GetRxPower());
        }
    }
    // The ring's lock has been released by now. Echo is cancelled before mixing, while the block
    // still holds just this stack's own input.
    LockHold hold(*codecLock);
    // The newest decoded frame is the echo reference of the block.
    if (aecOn && aecEngine && lastDecoded.size() >= count && int(count) == aecEngine->GetFrameSize())
        aecEngine->Process(lastDecoded.data(), samples, samples);
    if (!frames.empty()) {
        std::vector<const int16_t*> buffers{samples};
        for (const auto& f : frames)
            buffers.push_back(f.data());
        mixPcmBuffers(int(buffers.size()), buffers.data(), levels.data(), samples, int(count), mixShift);
    }
    if (txNoiseFilter && !txNoiseFilterLogged) {
        Log(this, "Transmit filter step not available; blocks are sent unfiltered");
        txNoiseFilterLogged = true;
    }
    if (txNoiseReduction)
        ApplyNoiseReduction(samples, int(count), true);
    // The extra room is needed because AddRedundancy expands the payload in this same buffer.
    if (encodeBuffer.empty())
        encodeBuffer.resize(RTP_ENCODE_CAPACITY + RTP_RED_ROOM);
    int32_t length = OnEncode(samples, int32_t(count), encodeBuffer.data());
    // A negative encoder result becomes 0 and is handled as no output.
    length = std::clamp(length, 0, RTP_ENCODE_CAPACITY);
    // The timestamp moves on even when the encoder gives nothing, so the next packet shows the
    // time that passed.
    if (length == 0)
        AdvanceTimestamp(SamplesPerPacket(GetClockRate()));
    else
        WriteQuality(true, samples, int(count));
    AddRedundancy(encodeBuffer.data(), length);
    if (length != 0 && !sendSuppressed)
        SendFrame(encodeBuffer.data(), length);
    return length;
}

// Builds one packet from the current sequence, timestamp and padding flag, then advances the
// sequence. The timestamp is left to the caller, which runs CatchUpTimestamp before and
// AdvanceTimestamp after. The payload type is cut to 7 bits because the marker shares its octet.
bool RTPStack::BuildAndSend(const uint8_t* payload, int length, uint32_t pt, int marker)
{
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(pt & 0x7F), sequence, timestamp, ssrc, payload, length, marker, paddingBit ? 1 : 0);
    lastSendTime = rtpNowMs();
    SendData(packet, false);
    ++sequence;
    return true;
}

// A frame dropped on hold changes neither sequence, timestamp nor lastSendTime. For audio,
// CatchUpTimestamp can therefore make up a pause of over two seconds at the first frame after the
// hold.
void RTPStack::SendFrame(const uint8_t* payload, int32_t length)
{
    if (GetHoldTx() && !sendOnHold) {
        Log(this, "RTP frame %d On Hold, dropping frame...", int(sequence));
        return;
    }
    CatchUpTimestamp();
    // A redundant payload is announced by its own payload type, as a receiver must tell it apart.
    const uint32_t pt = sendingIndex                     ? uint32_t(repPayloadType)
                        : redOn && redPayloadType > 0 ? uint32_t(redPayloadType)
                                                      : payloadType;
    BuildAndSend(payload, length, pt, markNext ? 1 : 0);
    // With teTxType set, the timestamp stays put during a digit, since RFC 2833 packets of one
    // event share a timestamp.
    if (dtmfState != DTMF_STATE_IDLE && teTxType != 0)
        return;
    AdvanceTimestamp(SamplesPerPacket(GetClockRate()));
}

// After an audio pause of over 2000 ms, moves the timestamp on by the whole packet times missed.
// With a gap of 5030 ms, 20 ms packets and 8000 Hz, 251 packets make 5020 ms, so it adds 40160. A
// lastSendTime of 0 means there is no earlier packet to measure from. WholePtime must not be 0.
void RTPStack::CatchUpTimestamp()
{
    const int64_t now = rtpNowMs();
    if (lastSendTime != 0 && strcasecmp(GetTag().c_str(), "audio") == 0) {
        const int64_t gap = now - lastSendTime;
        if (gap > 2000) {
            const int64_t p = WholePtime();
            timestamp += uint32_t((gap / p) * p * int64_t(sampleRate) / 1000);
        }
    }
    lastSendTime = now;
}

// Pads to a multiple of 4 as RTP defines it, with the last octet holding the pad count. A length
// of 162 becomes 164, with octets 0 and 2 added. The buffer needs up to 3 spare octets, and
// paddingBit stays set for BuildAndSend until a later call clears it.
int RTPStack::PadPayload(uint8_t* buffer, int length)
{
    if (length % 4 == 0) {
        paddingBit = false;
        return length;
    }
    paddingBit = true;
    const int pad = 4 - length % 4;
    std::memset(buffer + length, 0, size_t(pad));
    buffer[length + pad - 1] = uint8_t(pad);
    return length + pad;
}

void RTPStack::SendComfortNoise(const uint8_t* payload, int length)
{
    // The keep-alive comes from the timer: sequence, timestamp and history are the send path's.
    LockHold hold(*codecLock);
    // The payload is copied because AddRedundancy rewrites its buffer in place; 64 is the limit
    // enforced below.
    uint8_t buffer[5 + 64 + RTP_RED_ROOM];
    if (!payload || length <= 0) {
        payload = defaultComfortNoise;
        length = 5;
    }
    length = std::min(length, 64);
    std::memcpy(buffer, payload, size_t(length));
    int32_t n = length;
    uint32_t pt = cnWithMainType ? payloadType : cnTxType;
    if (AddRedundancy(buffer, n) && redPayloadType > 0)
        pt = uint32_t(redPayloadType);
    // This path bypasses SendFrame and its hold check, so it does the timestamp steps itself and
    // goes out on hold too.
    CatchUpTimestamp();
    BuildAndSend(buffer, n, pt, 0);
    AdvanceTimestamp(SamplesPerPacket(sampleRate));
}

// Sends a keep-alive when fewer than 5 packets went out since the last tick: from a mark of 100, a
// count of 104 triggers it and 105 does not. The unsigned difference survives a counter wrap. A
// digit in progress blocks it, as the extra packet would move the timestamp.
void RTPStack::OnPeriodic()
{
    const uint32_t sent = GetPacketsSent();
    if (sent - keepAliveMark < 5 && dtmfState == DTMF_STATE_IDLE) {
        if (strcasecmp(GetTag().c_str(), "audio") == 0) {
            SendComfortNoise(nullptr, 0);
        } else if (strcasecmp(GetTag().c_str(), "video") == 0) {
            const uint8_t zeros[5] = {0, 0, 0, 0, 0};
            SendComfortNoise(zeros, 5);
        }
    }
    keepAliveMark = sent;
}

void RTPStack::IdleTick()
{
    if (idleNoise && dtmfState == DTMF_STATE_IDLE && strcasecmp(GetTag().c_str(), "audio") == 0)
        SendNoiseFrame();
}

// Calls MixEncoded directly because PushAudio turns input away while idleNoise is set.
void RTPStack::SendNoiseFrame()
{
    const uint32_t spp = SamplesPerPacket(sampleRate);
    if (spp == 0 || spp > uint32_t(RTP_DECODE_CAPACITY))
        return;
    generatorBuffer.resize(spp);
    generateNoise(generatorBuffer.data(), int(spp), 1);
    MixEncoded(generatorBuffer.data(), spp);
}

// Returns the length to send. Without a context the packet stays as it is; 0 means protection
// failed.
int RTPStack::ProtectPacket(uint8_t* packet, int length)
{
    if (!srtpTx)
        return length;
    return ProtectWith(*srtpTx, packet, length);
}

// The context takes its per-packet values from the header before the payload is encrypted in
// place, and the tag is computed last, over the encrypted packet. The buffer needs room for the
// tag: 172 octets with a 10-octet tag become 182. A result of 0 from Encrypt counts as failure
// just when encryption is on.
int RTPStack::ProtectWith(SRTPContext& tx, uint8_t* packet, int length)
{
    // The CSRC list and the header extension stay in the clear with the fixed header.
    const int header = srtpHeaderLength(packet, length);
    if (header == 0)
        return 0;
    tx.SetSequence(be16(packet + 2));
    tx.SetSSRC(be32(packet + 8));
    tx.SetMarkerPT(packet[1]);
    tx.SetTimestamp(be32(packet + 4));
    const int payload = length - header;
    if (payload > 0 && tx.Encrypt(packet + header, payload, packet + header) == 0 && tx.GetEncryption())
        return 0;
    return length + tx.AppendTag(packet, length);
}

namespace {

void srtpSendLog(const char* text, int, void* user)
{
    Log(static_cast<BasicObject*>(user), "%s", text);
}

} // namespace

bool RTPStack::InitiateSrtp(int cipher, int tagLength, const uint8_t* key, const uint8_t* salt, bool authentication,
                            bool encryption)
{
    setGlobalMirrorAddress("");
    std::lock_guard<std::mutex> g(srtpTxMutex);
    // An existing context is kept and given the new settings and keys, so this can be called again
    // to change keys.
    if (!srtpTx)
        srtpTx = std::make_unique<SRTPContext>();
    Log(this, "Initiating SRTP %s", GetName().c_str());
    srtpTx->SetLogCallback(srtpSendLog, this);
    return InitiateSrtpContext(*srtpTx, cipher, tagLength, key, salt, authentication, encryption);
}

// Cipher, tag length and switches are set before the key, and session keys are derived last, once
// SetKey has accepted the key and salt.
bool RTPStack::InitiateSrtpContext(SRTPContext& tx, int cipher, int tagLength, const uint8_t* key,
                                   const uint8_t* salt, bool authentication, bool encryption)
{
    tx.SetCipher(cipher);
    tx.SetTagLength(tagLength);
    tx.SetAuthentication(authentication);
    tx.SetEncryption(encryption);
    if (!tx.SetKey(key, salt))
        return false;
    return tx.DeriveKeys();
}

// Stops at the first stack that fails, and the stacks before it keep their new keys. If no stack
// has the tag, the result is true.
bool RTPStack::InitiateSrtpForMedia(const char* media, int cipher, int tagLength, const uint8_t* key,
                                    const uint8_t* salt, bool authentication, bool encryption)
{
    std::vector<RTPStack*> stacks;
    FindStacksByTag(media, stacks);
    for (RTPStack* s : stacks)
        if (!s->InitiateSrtp(cipher, tagLength, key, salt, authentication, encryption))
            return false;
    return true;
}

// Rewrites the payload in place as an RFC 2198 packet, with earlier payloads ahead of the current
// one, and updates length. The caller must leave RTP_RED_ROOM octets free behind the payload. With
// five slots the addition can reach 4 * (4 + 1023) + 1 = 4109 octets.
bool RTPStack::AddRedundancy(uint8_t* payload, int32_t& length)
{
    if (!redOn)
        return false;
    // The swaps turn blocks A B C D E into E A B C D, so the oldest buffer is reused for the new
    // payload. The lengths must shift in step.
    std::swap(redTxBlocks[4], redTxBlocks[3]);
    std::swap(redTxBlocks[3], redTxBlocks[2]);
    std::swap(redTxBlocks[2], redTxBlocks[1]);
    std::swap(redTxBlocks[1], redTxBlocks[0]);
    std::copy_backward(redTxLengths, redTxLengths + 4, redTxLengths + 5);
    // The bare payload is stored before framing, so later packets repeat it without nested
    // redundancy headers.
    redTxBlocks[0].assign(payload, payload + length);
    redTxLengths[0] = length;
    // The count includes the current payload: a redLevel of 2 gives one earlier block, and the
    // first packet carries none.
    redTxCount = std::min(redTxCount + 1, redLevel);

    // A block of 1024 octets or more does not fit the 10-bit length: it is left out.
    const uint32_t spp = SamplesPerPacket(sampleRate);
    const uint8_t pt = uint8_t(payloadType & 0x7F);
    int at = 0;
    thread_local std::vector<uint8_t> out;
    out.resize(size_t(length) + RTP_RED_ROOM);
    for (int k = int(redTxCount) - 1; k >= 1; --k) {
        if (redTxLengths[k] >= 1024)
            continue;
        // Age of the block in samples, in 14 bits. For k = 1, 160 samples per packet, 20 octets
        // and payload type 0, the header is 0x80 0x02 0x80 0x14.
        const uint32_t offset = (uint32_t(k) * spp) & 0x3FFF;
        const uint32_t blockLength = uint32_t(redTxLengths[k]);
        out[size_t(at++)] = uint8_t(0x80 | pt);
        out[size_t(at++)] = uint8_t(offset >> 6);
        out[size_t(at++)] = uint8_t(((offset & 0x3F) << 2) | (blockLength >> 8));
        out[size_t(at++)] = uint8_t(blockLength & 0xFF);
    }
    // The last header is one octet with the top bit clear, which tells the receiver that the data
    // follows.
    out[size_t(at++)] = pt;
    // The data must follow the headers' order, oldest first, and skip the same blocks, or the
    // receiver would split the payload wrongly.
    for (int k = int(redTxCount) - 1; k >= 1; --k) {
        if (redTxLengths[k] >= 1024)
            continue;
        std::copy(redTxBlocks[k].begin(), redTxBlocks[k].begin() + redTxLengths[k], out.begin() + at);
        at += redTxLengths[k];
    }
    std::copy(redTxBlocks[0].begin(), redTxBlocks[0].begin() + length, out.begin() + at);
    at += length;
    std::memcpy(payload, out.data(), size_t(at));
    length = at;
    return true;
}

} // namespace vq
