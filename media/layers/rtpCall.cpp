// Call media of the rtp layer: a call leg's stream started from the agreed SDP and ended again,
// two legs bridged into each other, and the media descriptions of a set of rtp layers offered
// for a local SDP.
#include "media/layers/rtp.h"

#include "core/util/textConversion.h"
#include "emulation/pcapPlayer.h"
#include "media/RTPStack.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vq {

namespace {

bool isTelephoneEventName(const std::string& name)
{
    return name == "telephone-event";
}

// The encoding name peers give a codec: RFC 6416 names LATM audio "MP4A-LATM".
std::string remoteNameOf(const std::string& codecName)
{
    return codecName == "mp4v-latm" ? "mp4a-latm" : codecName;
}

} // namespace

std::unique_ptr<rtpLegSrtp> rtp::legSrtp(const std::string& mediaType, const std::string& crypto, uint8_t side,
                                         const uint8_t* remoteKey, const uint8_t* remoteSalt)
{
    auto contexts = std::make_unique<rtpLegSrtp>();
    srtpLayerKeying local = srtpKeyingOf(*this, mediaType);
    const bool sent = RTPStack::InitiateSrtpContext(contexts->send, local.cipher, local.tagLength, local.key,
                                                    local.salt, local.authentication, true);
    std::memset(local.key, 0, sizeof local.key);
    std::memset(local.salt, 0, sizeof local.salt);
    // A leg whose attribute cannot be used keeps contexts that open nothing: its packets are
    // dropped, never sent or played in the clear.
    if (!sent || !RTPStack::NegotiateSrtpContexts(contexts->receive, &contexts->send, crypto.c_str(), side != 0,
                                                  remoteKey, remoteSalt))
        log(3, "%s: SRTP of the leg not set up", "rtp::newMedia");
    return contexts;
}

void rtp::tellMediaState(const std::string& peerId, bool started, bool clearPeer)
{
    std::vector<protocol*> tools;
    collectUpper("player", tools, true);
    collectUpper("tts", tools, true);
    for (protocol* layer : tools) {
        layer->setAccessId(peerId);
        if (clearPeer)
            layer->setPeerId("");
        if (auto* listener = dynamic_cast<rtpMediaListener*>(layer))
            listener->onMediaState(this, started);
    }
    std::vector<protocol*> replays;
    collectUpper("pcap", replays, true);
    for (protocol* layer : replays) {
        layer->setAccessId(peerId);
        layer->setPeerId("");
        if (auto* replay = dynamic_cast<pcapPlayer*>(layer))
            replay->onMediaState(this, started);
        else if (auto* listener = dynamic_cast<rtpMediaListener*>(layer))
            listener->onMediaState(this, started);
    }
}

