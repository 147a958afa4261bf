// The receive road of the rtp layer: a datagram from udp matched to its call leg, counted
// (received, lost, far-end SSRC and sequence, jitter), decoded by the codec of its payload type
// and passed up to the layers above, or written into the hairpin peer's stream buffer so that
// the other leg hears it; and the voice-activity and silence events of every stream.
#include "media/layers/rtp.h"

#include "core/util/process.h"
#include "media/RTPData.h"
#include "media/RTPStack.h"
#include "media/codec/codecCatalogue.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <time.h>

namespace vq {

namespace {

// A forward step of the sequence number this large or larger is a restart or a late packet,
// never a gap.
constexpr uint16_t largestGap = 3000;

// The static payload type of comfort noise at 8000 Hz (RFC 3551).
constexpr uint8_t rtpComfortNoiseType = 13;

// The arrival time in units of the clock rate (monotonic).
int64_t arrivalUnits(int32_t clockRate)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * clockRate + int64_t(now.tv_nsec) * clockRate / 1000000000LL;
}

} // namespace

int rtp::sendUp(msg& packet)
{
    std::lock_guard hold(codecs.lock);
    if (loopback) {
        for (const auto& stream : allStreams()) {
            if (!lower)
                break;
            auto echo = std::make_unique<msg>(packet);
            echo->setL3Source(stream->localAddress);
            echo->setL4Source(stream->localPort);
            echo->setL3Destination(stream->remoteAddress);
            echo->setL4Destination(stream->remotePort);
            echo->setProtocol("rtp");
            lower->down(this, std::move(echo));
        }
        return 2;
    }
    const int length = packet.getLength(-1);
    const uint8_t* bytes = packet.getData(-1);
    // RTCP multiplexed on the RTP port (packet types 200 to 204) is no media.
    if (length >= 2 && bytes[1] >= 200 && bytes[1] <= 204)
        return 2;
    auto parsed = std::make_shared<rtpPacket>();
    if (length < RTP_HEADER_LENGTH || !parsed->parse(bytes, length)) {
        // Shorter than the fixed header: an error of the leg it came from.
        if (auto stream = matchStream(packet, 0))
            ++stream->errorCount;
        log(7, "%s: datagram of %d bytes shorter than an RTP header discarded", "rtp::sendUp", length);
        return 2;
    }
    parsed->stream = matchStream(packet, parsed->ssrc);
    if (!parsed->stream)
        return 2;
    // RFC 3550 A.1: a datagram that fails the checks is discarded and counted as an error, not
    // as received; the decoder gets the payload without CSRC list, extension and padding.
    // Under SRTP the engine authenticates and decrypts the datagram as it came.
    int offset = 0, payloadLength = 0;
    if (!rtpPayloadSpan(bytes, length, offset, payloadLength, !negotiateSrtp)) {
        ++parsed->stream->errorCount;
        log(7, "%s: invalid RTP datagram of %d bytes discarded", "rtp::sendUp", length);
        return 2;
    }
    if (!negotiateSrtp && (offset != RTP_HEADER_LENGTH || payloadLength != length - RTP_HEADER_LENGTH))
        parsed->setPayload(bytes + offset, payloadLength);
    {
        std::lock_guard queued(receiveLock);
        receiveQueue.push_back(std::move(parsed));
    }
    receive();
    return 2;
}

std::shared_ptr<rtpInfo> rtp::matchStream(const msg& packet, uint32_t ssrc)
{
    std::lock_guard hold(codecs.lock);
    const std::string& address = packet.getL3Source();
    const std::string& port = packet.getL4Source();
    std::string key;
    key.reserve(address.size() + 1 + port.size());
    key += address;
    key += '\0';
    key += port;
    if (auto stream = rememberedStream(addressLookups, key, [&](const rtpInfo& s) {
            return s.remotePort == port && s.remoteAddress == address;
        }))
        return stream;
    if (auto stream = firstStream([&](const rtpInfo& s) { return s.haveFarEndSequence && s.farEndSsrc == ssrc; }))
        return stream;
    std::shared_ptr<rtpInfo> last;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        auto list = entry->getStreams();
        if (!list.empty())
            last = list.front();
    });
    return last;
}

