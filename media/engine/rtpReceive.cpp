// RTPStack receive side: checking and queueing datagrams, the two playout disciplines, the
// reorder path, dispatch to decoding or telephone-event handling, and RFC 2198 reading.
#include "media/RTPStack.h"

#include "framework/Lock.h"
#include "framework/util/fileArchive.h"
#include "media/ContentEngine.h"
#include "media/DTMFEngine.h"
#include "media/FrameHistory.h"
#include "media/SRTPContext.h"
#include "media/ToneEngine.h"
#include "media/engine/rtpStackClock.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace vq {

namespace {

// The time of the previous datagram of any stack, for the jitter report.
std::atomic<int64_t> previousDatagramMs{0};
// The time of the last reorder pass that played, shared by all stacks.
std::atomic<int64_t> lastReorderPlayed{0};

uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The header fields of the packet in hand, then its tag against them.
bool Authenticate(SRTPContext& rx, const uint8_t* packet, int length)
{
    rx.SetSequence(be16(packet + 2));
    rx.SetSSRC(be32(packet + 8));
    rx.SetMarkerPT(packet[1]);
    rx.SetTimestamp(be32(packet + 4));
    return rx.CheckAuthentication(packet, length);
}

} // namespace

// ---- reception --------------------------------------------------------------------------------

int RTPStack::UnprotectPacket(uint8_t* packet, int length)
{
    if (!srtpRx)
        return length;
    if (!packet || length < RTP_HEADER_LENGTH)
        return 0;
    if (!Authenticate(*srtpRx, packet, length)) {
        Log(this, "Cannot authenticate incoming packet");
        return 0;
    }
    length -= srtpRx->GetTrailerLength();
    // Authenticated packets have a header that fits (CSRC list and extension in the clear).
    const int header = srtpHeaderLength(packet, length);
    if (header == 0)
        return 0;
    if (saveEncryptedIn && length > header)
        appendFile(encryptedDumpPath, packet + header, size_t(length - header));
    if (length > header)
        srtpRx->Decrypt(packet + header, length - header, packet + header);
    return length;
}

int RTPStack::UnprotectWith(SRTPContext& rx, uint8_t* packet, int length)
{
    if (!packet || length < RTP_HEADER_LENGTH || !Authenticate(rx, packet, length))
        return 0;
    length -= rx.GetTrailerLength();
    const int header = srtpHeaderLength(packet, length);
    if (header == 0)
        return 0;
    if (length > header)
        rx.Decrypt(packet + header, length - header, packet + header);
    return length;
}

void RTPStack::OnReceive()
{
    int length = int(GetDataLength());
    uint8_t* bytes = length > 0 ? GetData() : nullptr;
    if (!bytes || length < RTP_HEADER_LENGTH) {
        Log(this, "Malformed RTP packet dropped (%d bytes)", length);
        return;
    }
    RTPRFC2833Data* packet = nullptr;
    rtpJitterCallback callback = nullptr;
    int jitterLevel = 0;
    {
        LockHold hold(*GetReceiveLock(), 100);
        if (!hold.ok())
            return;
        if (bufferCapacity != 0 && queuedCount.load() > bufferCapacity) {
            Log(this, "Buffer at limit capacity");
            return;
        }
        const int64_t now = rtpNowMs();
        const int64_t previous = previousDatagramMs.exchange(now);
        if (jitterCallback.load()) {
            const int64_t p = WholePtime();
            const int64_t gap = now - previous;
            if (gap > p && gap < 2 * p) {
                callback = jitterCallback.load();
                jitterLevel = int(std::min<int64_t>((gap - p) * 100 / p, 7));
            }
        }
        if (srtpRx) {
            length = UnprotectPacket(bytes, length);
            if (length == 0) {
                Log(this, "Dropped packet that failed SRTP checks");
                return;
            }
        }
        // The header must be readable (in the clear) before anything else is done with it.
        if (!rtpDatagramValid(bytes, length)) {
            Log(this, "Malformed RTP packet dropped (%d bytes)", length);
            return;
        }
        packet = static_cast<RTPRFC2833Data*>(NewData(bytes, uint32_t(length), nullptr));
        const bool held = GetHoldRx();
        if (!held) {
            // Serial order: walk past every packet that does not lie after the new one.
            auto at = receiveList.begin();
            while (at != receiveList.end() &&
                   !rtpSeqAfter((*at)->GetSequenceNumber(), packet->GetSequenceNumber()))
                ++at;
            receiveList.insert(at, packet);
        }
        const uint32_t source = packet->GetSSRC();
        if (remoteSsrc.load() == 0) {
            remoteSsrc.store(source);
            InitSequence(packet->GetSequenceNumber());
            std::lock_guard<std::mutex> g(sourceMutex);
            seqState.maxSeq = uint16_t(packet->GetSequenceNumber() - 1);
            seqState.probation = 2;
        } else if (source != remoteSsrc.load()) {
            remoteSsrc.store(source);
            resync.store(true);
            ssrcChanged.store(true);
        }
        UpdateSequence(packet->GetSequenceNumber());
        if (!held) {
            queuedCount.fetch_add(1);
            packet = nullptr;
        }
    }
    delete packet;
    // Told outside the list's lock.
    if (callback)
        callback(jitterLevel);
}