bool rtp::newMedia(std::vector<rtpMediaLine>* lines, const std::vector<rtpMediaLine>* other, const std::string& crypto,
                   uint8_t side, const std::string& localAddress, const std::string& localPort,
                   const std::string& remoteAddress, const std::string& remotePort,
                   const std::vector<std::string>& encodings, const std::vector<uint8_t>& payloadTypes,
                   const std::vector<std::string>& fmtps, const std::string& peerId, const uint8_t* remoteKey,
                   const uint8_t* remoteSalt)
{
    auto stream = std::make_shared<rtpInfo>();
    stream->peerId = peerId;
    stream->localAddress = localAddress;
    stream->localPort = localPort;
    stream->remoteAddress = remoteAddress;
    stream->remotePort = remotePort;
    if (localAddress == "0.0.0.0" || remoteAddress == "0.0.0.0")
        return true;
    const bool onHold = lines && std::any_of(lines->begin(), lines->end(), [](const rtpMediaLine& l) { return l.hold; });
    stream->receiveOnly =
        lines && std::any_of(lines->begin(), lines->end(), [](const rtpMediaLine& l) { return l.receiveOnly; });
    const bool plainLeg = lines && !lines->empty() &&
                          std::all_of(lines->begin(), lines->end(), [](const rtpMediaLine& l) { return l.plain; });
    bool firstStream = false;
    if (!encodings.empty()) {
        // What is still queued for this leg's addresses belongs to its earlier media; the other
        // calls' packets stay. Once, before the leg joins any entry: what the send road queues
        // for it from then on is its new media's.
        std::lock_guard hold(sendLock);
        std::erase_if(sendQueue, [&](const auto& item) {
            const rtpPacket& packet = *item.second;
            return packet.remotePort == remotePort && packet.localPort == localPort &&
                   packet.remoteAddress == remoteAddress && packet.localAddress == localAddress;
        });
    }
    for (size_t i = 0; i < encodings.size(); ++i) {
        const std::string& encoding = encodings[i];
        const uint8_t remotePt = i < payloadTypes.size() ? payloadTypes[i] : 0;
        const std::string fmtp = i < fmtps.size() ? fmtps[i] : std::string();
        log(7, "%s: entering to check %s", "rtp::newMedia", encoding.c_str());
        const size_t slash = encoding.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string remoteName = toLowerCopy(encoding.substr(0, slash));
        if (remoteName == "cn") {
            // Comfort noise has no codec entry: its packets are the pauses' silence.
            std::lock_guard hold(codecs.lock);
            stream->comfortNoiseTypes.push_back(remotePt);
            continue;
        }
        std::vector<std::pair<uint8_t, std::shared_ptr<codecInfo>>> entries;
        codecs.forEachEntry([&](uint8_t key, const std::shared_ptr<codecInfo>& entry) { entries.emplace_back(key, entry); });
        // One line of the leg goes to one entry: two entries of one encoding (two h264 codecs
        // under their own payload types) take the leg's two lines of it one each, instead of both
        // moving under the first line's payload type, where one of them would fall out of the map.
        bool lineTaken = false;
        for (const auto& [key, entry] : entries) {
            if (lineTaken)
                break;
            std::shared_ptr<baseCodec> codec;
            {
                std::lock_guard hold(codecs.lock);
                codec = entry->getCodec(entry->streamList().size());
            }
            if (!codec)
                continue;
            log(7, "%s: checking codec %s against %s (codec %p)", "rtp::newMedia", remoteName.c_str(),
                codec->getName().c_str(), static_cast<void*>(codec.get()));
            const std::string name = codec->getName();
            if (toLowerCopy(name) != remoteName && (name.empty() || remoteName.find(name) == std::string::npos) &&
                remoteNameOf(name) != remoteName)
                continue;
            bool first, ownLater, sharing;
            {
                std::lock_guard hold(codecs.lock);
                const auto& held = entry->streamList();
                // A leg whose offer lists the encoding again (under another payload type) is on
                // the entry already: added twice, every frame would go to it twice.
                if (std::find(held.begin(), held.end(), stream) != held.end())
                    continue;
                first = held.empty();
                // A later call leg on an H.264 entry that holds a codec of its own for it (one
                // added for each leg) takes that leg's format parameters: its packetization mode
                // and profile, and the answer to them. A leg sharing an earlier leg's codec keeps
                // what the codec has.
                ownLater = !first && held.size() < entry->codecCount() && toLowerCopy(codec->getName()) == "h264";
                // A leg past the entry's codecs shares the last one with the leg before it: it
                // decodes through a decoder of its own, so that no far end's packets run into
                // another's decoder state.
                sharing = !first && held.size() >= entry->codecCount();
            }
            auto applyFormat = [&] {
                log(7, "%s: fmtp [%s], codec [%s], aside [%d]", "rtp::newMedia", fmtp.c_str(), encoding.c_str(),
                    int(side));
                codec->processSdp(fmtp, encoding, side);
                int bandwidth = 0;
                if (other)
                    for (const rtpMediaLine& line : *other)
                        if (equalsNoCase(line.encodingName, encoding))
                            bandwidth = line.bandwidth;
                codec->setRemoteBandwidth(bandwidth);
                codec->set("Sampling_Rate", std::to_string(codec->getEffectiveRate()));
                codec->reset();
            };
            auto answerFormat = [&] {
                const std::string answer = codec->getFmtp(side);
                if (!answer.empty() && lines)
                    for (auto& line : *lines)
                        if (equalsNoCase(line.encodingName, encoding))
                            line.fmtp = answer;
            };
            if (first) {
                firstStream = true;
                // Out from under its key (which an offer may have left behind the codec's own
                // payload type), in again under the remote one.
                removeCodec(key);
                codec->setPayloadTypeRx(remotePt);
                codec->setPayloadTypeTx(remotePt);
                applyFormat();
                {
                    std::lock_guard hold(codecs.lock);
                    addCodec(entry, remotePt);
                }
                answerFormat();
            } else if (ownLater) {
                applyFormat();
                answerFormat();
            }
            entry->first()->setEnabled(!onHold);
            // A codec whose engine runs SRTP serves every leg of its entry: the leg keeps
            // contexts of its own, keyed once from its own attribute, so that each call's packets
            // are protected and opened with that call's keys and suite. A video codec's engine
            // only packetises and decodes: the layer sends and receives its packets, so its legs
            // keep contexts of their own as well, keyed with the video key.
            std::unique_ptr<rtpLegSrtp> legContexts;
            // (Only this call writes the new stream's contexts.)
            // A leg agreed in plain RTP (the peer offered or answered no secure profile) stays plain.
            const bool secure = negotiateSrtp && !plainLeg;
            if (secure && (codec->getRtpEngine() || codec->getMediaType() == "video")) {
                if (!stream->srtp)
                    legContexts = legSrtp(codec->getMediaType(), crypto, side, remoteKey, remoteSalt);
            } else if (secure)
                codec->setupSrtp(crypto, side, *this, remoteKey, remoteSalt);
            {
                std::lock_guard hold(codecs.lock);
                if (legContexts && !stream->srtp)
                    stream->srtp = std::move(legContexts);
                // The leg sends with the payload type it negotiated, whichever leg came first.
                auto& types = stream->sendPayloadTypes;
                const codecInfo* key = entry.get();
                auto at = std::find_if(types.begin(), types.end(), [&](const auto& p) { return p.first == key; });
                if (at == types.end())
                    types.emplace_back(key, remotePt);
                if (sharing) {
                    rtpInfo::ownDecoder own;
                    own.entry = key;
                    own.encoding = encoding;
                    own.fmtp = fmtp;
                    own.side = side;
                    stream->ownDecoders.push_back(std::move(own));
                }
                entry->addStream(stream);
            }
            lineTaken = true;
            log(7, "%s: adding negotiation codec %s %p %s (%s:%s/%s:%s) %s", "rtp::newMedia", remoteName.c_str(),
                static_cast<void*>(codec.get()), peerId.c_str(), localAddress.c_str(), localPort.c_str(),
                remoteAddress.c_str(), remotePort.c_str(), remoteName.c_str());
            event("%s %s (%s:%s/%s:%s)\n", "added", peerId.c_str(), localAddress.c_str(), localPort.c_str(),
                  remoteAddress.c_str(), remotePort.c_str());
            if (!peerId.empty())
                peerEvent(peerId, "%s %s (%s:%s/%s:%s)\n", "added", peerId.c_str(), localAddress.c_str(),
                          localPort.c_str(), remoteAddress.c_str(), remotePort.c_str());
        }
    }
    tellMediaState(peerId, true, firstStream);
    if (openMedia) {
        std::vector<protocol*> audio;
        collectUpper("audio", audio, true);
        const std::vector<uint8_t> silence(3840, 0);
        for (protocol* layer : audio)
            if (auto* output = dynamic_cast<rtpAudioOutput*>(layer))
                output->sendAudio(silence.data(), int(silence.size()));
    }
    return true;
}

