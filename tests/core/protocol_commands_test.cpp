// Base layer commands (query words) and the lookup of layers by tag and number.
#include "core/protocol.h"
#include "core/util/platform.h"
#include "testLayer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace vq;
using vq::test::multiLayer;
using vq::test::testLayer;

using strings = std::vector<std::string>;

namespace {

// Keeps every packet that reaches its sendDown, with its addresses.
class recorder : public testLayer {
public:
    std::vector<std::unique_ptr<msg>> sent;
    int resets = 0;
    int sendDown(std::unique_ptr<msg> packet) override {
        sent.push_back(std::move(packet));
        return 1;
    }
    void reset() override {
        ++resets;
        protocol::reset();
    }
    void holdEvent() { eventLock.setValue(1); }
    std::string bytes(size_t i) const {
        return std::string(reinterpret_cast<const char*>(sent[i]->getData(-1)), size_t(sent[i]->getLength(-1)));
    }
};

bool run(protocol& layer, const strings& words, std::string& result) {
    result.clear();
    return layer.query(words, result);
}

// A file in the private temporary folder, removed at the end.
struct tempFile {
    std::string path;
    explicit tempFile(const std::string& name, const std::string& content) {
        path = privateTempFolder() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
    }
    ~tempFile() { std::remove(path.c_str()); }
};

} // namespace

TEST(ProtocolCommands, SendHandsTheHexBytesAndAddressesDown) {
    struct row {
        std::string word, bytes, l3, l4;
    };
    const row rows[] = {
        {"Send,0102FF", std::string("\x01\x02\xff", 3), "", ""},
        {"Send,0102F", std::string("\x01\x02", 2), "", ""},
        {"Send,4869,10.0.0.2", "Hi", "10.0.0.2", ""},
        {"SendPacket,00AA,10.0.0.2,5060", std::string("\x00\xaa", 2), "10.0.0.2", "5060"},
    };
    recorder layer;
    layer.setLogLevel(7);
    std::string result;
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_TRUE(run(layer, {rows[i].word}, result)) << rows[i].word;
        EXPECT_EQ(result, "ok");
        ASSERT_EQ(layer.sent.size(), i + 1);
        EXPECT_EQ(layer.bytes(i), rows[i].bytes) << rows[i].word;
        EXPECT_EQ(layer.sent[i]->getL3Destination(), rows[i].l3);
        EXPECT_EQ(layer.sent[i]->getL4Destination(), rows[i].l4);
        EXPECT_EQ(layer.sent[i]->getL2Destination(), "");
    }
    EXPECT_EQ(layer.downs(), 4u);

    // The packet carries the access id of the command address.
    layer.setAccessId("alice");
    EXPECT_TRUE(run(layer, {"Send,41"}, result));
    EXPECT_EQ(layer.sent.back()->getAccessId(), "alice");

    EXPECT_FALSE(run(layer, {"Send"}, result));
    EXPECT_EQ(result, "");
    EXPECT_EQ(layer.sent.size(), 5u);
}

TEST(ProtocolCommands, InjectRawDataSendsThePayloadUpToItsFirstZeroByte) {
    tempFile file("inject-test.bin", std::string("file\0tail", 9));
    struct row {
        strings words;
        bool ok;
        std::string result, bytes, l2, l3, l4;
    };
    const std::string I = "Inject_Raw_Data";
    const row rows[] = {
        {{I, "empty", "empty", "5060", "hello"}, true, "5 bytes sent", "hello", "", "", "5060"},
        {{I, "00:11:22:33:44:55", "10.0.0.1", "empty", "hex", "48690048"}, true, "2 bytes sent", "Hi",
         "00:11:22:33:44:55", "10.0.0.1", ""},
        {{I, "empty", "empty", "empty", "file", file.path}, true, "4 bytes sent", "file", "", "", ""},
        {{I, "empty", "empty", "empty", "text", "other"}, true, "4 bytes sent", "text", "", "", ""},
        {{I, "empty", "empty", "hello"}, false, "", "", "", "", ""},
        {{I, "empty", "empty", "empty", "hex", "0041"}, false, "", "", "", "", ""},
        {{I, "a", "b", "c", "d", "e", "f"}, false, "", "", "", "", ""},
    };
    recorder layer;
    std::string result;
    size_t sent = 0;
    for (const row& r : rows) {
        EXPECT_EQ(run(layer, r.words, result), r.ok) << r.words[4 % r.words.size()];
        EXPECT_EQ(result, r.result);
        if (!r.ok) {
            EXPECT_EQ(layer.sent.size(), sent);
            continue;
        }
        ASSERT_EQ(layer.sent.size(), ++sent);
        EXPECT_EQ(layer.bytes(sent - 1), r.bytes);
        EXPECT_EQ(layer.sent.back()->getL2Destination(), r.l2);
        EXPECT_EQ(layer.sent.back()->getL3Destination(), r.l3);
        EXPECT_EQ(layer.sent.back()->getL4Destination(), r.l4);
    }
}

