// The aws, azure and freepbx layers over a stand-in for the mqtt layer that keeps what reaches it.
#include "iot/cloudWrappers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vq::test {
namespace {

class standInMqtt : public protocol {
public:
    standInMqtt() : protocol("mqtt", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        texts.emplace_back(reinterpret_cast<const char*>(packet->getData(-1)), size_t(packet->getLength(-1)));
        tags.push_back(packet->getProtocol());
        return 1;
    }
    std::vector<std::string> texts, tags;
};

std::unique_ptr<msg> packetOf(const std::string& bytes) {
    auto p = std::make_unique<msg>();
    p->setData(bytes.data(), int(bytes.size()));
    return p;
}

TEST(cloudWrappers, payloadsBecomeTheHubsJsonUnlessTheyCarryAMessageMember) {
    struct row {
        std::string payload, expected;
    } rows[] = {
        {"21", "{\n\t\"message\": \"21\"\n}"},
        {"{\"message\": \"hi\"}", "{\"message\": \"hi\"}"},
        {"x\"messages y", "x\"messages y"},
        {"say \"hi\"", "{\n\t\"message\": \"say \"hi\"\"\n}"},   // inserted as it is
        {std::string("ab\0cd", 5), "{\n\t\"message\": \"ab\"\n}"},
        {std::string("\"message\0z", 10), std::string("\"message\0z", 10)},   // untouched: whole
    };
    for (const char* type : {"aws", "azure"}) {
        standInMqtt below;
        std::unique_ptr<protocol> wrapper;
        if (std::string(type) == "aws")
            wrapper = std::make_unique<aws>();
        else
            wrapper = std::make_unique<azure>();
        ASSERT_TRUE(below.addProtocol(type, wrapper.get()));
        for (auto& r : rows) EXPECT_EQ(wrapper->sendDown(packetOf(r.payload)), 1);
        ASSERT_EQ(below.texts.size(), std::size(rows));
        for (size_t i = 0; i < std::size(rows); ++i) {
            EXPECT_EQ(below.texts[i], rows[i].expected) << type << " row " << i;
            EXPECT_EQ(below.tags[i], type);
        }
        below.removeProtocol(type);
    }
}

TEST(cloudWrappers, freepbxTagsAndEveryWrapperPassesReceivedPacketsUp) {
    standInMqtt below;
    freepbx pbx;
    aws a;
    azure z;
    ASSERT_TRUE(below.addProtocol("freepbx", &pbx));
    EXPECT_EQ(pbx.sendDown(packetOf("INVITE")), 1);
    ASSERT_EQ(below.texts.size(), 1u);
    EXPECT_EQ(below.texts[0], "INVITE");
    EXPECT_EQ(below.tags[0], "freepbx");
    for (protocol* layer : std::initializer_list<protocol*>{&pbx, &a, &z}) {
        auto p = packetOf("raw \x01 bytes");
        std::string key;
        EXPECT_EQ(layer->getIndex(key, *p), 1);
        EXPECT_EQ(key, layer->baseObject::getName());
        EXPECT_EQ(layer->sendUp(*p), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->getData(-1)), size_t(p->getLength(-1))), "raw \x01 bytes");
    }
    below.removeProtocol("freepbx");
}

} // namespace
} // namespace vq::test
