// The send road of the rtp layer: what the layers above wrote into the stream buffers (or a
// video frame handed straight down) encoded by each codec entry's codecs, one packet per stream
// with the stream's own SSRC, sequence number, timestamp and payload type, protected and written
// down to the udp layer.
#include "media/layers/rtp.h"

#include "core/util/audioResample.h"
#include "core/util/process.h"
#include "emulation/detector.h"
#include "emulation/generator.h"
#include "framework/util/libraryLoader.h"
#include "media/RTPData.h"
#include "media/codec/toneCodecs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vq {

namespace {

// The build buffer of one packet: a frame whose packet with its SRTP MKI, tag and index would not
// fit is dropped.
constexpr int sendBuildBuffer = 3000;
constexpr int srtpRoom = SRTP_MAX_PROTECTION_ROOM;

using sendClock = std::chrono::steady_clock;

// A new schedule starts this far ahead of its first frame: the tick that encodes the frames
// runs every third of the packet time, so the next frames are ready by their deadlines.
constexpr auto scheduleLead = std::chrono::milliseconds(8);
// A stream whose schedule runs more than this many frames ahead encodes no more for now.
constexpr int framesAhead = 3;
// The pacing thread passes at most this often: with many streams, what falls due meanwhile
// leaves together.
constexpr auto pacingGrain = std::chrono::microseconds(500);

std::chrono::microseconds frameTime(const baseCodec& codec)
{
    return std::chrono::microseconds(int64_t(codec.getPacketDuration()) * 1000);
}

bool isTelephoneEvent(const baseCodec& codec)
{
    return codec.getName() == "telephone-event";
}

moduleHandle resampleModule()
{
    // Loaded once for the process and kept, as the player does.
    static const moduleHandle kept = loadLibrary(RESAMPLE_LIBRARY, 0, true);
    return kept;
}

} // namespace

bool rtpInfo::sendPayloadTypeOf(const codecInfo* entry, uint8_t& payloadType) const
{
    for (const auto& [held, pt] : sendPayloadTypes)
        if (held == entry) {
            payloadType = pt;
            return true;
        }
    return false;
}

bool rtp::hasTelephoneEventCodec()
{
    std::lock_guard hold(codecs.lock);
    bool found = false;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        const auto& first = entry->first();
        if (isTelephoneEvent(*first) && first->isEnabled() && first->isOffered())
            found = true;
    });
    return found;
}

int32_t rtp::pcmRateAbove()
{
    const int32_t rate = sourceRate.load();
    if (rate != 0)
        return rate;
    // The tone generator writes and the detector reads 8000-Hz audio, whatever the codec.
    std::vector<protocol*> tools;
    collectUpper("generator", tools, true);
    collectUpper("detector", tools, true);
    return tools.empty() ? 0 : generator::sampleRate;
}

rtp::layerReader& rtp::readerOf(const std::shared_ptr<codecInfo>& entry)
{
    for (auto& reader : layerReaders)
        if (!reader->entry.owner_before(entry) && !entry.owner_before(reader->entry)) {
            reader->seen = true;
            return *reader;
        }
    auto& made = layerReaders.emplace_back(std::make_unique<layerReader>());
    made->entry = entry;
    made->id = layerBuffer->addReader();
    made->seen = true;
    return *made;
}

