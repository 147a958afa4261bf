#include "media/layers/rtp.h"

#include "core/util/platform.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "media/codec/toneCodecs.h"
#include "media/srtpCryptoAttribute.h"
#include "net/ip.h"
#include "net/udp.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vq {

namespace {

bool numberOn(const std::string& value)
{
    return codecNumber(value) != 0;
}

} // namespace

rtpInfo::rtpInfo()
{
    uint8_t drawn[6] = {};
    randomBytes(drawn, sizeof drawn);
    ssrc = uint32_t(drawn[0]) << 24 | uint32_t(drawn[1]) << 16 | uint32_t(drawn[2]) << 8 | drawn[3];
    nextSequence = uint16_t(drawn[4] << 8 | drawn[5]);
    buffer->init();
}

uint64_t rtpInfo::nextSerial()
{
    static std::atomic<uint64_t> last{0};
    return ++last;
}

rtp::rtp() : protocol("rtp")
{
    signalCodec = std::make_shared<signaltrans>();
    decodeBuffer = std::make_unique_for_overwrite<uint8_t[]>(decodeBufferSize);
    encodeBuffer = std::make_unique_for_overwrite<uint8_t[]>(codecBufferSize);
    packetBuffer = std::make_unique_for_overwrite<uint8_t[]>(packetBufferSize);
    encodeInputBuffer = std::make_unique_for_overwrite<uint8_t[]>(packetBufferSize);
    timer = std::make_unique<eventTimer>();
}

rtp::~rtp()
{
    // An rtcp layer reads the call legs on its own timer: it lets go before anything here goes.
    retire();
    if (subscribedIp)
        if (instanceHold ip = holdInstance(subscribedIpNumber, subscribedIp))
            unsubscribe("NewAddress", subscribedIp);
    // The tick goes first (clearEvents waits for a firing in progress), then the pacing
    // thread, then the codecs.
    timer->clearEvents();
    timer.reset();
    stopPacer();
    codecs.clear();
    closeResampler();
    closePayloadLoadFile();
    closePayloadSaveFile();
}

// ---- lifecycle --------------------------------------------------------------------------------

bool rtp::init()
{
    layerBuffer->init();
    timer->clearEvents();
    timer->addEvent(1, packetTime / 3, [this](vq::event&) {
        tick();
        return true;
    });
    startPacer();
    {
        std::lock_guard hold(keyLock);
        randomBytes(audioKey.data(), audioKey.size());
        randomBytes(audioSalt.data(), audioSalt.size());
        randomBytes(videoKey.data(), videoKey.size());
        randomBytes(videoSalt.data(), videoSalt.size());
    }
    if (auto* below = dynamic_cast<ip*>(findLower("ip")); below && !subscribedIp) {
        subscribedIp = below;
        subscribedIpNumber = below->getInstanceId();
        below->subscribeNewAddress(this);
    }
    return true;
}

bool rtp::close()
{
    // Waits for a tick in progress and for the pacing thread: none runs once close has
    // answered.
    timer->clearEvents();
    stopPacer();
    protocol::close();
    return true;
}

void rtp::reset()
{
    protocol::reset();
    {
        std::lock_guard hold(sendLock);
        sendQueue.clear();
    }
    std::lock_guard hold(receiveLock);
    receiveQueue.clear();
}

void rtp::onNotification(const std::string& name, protocol* source, void* data)
{
    if (name == "NewAddress")
        return;
    protocol::onNotification(name, source, data);
}

void rtp::tick()
{
    {
        std::lock_guard hold(codecs.lock);
        send();
    }
    // Written down without the codec lock: a receiving thread may hold a lower layer's lock
    // while it waits for the codec lock. With the pacing thread running, it sends.
    bool paced;
    {
        std::lock_guard hold(sendLock);
        paced = pacer.joinable();
    }
    if (!paced)
        sender();
    detectSilence();
}

// ---- packet flow ------------------------------------------------------------------------------

int rtp::getIndex(std::string& key, msg& packet)
{
    key = getName();
    // A first octet below 64 (STUN, ZRTP, DTLS, RFC 7983): a key that matches no layer, so
    // others beside this one may take the datagram. Every other datagram is this layer's, a
    // malformed one too, so that it is counted as an error.
    if (packet.getLength(-1) < 1 || packet.getData(-1)[0] < 0x40)
        key = std::string(1, '\0');
    return protocol::getIndex(key, packet);
}