void RTPStack::UpdateQueueStats()
{
    LockHold hold(*GetReceiveLock(), 100);
    if (hold.ok())
        queuedCount.store(int32_t(receiveList.size()));
}

void RTPStack::DropReceiveList()
{
    std::vector<RTPRFC2833Data*> dropped;
    {
        LockHold hold(*GetReceiveLock());
        dropped.swap(receiveList);
        queuedCount.store(0);
    }
    for (RTPRFC2833Data* p : dropped)
        delete p;
}

std::vector<uint16_t> RTPStack::QueuedSequences()
{
    std::vector<uint16_t> out;
    LockHold hold(*GetReceiveLock(), 100);
    if (hold.ok())
        for (RTPRFC2833Data* p : receiveList)
            out.push_back(p->GetSequenceNumber());
    return out;
}

RTPRFC2833Data* RTPStack::FindPacket(int seq)
{
    LockHold hold(*GetReceiveLock(), 100);
    if (!hold.ok() || receiveList.empty())
        return nullptr;
    if (seq >= 0)
        for (RTPRFC2833Data* p : receiveList)
            if (p->GetSequenceNumber() == uint16_t(seq))
                return p;
    return receiveList.front();
}

void RTPStack::RemovePacket(int seq, bool deleteIt)
{
    RTPRFC2833Data* packet = FindPacket(seq);
    if (!packet)
        return;
    {
        LockHold hold(*GetReceiveLock(), 100);
        if (!hold.ok())
            return;
        auto at = std::find(receiveList.begin(), receiveList.end(), packet);
        if (at == receiveList.end())
            return;
        Log(this, "Removing sq:%d", int(packet->GetSequenceNumber()));
        receiveList.erase(at);
        queuedCount.fetch_sub(1);
    }
    if (deleteIt)
        delete packet;
}

// ---- playout --------------------------------------------------------------------------------

bool RTPStack::PlayOut()
{
    if (!resync.load() && inactivityTimeout != 0 && rtpNowSeconds() > lastPacketTime.load() + inactivityTimeout) {
        OnForceTermination();
        return false;
    }
    return playoutMode ? PlayOutBuffered() : PlayOutSequential();
}

bool RTPStack::PlayOutSequential()
{
    while (!Stopping()) {
        RTPRFC2833Data* packet = FindPacket(-1);
        if (!talkSpurtStart) {
            CalculateQoSPeriodically();
            ++expectedCount;
        } else {
            CalculateQoS();
        }
        if (!packet) {
            if (simpleQoS)
                ++lostCount;
            return false;
        }
        Log(this, "InBufferSize: %d", queuedCount.load());
        const uint16_t seq = packet->GetSequenceNumber();
        if (resync.exchange(false)) {
            expectedSeq = seq;
            Log(this, "PlayingSN=%d", int(expectedSeq));
        } else if (queuedCount.load() < 10 && seq != expectedSeq &&
                   int32_t(GetClock() - packet->GetTimeStamp()) < int32_t(jitterTime)) {
            Log(this, "CreationTime > Age");
            return false;
        }
        talkSpurtStart = packet->GetMarker() && AcceptsPayloadType(packet, true);
        if (seq == expectedSeq && SyncCheck(packet)) {
            Log(this, "Processing sq:%d", int(seq));
            missCount = 0;
            DispatchPacket(packet);
            packet->LogHeader();
            const uint32_t ts = packet->GetTimestamp();
            RemovePacket(seq, true);
            ++expectedSeq;
            RTPRFC2833Data* next = FindPacket(-1);
            if (next && next->GetTimestamp() == ts)
                continue;
            return true;
        }
        if (++missCount > 20) {
            Log(this, "Triggered auto-track");
            resync.store(true);
        }
        if (rtpSeqAfter(seq, expectedSeq)) {
            Log(this, "Missing SN:%d Expecting:%d", int(seq), int(expectedSeq));
            ++expectedSeq;
            ++lostCount;
            if (playOnMissing)
                DispatchPacket(packet);
        } else {
            Log(this, "Old SN:%d Expecting:%d", int(seq), int(expectedSeq));
            RemovePacket(seq, true);
            ++lostCount;
        }
    }
    return false;
}

