// Speech codecs of rtp layers built through the agent protocol as a deployed project builds them:
// one layer from its bare "new" lines (no "Activate"), its twin from the first one's "get cfg"
// text. Each sends its generator's 440 Hz to the kernel end of a veth pair, which relays the
// stream to the other layer: the stream decodes to 440 Hz with a codec object of the class (on
// the codec's RTP clock, one packet time per packet), and each layer's detector hears the other's
// tone. Needs root and the veth fixture's tools (tests/agent/httpVethStack.h); skipped otherwise.
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"

#include "common/frequencyPeak.h"
#include "rtpVethTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

struct codecRow {
    const char* name;       // the encoding name of "new r1 codec"
    const char* className;  // the class of the test's own decoder
    const char* encoding;   // the remote SDP's rtpmap text
    uint8_t payloadType;
    int rate;               // the decoder's sampling rate
    uint32_t step;          // RTP clock ticks per packet
    double pitch = 2;       // Hz the decoded tone may be off
    size_t minPackets = 60; // in 3 s, on a busy machine too
};

const std::vector<codecRow>& rows()
{
    static const std::vector<codecRow> all = {
        {"pcmu", "g711u", "PCMU/8000", 0, 8000, 160},
        {"gsm", "gsmfr", "GSM/8000", 3, 8000, 160},
        {"speex", "speex", "speex/8000", 100, 8000, 160},
        {"g729", "g729", "G729/8000", 18, 8000, 160},
        {"g726", "g726", "G726-40/8000", 110, 8000, 160},
        {"g723", "g7231", "G723/8000", 4, 8000, 240},
        {"amr", "amr", "AMR/8000", 96, 8000, 160},
        // 16 kHz codecs under the 8000-Hz generator and detector.
        {"g722", "g722", "G722/8000", 9, 16000, 160},
        {"amr-wb", "amrwb", "AMR-WB/16000", 111, 16000, 320},
        {"gsm-efr", "gsmefr", "GSM-EFR/8000", 107, 8000, 160},
        {"silk", "silk", "SILK/8000", 115, 8000, 160},
        {"opus", "opus", "opus/48000/2", 117, 8000, 960},
        // The stack's sample-repeat conversion to and from 44.1 kHz pads and trims frames.
        {"mpa", "mpa", "MPA/90000", 14, 8000, 1800, 15},
        // One 1024-sample frame per packet.
        {"mp4v-latm", "aac", "MP4A-LATM/8000", 113, 8000, 1024, 2, 15},
    };
    return all;
}

class rtpCodecsVeth : public vethStack, public ::testing::WithParamInterface<size_t> {
protected:
    // A generator sending 440 Hz and a detector listening for it on the layer, and the layer's
    // leg from port local to the kernel end's port remote.
    void startLeg(const std::string& tag, const codecRow& row, const char* local, const char* remote)
    {
        ASSERT_FALSE(session->ok("new/g" + tag + " " + tag + " generator").empty());
        ASSERT_FALSE(session->ok("new/d" + tag + " " + tag + " detector").empty());
        session->ok("query d" + tag + " add single 440");
        auto* media = dynamic_cast<rtp*>(protocol::findByTag(tag));
        ASSERT_NE(media, nullptr);
        media->newMedia(nullptr, nullptr, "", 0, stackAddress, local, kernelAddress, remote, {row.encoding},
                        {row.payloadType}, {""}, "leg-" + tag);
        media->enableCodecs(false);
        session->ok("query g" + tag + " single 440");
    }
};

// The stream's packets decoded in order by a started codec object of the class.
std::vector<int16_t> decodeStream(const codecRow& row, const std::vector<received>& packets)
{
    auto codec = makeCodecByClassName(row.className);
    std::vector<int16_t> out;
    if (!codec)
        return out;
    codec->setPayloadTypeRx(row.payloadType);
    codec->createStack();
    codec->start();
    std::vector<int16_t> samples(65536);
    for (const received& p : packets) {
        codecFrame in, decoded;
        std::vector<uint8_t> payload(p.payload);
        in.data = payload.data();
        in.length = int32_t(payload.size());
        const uint8_t header[12] = {0x80,
                                    p.pt,
                                    uint8_t(p.sequence >> 8),
                                    uint8_t(p.sequence),
                                    uint8_t(p.timestamp >> 24),
                                    uint8_t(p.timestamp >> 16),
                                    uint8_t(p.timestamp >> 8),
                                    uint8_t(p.timestamp),
                                    uint8_t(p.ssrc >> 24),
                                    uint8_t(p.ssrc >> 16),
                                    uint8_t(p.ssrc >> 8),
                                    uint8_t(p.ssrc)};
        std::memcpy(in.rtpHeader, header, 12);
        decoded.data = reinterpret_cast<uint8_t*>(samples.data());
        const int bytes = codec->decode(in, decoded);
        out.insert(out.end(), samples.begin(), samples.begin() + std::max(0, bytes / 2));
    }
    return out;
}