TEST(ProtocolCommands, InjectRawDataReadsAtMost65535BytesOfAFile) {
    tempFile big("inject-big.bin", std::string(70000, 'x'));
    recorder layer;
    std::string result;
    EXPECT_TRUE(run(layer, {"Inject_Raw_Data", "empty", "empty", "empty", "file", big.path}, result));
    EXPECT_EQ(result, "65535 bytes sent");
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(layer.sent[0]->getLength(-1), 65535);
}

TEST(ProtocolCommands, InjectRawDataReadsFilesOnlyInsideTheHomeAndTemporaryFolders) {
    tempFile inside("inject-inside.bin", "secret");
    const std::string link = privateTempFolder() + "/inject-link";
    std::remove(link.c_str());
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    const std::string escape = privateTempFolder() + "/../" + "inject-inside.bin";

    recorder layer;
    std::string result;
    for (const std::string& name : {std::string("/etc/passwd"), link, escape, std::string("../etc/passwd"),
                                    std::string("..\\..\\etc\\passwd"), std::string("")}) {
        EXPECT_FALSE(run(layer, {"Inject_Raw_Data", "empty", "empty", "empty", "file", name}, result)) << name;
        EXPECT_NE(result.find("refused"), std::string::npos) << name << ": " << result;
    }
    // A relative name lies under the home folder; a missing file sends nothing and says nothing.
    EXPECT_FALSE(run(layer, {"Inject_Raw_Data", "empty", "empty", "empty", "file", "no-such-file.bin"}, result));
    EXPECT_EQ(result, "");
    EXPECT_TRUE(layer.sent.empty());
    std::remove(link.c_str());
}

TEST(ProtocolCommands, EventFiltersAreListedWithTheirNumbers) {
    recorder layer;
    std::string result;
    EXPECT_FALSE(run(layer, {"List_Event_Filter"}, result));
    EXPECT_EQ(result, "");

    ASSERT_TRUE(layer.set("Set_Event_Filter", "a+run 'x'"));
    ASSERT_TRUE(layer.set("Set_Event_Filter", "b+say \"hi\""));
    ASSERT_TRUE(layer.set("Unset_Event_Filter", "a"));
    EXPECT_TRUE(run(layer, {"List_Event_Filter"}, result));
    EXPECT_EQ(result, "2) b \"say \\\"hi\\\"\"");

    ASSERT_TRUE(layer.set("Set_Event_Filter", "c+stop"));
    EXPECT_TRUE(run(layer, {"List_Event_Filter"}, result));
    EXPECT_EQ(result, "2) b \"say \\\"hi\\\"\"\n3) c \"stop\"");
}