void rtp::send(const uint8_t* data, int length, int width, int height)
{
    std::lock_guard hold(codecs.lock);
    passSourceRate = pcmRateAbove();
    bool any = false;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        if (entry->first()->isEnabled() && !entry->streamList().empty())
            any = true;
    });
    if (!any)
        return;
    const bool video = videoMedia.load(std::memory_order_relaxed);
    // The pass's lists reuse the storage of the last pass; this pass may run inside another
    // (a frame handed down from within a tick), which then keeps its own.
    sendLists lists;
    std::swap(lists, passLists);
    auto& entries = lists.entries;
    auto& streams = lists.streams;
    auto& mine = lists.mine;
    // A codec that only decodes sends nothing and takes no frame from the others.
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        if (entry->first()->isEnabled() && !entry->first()->isDecodeOnly())
            entries.push_back(entry);
    });
    // Every speech entry with calls reads all of the layer's input, with a reader of its own made
    // before the pass reads, so that it starts where the others are. A leg that several speech
    // entries hold is sent its media by the first of them (from its own buffer too), and a
    // mixing ring hears the layer's input from the first entry holding one of its legs.
    auto speaks = [&](const std::shared_ptr<codecInfo>& entry) { return !data && !isTelephoneEvent(*entry->first()); };
    bool shared = false;
    lists.legHolders.clear();
    lists.ringHolders.clear();
    auto firstHolder = [](const auto& holders, auto key) {
        const auto at = std::lower_bound(holders.begin(), holders.end(), std::pair{key, size_t(0)});
        return at != holders.end() && at->first == key ? at->second : size_t(-1);
    };
    if (!data) {
        size_t speaking = 0;
        for (const auto& entry : entries)
            speaking += speaks(entry) && !entry->streamList().empty();
        shared = speaking > 1;
        if (shared) {
            for (size_t k = 0; k < entries.size(); ++k)
                if (speaks(entries[k]))
                    for (const auto& stream : entries[k]->streamList()) {
                        lists.legHolders.emplace_back(reinterpret_cast<uintptr_t>(stream.get()), k);
                        if (stream->ring != 0)
                            lists.ringHolders.emplace_back(stream->ring, k);
                    }
            std::sort(lists.legHolders.begin(), lists.legHolders.end());
            std::sort(lists.ringHolders.begin(), lists.ringHolders.end());
        }
        for (auto& reader : layerReaders)
            reader->seen = false;
        for (size_t k = 0; k < entries.size(); ++k) {
            if (!speaks(entries[k]))
                continue;
            const auto& list = entries[k]->streamList();
            if (std::any_of(list.begin(), list.end(), [&](const auto& stream) {
                    return !shared || firstHolder(lists.legHolders, reinterpret_cast<uintptr_t>(stream.get())) == k;
                }))
                readerOf(entries[k]);
        }
        for (auto& reader : layerReaders)
            if (!reader->seen) {
                layerBuffer->removeReader(reader->id);
                if (reader->id == resamplerReader)
                    resamplerReader = streamBuffer::noReader;
                reader.reset();
            }
        std::erase(layerReaders, nullptr);
    }
    // One reading of the clock for the pass's schedule tests: a stream found full a little
    // early is encoded on the next tick, frames ahead of its deadline.
    const sendClock::time_point now = sendClock::now();
    sendPass pass;
    auto insertChain = [&](const codecInfo& entry, baseCodec& codec, const std::vector<std::shared_ptr<rtpInfo>>& targets,
                           bool save) {
        for (codecFrame* frame = &pass.out; frame; frame = frame->next.get()) {
            if (frame->length <= 0)
                continue;
            if (save)
                savePayloadFrame(frame->data, frame->length);
            const bool marker = (!frame->next && video) || frame->marker;
            for (const auto& stream : targets) {
                log(3, "%s: insert send %d", "rtp::send", int(frame->length));
                insertSend(entry, codec, *stream, frame->data, frame->length, marker, frame->duration, video);
            }
            // The packets of one picture leave together under its stamp: a pause between them
            // would hold the codec lock and the caller, and stamp the next picture late.
            if (frame->next && !video)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pass.out.next.reset();
    };
    // A leg that two entries of one encoding hold (two H.264 formats agreed) gets a frame handed
    // straight down from the first of them only.
    std::vector<const rtpInfo*> given;
    std::vector<std::shared_ptr<rtpInfo>> one(1);
    // The payload save file takes the layer's input as the first speech entry with calls
    // encodes it.
    bool saver = true;
    for (size_t k = 0; k < entries.size(); ++k) {
        const auto& entry = entries[k];
        streams.assign(entry->streamList().begin(), entry->streamList().end());
        const bool speech = speaks(entry);
        mine.clear();
        std::shared_ptr<baseCodec> codec;
        // The last stream whose pass ran: its peer id goes with the layer buffer's frame.
        const rtpInfo* last = nullptr;
        for (size_t index = 0; index < streams.size(); ++index) {
            const auto& stream = streams[index];
            if (data) {
                if (std::find(given.begin(), given.end(), stream.get()) != given.end())
                    continue;
                given.push_back(stream.get());
            }
            if (speech && shared && firstHolder(lists.legHolders, reinterpret_cast<uintptr_t>(stream.get())) != k)
                continue;
            mine.push_back(index);
            // The list was taken under the codec lock, still held: the index is the stream's
            // position in the entry.
            codec = entry->getCodec(index);
            log(7, "%s: checking stream %p codec %p", "rtp::send", static_cast<void*>(stream->buffer.get()),
                static_cast<void*>(codec.get()));
            last = stream.get();
            if (!codec)
                continue;
            if (!data && scheduleFull(*stream, *codec, now))
                continue;
            // A frame handed straight down is encoded once per stream, in the stream's own pass.
            pass.reader = nullptr;
            if (!encodePass(*codec, *stream->buffer, stream->peerId, stream.get(), pass, data, length, width, height))
                continue;
            log(7, "%s: processing %d", "rtp::send", int(pass.out.length));
            one[0] = stream;
            insertChain(*entry, *codec, one, false);
        }
        one[0].reset();
        const std::string peer = last ? last->peerId : std::string();
        // The layer buffer: one frame for every stream of the entry. A frame handed straight
        // down was encoded in the streams' own passes already (without streams: here).
        if (data && !streams.empty())
            continue;
        if (!codec)
            codec = entry->getCodec(0);
        if (!codec)
            continue;
        // A speech entry without calls of its own takes nothing of the layer's input.
        pass.reader = nullptr;
        bool save = true;
        if (speech) {
            if (mine.empty())
                continue;
            pass.reader = &readerOf(entry);
            save = saver;
            saver = false;
        }
        bool full = false;
        for (size_t index : mine)
            full = full || (!data && scheduleFull(*streams[index], *codec, now));
        if (full)
            continue;
        if (!encodePass(*codec, *layerBuffer, peer, nullptr, pass, data, length, width, height))
            continue;
        log(3, "%s: processing %d", "rtp::send", int(pass.out.length));
        // Legs of a mixing ring hear the layer's input in their mix, not beside it.
        std::vector<std::shared_ptr<rtpInfo>> targets;
        std::vector<int32_t> rings;
        for (size_t index : mine) {
            const auto& stream = streams[index];
            if (pass.samples && stream->ring != 0) {
                if ((!speech || !shared || firstHolder(lists.ringHolders, int64_t(stream->ring)) == k) &&
                    std::find(rings.begin(), rings.end(), stream->ring) == rings.end())
                    rings.push_back(stream->ring);
            } else
                targets.push_back(stream);
        }
        // The input as it was read, at the ring's rate.
        for (int32_t ring : rings) {
            const int32_t at = ringRate(ring, passSourceRate);
            const int16_t* samples = pass.read.data();
            size_t count = pass.read.size();
            if (pass.readRate != at) {
                count = ringInputRates[{ring, pass.readRate}].convert(pass.readRate, at, samples, count, legSamples);
                samples = legSamples.data();
            }
            mixIntoRing(ring, 0, samples, count, true);
        }
        insertChain(*entry, *codec, targets, save);
    }
    // Emptied (nothing kept alive by them) and handed back for the next pass.
    entries.clear();
    streams.clear();
    mine.clear();
    if (passLists.entries.capacity() <= entries.capacity())
        std::swap(passLists, lists);
}