TEST_P(rtpCodecsVeth, BareAndRebuiltLayersSendAndHearTheTone)
{
    const codecRow& row = rows()[GetParam()];
    session->ok("new/u1 h1 udp 4000");
    session->ok("new/r1 u1 rtp audio 0");
    ASSERT_NE(session->ok(std::string("new r1 codec ") + row.name), "");
    // The twin from the first layer's definition, on a udp layer of its own.
    session->ok("new/u2 h1 udp 4002");
    std::string definition = session->ok("get r1 cfg");
    ASSERT_NE(definition.find(row.name), std::string::npos) << definition;
    for (size_t at; (at = definition.find("r1")) != std::string::npos;)
        definition.replace(at, 2, "r2");
    for (size_t at; (at = definition.find("\"u1\"")) != std::string::npos;)
        definition.replace(at, 4, "\"u2\"");
    std::istringstream lines(definition);
    for (std::string line; std::getline(lines, line);)
        session->ok(line);

    const int near = kernelSocket(6000), far = kernelSocket(6002);
    ASSERT_GE(near, 0);
    ASSERT_GE(far, 0);
    startLeg("r1", row, "4000", "6000");
    startLeg("r2", row, "4002", "6002");

    // Each layer's stream relayed to the other, from the port the other's leg expects.
    std::vector<received> fromBare, fromRebuilt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
        if (::poll(p, 2, 500) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            received r;
            if (!parseRtp(buffer, n, r))
                continue;
            const std::vector<uint8_t> datagram(buffer, buffer + n);
            if (i == 0) {
                sendTo(far, datagram, 4002);
                fromBare.push_back(std::move(r));
            } else {
                sendTo(near, datagram, 4000);
                fromRebuilt.push_back(std::move(r));
            }
        }
    }
    ::close(near);
    ::close(far);

    for (const auto* stream : {&fromBare, &fromRebuilt}) {
        SCOPED_TRACE(stream == &fromBare ? "bare new lines" : "rebuilt from get cfg");
        ASSERT_GE(stream->size(), row.minPackets);
        for (size_t i = 1; i < stream->size(); ++i) {
            ASSERT_EQ((*stream)[i].pt, row.payloadType);
            ASSERT_EQ(uint16_t((*stream)[i].sequence - (*stream)[i - 1].sequence), 1) << i;
            ASSERT_EQ((*stream)[i].timestamp - (*stream)[i - 1].timestamp, row.step) << i;
        }
        const std::vector<int16_t> decoded = decodeStream(row, *stream);
        ASSERT_GT(decoded.size(), size_t(row.rate));
        // The second half: past the silence before the tone and the coder's start.
        const std::vector<int16_t> tail(decoded.end() - long(decoded.size() / 2), decoded.end());
        EXPECT_NEAR(frequencyPeak(tail, row.rate, 440), 440, row.pitch);
    }
    EXPECT_NE(session->waitEvent("event dr1 start single 440"), "");
    EXPECT_NE(session->waitEvent("event dr2 start single 440"), "");
}

INSTANTIATE_TEST_SUITE_P(codecs, rtpCodecsVeth, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(rows()[info.param].className);
                         });

// The packets of a codec whose frame is not a whole number of the generator's 20 ms writes leave
// one frame time apart all the same, as the kernel stamps their arrival (SO_TIMESTAMPNS): the
// deadlines follow the frames, not the rhythm in which their samples came.
struct pacingRow {
    const char* name;
    const char* encoding;
    uint8_t payloadType;
    double frameMs;
};

class rtpCodecsVethPacing : public vethStack, public ::testing::WithParamInterface<pacingRow> {};

TEST_P(rtpCodecsVethPacing, PacketsLeaveOneFrameTimeApart)
{
    const pacingRow& row = GetParam();
    session->ok("new/u1 h1 udp 4000");
    session->ok("new/r1 u1 rtp audio 0");
    ASSERT_NE(session->ok(std::string("new r1 codec ") + row.name), "");
    const int fd = kernelSocket(6000);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    auto* media = dynamic_cast<rtp*>(protocol::findByTag("r1"));
    ASSERT_NE(media, nullptr);
    media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, "6000", {row.encoding},
                    {row.payloadType}, {""}, "leg-p");
    media->enableCodecs(false);
    session->ok("query g1 single 440");
    std::vector<double> arrivals;
    uint8_t buffer[2048];
    alignas(cmsghdr) char control[256];
    while (arrivals.size() < 100) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        iovec io{buffer, sizeof buffer};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (::recvmsg(fd, &m, 0) < 12)
            continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                arrivals.push_back(double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6);
            }
    }
    ::close(fd);
    ASSERT_EQ(arrivals.size(), 100u);
    // The first packets start the schedule; the rest each one frame time after the one before,
    // but for a late tick now and then on a busy machine.
    std::vector<double> deviations;
    for (size_t i = 11; i < arrivals.size(); ++i)
        deviations.push_back(std::abs(arrivals[i] - arrivals[i - 1] - row.frameMs));
    std::sort(deviations.begin(), deviations.end());
    EXPECT_LT(deviations[deviations.size() * 8 / 10], 1.5) << "80th percentile of the deviation from " << row.frameMs;
    EXPECT_NEAR((arrivals.back() - arrivals[10]) / double(arrivals.size() - 11), row.frameMs, 0.5);
}

INSTANTIATE_TEST_SUITE_P(codecs, rtpCodecsVethPacing,
                         ::testing::Values(pacingRow{"g723", "G723/8000", 4, 30}, pacingRow{"pcmu", "PCMU/8000", 0, 20}),
                         [](const ::testing::TestParamInfo<pacingRow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vq::test
