// The video codec template over a stand-in engine that packetises and decodes as the video engines
// do: a picture becomes a chain of payload frames, one per packet the engine would send; a
// received payload gives a picture once one is complete; the picture size is listed and set.
#include "core/protocol.h"
#include "framework/TransportData.h"
#include "media/codec/codecCatalogue.h"
#include "media/codec/videoCodec.h"
#include "media/codec/videoCodecs.h"
#include "media/layers/rtp.h"
#include "net/ip.h"
#include "net/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

// Records what the codec asks of it; EncodeFrame sends `packetSizes` packets (12-byte header,
// then bytes counting up from the packet's index), DecodeVideo completes a picture on the
// `completeAfter`-th payload.
struct standInVideoEngine {
    void SetLogFile(FILE*) {}
    void SetDebugLevel(int) {}
    void SetLogTarget(BasicObject*) {}
    void SetSharedTimer(bool on) { sharedTimer = on; }
    void SetNoCommunications(bool on) { noCommunications = on; }
    void SetNoPacketThread(bool on) { noPacketThread = on; }
    void SetDataCallback(transportDataCallback fn, void* context)
    {
        callback = fn;
        user = context;
    }
    bool Activate() { return true; }
    void Deactivate()
    {
        active = false;
        ++deactivations;
        ++everDeactivated;
    }
    void SetActiveFlag(bool on) { active = on; }
    bool IsActive() const { return active; }
    bool InitiateSrtp(int, int, const uint8_t*, const uint8_t*, bool, bool) { return true; }
    bool NegotiateSrtp(const char*, bool, const uint8_t*, const uint8_t*) { return true; }
    int GetWidth() const { return encoderWidth; }
    int GetHeight() const { return encoderHeight; }
    void OpenEncoder(int w, int h)
    {
        encoderWidth = w;
        encoderHeight = h;
        ++opens;
    }
    void EncodeFrame(const uint8_t*, int)
    {
        for (size_t i = 0; i < packetSizes.size(); ++i) {
            std::vector<uint8_t> packet(packetSizes[i], 0);
            for (size_t k = 12; k < packet.size(); ++k)
                packet[k] = uint8_t(i * 50 + k);
            TransportData data(nullptr, packet.data(), uint32_t(packet.size()), nullptr);
            callback(user, &data);
        }
    }
    bool DecodeVideo(RTPData* packet, uint8_t*, int* w, int* h)
    {
        lastImage.assign(packet->GetDataBytes(), packet->GetDataBytes() + packet->GetDataLength());
        lastPayloadLength = packet->GetPayloadLength();
        lastMarker = packet->GetMarker();
        lastSequence = packet->GetSequenceNumber();
        if (++decoded < completeAfter)
            return false;
        *w = 176;
        *h = 144;
        return true;
    }

    bool sharedTimer = false, noCommunications = false, noPacketThread = false, active = false;
    transportDataCallback callback = nullptr;
    void* user = nullptr;
    int encoderWidth = 176, encoderHeight = 144, opens = 0, deactivations = 0;
    std::vector<size_t> packetSizes;
    int decoded = 0, completeAfter = 3;
    std::vector<uint8_t> lastImage;
    int lastPayloadLength = -1, lastMarker = -1, lastSequence = -1;
    static inline int everDeactivated = 0;
};

class standInVideo : public videoCodec<standInVideoEngine> {
public:
    standInVideo() : videoCodec(99, "h264", 13) { allowDynamicPt = true; }

protected:
    std::unique_ptr<standInVideoEngine> newEngine() override { return std::make_unique<standInVideoEngine>(); }
};

TEST(rtpLayerVideoCodec, PictureBecomesOneFramePerPacket)
{
    standInVideo codec;
    codecFrame none, noneOut;
    EXPECT_EQ(codec.encode(none, noneOut), 0); // no engine yet
    ASSERT_TRUE(codec.createStack());
    standInVideoEngine& engine = *codec.getEngine();
    EXPECT_TRUE(engine.sharedTimer && engine.noCommunications && engine.noPacketThread);

    engine.packetSizes = {1000, 700, 13};
    std::vector<uint8_t> picture(352 * 288 * 3 / 2);
    codecFrame in, out;
    in.data = picture.data();
    in.length = int32_t(picture.size());
    in.width = 352;
    in.height = 288;
    uint8_t caller[16];
    out.data = caller;
    EXPECT_EQ(codec.encode(in, out), 0);
    EXPECT_EQ(engine.opens, 1);
    EXPECT_EQ(engine.encoderWidth, 352);

    std::vector<int32_t> lengths;
    int index = 0;
    for (codecFrame* f = &out; f; f = f->next.get(), ++index) {
        EXPECT_TRUE(f->ownsData());
        lengths.push_back(f->length);
        EXPECT_EQ(f->data[0], uint8_t(index * 50 + 12));
        EXPECT_EQ(f->data[f->length - 1], uint8_t(index * 50 + 12 + f->length - 1));
    }
    EXPECT_EQ(lengths, (std::vector<int32_t>{988, 688, 1}));

    // The same size again needs no new encoder; no packet leaves the caller's record alone.
    engine.packetSizes.clear();
    codecFrame quiet;
    quiet.data = caller;
    EXPECT_EQ(codec.encode(in, quiet), 0);
    EXPECT_EQ(engine.opens, 1);
    EXPECT_EQ(quiet.length, 0);
    EXPECT_FALSE(quiet.next);
    EXPECT_FALSE(quiet.ownsData());
}