void rtp::countReceived(rtpInfo& stream, const rtpPacket& packet)
{
    stream.lastPacketTime = 0;
    if (stream.silent) {
        stream.silent = false;
        event("%s %s\n", "vad", stream.peerId.c_str());
        if (!stream.peerId.empty())
            peerEvent(stream.peerId, "%s\n", "vad");
    }
    ++stream.receivedCount;
    ++stream.intervalReceived;
    stream.farEndSsrc = packet.ssrc;
    if (!stream.haveFarEndSequence) {
        stream.haveFarEndSequence = true;
        stream.farEndSequence = packet.sequence;
        stream.baseSequence = packet.sequence;
        stream.sequenceCycles = 0;
        stream.expectedBefore = 0;
    } else {
        const uint16_t step = uint16_t(packet.sequence - stream.farEndSequence);
        // Forward: the highest sequence number moves on; duplicates and late packets leave it.
        if (step != 0 && step < largestGap) {
            if (packet.sequence < stream.farEndSequence)
                stream.sequenceCycles += 1;
            stream.farEndSequence = packet.sequence;
        } else if (step >= largestGap && uint16_t(stream.farEndSequence - packet.sequence) >= largestGap) {
            // A jump far ahead: the source restarted its numbering; what the old numbering
            // expected stays expected.
            stream.expectedBefore += int64_t(stream.sequenceCycles) * 65536 + stream.farEndSequence -
                                     stream.baseSequence + 1;
            stream.sequenceCycles = 0;
            stream.farEndSequence = packet.sequence;
            stream.baseSequence = packet.sequence;
        }
    }
    // RFC 3550 A.3: lost = expected - received, so a packet that comes late (after one sent
    // behind it) is received, not lost; a duplicate makes up for one lost.
    const int64_t expected = stream.expectedBefore + int64_t(stream.sequenceCycles) * 65536 +
                             stream.farEndSequence - stream.baseSequence + 1;
    const int32_t lost = int32_t(std::clamp<int64_t>(expected - stream.receivedCount, 0, INT32_MAX));
    stream.intervalLost += lost - stream.lostCount;
    stream.lostCount = lost;
    // Per cent of the packets expected, rounded.
    stream.lossRate = expected > 0 ? int32_t((int64_t(lost) * 100 + expected / 2) / expected) : 0;
    checkReportDue(stream);
}

void rtp::checkReportDue(rtpInfo& stream)
{
    const int64_t now = int64_t(std::time(nullptr));
    if (now <= stream.nextStatsReport)
        return;
    stream.nextStatsReport = now + 5;
    reportStreamStats(stream);
}

void rtp::reportStreamStats(rtpInfo& stream)
{
    if (!watch)
        return;
    std::string names;
    if (!getStats(names, ""))
        return;
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string::npos)
            end = names.size();
        const std::string name = names.substr(start, end - start);
        if (!name.empty() && isPacketStat(name))
            reportStats(name, stream.peerId);
        start = end + 1;
    }
}

std::shared_ptr<baseCodec> rtp::legDecoder(rtpInfo& stream, const codecInfo& entry, std::shared_ptr<baseCodec> shared)
{
    if (stream.ownDecoders.empty() || !shared)
        return shared;
    const auto own = std::find_if(stream.ownDecoders.begin(), stream.ownDecoders.end(),
                                  [&](const rtpInfo::ownDecoder& d) { return d.entry == &entry; });
    if (own == stream.ownDecoders.end())
        return shared;
    if (!own->made) {
        own->made = true;
        own->codec = makeStatefulAudioCodecLike(*shared);
        if (own->codec && !own->codec->createStack())
            own->codec.reset();
        if (auto& codec = own->codec) {
            // The shared codec's settings (its own encoded-data file aside), then the leg's format.
            const std::string prefix = "set " + getId() + " codec " + shared->getName() + " ";
            const std::string lines = shared->get(*this);
            for (size_t at = 0; at < lines.size();) {
                size_t end = lines.find('\n', at);
                if (end == std::string::npos)
                    end = lines.size();
                if (lines.compare(at, prefix.size(), prefix) == 0) {
                    const std::string line = lines.substr(at + prefix.size(), end - at - prefix.size());
                    const size_t blank = line.find(' ');
                    const std::string name = line.substr(0, blank);
                    if (name.find("Encoded_Data") == std::string::npos)
                        codec->set(name, blank == std::string::npos ? std::string() : line.substr(blank + 1));
                }
                at = end + 1;
            }
            codec->setPayloadTypeRx(shared->getPayloadTypeRx());
            codec->setPayloadTypeTx(shared->getPayloadTypeTx());
            codec->processSdp(own->fmtp, own->encoding, own->side);
            codec->set("Sampling_Rate", std::to_string(codec->getEffectiveRate()));
            codec->reset();
            log(7, "%s: leg %s decodes %s with a decoder of its own", "rtp::receive", stream.peerId.c_str(),
                shared->getName().c_str());
        }
    }
    return own->codec ? own->codec : shared;
}

