// The impairment layer: loss, bit errors and delays per direction on a seeded generator, the
// tick that releases queued packets, and the parameter listing.
#include "emulation/impair.h"
#include "emulation/randomFraction.h"
#include "emulationStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace vq;
using namespace vq::test;

namespace {

using impairStack = emulationStack<impair>;

// The next `count` values of the generator after seeding it.
std::vector<int> sequenceOf(unsigned seed, int count) {
    srand15(seed);
    std::vector<int> ks;
    for (int i = 0; i < count; ++i) ks.push_back(rand15());
    return ks;
}

// Ticks until the stack's phy has sent something (at most `limit` ticks); 0 when never.
int ticksUntilDown(impairStack& s, int limit = 50) {
    for (int t = 1; t <= limit; ++t) {
        s.layer.onTick();
        if (!s.leftDown().empty()) return t;
    }
    return 0;
}

} // namespace

TEST(Impair, AllZeroPassesUnchangedWithoutQueueing) {
    impairStack s;
    s.fromBelow(packetOf("up"));
    EXPECT_EQ(s.fromAbove(packetOf("down")), 1);   // the phy's own result comes back
    EXPECT_EQ(s.arrivedUp(), std::vector<std::string>{"up"});
    EXPECT_EQ(s.leftDown(), std::vector<std::string>{"down"});
    EXPECT_EQ(s.layer.rxQueued() + s.layer.txQueued(), 0u);
}

TEST(Impair, FractionsSpanBothEnds) {
    EXPECT_EQ(fractionOf(0), 0.0);
    EXPECT_EQ(fractionOf(32767), 1.0);
    EXPECT_LT(fractionOf(16383) * 100, 50.0);
    EXPECT_GT(fractionOf(16384) * 100, 50.0);
}

// RX_Loss 50, variance 0, uniform: lost exactly when the percentage draw k is 0..16383; each
// packet takes two values (the percentage, then the uniform draw around the mean). The other
// means lose the packets whose percentage lies below them.
TEST(Impair, LossLosesExactlyTheDrawsBelowTheMean) {
    for (double loss : {50.0, 12.5, 99.99, 100.0, 0.002}) {
        SCOPED_TRACE(loss);
        impairStack s;
        ASSERT_TRUE(s.layer.set("RX_Loss", std::to_string(loss)));
        auto packets = numberedPackets(300);
        std::vector<int> ks = sequenceOf(4711, 600);
        std::vector<std::string> expected;
        for (int i = 0; i < 300; ++i)
            if (!(loss > fractionOf(ks[size_t(2 * i)]) * 100)) expected.push_back("p" + std::to_string(i));
        if (loss == 50.0) {
            ASSERT_GT(expected.size(), 100u);
            ASSERT_LT(expected.size(), 200u);
        }

        srand15(4711);
        for (auto& p : packets) s.fromBelow(std::move(p));
        EXPECT_EQ(s.arrivedUp(), expected);   // survivors go on at once
        EXPECT_EQ(s.layer.rxQueued(), 0u);
    }
}

// Loss alone delays nothing: in either direction a survivor goes on at once, without waiting
// for a tick, and nothing is queued.
TEST(Impair, SurvivorsOfLossAloneGoOnAtOnce) {
    for (bool down : {true, false}) {
        SCOPED_TRACE(down ? "TX" : "RX");
        impairStack s;
        s.layer.set(down ? "TX_Loss" : "RX_Loss", "10");
        auto packets = numberedPackets(20);
        std::vector<int> ks = sequenceOf(99, 40);
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i)
            if (fractionOf(ks[size_t(2 * i)]) * 100 >= 10) expected.push_back("p" + std::to_string(i));
        ASSERT_LT(expected.size(), 20u);
        srand15(99);
        for (int i = 0; i < 20; ++i) {
            const bool survives = std::find(expected.begin(), expected.end(), "p" + std::to_string(i)) != expected.end();
            if (down)
                EXPECT_EQ(s.fromAbove(std::move(packets[size_t(i)])), survives ? 1 : 0);   // the phy's result
            else
                s.fromBelow(std::move(packets[size_t(i)]));
        }
        EXPECT_EQ(down ? s.leftDown() : s.arrivedUp(), expected);
        EXPECT_EQ(s.layer.txQueued() + s.layer.rxQueued(), 0u);
    }
}