TEST(rtpLayerVideoCodec, PictureComesOutOnceComplete)
{
    standInVideo codec;
    ASSERT_TRUE(codec.createStack());
    std::vector<uint8_t> payload(1200, 0x5A);
    std::vector<uint8_t> picture(176 * 144 * 3);
    codecFrame in, out;
    in.data = payload.data();
    in.length = int32_t(payload.size());
    in.rtpHeader[0] = 0x80;
    in.rtpHeader[1] = 0x80 | 99; // the marker of the picture's last packet
    in.rtpHeader[2] = 0x12;
    in.rtpHeader[3] = 0x34;
    out.data = picture.data();
    EXPECT_EQ(codec.decode(in, out), 0);
    EXPECT_EQ(codec.decode(in, out), 0);
    EXPECT_EQ(codec.decode(in, out), 176 * 144 * 3);
    EXPECT_EQ(out.width, 176);
    EXPECT_EQ(out.height, 144);
    // The engine reads the header itself: it gets header and payload as one image.
    const auto& image = codec.getEngine()->lastImage;
    ASSERT_EQ(image.size(), 12 + payload.size());
    EXPECT_EQ(image[1], 0x80 | 99);
    EXPECT_EQ(image[12], 0x5A);
    // ... already parsed: the payload behind the header, the marker and the sequence number.
    EXPECT_EQ(codec.getEngine()->lastPayloadLength, int(payload.size()));
    EXPECT_EQ(codec.getEngine()->lastMarker, 1);
    EXPECT_EQ(codec.getEngine()->lastSequence, 0x1234);

    // A payload the work buffer cannot hold never reaches the engine.
    codecFrame huge;
    huge.data = payload.data();
    huge.length = int32_t(CODEC_WORK_BUFFER_SIZE);
    EXPECT_EQ(codec.decode(huge, out), 0);
    EXPECT_EQ(codec.getEngine()->decoded, 3);

    // A datagram's payload longer than a packet object holds is refused whole, never handed on
    // cut to the first 20 KB; the longest one that fits arrives whole.
    std::vector<uint8_t> large(60000, 0x11);
    codecFrame tooLong;
    tooLong.data = large.data();
    tooLong.length = int32_t(large.size());
    EXPECT_EQ(codec.decode(tooLong, out), 0);
    EXPECT_EQ(codec.getEngine()->decoded, 3);
    tooLong.length = int32_t(BASIC_OBJECT_BLOCK - 12);
    codec.decode(tooLong, out);
    EXPECT_EQ(codec.getEngine()->decoded, 4);
    EXPECT_EQ(codec.getEngine()->lastPayloadLength, int(BASIC_OBJECT_BLOCK - 12));
}

TEST(rtpLayerVideoCodec, PictureSizeListedAndSet)
{
    protocol layer("rtp");
    layer.setTag("v1");
    standInVideo codec;
    ASSERT_TRUE(codec.set("Width", "352"));
    ASSERT_TRUE(codec.set("Height", "288"));
    EXPECT_TRUE(codec.set("Packet_Duration", "40"));
    EXPECT_FALSE(codec.set("width", "1"));
    const std::string listing = codec.get(layer);
    const std::string id = std::to_string(layer.getInstanceId());
    const std::string tail = "set v1 codec h264 Allow_Dynamic_PT 1\nset " + id + " codec h264 Width 352\nset " + id +
                             " codec h264 Height 288";
    ASSERT_GE(listing.size(), tail.size());
    EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail);
    EXPECT_EQ(codec.getSamplingRate(), 90000);
    // Without the ip and udp layers below there is no media to describe; with them, video media
    // at the layer's packet time, keyed with the layer's video pair.
    rtp media;
    codecMediaOffer offer;
    EXPECT_FALSE(codec.buildMedia(media, offer));
    ip network(false);
    udp port(false);
    network.setInstanceName("192.0.2.10");
    port.setInstanceName("udp/5000");
    media.setLower(&port);
    port.setLower(&network);
    media.init();
    media.set("Negotiate_SRTP", "1");
    ASSERT_TRUE(codec.buildMedia(media, offer));
    EXPECT_EQ(offer.mediaType, "video");
    EXPECT_EQ(offer.packetTime, 20);
    EXPECT_EQ(offer.rate, 90000);
    EXPECT_EQ(offer.rtpmapIndex, 13);
    EXPECT_EQ(offer.payloadType, 99);
    std::string videoCrypto, audioCrypto;
    ASSERT_TRUE(media.buildCryptoAttribute("video", videoCrypto));
    ASSERT_TRUE(media.buildCryptoAttribute("audio", audioCrypto));
    EXPECT_EQ(offer.crypto, videoCrypto);
    EXPECT_NE(offer.crypto, audioCrypto);
    media.close();
    media.setLower(nullptr);
    port.setLower(nullptr);
    EXPECT_EQ(codec.getClockRate(), 8000);
    uint8_t packet[20] = {};
    EXPECT_EQ(codec.protect(packet, 20), 20);

    // A video class without an engine in this build lists the same two lines.
    auto prototype = makeCodecByClassName("vp8");
    ASSERT_TRUE(prototype->set("Width", "640"));
    const std::string other = prototype->get(layer);
    EXPECT_NE(other.find("\nset " + id + " codec vp8 Width 640\nset " + id + " codec vp8 Height 144"), std::string::npos);
}