int rtp::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet)
        return 0;
    std::unique_lock hold(codecs.lock);
    if (packet->getProtocol() == "pcap") {
        std::shared_ptr<rtpInfo> first;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            auto streams = entry->getStreams();
            if (!first && !streams.empty())
                first = streams.front();
        });
        if (first && lower) {
            packet->setL3Source(first->localAddress);
            packet->setL4Source(first->localPort);
            packet->setL3Destination(first->remoteAddress);
            packet->setL4Destination(first->remotePort);
            packet->setProtocol("rtp");
            const int n = packet->getLength(-1);
            if (n > 0)
                std::memmove(packet->getData(0), packet->getData(-1), size_t(n));
            packet->setReadOffset(0);
            packet->setLength(n > 0 ? n : 0);
            hold.unlock();
            lower->down(this, std::move(packet));
            return true;
        }
    }
    packet->setProtocol("rtp");
    std::shared_ptr<streamBuffer> target = layerBuffer;
    const std::string access = packet->getAccessId();
    const int length = packet->getLength(-1);
    std::shared_ptr<rtpInfo> stream;
    // The layer's name is copied for a line that is written only.
    const bool logged = logs(3);
    if (!access.empty()) {
        if (logged)
            log(3, "%s: down %s %d (accessId %s)", "rtp::sendDown", getName().c_str(), length, access.c_str());
        stream = findStream(access);
        target = stream ? stream->buffer : nullptr;
    } else if (logged)
        log(3, "%s: down %s %d", "rtp::sendDown", getName().c_str(), length);

    if (length > 65536 || videoMedia.load(std::memory_order_relaxed)) {
        send(packet->getData(-1), length, packet->getPictureWidth(), packet->getPictureHeight());
        hold.unlock();
        sender();
        return true;
    }
    if (!target) {
        log(3, "%s: stream not set", "rtp::sendDown");
        return true;
    }
    if (stream && stream->ring != 0 && length >= 2 && length != SIGNAL_RECORD_LENGTH) {
        // A leg of a mixing ring sends its ring's mix: what is written for it joins that mix,
        // converted from the rate of the layers above (or the leg's codec's) to the ring's.
        std::vector<int16_t> samples(size_t(length) / 2);
        std::memcpy(samples.data(), packet->getData(-1), samples.size() * 2);
        const int32_t above = pcmRateAbove();
        const int32_t from = above != 0 ? above : legAudioRate(*stream);
        const size_t count = stream->writtenRate.convert(from, ringRate(stream->ring, above), samples.data(),
                                                         samples.size(), legSamples);
        mixIntoLeg(*stream, legSamples.data(), count);
        return true;
    }
    // The buffer has a lock of its own: the write does not hold the codec lock, which the tick
    // holds through its pass over every stream.
    hold.unlock();
    bool written;
    if (length == SIGNAL_RECORD_LENGTH) {
        if (logged)
            log(3, "%s: writting %s %d", "rtp::sendDown", getName().c_str(), length);
        written = target->writeRecord(packet->getData(-1));
    } else {
        if (logged)
            log(3, "%s: wrote %s len %d (stream %p)", "rtp::sendDown", getName().c_str(), length,
                static_cast<void*>(target.get()));
        written = length <= 0 || target->writeBytes(packet->getData(-1), uint32_t(length));
    }
    if (!written) {
        log(3, "%s: failed to insert RTP data", "rtp::sendDown");
        return false;
    }
    return true;
}

std::vector<std::shared_ptr<rtpInfo>> rtp::allStreams()
{
    std::vector<std::shared_ptr<rtpInfo>> out;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        for (auto& s : entry->getStreams())
            out.push_back(std::move(s));
    });
    return out;
}

size_t rtp::receiveQueueLength()
{
    std::lock_guard hold(receiveLock);
    return receiveQueue.size();
}

size_t rtp::sendQueueLength()
{
    std::lock_guard hold(sendLock);
    return sendQueue.size();
}