// The tick at which a delayed packet leaves: ceil(d / 10) + 1 for d > 0, else the first.
TEST(Impair, DelayReleasesAtTheCountedTick) {
    struct row { const char* delay; const char* distribution; int tick; };
    const row rows[] = {{"25", "0", 4}, {"20", "0", 3}, {"1", "0", 2}, {"10", "0", 2},
                        {"100", "3", 1}, {"-5", "0", 1}, {"3000000000", "0", 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("TX_Delay ") + r.delay + " distribution " + r.distribution);
        impairStack s;
        s.layer.set("TX_Delay", r.delay);
        s.layer.set("TX_Delay_Distribution", r.distribution);
        EXPECT_EQ(s.fromAbove(packetOf("x")), 0);
        EXPECT_EQ(ticksUntilDown(s), r.tick);
        EXPECT_EQ(s.layer.txQueued(), 0u);
    }
}

// Between ticks the interface's timer releases a packet as soon as its delay has run out on
// the clock (the statistics clock, scripted here), in either direction.
TEST(Impair, ReleasesOnTimeWhenTheDelayHasRunOut) {
    static uint32_t fakeNow;
    protocol::setTickSource([] { return fakeNow; });
    struct row { const char* delay; const char* distribution; uint32_t leavesAfter; };
    const row rows[] = {{"25", "0", 25}, {"1", "0", 1}, {"300", "0", 300}, {"-5", "0", 0}, {"100", "3", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("delay ") + r.delay + " distribution " + r.distribution);
        impairStack s;
        for (const char* prefix : {"TX_", "RX_"}) {
            s.layer.set(std::string(prefix) + "Delay", r.delay);
            s.layer.set(std::string(prefix) + "Delay_Distribution", r.distribution);
        }
        fakeNow = 4294967290u;   // the clock wraps meanwhile
        s.fromAbove(packetOf("down"));
        s.fromBelow(packetOf("up"));
        if (r.leavesAfter > 0) {
            fakeNow += r.leavesAfter - 1;
            s.layer.releaseOnTime();
            EXPECT_TRUE(s.leftDown().empty());
            EXPECT_TRUE(s.arrivedUp().empty());
            fakeNow += 1;
        }
        s.layer.releaseOnTime();
        EXPECT_EQ(s.leftDown(), std::vector<std::string>{"down"});
        EXPECT_EQ(s.arrivedUp(), std::vector<std::string>{"up"});
        EXPECT_EQ(s.layer.txQueued() + s.layer.rxQueued(), 0u);
    }
    protocol::setTickSource(nullptr);
}

// A packet that has left a delaying stage carries no delay of its own any more: a second stage
// that only loses packets lets it go on at once, however the first stage released it.
TEST(Impair, ALeavingPacketCarriesNoDelayIntoTheNextStage) {
    static uint32_t fakeNow = 1000;
    protocol::setTickSource([] { return fakeNow; });
    for (bool onTime : {false, true}) {
        SCOPED_TRACE(onTime ? "released on time" : "released by the count");
        testLayer phy("phy");
        impair second, first;
        testLayer top("top");
        for (protocol* p : {static_cast<protocol*>(&phy), static_cast<protocol*>(&second),
                            static_cast<protocol*>(&first), static_cast<protocol*>(&top)})
            p->setLogLevel(0);
        phy.addProtocol("second", &second);
        second.addProtocol("first", &first);
        first.addProtocol("top", &top);
        first.set("TX_Delay", "25");
        second.set("TX_Loss", "0.000001");   // loses a packet only for k = 0
        srand15(1);                          // whose first draws are not 0
        first.down(&top, packetOf("x"));
        if (onTime) {
            fakeNow += 25;
            first.releaseOnTime();
        } else {
            for (int t = 0; t < 4; ++t) first.onTick();
        }
        EXPECT_EQ(second.txQueued(), 0u);
        EXPECT_EQ(phy.downPayloads, std::vector<std::string>{"x"});
    }
    protocol::setTickSource(nullptr);
}