bool RTPStack::PlayOutBuffered()
{
    for (;;) {
        RTPRFC2833Data* first = FindPacket(-1);
        if (!first)
            break;
        if (resync.exchange(false))
            expectedSeq = first->GetSequenceNumber();
        if (!rtpSeqAfter(expectedSeq, first->GetSequenceNumber()))
            break;
        if (++missCount > 20) {
            expectedSeq = first->GetSequenceNumber();
            break;
        }
        RemovePacket(first->GetSequenceNumber(), true);
    }
    int extra = 0;
    if (talkSpurtStart)
        CalculateQoS();
    else
        CalculateQoSPeriodically();
    const int n = queuedCount.load();
    Log(this, "InBufferSize: %d [%d]", n, int(bufferPlaying));
    if (n > 20)
        bufferPlaying = false;
    else if (n > 0 && bufferPlaying)
        missCount = 0;
    if (n > jitterDepth) {
        if (!bufferPlaying) {
            bufferPlaying = true;
            if (RTPRFC2833Data* p = FindPacket(-1))
                expectedSeq = p->GetSequenceNumber();
            extra = jitterDepth / 2;
        }
    } else if (n == 0) {
        Log(this, "No more packets to play");
        bufferPlaying = false;
    }
    if (!talkSpurtStart) {
        expectedCount = GetExpectedCount() + 1;
        // An empty pass is no lost packet: gaps in the numbering count below (the simplified
        // figure counts empty passes, as the sequential discipline does).
        if (n == 0) {
            Log(this, "No packets to play?!?");
            if (simpleQoS)
                ++lostCount;
        }
    }
    while (bufferPlaying && !Stopping()) {
        RTPRFC2833Data* packet = FindPacket(-1);
        if (!packet) {
            ++expectedSeq;
            Log(this, "Cannot find packets to play");
            if (simpleQoS)
                ++lostCount;
            return true;
        }
        const uint16_t seq = packet->GetSequenceNumber();
        const uint32_t pt = uint32_t(packet->GetPayloadType());
        const bool accepted = AcceptsPayloadType(packet, true);
        talkSpurtStart = packet->GetMarker() && accepted;
        if ((accepted || IsIndexPacket(packet)) && seq == expectedSeq) {
            if (dtmfState == DTMF_STATE_IDLE) {
                TrackTimestamp(packet->GetTimestamp());
                DispatchPacket(packet);
            } else {
                CalculateQoS();
            }
            packet->LogHeader();
            RemovePacket(seq, true);
            ++expectedSeq;
            if (extra > 0) {
                --extra;
                continue;
            }
            return true;
        }
        if (teRxType != 0 && pt == teRxType && seq == expectedSeq) {
            packet->LogHeader();
            HandleTelephoneEvent(packet, true);
            RemovePacket(seq, true);
            ++expectedSeq;
            return true;
        }
        if (!accepted && !IsIndexPacket(packet) && (teRxType == 0 || pt != teRxType)) {
            Log(this, "Unknown RTP payload type: %d", int(pt));
            RemovePacket(seq, true);
            continue;
        }
        if (rtpSeqAfter(seq, expectedSeq)) {
            Log(this, "Missing SN:%d Expecting:%d", int(seq), int(expectedSeq));
            ++expectedSeq;
            ++lostCount;
            return true;
        }
        Log(this, "Old SN:%d Expecting:%d", int(seq), int(expectedSeq));
        RemovePacket(seq, true);
    }
    return true;
}

// ---- dispatch ---------------------------------------------------------------------------------