// ---- codec list -------------------------------------------------------------------------------

bool rtp::addCodec(std::shared_ptr<baseCodec> codec, uint8_t payloadType)
{
    if (!codec)
        return false;
    if (codecSharing) {
        if (protocol* port = findLower("udp")) {
            std::vector<protocol*> siblings;
            port->collectUpper("rtp", siblings, true);
            for (protocol* p : siblings) {
                auto* other = dynamic_cast<rtp*>(p);
                if (!other || other == this || other->getUppers().empty())
                    continue;
                other->addCodecHere(codec, payloadType);
            }
        }
    }
    return addCodecHere(std::move(codec), payloadType);
}

bool rtp::addCodecHere(std::shared_ptr<baseCodec> codec, uint8_t payloadType)
{
    std::lock_guard hold(codecs.lock);
    auto first = codecs.addCodec(std::move(codec), payloadType);
    log(7, "%s: adding codec %s (%p), pt: %d", "rtp::addCodec", first->getName().c_str(),
        static_cast<void*>(first.get()), int(first->getPayloadTypeRx()));
    logCodecList();
    return true;
}

bool rtp::addCodec(std::shared_ptr<baseCodec> codec, int payloadType, std::string&)
{
    return addCodec(std::move(codec), uint8_t(payloadType & 0xFF));
}

bool rtp::addCodec(std::shared_ptr<codecInfo> entry, uint8_t payloadType)
{
    if (!entry)
        return false;
    if (payloadType != 0)
        entry->first()->setPayloadTypeRx(payloadType);
    log(7, "%s: adding codec %s (%p), pt: %d", "rtp::addCodec", entry->first()->getName().c_str(),
        static_cast<void*>(entry->first().get()), int(entry->first()->getPayloadTypeRx()));
    codecs.addEntry(std::move(entry));
    logCodecList();
    return true;
}

bool rtp::removeCodec(uint8_t payloadType)
{
    std::lock_guard hold(codecs.lock);
    auto first = codecs.getCodecByPayloadType(payloadType);
    if (!first)
        return false;
    log(7, "%s: removing codec %s (%p) pt:%d", "rtp::removeCodec", first->getName().c_str(),
        static_cast<void*>(first.get()), int(payloadType));
    codecs.removeCodec(payloadType);
    logCodecList();
    return true;
}

bool rtp::removeCodec(const std::string& name)
{
    std::lock_guard hold(codecs.lock);
    auto codec = codecs.findCodec(name);
    return codec && removeCodec(codec->getPayloadTypeRx());
}

bool rtp::enableCodecs(bool on)
{
    codecs.enableCodecs(on);
    return true;
}

void rtp::logCodecList()
{
    if (!logs(7))
        return;
    std::lock_guard hold(codecs.lock);
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        const auto& first = entry->first();
        log(7, "%s: in list, codec %s (%p) pt:%d", "rtp::logCodecList", first->getName().c_str(),
            static_cast<void*>(first.get()), int(first->getPayloadTypeRx()));
    });
}

std::shared_ptr<rtpInfo> rtp::findStream(const std::string& peer)
{
    std::lock_guard hold(codecs.lock);
    return rememberedStream(peerLookups, peer, [&](const rtpInfo& stream) { return equalsNoCase(stream.peerId, peer); });
}

// ---- parameters -------------------------------------------------------------------------------

std::string rtp::nameMediaWord()
{
    // A second layer of one media word on the same udp layer is entered under a starred key.
    std::string word = getNameTail();
    while (!word.empty() && word.back() == '*')
        word.pop_back();
    return word;
}

std::string rtp::getMediaType() const
{
    std::lock_guard hold(textLock);
    return mediaType;
}

void rtp::setMediaType(const std::string& type)
{
    std::lock_guard hold(textLock);
    mediaType = type;
    videoMedia = type == "video";
}

void rtp::setSip(protocol* layer)
{
    owner = layer;
}

protocol* rtp::getSip() const
{
    return owner;
}

