// The link interface without a device: attributes, descriptions, definitions, modes and the
// guards on Mirror chains.
#include "link/linkLayers.h"
#include "link/lowLevelIf.h"
#include "link/lowLevelIfList.h"
#include "link/lowLevelVirtualIf.h"
#include "link/linkTestUtil.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace vq;
using vq::test::frameOf;

TEST(lowLevelIf, freshAttributeListing) {
    lowLevelIf itf;
    std::string id = itf.getId();
    // The layer base's lines come first, then a line feed and the interface's own lines.
    EXPECT_EQ(itf.get(), itf.protocol::get() + "\n" + "set " + id + " Queue_In_Size 250\n" + "set " + id + " Queue_Out_Size 250\n" + "set " + id +
                             " FEC_Level 1\n" + "set " + id + " Send_Acks 0\n" + "set " + id + " Mirror \n" +
                             "read " + id + " Firewall_Detected 1\n" + "read " + id + " OS_Transport 0\n");
    EXPECT_EQ(itf.getPhyName(), "phy");
    EXPECT_EQ(itf.getName(), std::string());
    EXPECT_EQ(std::string(itf.baseObject::getName()), "phy");
}

TEST(lowLevelIf, settingAttributes) {
    struct row {
        const char* key;
        const char* value;
        std::string (*read)(lowLevelIf&);
        const char* expected;
    };
    const row rows[] = {
        {"OS_Transport", "1", [](lowLevelIf& i) { return std::to_string(i.isOsTransport()); }, "1"},
        {"OS_Transport", "yes", [](lowLevelIf& i) { return std::to_string(i.isOsTransport()); }, "0"},
        {"OS_Transport", "2", [](lowLevelIf& i) { return std::to_string(i.isOsTransport()); }, "0"},
        {"FEC_Level", "3", [](lowLevelIf& i) { return std::to_string(i.getFecLevel()); }, "3"},
        {"FEC_Level", "x3", [](lowLevelIf& i) { return std::to_string(i.getFecLevel()); }, "0"},
        {"Send_Acks", "7", [](lowLevelIf& i) { return std::to_string(i.getSendAcks()); }, "1"},
        {"Send_Acks", "0", [](lowLevelIf& i) { return std::to_string(i.getSendAcks()); }, "0"},
        {"Mirror", "eth9", [](lowLevelIf& i) { return i.getMirror(); }, "eth9"},
    };
    for (const row& r : rows) {
        lowLevelIf itf;
        if (std::string(r.key) == "OS_Transport") itf.setOsTransport(true);
        EXPECT_TRUE(itf.set(r.key, r.value)) << r.key;
        EXPECT_EQ(r.read(itf), r.expected) << r.key << "=" << r.value;
    }
    lowLevelIf itf;
    EXPECT_TRUE(itf.set("Queue_In_Size", "12"));
    EXPECT_NE(itf.get().find(" Queue_In_Size 12\n"), std::string::npos);
    EXPECT_FALSE(itf.set("queue_in_size", "12"));   // names are compared exactly
    itf.reset();
    EXPECT_NE(itf.get().find(" Queue_In_Size 250\n"), std::string::npos);
}

TEST(lowLevelIf, statistics) {
    lowLevelIf itf;
    std::string value;
    EXPECT_TRUE(itf.getStats(value, "Queue_In_Dropped"));
    EXPECT_EQ(value, "0");
    EXPECT_TRUE(itf.getStats(value, "Queue_Out_Dropped"));
    EXPECT_TRUE(itf.getStats(value, "Inject_Refused"));
    EXPECT_FALSE(itf.getStats(value, "No_Such_Stat"));
}

TEST(lowLevelIf, describeAndDefinition) {
    lowLevelIf itf;
    EXPECT_EQ(itf.describe(), " (/00:00:00:00:00:00/0)");
    EXPECT_EQ(itf.getDefinition(), "");

    itf.setName("eth0");
    itf.setTag("lan");
    itf.getAddresses() = {"10.0.0.1", "10.0.0.2"};
    itf.setHardwareAddress("02:00:00:00:00:01");
    itf.setWireless(true);
    EXPECT_EQ(itf.describe(), "eth0/lan (10.0.0.1,10.0.0.2/02:00:00:00:00:01/1)");

    lowLevelIfList list;
    auto unboundPhy = newUnboundPhy(list, "vq-no-such-device", "");
    EXPECT_TRUE(unboundPhy->isUnbound());
    EXPECT_TRUE(unboundPhy->isListening());
    EXPECT_FALSE(unboundPhy->isRunning());   // no capture thread for an unbound interface
    EXPECT_EQ(unboundPhy->getDefinition(), "new phy vq-no-such-device");
    EXPECT_EQ(unboundPhy->getAddresses(), std::vector<std::string>{"none"});
    EXPECT_EQ(list.getAt(0), unboundPhy);
    // Frames sent down an unbound interface are dropped and reported as not sent, not counted
    // as refusals of a device.
    protocol::takeSendFailure();
    EXPECT_EQ(unboundPhy->sendDown(frameOf(std::vector<uint8_t>(60, 1))), 0);
    EXPECT_EQ(protocol::takeSendFailure(), "interface vq-no-such-device has no device behind it");
    EXPECT_EQ(unboundPhy->getInjectRefused(), 0u);
}