std::shared_ptr<baseCodec> rtp::receiveCodec(uint8_t payloadType, const std::shared_ptr<rtpInfo>& stream)
{
    std::lock_guard hold(codecs.lock);
    if (auto entry = codecs.findCodecInfo(payloadType)) {
        // The codec at the stream's place among the entry's streams (past the end: the last).
        const auto& list = entry->streamList();
        size_t& place = stream->entryPlace;
        if (place >= list.size() || list[place] != stream)
            place = size_t(std::find(list.begin(), list.end(), stream) - list.begin());
        return legDecoder(*stream, *entry, entry->getCodec(place));
    }
    // A second call leg that negotiated its own payload type for a codec entry.
    for (const auto& [heldEntry, pt] : stream->sendPayloadTypes) {
        if (pt != payloadType)
            continue;
        const auto* held = heldEntry;   // a structured binding the look-up below can capture
        std::shared_ptr<baseCodec> found;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            if (!found && entry.get() == held)
                found = legDecoder(*stream, *entry, entry->getCodecForStream(stream));
        });
        if (found)
            return found;
    }
    return nullptr;
}

void rtp::receive()
{
    std::lock_guard hold(receiveLock);
    // Drained whole: two packets queued together are both decoded.
    while (!receiveQueue.empty()) {
        std::shared_ptr<rtpPacket> packet = std::move(receiveQueue.front());
        receiveQueue.pop_front();
        const std::shared_ptr<rtpInfo> stream = packet->stream;
        if (!stream)
            continue;
        // A payload type the call did not negotiate is an invalid packet (RFC 3550 A.1).
        auto codec = receiveCodec(packet->payloadType, stream);
        // Comfort noise (RFC 3389: payload type 13, or the type the call agreed for it) that a far
        // end with voice activity detection sends in a pause: received, and heard as the pause's
        // silence.
        const auto& noiseTypes = stream->comfortNoiseTypes;
        const bool comfortNoise =
            !codec && (packet->payloadType == rtpComfortNoiseType ||
                       std::find(noiseTypes.begin(), noiseTypes.end(), packet->payloadType) != noiseTypes.end());
        if (!codec && !comfortNoise) {
            ++stream->errorCount;
            log(3, "%s: failed to get codec for pt:%d", "rtp::receive", int(packet->payloadType));
            continue;
        }
        const uint8_t* payload = packet->getPayload();
        int payloadLength = packet->getPayloadLength();
        if (negotiateSrtp) {
            // The leg's own receive context authenticates and decrypts the datagram as it came;
            // one that fails is dropped, neither counted as received nor played.
            rtpLegSrtp* contexts = nullptr;
            {
                std::lock_guard hold(codecs.lock);
                contexts = stream->srtp.get();
            }
            if (contexts) {
                const int total = RTP_HEADER_LENGTH + payloadLength;
                unprotectBuffer.resize(size_t(total));
                std::memcpy(unprotectBuffer.data(), packet->getHeader().data(), RTP_HEADER_LENGTH);
                if (payloadLength > 0)
                    std::memcpy(unprotectBuffer.data() + RTP_HEADER_LENGTH, payload, size_t(payloadLength));
                int opened = 0;
                {
                    std::lock_guard opening(contexts->receiveLock);
                    opened = RTPStack::UnprotectWith(contexts->receive, unprotectBuffer.data(), total);
                }
                int offset = 0;
                if (opened < RTP_HEADER_LENGTH ||
                    !rtpPayloadSpan(unprotectBuffer.data(), opened, offset, payloadLength)) {
                    ++stream->errorCount;
                    log(3, "%s: cannot authenticate incoming packet", "rtp::receive");
                    continue;
                }
                payload = unprotectBuffer.data() + offset;
            }
        }
        countReceived(*stream, *packet);
        if (comfortNoise) {
            // The pause so far is silence at the rate of the leg's speech, up to this update.
            if (const auto speech = stream->pauseCodec.lock())
                fillPause(stream, speech, packet->timestamp);
            stream->inPause = true;
            continue;
        }
        // Interarrival jitter in timestamp units (RFC 3550 A.8).
        const int32_t clockRate = codec->getClockRate() > 0 ? codec->getClockRate() : 8000;
        const int64_t transit = arrivalUnits(clockRate) - int64_t(packet->timestamp);
        if (stream->haveTransit) {
            const int64_t d = std::llabs(transit - stream->lastTransit);
            // A timestamp jump of the far end (a new talk spurt of another source) is no jitter.
            if (d < int64_t(clockRate) * 10)
                stream->jitter += (double(d) - stream->jitter) / 16.0;
        }
        stream->lastTransit = transit;
        stream->haveTransit = true;

        codecFrame in;
        in.data = const_cast<uint8_t*>(payload);
        in.length = payloadLength;
        std::memcpy(in.rtpHeader, packet->getHeader().data(), RTP_HEADER_LENGTH);
        if (stream->inPause && audioSpeech(*codec)) {
            // Speech again after comfort noise: the rest of the pause first, as silence.
            fillPause(stream, codec, packet->timestamp);
            stream->inPause = false;
        }
        codecFrame out;
        out.data = decodeBuffer.get();
        const int32_t decoded = codec->decode(in, out);
        if (decoded <= 0 || out.length <= 0)
            continue;
        if (audioSpeech(*codec)) {
            // Where the leg's speech ends in its timestamps: a pause after it is filled from there.
            const int32_t clock = codec->getClockRate() > 0 ? codec->getClockRate() : 8000;
            const int32_t rate = codec->getEffectiveRate() > 0 ? codec->getEffectiveRate() : clock;
            stream->speechEnd = packet->timestamp + uint32_t(int64_t(out.length / 2) * clock / rate);
            stream->haveSpeechEnd = true;
            stream->pauseCodec = codec;
        }
        passReceived(stream, *codec, out.data, out.length, out);
    }
}