TEST(rtpLayerVideoCodec, StartStopAndTeardown)
{
    const int before = standInVideoEngine::everDeactivated;
    {
        standInVideo codec;
        EXPECT_FALSE(codec.start());
        ASSERT_TRUE(codec.createStack());
        standInVideoEngine& engine = *codec.getEngine();
        EXPECT_FALSE(codec.stop());
        EXPECT_TRUE(codec.start());
        EXPECT_TRUE(engine.IsActive());
        EXPECT_TRUE(codec.stop());
        EXPECT_EQ(engine.deactivations, 1);
        EXPECT_TRUE(codec.start());
    }
    // A running engine is stopped before it goes; one never created is not.
    EXPECT_EQ(standInVideoEngine::everDeactivated, before + 2);
    { standInVideo unused; }
    EXPECT_EQ(standInVideoEngine::everDeactivated, before + 2);
}

// The layer below an rtp layer: keeps each packet sent down with the time it reached it.
class sentCapture : public protocol {
public:
    sentCapture() : protocol("udp") {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::unique_lock hold(lock);
        // Held, the first packet waits here until opened; the rest of its picture stays queued.
        if (holdFirst && timestamps.empty()) {
            waiting = true;
            changed.notify_all();
            changed.wait(hold, [&] { return open; });
        }
        const uint8_t* b = packet->getData(-1);
        timestamps.push_back(uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]);
        types.push_back(uint8_t(b[1] & 0x7F));
        times.push_back(std::chrono::steady_clock::now());
        return 1;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool holdFirst = false, waiting = false, open = false;
    std::vector<uint32_t> timestamps;
    std::vector<uint8_t> types;
    std::vector<std::chrono::steady_clock::time_point> times;
};

// A picture of many packets (an IDR picture in single NAL unit mode) handed down the video rtp
// layer leaves as one burst under one timestamp, and the next picture is stamped by when it came:
// from the capture times, each picture's packets leave well within the millisecond per packet a
// paced send would take, and the timestamps step as the first packets' capture times do.
TEST(rtpLayerVideoCodec, PicturePacketsLeaveTogetherUnderTheirStamp)
{
    constexpr int PACKETS = 40, PICTURES = 6, W = 176, H = 144;
    sentCapture port;
    rtp layer;
    port.setInstanceName("udp/5000");
    port.addProtocol("rtp/video", &layer);
    layer.setMediaType("video");
    auto codec = std::make_shared<standInVideo>();
    ASSERT_TRUE(codec->createStack());
    codec->getEngine()->packetSizes.assign(PACKETS, 500);
    layer.addCodec(codec);
    ASSERT_TRUE(layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.1", "6000", {"H264/90000"},
                               {96}, {""}, "leg"));
    layer.init();
    const std::vector<uint8_t> picture(size_t(W) * H * 3 / 2, 128);
    auto due = std::chrono::steady_clock::now();
    for (int n = 0; n < PICTURES; ++n) {
        auto down = std::make_unique<msg>();
        down->setData(picture.data(), int(picture.size()));
        down->setPicture(W, H);
        layer.sendDown(std::move(down));
        due += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(due);
    }
    layer.close();
    port.removeProtocol("rtp/video");
    std::lock_guard hold(port.lock);
    ASSERT_EQ(port.timestamps.size(), size_t(PACKETS * PICTURES));
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> spreads, offsets;
    for (int n = 0; n < PICTURES; ++n) {
        const size_t first = size_t(n) * PACKETS, last = first + PACKETS - 1;
        for (size_t k = first; k <= last; ++k)
            EXPECT_EQ(port.timestamps[k], port.timestamps[first]) << "picture " << n << ", packet " << k - first;
        spreads.push_back(ms(port.times[last] - port.times[first]));
        if (n == 0)
            continue;
        // The stamp follows the picture's arrival: the step of the timestamps in milliseconds
        // against the step of the first packets' capture times.
        const double stamped = double(port.timestamps[first] - port.timestamps[first - PACKETS]) / 90.0;
        const double captured = ms(port.times[first] - port.times[first - PACKETS]);
        offsets.push_back(std::abs(stamped - captured));
    }
    // Paced at 1 ms a packet, every picture would take 39 ms or more; a busy machine may hold up a
    // burst (or a picture's first packet) now and then, so the middle one counts.
    std::sort(spreads.begin(), spreads.end());
    std::sort(offsets.begin(), offsets.end());
    EXPECT_LT(offsets[offsets.size() / 2], 10.0) << "stamps and capture times part by " << offsets[offsets.size() / 2] << " ms";
    EXPECT_LT(spreads[spreads.size() / 2], PACKETS / 4.0) << "a picture's packets left over " << spreads[spreads.size() / 2] << " ms";
}

