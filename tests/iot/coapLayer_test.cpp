// The coap layer over a stand-in for the udp layer: what its queries send, how responses become
// events and packets for the layer above, and its listing.
#include "iot/coap.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vq::test {
namespace {

// Stands where the udp layer would: keeps the datagrams that come down.
class standInUdp : public protocol {
public:
    standInUdp() : protocol("udp", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        packets.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> packets;
};

// Stands above the coap layer: keeps what comes up.
class standInAbove : public protocol {
public:
    standInAbove() : protocol("raw", true) {}
    int getIndex(std::string& key, msg&) override {
        key = "raw";
        return 1;
    }
    int sendUp(msg& packet) override {
        received.emplace_back(reinterpret_cast<const char*>(packet.getData(-1)), size_t(packet.getLength(-1)));
        return 2;
    }
    std::vector<std::string> received;
};

struct stack {
    stack() {
        below.addProtocol("coap", &layer);
        layer.addProtocol("raw", &above);
        layer.setEventCallback([this](const std::string& line, void*) {
            std::lock_guard g(lock);
            events.push_back(line);
        }, nullptr);
        layer.makeContext("192.0.2.10", 5683);
    }
    ~stack() {
        layer.removeProtocol("raw");
        below.removeProtocol("coap");
    }
    coapMessage lastSent() {
        coapMessage m;
        EXPECT_FALSE(below.packets.empty());
        if (!below.packets.empty()) {
            msg& p = *below.packets.back();
            EXPECT_EQ(m.parse(std::span<const uint8_t>(p.getData(-1), size_t(p.getLength(-1)))), coapMessage::parseResult::ok);
        }
        return m;
    }
    void receive(const coapMessage& m, const std::string& from = "192.0.2.1", const std::string& port = "5683") {
        const auto wire = m.serialize();
        msg packet;
        packet.setData(wire.data(), int(wire.size()));
        packet.setL3Source(from);
        packet.setL4Source(port);
        EXPECT_EQ(layer.sendUp(packet), 2);
    }
    bool sawEvent(const std::string& text) {
        std::lock_guard g(lock);
        for (const auto& e : events)
            if (e.find(text) != std::string::npos) return true;
        return false;
    }