TEST(ProtocolCommands, OneWordCommands) {
    recorder layer;
    std::string result;

    layer.holdEvent();
    EXPECT_EQ(layer.eventHandshake(), 1);
    EXPECT_TRUE(run(layer, {"Unblock"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(layer.eventHandshake(), 0);

    EXPECT_TRUE(run(layer, {"reset"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(layer.resets, 1);

    multiLayer traced;
    EXPECT_TRUE(run(traced, {"Stop_Trace"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(traced.closed, 1);

    for (const strings& words : {strings{"Reset"}, strings{"reset", "now"}, strings{"Unknown"}, strings{}}) {
        EXPECT_FALSE(run(layer, words, result));
        EXPECT_EQ(result, "");
    }
    EXPECT_EQ(layer.resets, 1);
}

TEST(ProtocolCommands, NewInstancesFillTheLimitAndKnowEachOther) {
    multiLayer layer(3);
    std::string result;
    EXPECT_TRUE(run(layer, {"New_Instances"}, result));
    EXPECT_EQ(result, "ok");
    ASSERT_EQ(layer.getInstances().size(), 2u);
    for (protocol* instance : layer.getInstances()) {
        ASSERT_EQ(instance->getInstances().size(), 3u);
        EXPECT_EQ(instance->getInstances()[0], &layer);
    }
    // Again: nothing more is made and no list grows.
    EXPECT_TRUE(run(layer, {"New_Instances"}, result));
    EXPECT_EQ(layer.getInstances().size(), 2u);
    EXPECT_EQ(layer.getInstances()[0]->getInstances().size(), 3u);

    // A layer type without extra instances makes none and says so without failing.
    testLayer single;
    result.clear();
    EXPECT_TRUE(run(single, {"New_Instances"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(single.getInstances().empty());
}

TEST(ProtocolCommands, AccessIdsRouteCommandsToTheInstanceButNotSend) {
    multiLayer layer(2);
    protocol* extra = layer.newInstance();
    ASSERT_NE(extra, nullptr);
    layer.linkInstances();
    auto* twin = static_cast<multiLayer*>(extra);
    layer.setPeerId("alice");
    twin->setPeerId("bob");
    std::string result;

    layer.setAccessId("bob");
    EXPECT_TRUE(run(layer, {"Stop_Trace"}, result));
    EXPECT_EQ(twin->closed, 1);
    EXPECT_EQ(layer.closed, 0);

    layer.setAccessId("bob");
    EXPECT_TRUE(run(layer, {"Send,41"}, result));
    EXPECT_EQ(layer.downPayloads, strings{"A"});
    EXPECT_EQ(layer.downAccessIds, strings{"bob"});
    EXPECT_TRUE(twin->downPayloads.empty());

    // Every instance is taken: the command fails and says nothing.
    layer.setAccessId("carol");
    EXPECT_FALSE(run(layer, {"Stop_Trace"}, result));
    EXPECT_EQ(result, "");
    EXPECT_EQ(layer.closed + twin->closed, 1);
}

TEST(ProtocolLookup, ByTagAndByNumber) {
    int counterBefore = protocol::getInstanceCounter();
    auto layer = std::make_unique<testLayer>();
    layer->setTag("lookupTag");
    const int number = layer->getInstanceId();
    EXPECT_GE(number, counterBefore);
    EXPECT_EQ(protocol::getInstanceCounter(), number + 1);

    EXPECT_EQ(protocol::findByTag("lookupTag"), layer.get());
    EXPECT_EQ(protocol::findByTag(std::to_string(number)), layer.get());
    EXPECT_EQ(protocol::findByInstance(number), layer.get());
    EXPECT_EQ(protocol::findByTag("lookuptag"), nullptr);
    EXPECT_EQ(protocol::findByTag(""), nullptr);

    layer.reset();
    EXPECT_EQ(protocol::findByInstance(number), nullptr);
    EXPECT_EQ(protocol::findByTag("lookupTag"), nullptr);
}

TEST(ProtocolLookup, ClearingTheRegistryNeverBringsANumberBack) {
    testLayer first;
    first.setTag("clearTag");
    protocol::clearRegistry();
    EXPECT_EQ(protocol::findByInstance(first.getInstanceId()), nullptr);
    EXPECT_EQ(protocol::findByTag("clearTag"), nullptr);
    testLayer second;
    EXPECT_GT(second.getInstanceId(), first.getInstanceId());
    EXPECT_EQ(protocol::findByInstance(second.getInstanceId()), &second);
}