// The end of a leg's media drops what the leg has scheduled for later, not a picture handed down
// before it: the packets of a picture whose first one is on its way when the end comes still leave.
TEST(rtpLayerVideoCodec, APictureHandedDownBeforeTheEndOfMediaLeavesWhole)
{
    constexpr int PACKETS = 20, W = 176, H = 144;
    sentCapture port;
    port.holdFirst = true;
    rtp layer;
    port.setInstanceName("udp/5000");
    port.addProtocol("rtp/video", &layer);
    layer.setMediaType("video");
    auto codec = std::make_shared<standInVideo>();
    ASSERT_TRUE(codec->createStack());
    codec->getEngine()->packetSizes.assign(PACKETS, 500);
    layer.addCodec(codec);
    ASSERT_TRUE(layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.1", "6000", {"H264/90000"},
                               {96}, {""}, "leg"));
    layer.init();
    const std::vector<uint8_t> picture(size_t(W) * H * 3 / 2, 128);
    std::thread camera([&] {
        auto down = std::make_unique<msg>();
        down->setData(picture.data(), int(picture.size()));
        down->setPicture(W, H);
        layer.sendDown(std::move(down));
    });
    {
        std::unique_lock hold(port.lock);
        ASSERT_TRUE(port.changed.wait_for(hold, std::chrono::seconds(10), [&] { return port.waiting; }));
    }
    EXPECT_TRUE(layer.endMedia("192.0.2.10", "5000", "192.0.2.1", "6000", "leg"));
    {
        std::lock_guard hold(port.lock);
        port.open = true;
    }
    port.changed.notify_all();
    camera.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto sent = [&] {
        std::lock_guard hold(port.lock);
        return port.timestamps.size();
    };
    while (sent() < size_t(PACKETS) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(sent(), size_t(PACKETS));
    EXPECT_EQ(layer.sendQueueLength(), 0u);
    layer.close();
    port.removeProtocol("rtp/video");
}