    standInUdp below;
    coap layer;
    standInAbove above;
    std::mutex lock;
    std::vector<std::string> events;
};

coapMessage responseTo(const coapMessage& request, uint8_t code, const std::string& payload, bool contentFormat) {
    coapMessage r;
    r.messageType = coapMessage::acknowledgement;
    r.messageId = request.messageId;
    r.messageCode = code;
    r.token = request.token;
    if (contentFormat) r.addUintOption(coapMessage::contentFormat, 0);
    r.payload.assign(payload.begin(), payload.end());
    return r;
}

TEST(coapLayer, queriesSendRequestsAndResponsesBecomeEvents) {
    stack s;
    struct row {
        const char* what;
        uint8_t code;
        const char* payload;
        bool contentFormat;
        const char* event;   // after the token; empty: none
        const char* upward;  // what reaches the layer above
    } rows[] = {
        {"value", coapMessage::code(2, 5), "21C", true, " 2.05 \"21C\"", "21C"},
        {"value without Content-Format", coapMessage::code(2, 5), "22C", false, " 2.05 \"22C\"", "22C"},
        {"no payload", coapMessage::code(2, 4), "", false, " 2.04 \"No Content\"", ""},
        {"not found", coapMessage::code(4, 4), "gone", true, " 4.04 \"Not Found\"", ""},
        {"service unavailable", coapMessage::code(5, 3), "", false, " 5.03 \"Not Found\"", ""},
        {"control characters", coapMessage::code(2, 5), "a\nevent x\r", true, " 2.05 \"a.event x.\"", "a\nevent x\r"},
    };
    for (const row& r : rows) {
        std::string result;
        ASSERT_TRUE(s.layer.query({"getconfirmable", "coap://192.0.2.1/Sensors/Temp"}, result)) << r.what;
        const coapMessage request = s.lastSent();
        msg& sent = *s.below.packets.back();
        EXPECT_EQ(sent.getL3Destination(), "192.0.2.1");
        EXPECT_EQ(sent.getL4Destination(), "5683");
        EXPECT_EQ(request.messageType, coapMessage::confirmable);
        EXPECT_EQ(request.messageCode, coapMessage::get);
        EXPECT_EQ(request.uriPathText(), "sensors/temp");
        ASSERT_EQ(request.token.size(), 4u);
        char token[9];
        std::snprintf(token, sizeof token, "%02X%02X%02X%02X", request.token[0], request.token[1], request.token[2], request.token[3]);
        EXPECT_EQ(result, std::string("getconfirmable ") + token + " (\"coap://192.0.2.1/Sensors/Temp\")");
        EXPECT_TRUE(s.sawEvent("request  sensors/temp"));
        const size_t before = s.above.received.size();
        s.receive(responseTo(request, r.code, r.payload, r.contentFormat));
        if (*r.event) {
            EXPECT_TRUE(s.sawEvent(std::string("response ") + token + r.event)) << r.what;
        } else {
            EXPECT_FALSE(s.sawEvent(std::string("response ") + token)) << r.what;
        }
        if (*r.upward) {
            ASSERT_EQ(s.above.received.size(), before + 1) << r.what;
            EXPECT_EQ(s.above.received.back(), r.upward);
        } else {
            EXPECT_EQ(s.above.received.size(), before) << r.what;
        }
    }
}

TEST(coapLayer, refusedQueriesSendNothing) {
    standInUdp below;
    coap layer;
    below.addProtocol("coap", &layer);
    std::string result;
    EXPECT_FALSE(layer.query({"GetConfirmable", "coap://192.0.2.1/time"}, result)) << "no context yet";
    EXPECT_EQ(result, "failed");
    layer.makeContext("192.0.2.10", 5683);
    EXPECT_FALSE(layer.query({"GetConfirmable", "coap://server.example/time"}, result));
    EXPECT_EQ(result, "failed");
    EXPECT_FALSE(layer.query({"GetConfirmableCancel", "coap://192.0.2.1/time", "00000000"}, result));
    EXPECT_EQ(result, "failed");
    EXPECT_EQ(below.packets.size(), 1u) << "a zero token is reported as failed, though sent";
    below.packets.clear();
    // The base decides for a wrong word count.
    EXPECT_FALSE(layer.query({"GetConfirmable", "coap://192.0.2.1/time", "x"}, result) && result != "failed" &&
                 !below.packets.empty());
    EXPECT_TRUE(below.packets.empty());
    below.removeProtocol("coap");
}

TEST(coapLayer, cancelAndPostCarryWhatTheyShould) {
    stack s;
    std::string result;
    ASSERT_TRUE(s.layer.query({"GetNonConfirmableCancel", "coap://192.0.2.1", "89ABCDEF"}, result));
    coapMessage cancel = s.lastSent();
    EXPECT_EQ(cancel.messageType, coapMessage::nonConfirmable);
    EXPECT_EQ(cancel.token, (std::vector<uint8_t>{0x89, 0xAB, 0xCD, 0xEF}));
    uint32_t observe = 0;
    EXPECT_TRUE(cancel.uintOption(coapMessage::observe, observe) && observe == 1);
    ASSERT_NE(cancel.findOption(coapMessage::uriPath), nullptr);
    EXPECT_TRUE(cancel.findOption(coapMessage::uriPath)->empty()) << "no path: one empty Uri-Path";
    EXPECT_TRUE(s.sawEvent("request 89ABCDEF "));

    ASSERT_TRUE(s.layer.query({"PostConfirmable", "coap://[2001:db8::1]:5700/a", "v=1"}, result));
    coapMessage post = s.lastSent();
    EXPECT_EQ(s.below.packets.back()->getL3Destination(), "2001:db8::1");
    EXPECT_EQ(s.below.packets.back()->getL4Destination(), "5700");
    uint32_t format = 9;
    EXPECT_TRUE(post.uintOption(coapMessage::contentFormat, format) && format == 0);
    EXPECT_EQ(std::string(post.payload.begin(), post.payload.end()), "v=1");
}

TEST(coapLayer, resourcesServeWritesAndForwards) {
    stack s;
    s.layer.set("Forward_List", "fwd,Other");
    void* handle = s.layer.addResource("Switch", "on", true);
    ASSERT_NE(handle, nullptr);
    std::vector<std::string> written;
    s.layer.setWriteHandler([&](void* h, const std::string& value) {
        EXPECT_EQ(h, handle);
        written.push_back(value);
        s.layer.updateResource(h, value, true);   // from inside the handler, as the actuator does
    });
    auto post = [&](const std::string& path, uint16_t id) {
        coapMessage m;
        m.messageType = coapMessage::confirmable;
        m.messageCode = coapMessage::post;
        m.messageId = id;
        m.addTextOption(coapMessage::uriPath, path);
        m.addUintOption(coapMessage::contentFormat, 0);
        m.payload = {'o', 'f', 'f'};
        s.receive(m, "192.0.2.1", "40000");
        return s.lastSent();
    };
    EXPECT_EQ(post("switch", 1).messageCode, coapMessage::code(2, 4));
    EXPECT_EQ(written, std::vector<std::string>{"off"});
    EXPECT_EQ(s.below.packets.back()->getL3Destination(), "192.0.2.1");
    EXPECT_EQ(s.below.packets.back()->getL4Destination(), "40000");
    EXPECT_EQ(post("other", 2).messageCode, coapMessage::code(2, 4));
    ASSERT_EQ(s.above.received.size(), 1u);
    EXPECT_EQ(s.above.received[0], "off");
    EXPECT_TRUE(s.sawEvent("up "));
    EXPECT_TRUE(s.sawEvent("down "));
    s.layer.reset();
    post("switch", 3);
    EXPECT_EQ(written.size(), 1u) << "reset empties the write handler";
}

TEST(coapLayer, listingAndSharedTransmissionValues) {
    standInUdp below;
    coap first("a,b"), second;
    below.addProtocol("coap", &first);
    EXPECT_NE(first.get().find(" Resources 0"), std::string::npos);
    EXPECT_TRUE(first.set("Ack_Timeout", "4"));
    EXPECT_EQ(coap::sharedTransmission().ackTimeout, 4.0);
    EXPECT_TRUE(second.set("Max_Transmit", "2"));
    second.reset();   // writes its own values back
    EXPECT_EQ(coap::sharedTransmission().ackTimeout, 2.0);
    EXPECT_EQ(coap::sharedTransmission().maxTransmit, 2.0);
    first.reset();
    EXPECT_EQ(coap::sharedTransmission().ackTimeout, 4.0);
    const std::string listing = first.get();
    EXPECT_NE(listing.find("set " + first.getId() + " Ack_Timeout 4.000000\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("read " + first.getId() + " Forward_List a,b\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.substr(listing.rfind('\n') + 1), "set " + first.getId() + " Max_Transmit 4.000000");
    first.makeContext("192.0.2.10", 5683);
    EXPECT_NE(first.get().find(" Resources 1"), std::string::npos) << "the forward resources";
    first.set("Ack_Timeout", "2");
    first.reset();
    below.removeProtocol("coap");
}

} // namespace
} // namespace vq::test