void RTPStack::DispatchPacket(RTPRFC2833Data* packet)
{
    lastPacketTime.store(rtpNowSeconds());
    const uint32_t pt = uint32_t(packet->GetPayloadType());
    const bool index = IsIndexPacket(packet);
    if (AcceptsPayloadType(packet, true) || index || (cnAware && pt == cnRxType)) {
        if (dtmfState == DTMF_STATE_IDLE) {
            if (firstPacketCallback && firstPacketCount == 0)
                firstPacketCallback(this, firstPacketUser);
            ++firstPacketCount;
            TrackTimestamp(packet->GetTimestamp());
            if (RTPStack* sibling =
                    index || AcceptsPayloadType(packet, false) ? nullptr : FindStackForPayload(packet)) {
                if (qosOn)
                    CalculateQoS();
                sibling->ProcessPacket(packet);
            } else {
                ProcessPacket(packet);
            }
        } else {
            CalculateQoS();
        }
        return;
    }
    if (teRxType != 0 && pt == teRxType)
        HandleTelephoneEvent(packet, false);
}

void RTPStack::HandleTelephoneEvent(RTPRFC2833Data* packet, bool everyCharacterAsDigit)
{
    if (!packet->ParseEvent())
        return;
    packet->LogEvent();
    CalculateQoS();
    const char digit = packet->GetDigit();
    const uint32_t ts = packet->GetTimestamp();
    if (packet->GetEvent() == 36) {
        if (ts != lastEventTs && cngReporting) {
            OnCNGDetected();
            lastEventTs = ts;
        }
    } else if (packet->GetEnd() && ts != lastEventTs) {
        OnIncomingDTMFTone(digit, uint16_t(packet->GetDuration()), uint8_t(packet->GetVolume()));
        OnDigitDetected(digit);
        lastEventTs = ts;
    }
    if (!regenerateEvents || !eventGenerator)
        return;
    const int spp = int(SamplesPerPacket(sampleRate));
    if (spp <= 0 || spp > RTP_DECODE_CAPACITY)
        return;
    generatorBuffer.resize(size_t(spp));
    const bool firstPacket = packet->GetDuration() == spp;
    if (packet->GetEvent() == 36 && !everyCharacterAsDigit) {
        if (firstPacket)
            eventGenerator->Start(1100, 1100, 0, 0, -20, 1.0 / 7, 3.5, -1);
        eventGenerator->Generate(generatorBuffer.data(), spp);
    } else {
        eventGenerator->GenerateDigit(digit, generatorBuffer.data(), spp, 2, firstPacket);
    }
    if (dtmfState == DTMF_STATE_IDLE && !localSourceActive)
        PlayFrame(generatorBuffer.data(), spp);
}

bool RTPStack::IsIndexPacket(RTPData* packet) const
{
    return repOn && packet && packet->GetPayloadType() == repPayloadType;
}

void RTPStack::SetFrameRepetition(bool on, float threshold, int pt)
{
    LockHold hold(*codecLock);
    repOn = on;
    repPayloadType = pt;
    const int frameSize = int(SamplesPerPacket(sampleRate));
    for (std::unique_ptr<FrameHistory>* history : {&repTx, &repRx}) {
        if (!*history)
            *history = std::make_unique<FrameHistory>();
        if (!frameHistoryInit(**history, threshold, frameSize))
            Log(this, "Frame repetition needs frames of 5 to 480 samples in steps of 5, not %d", frameSize);
    }
}