// Pictures encoded by one codec object of a video class and decoded by another, packet by
// packet as the rtp layer hands them on (sequence numbers counting, one timestamp per picture,
// the marker on a picture's last packet), come out as pictures of the size sent: started by
// "Activate", and as the agent makes them from a plain definition, without it.
TEST(rtpLayerVideoCodec, PicturesCrossFromOneCodecObjectToAnother)
{
    constexpr int W = 176, H = 144, PICTURES = 12;
    for (bool activate : {true, false})
    for (const char* name : {"h264", "h263", "vp8", "mpeg4Video", "mpegVideo"}) {
        SCOPED_TRACE(std::string(name) + (activate ? " activated" : " not activated"));
        auto sender = makeCodecByClassName(name);
        auto receiver = makeCodecByClassName(name);
        ASSERT_TRUE(sender && receiver);
        ASSERT_TRUE(sender->createStack());
        ASSERT_TRUE(receiver->createStack());
        if (activate && (!sender->start() || !receiver->start())) {
            ADD_FAILURE() << "the codec does not start";
            continue;
        }
        std::vector<uint8_t> picture(size_t(W) * H * 3);
        std::vector<uint8_t> decoded(size_t(1920) * 1088 * 3);
        uint16_t sequence = 0;
        int pictures = 0, rightSize = 0;
        for (int n = 0; n < PICTURES; ++n) {
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    uint8_t* p = picture.data() + (size_t(y) * W + size_t(x)) * 3;
                    p[0] = uint8_t(x * 2 + n * 4);
                    p[1] = uint8_t(y + n * 3);
                    p[2] = uint8_t((x / 16 + y / 16) % 2 ? 200 : 40);
                }
            codecFrame in, out;
            in.data = picture.data();
            in.length = int32_t(picture.size());
            in.width = W;
            in.height = H;
            uint8_t unused[16];
            out.data = unused;
            sender->encode(in, out);
            for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
                codecFrame packet, frame;
                packet.data = f->data;
                packet.length = f->length;
                const uint32_t timestamp = uint32_t(n) * 3000;
                const uint8_t header[12] = {0x80,
                                            uint8_t((f->next ? 0 : 0x80) | receiver->getPayloadTypeRx()),
                                            uint8_t(sequence >> 8),
                                            uint8_t(sequence),
                                            uint8_t(timestamp >> 24),
                                            uint8_t(timestamp >> 16),
                                            uint8_t(timestamp >> 8),
                                            uint8_t(timestamp),
                                            1,
                                            2,
                                            3,
                                            4};
                ++sequence;
                std::memcpy(packet.rtpHeader, header, 12);
                frame.data = decoded.data();
                if (receiver->decode(packet, frame) > 0) {
                    ++pictures;
                    rightSize += frame.width == W && frame.height == H;
                }
            }
        }
        // Decoders may keep a picture or two back.
        EXPECT_GE(pictures, PICTURES - 3);
        EXPECT_EQ(rightSize, pictures);
        sender->stop();
        receiver->stop();
    }
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// An offer's fmtp reaches the H.264 engine and the answer repeats its profile and packetization
// mode; with packetization-mode=1 no packet of a large picture exceeds the payload limit (the
// NAL units beyond it go as FU-A fragments).
TEST(rtpLayerVideoCodec, H264TakesTheOffersFmtpAndFragmentsLargeNalUnits)
{
    constexpr int W = 640, H = 480;
    auto codec = makeCodecByClassName("h264");
    ASSERT_TRUE(codec && codec->createStack());
    codec->processSdp("profile-level-id=42e01f; packetization-mode=1", "H264/90000", 0);
    EXPECT_EQ(codec->getFmtp(0), "profile-level-id=42e01f;packetization-mode=1");
    EXPECT_EQ(codec->getFmtp(1), "");
    auto* engine = static_cast<h264*>(codec.get())->getEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->GetProfileIdc(), 66);
    EXPECT_EQ(engine->GetLevelIdc(), 31);
    EXPECT_EQ(engine->GetSlices(), 1);
    ASSERT_TRUE(codec->start());
    std::vector<uint8_t> picture(size_t(W) * H * 3);
    uint32_t noise = 1;
    for (uint8_t& v : picture) {
        noise = noise * 1103515245u + 12345u;
        v = uint8_t(noise >> 24);
    }
    codecFrame in, out;
    in.data = picture.data();
    in.length = int32_t(picture.size());
    in.width = W;
    in.height = H;
    uint8_t unused[16];
    out.data = unused;
    codec->encode(in, out);
    size_t packets = 0, fragments = 0;
    for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
        ++packets;
        EXPECT_LE(f->length, engine->GetPayloadLimit() + 2);
        fragments += (f->data[0] & 0x1F) == 28;
    }
    EXPECT_GT(packets, 0u);
    EXPECT_GT(fragments, 1u);
    codec->stop();

    // Without an fmtp there is nothing to answer; the answer to our own offer answers nothing.
    auto plain = makeCodecByClassName("h264");
    ASSERT_TRUE(plain && plain->createStack());
    plain->processSdp("", "H264/90000", 0);
    EXPECT_EQ(plain->getFmtp(0), "");
    plain->processSdp("packetization-mode=1", "H264/90000", 1);
    EXPECT_EQ(plain->getFmtp(0), "");
    EXPECT_EQ(static_cast<h264*>(plain.get())->getEngine()->GetSlices(), 1);
}

// Answering a call, the rtp layer writes the H.264 answer fmtp into its media line.
TEST(rtpLayerVideoCodec, H264AnswerLineCarriesTheFmtp)
{
    rtp media;
    media.setMediaType("video");
    auto codec = makeCodecByClassName("h264");
    ASSERT_TRUE(codec && codec->createStack());
    ASSERT_TRUE(media.addCodec(codec));
    std::vector<rtpMediaLine> lines{{"H264/90000", "192.0.2.10", 5000, false, ""}};
    ASSERT_TRUE(media.newMedia(&lines, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.1", "6000", {"H264/90000"},
                               {96}, {"profile-level-id=42e01f;packetization-mode=1"}, "leg"));
    EXPECT_EQ(lines[0].fmtp, "profile-level-id=42e01f;packetization-mode=1");
    media.close();
}