TEST(Impair, UpwardDelayDeliversToTheLayersAbove) {
    impairStack s;
    s.layer.set("RX_Delay", "25");
    s.fromBelow(packetOf("late"));
    for (int t = 1; t <= 3; ++t) s.layer.onTick();
    EXPECT_TRUE(s.arrivedUp().empty());
    s.layer.onTick();
    EXPECT_EQ(s.arrivedUp(), std::vector<std::string>{"late"});
}

// Every draw stays around its mean with the variance set, whatever its kind: the uniform one
// spans the square root of three standard deviations either side.
TEST(Impair, DrawsFollowTheirDistribution) {
    struct row { int kind; double variance; double low, high; };
    const row rows[] = {{0, 4, 100 - 2 * std::sqrt(3.0), 100 + 2 * std::sqrt(3.0)}, {1, 4, -1e9, 1e9}, {2, 4, -1e9, 1e9}};
    const double wantedVariance[] = {4, 4, 4};
    srand15(12345);
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        double sum = 0, squares = 0;
        int n = 0, ends = 0;
        for (int i = 0; i < 40000; ++i) {
            double v = impair::drawValue(100, r.variance, r.kind);
            // A fraction of exactly 0 (or 1 for Laplace) makes the logarithm infinite.
            if (!std::isfinite(v)) {
                ++ends;
                continue;
            }
            ++n;
            ASSERT_GE(v, r.low);
            ASSERT_LE(v, r.high);
            sum += v;
            squares += v * v;
        }
        EXPECT_LT(ends, 20);
        double mean = sum / n;
        double variance = squares / n - mean * mean;
        EXPECT_NEAR(mean, 100, 0.2);
        EXPECT_NEAR(variance, wantedVariance[r.kind], wantedVariance[r.kind] * 0.1);
    }
    EXPECT_EQ(impair::drawValue(42, 0, 0), 42.0);
    EXPECT_EQ(impair::drawValue(42, 9, 3), 0.0);
}

// Jittered delays: each packet leaves at the tick its own draw gives, so a later packet with a
// shorter delay overtakes an earlier one; same-tick packets keep their queue order.
TEST(Impair, JitteredDelaysReorderPackets) {
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        impairStack s;
        s.layer.set("TX_Delay", "60");
        s.layer.set("TX_Delay_Variance", "400");
        s.layer.set("TX_Delay_Distribution", std::to_string(kind));
        const int n = 40;
        auto packets = numberedPackets(n);

        srand15(2024 + unsigned(kind));
        std::vector<std::pair<int, int>> due;   // (tick, index)
        for (int i = 0; i < n; ++i) {
            double draw = impair::drawValue(60, 400, kind);
            int d = std::isnan(draw) || draw >= 2147483648.0 || draw <= -2147483649.0 ? -1 : int(draw);
            due.emplace_back(d <= 0 ? 1 : (d + 9) / 10 + 1, i);
        }
        std::stable_sort(due.begin(), due.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<std::string> expected;
        for (auto& [tick, i] : due) expected.push_back("p" + std::to_string(i));

        srand15(2024 + unsigned(kind));
        for (auto& p : packets) s.fromAbove(std::move(p));
        for (int t = 0; t < 200 && s.layer.txQueued() > 0; ++t) s.layer.onTick();
        EXPECT_EQ(s.leftDown(), expected);
        std::vector<std::string> inOrder;
        for (int i = 0; i < n; ++i) inOrder.push_back("p" + std::to_string(i));
        EXPECT_NE(s.leftDown(), inOrder);
    }
}