bool rtp::encodePass(baseCodec& codec, streamBuffer& buffer, const std::string& peer, rtpInfo* stream, sendPass& pass,
                     const uint8_t* direct, int directLength, int width, int height)
{
    const int32_t rate = codec.getEffectiveRate();
    int32_t readRate = rate;
    const int32_t source = passSourceRate;
    // A leg's own buffer holds what was written for it at the rate of the layers above, or the
    // mix of its ring at the ring's rate; the leg converts it with its own resampler, so legs at
    // several rates keep their pitch and no leg's samples run into another's.
    legResampler* converter = nullptr;
    if (stream && codec.getMediaType() != "video") {
        const int32_t from = stream->ring != 0 ? ringRate(stream->ring, source) : source;
        if (from != 0 && from != rate) {
            readRate = from;
            converter = &stream->sendingRate;
        }
    } else if (source != 0 && source != rate && codec.getMediaType() != "video") {
        if (!resampler) {
            openResampler(source, rate);
            resamplerReader = pass.reader ? pass.reader->id : streamBuffer::noReader;
        }
        readRate = source;
        // Every entry reads all of the layer's input: the layer's resampler converts it for one
        // entry (the first that needs its rates), any other converts with its own.
        if (pass.reader) {
            const bool held = std::any_of(layerReaders.begin(), layerReaders.end(),
                                          [this](const auto& reader) { return reader->id == resamplerReader; });
            if (!held && resampleFrom == source && resampleTo == rate)
                resamplerReader = pass.reader->id;
            if (resamplerReader != pass.reader->id || resampleFrom != source || resampleTo != rate)
                converter = &pass.reader->converts;
        }
    }
    const streamBuffer::readerId reader = pass.reader ? pass.reader->id : streamBuffer::noReader;
    const uint32_t bytes = uint32_t(codec.getPacketDuration()) * uint32_t(readRate) / 1000u * 2u;
    pass.in = codecFrame();
    pass.in.data = encodeInputBuffer.get();
    pass.in.length = int32_t(bytes);
    pass.out.next.reset();
    pass.out = codecFrame();
    pass.out.data = encodeBuffer.get();
    pass.samples = false;
    const bool telephoneEvent = isTelephoneEvent(codec);
    bool result = true;
    uint32_t queued = 0;
    bool records = false;
    if (direct) {
        pass.in.data = const_cast<uint8_t*>(direct);
        pass.in.length = directLength;
        pass.in.width = width;
        pass.in.height = height;
        codec.encode(pass.in, pass.out);
    } else {
        int32_t loaded = 0;
        if (readPayloadFrame(encodeBuffer.get(), loaded)) {
            // A frame from the payload file goes out as it was saved.
            pass.out.length = loaded;
            return loaded > 0;
        }
        // Most passes find a buffer empty, or holding samples only: the hints spare them the
        // buffer's lock for the look at its front.
        queued = buffer.queuedHint();
        records = queued > 0 && buffer.recordsHint();
        if (records && buffer.hasRecord(reader)) {
            if (telephoneEvent) {
                if (!buffer.readRecord(encodeInputBuffer.get(), reader))
                    return false;
                pass.in.signal = 1;
                pass.in.length = SIGNAL_RECORD_LENGTH;
                playSignal(encodeInputBuffer.get(), peer);
                if (!codec.isEnabled())
                    return false;
                codec.encode(pass.in, pass.out);
                return true;
            }
            if (hasTelephoneEventCodec())
                result = false; // the record waits for the telephone-event entry's pass
        }
    }
    if (result && !direct && queued > 0) {
        bool record = false;
        if (!telephoneEvent && records && buffer.readRecord(encodeInputBuffer.get(), reader)) {
            record = true;
            pass.in.signal = 1;
            pass.in.length = SIGNAL_RECORD_LENGTH;
            if (signalCodec && signalCodec->isEnabled()) {
                // Each entry reading the layer's input plays its digits with tones of its own,
                // so that every call hears each tone whole at its codec's rate.
                signaltrans* tones = signalCodec.get();
                if (pass.reader) {
                    if (!pass.reader->tones)
                        pass.reader->tones = std::make_shared<signaltrans>();
                    tones = pass.reader->tones.get();
                }
                if (tones->getEffectiveRate() != rate)
                    tones->changeRate(rate);
                toneBuffer.resize(2 * TONE_TABLE_SAMPLES);
                codecFrame tone;
                tone.data = toneBuffer.data();
                tones->encode(pass.in, tone);
                pass.in = codecFrame();
                pass.in.data = toneBuffer.data();
                pass.in.length = tone.length;
                if (tone.length > 0)
                    codec.encode(pass.in, pass.out);
                else
                    result = false;
            } else
                result = false;
        }
        if (!record) {
            // Without a record, a read that would find no more than a frame is not tried.
            if (!telephoneEvent && (records || queued > bytes) &&
                buffer.readBytes(encodeInputBuffer.get(), bytes, reader)) {
                int32_t length = int32_t(bytes);
                auto* read = reinterpret_cast<int16_t*>(encodeInputBuffer.get());
                if (!stream) {
                    pass.read.assign(read, read + bytes / 2);
                    pass.readRate = readRate;
                }
                if (converter) {
                    const size_t n = std::min(converter->convert(readRate, rate, read, bytes / 2, legSamples),
                                              packetBufferSize / 2);
                    std::memcpy(read, legSamples.data(), n * 2);
                    length = int32_t(2 * n);
                } else if (readRate != rate && resampler)
                    length = 2 * resample(read, int(bytes / 2));
                pass.in.length = length;
                pass.samples = codec.getMediaType() == "audio";
                const int32_t made = codec.encode(pass.in, pass.out);
                log(3, "%s: reading len = %d from stream %p, codec %p, encoded as %d", "rtp::send", int(bytes),
                    static_cast<void*>(&buffer), static_cast<void*>(&codec), int(made));
                if (pass.out.length <= 0 && stream)
                    stream->nextTimestamp += uint32_t(codec.getClockRate()) * uint32_t(codec.getPacketDuration()) / 1000u;
            } else
                result = false;
        }
    } else if (codec.getMediaType() != "video")
        result = false;
    return result;
}

