// Packets passing up the graph while other threads link, unlink and lock: no lock of a layer
// is held while the layers above it run, and a layer unlinked from below is never reached
// again once its removal has returned.
#include "core/protocol.h"
#include "testLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vq;
using vq::test::packetOf;
using vq::test::testLayer;

namespace {

using namespace std::chrono_literals;

// A layer that runs a step of the test's own inside its sendUp.
class hookLayer : public testLayer {
public:
    explicit hookLayer(const std::string& type) : testLayer(type) {}
    std::function<void()> onUp;
    int sendUp(msg& packet) override {
        if (onUp) onUp();
        return testLayer::sendUp(packet);
    }
};

// A one-shot signal between threads.
class gate {
public:
    void open() {
        std::lock_guard g(m);
        opened = true;
        c.notify_all();
    }
    void wait() {
        std::unique_lock g(m);
        c.wait(g, [&] { return opened; });
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock g(m);
        return c.wait_for(g, limit, [&] { return opened; });
    }

private:
    std::mutex m;
    std::condition_variable c;
    bool opened = false;
};

// phy -> eth -> top; each layer answers the key it is filed under, as the real layers do.
struct chain {
    testLayer phy{"phy"};
    testLayer eth{"ethernet"};
    hookLayer top{"udp"};
    chain() {
        eth.indexResult = 1;
        eth.indexKey = "eth";
        top.indexResult = 1;
        top.indexKey = "top";
        phy.addProtocol("eth", &eth);
        eth.addProtocol("top", &top);
    }
    ~chain() {
        eth.removeProtocol("top");
        phy.removeProtocol("eth");
    }
};

} // namespace

// The answer pattern of a layer above lwIP: while the packet is with the top layer, another
// thread (lwIP's, holding its core lock) must be able to take the lock of every layer the packet
// came through; otherwise the two threads wait for each other for ever.
TEST(ProtocolPassage, TheLayersAboveRunWithNoLockOfTheLayersBelowHeld) {
    chain c;
    for (protocol* below : std::vector<protocol*>{&c.phy, &c.eth}) {
        std::promise<void> took;
        std::future<void> taken = took.get_future();
        std::thread other;
        bool free = false;
        c.top.onUp = [&] {
            other = std::thread([&] {
                below->getUppers();   // takes the lock of the layer below
                took.set_value();
            });
            free = taken.wait_for(10s) == std::future_status::ready;
        };
        EXPECT_TRUE(c.phy.in(packetOf("x")));
        ASSERT_TRUE(other.joinable());
        other.join();
        EXPECT_TRUE(free) << below->baseObject::getName() << " stayed locked while the packet was above it";
    }
    EXPECT_EQ(c.top.upPayloads.size(), 2u);
}

// A removal from another thread returns only once the packet arriving at the removed layer is
// through with it: the caller may then delete the layer (the sanitizer sees any late use).
TEST(ProtocolPassage, RemovalWaitsForThePacketArrivingAtTheRemovedLayer) {
    testLayer below("ethernet");
    auto top = std::make_unique<hookLayer>("udp");
    top->indexResult = 1;
    top->indexKey = "top";
    below.addProtocol("top", top.get());

    gate arrived, release;
    top->onUp = [&] {
        arrived.open();
        release.wait();
    };
    std::thread passing([&] { below.in(packetOf("late")); });
    arrived.wait();

    gate removed;
    std::thread remover([&] {
        EXPECT_TRUE(below.removeProtocol("top"));
        top.reset();
        removed.open();
    });
    EXPECT_FALSE(removed.waitFor(200ms)) << "the layer was removed while a packet was arriving at it";
    release.open();
    EXPECT_TRUE(removed.waitFor(30s));
    passing.join();
    remover.join();
    EXPECT_TRUE(below.getUppers().empty());
}

// A layer that takes its one-byte header off as it processes a packet.
class strippingLayer : public hookLayer {
public:
    explicit strippingLayer(const std::string& type) : hookLayer(type) {}
    int sendUp(msg& packet) override {
        packet.setReadOffset(packet.getReadOffset() + 1);
        return hookLayer::sendUp(packet);
    }
};