// A steady stream with jittered delays keeps about a hundred packets queued while ticks release
// others in between: the queue grows and wraps with released gaps in it, and every packet still
// leaves at the tick its own draw gives, same-tick packets in queue order.
TEST(Impair, AStreamUnderJitterLeavesAtItsDrawnTicks) {
    impairStack s;
    s.layer.set("TX_Delay", "60");
    s.layer.set("TX_Delay_Variance", "400");
    const int rounds = 100, perTick = 10;
    srand15(777);
    std::vector<std::pair<int, int>> due;   // (release tick, index)
    for (int i = 0; i < rounds * perTick; ++i) {
        double draw = impair::drawValue(60, 400, 0);
        int d = int(draw);
        int queuedAt = i / perTick;   // ticks before it was queued
        due.emplace_back(queuedAt + (d <= 0 ? 1 : (d + 9) / 10 + 1), i);
    }
    std::stable_sort(due.begin(), due.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::string> expected;
    for (auto& [tick, i] : due) expected.push_back("p" + std::to_string(i));

    srand15(777);
    auto packets = numberedPackets(rounds * perTick);
    size_t peak = 0;
    for (int i = 0; i < rounds * perTick; ++i) {
        s.fromAbove(std::move(packets[size_t(i)]));
        peak = std::max(peak, s.layer.txQueued());
        if (i % perTick == perTick - 1) s.layer.onTick();
    }
    for (int t = 0; t < 100 && s.layer.txQueued() > 0; ++t) s.layer.onTick();
    EXPECT_GT(peak, 64u);
    EXPECT_EQ(s.leftDown(), expected);
}

// Bit errors start at the first byte of the data: d = bits passed x BER / 100.
TEST(Impair, BitErrorsInvertTheCountedBits) {
    struct row { const char* ber; int packets; int wholeBytes; uint8_t partial; };
    const row rows[] = {{"1", 1, 1, 0x00}, {"12.5", 1, 12, 0x0F}, {"0.01", 13, 0, 0x01}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.ber);
        impairStack s;
        s.layer.set("RX_BER", r.ber);
        std::string zeros(100, '\0');
        for (int i = 0; i < r.packets; ++i) s.fromBelow(packetOf(zeros));
        ASSERT_EQ(s.arrivedUp().size(), size_t(r.packets));
        for (int i = 0; i + 1 < r.packets; ++i) EXPECT_EQ(s.arrivedUp()[size_t(i)], zeros);
        std::string expected = zeros;
        for (int i = 0; i < r.wholeBytes; ++i) expected[size_t(i)] = char(0xFF);
        expected[size_t(r.wholeBytes)] = char(r.partial);
        EXPECT_EQ(s.arrivedUp().back(), expected);
    }
}

// More errors than the packet holds bits invert the packet and never the bytes beyond it.
TEST(Impair, BitErrorsStayInsideThePacket) {
    std::string zeros(100, '\0');
    // A count grown under a low rate, then a rate far above 100 percent.
    impairStack s;
    s.layer.set("TX_BER", "0.001");
    for (int i = 0; i < 100; ++i) s.fromAbove(packetOf(zeros));
    s.layer.set("TX_BER", "500");
    s.fromAbove(packetOf(zeros));
    EXPECT_EQ(s.leftDown().back(), std::string(100, char(0xFF)));

    msg direct;
    direct.setData(zeros.data(), 100);
    impair up;
    up.setLogLevel(0);
    up.set("RX_BER", "150");
    EXPECT_EQ(up.sendUp(direct), 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(direct.getData(0)[i], 0xFF);
    for (int i = 100; i < 200; ++i) ASSERT_EQ(direct.getData(0)[i], 0x00);
}

TEST(Impair, RedirectedPacketsGoToTheirTarget) {
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed);
        impairStack s;
        testLayer target("target");
        target.setLogLevel(0);
        if (delayed) s.layer.set("TX_Delay", "5");
        auto packet = packetOf("redirected");
        packet->setRedirect(1, nullptr, &target);
        s.fromAbove(std::move(packet));
        if (delayed) s.layer.onTick(), s.layer.onTick();
        EXPECT_EQ(target.downPayloads, std::vector<std::string>{"redirected"});
        EXPECT_TRUE(s.leftDown().empty());
    }
}

