#pragma once
// The rtp layer: the protocol layer an agent stack places on a udp layer to carry the media of
// calls. It holds the codec entries (one per receive payload type) with the streams negotiated
// for each, claims the RTP datagrams that come up from udp (version 2), queues them for the
// receive road, takes the media the layers above write down into its stream buffers, and offers
// its parameters, queries, statistics, status text and definition to the agent.
//
// Lock order: the codec lock (codecs.lock), which the send road holds through its whole pass
// over the entries and their streams, then a stream buffer's own lock; the send and receive queue
// locks are taken inside the codec lock or alone. All of them are recursive for their owner
// thread.
#include "core/eventTimer.h"
#include "core/protocol.h"
#include "media/VideoRTPStack.h"
#include "media/srtpKeyTaker.h"
#include "media/codec/codecList.h"
#include "media/layers/rtpInfo.h"
#include "media/layers/rtpMedia.h"
#include "media/layers/rtpPacket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vq {

class BasicObject;
class signaltrans;

// The rtp layer takes DTLS-SRTP master keys from a tls layer beside it (srtpKeyTaker); the media
// lists of the hand-over come with the call's negotiated media.
class rtp : public protocol, public srtpKeyTaker {
public:
    // Capacities of the layer's work buffers (allocated once, reused for every frame).
    static constexpr size_t codecBufferSize = 1500000;
    // A decoded picture of the largest size the video engines put out fits the decode buffer.
    static constexpr size_t decodeBufferSize =
        codecBufferSize > size_t(VIDEO_MAX_PICTURE_BYTES) ? codecBufferSize : size_t(VIDEO_MAX_PICTURE_BYTES);
    static constexpr size_t packetBufferSize = 45000;
    // The tick's period: a third of the packet time.
    static constexpr uint32_t packetTime = 20;

    rtp();
    ~rtp() override;

