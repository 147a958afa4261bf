// The tcp layer's common parts: the data buffer, names and keys, demultiplexing, parameters,
// the command forms that fall through to the base, and the statistics names.
#include <gtest/gtest.h>

#include "net/dataBuffer.h"
#include "net/netTestLayers.h"
#include "net/tcp.h"

namespace vq {
namespace {

TEST(dataBuffer, appendRefusesWhatWouldPassTheLimitAndPopTakesFromTheFront)
{
    dataBuffer b;
    std::vector<uint8_t> big(dataBuffer::maxLength - 2, 1);
    EXPECT_TRUE(b.append(big.data(), uint32_t(big.size())));
    const uint8_t three[] = {7, 8, 9};
    EXPECT_FALSE(b.append(three, 3));
    EXPECT_EQ(b.getLength(), dataBuffer::maxLength - 2);
    EXPECT_TRUE(b.append(three, 2));
    EXPECT_EQ(b.getLength(), dataBuffer::maxLength);

    uint8_t out[4] = {};
    EXPECT_EQ(b.pop(out, 4), 4u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(b.getLength(), dataBuffer::maxLength - 4);
    EXPECT_EQ(b.pop(nullptr, dataBuffer::maxLength - 6), dataBuffer::maxLength - 6);
    EXPECT_EQ(b.getData()[0], 7);
    EXPECT_EQ(b.pop(out, 0), 2u);   // 0 takes everything
    EXPECT_EQ(out[1], 8);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.pop(out, 5), 0u);
}

TEST(tcpLayer, portComesFromTheInstanceName)
{
    struct row {
        const char* name;
        int port;
    };
    for (row r : {row{"tcp/8080", 8080}, row{"tcp", 0}, row{"tcp/0", 0}, row{"tcp/5000/x", 5000}}) {
        tcp layer;
        layer.setInstanceName(r.name);
        EXPECT_EQ(layer.portFromName(), r.port) << r.name;
    }
}

TEST(tcpLayer, keysSwitchBetweenSlashAndPlusForms)
{
    EXPECT_EQ(tcp::plusForm("10.0.0.1/5000-10.0.0.2/80"), "10.0.0.1+5000-10.0.0.2+80");
    EXPECT_EQ(tcp::slashForm("10.0.0.1+5000-10.0.0.2+80"), "10.0.0.1/5000-10.0.0.2/80");
}

TEST(tcpLayer, indexIsTheDestinationPortOfTcpPackets)
{
    tcp layer;
    test::bytes segment = {0x13, 0x88, 0x1f, 0x90, 0, 0, 0, 0};
    auto p = test::packetOfBytes(segment);
    std::string key;
    p->setProtocol("udp");
    EXPECT_EQ(layer.getIndex(key, *p), 0);
    p->setProtocol("tcp");
    EXPECT_EQ(layer.getIndex(key, *p), 1);
    EXPECT_EQ(key, "tcp/8080");
    auto shortOne = test::packetOfBytes({0x13, 0x88, 0x1f});
    shortOne->setProtocol("tcp");
    EXPECT_EQ(layer.getIndex(key, *shortOne), 0);
}

// A destination port is a 16-bit number: anything else is refused and the port kept.
TEST(tcpLayer, aDestinationPortOutOfRangeIsRefused)
{
    tcp layer;
    const std::string id = layer.getId();
    ASSERT_TRUE(layer.set("Dest_Port", "443"));
    for (const char* value : {"70000", "-1", "99999", "65536", "5060x", "", "abc"}) {
        EXPECT_FALSE(layer.set("Dest_Port", value)) << value;
        EXPECT_NE(layer.get().find("set " + id + " Dest_Port 443\n"), std::string::npos) << value;
    }
    for (const char* value : {"0", "65535", "5060"}) {
        EXPECT_TRUE(layer.set("Dest_Port", value)) << value;
        EXPECT_NE(layer.get().find("set " + id + " Dest_Port " + std::string(value) + "\n"), std::string::npos) << value;
    }
}

TEST(tcpLayer, parametersAreListedAndSet)
{
    test::netWire phy;
    tcp layer;
    phy.addProtocol("tcp/5000", &layer);
    EXPECT_TRUE(layer.set("Dest_Port", "443"));
    EXPECT_TRUE(layer.set("No_L2_Addresses", "1"));
    std::string list = layer.get();
    const std::string id = layer.getId();
    EXPECT_NE(list.find("read " + id + " OS_Transport 0\n"), std::string::npos);
    EXPECT_NE(list.find("read " + id + " Port 5000\n"), std::string::npos);
    EXPECT_NE(list.find("set " + id + " Dest_Port 443\n"), std::string::npos);
    EXPECT_EQ(list.substr(list.size() - std::string("No_L2_Addresses 1").size()), "No_L2_Addresses 1");
    EXPECT_EQ(list.back(), '1');
    phy.removeProtocol("tcp/5000");
}

TEST(tcpLayer, commandsWithTheWrongWordCountFallThroughToTheBase)
{
    tcp layer;
    std::string reply;
    bool base = layer.protocol::query({"Connect", "10.0.0.2"}, reply);
    std::string baseReply = reply;
    reply.clear();
    EXPECT_EQ(layer.query({"Connect", "10.0.0.2"}, reply), base);
    EXPECT_EQ(reply, baseReply);
}

// A port beyond 16 bits (or no number at all) is refused, never cut to 16 bits.
TEST(tcpLayer, connectRefusesPortsThatAreNoPortNumbers)
{
    tcp layer;
    for (const char* port : {"99999", "65536", "-1", "80x", ""}) {
        std::string reply;
        EXPECT_FALSE(layer.query({"Connect", "10.0.0.2", port}, reply)) << port;
        EXPECT_EQ(reply, "") << port;
        EXPECT_EQ(layer.getStats(reply, "Connections") && reply == "0", true);
    }
}

TEST(tcpLayer, statisticsWithoutConnections)
{
    tcp layer;
    std::string names;
    ASSERT_TRUE(layer.getStats(names, ""));
    EXPECT_NE(names.find("\nState\nConnections"), std::string::npos);
    std::string value;
    EXPECT_TRUE(layer.getStats(value, "Connections"));
    EXPECT_EQ(value, "0");
    std::string state, base;
    EXPECT_EQ(layer.getStats(state, "State"), layer.protocol::getStats(base, "State"));
    value.clear();
    base.clear();
    EXPECT_EQ(layer.getStats(value, "Connection_List"), layer.protocol::getStats(base, "Connection_List"));
}

TEST(tcpLayer, localPortRangeGivesItsPortsInTurn)
{
    tcp layer;
    layer.setLocalPortRange(1024, 10);
    EXPECT_EQ(layer.getFirstLocalPort(), 1024);
    EXPECT_EQ(layer.getNextLocalPort(), 1024);
    EXPECT_EQ(layer.getLastLocalPort(), 1034);
}

TEST(tcpLayer, terminateWithoutConnectionsIsFalse)
{
    tcp layer;
    EXPECT_FALSE(layer.terminate());
    EXPECT_TRUE(layer.listen(true));
}

} // namespace
} // namespace vq