void rtp::insertSend(const codecInfo& entry, baseCodec& codec, rtpInfo& stream, const uint8_t* bytes, int length,
                     bool marker, int32_t timestampIncrement, bool video)
{
    if (length <= 0 || stream.receiveOnly)
        return;
    if (length + RTP_HEADER_LENGTH + srtpRoom > sendBuildBuffer) {
        log(3, "%s: frame of %d bytes dropped: larger than a packet", "rtp::insertSend", length);
        return;
    }
    const bool telephoneEvent = isTelephoneEvent(codec);
    baseCodec* protector = &codec;
    std::shared_ptr<baseCodec> kept;
    if (telephoneEvent && !stream.srtp) {
        // Events travel in the leg's own SRTP stream (its SSRC, its sequence numbers): they are
        // protected with the leg's contexts, or by the codec that carries the leg's speech, one
        // that sends before one that only decodes. A leg without a speech codec has no stream to
        // protect them in.
        std::lock_guard hold(codecs.lock);
        bool sends = false;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& held) {
            const auto& first = held->first();
            if (isTelephoneEvent(*first) || (kept && (sends || first->isDecodeOnly())))
                return;
            const auto& list = held->streamList();
            const auto at = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.get() == &stream; });
            if (at == list.end())
                return;
            kept = held->getCodec(size_t(at - list.begin()));
            sends = !first->isDecodeOnly();
        });
        if (kept)
            protector = kept.get();
        else if (negotiateSrtp) {
            log(3, "%s: event without a speech codec on its SRTP leg, dropped", "rtp::insertSend");
            return;
        }
    }
    uint8_t payloadType = codec.getPayloadTypeTx();
    stream.sendPayloadTypeOf(&entry, payloadType);
    auto packet = std::make_shared<rtpPacket>();
    const uint16_t sequence = stream.nextSequence;
    uint32_t timestamp = stream.nextTimestamp;
    const bool frameStart = stream.frameStart;
    packet->sequence = sequence;
    packet->ssrc = stream.ssrc;
    // The first audio packet of a stream begins its first talk spurt (RFC 3551 4.1).
    packet->marker = marker || (!video && !telephoneEvent && stream.packetsSent == 0);
    packet->payloadType = payloadType;
    packet->timestamp = timestamp;
    if (video) {
        stream.frameStart = marker;
        if (frameStart) {
            const uint32_t now = currentTickMs();
            if (stream.lastFrameTime == 0)
                stream.lastFrameTime = now;
            const uint32_t elapsed = now - stream.lastFrameTime;
            timestamp += uint32_t(uint64_t(elapsed) * 90000u / 1000u);
            packet->timestamp = timestamp;
            stream.lastFrameTime = now;
        }
    } else if (!telephoneEvent)
        timestamp += uint32_t(codec.getClockRate()) * uint32_t(codec.getPacketDuration()) / 1000u;
    else if (timestampIncrement != 0)
        timestamp += uint32_t(timestampIncrement);
    stream.nextSequence = uint16_t(sequence + 1);
    if (video)
        stream.nextTimestamp = packet->timestamp;
    else
        stream.nextTimestamp = timestamp;

    uint8_t built[sendBuildBuffer];
    packet->setPayload(bytes, length);
    int total = packet->build(built);
    int protectedLength = 0;
    if (stream.srtp) {
        std::lock_guard protecting(stream.srtp->sendLock);
        protectedLength = RTPStack::ProtectWith(stream.srtp->send, built, total);
    } else
        protectedLength = protector->protect(built, total);
    if (protectedLength <= 0 || protectedLength > sendBuildBuffer) {
        log(3, "%s: packet not protected, dropped", "rtp::insertSend");
        return;
    }
    packet->setPayload(built + RTP_HEADER_LENGTH, protectedLength - RTP_HEADER_LENGTH);
    stream.packetsSent++;
    stream.octetsSent += uint32_t(length);
    stream.lastSentTimestamp = packet->timestamp;
    // The addresses travel with the packet; the stream record itself is not kept.
    packet->localAddress = stream.localAddress;
    packet->localPort = stream.localPort;
    packet->remoteAddress = stream.remoteAddress;
    packet->remotePort = stream.remotePort;
    // Each audio frame leaves at its own deadline, one frame time after the one before, however
    // the tick that encoded it fell; a stream that starts, or whose frames came later than a
    // frame time past their deadline, begins a new schedule. A frame encoded after its deadline
    // (its samples came later in the writer's rhythm than the frame time foresaw, as 30 ms
    // frames from 20 ms writes do) moves the schedule back to it, so that the frames after it
    // keep one frame time between them. Events and video leave at once, but never before a
    // packet of their stream queued earlier.
    const sendClock::time_point now = sendClock::now();
    sendClock::time_point due = now;
    if (!video && !telephoneEvent && codec.getPacketDuration() > 0) {
        const auto period = frameTime(codec);
        if (stream.sendDue == sendClock::time_point{} || stream.sendDue + period < now)
            stream.sendDue = now + scheduleLead;
        else if (stream.sendDue < now)
            stream.sendDue = now;
        due = stream.sendDue;
        stream.sendDue += period;
    }
    if (due < stream.lastDue)
        due = stream.lastDue;
    stream.lastDue = due;
    std::lock_guard queued(sendLock);
    const auto at = sendQueue.emplace(due, std::move(packet));
    if (at == sendQueue.begin())
        pacerWake.notify_one();
    log(3, "%s: inserted rtp %d", "rtp::insertSend", total);
}