void RTPStack::ProcessPacket(RTPData* packet)
{
    int32_t n;
    if (IsIndexPacket(packet)) {
        // The frame the index names is rebuilt from the history of decoded frames.
        uint16_t index = 0;
        const int length = packet->GetPayloadLength(true);
        if (!frameHistoryReadIndex(packet->GetPayload(), length, index))
            return;
        LockHold hold(*codecLock);
        if (decodeBuffer.empty())
            decodeBuffer.resize(RTP_DECODE_CAPACITY);
        const int16_t input = int16_t(index);
        n = repRx && repRx->frameSize > 0 ? frameHistoryDecode(*repRx, &input, 1, decodeBuffer.data()) : 0;
        n = std::clamp(n, 0, RTP_DECODE_CAPACITY);
    } else {
        LockHold hold(*codecLock);
        if (redOn && !RemoveRedundancy(packet)) {
            Log(this, "Malformed redundant payload dropped");
            return;
        }
        if (decodeBuffer.empty())
            decodeBuffer.resize(RTP_DECODE_CAPACITY);
        if (cnAware && uint32_t(packet->GetPayloadType()) == cnRxType) {
            n = 160;
            std::fill(decodeBuffer.begin(), decodeBuffer.begin() + n, int16_t(0));
        } else {
            if (saveRawIn) {
                const int payload = packet->GetPayloadLength(true);
                if (payload > 0)
                    appendFile(rawDumpPath, packet->GetPayload(), size_t(payload));
            }
            try {
                n = OnDecode(packet, decodeBuffer.data());
            } catch (...) {
                n = 0;
            }
        }
        n = std::clamp(n, 0, RTP_DECODE_CAPACITY);
        WriteQuality(false, decodeBuffer.data(), n);
        if (savePcmIn && n > 0)
            appendFile(pcmDumpPath, decodeBuffer.data(), size_t(n) * 2);
        // The receive history follows the sender's.
        if (repOn && repRx && repRx->frameSize > 0 && n > 0)
            frameHistoryDecode(*repRx, decodeBuffer.data(), n, nullptr);
    }
    if (n == 0)
        return;
    int16_t* block = decodeBuffer.data();
    int64_t power = 0;
    for (int i = 0; i < n; ++i)
        power += int64_t(block[i]) * block[i] / 1000;
    if (rxNoiseReduction)
        ApplyNoiseReduction(block, n, false);
    {
        // The other stacks of a ring read the levels and frames from their own threads.
        std::lock_guard<std::mutex> g(historyMutex);
        std::copy_backward(rxPowerHistory, rxPowerHistory + 4, rxPowerHistory + 5);
        rxPowerHistory[0] = int32_t(power / n);
        std::rotate(std::begin(frameHistory), std::begin(frameHistory) + 15, std::end(frameHistory));
        frameHistory[0].assign(block, block + n);
        ++frameCount;
    }
    lastDecoded.assign(block, block + n);
    RTPStack* next = ringNext.load();
    if (!noMixing && next && next != this && !(content && content->IsOpen())) {
        // A stack of a ring that is not its mixer leaves playing to the mixer.
        if (!mixer)
            return;
        // The calling thread's scratch, kept from packet to packet.
        thread_local std::vector<std::vector<int16_t>> frames;
        thread_local std::vector<int32_t> levels;
        thread_local std::vector<const int16_t*> buffers;
        levels.assign(1, GetRxPower());
        size_t used = 0;
        {
            // The ring's lock keeps every stack walked to in the ring (and alive) meanwhile.
            ringHold hold = HoldRing();
            for (RTPStack* s = ringNext.load(); s && s != this; s = s->ringNext.load()) {
                if (frames.size() <= used)
                    frames.emplace_back();
                std::vector<int16_t>& frame = frames[used];
                if (!s->GetFrameFor(this, true, frame))
                    continue;
                // A stack at another rate: its frame at this stack's rate.
                ConvertRingFrame(ringRxRates, s, s->GetSampleRate(), sampleRate, frame);
                frame.resize(size_t(n), 0);
                ++used;
                levels.push_back(s->GetRxPower());
            }
        }
        buffers.assign(1, lastDecoded.data());
        for (size_t i = 0; i < used; ++i)
            buffers.push_back(frames[i].data());
        mixPcmBuffers(int(buffers.size()), buffers.data(), levels.data(), block, n, mixShift);
    }
    DisposeDecoded(block, n);
}

void RTPStack::DisposeDecoded(int16_t* block, int n)
{
    if (qosOn)
        CalculateQoS();
    // The detector reads 8000 Hz audio.
    if (toneDetection && sampleRate == 8000) {
        if (!toneDetector)
            toneDetector = std::make_unique<ToneEngine>(256, 0, nullptr);
        int dtmf = 0, cng = 0;
        char digit = 0;
        if (toneDetector->Detect(block, n, &dtmf, &cng, &digit)) {
            if (dtmf == 1) {
                OnIncomingDTMFTone(digit, uint16_t(n), 1);
                OnDigitDetected(digit);
            } else if (cng == 1 && cngReporting) {
                OnCNGDetected();
            }
        }
    }
    if (const int64_t now = rtpNowMs(); now > nextRxRecordTime) {
        RecordRx(block, n);
        nextRxRecordTime = now + WholePtime() / 2;
    }
    ReceiveSilenceStep(block, n);
    if ((!monitorDTMF || dtmfState.load() == DTMF_STATE_IDLE) && !localSourceActive) {
        PlayFrame(block, n);
        RecordFrame(block, n);
    }
    ForwardDecoded(block, n);
}

