// The decoder table: fixed answers, null handles, the output statuses and the trace routine.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vq {
namespace {

using test::TestDecoder;
using test::TraceCapture;

TEST(H264DecoderApiTest, TableSlotsAreTheNamedFunctionsInOrder) {
    EXPECT_EQ(h264DecoderApi.create, &h264DecCreate);
    EXPECT_EQ(h264DecoderApi.decode, &h264DecDecode);
    EXPECT_EQ(h264DecoderApi.destroy, &h264DecDestroy);
    EXPECT_EQ(h264DecoderApi.getOutputFormat, &h264DecGetOutputFormat);
    EXPECT_EQ(h264DecoderApi.getVersion, &h264DecGetVersion);
    EXPECT_EQ(h264DecoderApi.getPayloadMode, &h264DecGetPayloadMode);
    EXPECT_EQ(h264DecoderApi.setPayloadMode, &h264DecSetPayloadMode);
    EXPECT_EQ(h264DecoderApi.getPictureSize, &h264DecGetPictureSize);
    EXPECT_EQ(h264DecoderApi.setBatchCapacity, &h264DecSetBatchCapacity);
    EXPECT_EQ(h264DecoderApi.waitForIntra, &h264DecWaitForIntra);
    EXPECT_EQ(sizeof(H264DecoderApi), 16 * sizeof(void*));
    EXPECT_EQ(h264DecoderApi.reserved2(), 0);
    EXPECT_EQ(h264DecoderApi.reserved6(nullptr), 0);
    EXPECT_EQ(h264DecoderApi.reserved7(nullptr), 0);
}

TEST(H264DecoderApiTest, FixedAnswers) {
    uint32_t fourcc = 0;
    EXPECT_EQ(h264DecoderApi.getOutputFormat(&fourcc, 1), 1);
    EXPECT_EQ(fourcc, 0x30323449u);
    fourcc = 7;
    EXPECT_EQ(h264DecoderApi.getOutputFormat(&fourcc, 0), 1);
    EXPECT_EQ(fourcc, 7u) << "a zero flag writes nothing";

    int32_t v[4] = {-1, -1, -1, -1};
    h264DecoderApi.getVersion(1, &v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ((std::vector<int32_t>{v[0], v[1], v[2], v[3]}), (std::vector<int32_t>{1, 2, 0, 4}));
    int32_t untouched = -1;
    h264DecoderApi.getVersion(0, &untouched, nullptr, nullptr, nullptr);
    EXPECT_EQ(untouched, -1);

    H264BufferInfo info;
    h264DecoderApi.getBufferInfo(176, 144, &info);
    EXPECT_EQ(info.value0, 1000);
    EXPECT_EQ(info.value1, 0);
    EXPECT_EQ(info.value2, 176 * 144 * 10);
    h264DecoderApi.getBufferInfo(176, 144, nullptr);
}

TEST(H264DecoderApiTest, NullHandleAnswers) {
    H264OutputPicture marker;
    H264OutputPicture* out = &marker;
    std::vector<uint8_t> nal{0x67, 0x42};
    H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
    EXPECT_EQ(h264DecoderApi.decode(nullptr, &in, &out), 1000);
    EXPECT_EQ(out, &marker) << "the output pointer stays untouched";
    EXPECT_EQ(h264DecoderApi.getPayloadMode(nullptr), 0);
    int32_t count = 5;
    EXPECT_EQ(h264DecoderApi.getNoDisplay(nullptr, &count), 0);
    h264DecoderApi.setPayloadMode(nullptr, 1);
    h264DecoderApi.setBatchCapacity(nullptr, 128);
    h264DecoderApi.waitForIntra(nullptr);
    h264DecoderApi.destroy(nullptr);
}

TEST(H264DecoderApiTest, PictureSizeIsZeroBeforeTheFirstPicture) {
    TestDecoder dec;
    int32_t w = -1, h = -1;
    h264DecoderApi.getPictureSize(dec.handle, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    h264DecoderApi.getPictureSize(dec.handle, &w, nullptr); // does nothing
}

TEST(H264DecoderApiTest, StatusesOfSmallNalUnits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> nal;
        int32_t mode;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"filler data", {0x0C, 0xFF, 0xFF, 0x80}, 1, 1},
        {"empty packet", {}, 1, 1000},
        {"access unit delimiter", {0x09, 0xF0}, 1, 1000},
        {"missing stop bit", {0x09, 0xE0}, 1, 1000},
        {"no-payload packet shorter than the header", {0, 0, 0, 1}, 0, 1000},
        {"no-payload access unit delimiter", {0, 0, 0, 1, 0x09, 0xF0}, 0, 1000},
        {"Exp-Golomb code over 32 bits", {0x68, 0, 0, 0, 0, 0x80}, 1, 1},
        {"unknown type", {0x1E, 0x80}, 1, 1000},
    };
    for (const Case& c : cases) {
        TestDecoder dec;
        h264DecoderApi.setPayloadMode(dec.handle, c.mode);
        H264OutputPicture marker;
        dec.picture = &marker;
        H264InputBuffer in{c.nal.empty() ? nullptr : c.nal.data(), int32_t(c.nal.size()), 0};
        EXPECT_EQ(h264DecoderApi.decode(dec.handle, &in, &dec.picture), c.status) << c.what;
        EXPECT_EQ(dec.picture, nullptr) << c.what;
    }
}

TEST(H264DecoderApiTest, PayloadModeSwitchTracesOnlyAChange) {
    TestDecoder dec;
    TraceCapture trace;
    EXPECT_EQ(h264DecoderApi.getPayloadMode(dec.handle), 1);
    CPayloadH264* before = dec.d().payload.get();
    h264DecoderApi.setPayloadMode(dec.handle, 1);
    EXPECT_TRUE(trace.all().empty());
    EXPECT_EQ(dec.d().payload.get(), before);
    h264DecoderApi.setPayloadMode(dec.handle, 7);
    EXPECT_EQ(h264DecoderApi.getPayloadMode(dec.handle), 0);
    EXPECT_EQ(trace.count("Set H.264 Decoder Payload to no payload"), 1u);
    h264DecoderApi.setPayloadMode(dec.handle, 1);
    EXPECT_EQ(trace.count("Set H.264 Decoder Payload to RFC 3984"), 1u);
}

TEST(H264DecoderApiTest, NoDisplaySettingIsStoredAndReported) {
    TestDecoder dec;
    TraceCapture trace;
    h264DecoderApi.setNoDisplay(dec.handle, 1, 4);
    int32_t count = 0;
    EXPECT_EQ(h264DecoderApi.getNoDisplay(dec.handle, &count), 1);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(trace.count("Set NoDisplay before init 1 (  < 4 images )"), 1u);
}

TEST(H264TraceTest, LinesCarrySourceLineAndLevelAndStayBounded) {
    h264DecTrace("ved264dec", 1, 0, "dropped %d", 1); // no sink: nothing happens
    TraceCapture trace;
    h264DecTrace("ved264dec", 42, 2, "value %d", 7);
    ASSERT_EQ(trace.all().size(), 1u);
    EXPECT_EQ(trace.all()[0], "ved264dec[42] 2 value 7\n");

    const std::string longText(3000, 'x');
    h264DecTrace("ved264dec", 1, 0, "%s", longText.c_str());
    const std::string line = trace.all().back();
    EXPECT_EQ(line, "ved264dec[1] 0 " + std::string(511, 'x') + "\n") << "the message is cut at 511";

    const std::string longSource(3000, 's');
    h264DecTrace(longSource.c_str(), 1, 0, "m");
    EXPECT_EQ(trace.all().back().size(), 2047u) << "the line is cut at 2047";
}

TEST(H264TraceTest, SeiTypeNames) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "kSEIBufferingPeriod"}, {2, ""}, {5, "kSEIUserDataUnregistered"},
        {6, "kSEIRecoveryPoint"}, {19, "kSEIReserved"}, {20, ""}, {0xFFFFFFFF, ""},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(seiTypeName(type), name) << type;
}

} // namespace
} // namespace vq