bool rtp::sender()
{
    // One sender at a time keeps the packets in order; the queue's lock is held only to take the
    // next packet, never across the call down (the layers below take their own locks there, and
    // a receiving thread holding those may be waiting for this queue).
    std::unique_lock busy(senderBusy, std::try_to_lock);
    if (!busy.owns_lock())
        return true;
    // A packet due by an earlier reading of the clock is due now: the clock is read again only
    // for a packet that was not due by the last reading.
    sendClock::time_point now = sendClock::now();
    for (;;) {
        std::shared_ptr<rtpPacket> packet;
        {
            std::lock_guard hold(sendLock);
            if (sendQueue.empty())
                break;
            if (sendQueue.begin()->first > now)
                now = sendClock::now();
            if (sendQueue.begin()->first > now)
                break;
            packet = std::move(sendQueue.begin()->second);
            sendQueue.erase(sendQueue.begin());
        }
        const int length = packet->build(packetBuffer.get());
        auto out = std::make_unique<msg>();
        out->setData(packetBuffer.get(), length);
        out->setL3Source(packet->localAddress);
        out->setL4Source(packet->localPort);
        out->setL3Destination(packet->remoteAddress);
        out->setL4Destination(packet->remotePort);
        out->setProtocol("rtp");
        log(3, "%s: sending rtp %d", "rtp::sender", length);
        if (lower)
            lower->down(this, std::move(out));
    }
    return true;
}