bool rtp::set(const std::string& key, const std::string& value)
{
    if (key == "Buffering")
        buffering = numberOn(value);
    else if (key == "Open_Media")
        openMedia = numberOn(value);
    else if (key == "Source_Rate") {
        std::lock_guard hold(codecs.lock);
        sourceRate = int32_t(codecNumber(value));
        if (sourceRate == 0)
            closeResampler();
    }
    else if (key == "Mime_Lowercase")
        mimeLowercase = numberOn(value);
    else if (key == "Negotiate_SRTP") {
        const bool on = numberOn(value);
        const bool changed = negotiateSrtp.exchange(on) != on;
        if (changed)
            if (protocol* sip = owner.load())
                sip->onNotification("NewAddress", this, nullptr);
    } else if (key == "Route_To_Audio" && getMediaType() == "video")
        routeToAudio = numberOn(value);
    else if (key == "SRTP_Cypher")
        srtpCypher = uint8_t(codecNumber(value) & 0xFF);
    else if (key == "SRTP_Authentication")
        srtpAuthentication = numberOn(value);
    else if (key == "Encrypt_RTCP")
        encryptRtcp = numberOn(value);
    else if (key == "Loopback")
        loopback = numberOn(value);
    else if (key == "addfile" && value.find('+') != std::string::npos) {
        const size_t plus = value.find('+');
        std::lock_guard hold(fileLock);
        fileList.emplace(int32_t(fileList.size() + 1), std::make_pair(value.substr(0, plus), value.substr(plus + 1)));
    } else if (key == "delfile") {
        std::lock_guard hold(fileLock);
        if (fileList.erase(int32_t(codecNumber(value))) == 0)
            return protocol::set(key, value);
    } else
        return protocol::set(key, value);
    return true;
}

std::string rtp::get()
{
    const std::string id = getId();
    auto line = [&](const char* access, const std::string& key, const std::string& value) {
        return std::string(access) + " " + id + " " + key + " " + value;
    };
    // An access id names a stream of this layer, never an instance to hand the command to.
    accessId.clear();
    std::string out = protocol::get();
    if (!out.empty())
        out += "\n";
    std::vector<std::string> lines;
    lines.push_back(line("set", "Buffering", onOff(buffering)));
    const std::string type = getMediaType();
    {
        std::lock_guard hold(codecs.lock);
        std::string names;
        for (const std::string& name : codecs.names())
            names += (names.empty() ? "" : " ") + name;
        lines.push_back(line("read", "Codecs", names));
        lines.push_back(line("set", "Loopback", onOff(loopback)));
        if (type == "video")
            lines.push_back(line("set", "Route_To_Audio", onOff(routeToAudio)));
        if (getName().find('/') != std::string::npos)
            lines.push_back(line("read", "Media_Type", nameMediaWord()));
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            std::string listing = entry->first()->get(*this);
            if (!listing.empty())
                lines.push_back(std::move(listing));
        });
    }
    {
        std::lock_guard hold(fileLock);
        for (const auto& [number, file] : fileList)
            lines.push_back(line("set", "addfile", quoteCommandWord(file.first + "+" + file.second)));
    }
    lines.push_back(line("set", "Source_Rate", std::to_string(sourceRate.load())));
    lines.push_back(line("set", "Open_Media", onOff(openMedia)));
    lines.push_back(line("set", "Mime_Lowercase", onOff(mimeLowercase)));
    lines.push_back(line("set", "Negotiate_SRTP", onOff(negotiateSrtp)));
    if (negotiateSrtp) {
        lines.push_back(line("set", "SRTP_Authentication", onOff(srtpAuthentication)));
        lines.push_back(line("set", "Encrypt_RTCP", onOff(encryptRtcp)));
        lines.push_back(line("set", "SRTP_Cypher", std::to_string(int(srtpCypher))));
    }
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