// Stacks of several heights, up to deeper than the levels a thread shows in its own slots: while
// the packet is with the top layer, a removal of any layer it came through waits for it, and
// once it is through, each layer has booked it once with the bytes that layer was handed.
TEST(ProtocolPassage, EveryLayerOfATallStackStaysHeldUntilThePacketIsThrough) {
    for (int height : {3, 9, 12, 20, 40}) {
        for (int removed : {1, height / 2, height - 1}) {
            SCOPED_TRACE("height " + std::to_string(height) + ", removing layer " + std::to_string(removed));
            std::vector<std::unique_ptr<strippingLayer>> stack;
            for (int i = 0; i < height; ++i) {
                stack.push_back(std::make_unique<strippingLayer>("layer"));
                stack.back()->indexResult = 1;
                stack.back()->indexKey = "up";
                if (i > 0) stack[size_t(i) - 1]->addProtocol("up", stack.back().get());
            }
            stack.back()->sendUpResult = 2;   // the top consumes it
            gate arrived, release;
            stack.back()->onUp = [&] {
                arrived.open();
                release.wait();
            };
            std::string bytes;
            for (int i = 0; i < height + 4; ++i) bytes += char('a' + i % 26);
            std::thread passing([&] { EXPECT_TRUE(stack.front()->in(packetOf(bytes))); });
            arrived.wait();
            gate gone;
            std::thread remover([&] {
                EXPECT_TRUE(stack[size_t(removed) - 1]->removeProtocol("up"));
                gone.open();
            });
            EXPECT_FALSE(gone.waitFor(100ms)) << "a layer was unlinked while the packet was still above it";
            release.open();
            EXPECT_TRUE(gone.waitFor(30s));
            passing.join();
            remover.join();
            for (int i = 0; i < height; ++i) {
                const auto& layer = *stack[size_t(i)];
                EXPECT_EQ(layer.ups(), 1u) << "layer " << i;
                const protocol::lastPacketCopy copy = stack[size_t(i)]->getLastUpPacket();
                EXPECT_EQ(std::string(copy.bytes.begin(), copy.bytes.end()), bytes.substr(size_t(i))) << "layer " << i;
                EXPECT_EQ(layer.upPayloads, std::vector<std::string>{bytes.substr(size_t(i) + 1)}) << "layer " << i;
            }
            for (int i = 0; i + 1 < height; ++i)
                if (i + 1 != removed) stack[size_t(i)]->removeProtocol("up");
        }
    }
}

