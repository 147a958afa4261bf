// Virtual media: hubs that deliver each frame to every attached layer but its origin.
#include "link/lowLevelVirtualIf.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace vq;
using vq::test::frameOf;
using vq::test::recordLayer;

TEST(virtualMedia, namesAndFlags) {
    std::pair<std::shared_ptr<virtualMediumIf>, const char*> media[] = {
        {std::make_shared<lowLevelVirtual802154If>(), "Virtual-IEEE802-15-4"},
        {std::make_shared<lowLevelEthernetIf>(), "Virtual-Ethernet"},
        {std::make_shared<lowLevelVirtualBLEIf>(), "Virtual-BLE"},
        {std::make_shared<lowLevelVirtualLoRaIf>(), "Virtual-LoRa"},
        {std::make_shared<lowLevelVirtualNBIoTIf>(), "Virtual-NB-IoT"},
        {std::make_shared<lowLevelVirtual4GIf>(), "Virtual-4G"},
        {std::make_shared<lowLevelVirtual5GIf>(), "Virtual-5G"},
    };
    for (auto& [medium, name] : media) {
        EXPECT_EQ(medium->getPhyName(), name);
        EXPECT_TRUE(medium->isVirtualMedium());
        EXPECT_TRUE(medium->open(name));
        EXPECT_EQ(medium->getDeviceName(), name);
        EXPECT_TRUE(medium->init());
        // listen and close change nothing on a medium
        EXPECT_TRUE(medium->listen());
        EXPECT_FALSE(medium->isListening());
        EXPECT_TRUE(medium->close());
        EXPECT_TRUE(medium->isRunning());
    }
}

TEST(virtualMedia, everyAttachedLayerButTheSenderReceives) {
    lowLevelEthernetIf medium;
    medium.init();
    recordLayer a, b, c;
    medium.addProtocol("a", &a);
    medium.addProtocol("b", &b);
    medium.addProtocol("c", &c);
    recordLayer* layers[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i)
        medium.down(layers[i], frameOf(std::vector<uint8_t>(64, uint8_t(i)), layers[i]));
    medium.down(nullptr, frameOf(std::vector<uint8_t>(64, 9)));   // no origin: all three

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(layers[i]->waitCount(3)) << i;
        std::vector<int> firstBytes;
        for (auto& f : layers[i]->kept()) firstBytes.push_back(f.at(0));
        std::vector<int> expected;
        for (int j = 0; j < 3; ++j)
            if (j != i) expected.push_back(j);
        expected.push_back(9);
        EXPECT_EQ(firstBytes, expected) << "layer " << i;   // queue order, never its own
    }
    medium.shutdown();
    medium.detachAll();
}

TEST(virtualMedia, fullQueueDropsAndCounts) {
    lowLevelEthernetIf medium;
    medium.init();
    // Size 0 refuses every frame.
    medium.set("Queue_In_Size", "0");
    medium.sendDown(frameOf(std::vector<uint8_t>(60, 1)));
    EXPECT_EQ(medium.getQueueInDropped(), 1);

    // Size 1 with delivery stalled in a receiver: one frame waits, the next is dropped.
    medium.reset();
    medium.set("Queue_In_Size", "1");
    std::atomic<bool> entered{false}, release{false};
    recordLayer stalled;
    stalled.onUp = [&] {
        entered = true;
        while (!release) std::this_thread::yield();
    };
    medium.addProtocol("s", &stalled);
    medium.sendDown(frameOf(std::vector<uint8_t>(60, 1)));
    while (!entered) std::this_thread::yield();
    medium.sendDown(frameOf(std::vector<uint8_t>(60, 2)));   // queued
    medium.sendDown(frameOf(std::vector<uint8_t>(60, 3)));   // dropped
    EXPECT_EQ(medium.getQueueInDropped(), 1);
    std::string value;
    EXPECT_TRUE(medium.getStats(value, "Queue_In_Dropped"));
    EXPECT_EQ(value, "1");
    release = true;
    ASSERT_TRUE(stalled.waitCount(2));
    EXPECT_EQ(stalled.kept()[1][0], 2);

    // A negative size sets no limit.
    medium.reset();
    medium.set("Queue_In_Size", "-1");
    medium.detachAll();
    for (int i = 0; i < 300; ++i) medium.sendDown(frameOf(std::vector<uint8_t>(60, 4)));
    EXPECT_EQ(medium.getQueueInDropped(), 0);
    medium.shutdown();
    EXPECT_EQ(medium.queuedFrames(), 0u);
}

TEST(virtualMedia, detachedMediumDropsQueuedFramesWithoutReceivers) {
    auto medium = std::make_unique<lowLevelVirtualBLEIf>();
    medium->init();
    recordLayer a;
    medium->addProtocol("a", &a);
    medium->detachAll();
    medium->sendDown(frameOf(std::vector<uint8_t>(30, 1)));
    // Destroying the medium ends and joins its delivery thread first.
    medium.reset();
    EXPECT_TRUE(a.kept().empty());
}