// Two calls' video streams on one rtp layer that holds an h264 codec for each: every leg's codec
// takes that leg's fmtp (profile and level, packetization mode) and its answer line carries it; a
// third leg beyond the codecs shares the last one, which keeps what its own leg negotiated.
TEST(rtpLayerVideoCodec, EveryH264LegWithACodecOfItsOwnTakesItsOwnFmtp)
{
    rtp media;
    media.setMediaType("video");
    auto first = makeCodecByClassName("h264"), second = makeCodecByClassName("h264");
    ASSERT_TRUE(first && first->createStack() && second && second->createStack());
    ASSERT_TRUE(media.addCodec(first));
    ASSERT_TRUE(media.addCodec(second));
    auto engine = [](const std::shared_ptr<baseCodec>& c) { return static_cast<h264*>(c.get())->getEngine(); };

    std::vector<rtpMediaLine> linesA{{"H264/90000", "192.0.2.10", 5000, false, ""}};
    ASSERT_TRUE(media.newMedia(&linesA, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.1", "6000", {"H264/90000"},
                               {96}, {"profile-level-id=42e01f;packetization-mode=0"}, "leg-a"));
    EXPECT_EQ(linesA[0].fmtp, "profile-level-id=42e01f;packetization-mode=0");
    EXPECT_EQ(engine(first)->GetLevelIdc(), 31);
    EXPECT_GT(engine(first)->GetSlices(), 1) << "single NAL unit mode cuts pictures into slices";

    std::vector<rtpMediaLine> linesB{{"H264/90000", "192.0.2.10", 5002, false, ""}};
    ASSERT_TRUE(media.newMedia(&linesB, nullptr, "", 0, "192.0.2.10", "5002", "192.0.2.2", "6002", {"H264/90000"},
                               {98}, {"profile-level-id=42e00d;packetization-mode=1"}, "leg-b"));
    EXPECT_EQ(linesB[0].fmtp, "profile-level-id=42e00d;packetization-mode=1");
    EXPECT_EQ(engine(second)->GetLevelIdc(), 13);
    EXPECT_EQ(engine(second)->GetSlices(), 1);
    // The first leg's codec is left as its leg negotiated it.
    EXPECT_EQ(engine(first)->GetLevelIdc(), 31);
    EXPECT_EQ(first->getFmtp(0), "profile-level-id=42e01f;packetization-mode=0");

    std::vector<rtpMediaLine> linesC{{"H264/90000", "192.0.2.10", 5004, false, ""}};
    ASSERT_TRUE(media.newMedia(&linesC, nullptr, "", 0, "192.0.2.10", "5004", "192.0.2.3", "6004", {"H264/90000"},
                               {99}, {"profile-level-id=42e016;packetization-mode=0"}, "leg-c"));
    EXPECT_EQ(engine(second)->GetLevelIdc(), 13);
    EXPECT_EQ(engine(second)->GetSlices(), 1);
    EXPECT_EQ(linesC[0].fmtp, "");
    media.close();
}

// Two h264 entries under payload types of their own and an offer of H.264 under 96 (single NAL
// unit mode) and 97 (packetization mode 1): each entry takes one of the lines, its payload type
// and its fmtp, and both stay in the codec map; an offer of one H.264 line gives it to one entry.
TEST(rtpLayerVideoCodec, TwoH264EntriesTakeTheOffersTwoH264LinesOneEach)
{
    rtp media;
    media.setMediaType("video");
    auto first = makeCodecByClassName("h264"), second = makeCodecByClassName("h264");
    ASSERT_TRUE(first && first->createStack() && second && second->createStack());
    ASSERT_TRUE(media.addCodec(first, 100));
    ASSERT_TRUE(media.addCodec(second, 101));
    auto engine = [](const std::shared_ptr<baseCodec>& c) { return static_cast<h264*>(c.get())->getEngine(); };
    std::vector<rtpMediaLine> lines{{"H264/90000", "192.0.2.10", 5000, false, ""},
                                    {"H264/90000", "192.0.2.10", 5000, false, ""}};
    ASSERT_TRUE(media.newMedia(&lines, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.1", "6000",
                               {"H264/90000", "H264/90000"}, {96, 97},
                               {"profile-level-id=42e01f;packetization-mode=0",
                                "profile-level-id=42e01f;packetization-mode=1"},
                               "leg-a"));
    ASSERT_TRUE(media.findCodecInfo(96));
    ASSERT_TRUE(media.findCodecInfo(97));
    EXPECT_FALSE(media.findCodecInfo(100));
    EXPECT_FALSE(media.findCodecInfo(101));
    EXPECT_EQ(media.findCodecInfo(96)->first(), first);
    EXPECT_EQ(media.findCodecInfo(97)->first(), second);
    for (uint8_t pt : {96, 97}) {
        EXPECT_EQ(media.findCodecInfo(pt)->getStreams().size(), 1u) << int(pt);
        EXPECT_EQ(media.findCodecInfo(pt)->first()->getPayloadTypeTx(), pt);
    }
    EXPECT_GT(engine(first)->GetSlices(), 1) << "single NAL unit mode cuts pictures into slices";
    EXPECT_EQ(engine(second)->GetSlices(), 1);

    // A second leg offering H.264 once is one entry's leg, not both entries'.
    ASSERT_TRUE(media.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "5002", "192.0.2.2", "6002", {"H264/90000"},
                               {96}, {"profile-level-id=42e01f;packetization-mode=0"}, "leg-b"));
    EXPECT_EQ(media.findCodecInfo(96)->getStreams().size() + media.findCodecInfo(97)->getStreams().size(), 3u);
    media.close();
}