TEST(Impair, ListingShowsEachParameterInItsFormat) {
    impair layer;
    layer.setLogLevel(0);
    const std::string base = layer.protocol::get();
    EXPECT_EQ(ownLines(layer.get(), base),
              (std::vector<std::string>{
                  "RX_Loss 0.000000", "RX_BER 0.000000", "RX_Delay 0", "TX_Loss 0.000000",
                  "TX_BER 0.000000", "TX_Delay 0", "RX_Loss_Variance 0.000000",
                  "RX_BER_Variance 0.000000", "RX_Delay_Variance 0", "TX_Loss_Variance 0.000000",
                  "TX_BER_Variance 0.000000", "TX_Delay_Variance 0", "RX_Loss_Distribution 0",
                  "RX_BER_Distribution 0", "RX_Delay_Distribution 0", "TX_Loss_Distribution 0",
                  "TX_BER_Distribution 0", "TX_Delay_Distribution 0"}));

    const char* sets[][2] = {{"RX_Loss", "12.5"}, {"RX_BER", "abc"}, {"RX_Delay", "-5"},
                             {"TX_Loss", "3.25x"}, {"TX_BER", "0.001"}, {"TX_Delay", "4294967295"},
                             {"RX_Loss_Variance", "2"}, {"RX_BER_Variance", "1e1"},
                             {"RX_Delay_Variance", "7"}, {"TX_Loss_Variance", "-1.5"},
                             {"TX_BER_Variance", "0"}, {"TX_Delay_Variance", "400"},
                             {"RX_Loss_Distribution", "1"}, {"RX_BER_Distribution", "9"},
                             {"RX_Delay_Distribution", "2"}, {"TX_Loss_Distribution", "2"},
                             {"TX_BER_Distribution", "-3"}, {"TX_Delay_Distribution", "1"}};
    for (auto& kv : sets) EXPECT_TRUE(layer.set(kv[0], kv[1])) << kv[0];
    const std::string id = layer.getId();
    const std::string tail =
        "\nset " + id + " RX_Loss 12.500000\nset " + id + " RX_BER 0.000000\nset " + id +
        " RX_Delay -5\nset " + id + " TX_Loss 3.250000\nset " + id + " TX_BER 0.001000\nset " + id +
        " TX_Delay -1\nset " + id + " RX_Loss_Variance 2.000000\nset " + id +
        " RX_BER_Variance 10.000000\nset " + id + " RX_Delay_Variance 7\nset " + id +
        " TX_Loss_Variance -1.500000\nset " + id + " TX_BER_Variance 0.000000\nset " + id +
        " TX_Delay_Variance 400\nset " + id + " RX_Loss_Distribution 1\nset " + id +
        " RX_BER_Distribution 9\nset " + id + " RX_Delay_Distribution 2\nset " + id +
        " TX_Loss_Distribution 2\nset " + id + " TX_BER_Distribution -3\nset " + id +
        " TX_Delay_Distribution 1";
    EXPECT_EQ(layer.get(), layer.protocol::get() + tail);
    // Names are case-sensitive; unknown ones go to the base, which refuses them.
    EXPECT_FALSE(layer.set("rx_loss", "5"));
    EXPECT_TRUE(layer.set("Debug_Log_Level", "0"));

    // The clone carries the parameters, "reset" keeps them.
    std::unique_ptr<protocol> twin(layer.clone());
    twin->setLogLevel(0);
    EXPECT_EQ(ownLines(twin->get(), twin->protocol::get()), ownLines(layer.get(), layer.protocol::get()));
    std::string reply;
    EXPECT_TRUE(layer.query({"reset"}, reply));
    EXPECT_EQ(layer.get(), layer.protocol::get() + tail);
}