bool rtp::scheduleFull(const rtpInfo& stream, const baseCodec& codec, sendClock::time_point now)
{
    if (codec.getPacketDuration() <= 0 || stream.sendDue == sendClock::time_point{})
        return false;
    return stream.sendDue > now + framesAhead * frameTime(codec);
}

void rtp::pace()
{
    std::unique_lock hold(sendLock);
    while (!pacerStop) {
        if (sendQueue.empty()) {
            pacerWake.wait(hold);
            continue;
        }
        const sendClock::time_point due = sendQueue.begin()->first;
        if (due > sendClock::now()) {
            pacerWake.wait_until(hold, due);
            continue;
        }
        hold.unlock();
        sender();
        hold.lock();
        pacerWake.wait_for(hold, pacingGrain, [this] { return pacerStop; });
    }
}

void rtp::startPacer()
{
    std::lock_guard hold(sendLock);
    if (pacer.joinable())
        return;
    pacerStop = false;
    pacer = std::thread(&rtp::pace, this);
}

void rtp::stopPacer()
{
    std::thread ending;
    {
        std::lock_guard hold(sendLock);
        pacerStop = true;
        ending = std::move(pacer);
    }
    pacerWake.notify_all();
    if (!ending.joinable())
        return;
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();
    else
        ending.join();
}