void RTPStack::ForwardDecoded(const int16_t* samples, int count)
{
    if (!samples || count <= 0)
        return;
    std::vector<int16_t> copy;
    for (TransportStack* target : GetForwardStacks()) {
        auto* stack = dynamic_cast<RTPStack*>(target);
        if (!stack)
            continue;
        // Encoding may change its block in place: each stack gets the decoded block itself.
        copy.assign(samples, samples + count);
        stack->MixEncoded(copy.data(), uint32_t(count));
    }
}

void RTPStack::ReceiveSilenceStep(int16_t* block, int n)
{
    const bool silent = IsSilent(block, n, false);
    if (rxSilent == 0) {
        rxSilenceRun = silent ? rxSilenceRun + 1 : 0;
        if (rxSilenceRun > rxSilenceFrames) {
            rxSilent = 1;
            rxSilenceRun = 0;
            RXSilenceDetection();
        }
    } else {
        rxSilenceRun = silent ? 0 : rxSilenceRun + 1;
        if (rxSilenceRun > rxSpeechFrames) {
            rxSilent = 0;
            rxSilenceRun = 0;
            RXSpeechDetection();
        }
    }
}

bool RTPStack::IsSilent(int16_t* samples, int count, bool removeMean) const
{
    if (!samples || count <= 0)
        return true;
    int64_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += samples[i];
    const int32_t mean = int32_t(sum / count);
    bool silent = true;
    for (int i = 0; i < count; ++i) {
        if (std::abs(int32_t(samples[i]) - mean) > int32_t(silenceThreshold)) {
            silent = false;
            if (!removeMean)
                break;
        }
        if (removeMean)
            samples[i] = int16_t(std::clamp<int32_t>(samples[i] - mean, -32768, 32767));
    }
    return silent;
}

void RTPStack::PlayFrame(int16_t* samples, int count)
{
    if (!playEnabled)
        return;
    if (echoMode && !(content && content->IsOpen())) {
        MixEncoded(samples, uint32_t(count));
        return;
    }
    if (skipFrames > 0) {
        --skipFrames;
        return;
    }
    OnPlay(samples, count);
}

bool RTPStack::GetFrameFor(RTPStack* reader, bool receiveSide, std::vector<int16_t>& frame)
{
    const int index = std::clamp(reader ? reader->GetRingIndex() : 0, 0, 255) + (receiveSide ? 256 : 0);
    std::lock_guard<std::mutex> g(historyMutex);
    int32_t& cursor = frameCursors[index];
    return TakeFrame(cursor, frame);
}

bool RTPStack::TakeFrame(int32_t& cursor, std::vector<int16_t>& frame)
{
    // Frame k (1 the first ever) lies at frameCount - k while that is 0 to 15.
    cursor = std::max(cursor, 1);
    if (cursor + 15 < frameCount)
        cursor = frameCount - 15;
    if (cursor > frameCount)
        return false;
    frame = frameHistory[frameCount - cursor];
    ++cursor;
    return true;
}

bool RTPStack::GetNextFrame(std::vector<int16_t>& frame)
{
    std::lock_guard<std::mutex> g(historyMutex);
    return TakeFrame(externalCursor, frame);
}

int32_t RTPStack::GetRxPower() const
{
    std::lock_guard<std::mutex> g(historyMutex);
    int64_t sum = 0;
    for (int32_t v : rxPowerHistory)
        sum += v;
    return int32_t(sum / 5);
}

int32_t RTPStack::GetTxPower() const
{
    std::lock_guard<std::mutex> g(historyMutex);
    int64_t sum = 0;
    for (int32_t v : txPowerHistory)
        sum += v;
    return int32_t(sum / 5);
}