bool rtp::audioSpeech(const baseCodec& codec)
{
    return codec.getMediaType() == "audio" && codec.getName() != "telephone-event";
}

void rtp::fillPause(const std::shared_ptr<rtpInfo>& stream, const std::shared_ptr<baseCodec>& speech,
                    uint32_t timestamp)
{
    if (!stream->haveSpeechEnd)
        return;
    const int32_t clock = speech->getClockRate() > 0 ? speech->getClockRate() : 8000;
    const int32_t rate = speech->getEffectiveRate() > 0 ? speech->getEffectiveRate() : clock;
    const int64_t gap = int32_t(timestamp - stream->speechEnd);
    if (gap <= 0)
        return;
    stream->speechEnd = timestamp;
    // A jump beyond ten seconds is a new timeline of the far end, not a pause to fill.
    if (gap > int64_t(clock) * 10)
        return;
    const size_t bytes = std::min(size_t(gap * rate / clock) * 2, decodeBufferSize);
    std::memset(decodeBuffer.get(), 0, bytes);
    const codecFrame silence;
    passReceived(stream, *speech, decodeBuffer.get(), int32_t(bytes), silence);
}

void rtp::passReceived(const std::shared_ptr<rtpInfo>& stream, baseCodec& codec, const uint8_t* decoded,
                         int32_t decodedLength, const codecFrame& out)
{
    int32_t length = decodedLength < int32_t(decodeBufferSize) ? decodedLength : int32_t(decodeBufferSize);
    const uint8_t* data = decoded;
    const std::string eventText = out.key ? std::string(out.end ? "e:" : "s:") + out.key : std::string();
    std::shared_ptr<rtpInfo> peer = stream->hairpinPeer.lock();
    const bool audio = codec.getMediaType() == "audio";
    const bool ringLeg = !peer && stream->ring != 0 && audio;
    // Audio goes up at the rate of the layers above (a 16-kHz codec's to the detector's
    // 8000), into a mixing ring at the ring's one rate, and to a hairpinned leg at the rate
    // that leg reads its input at. An 8000-Hz codec's audio of a plain leg goes up as it
    // came unless "Source_Rate" is set (the tools above read 8000 Hz), so that look at the
    // layers above is spared on every packet.
    const int32_t codecRate = audio ? codec.getEffectiveRate() : 0;
    if (audio && length >= 2 && (ringLeg || peer || codecRate != 8000 || sourceRate != 0)) {
        const int32_t above = pcmRateAbove();
        const int32_t to = ringLeg ? ringRate(stream->ring, above)
                           : peer  ? (above != 0 ? above : legAudioRate(*peer))
                                   : above;
        if (to > 0 && codecRate > 0 && to != codecRate) {
            // The decode buffer is the start of an allocation: aligned for samples.
            const size_t n = stream->receivedRate.convert(codecRate, to, reinterpret_cast<const int16_t*>(decoded),
                                                          size_t(length) / 2, legSamples);
            length = int32_t(2 * n);
            data = reinterpret_cast<const uint8_t*>(legSamples.data());
        }
        if (length <= 0)
            return;
    }
    if (ringLeg) {
        // A leg of a mixing ring goes up in the ring's mix; a telephone event goes up on its
        // own, so that its key reaches the layers above.
        mixIntoRing(stream->ring, stream->serial, reinterpret_cast<const int16_t*>(data), size_t(length) / 2,
                    eventText.empty());
        if (eventText.empty())
            return;
    }
    auto up = std::make_unique<msg>();
    up->setPicture(out.width, out.height);
    if (!eventText.empty())
        up->setEventText(eventText);
    up->setData(data, length);
    if (!peer) {
        if (!stream->peerId.empty())
            up->setAccessId(stream->peerId);
        up->setProtocol("recorder");
        log(7, "%s: sending up %s", "rtp::receive", stream->peerId.c_str());
        rtp* target = this;
        if (videoMedia.load(std::memory_order_relaxed) && routeToAudio)
            if (rtp* audio = findPeerRtp(""))
                target = audio;
        if (!target->passToEveryClaimant(up))
            target->in(std::move(up), false);
    } else {
        up->setL3Source(peer->localAddress);
        up->setL4Source(peer->localPort);
        up->setL3Destination(peer->remoteAddress);
        up->setL4Destination(peer->remotePort);
        up->setProtocol("rtp");
        up->setAccessId(peer->peerId);
        log(7, "%s: hairpining %p from %s:%s to %s:%s", "rtp::receive", static_cast<void*>(peer.get()),
            peer->localAddress.c_str(), peer->localPort.c_str(), peer->remoteAddress.c_str(),
            peer->remotePort.c_str());
        down(this, std::move(up));
    }
}