TEST(Impair, DefinitionNamesTheLowerLayer) {
    impairStack s;
    EXPECT_EQ(s.layer.getDefinition(), "new " + s.phy.getId() + " impair");
}

TEST(Impair, WithoutATimedInterfaceQueuedPacketsWait) {
    impairStack s;   // the phy offers no timer
    EXPECT_EQ(s.layer.getTickTimer(), nullptr);
    s.layer.set("RX_Delay", "5");
    s.fromBelow(packetOf("held"));
    EXPECT_EQ(s.layer.rxQueued(), 1u);
}

// A queue holds at most its limit: what arrives while it is full is dropped and counted, and
// once the tick has released the queue it takes packets again.
TEST(Impair, AFullQueueDropsWhatArrivesUntilTheTickEmptiesIt) {
    for (const bool upward : {true, false}) {
        SCOPED_TRACE(upward ? "RX" : "TX");
        impairStack s;
        s.layer.setMaxWaiting(40);
        s.layer.set(upward ? "RX_Delay" : "TX_Delay", "5");
        auto send = [&](std::unique_ptr<msg> p) {
            if (upward)
                s.fromBelow(std::move(p));
            else
                EXPECT_EQ(s.fromAbove(std::move(p)), 0);
        };
        for (auto& p : numberedPackets(45)) send(std::move(p));
        auto queued = [&] { return upward ? s.layer.rxQueued() : s.layer.txQueued(); };
        EXPECT_EQ(queued(), 40u);
        EXPECT_EQ(s.layer.overflowDrops(), 5u);
        for (int t = 0; t < 2; ++t) s.layer.onTick();
        const std::vector<std::string> out = upward ? s.arrivedUp() : s.leftDown();
        ASSERT_EQ(out.size(), 40u);
        EXPECT_EQ(out.front(), "p0");
        EXPECT_EQ(out.back(), "p39");
        EXPECT_EQ(queued(), 0u);
        send(packetOf("again"));
        EXPECT_EQ(queued(), 1u);
        EXPECT_EQ(s.layer.overflowDrops(), 5u);
    }
}

TEST(Impair, InitArmsTheTickAndCloseStopsIt) {
    emulationStack<impair, timedPhy> s;
    ASSERT_EQ(s.layer.getTickTimer(), static_cast<eventTimer*>(&s.phy));
    uint64_t due = 0;
    EXPECT_TRUE(s.phy.nextDue(due));
    EXPECT_TRUE(s.layer.close());
    EXPECT_FALSE(s.phy.nextDue(due));
    // A second init arms one tick, not two.
    s.layer.init();
    s.layer.init();
    s.layer.close();
    EXPECT_FALSE(s.phy.nextDue(due));
}

// The interface's timer releases a delayed packet on its own (liveness, not timing).
TEST(Impair, TheTimerReleasesDelayedPackets) {
    struct countingTop : testLayer {
        std::atomic<int> arrived{0};
        countingTop() : testLayer("top") {}
        int sendUp(msg&) override {
            ++arrived;
            return 2;
        }
    };
    timedPhy phy;
    impair layer;
    countingTop top;
    for (protocol* p : {static_cast<protocol*>(&phy), static_cast<protocol*>(&layer),
                        static_cast<protocol*>(&top)})
        p->setLogLevel(0);
    phy.addProtocol("impair", &layer);
    layer.addProtocol("top", &top);
    top.indexResult = 1;
    top.indexKey = "top";
    layer.set("RX_Delay", "15");
    layer.init();
    phy.in(packetOf("timed"), false);
    for (int i = 0; i < 500 && top.arrived == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(top.arrived.load(), 1);
    layer.close();
}
