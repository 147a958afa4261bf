// The telephone-event codec (signal records to RFC 4733 payloads and received events back to
// tone samples) and the signal-transport codec (signal records to tone samples).
#include "media/codec/toneCodecs.h"

#include "media/DTMFEngine.h"

#include "media/toneTools.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

namespace vq {
namespace {

using Payload = std::array<uint8_t, 4>;

std::array<uint8_t, SIGNAL_RECORD_LENGTH> signalRecord(char key, uint32_t ms, bool end)
{
    std::array<uint8_t, SIGNAL_RECORD_LENGTH> r{};
    r[SIGNAL_RECORD_KEY] = uint8_t(key);
    for (int i = 0; i < 4; ++i)
        r[size_t(SIGNAL_RECORD_DURATION + i)] = uint8_t(ms >> (8 * i));
    r[SIGNAL_RECORD_END] = end ? 1 : 0;
    return r;
}

struct sent {
    int32_t answer;
    std::vector<Payload> packets; // the frame and those chained after it
    std::vector<uint8_t> markers;
    int32_t lastDuration;
};

template <class Codec> sent send(Codec& codec, char key, uint32_t ms, bool end, std::vector<uint8_t>& buffer)
{
    auto record = signalRecord(key, ms, end);
    codecFrame in;
    in.data = record.data();
    in.length = int32_t(record.size());
    in.signal = 1;
    codecFrame out;
    out.data = buffer.data();
    sent s;
    s.answer = codec.encode(in, out);
    for (const codecFrame* f = &out; f; f = f->next.get()) {
        Payload p{};
        if (f->length == 4)
            std::memcpy(p.data(), f->data, 4);
        s.packets.push_back(p);
        s.markers.push_back(f->marker);
        s.lastDuration = f->duration;
    }
    return s;
}

TEST(telephoneEvent, KeyGoesOutAsStartUpdatesAndThreeEndPackets)
{
    rfc4733 codec;
    std::vector<uint8_t> buffer(64);
    const Payload expected[] = {{5, 3, 0x00, 0xA0}, {5, 3, 0x01, 0x40}, {5, 3, 0x01, 0xE0}};
    for (int i = 0; i < 3; ++i) {
        sent s = send(codec, '5', 20, false, buffer);
        EXPECT_EQ(s.answer, 4);
        ASSERT_EQ(s.packets.size(), 1u);
        EXPECT_EQ(s.packets[0], expected[i]) << i;
        EXPECT_EQ(s.markers[0], i == 0 ? 1 : 0) << i;
    }
    sent end = send(codec, '5', 20, true, buffer);
    EXPECT_EQ(end.answer, 4);
    ASSERT_EQ(end.packets.size(), 3u);
    for (const Payload& p : end.packets)
        EXPECT_EQ(p, (Payload{5, 0x83, 0x02, 0x80}));
    EXPECT_EQ(end.markers, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(end.lastDuration, 640);

    // The next key starts again with the marker.
    sent next = send(codec, '#', 20, false, buffer);
    EXPECT_EQ(next.packets[0], (Payload{11, 3, 0x00, 0xA0}));
    EXPECT_EQ(next.markers[0], 1);
}

TEST(telephoneEvent, HundredMillisecondKeyInOneRecord)
{
    rfc4733 codec;
    std::vector<uint8_t> buffer(64);
    sent s = send(codec, '5', 100, true, buffer);
    ASSERT_EQ(s.packets.size(), 3u);
    EXPECT_EQ(s.markers, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(s.packets[2], (Payload{5, 0x83, 0x03, 0x20}));
    EXPECT_EQ(s.lastDuration, 800);
}

TEST(telephoneEvent, EventNumbersOfKeys)
{
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'D', 15}, {'x', 0}};
    for (auto [key, event] : cases) {
        rfc4733 codec;
        std::vector<uint8_t> buffer(64);
        EXPECT_EQ(send(codec, key, 20, false, buffer).packets[0][0], event) << key;
    }
}

TEST(telephoneEvent, NoSignalRecordNoPacket)
{
    rfc4733 codec;
    auto record = signalRecord('5', 20, false);
    std::vector<uint8_t> buffer(64, 0xEE);
    codecFrame in;
    in.data = record.data();
    in.length = int32_t(record.size());
    codecFrame out;
    out.data = buffer.data();
    EXPECT_EQ(codec.encode(in, out), 0); // samples, not a signal record
    in.signal = 1;
    in.length = 8; // too short to hold the end flag
    EXPECT_EQ(codec.encode(in, out), 0);
    EXPECT_EQ(buffer[0], 0xEE);
}

struct received {
    int32_t answer;
    char key;
    uint8_t end;
    std::vector<int16_t> samples;
};

received receive(rfc4733& codec, Payload p)
{
    codecFrame in;
    in.data = p.data();
    in.length = 4;
    std::vector<int16_t> buffer(70000);
    codecFrame out;
    out.data = reinterpret_cast<uint8_t*>(buffer.data());
    received r;
    r.answer = codec.decode(in, out);
    r.key = out.key;
    r.end = out.end;
    r.samples.assign(buffer.begin(), buffer.begin() + std::max(0, r.answer / 2));
    return r;
}

std::vector<int16_t> toneOf(char key, int count)
{
    DTMFEngine generator(256, 8000);
    std::vector<int16_t> tone(static_cast<size_t>(count));
    generator.GenerateDigit(key, tone.data(), count, 1, true);
    return tone;
}

TEST(telephoneEvent, ReceivedKeyPlaysItsToneInStep)
{
    rfc4733 codec;
    const std::vector<int16_t> tone = toneOf('A', 1120);
    std::vector<int16_t> heard;
    for (uint16_t d : {160, 320, 480}) {
        received r = receive(codec, {12, 3, uint8_t(d >> 8), uint8_t(d)});
        EXPECT_EQ(r.answer, 320);
        EXPECT_EQ(r.key, 'A');
        EXPECT_EQ(r.end, 0);
        heard.insert(heard.end(), r.samples.begin(), r.samples.end());
    }
    // The end packet repeats the whole duration from where the key stands.
    received end = receive(codec, {12, 0x83, 0x01, 0xE0});
    EXPECT_EQ(end.answer, 960);
    EXPECT_EQ(end.end, 1);
    heard.insert(heard.end(), end.samples.begin(), end.samples.end());
    EXPECT_EQ(heard, std::vector<int16_t>(tone.begin(), tone.begin() + 960));

    // The next key starts at the start of its tone.
    received next = receive(codec, {1, 3, 0x00, 0xA0});
    EXPECT_EQ(next.samples, toneOf('1', 160));
}

TEST(telephoneEvent, EventWithoutToneGivesNothing)
{
    rfc4733 codec;
    EXPECT_EQ(receive(codec, {16, 3, 0x00, 0xA0}).answer, 0);
}

TEST(telephoneEvent, LongKeyStopsAtTheEndOfItsTone)
{
    rfc4733 codec;
    // Durations restarting without an end packet walk the read position on; past the
    // 80000-sample table it gives no more samples instead of reading beyond it.
    int64_t total = 0;
    for (int i = 0; i < 4; ++i)
        total += receive(codec, {5, 3, 0xFF, 0xFF}).answer / 2;
    EXPECT_EQ(total, TONE_TABLE_SAMPLES);
    EXPECT_EQ(receive(codec, {5, 3, 0xFF, 0xFF}).answer, 0);
    // The end packet brings it back to the start.
    receive(codec, {5, 0x83, 0xFF, 0xFF});
    EXPECT_EQ(receive(codec, {5, 3, 0x00, 0xA0}).samples, toneOf('5', 160));
}

TEST(signalTransport, KeyBecomesItsToneAtTheCodecRate)
{
    signaltrans codec;
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(send(codec, '5', 20, false, buffer).answer, 320);
    EXPECT_EQ(send(codec, '5', 20, true, buffer).answer, 320);
    codec.changeRate(16000);
    EXPECT_EQ(codec.getSamplingRate(), 16000);
    EXPECT_EQ(send(codec, '5', 20, false, buffer).answer, 640);

    signaltrans hundred;
    std::vector<uint8_t> big(4096);
    ASSERT_EQ(send(hundred, '5', 100, false, big).answer, 1600);
    std::vector<int16_t> samples(800);
    std::memcpy(samples.data(), big.data(), 1600);
    EXPECT_EQ(samples, toneOf('5', 800));
}

// The 100 ms of '5' the codec gives, between silences, is heard as that key by a DTMF decoder.
TEST(signalTransport, DecoderHearsTheKey)
{
    if (!test::haveTool("sox") || !test::haveTool("multimon-ng"))
        GTEST_SKIP() << "sox or multimon-ng missing";
    signaltrans codec;
    std::vector<uint8_t> buffer(4096);
    ASSERT_EQ(send(codec, '5', 100, false, buffer).answer, 1600);
    std::vector<int16_t> audio(400, 0);
    const int16_t* tone = reinterpret_cast<const int16_t*>(buffer.data());
    audio.insert(audio.end(), tone, tone + 800);
    audio.insert(audio.end(), 2400, 0);
    test::tempDir dir;
    test::writeRaw(dir / "key.raw", audio);
    ASSERT_EQ(std::system(("sox " + test::rawFormat(8000) + " '" + dir / "key.raw" + "' " + test::rawFormat(22050) +
                           " '" + dir / "key22.raw" + "'")
                              .c_str()),
              0);
    const std::string out = test::commandOutput("multimon-ng -q -a DTMF -t raw '" + dir / "key22.raw" + "' 2>&1");
    std::string decoded;
    const std::regex line("DTMF: (.)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        decoded += (*it)[1].str();
    EXPECT_EQ(decoded, "5") << out;
}

TEST(signalTransport, EndWithoutStartAndUnknownKeyGiveNothing)
{
    signaltrans codec;
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(send(codec, '5', 20, true, buffer).answer, 0);
    EXPECT_EQ(send(codec, 'x', 20, false, buffer).answer, 0);
    codecFrame in;
    codecFrame out;
    EXPECT_EQ(codec.decode(in, out), 0);
}

} // namespace
} // namespace vq