// The leg of two h264 entries that took its two H.264 lines gets each picture once, from the first
// entry under the payload type of its line. A later leg agreeing 100 and 101 for the two is
// received under either: its 101 reaches the second entry's codec.
TEST(rtpLayerVideoCodec, TwoH264EntriesSendUnderTheirOwnLinesPayloadTypes)
{
    sentCapture port;
    rtp layer;
    port.setInstanceName("udp/5000");
    port.addProtocol("rtp/video", &layer);
    layer.setMediaType("video");
    auto first = std::make_shared<standInVideo>(), second = std::make_shared<standInVideo>();
    for (const auto& codec : {first, second}) {
        ASSERT_TRUE(codec->createStack());
        codec->getEngine()->packetSizes.assign(1, 300);
    }
    layer.addCodec(first, 100);
    layer.addCodec(second, 101);
    ASSERT_TRUE(layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.1", "6000",
                               {"H264/90000", "H264/90000"}, {96, 97}, {"", ""}, "leg"));
    layer.init();
    const std::vector<uint8_t> picture(size_t(176) * 144 * 3 / 2, 128);
    auto down = std::make_unique<msg>();
    down->setData(picture.data(), int(picture.size()));
    down->setPicture(176, 144);
    layer.sendDown(std::move(down));
    EXPECT_EQ(layer.findCodecInfo(97)->first(), second);

    ASSERT_TRUE(layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "5000", "192.0.2.2", "6002",
                               {"H264/90000", "H264/90000"}, {100, 101}, {"", ""}, "later"));
    std::vector<uint8_t> datagram(112, 0x5A);
    datagram[0] = 0x80;
    datagram[1] = 101;
    datagram[2] = 0x43;
    datagram[3] = 0x21;
    msg packet;
    packet.setData(datagram.data(), int(datagram.size()));
    packet.setL3Source("192.0.2.2");
    packet.setL4Source("6002");
    layer.sendUp(packet);
    EXPECT_EQ(second->getEngine()->lastSequence, 0x4321);
    EXPECT_EQ(first->getEngine()->lastSequence, -1);
    layer.close();
    port.removeProtocol("rtp/video");
    std::lock_guard hold(port.lock);
    EXPECT_EQ(port.types, (std::vector<uint8_t>{96}));
}