bool rtp::endMedia(const std::string& localAddress, const std::string& localPort, const std::string& remoteAddress,
                   const std::string& remotePort, const std::string& peerId)
{
    const bool all = localAddress.empty();
    auto ends = [&](const std::string& la, const std::string& lp, const std::string& ra, const std::string& rp) {
        return all || (la == localAddress && lp == localPort && ra == remoteAddress && rp == remotePort);
    };
    bool removed = false;
    std::vector<int32_t> leftRings;
    auto take = [&](const std::shared_ptr<rtpInfo>& stream) {
        removed = true;
        if (stream->ring != 0)
            leftRings.push_back(stream->ring);
        event("%s %s (%s:%s/%s:%s)\n", "removed", peerId.c_str(), stream->localAddress.c_str(),
              stream->localPort.c_str(), stream->remoteAddress.c_str(), stream->remotePort.c_str());
        if (!stream->peerId.empty())
            peerEvent(stream->peerId, "%s %s (%s:%s/%s:%s)\n", "removed", peerId.c_str(),
                      stream->localAddress.c_str(), stream->localPort.c_str(), stream->remoteAddress.c_str(),
                      stream->remotePort.c_str());
    };
    std::unique_lock hold(codecs.lock);
    if (all) {
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            for (const auto& stream : entry->streamList())
                take(stream);
            entry->setStreams({});
        });
    } else {
        // The leg's streams are found by its addresses in each entry, without a walk of the other
        // calls' streams. A dialog that has no media on this layer yet (the sip layer ends a
        // dialog's media before it starts them) leaves the streams and the queue as they are.
        const std::string leg = codecInfo::legKey(localAddress, localPort, remoteAddress, remotePort);
        bool any = false;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) { any = any || entry->holdsLeg(leg); });
        if (!any)
            return true;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) { entry->removeLeg(leg, take); });
    }
    {
        // Only the ended streams' packets go; the other calls' stay queued. Taken under the
        // codec lock (the order the tick takes them in): no tick queues one for an ended
        // stream after this. What is due already leaves as if the end had come a moment later:
        // a picture handed down before the end (its packets are due at once) goes out whole.
        std::lock_guard queued(sendLock);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(sendQueue, [&](const auto& item) {
            const rtpPacket& packet = *item.second;
            return item.first > now &&
                   (all || ends(packet.localAddress, packet.localPort, packet.remoteAddress, packet.remotePort));
        });
    }
    for (int32_t ring : leftRings)
        forgetEmptyRing(ring);
    // The media tools hear of it after the codec lock is released: a replay or a player may
    // hold its own lock while it writes down into this layer.
    hold.unlock();
    if (removed) {
        if (protocol* bottom = getBottom())
            bottom->clearSessions();
        tellMediaState(peerId, false, true);
        std::vector<protocol*> listeners;
        collectUpper("recorder", listeners, true);
        collectUpper("qos", listeners, true);
        for (protocol* layer : listeners) {
            layer->setAccessId(peerId);
            layer->setPeerId("");
        }
    }
    return true;
}