    // ---- protocol slots ---------------------------------------------------------------
    void reset() override;
    bool isPacketStat(const std::string& statName) override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string describe() override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t>, std::string&) override { return false; }
    bool stringToAddress(const std::string&, std::span<uint8_t>) override { return false; }
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    void onNotification(const std::string& name, protocol* source, void* data) override;

    // ---- call media -----------------------------------------------------------------------
    using srtpKeyTaker::newMedia;
    // Starts a call leg's media from the agreed SDP: the remote encodings ("name/rate"), their
    // payload types and fmtp texts (a missing fmtp is empty) against the layer's codec entries.
    // The matched codecs get the leg's stream; lines gets each codec's answer fmtp, and its hold
    // state disables the matched codecs. remoteKey and remoteSalt go to the codecs' SRTP set-up
    // (null: from the crypto text). Always true.
    bool newMedia(std::vector<rtpMediaLine>* lines, const std::vector<rtpMediaLine>* other, const std::string& crypto,
                  uint8_t side, const std::string& localAddress, const std::string& localPort,
                  const std::string& remoteAddress, const std::string& remotePort,
                  const std::vector<std::string>& encodings, const std::vector<uint8_t>& payloadTypes,
                  const std::vector<std::string>& fmtps, const std::string& peerId,
                  const uint8_t* remoteKey = nullptr, const uint8_t* remoteSalt = nullptr);
    // Ends the streams with the four addresses (all streams with an empty local address) and
    // tells the media tools above. Always true.
    bool endMedia(const std::string& localAddress, const std::string& localPort, const std::string& remoteAddress,
                  const std::string& remotePort, const std::string& peerId);
    // Makes the last stream whose local address and port are in the first list and the last one
    // in the second each other's hairpin peer: what one leg receives is re-encoded for the other.
    // A peer id given for a list narrows it to that call leg's streams, so that two legs on one
    // local address and port are told apart; a stream is never its own peer.
    void linkHairpin(const std::vector<rtpMediaLine>& first, const std::vector<rtpMediaLine>& second,
                     const std::string& firstPeer = std::string(), const std::string& secondPeer = std::string());
    // Empties the stream buffer of the stream with the peer id; the layer's own for an empty id.
    bool clearStreamBuffer(const std::string& peerId);
    // The media descriptions the codecs of the layers offer, layer by layer in payload type
    // order, with one telephone-event description per clock rate of a layer's other offered
    // codecs. sameAddress is cleared when two consecutive layers have different addresses.
    // False (out emptied) when a layer has no usable address.
    static bool buildSessionDescription(const std::vector<rtp*>& layers, bool& sameAddress,
                                        std::vector<codecMediaOffer>& out);
    // Another rtp layer of the owning sip layer: the first of the media type, or with an empty
    // type the first whose media type differs from this one's.
    rtp* findPeerRtp(const std::string& type);
    bool hasTelephoneEventCodec();
    // Plays a signal record on the audio layers above.
    void playSignal(const uint8_t* record, const std::string& peer);

    // ---- codec list -----------------------------------------------------------------------
    // Adds under the codec's receive payload type (set to payloadType first when that is not 0).
    // With codec sharing on, the codec also goes to every other rtp layer on the same udp layer
    // that has a layer above it; such a shared add does not share again.
    bool addCodec(std::shared_ptr<baseCodec> codec, uint8_t payloadType = 0);
    // The agent's form; never fails.
    bool addCodec(std::shared_ptr<baseCodec> codec, int payloadType, std::string& error);
    // Puts an entry back (negotiation); an entry already under the payload type stays.
    bool addCodec(std::shared_ptr<codecInfo> entry, uint8_t payloadType);
    bool removeCodec(uint8_t payloadType);
    // The codec found by its encoding name, removed by its receive payload type.
    bool removeCodec(const std::string& name);
    std::shared_ptr<codecInfo> findCodecInfo(uint8_t payloadType) { return codecs.findCodecInfo(payloadType); }
    std::shared_ptr<baseCodec> getCodecByPayloadType(uint8_t payloadType) { return codecs.getCodecByPayloadType(payloadType); }
    std::shared_ptr<baseCodec> findCodec(const std::string& name) { return codecs.findCodec(name); }
    std::shared_ptr<baseCodec> getCodecByIndex(size_t index) { return codecs.getCodecByIndex(index); }
    bool enableCodecs(bool on);
    codecList& getCodecMap() { return codecs; }
    void logCodecList();
    // The first stream, codec entries in payload type order and streams in list order, whose peer
    // id equals the name ignoring case.
    std::shared_ptr<rtpInfo> findStream(const std::string& peer);

    // ---- parameters and accessors ---------------------------------------------------------
    void setBuffering(bool on) { buffering = on; }
    void setLoopback(bool on) { loopback = on; }
    // The codec-sharing switch of the agent's creation.
    void setPassive(bool on) { codecSharing = on; }
    bool isPassive() const { return codecSharing; }
    std::string getMediaType() const;
    void setMediaType(const std::string& type);
    bool isNegotiateSrtp() const { return negotiateSrtp; }
    bool isSrtpAuthentication() const { return srtpAuthentication; }
    bool isEncryptRtcp() const { return encryptRtcp; }
    uint8_t getSrtpCypher() const { return srtpCypher; }
    bool isMimeLowercase() const { return mimeLowercase; }
    bool isOpenMedia() const { return openMedia; }
    int32_t getSourceRate() const { return sourceRate; }
    // The sip layer the rtp layer belongs to: told "NewAddress" when "Negotiate_SRTP" changes.
    void setSip(protocol* owner);
    protocol* getSip() const;
    // The object that receives the codecs' engine log lines (none: their own).
    void setLogTarget(BasicObject* target) { logTarget = target; }
    BasicObject* getLogTarget() const { return logTarget; }

    // ---- SRTP keying ------------------------------------------------------------------------
    void setSrtpMasterKey(const uint8_t key[16]);
    void setSrtpMasterSalt(const uint8_t salt[14]);
    // The same from a DTLS hand-over: a key of other than 16 or a salt of other than 14 bytes is
    // not taken.
    int getSrtpCypher() override { return srtpCypher; }
    bool getNegotiateSrtp() override { return negotiateSrtp; }
    void setSrtpMasterKey(const uint8_t* key, size_t length) override {
        if (length == 16) setSrtpMasterKey(key);
    }
    void setSrtpMasterSalt(const uint8_t* salt, size_t length) override {
        if (length == 14) setSrtpMasterSalt(salt);
    }
    void setVideoSrtpMasterKey(const uint8_t key[16]);
    void setVideoSrtpMasterSalt(const uint8_t salt[14]);
    // The master key and salt of the media type ("video" ignoring case: the video pair).
    void getSrtpKeying(const std::string& mediaType, uint8_t key[16], uint8_t salt[14]) const;
    // The crypto attribute value (without "a=crypto:") for a media description of the type, with
    // the layer's suite, authentication and SRTCP encryption; false, nothing written, while
    // "Negotiate_SRTP" is off.
    bool buildCryptoAttribute(const std::string& mediaType, std::string& attribute) const;

    // ---- network address --------------------------------------------------------------------
    // Address, range and skip of the ip layer below, port, range and skip of the udp layer below.
    bool getL3L4Add(std::string& address, int& addressRange, int& addressSkip, std::string& port, int& portRange,
                    int& portSkip);

    // ---- statistics ---------------------------------------------------------------------------
    // One stream figure; single is set for the figures that are read from one stream only.
    int32_t getStreamStat(const rtpInfo& stream, const std::string& name, bool& single);

    // ---- payload files ------------------------------------------------------------------------
    bool openPayloadSaveFile(const std::string& name);
    bool closePayloadSaveFile();
    bool openPayloadLoadFile(const std::string& name);
    bool closePayloadLoadFile();
    // Payload file records: a 4-byte length in host byte order, then the frame's bytes.
    static constexpr int32_t payloadRecordLimit = 1500;
    // Appends one encoded frame to the save file when one is open.
    bool savePayloadFrame(const uint8_t* frame, int32_t length);
    // The next frame of the load file into out (payloadRecordLimit bytes of room); at the end the
    // file is opened again by its name, so it repeats. False when no frame comes this time: no
    // file, an empty or cut file, or a record of payloadRecordLimit bytes or more, which is
    // skipped whole so that the next record is read in step.
    bool readPayloadFrame(uint8_t* out, int32_t& length);

    // The default input of the send road: what the layers above write without an access id.
    std::shared_ptr<streamBuffer> getStreamBuffer() const { return layerBuffer; }
    // Packets waiting in the receive and send queues (tests and statistics).
    size_t receiveQueueLength();
    size_t sendQueueLength();