bool rtp::query(const std::vector<std::string>& words, std::string& result)
{
    if (!words.empty()) {
        const std::string& verb = words[0];
        if (verb == "savepayloadstart" && words.size() >= 2 && openPayloadSaveFile(words[1])) {
            result = "started";
            return true;
        }
        if (verb == "loadpayloadstart" && words.size() >= 2) {
            std::string name = words[1];
            {
                std::lock_guard hold(fileLock);
                auto at = fileList.find(int32_t(codecNumber(name)));
                if (at != fileList.end())
                    name = at->second.first;
            }
            if (openPayloadLoadFile(name)) {
                result = "started";
                return true;
            }
        }
        if (verb == "savepayloadstop" && closePayloadSaveFile()) {
            result = "stopped";
            return true;
        }
        if (verb == "loadpayloadstop" && closePayloadLoadFile()) {
            result = "stopped";
            return true;
        }
        if (verb == "linkstack" && words.size() >= 3 && linkLegs(words[1], words[2])) {
            result = "linked";
            return true;
        }
        if (verb == "unlinkstack" && words.size() >= 2 && unlinkLeg(words[1])) {
            result = "unlinked";
            return true;
        }
        if (verb == "filelist") {
            std::lock_guard hold(fileLock);
            std::string text;
            for (const auto& [number, file] : fileList) {
                if (!text.empty())
                    text += "\n";
                text += std::to_string(number) + ") path:" + file.first + " desc:" + file.second;
            }
            result = text;
            return true;
        }
    }
    accessId.clear();
    return protocol::query(words, result);
}

std::string rtp::describe()
{
    std::string text = protocol::describe();
    std::lock_guard hold(codecs.lock);
    std::string list;
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        const auto& first = entry->first();
        list += " " + first->getName() + "(" + std::to_string(first->getPayloadTypeRx()) + ")";
    });
    if (!list.empty())
        text += "[" + list + " ]";
    return text;
}

std::string rtp::getDefinition()
{
    const std::string name = getName();
    if (name.find('/') == std::string::npos)
        return std::string();
    // The option word of the creation command follows, so that the line builds the layer again
    // with its SRTP settings and codec sharing.
    std::string options = std::to_string((negotiateSrtp ? 1 : 0) | (codecSharing ? 2 : 0));
    if (negotiateSrtp)
        options += "," + onOff(srtpAuthentication) + "," + std::to_string(int(srtpCypher)) + "," + onOff(encryptRtcp);
    std::string text =
        newCommandPrefix() + " " + idOf(lower) + " rtp " + commandWord(nameMediaWord()) + " " + options;
    const std::string self = idOf(this);
    std::lock_guard hold(codecs.lock);
    codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
        const auto& first = entry->first();
        text += "\nnew " + self + " codec " + commandWord(first->getName());
        // A payload type of the dynamic range is written too (telephone-event 101): the
        // definition names the entry's key, which a replay keeps where the codec takes it.
        const uint8_t pt = first->getPayloadTypeRx();
        if (first->getAllowDynamicPt() || (pt >= 96 && pt <= 127))
            text += " " + std::to_string(pt);
    });
    return text;
}

bool rtp::isPacketStat(const std::string& statName)
{
    if (statName == "Lost_Count" || statName == "Total_Count" || statName == "Loss_Rate" ||
        statName == "Far_End_Sequence" || statName == "Far_End_SSRC")
        return true;
    return protocol::isPacketStat(statName);
}

int32_t rtp::getStreamStat(const rtpInfo& stream, const std::string& name, bool& single)
{
    single = false;
    if (name == "Lost_Count")
        return stream.lostCount;
    if (name == "Total_Count")
        return stream.receivedCount;
    if (name == "Loss_Rate")
        return stream.lossRate;
    if (name == "Error_Count")
        return stream.errorCount;
    if (name == "Far_End_Sequence") {
        single = true;
        return stream.farEndSequence;
    }
    if (name == "Far_End_SSRC") {
        single = true;
        return int32_t(stream.farEndSsrc);
    }
    return 0;
}