// The H.263 engine is opened for 10 pictures per second, the others keep 20.
TEST(rtpLayerVideoCodec, EnginesOpenForTheirClassesFrameRate)
{
    auto h263Codec = makeCodecByClassName("h263");
    auto h264Codec = makeCodecByClassName("h264");
    ASSERT_TRUE(h263Codec && h263Codec->createStack() && h264Codec && h264Codec->createStack());
    EXPECT_EQ(static_cast<h263*>(h263Codec.get())->getEngine()->GetFrameRate(), 10);
    EXPECT_EQ(static_cast<h264*>(h264Codec.get())->getEngine()->GetFrameRate(), 20);
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A VGA stream of the h264 codec, whatever the far end said of its packetization mode (nothing
// at all, mode 0, a profile only, mode 1): every packet fits the payload limit (single NAL units
// in mode 0, FU-A fragments only in mode 1), the stream opens with SPS, PPS and an IDR picture,
// and a second codec object decodes it from its first picture on.
TEST(rtpLayerVideoCodec, H264VgaPacketsFitThePayloadLimitInEveryMode)
{
    constexpr int W = 640, H = 480, PICTURES = 23;
    const struct {
        const char* fmtp;
        bool fragments;
    } cases[] = {{"", false}, {"packetization-mode=0", false}, {"profile-level-id=42e01f", false},
                 {"profile-level-id=42e01f;packetization-mode=1", true}};
    for (const auto& [fmtp, fragments] : cases) {
        SCOPED_TRACE(std::string("fmtp \"") + fmtp + "\"");
        auto sender = makeCodecByClassName("h264");
        auto receiver = makeCodecByClassName("h264");
        ASSERT_TRUE(sender && sender->createStack() && receiver && receiver->createStack());
        sender->processSdp(fmtp, "H264/90000", 0);
        const int limit = static_cast<h264*>(sender.get())->getEngine()->GetPayloadLimit();
        std::vector<uint8_t> picture(size_t(W) * H * 3), decoded(size_t(W) * H * 3);
        uint32_t noise = 1;
        uint16_t sequence = 0;
        int pictures = 0, rightSize = 0, oversized = 0, fragmentsSeen = 0;
        std::vector<int> firstTypes;
        for (int n = 0; n < PICTURES; ++n) {
            // Noise: the worst a camera can give, on every picture anew.
            for (uint8_t& v : picture) {
                noise = noise * 1103515245u + 12345u;
                v = uint8_t(noise >> 24);
            }
            codecFrame in, out;
            in.data = picture.data();
            in.length = int32_t(picture.size());
            in.width = W;
            in.height = H;
            uint8_t unused[16];
            out.data = unused;
            sender->encode(in, out);
            for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
                const int type = f->data[0] & 0x1F;
                const int carried = type == 28 && f->length > 1 ? f->data[1] & 0x1F : type;
                if (n == 0 && (type != 28 || (f->data[1] & 0x80)))
                    firstTypes.push_back(carried);
                oversized += f->length > limit + (type == 28 ? 2 : 0);
                fragmentsSeen += type == 28;
                codecFrame packet, frame;
                packet.data = f->data;
                packet.length = f->length;
                const uint32_t timestamp = uint32_t(n) * 4500;
                const uint8_t header[12] = {0x80, uint8_t((f->next ? 0 : 0x80) | 96), uint8_t(sequence >> 8),
                                            uint8_t(sequence), uint8_t(timestamp >> 24), uint8_t(timestamp >> 16),
                                            uint8_t(timestamp >> 8), uint8_t(timestamp), 1, 2, 3, 4};
                ++sequence;
                std::memcpy(packet.rtpHeader, header, 12);
                frame.data = decoded.data();
                if (receiver->decode(packet, frame) > 0) {
                    ++pictures;
                    rightSize += frame.width == W && frame.height == H;
                }
            }
        }
        EXPECT_EQ(oversized, 0);
        if (fragments)
            EXPECT_GT(fragmentsSeen, 0);
        else
            EXPECT_EQ(fragmentsSeen, 0);
        ASSERT_GE(firstTypes.size(), 3u);
        EXPECT_EQ(firstTypes[0], 7);
        EXPECT_EQ(firstTypes[1], 8);
        EXPECT_NE(std::find(firstTypes.begin(), firstTypes.end(), 5), firstTypes.end());
        EXPECT_GE(pictures, PICTURES - 2);
        EXPECT_EQ(rightSize, pictures);
        sender->stop();
        receiver->stop();
    }
}

// A later call on the same codec that negotiates another packetization mode gets pictures cut
// for its mode from the next picture on, starting with a key picture.
TEST(rtpLayerVideoCodec, H264PacketizationModeChangeStartsAfreshWithAKeyPicture)
{
    constexpr int W = 640, H = 480;
    auto codec = makeCodecByClassName("h264");
    ASSERT_TRUE(codec && codec->createStack());
    const int limit = static_cast<h264*>(codec.get())->getEngine()->GetPayloadLimit();
    std::vector<uint8_t> picture(size_t(W) * H * 3);
    uint32_t noise = 7;
    for (uint8_t& v : picture) {
        noise = noise * 1103515245u + 12345u;
        v = uint8_t(noise >> 24);
    }
    // The picture once more: the NAL unit types its packets carry (FU-A as 28) and the longest.
    auto encodeOne = [&](std::vector<int>& types, int& longest) {
        codecFrame in, out;
        in.data = picture.data();
        in.length = int32_t(picture.size());
        in.width = W;
        in.height = H;
        uint8_t unused[16];
        out.data = unused;
        codec->encode(in, out);
        types.clear();
        longest = 0;
        for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
            types.push_back(f->data[0] & 0x1F);
            longest = std::max(longest, int(f->length));
        }
    };
    std::vector<int> types;
    int longest = 0;
    for (int n = 0; n < 3; ++n)
        encodeOne(types, longest);
    ASSERT_FALSE(types.empty());
    EXPECT_NE(types[0], 7) << "the third picture is no key picture";
    const struct {
        const char* fmtp;
        bool fragments;
    } changes[] = {{"packetization-mode=1", true}, {"packetization-mode=0", false}};
    for (const auto& [fmtp, fragments] : changes) {
        SCOPED_TRACE(fmtp);
        codec->processSdp(fmtp, "H264/90000", 1);
        encodeOne(types, longest);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(std::count(types.begin(), types.end(), 28) > 0, fragments);
        EXPECT_LE(longest, limit + (fragments ? 2 : 0));
    }
    codec->stop();
}

} // namespace
} // namespace vq