TEST(lowLevelIf, withoutDeviceNothingIsInjectedOrCaptured) {
    lowLevelIf itf;
    itf.init();
    std::vector<uint8_t> bytes(60, 0xab);
    EXPECT_FALSE(itf.sendRaw(bytes.data(), int(bytes.size())));
    EXPECT_EQ(itf.sendDown(frameOf(bytes)), 0);   // taken all the same, and reported as not sent
    EXPECT_FALSE(itf.listen());                  // nothing to capture from
    EXPECT_FALSE(itf.isListening());
    EXPECT_TRUE(itf.close());
}

// The scan tries every capture device the system lists; one that cannot be opened was asked for
// by nobody, so the scan says so only among the information lines. An open that was asked for
// and fails is an error.
TEST(lowLevelIf, aProbedDeviceThatCannotBeOpenedIsNoError) {
    vq::test::tempDir folder;
    struct row {
        bool probe;
        int level;
        const char* expected;   // empty: the log stays empty
    };
    for (const row& r : {row{true, loggingIf::logError, ""}, row{true, loggingIf::logDebug, ""},
                         row{true, loggingIf::logInfo, "lowLevelIf::probe: vq-no-such-dev is not listed"},
                         row{false, loggingIf::logError, "lowLevelIf::open: failed to open device vq-no-such-dev"}}) {
        const std::string path = folder / "log";
        {
            lowLevelIf itf;
            itf.init();
            itf.setLogLevel(r.level);
            ASSERT_TRUE(itf.openLogFile(path));
            EXPECT_FALSE(r.probe ? itf.probe("vq-no-such-dev") : itf.open("vq-no-such-dev"));
            itf.closeLogFile();
        }
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string what = std::string(r.probe ? "probe" : "open") + " at level " + std::to_string(r.level);
        if (*r.expected == 0) {
            EXPECT_EQ(text, "") << what;
        } else {
            EXPECT_NE(text.find(r.expected), std::string::npos) << what << ": " << text;
        }
        if (r.probe) {
            EXPECT_EQ(text.find("failed"), std::string::npos) << what << ": " << text;
        }
    }
}

TEST(lowLevelIf, secondListenKeepsOneState) {
    lowLevelIfList list;
    auto phy = newUnboundPhy(list, "vq-none", "");
    EXPECT_TRUE(phy->listen());
    EXPECT_TRUE(phy->isListening());
    EXPECT_FALSE(phy->isRunning());
}

TEST(lowLevelIf, osOnlyAdapterListensWithoutThread) {
    lowLevelIf itf;
    itf.init();
    itf.setTag("Virtual_If_10_1_2_3");
    itf.setOsTransport(true);
    EXPECT_TRUE(itf.listen());
    EXPECT_TRUE(itf.isListening());
    EXPECT_FALSE(itf.isRunning());
    EXPECT_EQ(itf.getDefinition(), "activate if 1 \"\"");
    // close in OS-transport mode only switches the mode off
    EXPECT_TRUE(itf.close());
    EXPECT_FALSE(itf.isOsTransport());
}

TEST(lowLevelIf, osTransportIsFoundBelow) {
    lowLevelIf phy;
    vq::test::recordLayer upper, top;
    phy.addProtocol("a", &upper);
    upper.addProtocol("b", &top);
    EXPECT_FALSE(isPhyOsTransport(&top));
    phy.set("OS_Transport", "1");
    EXPECT_TRUE(isPhyOsTransport(&top));
    EXPECT_TRUE(isPhyOsTransport(&phy));
    vq::test::recordLayer alone;
    EXPECT_FALSE(isPhyOsTransport(&alone));
    EXPECT_FALSE(isPhyOsTransport(nullptr));
    phy.detachAll();
}

TEST(lowLevelIf, mirrorChainsAreRefused) {
    lowLevelIfList list;
    auto a = newUnboundPhy(list, "vqa", "");
    auto b = newUnboundPhy(list, "vqb", "");
    EXPECT_FALSE(a->set("Mirror", "vqa"));   // itself
    EXPECT_EQ(a->getMirror(), "");
    EXPECT_TRUE(a->set("Mirror", "vqb"));
    EXPECT_FALSE(b->set("Mirror", "vqa"));   // would mirror back
    EXPECT_TRUE(b->set("Mirror", "None"));
    EXPECT_TRUE(a->set("Mirror", "None"));
    EXPECT_TRUE(b->set("Mirror", "vqa"));    // the other way round once a no longer mirrors
}