bool rtp::openResampler(int32_t source, int32_t codecRate)
{
    closeResampler();
    resampler = dll_audio_resample_init(1, 1, codecRate, source, resampleModule());
    resampleFrom = source;
    resampleTo = codecRate;
    return resampler != nullptr;
}

int rtp::resample(int16_t* samples, int count)
{
    if (!resampler || resampleFrom <= 0)
        return count;
    const int made = dll_audio_resample_stream(resampler, resampled, samples, count, resampleModule());
    // The filter holds some samples back: what comes out joins a carry, from which each frame
    // takes exactly its share (the first frames start with the filter's delay as silence).
    const int want = int(int64_t(count) * resampleTo / resampleFrom);
    if (made > 0)
        resampleCarry.insert(resampleCarry.end(), resampled.begin(), resampled.begin() + made);
    if (int(resampleCarry.size()) < want)
        resampleCarry.insert(resampleCarry.begin(), size_t(want) - resampleCarry.size(), int16_t(0));
    const int room = int(packetBufferSize / 2);
    const int n = want < room ? want : room;
    std::memcpy(samples, resampleCarry.data(), size_t(n) * 2);
    resampleCarry.erase(resampleCarry.begin(), resampleCarry.begin() + n);
    // A carry that grows past two frames is clock drift of the filter: the oldest go.
    if (resampleCarry.size() > size_t(2 * n))
        resampleCarry.erase(resampleCarry.begin(), resampleCarry.end() - 2 * n);
    return n;
}

void rtp::closeResampler()
{
    if (resampler)
        dll_audio_resample_close(resampler, resampleModule());
    resampler = nullptr;
    resampleCarry.clear();
}

void rtp::playSignal(const uint8_t* record, const std::string& peer)
{
    std::vector<protocol*> audio;
    collectUpper("audio", audio, true);
    for (protocol* layer : audio) {
        auto* output = dynamic_cast<rtpAudioOutput*>(layer);
        if (!output || !signalCodec || !signalCodec->isEnabled())
            continue;
        const int32_t rate = output->getSamplingRate();
        if (rate > 0 && signalCodec->getEffectiveRate() != rate)
            signalCodec->changeRate(rate);
        toneBuffer.resize(2 * TONE_TABLE_SAMPLES);
        codecFrame in;
        in.data = const_cast<uint8_t*>(record);
        in.length = SIGNAL_RECORD_LENGTH;
        in.signal = 1;
        codecFrame out;
        out.data = toneBuffer.data();
        signalCodec->encode(in, out);
        if (out.length > 0)
            output->playStream(reinterpret_cast<const int16_t*>(toneBuffer.data()), out.length / 2, peer, out.end != 0);
    }
}

} // namespace vq