// A layer may unlink itself, or be unlinked, from inside the packet it is handling: the removal
// does not wait for the thread's own packet.
TEST(ProtocolPassage, ALayerRemovedByItsOwnPacketDoesNotWaitForIt) {
    testLayer below("ethernet");
    hookLayer first("udp"), second("udp");
    first.indexResult = 2;   // every layer above gets the packet
    below.addProtocol("a", &first);
    below.addProtocol("b", &second);
    std::promise<bool> result;
    std::future<bool> done = result.get_future();
    first.onUp = [&] { below.removeProtocol("a"); };
    second.onUp = [&] { below.removeProtocol("b"); };
    std::thread passing([&] { result.set_value(below.in(packetOf("bye"))); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "a removal waited for its own packet";
    passing.join();
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(below.getUppers().empty());
    EXPECT_EQ(first.upPayloads.size(), 1u);
    EXPECT_EQ(second.upPayloads.size(), 1u);
}

// Layers linked and unlinked while packets flood the layer below: every packet that reaches one
// finds it whole (its lower link and name set), and none arrives after its removal returned.
TEST(ProtocolPassage, LinkingAndUnlinkingDuringAFloodNeverShowsAHalfLinkedLayer) {
    testLayer below("ethernet");
    std::atomic<bool> stop{false};
    std::atomic<int> halfLinked{0}, afterRemoval{0};
    struct watched : hookLayer {
        watched() : hookLayer("udp") {}
        std::atomic<bool> removed{false};
    };
    std::vector<std::unique_ptr<watched>> layers;
    for (int i = 0; i < 8; ++i) {
        auto layer = std::make_unique<watched>();
        watched* self = layer.get();
        layer->onUp = [&, self] {
            if (self->getLower() != &below || self->getName().empty()) ++halfLinked;
            if (self->removed) ++afterRemoval;
        };
        layers.push_back(std::move(layer));
    }
    // A placeholder keeps the list from running empty, so the flood never ends in "no takers".
    testLayer keeper("udp");
    keeper.indexResult = 2;   // asked first: every layer above gets each packet
    below.addProtocol("keeper", &keeper);
    std::atomic<int> flooded{0};
    std::thread flood([&] {
        while (!stop) {
            below.in(packetOf("f"));
            ++flooded;
        }
    });
    // The rounds run while the flood does: on a busy machine its thread may start late, or the
    // rounds be done before it has sent much.
    while (flooded.load() == 0) std::this_thread::yield();
    const int before = flooded.load();
    const auto limit = std::chrono::steady_clock::now() + 30s;
    for (int round = 0; round < 300 || (flooded.load() - before < 300 && std::chrono::steady_clock::now() < limit);
         ++round) {
        for (size_t i = 0; i < layers.size(); ++i) {
            layers[i]->removed = false;
            below.addProtocol("u" + std::to_string(i), layers[i].get());
        }
        for (size_t i = 0; i < layers.size(); ++i) {
            below.removeProtocol("u" + std::to_string(i));
            layers[i]->removed = true;
            layers[i]->setInstanceName(std::string());
        }
    }
    stop = true;
    flood.join();
    below.removeProtocol("keeper");
    EXPECT_GT(keeper.upPayloads.size(), 0u);
    EXPECT_EQ(halfLinked.load(), 0);
    EXPECT_EQ(afterRemoval.load(), 0);
}

// Several threads flood one layer while layers above it come and go (each one deleted as soon as
// its removal returns) and another thread reads the statistics of the layers the flood passes:
// no packet reaches a layer after its removal returned, every packet is booked exactly once on
// each layer it passes, and a last-packet copy read meanwhile is always one whole packet.
TEST(ProtocolPassage, SeveralFloodingThreadsWhileLayersComeAndGoBookEveryPacketOnce) {
    // Answers as told and counts what reaches it; a late packet is counted apart.
    struct counting : protocol {
        explicit counting(int answer) : protocol("udp"), answer(answer) {}
        const int answer;
        std::atomic<bool> removed{false};
        std::atomic<int> got{0}, afterRemoval{0};
        int getIndex(std::string& key, msg&) override {
            key = "k";
            return answer;
        }
        int sendUp(msg&) override {
            if (removed) ++afterRemoval;
            ++got;
            return 2;
        }
    };
    // Passes every packet on to the layers above.
    struct relay : protocol {
        relay() : protocol("ethernet") {}
        int sendUp(msg&) override { return 1; }
    } below;
    counting keeper(2);   // asked first: every layer above gets each packet
    below.addProtocol("keeper", &keeper);

    constexpr int floodThreads = 4;
    constexpr size_t packetSize = 32;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, lateTotal{0}, tornCopies{0};
    std::vector<std::thread> floods;
    for (int t = 0; t < floodThreads; ++t)
        floods.emplace_back([&, t] {
            const std::string payload(packetSize, char('a' + t));
            while (!stop) {
                below.in(packetOf(payload));
                ++sent;
            }
        });
    std::thread reader([&] {
        while (!stop) {
            std::string value;
            below.getStats(value, "Rate_Bps_Upstream");
            below.getStats(value, "Upstream_Packet_Count");
            keeper.getStats(value, "All");
            for (protocol* layer : std::vector<protocol*>{&below, &keeper}) {
                protocol::lastPacketCopy last = layer->getLastUpPacket();
                if (last.bytes.empty()) continue;
                const bool whole = last.bytes.size() == packetSize &&
                                   std::all_of(last.bytes.begin(), last.bytes.end(),
                                               [&](uint8_t b) { return b == last.bytes[0]; });
                if (!whole) ++tornCopies;
            }
        }
    });

    while (sent.load() == 0) std::this_thread::yield();
    const int before = sent.load();
    const auto limit = std::chrono::steady_clock::now() + 30s;
    for (int round = 0; round < 200 || (sent.load() - before < 2000 && std::chrono::steady_clock::now() < limit);
         ++round) {
        std::vector<std::unique_ptr<counting>> layers;
        for (int i = 0; i < 4; ++i) {
            layers.push_back(std::make_unique<counting>(0));
            below.addProtocol("u" + std::to_string(i), layers.back().get());
        }
        for (size_t i = 0; i < layers.size(); ++i) {
            below.removeProtocol("u" + std::to_string(i));
            layers[i]->removed = true;
            lateTotal += layers[i]->afterRemoval.load();
            layers[i].reset();   // a packet still arriving would now touch freed memory
        }
    }
    stop = true;
    for (std::thread& t : floods) t.join();
    reader.join();
    below.removeProtocol("keeper");

    EXPECT_EQ(lateTotal.load(), 0);
    EXPECT_EQ(tornCopies.load(), 0);
    EXPECT_EQ(keeper.got.load(), sent.load());
    std::string count;
    ASSERT_TRUE(below.getStats(count, "Upstream_Packet_Count"));
    EXPECT_EQ(count, std::to_string(sent.load()));
    ASSERT_TRUE(keeper.getStats(count, "Upstream_Packet_Count"));
    EXPECT_EQ(count, std::to_string(sent.load()));
}