void mixPcmBuffers(int n, const int16_t* const* buffers, const int32_t* levels, int16_t* out, int count, int shift)
{
    if (n <= 0 || count <= 0)
        return;
    int few[16];
    std::vector<int> many;
    int* order = few;
    if (n > 16) {
        many.resize(size_t(n));
        order = many.data();
    }
    // Highest level first; equal levels keep their order.
    for (int i = 0; i < n; ++i) {
        int j = i;
        while (j > 0 && levels[order[j - 1]] < levels[i]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    // Summed signal by signal over pieces of the block; every sample of a piece is read before
    // any is written, so out may be one of the buffers.
    constexpr int piece = 256;
    int32_t sums[piece];
    for (int at = 0; at < count; at += piece) {
        const int m = std::min(piece, count - at);
        const int16_t* loudest = buffers[order[0]] + at;
        for (int k = 0; k < m; ++k)
            sums[k] = loudest[k];
        for (int i = 1; i < n; ++i) {
            const int16_t* b = buffers[order[i]] + at;
            for (int k = 0; k < m; ++k)
                sums[k] += int32_t(b[k]) >> shift;
        }
        for (int k = 0; k < m; ++k)
            out[at + k] = int16_t(std::clamp<int32_t>(sums[k], -32768, 32767));
    }
}

bool RTPStack::SyncCheck(RTPData* packet)
{
    if (!syncReference)
        return true;
    const uint16_t reference = syncReference->GetExpectedSequence();
    const int64_t now = rtpNowSeconds();
    if (!syncStarted) {
        if (reference == 0)
            return true;
        syncStarted = true;
        syncAveraged = false;
        syncCount = 1;
        syncOwnSum = packet->GetSequenceNumber();
        syncRefSum = reference;
        syncDeadline = now + syncInterval;
        return true;
    }
    if (!syncAveraged && now < syncDeadline) {
        ++syncCount;
        syncOwnSum += packet->GetSequenceNumber();
        syncRefSum += reference;
        return true;
    }
    if (!syncAveraged) {
        syncOwnSum /= std::max<uint32_t>(syncCount, 1);
        syncRefSum /= std::max<uint32_t>(syncCount, 1);
        syncCount = 0;
        syncAveraged = true;
        return true;
    }
    const int64_t averaged = std::abs(int64_t(syncRefSum) - int64_t(syncOwnSum));
    const int64_t current = std::abs(int64_t(reference) - int64_t(packet->GetSequenceNumber()));
    return averaged < current;
}

// ---- reorder path -----------------------------------------------------------------------------

bool RTPStack::StorePacket(const uint8_t* bytes, int length)
{
    if (!bytes || length <= 0 || length >= 4500)
        return false;
    for (int i = 0; i < 12; ++i) {
        if (reorderLengths[i] == 0) {
            reorderSlots[i].assign(bytes, bytes + length);
            reorderLengths[i] = length;
            return true;
        }
    }
    return false;
}

bool RTPStack::TakeOldestPacket(std::vector<uint8_t>& packet)
{
    int used = 0, oldest = -1;
    for (int i = 0; i < 12; ++i) {
        if (reorderLengths[i] == 0)
            continue;
        ++used;
        if (reorderLengths[i] < 4)
            continue;
        if (oldest < 0 || be16(reorderSlots[i].data() + 2) < be16(reorderSlots[oldest].data() + 2))
            oldest = i;
    }
    if (used < 4 || oldest < 0)
        return false;
    packet.assign(reorderSlots[oldest].begin(), reorderSlots[oldest].begin() + reorderLengths[oldest]);
    reorderLengths[oldest] = 0;
    return true;
}

bool RTPStack::ReceiveAndPlay()
{
    CheckPeriodic();
    if (WaitForData() != 0) {
        std::string address;
        int port = 0;
        const int n = ReceiveRaw(address, port, TRANSPORT_UDP);
        if (n > 0)
            StorePacket(GetDataBytes(), n);
    }
    bool played = false;
    if (dtmfState == DTMF_STATE_IDLE) {
        std::vector<uint8_t> packet;
        if (decodeBuffer.empty())
            decodeBuffer.resize(RTP_DECODE_CAPACITY);
        for (int i = 0; i < 6 && TakeOldestPacket(packet); ++i) {
            if (!rtpDatagramValid(packet.data(), int(packet.size())))
                continue;
            const int32_t n =
                std::clamp(DecodeBuffer(packet.data(), int32_t(packet.size()), decodeBuffer.data()), 0,
                           RTP_DECODE_CAPACITY);
            if (n > 0) {
                PlayFrame(decodeBuffer.data(), n);
                played = true;
            }
        }
    }
    const int64_t now = rtpNowSeconds();
    if (played) {
        mos = 4.41;
        adjustedR = 90;
        lastReorderPlayed.store(now);
    } else if (now - lastReorderPlayed.load() > 5) {
        mos = 2.2;
        adjustedR = 30;
    }
    return played;
}

// ---- timestamps -------------------------------------------------------------------------------

void RTPStack::TrackTimestamp(uint32_t ts)
{
    if (ts <= lastPlayedTs)
        return;
    if (tsProgress == 0)
        tsProgress = 1;
    else
        tsProgress = int32_t(uint32_t(tsProgress) + (ts - lastPlayedTs));
    lastPlayedTs = ts;
}

int32_t RTPStack::GetTimestampRate()
{
    const int64_t seconds = GetAge();
    return seconds > 0 ? int32_t(tsProgress / seconds) : 0;
}

// ---- RFC 2198 ---------------------------------------------------------------------------------

bool RTPStack::RemoveRedundancy(RTPData* packet)
{
    if (!redOn)
        return false;
    const int length = packet->GetPayloadLength(true);
    if (length <= 0)
        return false;
    // The packet's own octets, without widening them to the whole data block.
    uint8_t* bytes = const_cast<uint8_t*>(packet->GetDataBytes());
    if (!bytes || packet->GetDataLength() < uint32_t(RTP_HEADER_LENGTH + length))
        return false;
    uint8_t* payload = bytes + RTP_HEADER_LENGTH;
    int at = 0;
    int blocks = 0;
    int lengths[RTP_RED_MAX_RECEIVED];
    for (;;) {
        if (at >= length)
            return false;
        if (!(payload[at] & 0x80)) {
            ++at;
            break;
        }
        if (blocks == RTP_RED_MAX_RECEIVED || at + 4 > length)
            return false;
        lengths[blocks++] = ((payload[at + 2] & 0x03) << 8) | payload[at + 3];
        at += 4;
    }
    for (int b = 0; b < blocks; ++b) {
        if (lengths[b] > length - at)
            return false;
        redRxBlocks[b].assign(payload + at, payload + at + lengths[b]);
        redRxLengths[b] = lengths[b];
        at += lengths[b];
    }
    const int primary = length - at;
    std::memmove(payload, payload + at, size_t(primary));
    packet->SetPayloadLength(primary);
    // The padding, if any, was part of the redundant payload: the primary carries none.
    bytes[0] &= 0xDF;
    packet->SetDataLength(uint32_t(RTP_HEADER_LENGTH + primary));
    packet->ParseHeader();
    return true;
}

// ---- SRTP set-up --------------------------------------------------------------------------------

namespace {

void srtpLog(const char* text, int, void* user)
{
    Log(static_cast<BasicObject*>(user), "%s", text);
}

} // namespace

bool RTPStack::NegotiateSrtp(const char* cryptoText, bool direction, const uint8_t* key, const uint8_t* salt)
{
    // The packet thread reads the receive context under the list's lock, the send path the send
    // context under its own.
    LockHold hold(*GetReceiveLock());
    std::lock_guard<std::mutex> tx(srtpTxMutex);
    if (!srtpRx)
        srtpRx = std::make_unique<SRTPContext>();
    srtpRx->SetLogCallback(srtpLog, this);
    std::string shown = cryptoText ? cryptoText : "";
    if (const size_t inlineAt = shown.find("inline:"); inlineAt != std::string::npos)
        shown.resize(inlineAt);
    Log(this, "Negotiating SRTP %s [%s]", GetName().c_str(), shown.c_str());
    return NegotiateSrtpContexts(*srtpRx, srtpTx.get(), cryptoText, direction, key, salt);
}

bool RTPStack::NegotiateSrtpContexts(SRTPContext& rx, SRTPContext* tx, const char* cryptoText, bool direction,
                                     const uint8_t* key, const uint8_t* salt)
{
    const std::string attribute = std::string("a=crypto:") + (cryptoText ? cryptoText : "");
    if (!rx.ProcessCryptoAttribute(attribute.c_str(), key, salt))
        return false;
    rx.DeriveKeys();
    // Both directions use the suite and session parameters of the attribute that was agreed: the
    // answer to our offer, or the offered line our answer took (RFC 4568). Keys handed in
    // directly (DTLS-SRTP) carry no suite: the answering side then keeps its own.
    if (tx) {
        if (direction || !(key && salt)) {
            tx->CopyParameters(rx, true);
            tx->SetRTCPEncryption(rx.GetRTCPEncryption());
        } else {
            rx.CopyParameters(*tx, true);
        }
    }
    if (!rx.DeriveKeys())
        return false;
    if (tx)
        tx->LogKeys();
    rx.LogKeys();
    return true;
}

bool RTPStack::NegotiateSrtpForMedia(const char* media, const char* cryptoText, bool direction, const uint8_t* key,
                                     const uint8_t* salt)
{
    std::vector<RTPStack*> stacks;
    FindStacksByTag(media, stacks);
    for (RTPStack* s : stacks)
        if (!s->NegotiateSrtp(cryptoText, direction, key, salt))
            return false;
    return true;
}

} // namespace vq