TEST(lowLevelIf, mirrorCopiesAreNotMirroredAgain) {
    // a mirrors to the Ethernet medium; a frame that the medium's neighbour mirrors to a
    // again must stop there. The medium shows what arrives.
    lowLevelIfList list;
    auto medium = std::make_shared<lowLevelEthernetIf>();
    medium->init();
    medium->open("Virtual-Ethernet");
    list.append(medium);
    lowLevelIf a;
    a.init();
    a.open("vq-none-a");   // no device: injection fails, mirroring still happens
    a.setIfList(&list);
    ASSERT_TRUE(a.set("Mirror", "Virtual-Ethernet"));
    vq::test::recordLayer listener;
    medium->addProtocol("l", &listener);

    a.sendDown(frameOf(std::vector<uint8_t>(60, 1)));
    ASSERT_TRUE(listener.waitCount(1));
    // A frame that reached a as a mirror copy (origin: an interface) stays on a.
    lowLevelIf other;
    a.sendDown(frameOf(std::vector<uint8_t>(60, 2), &other));
    a.sendDown(frameOf(std::vector<uint8_t>(60, 3)));
    ASSERT_TRUE(listener.waitCount(2));
    auto kept = listener.kept();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0][0], 1);
    EXPECT_EQ(kept[1][0], 3);
    medium->detachAll();
    a.setIfList(nullptr);
}

TEST(lowLevelIf, withoutAMirrorNoFrameIsMirrored) {
    // No Mirror set is an empty name: it must not pick an interface whose name is still empty.
    lowLevelIfList list;
    auto medium = std::make_shared<lowLevelEthernetIf>();
    medium->init();   // never opened: no device name
    list.append(medium);
    vq::test::recordLayer listener;
    medium->addProtocol("l", &listener);
    lowLevelIf a;
    a.init();
    a.open("vq-none-a");
    a.setIfList(&list);
    ASSERT_EQ(a.getMirror(), "");

    a.sendDown(frameOf(std::vector<uint8_t>(60, 1)));
    medium->down(nullptr, frameOf(std::vector<uint8_t>(60, 2)));   // a marker behind it
    ASSERT_TRUE(listener.waitCount(1));
    auto kept = listener.kept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], 2);
    medium->detachAll();
    a.setIfList(nullptr);
}

// The capture threads look interfaces up by name (Mirror) while the agent appends new ones.
TEST(lowLevelIfList, appendsWhileOtherThreadsLookUp) {
    lowLevelIfList list;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                list.findByName("vq-phy-5");
                list.getAt(int(list.size()) - 1);
            }
        });
    for (int i = 0; i < 300; ++i) {
        auto itf = lowLevelIf::make<lowLevelIf>();
        itf->setDeviceName("vq-phy-" + std::to_string(i));
        list.append(itf);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(list.size(), 300u);
    ASSERT_TRUE(list.findByName("vq-phy-299"));
}

TEST(linkLayers, registersThePhyTypeWord) {
    std::map<std::string, linkLayerMaker> registry;
    registerLinkLayers([&](const std::string& word, linkLayerMaker make) { registry[word] = std::move(make); });
    ASSERT_EQ(registry.count("phy"), 1u);
    std::shared_ptr<protocol> layer = registry["phy"]();
    ASSERT_TRUE(dynamic_cast<lowLevelIf*>(layer.get()));
    EXPECT_EQ(std::string(layer->baseObject::getName()), "phy");
}

TEST(linkLayers, activateFindsTheInterfaceByTag) {
    lowLevelIfList list;
    auto phy = newUnboundPhy(list, "vq-none", "uplink");
    bool found = true;
    EXPECT_EQ(activateInterface(list, "nothing", false, &found), nullptr);
    EXPECT_FALSE(found);
    EXPECT_EQ(activateInterface(list, "uplink", true, &found), phy);
    EXPECT_TRUE(found);
    EXPECT_TRUE(phy->isOsTransport());
}

// The agent detaches its interfaces and then deletes the layers above them: a frame that was
// already climbing must be out of those layers before detachAll returns.
TEST(lowLevelIf, detachAllWaitsForAFrameOnItsWayUp) {
    struct holdingLayer : protocol {
        holdingLayer() : protocol("hold") {}
        int getIndex(std::string&, msg&) override { return 2; }
        std::mutex m;
        std::condition_variable changed;
        bool entered = false, released = false;
        int sendUp(msg&) override {
            std::unique_lock g(m);
            entered = true;
            changed.notify_all();
            changed.wait(g, [&] { return released; });
            return 2;
        }
    } above;
    lowLevelIf itf;
    itf.addProtocol("up", &above);
    std::thread climber([&] {
        const std::vector<uint8_t> frame(60, 7);
        itf.onFrame(frame.data(), int(frame.size()));
    });
    {
        std::unique_lock g(above.m);
        ASSERT_TRUE(above.changed.wait_for(g, std::chrono::seconds(10), [&] { return above.entered; }));
    }
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        itf.detachAll();
        detached = true;
    });
    // Nothing to wait for here but time: while the frame is held, detachAll does not return.
    for (int i = 0; i < 20 && !detached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(detached.load());
    {
        std::lock_guard g(above.m);
        above.released = true;
    }
    above.changed.notify_all();
    climber.join();
    detacher.join();
    EXPECT_TRUE(detached.load());
    EXPECT_TRUE(itf.getUppers().empty());
}
