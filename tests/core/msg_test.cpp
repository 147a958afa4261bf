#include "core/loggingIf.h"
#include "core/msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

bool allZero(const uint8_t* p, size_t from, size_t to)
{
    return std::all_of(p + from, p + to, [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t{1});
    return v;
}

} // namespace

TEST(msg, newPacketIsEmptyWith64KZeroBytes)
{
    vq::msg m;
    EXPECT_EQ(m.getName(), "msg");
    EXPECT_EQ(m.getEnd(), 0);
    EXPECT_EQ(m.getReadOffset(), 0);
    EXPECT_EQ(m.getDelay(), -1);
    EXPECT_TRUE(m.getFreeAfterSend());
    EXPECT_FALSE(m.getNoCapture());
    EXPECT_EQ(m.getBody(), nullptr);
    EXPECT_EQ(m.getSize(), 65536);
    ASSERT_NE(m.getData(0), nullptr);
    EXPECT_TRUE(allZero(m.getData(0), 0, 65536));
}

// Buffers are reused between packets; what one packet wrote never shows in the next.
TEST(msg, reusedBufferReadsZeroAgain)
{
    for (int round = 0; round < 3; ++round) {
        {
            vq::msg m;
            const std::vector<uint8_t> ff(1000, 0xFF);
            m.setData(ff.data(), 1000);
            m.setLength(10);  // shrinking the end does not hide the written bytes
        }
        {
            vq::msg m;
            std::memset(m.getData(-1), 0xAB, 3000);  // written first, then covered by the end
            m.setLength(3000);
            m.setReadOffset(40000);
        }
        vq::msg fresh;
        EXPECT_TRUE(allZero(fresh.getData(0), 0, 65536)) << "round " << round;
    }
}

TEST(msg, buffersFreedOnOtherThreadsComeBackClean)
{
    std::vector<std::unique_ptr<vq::msg>> made(200);
    std::thread maker([&] {
        for (auto& p : made) {
            p = std::make_unique<vq::msg>();
            std::memset(p->getData(0), 0x77, 500);
            p->setLength(500);
        }
    });
    maker.join();
    made.clear();
    std::thread user([] {
        std::vector<std::unique_ptr<vq::msg>> again(200);
        for (auto& p : again) {
            p = std::make_unique<vq::msg>();
            EXPECT_TRUE(allZero(p->getData(0), 0, 65536));
        }
    });
    user.join();
}

TEST(msg, setDataCopiesAndClearsWhatWasThereBefore)
{
    vq::msg m;
    const auto longer = counting(300);
    m.setData(longer.data(), 300);
    m.setReadOffset(7);
    const char text[] = "INVITE";
    m.setData(text, 6);
    EXPECT_EQ(m.getReadOffset(), 0);
    EXPECT_EQ(m.getEnd(), 6);
    EXPECT_EQ(std::memcmp(m.getData(0), "INVITE", 6), 0);
    EXPECT_TRUE(allZero(m.getData(0), 6, 65536));
    EXPECT_STREQ(reinterpret_cast<const char*>(m.getData(-1)), "INVITE");

    // Without bytes only the offsets change.
    m.setReadOffset(3);
    m.setData(nullptr, 10);
    EXPECT_EQ(m.getReadOffset(), 0);
    EXPECT_EQ(m.getEnd(), 10);
    EXPECT_EQ(std::memcmp(m.getData(0), "INVITE", 6), 0);

    // The source may be the packet's own data.
    m.setReadOffset(2);
    m.setData(m.getData(-1), 4);
    EXPECT_EQ(std::memcmp(m.getData(0), "VITE", 4), 0);
    EXPECT_TRUE(allZero(m.getData(0), 4, 65536));
}

TEST(msg, setDataBeyond64KReplacesTheBuffer)
{
    vq::msg m;
    const auto big = counting(70000);
    m.setData(big.data(), 70000);
    EXPECT_EQ(m.getSize(), 70001);
    EXPECT_EQ(m.getReadOffset(), 0);
    EXPECT_EQ(m.getEnd(), 70000);
    EXPECT_EQ(std::memcmp(m.getData(0), big.data(), 70000), 0);
    EXPECT_EQ(m.getData(0)[70000], 0);

    m.setData(big.data(), 5);  // never shrinks
    EXPECT_EQ(m.getSize(), 70001);
    EXPECT_TRUE(allZero(m.getData(0), 5, 70001));
}