bool rtp::getStats(std::string& result, const std::string& statName)
{
    // The access id names a stream here, never an instance of the layer: the base must not
    // resolve it (which would give the layer that peer id).
    const std::string access = accessId;
    accessId.clear();
    if (protocol::getStats(result, statName)) {
        if (statName.empty())
            for (const char* name : {"Error_Count", "RX_Queue", "TX_Queue", "Codec_List", "Lost_Count",
                                     "Far_End_Sequence", "Far_End_SSRC", "Loss_Rate", "Total_Count"})
                result += std::string("\n") + name;
        return true;
    }
    if (statName == "RX_Queue" || statName == "TX_Queue") {
        const bool receiving = statName == "RX_Queue";
        auto depth = [receiving](rtp& layer, size_t& n) {
            std::recursive_mutex& lock = receiving ? layer.receiveLock : layer.sendLock;
            std::unique_lock hold(lock, std::try_to_lock);
            if (!hold.owns_lock())
                return false;
            n += receiving ? layer.receiveQueue.size() : layer.sendQueue.size();
            return true;
        };
        size_t n = 0;
        if (!depth(*this, n))
            return false;
        for (protocol* p : getInstances())
            if (auto* twin = dynamic_cast<rtp*>(p); twin && twin != this)
                depth(*twin, n);
        result = std::to_string(n);
        return true;
    }
    if (statName == "Codec_List") {
        std::lock_guard hold(codecs.lock);
        std::string list;
        for (const std::string& name : codecs.names())
            list += (list.empty() ? "" : ",") + name;
        result = list;
        return true;
    }
    if (statName == "Lost_Count" || statName == "Total_Count" || statName == "Loss_Rate" ||
        statName == "Far_End_Sequence" || statName == "Far_End_SSRC" || statName == "Error_Count") {
        std::lock_guard hold(codecs.lock);
        std::vector<std::shared_ptr<rtpInfo>> selected;
        if (auto one = access.empty() ? nullptr : findStream(access))
            selected.push_back(one);
        else
            // A call leg that several codec entries hold counts once.
            for (auto& stream : allStreams())
                if (std::find(selected.begin(), selected.end(), stream) == selected.end())
                    selected.push_back(std::move(stream));
        int64_t sum = 0;
        for (const auto& stream : selected) {
            bool single = false;
            sum += getStreamStat(*stream, statName, single);
            if (single)
                break;
        }
        char text[32];
        if (statName == "Far_End_SSRC")
            std::snprintf(text, sizeof text, "*0x%X", unsigned(uint32_t(sum)));
        else
            std::snprintf(text, sizeof text, "%d", int32_t(sum));
        result = text;
        return true;
    }
    return false;
}

// ---- SRTP keying --------------------------------------------------------------------------------

void rtp::setSrtpMasterKey(const uint8_t key[16])
{
    std::lock_guard hold(keyLock);
    std::memcpy(audioKey.data(), key, audioKey.size());
}

void rtp::setSrtpMasterSalt(const uint8_t salt[14])
{
    std::lock_guard hold(keyLock);
    std::memcpy(audioSalt.data(), salt, audioSalt.size());
}

void rtp::setVideoSrtpMasterKey(const uint8_t key[16])
{
    std::lock_guard hold(keyLock);
    std::memcpy(videoKey.data(), key, videoKey.size());
}

void rtp::setVideoSrtpMasterSalt(const uint8_t salt[14])
{
    std::lock_guard hold(keyLock);
    std::memcpy(videoSalt.data(), salt, videoSalt.size());
}

void rtp::getSrtpKeying(const std::string& type, uint8_t key[16], uint8_t salt[14]) const
{
    const bool video = equalsNoCase(type, "video");
    std::lock_guard hold(keyLock);
    std::memcpy(key, video ? videoKey.data() : audioKey.data(), 16);
    std::memcpy(salt, video ? videoSalt.data() : audioSalt.data(), 14);
}

bool rtp::buildCryptoAttribute(const std::string& type, std::string& attribute) const
{
    if (!negotiateSrtp)
        return false;
    uint8_t key[16], salt[14];
    getSrtpKeying(type, key, salt);
    const uint8_t cypher = srtpCypher;
    const int cipher = cypher == 2 ? 1 : 0;
    const int tagLength = cypher == 0 || cypher == 2 ? 10 : 4;
    char text[1024];
    const bool made = srtpMakeCryptoAttribute(false, text, sizeof text, cipher, tagLength, key, salt,
                                              srtpAuthentication, true, encryptRtcp);
    std::memset(key, 0, sizeof key);
    std::memset(salt, 0, sizeof salt);
    if (!made)
        return false;
    attribute = text;
    return true;
}