bool rtp::linkLegs(const std::string& first, const std::string& second)
{
    std::lock_guard hold(codecs.lock);
    const auto a = findStream(first), b = findStream(second);
    if (!a || !b || a == b)
        return false;
    if (a->ring == 0 && b->ring == 0) {
        a->ring = b->ring = ++lastRing;
    } else if (a->ring == 0) {
        a->ring = b->ring;
    } else if (b->ring == 0) {
        b->ring = a->ring;
    } else if (a->ring != b->ring) {
        // Two rings become one.
        const int32_t joined = b->ring;
        for (const auto& stream : allStreams())
            if (stream->ring == joined)
                stream->ring = a->ring;
        ringMixes.erase(joined);
        std::erase_if(ringInputRates, [&](const auto& item) { return item.first.first == joined; });
    }
    return true;
}

void rtp::forgetEmptyRing(int32_t ring)
{
    for (const auto& stream : allStreams())
        if (stream->ring == ring)
            return;
    ringMixes.erase(ring);
    std::erase_if(ringInputRates, [&](const auto& item) { return item.first.first == ring; });
}

bool rtp::unlinkLeg(const std::string& peer)
{
    std::lock_guard hold(codecs.lock);
    const auto stream = findStream(peer);
    if (!stream || stream->ring == 0)
        return false;
    const int32_t left = stream->ring;
    stream->ring = 0;
    stream->mix.clear();
    forgetEmptyRing(left);
    return true;
}

void ringMix::add(uint64_t leg, const int16_t* block, size_t count, const std::vector<uint64_t>& members)
{
    std::erase_if(written, [&](const std::pair<uint64_t, size_t>& share) {
        return std::find(members.begin(), members.end(), share.first) == members.end();
    });
    auto share = std::find_if(written.begin(), written.end(),
                              [&](const std::pair<uint64_t, size_t>& s) { return s.first == leg; });
    if (share == written.end())
        share = written.insert(written.end(), {leg, 0});
    size_t& at = share->second;
    if (samples.size() < at + count)
        samples.resize(at + count, 0);
    for (size_t i = 0; i < count; ++i)
        samples[at + i] += block[i];
    at += count;
}

bool ringMix::takeFrame(size_t count, std::vector<int16_t>& frame)
{
    size_t least = SIZE_MAX, most = 0;
    for (const auto& share : written) {
        least = std::min(least, share.second);
        most = std::max(most, share.second);
    }
    if (count == 0 || samples.size() < count || (least < count && most < 3 * count))
        return false;
    if (least < count)
        std::erase_if(written, [&](const std::pair<uint64_t, size_t>& share) { return share.second < count; });
    frame.resize(count);
    for (size_t i = 0; i < count; ++i)
        frame[i] = int16_t(std::clamp<int32_t>(samples[i], INT16_MIN, INT16_MAX));
    samples.erase(samples.begin(), samples.begin() + long(count));
    for (auto& share : written)
        share.second = share.second > count ? share.second - count : 0;
    return true;
}