TEST(msg, insertBytesOpensAZeroGapAtTheReadOffset)
{
    vq::msg m;
    const auto bytes = counting(100);
    m.setData(bytes.data(), 100);
    m.setReadOffset(20);
    ASSERT_TRUE(m.insertBytes(0, 14));
    EXPECT_EQ(m.getEnd(), 114);
    EXPECT_EQ(m.getReadOffset(), 20);
    const uint8_t* d = m.getData(0);
    EXPECT_EQ(std::memcmp(d, bytes.data(), 20), 0);
    EXPECT_TRUE(allZero(d, 20, 34));
    EXPECT_EQ(std::memcmp(d + 34, bytes.data() + 20, 80), 0);

    // Padding at the end of the data.
    ASSERT_TRUE(m.insertBytes(m.getLength(-1), 6));
    EXPECT_EQ(m.getEnd(), 120);
    EXPECT_TRUE(allZero(d, 114, 120));

    // Positions outside the data change nothing.
    EXPECT_FALSE(m.insertBytes(101, 1));
    EXPECT_FALSE(m.insertBytes(-21, 1));
    EXPECT_FALSE(m.insertBytes(0, -1));
    EXPECT_EQ(m.getEnd(), 120);
}

TEST(msg, insertBytesGrowsTheBufferInsteadOfWritingPastIt)
{
    vq::msg m;
    const auto bytes = counting(65530);
    m.setData(bytes.data(), 65530);
    const char* text = "hdr";
    m.setBody(reinterpret_cast<const char*>(m.getData(0)) + 3);
    ASSERT_TRUE(m.insertBytes(0, 100));
    EXPECT_EQ(m.getEnd(), 65630);
    EXPECT_GE(m.getSize(), 65631);
    const uint8_t* d = m.getData(0);
    EXPECT_TRUE(allZero(d, 0, 100));
    EXPECT_EQ(std::memcmp(d + 100, bytes.data(), 65530), 0);
    EXPECT_TRUE(allZero(d, 65630, static_cast<size_t>(m.getSize())));
    EXPECT_EQ(m.getBody(), reinterpret_cast<const char*>(d) + 3);  // follows the new buffer
    std::memcpy(m.getData(-1), text, 3);
    EXPECT_EQ(std::memcmp(m.getData(0), "hdr", 3), 0);
}

