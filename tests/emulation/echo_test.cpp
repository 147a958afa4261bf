// The echo layer: datagrams go back to their sender with swapped addresses.
#include "emulation/echo.h"
#include "emuTestLayers.h"

#include <gtest/gtest.h>

using namespace vq;
using vq::test::testLayer;
using strings = std::vector<std::string>;

namespace {

// A lower layer that lists one parameter the way the ip and udp layers do, and keeps every
// packet sent down through it.
class addressedLayer : public vq::test::keepingLayer {
public:
    addressedLayer(const std::string& type, std::string paramName)
        : keepingLayer(type), param(std::move(paramName)) {}
    std::string value;
    std::string get() override {
        return protocol::get() + "\nset " + getId() + " " + param + " " + value;
    }

private:
    std::string param;
};

std::unique_ptr<msg> datagram(const std::string& payload) {
    auto m = vq::test::packetOf(payload);
    m->setL3Source("10.0.0.2");
    m->setL4Source("5000");
    m->setL3Destination("10.0.0.1");
    m->setL4Destination("7");
    return m;
}

// ip -> udp -> echo -> app
struct echoFixture : ::testing::Test {
    addressedLayer ip{"ip", "Dest_Address"};
    addressedLayer udp{"udp", "Dest_Port"};
    echo layer;
    testLayer app{"app"};
    echoFixture() {
        ip.addProtocol("udp", &udp);
        udp.addProtocol("echo", &layer);
        layer.addProtocol("app", &app);
        udp.forwardDown = true;
        app.indexResult = 1;
        app.indexKey = "app";
        udp.value = "0";
    }
    void receive(const std::string& payload) { udp.in(datagram(payload), false); }
    const msg& answer() { return *udp.sent.back(); }
};

} // namespace

TEST_F(echoFixture, AnswersTheSenderWithSwappedAddresses) {
    receive("ping");
    ASSERT_EQ(udp.sent.size(), 1u);
    EXPECT_EQ(udp.downPayloads, strings{"ping"});
    EXPECT_EQ(answer().getL3Source(), "10.0.0.1");
    EXPECT_EQ(answer().getL4Source(), "7");
    EXPECT_EQ(answer().getL3Destination(), "10.0.0.2");
    EXPECT_EQ(answer().getL4Destination(), "5000");
    EXPECT_EQ(answer().getProtocol(), "player");
    EXPECT_TRUE(app.upPayloads.empty());   // Three_Way off: consumed
    EXPECT_EQ(ip.downPayloads, strings{"ping"});
}

TEST_F(echoFixture, DestinationParametersBelowRedirectTheAnswer) {
    struct row {
        std::string port, address, wantPort, wantAddress;
    };
    for (const row& r : {row{"9000", "", "9000", "10.0.0.2"},
                         row{"0", "10.0.0.9", "5000", "10.0.0.9"},
                         row{"9000", "10.0.0.9", "9000", "10.0.0.9"}}) {
        udp.value = r.port;
        ip.value = r.address;
        receive("x");
        EXPECT_EQ(answer().getL4Destination(), r.wantPort) << r.port << " " << r.address;
        EXPECT_EQ(answer().getL3Destination(), r.wantAddress) << r.port << " " << r.address;
    }
}

TEST_F(echoFixture, BroadcastWritesStarDestinationsUntilSwitchedOff) {
    ASSERT_TRUE(layer.set("Broadcast", "1"));
    receive("b");
    EXPECT_EQ(answer().getL3Destination(), "*");
    EXPECT_EQ(answer().getL4Destination(), "*");
    ASSERT_TRUE(layer.set("Broadcast", "0"));
    receive("b");
    EXPECT_EQ(answer().getL3Destination(), "10.0.0.2");
    EXPECT_EQ(answer().getL4Destination(), "5000");
}

TEST_F(echoFixture, ThreeWayPassesTheReceivedPacketUpAndStillAnswers) {
    ASSERT_TRUE(layer.set("Three_Way", "1"));
    receive("both");
    EXPECT_EQ(app.upPayloads, strings{"both"});
    EXPECT_EQ(udp.sent.size(), 1u);
}

TEST_F(echoFixture, PacketsFromAboveOnlyGetTheTag) {
    auto packet = datagram("down");
    EXPECT_EQ(layer.down(&app, std::move(packet)), 1);
    EXPECT_EQ(answer().getL3Destination(), "10.0.0.1");
    EXPECT_EQ(answer().getL4Destination(), "7");
    EXPECT_EQ(answer().getProtocol(), "player");
}

TEST_F(echoFixture, ListingAndDefinition) {
    const std::string id = std::to_string(layer.getInstanceId());
    std::string listing = layer.get();
    EXPECT_EQ(listing, layer.protocol::get() + "\nread " + id + " Broadcast 0");
    EXPECT_NE(listing.find("read " + id + " Three_Way 0"), std::string::npos);
    layer.setBroadcast(true);
    EXPECT_EQ(layer.getDefinition(), "new " + std::to_string(udp.getInstanceId()) + " echo 1");
}

TEST(Echo, SecondLowerLayerRelaysBetweenTheStacks) {
    vq::test::keepingLayer first{"udp"}, second{"udp"};
    echo layer;
    first.addProtocol("echo", &layer);
    second.addProtocol("echo", &layer);   // the second lower layer
    ASSERT_EQ(layer.getSecondLower(), &second);

    auto fromSecond = datagram("s");
    fromSecond->setOrigin(&second);
    second.in(std::move(fromSecond), false);
    EXPECT_EQ(first.downPayloads, strings{"s"});
    ASSERT_EQ(first.sent.size(), 1u);
    EXPECT_EQ(first.sent[0]->getL3Destination(), "?");
    EXPECT_EQ(first.sent[0]->getL4Destination(), "?");

    first.in(datagram("f"), false);
    EXPECT_EQ(second.downPayloads, strings{"f"});

    // The definition names both lower layers as separate words, so it reads back.
    EXPECT_EQ(layer.getDefinition(), "new " + std::to_string(first.getInstanceId()) + " echo 0 " +
                                         std::to_string(second.getInstanceId()));
}