void rtp::linkHairpin(const std::vector<rtpMediaLine>& first, const std::vector<rtpMediaLine>& second,
                      const std::string& firstPeer, const std::string& secondPeer)
{
    std::lock_guard hold(codecs.lock);
    auto matches = [](const rtpInfo& stream, const std::vector<rtpMediaLine>& list, const std::string& peer) {
        if (!peer.empty() && !equalsNoCase(stream.peerId, peer))
            return false;
        for (const auto& line : list)
            if (line.address == stream.localAddress && line.port == int(codecNumber(stream.localPort)))
                return true;
        return false;
    };
    std::shared_ptr<rtpInfo> a, b;
    for (const auto& stream : allStreams()) {
        if (matches(*stream, first, firstPeer))
            a = stream;
        if (matches(*stream, second, secondPeer))
            b = stream;
    }
    if (!a || !b || a == b)
        return;
    a->hairpinPeer = b;
    b->hairpinPeer = a;
}

bool rtp::clearStreamBuffer(const std::string& peerId)
{
    // Samples go; a digit already begun stays queued, so that the rest its writer sends after
    // the clear does not go out alone as a cut digit.
    if (peerId.empty()) {
        layerBuffer->clearData();
        return true;
    }
    auto stream = findStream(peerId);
    if (!stream)
        return false;
    stream->buffer->clearData();
    return true;
}

rtp* rtp::findPeerRtp(const std::string& type)
{
    auto* owning = dynamic_cast<rtpLayerOwner*>(getSip());
    if (!owning)
        return nullptr;
    const std::string own = getMediaType();
    for (rtp* layer : owning->getRtpLayers()) {
        if (!layer || layer == this)
            continue;
        const std::string theirs = layer->getMediaType();
        if (type.empty() ? theirs != own : theirs == type)
            return layer;
    }
    return nullptr;
}

bool rtp::buildSessionDescription(const std::vector<rtp*>& layers, bool& sameAddress, std::vector<codecMediaOffer>& out)
{
    out.clear();
    std::vector<int> emitted;
    std::string previousAddress;
    for (rtp* layer : layers) {
        if (!layer)
            continue;
        std::string address, port;
        int range = 0, skip = 0, portRange = 0, portSkip = 0;
        if (!layer->getL3L4Add(address, range, skip, port, portRange, portSkip)) {
            out.clear();
            return false;
        }
        if (!previousAddress.empty() && previousAddress != address)
            sameAddress = false;
        previousAddress = address;
        std::vector<int32_t> rates;
        std::vector<int> inUse;
        layer->codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            const auto& codec = entry->first();
            if (!codec->isOffered() || isTelephoneEventName(codec->getName()))
                return;
            if (std::find(rates.begin(), rates.end(), codec->getEffectiveRate()) == rates.end())
                rates.push_back(codec->getEffectiveRate());
            inUse.push_back(codec->getPayloadTypeRx());
        });
        auto emit = [&](baseCodec& codec) {
            const int pt = codec.getPayloadTypeRx();
            if (std::find(emitted.begin(), emitted.end(), pt) != emitted.end())
                return;
            emitted.push_back(pt);
            codecMediaOffer offer;
            if (!codec.buildMedia(*layer, offer))
                return;
            offer.decodeOnly = codec.isDecodeOnly();
            out.push_back(std::move(offer));
        };
        for (size_t n = 0;; ++n) {
            auto codec = layer->getCodecByIndex(n);
            if (!codec)
                break;
            if (!codec->isOffered())
                continue;
            if (!isTelephoneEventName(codec->getName())) {
                emit(*codec);
                continue;
            }
            for (const int32_t rate : rates) {
                codec->setSamplingRate(uint32_t(rate));
                int pt = codec->getPayloadTypeRx();
                while (std::find(inUse.begin(), inUse.end(), pt) != inUse.end())
                    ++pt;
                codec->setPayloadTypeRx(uint8_t(pt));
                codec->setPayloadTypeTx(uint8_t(pt));
                inUse.push_back(pt);
                emit(*codec);
            }
        }
    }
    return true;
}

} // namespace vq
