// The tcp layer over kernel sockets on an adapter whose traffic the operating system carries
// ("Virtual_If_"), against socat on the loopback address.
#include <gtest/gtest.h>

#include "common/tempFolder.h"
#include "link/lowLevelIf.h"
#include "net/tcp.h"
#include "net/tcpTestUtil.h"
#include "net/netTestLayers.h"

#include <atomic>
#include <future>
#include <random>
#include <thread>

namespace vq {
namespace {

using test::eventLog;
using test::streamTaker;

int run(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct osStack : ::testing::Test {
    lowLevelIf phy;
    tcp layer;
    streamTaker app;
    eventLog events;
    test::tempDir dir;
    int port = test::freePort();

    void SetUp() override
    {
        phy.setTag("Virtual_If_127_0_0_1");
        phy.setOsTransport(true);
        phy.getAddresses().push_back("127.0.0.1");
        phy.addProtocol("tcp/" + std::to_string(port), &layer);
        layer.addProtocol("app", &app);
        app.subscribe("Connected", &layer);
        events.attach(layer);
        ASSERT_TRUE(layer.init());
    }
    void TearDown() override
    {
        layer.close();
        phy.detachAll();
    }
    std::string query(std::vector<std::string> words)
    {
        std::string reply;
        EXPECT_TRUE(layer.query(words, reply));
        return reply;
    }
};

TEST_F(osStack, acceptsReceivesAndRepliesOnTheSameSocket)
{
    EXPECT_EQ(query({"Listen"}), "listening");
    EXPECT_TRUE(events.waitFor({"listening"}));
    const std::string out = dir / "peer.out";
    auto peer = std::async(std::launch::async, [&] {
        return run("(printf hello; sleep 1) | timeout 10 socat - TCP:127.0.0.1:" + std::to_string(port) + " > " + out);
    });
    ASSERT_TRUE(app.waitBytes(5));
    EXPECT_EQ(app.received(), "hello");
    const std::string local = "127.0.0.1/" + std::to_string(port) + "-127.0.0.1/";
    EXPECT_TRUE(events.waitFor({"connected " + local}));
    EXPECT_TRUE(events.waitFor({"recv 5"}));
    ASSERT_EQ(app.notifications.size(), 1u);
    EXPECT_EQ(app.notifications[0], "Connected");
    EXPECT_EQ(app.connections[0], app.notificationData[0]);   // the socket as connection id
    std::string access = app.lastAccessId();
    EXPECT_EQ(access.rfind(tcp::plusForm(local), 0), 0u) << access;

    auto reply = test::textPacket("world");
    reply->setAccessId(access);
    EXPECT_EQ(layer.down(&app, std::move(reply)), 1);
    EXPECT_EQ(peer.get(), 0);
    EXPECT_EQ(test::readFile(out), "world");

    // The peer closed: the connection ends under its key and leaves both tables.
    EXPECT_TRUE(events.waitFor({"terminated " + tcp::slashForm(access)}));
    EXPECT_TRUE(layer.socketKeys().empty());
}

TEST_F(osStack, outgoingDataWaitsForTheConnectAndKeepsItsOrder)
{
    const int remote = test::freePort();
    const std::string out = dir / "listener.out";
    auto peer = std::async(std::launch::async, [&] {
        return run("timeout 10 socat -u TCP-LISTEN:" + std::to_string(remote) + ",bind=127.0.0.1,reuseaddr - > " + out);
    });
    ASSERT_TRUE(test::waitListening(remote));
    for (const char* part : {"first ", "second ", "third"}) {
        auto p = test::textPacket(part);
        p->setL3Destination("127.0.0.1");
        p->setL4Destination(std::to_string(remote));
        EXPECT_EQ(layer.down(&app, std::move(p)), 1);
    }
    const std::string key = "127.0.0.1/" + std::to_string(port) + "-127.0.0.1/" + std::to_string(remote);
    EXPECT_EQ(layer.socketKeys(), std::vector<std::string>{key});
    // Closing the layer shuts the socket down after what was queued has gone out.
    for (int i = 0; i < 500 && test::readFile(out).size() < 17; ++i) usleep(10000);
    layer.close();
    EXPECT_EQ(peer.get(), 0);
    EXPECT_EQ(test::readFile(out), "first second third");
}

TEST_F(osStack, refusedConnectEndsTheConnectionAndCountsItsData)
{
    const int closed = test::freePort();
    auto p = test::textPacket("lost");
    p->setL3Destination("127.0.0.1");
    p->setL4Destination(std::to_string(closed));
    layer.down(&app, std::move(p));
    EXPECT_TRUE(events.waitFor({"terminated 127.0.0.1/" + std::to_string(port) + "-127.0.0.1/" + std::to_string(closed)}));
    EXPECT_TRUE(layer.socketKeys().empty());
    EXPECT_EQ(layer.getRefusedBytes(), 4u);
}

TEST_F(osStack, queriesOtherThanListenAreAcceptedAndIgnored)
{
    EXPECT_EQ(query({"Send", "414243"}), "");
    EXPECT_EQ(query({"Connect", "127.0.0.1", "80"}), "connecting to 127.0.0.1:80");
    EXPECT_EQ(query({"Disconnect"}), "");
    EXPECT_EQ(query({"Disconnect_All"}), "");
    EXPECT_TRUE(layer.socketKeys().empty());
    EXPECT_NE(layer.get().find("read " + layer.getId() + " OS_Transport 1"), std::string::npos);
}

TEST_F(osStack, tenMegabytesFromThePeerArriveComplete)
{
    EXPECT_EQ(query({"Listen"}), "listening");
    const std::string file = dir / "payload";
    std::string payload(10 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& c : payload) c = char(random());
    test::writeFile(file, payload);
    auto peer = std::async(std::launch::async, [&] {
        return run("timeout 60 socat -u OPEN:" + file + " TCP:127.0.0.1:" + std::to_string(port));
    });
    EXPECT_EQ(peer.get(), 0);
    ASSERT_TRUE(app.waitBytes(payload.size(), 60000));
    EXPECT_TRUE(app.received() == payload);
    EXPECT_TRUE(events.waitFor({"terminated"}));
}

// An upper layer that closes the tcp layer from inside the delivery of the first data.
class closingTaker : public streamTaker {
public:
    tcp* below = nullptr;
    std::atomic<bool> closed{false};
    int sendUp(msg& packet) override
    {
        int result = streamTaker::sendUp(packet);
        if (below && !closed.exchange(true)) below->close();
        { std::lock_guard g(m); }
        changed.notify_all();
        return result;
    }
};

TEST_F(osStack, layerClosedFromItsOwnDeliveryStopsInsteadOfDeadlocking)
{
    closingTaker closer;
    closer.below = &layer;
    layer.removeProtocol("app");
    layer.addProtocol("app", &closer);
    EXPECT_EQ(query({"Listen"}), "listening");
    auto peer = std::async(std::launch::async, [&] {
        return run("(printf hello; sleep 1) | timeout 10 socat - TCP:127.0.0.1:" + std::to_string(port) +
                   " >/dev/null 2>&1");
    });
    ASSERT_TRUE(closer.waitBytes(5));
    ASSERT_TRUE(closer.waitFor([&] { return closer.closed.load(); }));
    // The close ran to its end on the worker: the sockets are gone.
    for (int i = 0; i < 500 && !layer.socketKeys().empty(); ++i) usleep(10000);
    EXPECT_TRUE(layer.socketKeys().empty());
    peer.get();
    layer.removeProtocol("app");
}

// Closed from its own delivery and destroyed right after on another thread: the layer waits for
// the worker to end its cycle instead of leaving it running on a layer that is gone.
TEST_F(osStack, layerDestroyedAfterAClosingDeliveryOutlivesItsWorker)
{
    struct slowCloser : closingTaker {
        std::atomic<bool> inside{false};
        int sendUp(msg& packet) override
        {
            inside = true;
            int result = closingTaker::sendUp(packet);
            // The worker stays in this delivery a little while the test thread destroys the layer.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return result;
        }
    } closer;
    phy.removeProtocol("tcp/" + std::to_string(port));
    auto own = std::make_unique<tcp>();
    const int ownPort = test::freePort();
    phy.addProtocol("tcp/" + std::to_string(ownPort), own.get());
    ASSERT_TRUE(own->init());
    own->addProtocol("app", &closer);
    closer.below = own.get();
    std::string reply;
    ASSERT_TRUE(own->query({"Listen"}, reply));
    auto peer = std::async(std::launch::async, [&] {
        return run("(printf hello; sleep 1) | timeout 10 socat - TCP:127.0.0.1:" + std::to_string(ownPort) +
                   " >/dev/null 2>&1");
    });
    ASSERT_TRUE(closer.waitFor([&] { return closer.closed.load(); }));
    own->removeProtocol("app");
    phy.removeProtocol("tcp/" + std::to_string(ownPort));
    own.reset();   // waits for the worker, which is still in the delivery
    peer.get();
}

// Data that a socket connection takes is counted as sent on the tcp layer, once per packet;
// data the layer refuses is not.
TEST_F(osStack, dataTakenForAConnectionIsCountedAsSent)
{
    const int remote = test::freePort();
    const std::string out = dir / "counted.out";
    auto peer = std::async(std::launch::async, [&] {
        return run("timeout 10 socat -u TCP-LISTEN:" + std::to_string(remote) + ",bind=127.0.0.1,reuseaddr - > " + out);
    });
    ASSERT_TRUE(test::waitListening(remote));
    auto toPeer = [&](const char* text, const char* address) {
        auto p = test::textPacket(text);
        p->setL3Destination(address);
        p->setL4Destination(std::to_string(remote));
        return p;
    };
    auto count = [&](protocol& l) {
        std::string value;
        EXPECT_TRUE(l.getStats(value, "Downstream_Packet_Count"));
        return value;
    };
    EXPECT_EQ(layer.down(&app, toPeer("one ", "127.0.0.1")), 1);
    EXPECT_EQ(layer.down(&app, toPeer("two", "127.0.0.1")), 1);
    EXPECT_EQ(layer.down(&app, toPeer("refused", "not-an-address")), 0);
    EXPECT_EQ(count(layer), "2");
    EXPECT_EQ(count(app), "3");   // the sender counts what it handed down
    for (int i = 0; i < 500 && test::readFile(out).size() < 7; ++i) usleep(10000);
    layer.close();
    EXPECT_EQ(peer.get(), 0);
    EXPECT_EQ(test::readFile(out), "one two");
}

TEST(tcpOs, setUpFailsWithoutAnInterfaceAddress)
{
    lowLevelIf phy;
    phy.setOsTransport(true);
    tcp layer;
    phy.addProtocol("tcp/5000", &layer);
    EXPECT_FALSE(layer.init());
    phy.detachAll();
}

TEST(tcpOs, layerWithoutPortListensUnbound)
{
    lowLevelIf phy;
    phy.setOsTransport(true);
    phy.getAddresses().push_back("127.0.0.1");
    tcp layer;
    phy.addProtocol("tcp", &layer);
    EXPECT_TRUE(layer.init());
    EXPECT_EQ(layer.portFromName(), 0);
    std::string reply;
    EXPECT_TRUE(layer.query({"Listen"}, reply));
    EXPECT_EQ(reply, "listening");
    layer.close();
    phy.detachAll();
}

} // namespace
} // namespace vq