TEST(msg, copyTakesDataAndRoutingButNotEventOrBody)
{
    auto record = std::make_shared<int>(5);
    vq::msg src;
    const auto bytes = counting(100);
    src.setData(bytes.data(), 100);
    src.setLength(60);  // bytes beyond the end are not copied
    src.setReadOffset(14);
    src.setAccessId("a1");
    src.setProtocol("udp");
    src.setL2Source("m1");
    src.setL2Destination("m2");
    src.setL3Source("10.0.0.1");
    src.setL3Destination("10.0.0.2");
    src.setL4Source("5060");
    src.setL4Destination("5061");
    src.setEventText("dtmf 1");
    src.setBody(reinterpret_cast<const char*>(src.getData(20)));
    src.setBodyLength(10);
    src.setNoCapture(true);
    src.setFreeAfterSend(false);
    src.setDelay(30);
    src.setBlankMacs(true);
    src.setPicture(640, 480);
    src.setRedirect(1, record, nullptr);

    vq::msg copy(src);
    EXPECT_EQ(copy.getName(), "msg");
    EXPECT_EQ(copy.getId(), src.getId());
    EXPECT_EQ(copy.getEnd(), 60);
    EXPECT_EQ(copy.getReadOffset(), 14);
    EXPECT_EQ(std::memcmp(copy.getData(0), bytes.data(), 60), 0);
    EXPECT_TRUE(allZero(copy.getData(0), 60, 65536));
    EXPECT_NE(copy.getData(0), src.getData(0));
    EXPECT_EQ(copy.getAccessId(), "a1");
    EXPECT_EQ(copy.getProtocol(), "udp");
    EXPECT_EQ(copy.getL2Source(), "m1");
    EXPECT_EQ(copy.getL2Destination(), "m2");
    EXPECT_EQ(copy.getL3Source(), "10.0.0.1");
    EXPECT_EQ(copy.getL3Destination(), "10.0.0.2");
    EXPECT_EQ(copy.getL4Source(), "5060");
    EXPECT_EQ(copy.getL4Destination(), "5061");
    EXPECT_FALSE(copy.getFreeAfterSend());
    EXPECT_EQ(copy.getDelay(), 30);
    EXPECT_TRUE(copy.getBlankMacs());
    EXPECT_EQ(copy.getPictureWidth(), 640);
    EXPECT_EQ(copy.getPictureHeight(), 480);
    EXPECT_EQ(copy.redirectType(), 1);
    EXPECT_EQ(copy.getRedirectRecord(), record);
    EXPECT_EQ(record.use_count(), 3);
    EXPECT_EQ(copy.getEventText(), "");
    EXPECT_EQ(copy.getBody(), nullptr);
    EXPECT_EQ(copy.getBodyLength(), 0);
    EXPECT_FALSE(copy.getNoCapture());

    // assign onto an existing packet keeps its own event, body and capture flag.
    vq::msg target;
    target.setEventText("keep");
    target.setNoCapture(true);
    target.setBodyLength(3);
    target.assign(src);
    EXPECT_EQ(target.getEventText(), "keep");
    EXPECT_TRUE(target.getNoCapture());
    EXPECT_EQ(target.getBodyLength(), 3);
    EXPECT_EQ(target.getId(), src.getId());
    EXPECT_EQ(target.getL4Destination(), "5061");
}

TEST(msg, swapAddressesTwiceRestores)
{
    vq::msg m;
    m.setL2Source("a");
    m.setL2Destination("b");
    m.setL3Source("c");
    m.setL3Destination("d");
    m.setL4Source("e");
    m.setL4Destination("f");
    m.swapAddresses();
    EXPECT_EQ(m.getL2Source() + m.getL2Destination() + m.getL3Source() + m.getL3Destination() + m.getL4Source() +
                  m.getL4Destination(),
              "badcfe");
    m.swapAddresses();
    EXPECT_EQ(m.getL2Source() + m.getL2Destination() + m.getL3Source() + m.getL3Destination() + m.getL4Source() +
                  m.getL4Destination(),
              "abcdef");
}

TEST(msg, lengthsAndStripHeader)
{
    vq::msg m;
    m.setLength(100);
    m.setReadOffset(42);
    EXPECT_EQ(m.getLength(-1), 58);
    EXPECT_EQ(m.getLength(10), 90);
    EXPECT_EQ(m.getData(-1), m.getData(42));
    m.stripHeader(8, 4);
    EXPECT_EQ(m.getReadOffset(), 50);
    EXPECT_EQ(m.getEnd(), 96);
}

TEST(msg, dumpLogsTheDataFromTheReadOffset)
{
    class sink : public vq::sessionSink {
    public:
        bool writeStr(const std::string& text) override
        {
            got += text;
            return true;
        }
        std::string got;
    } session;
    vq::loggingIf layer;
    layer.setLogLevel(vq::loggingIf::logTrace);
    layer.setSessionSink(&session, false);
    vq::msg m;
    const auto bytes = counting(200);
    m.setData(bytes.data(), 200);
    m.setReadOffset(8);
    m.dump(vq::loggingIf::logTrace, &layer);
    // 192 bytes: 12 lines, 5 head, a marker, 5 tail.
    EXPECT_EQ(session.got.substr(0, 22), "\n0000/00C0] 09 0A 0B 0");
    EXPECT_NE(session.got.find("\n0050/00C0] ......"), std::string::npos);
    EXPECT_EQ(session.got.size(), 11u * 78 + 1);
}