srtpLayerKeying srtpKeyingOf(rtp& layer, const std::string& mediaType)
{
    srtpLayerKeying keying;
    const uint8_t cypher = layer.getSrtpCypher();
    keying.cipher = cypher == 2 ? 1 : 0;
    keying.tagLength = cypher == 0 || cypher == 2 ? 10 : 4;
    keying.authentication = layer.isSrtpAuthentication();
    layer.getSrtpKeying(mediaType, keying.key, keying.salt);
    return keying;
}

// ---- network address ----------------------------------------------------------------------------

bool rtp::getL3L4Add(std::string& address, int& addressRange, int& addressSkip, std::string& port, int& portRange,
                     int& portSkip)
{
    auto* network = dynamic_cast<ip*>(findLower("ip"));
    if (!network)
        return false;
    address = network->getName();
    addressRange = network->getRange();
    addressSkip = network->getSkip();
    if (address == "0.0.0.0") {
        log(3, "%s: failed to obtain L3 address", "rtp::getL3L4Add");
        return false;
    }
    auto* transport = dynamic_cast<udp*>(findLower("udp"));
    if (!transport)
        return false;
    const std::string name = transport->getName();
    const size_t slash = name.find('/');
    if (slash == std::string::npos)
        return false;
    port = name.substr(slash + 1);
    portRange = transport->getPortRange();
    portSkip = transport->getPortSkip();
    return true;
}

// ---- payload files ------------------------------------------------------------------------------

namespace {

// A payload file name from the controller, inside the home or the private temporary folder.
bool payloadPath(const std::string& name, std::string& path)
{
    std::string error;
    return resolveSafePath(name, path, error);
}

} // namespace

bool rtp::openPayloadSaveFile(const std::string& name)
{
    std::string path;
    if (!payloadPath(name, path))
        return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::lock_guard hold(fileLock);
    if (payloadSaveFile)
        std::fclose(payloadSaveFile);
    payloadSaveFile = file;
    return true;
}

bool rtp::closePayloadSaveFile()
{
    std::lock_guard hold(fileLock);
    if (!payloadSaveFile)
        return false;
    std::fclose(payloadSaveFile);
    payloadSaveFile = nullptr;
    return true;
}

bool rtp::openPayloadLoadFile(const std::string& name)
{
    std::string path;
    if (!payloadPath(name, path))
        return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::lock_guard hold(fileLock);
    if (payloadLoadFile)
        std::fclose(payloadLoadFile);
    payloadLoadFile = file;
    payloadLoadName = path;
    payloadLoading = true;
    return true;
}

bool rtp::closePayloadLoadFile()
{
    std::lock_guard hold(fileLock);
    if (!payloadLoadFile)
        return false;
    std::fclose(payloadLoadFile);
    payloadLoadFile = nullptr;
    payloadLoading = false;
    return true;
}

bool rtp::savePayloadFrame(const uint8_t* frame, int32_t length)
{
    std::lock_guard hold(fileLock);
    if (!payloadSaveFile || length < 0)
        return false;
    return std::fwrite(&length, sizeof length, 1, payloadSaveFile) == 1 &&
           (length == 0 || std::fwrite(frame, size_t(length), 1, payloadSaveFile) == 1);
}

bool rtp::readPayloadFrame(uint8_t* out, int32_t& length)
{
    if (!payloadLoading.load(std::memory_order_acquire))
        return false;
    std::lock_guard hold(fileLock);
    if (!payloadLoadFile)
        return false;
    length = 0;
    int32_t stored = 0;
    if (std::fread(&stored, sizeof stored, 1, payloadLoadFile) != 1) {
        // The end (or a cut length): the file starts again.
        std::fclose(payloadLoadFile);
        payloadLoadFile = std::fopen(payloadLoadName.c_str(), "rb");
        if (!payloadLoadFile || std::fread(&stored, sizeof stored, 1, payloadLoadFile) != 1)
            return false;
    }
    if (stored < 0)
        return false;
    if (stored >= payloadRecordLimit) {
        log(3, "%s: skipped a payload record of %d bytes", "rtp::readPayloadFrame", int(stored));
        std::fseek(payloadLoadFile, long(stored), SEEK_CUR);
        return false;
    }
    if (stored > 0 && std::fread(out, size_t(stored), 1, payloadLoadFile) != 1)
        return false;
    length = stored;
    return true;
}

} // namespace vq