int32_t rtp::legAudioRate(const rtpInfo& stream)
{
    int32_t rate = 0;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        const auto& first = entry->first();
        if (rate != 0 || first->getMediaType() != "audio" || first->getName() == "telephone-event")
            return;
        const auto& held = entry->streamList();
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i].get() == &stream) {
                rate = entry->getCodec(i)->getEffectiveRate();
                break;
            }
    });
    return rate > 0 ? rate : 8000;
}

int32_t rtp::ringRate(int32_t ring, int32_t rateAbove)
{
    if (rateAbove > 0)
        return rateAbove;
    int32_t rate = 0;
    for (const auto& stream : allStreams())
        if (stream->ring == ring)
            rate = std::max(rate, legAudioRate(*stream));
    return rate > 0 ? rate : 8000;
}

void rtp::ringMembers(int32_t ring, std::vector<std::shared_ptr<rtpInfo>>& legs, std::vector<uint64_t>& serials)
{
    // Each leg once (a leg of two codec entries is listed by both).
    legs.clear();
    serials.assign(1, 0);
    for (const auto& stream : allStreams())
        if (stream->ring == ring && std::find(legs.begin(), legs.end(), stream) == legs.end()) {
            legs.push_back(stream);
            serials.push_back(stream->serial);
        }
}

void rtp::drainLegMix(rtpInfo& leg, size_t count)
{
    // A leg that sends nothing keeps a full buffer: its frames are dropped.
    while (leg.mix.takeFrame(count, ringFrame))
        leg.buffer->writeBytes(ringFrame.data(), uint32_t(count * 2));
}

void rtp::mixIntoLeg(rtpInfo& leg, const int16_t* samples, size_t count)
{
    if (count == 0 || leg.ring == 0)
        return;
    std::vector<std::shared_ptr<rtpInfo>> legs;
    std::vector<uint64_t> serials;
    ringMembers(leg.ring, legs, serials);
    leg.mix.add(leg.serial, samples, count, serials);
    drainLegMix(leg, count);
}

void rtp::mixIntoRing(int32_t ring, uint64_t source, const int16_t* samples, size_t count, bool heardAbove)
{
    if (count == 0 || ring == 0)
        return;
    // The legs of the ring and the layer's own input. A leg's mix also keeps the share of what
    // is written for that leg alone (under its own serial number).
    std::vector<std::shared_ptr<rtpInfo>> members;
    std::vector<uint64_t> serials;
    ringMembers(ring, members, serials);
    for (const auto& leg : members) {
        if (leg->serial == source)
            continue;
        leg->mix.add(source, samples, count, serials);
        drainLegMix(*leg, count);
    }
    // The layers above hear the ring as one call: the sum of all its legs.
    if (!heardAbove)
        return;
    ringMix& whole = ringMixes[ring];
    whole.add(source, samples, count, serials);
    while (whole.takeFrame(count, ringFrame)) {
        auto up = std::make_unique<msg>();
        up->setData(reinterpret_cast<const uint8_t*>(ringFrame.data()), int(count * 2));
        up->setProtocol("recorder");
        log(7, "%s: sending up ring %d", "rtp::receive", int(ring));
        if (!passToEveryClaimant(up))
            in(std::move(up), false);
    }
}

void rtp::detectSilence()
{
    std::lock_guard hold(codecs.lock);
    const int64_t now = int64_t(std::time(nullptr));
    // Every tick walks the streams in place; the few that fall silent are told of after it, in
    // stream order.
    std::vector<std::shared_ptr<rtpInfo>> fallen;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        for (const auto& stream : entry->streamList()) {
            if (stream->silent)
                continue;
            if (stream->lastPacketTime != 0 && now - stream->lastPacketTime > stream->silenceTimeout) {
                stream->silent = true;
                fallen.push_back(stream);
            } else if (stream->lastPacketTime == 0)
                stream->lastPacketTime = now;
        }
    });
    for (const auto& stream : fallen) {
        event("%s %s\n", "silence", stream->peerId.c_str());
        if (!stream->peerId.empty())
            peerEvent(stream->peerId, "%s\n", "silence");
    }
}

} // namespace vq