private:
    // The reader of the layer buffer of one codec entry with calls of its own: every such entry
    // reads all of the layer's input, at its own rate and frame length, converts it with a
    // resampler of its own where the layer's converts another entry's, and turns its digits into
    // tones of its own (made on first use; codec lock).
    struct layerReader {
        std::weak_ptr<codecInfo> entry;
        streamBuffer::readerId id = streamBuffer::noReader;
        bool seen = false;
        legResampler converts;
        std::shared_ptr<signaltrans> tones;
    };
    // The state of one pass of the send road over one stream buffer.
    struct sendPass {
        // The layer buffer's reader of the pass (none: the buffer's front).
        layerReader* reader = nullptr;
        codecFrame in;
        codecFrame out;
        // The pass encoded samples read from the buffer (in holds them).
        bool samples = false;
        // Those samples as read, before their conversion to the codec's rate, and their rate.
        std::vector<int16_t> read;
        int32_t readRate = 0;
    };
    // One pass: fills pass.out with what the codec made of one packet's worth of the buffer
    // (or of the direct frame); true when there is something to insert.
    bool encodePass(baseCodec& codec, streamBuffer& buffer, const std::string& peer, rtpInfo* stream, sendPass& pass,
                    const uint8_t* direct, int directLength, int width, int height);
    // Builds, protects and queues one packet of a frame for the stream.
    // A call leg's SRTP contexts: the send context with the layer's key and suite of the media
    // type, the receive context (and the agreed suite) from the leg's attribute or the key and
    // salt handed in.
    std::unique_ptr<rtpLegSrtp> legSrtp(const std::string& mediaType, const std::string& crypto, uint8_t side,
                                        const uint8_t* remoteKey, const uint8_t* remoteSalt);
    void insertSend(const codecInfo& entry, baseCodec& codec, rtpInfo& stream, const uint8_t* bytes, int length,
                    bool marker, int32_t timestampIncrement, bool video);
    // Writes every queued packet whose deadline has come down to the layer below (never with
    // the codec lock held).
    bool sender();
    // The rate of the PCM the layers above write down and take up: "Source_Rate" when set,
    // else the 8000 Hz of a tone generator or detector above; 0: the codec's own rate.
    int32_t pcmRateAbove();
    // The sampling rate of the leg's speech codec (the first audio entry holding it; 8000 when
    // none does), and the one rate a mixing ring mixes at: the rate of the layers above when it
    // is set, else the highest of its legs' (codec lock held by the caller).
    int32_t legAudioRate(const rtpInfo& stream);
    int32_t ringRate(int32_t ring, int32_t rateAbove);
    // The pacing thread: runs the sender at each packet's deadline.
    void pace();
    void startPacer();
    void stopPacer();
    // True while a stream's schedule runs so far ahead of now that its next frame waits in its
    // buffer.
    static bool scheduleFull(const rtpInfo& stream, const baseCodec& codec, std::chrono::steady_clock::time_point now);
    bool openResampler(int32_t sourceRate, int32_t codecRate);
    // Resamples count samples of encodeInputBuffer in place; the new count.
    int resample(int16_t* samples, int count);
    void closeResampler();
    // The stream a received datagram belongs to: source address and port, then far-end SSRC,
    // then the first stream of the last entry that has one.
    std::shared_ptr<rtpInfo> matchStream(const msg& packet, uint32_t ssrc);
    void countReceived(rtpInfo& stream, const rtpPacket& packet);
    void checkReportDue(rtpInfo& stream);
    void reportStreamStats(rtpInfo& stream);
    // The codec for a received payload type on the stream.
    std::shared_ptr<baseCodec> receiveCodec(uint8_t payloadType, const std::shared_ptr<rtpInfo>& stream);
    // Hands a decoded block of the stream up, into its ring's mix or to its hairpinned leg.
    void passReceived(const std::shared_ptr<rtpInfo>& stream, baseCodec& codec, const uint8_t* decoded,
                      int32_t decodedLength, const codecFrame& out);
    // The stream's comfort-noise pause from the end of its last speech up to the timestamp,
    // handed up as silence at the rate of its speech codec.
    void fillPause(const std::shared_ptr<rtpInfo>& stream, const std::shared_ptr<baseCodec>& speech,
                   uint32_t timestamp);
    static bool audioSpeech(const baseCodec& codec);
    // The leg's own decoder for the entry when it has one (made at its first use), else shared
    // (codec lock held).
    std::shared_ptr<baseCodec> legDecoder(rtpInfo& stream, const codecInfo& entry, std::shared_ptr<baseCodec> shared);
    // The media tools above: player, text-to-speech and capture replay layers.
    void tellMediaState(const std::string& peerId, bool started, bool clearPeer);

    bool addCodecHere(std::shared_ptr<baseCodec> codec, uint8_t payloadType);
    void tick();
    // The send road: encodes what the stream buffers hold (from the tick) or, with data, one
    // frame handed straight to the encoder.
    void send(const uint8_t* data = nullptr, int length = 0, int width = 0, int height = 0);
    // The receive road: takes the front packet of the receive queue.
    void receive();
    // A leg of a mixing ring decoded a block: it joins the mix of every other leg of the ring,
    // whose complete frames go into that leg's stream buffer, and, when heardAbove, the mix of
    // the whole ring, whose complete frames go up to the layers above (codec lock held by the
    // caller). The layer's own input (what the layers above write for every leg) joins a ring
    // as the source of serial number 0, heard by all its legs.
    void mixIntoRing(int32_t ring, uint64_t source, const int16_t* samples, size_t count, bool heardAbove);
    // What the layers above write for one leg of a ring joins that leg's mix, as the source of the
    // leg's own serial number (its own decoded audio never does), at the ring's rate.
    void mixIntoLeg(rtpInfo& leg, const int16_t* samples, size_t count);
    // The serial numbers of a ring's legs, each once, after 0 for the layer's own input, and the
    // legs themselves (codec lock held by the caller).
    void ringMembers(int32_t ring, std::vector<std::shared_ptr<rtpInfo>>& legs, std::vector<uint64_t>& serials);
    // The frames of a leg's mix that are complete go into its stream buffer.
    void drainLegMix(rtpInfo& leg, size_t count);
    // Drops the layer's mix of a ring that no leg belongs to any more (codec lock).
    void forgetEmptyRing(int32_t ring);
    void detectSilence();
    // The "linkstack" and "unlinkstack" queries: call legs by peer id joined into one mixing
    // ring, or one leg taken out of its ring.
    bool linkLegs(const std::string& first, const std::string& second);
    bool unlinkLeg(const std::string& peer);
    // Every stream of every entry, entries in payload type order (codec lock held by the caller).
    std::vector<std::shared_ptr<rtpInfo>> allStreams();
    // The first stream, in the order of allStreams, that the test accepts; read in place, so a
    // look-up per packet copies no list (codec lock held by the caller).
    template <class F> std::shared_ptr<rtpInfo> firstStream(F&& accepts)
    {
        std::shared_ptr<rtpInfo> found;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            for (const auto& stream : entry->streamList())
                if (!found && accepts(*stream))
                    found = stream;
        });
        return found;
    }
    // Answers of findStream and of matchStream's address step by the text looked up: kept while
    // no stream list changes (streamListChanges), so a packet's look-up walks no list (codec lock).
    struct streamLookup {
        std::weak_ptr<rtpInfo> stream;
        bool found = false;
    };
    using streamLookups = std::unordered_map<std::string, streamLookup>;
    // firstStream(accepts), remembered under the key in `lookups`.
    template <class F> std::shared_ptr<rtpInfo> rememberedStream(streamLookups& lookups, const std::string& key, F&& accepts)
    {
        const uint64_t changes = streamListChanges.load(std::memory_order_relaxed);
        if (changes != lookupsAt) {
            peerLookups.clear();
            addressLookups.clear();
            lookupsAt = changes;
        }
        if (const auto at = lookups.find(key); at != lookups.end()) {
            if (!at->second.found)
                return nullptr;
            if (auto stream = at->second.stream.lock())
                return stream;
        }
        auto stream = firstStream(accepts);
        // Texts that name no stream are remembered too: never more than a bounded number.
        if (lookups.size() >= 4096)
            lookups.clear();
        lookups[key] = streamLookup{stream, stream != nullptr};
        return stream;
    }
    uint64_t lookupsAt = 0;
    streamLookups peerLookups, addressLookups;
    // The media word of the layer's name ("audio" of "rtp/audio").
    std::string nameMediaWord();
    std::string onOff(bool flag) const { return flag ? "1" : "0"; }

    std::atomic<int32_t> sourceRate{0};
    // The last mixing ring number given out, the mix of each ring's legs that goes up, and a
    // frame of a mix taken out (codec lock).
    int32_t lastRing = 0;
    std::map<int32_t, ringMix> ringMixes;
    std::vector<int16_t> ringFrame;
    std::atomic<bool> buffering{true};
    std::atomic<bool> openMedia{true};
    // Packets to send by deadline; packets with equal deadlines in the order they came.
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<rtpPacket>> sendQueue;
    // Wakes the pacing thread (with sendLock) for a new earliest packet or for its end.
    std::condition_variable_any pacerWake;
    std::thread pacer;
    bool pacerStop = false;
    std::deque<std::shared_ptr<rtpPacket>> receiveQueue;
    std::recursive_mutex sendLock;
    std::recursive_mutex receiveLock;
    // Held by the one thread writing the send queue's packets down (rtp::sender); taken with a
    // try, and nothing of this layer is locked while it is held: lock order senderBusy, then the
    // lower layers' locks.
    std::mutex senderBusy;
    // The codec map and its lock (the layer's codec lock).
    codecList codecs;
    std::atomic<bool> codecSharing{false};
    // Numbered payload files: path and description.
    std::map<int32_t, std::pair<std::string, std::string>> fileList;
    std::shared_ptr<streamBuffer> layerBuffer = std::make_shared<streamBuffer>();
    std::shared_ptr<signaltrans> signalCodec;
    std::atomic<bool> loopback{false};
    // Payload files, opened and closed on the command thread, used by the send road.
    std::mutex fileLock;
    FILE* payloadLoadFile = nullptr;
    // Set while a load file is open: the send road asks the file lock for a frame only then.
    std::atomic<bool> payloadLoading{false};
    std::string payloadLoadName;
    FILE* payloadSaveFile = nullptr;
    std::atomic<bool> negotiateSrtp{false};
    std::atomic<bool> srtpAuthentication{true};
    std::atomic<bool> encryptRtcp{true};
    std::atomic<uint8_t> srtpCypher{0};
    std::atomic<bool> mimeLowercase{false};
    std::atomic<bool> routeToAudio{true};
    // Keys and salts; written by init and DTLS-SRTP, read by the codecs' set-up.
    mutable std::mutex keyLock;
    std::array<uint8_t, 16> audioKey{};
    std::array<uint8_t, 14> audioSalt{};
    std::array<uint8_t, 16> videoKey{};
    std::array<uint8_t, 14> videoSalt{};
    std::unique_ptr<uint8_t[]> decodeBuffer;
    std::unique_ptr<uint8_t[]> encodeBuffer;
    mutable std::mutex textLock;   // guards mediaType
    std::string mediaType;
    // mediaType is "video": read on the packet paths without the text lock.
    std::atomic<bool> videoMedia{false};
    std::unique_ptr<uint8_t[]> packetBuffer;
    std::unique_ptr<uint8_t[]> encodeInputBuffer;
    // Tone samples of a signal record sent in band (allocated on first use).
    std::vector<uint8_t> toneBuffer;
    // The resampler of "Source_Rate" and its rates.
    void* resampler = nullptr;
    int32_t resampleFrom = 0;
    int32_t resampleTo = 0;
    std::vector<int16_t> resampled;
    std::vector<int16_t> resampleCarry;
    // The send road's PCM rate of this tick (pcmRateAbove, under the codec lock).
    int32_t passSourceRate = 0;
    // Converted samples of a leg, and the layer's own input converted to a ring's rate, by the
    // rate it was read at (codec lock).
    std::vector<int16_t> legSamples;
    // A received SRTP datagram as its leg's context opens it (receiveLock).
    std::vector<uint8_t> unprotectBuffer;
    std::map<std::pair<int32_t, int32_t>, legResampler> ringInputRates;
    // The lists of the send road's pass, kept for their storage (codec lock): the entries, an
    // entry's streams and the places of those it sends to; while several speech entries have
    // calls, the legs (by address) and the mixing rings each with the entries holding them,
    // sorted, so that the first holding entry comes first.
    struct sendLists {
        std::vector<std::shared_ptr<codecInfo>> entries;
        std::vector<std::shared_ptr<rtpInfo>> streams;
        std::vector<size_t> mine;
        std::vector<std::pair<uintptr_t, size_t>> legHolders;
        std::vector<std::pair<int64_t, size_t>> ringHolders;
    };
    sendLists passLists;
    // The layer buffer's readers, one per codec entry with calls (codec lock), and the reader
    // whose frames the layer's resampler converts.
    std::vector<std::unique_ptr<layerReader>> layerReaders;
    streamBuffer::readerId resamplerReader = streamBuffer::noReader;
    // The reader of the entry, made at the buffer's front for an entry that had none.
    layerReader& readerOf(const std::shared_ptr<codecInfo>& entry);
    std::atomic<protocol*> owner{nullptr};
    BasicObject* logTarget = nullptr;
    protocol* subscribedIp = nullptr;
    int subscribedIpNumber = 0;
    // Last: goes first, so no tick runs into members that are gone.
    std::unique_ptr<eventTimer> timer;
};

} // namespace vq
