// The DHCP layer on a stand-in udp layer: the server's pool, leases, refusals and replies, the
// option reader at the edges of a message, the parameter listing, and the client side from
// discovery to the configured ip layer.
#include <gtest/gtest.h>

#include "core/util/addressText.h"
#include "engineFrames.h"
#include "net/dhcpLayer.h"
#include "net/ethernet.h"
#include "net/ip.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vq {
namespace {

using test::bytes;

// Keeps what the dhcp layer sends down.
class keepingUdp : public protocol {
public:
    keepingUdp() : protocol("udp") {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::lock_guard g(m);
        sent.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> take()
    {
        std::lock_guard g(m);
        return std::move(sent);
    }
    std::mutex m;
    std::vector<std::unique_ptr<msg>> sent;
};

bytes macOf(uint8_t last)
{
    return {0x02, 0, 0, 0, 0x05, last};
}

struct option {
    uint8_t code;
    bytes value;
};

// A BOOTP message of op with xid, chaddr and the options, ended by 255 unless told otherwise.
bytes message(uint8_t op, uint32_t xid, const bytes& mac, const std::vector<option>& options, bool end = true)
{
    bytes m(240, 0);
    m[0] = op;
    m[1] = 1;
    m[2] = 6;
    test::put32(&m[4], xid);
    std::memcpy(&m[28], mac.data(), 6);
    test::put32(&m[236], 0x63825363);
    for (const auto& o : options) {
        m.push_back(o.code);
        m.push_back(uint8_t(o.value.size()));
        m.insert(m.end(), o.value.begin(), o.value.end());
    }
    if (end) m.push_back(255);
    return m;
}

option type(uint8_t t) { return {53, {t}}; }
option requested(uint8_t last) { return {50, {192, 0, 2, last}}; }
option asking() { return {55, {1, 3, 15, 6}}; }

// The options of a reply, by code, in order.
std::vector<std::pair<uint8_t, bytes>> optionsOf(const msg& reply)
{
    std::vector<std::pair<uint8_t, bytes>> out;
    const uint8_t* p = reply.getData(-1);
    const int n = reply.getLength(-1);
    for (int i = 240; i < n;) {
        if (p[i] == 0) {
            ++i;
            continue;
        }
        if (p[i] == 255 || i + 1 >= n) break;
        out.emplace_back(p[i], bytes(p + i + 2, p + i + 2 + p[i + 1]));
        i += 2 + p[i + 1];
    }
    return out;
}

std::vector<uint8_t> codesOf(const msg& reply)
{
    std::vector<uint8_t> codes;
    for (auto& [code, value] : optionsOf(reply)) codes.push_back(code);
    return codes;
}

std::string yiaddr(const msg& reply)
{
    std::string text;
    ipv4ToText(reply.getData(-1) + 16, text);
    return text;
}

struct dhcpServer : ::testing::Test {
    protocol wire{"phy"};
    ethernet eth{1};
    ip layer{false};
    keepingUdp port;
    dhcpLayer server;

    void SetUp() override
    {
        wire.addProtocol("02:00:00:00:00:10", &eth);
        eth.addProtocol("192.0.2.10", &layer);
        layer.addProtocol("udp/67", &port);
        port.addProtocol("dhcp", &server);
        server.setServerSupport(true);
        server.set("Address", "192.0.2.100");
        server.set("Range", "3");
        server.set("Netmask", "255.255.255.0");
        server.set("DNS", "192.0.2.53");
        server.set("Domain_Name", "example.test");
    }

    // Feeds a client message as the udp layer passes it up; the replies.
    std::vector<std::unique_ptr<msg>> ask(const bytes& m)
    {
        msg packet;
        packet.setData(m.data(), int(m.size()));
        packet.setL3Source("0.0.0.0");
        packet.setL4Source("68");
        packet.setL3Destination("192.0.2.10");
        packet.setL4Destination("67");
        server.sendUp(packet);
        return port.take();
    }
    // The address a client's discovery is offered ("" when it gets no offer).
    std::string offerFor(uint8_t client, std::vector<option> more = {})
    {
        std::vector<option> options = {type(1), asking()};
        options.insert(options.end(), more.begin(), more.end());
        auto replies = ask(message(1, 0x1000 + client, macOf(client), options));
        return replies.empty() ? std::string() : yiaddr(*replies[0]);
    }
};

TEST_F(dhcpServer, theOfferCarriesThePoolAddressAndTheAskedOptions)
{
    auto replies = ask(message(1, 0xabcdef01, macOf(1), {type(1), asking()}));
    ASSERT_EQ(replies.size(), 1u);
    const msg& offer = *replies[0];
    const uint8_t* p = offer.getData(-1);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(test::be32(p + 4), 0xabcdef01u);
    EXPECT_EQ(test::be16(p + 10), 0x8000);
    EXPECT_EQ(yiaddr(offer), "192.0.2.100");
    EXPECT_EQ(std::memcmp(p + 20, "\xc0\x00\x02\x0a", 4), 0);   // siaddr: the server's own address
    EXPECT_EQ(bytes(p + 28, p + 34), macOf(1));
    EXPECT_EQ(offer.getL3Destination(), "255.255.255.255");
    EXPECT_EQ(offer.getL4Source(), "67");
    EXPECT_EQ(offer.getL4Destination(), "68");
    EXPECT_EQ(codesOf(offer), (std::vector<uint8_t>{53, 1, 58, 59, 51, 3, 6, 15, 54}));
    auto options = optionsOf(offer);
    EXPECT_EQ(options[0].second, bytes{2});
    EXPECT_EQ(options[2].second, (bytes{0, 0x0d, 0x2f, 0}));   // 864000
    EXPECT_EQ(options[5].second, (bytes{192, 0, 2, 10}));
    EXPECT_EQ(std::string(options[7].second.begin(), options[7].second.end()), "example.test");
    EXPECT_EQ(p[offer.getLength(-1) - 1], 255);

    // Unasked, only the times and the server identifier.
    EXPECT_EQ(codesOf(*ask(message(1, 2, macOf(2), {type(1)}))[0]), (std::vector<uint8_t>{53, 58, 59, 51, 54}));
}

TEST_F(dhcpServer, newClientsGetThePoolInTurnAndKnownClientsKeepTheirAddress)
{
    EXPECT_EQ(offerFor(1), "192.0.2.100");
    EXPECT_EQ(offerFor(2), "192.0.2.101");
    EXPECT_EQ(offerFor(3), "192.0.2.102");
    EXPECT_EQ(offerFor(1), "192.0.2.100");   // asking again without a request
    EXPECT_EQ(offerFor(2, {requested(102)}), "192.0.2.101");
    // Every address is leased to another client: no offer.
    EXPECT_EQ(offerFor(4), "");

    auto ack = ask(message(1, 9, macOf(1), {type(3), requested(100), asking()}));
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(optionsOf(*ack[0])[0].second, bytes{5});
    EXPECT_EQ(yiaddr(*ack[0]), "192.0.2.100");
    EXPECT_EQ(ack[0]->getL3Destination(), "192.0.2.100");
    auto leases = server.getLeaseTable();
    EXPECT_EQ(leases.size(), 3u);
    EXPECT_EQ(leases["02:00:00:00:05:01"], "192.0.2.100");
}

TEST_F(dhcpServer, aRequestForAnotherClientsAddressIsRefused)
{
    EXPECT_EQ(offerFor(1), "192.0.2.100");
    EXPECT_EQ(offerFor(2), "192.0.2.101");
    for (uint8_t client : {2, 5}) {
        auto replies = ask(message(1, 7, macOf(client), {type(3), requested(100)}));
        ASSERT_EQ(replies.size(), 1u) << int(client);
        const msg& nak = *replies[0];
        EXPECT_EQ(codesOf(nak), (std::vector<uint8_t>{53, 54})) << int(client);
        EXPECT_EQ(optionsOf(nak)[0].second, bytes{6});
        EXPECT_EQ(yiaddr(nak), "0.0.0.0");
        EXPECT_EQ(nak.getL3Destination(), "255.255.255.255");
    }
    // A discovery asking for it gets another address.
    EXPECT_EQ(offerFor(6, {requested(100)}), "192.0.2.102");
    // A request for a free pool address from a new client is acknowledged and leased to it.
    server.set("Range", "4");
    auto ack = ask(message(1, 8, macOf(7), {type(3), requested(103)}));
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(yiaddr(*ack[0]), "192.0.2.103");
    EXPECT_EQ(server.getLeaseTable()["02:00:00:00:05:07"], "192.0.2.103");
}

// A bare message of op 1 with ciaddr set.
bytes withClientAddress(bytes m, uint8_t last)
{
    const uint8_t address[4] = {192, 0, 2, last};
    std::memcpy(&m[12], address, 4);
    return m;
}

TEST_F(dhcpServer, aRequestTheServerCannotGrantIsRefusedAndLeasesNothing)
{
    EXPECT_EQ(offerFor(1), "192.0.2.100");
    const option otherServer{54, {192, 0, 2, 11}}, thisServer{54, {192, 0, 2, 10}};
    struct step {
        const char* what;
        bytes request;
    };
    for (const step& c : {
             step{"outside the pool, in the subnet", message(1, 9, macOf(2), {type(3), requested(200)})},
             step{"outside the subnet", message(1, 9, macOf(2), {type(3), {50, {10, 0, 0, 7}}})},
             step{"renewing an address outside the pool", withClientAddress(message(1, 9, macOf(2), {type(3)}), 50)},
             step{"selecting this server for an address outside the pool",
                  message(1, 9, macOf(2), {type(3), requested(99), thisServer})},
             step{"a known client outside the pool", message(1, 9, macOf(1), {type(3), requested(200)})},
             step{"a known client asking for another pool address", message(1, 9, macOf(1), {type(3), requested(102)})},
         }) {
        SCOPED_TRACE(c.what);
        auto replies = ask(c.request);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(optionsOf(*replies[0])[0].second, bytes{6});
        EXPECT_EQ(yiaddr(*replies[0]), "0.0.0.0");
        EXPECT_EQ(replies[0]->getL3Destination(), "255.255.255.255");
    }
    EXPECT_EQ(server.getLeaseTable(), (std::map<std::string, std::string>{{"02:00:00:00:05:01", "192.0.2.100"}}));
    // A request that chose another server is that server's: no answer.
    EXPECT_TRUE(ask(message(1, 9, macOf(3), {type(3), requested(101), otherServer})).empty());
    // A known client renewing its own address is acknowledged.
    auto renewed = ask(withClientAddress(message(1, 10, macOf(1), {type(3)}), 100));
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(optionsOf(*renewed[0])[0].second, bytes{5});
    EXPECT_EQ(yiaddr(*renewed[0]), "192.0.2.100");
}

TEST_F(dhcpServer, releaseDeclineAndInformTakeNoPoolAddress)
{
    // Inform: the configuration, to the client's own address, without address or lease times.
    auto informed = ask(withClientAddress(message(1, 1, macOf(9), {type(8), asking()}), 77));
    ASSERT_EQ(informed.size(), 1u);
    EXPECT_EQ(optionsOf(*informed[0])[0].second, bytes{5});
    EXPECT_EQ(yiaddr(*informed[0]), "0.0.0.0");
    EXPECT_EQ(codesOf(*informed[0]), (std::vector<uint8_t>{53, 1, 3, 6, 15, 54}));
    EXPECT_EQ(informed[0]->getL3Destination(), "192.0.2.77");
    // Release and decline are never answered; neither leases what it names.
    EXPECT_TRUE(ask(withClientAddress(message(1, 2, macOf(8), {type(7)}), 100)).empty());
    EXPECT_TRUE(ask(message(1, 3, macOf(7), {type(4), requested(100)})).empty());
    EXPECT_TRUE(server.getLeaseTable().empty());

    // A released lease goes back to the pool; a declined address leaves it.
    EXPECT_EQ(offerFor(1), "192.0.2.101");
    EXPECT_EQ(offerFor(2), "192.0.2.102");
    EXPECT_TRUE(ask(withClientAddress(message(1, 4, macOf(2), {type(7)}), 102)).empty());
    EXPECT_EQ(server.getLeaseTable().count("02:00:00:00:05:02"), 0u);
    EXPECT_TRUE(ask(message(1, 5, macOf(1), {type(4), requested(101)})).empty());
    EXPECT_EQ(offerFor(3), "192.0.2.102");
    EXPECT_EQ(offerFor(4), "");   // 100 is declined, 101 too, 102 is leased
    auto refused = ask(message(1, 6, macOf(5), {type(3), requested(100)}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(optionsOf(*refused[0])[0].second, bytes{6});
}

TEST_F(dhcpServer, newAddressOnRenewalGivesAKnownClientTheNextPoolAddress)
{
    server.set("New_Address_On_Renewal", "1");
    EXPECT_EQ(offerFor(1), "192.0.2.100");
    EXPECT_EQ(offerFor(1), "192.0.2.101");
    EXPECT_EQ(server.getLeaseTable()["02:00:00:00:05:01"], "192.0.2.101");
}

TEST_F(dhcpServer, theOptionReaderStaysInsideTheMessage)
{
    // Padding is one byte, 255 ends the options: what follows it is never read.
    bytes padded = message(1, 1, macOf(1), {}, false);
    padded.insert(padded.end(), {0, 53, 1, 1, 0, 0, 255, 50, 4, 192, 0, 2, 102});
    auto replies = ask(padded);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(optionsOf(*replies[0])[0].second, bytes{2});
    EXPECT_EQ(yiaddr(*replies[0]), "192.0.2.100");

    // An option that runs past the message ends the scan.
    bytes truncated = message(1, 2, macOf(2), {type(1)}, false);
    truncated.insert(truncated.end(), {50, 40, 192, 0, 2});
    replies = ask(truncated);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(yiaddr(*replies[0]), "192.0.2.101");

    // Too short, or without the cookie: no answer.
    bytes shortMessage = message(1, 3, macOf(3), {type(1)});
    shortMessage.resize(239);
    EXPECT_TRUE(ask(shortMessage).empty());
    bytes noCookie = message(1, 3, macOf(3), {type(1)});
    noCookie[236] = 0;
    EXPECT_TRUE(ask(noCookie).empty());
    server.setServerSupport(false);
    EXPECT_TRUE(ask(message(1, 4, macOf(4), {type(1)})).empty());
}

TEST_F(dhcpServer, theListingShowsTheParametersInOrder)
{
    const std::string id = server.getId();
    const std::string listing = server.get();
    const std::string expected = "set " + id + " Renewal 864000\nset " + id + " Lease 864000\nset " + id +
                                 " Rebind 864000\nset " + id + " New_Address_On_Renewal 0\nset " + id +
                                 " Server_Support 1\nset " + id + " Address 192.0.2.100\nset " + id +
                                 " Netmask 255.255.255.0\nset " + id + " DNS 192.0.2.53\nset " + id +
                                 " Domain_Name example.test\nset " + id + " Range 3";
    EXPECT_EQ(listing.substr(listing.size() - expected.size()), expected);
    server.set("Lease", "3600");
    EXPECT_NE(server.get().find("set " + id + " Lease 3600"), std::string::npos);
    EXPECT_EQ(server.getDefinition(), "new " + port.getId() + " dhcp");
    server.setServerSupport(false);
    EXPECT_EQ(server.getDefinition(), "");
    EXPECT_EQ(server.get().find("Renewal"), std::string::npos);
}

// The client side against the server, with the two layers' packets handed across by the test.
TEST_F(dhcpServer, theClientLeasesAnAddressAndConfiguresItsIpLayer)
{
    protocol clientWire{"phy"};
    ethernet clientEth{1};
    ip clientIp{false};
    keepingUdp clientPort;
    dhcpLayer client;
    clientWire.addProtocol("02:00:00:00:05:20", &clientEth);
    clientEth.addProtocol("0.0.0.0", &clientIp);
    clientIp.setTag("c1");
    clientIp.addProtocol("udp/68", &clientPort);
    clientPort.addProtocol("dhcp", &client);

    auto relay = [&](keepingUdp& from, dhcpLayer& to, const char* l3Source) {
        auto sent = from.take();
        for (auto& p : sent) {
            p->setL3Source(l3Source);
            to.sendUp(*p);
        }
        return sent.size();
    };

    ASSERT_TRUE(client.discover());
    auto discovery = clientPort.take();
    ASSERT_EQ(discovery.size(), 1u);
    EXPECT_EQ(discovery[0]->getL3Destination(), "255.255.255.255");
    EXPECT_EQ(discovery[0]->getL4Destination(), "67");
    EXPECT_EQ(codesOf(*discovery[0]), (std::vector<uint8_t>{53, 55, 61, 12}));
    EXPECT_EQ(bytes(discovery[0]->getData(-1) + 28, discovery[0]->getData(-1) + 34), (bytes{2, 0, 0, 0, 5, 0x20}));
    auto hostName = optionsOf(*discovery[0])[3].second;
    EXPECT_EQ(std::string(hostName.begin(), hostName.end()), client.getHostName());
    discovery[0]->setL3Source("0.0.0.0");
    server.sendUp(*discovery[0]);
    ASSERT_EQ(relay(port, client, "192.0.2.10"), 1u);   // the offer, answered by a request

    auto request = clientPort.take();
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(codesOf(*request[0]), (std::vector<uint8_t>{53, 50, 54, 61, 55, 12}));
    EXPECT_EQ(optionsOf(*request[0])[1].second, (bytes{192, 0, 2, 100}));
    request[0]->setL3Source("0.0.0.0");
    server.sendUp(*request[0]);
    ASSERT_EQ(relay(port, client, "192.0.2.10"), 1u);   // the acknowledgement

    EXPECT_TRUE(client.isBound());
    EXPECT_EQ(clientIp.getName(), "192.0.2.100");
    EXPECT_EQ(clientEth.findUpperByName("192.0.2.100"), &clientIp);
    EXPECT_EQ(clientIp.getMask(), "255.255.255.0");
    EXPECT_EQ(clientIp.getDefaultGateway(), "192.0.2.10");
    EXPECT_EQ(clientIp.getDomainName(), "example.test");
    std::string dnsServer;
    EXPECT_TRUE(clientIp.nextDnsServer(dnsServer));
    EXPECT_EQ(dnsServer, "192.0.2.53");
    protocol* resolverPort = clientIp.findUpperByName("udp/53");
    ASSERT_NE(resolverPort, nullptr);
    EXPECT_EQ(resolverPort->getTag(), "c1-dnsudp");
    EXPECT_NE(resolverPort->findUpperByName("dns"), nullptr);
    EXPECT_FALSE(client.discover());
    EXPECT_EQ(client.pendingCount(), 0u);

    // The layers the client made belong to the graph's owner.
    protocol* resolver = resolverPort->findUpperByName("dns");
    resolverPort->removeProtocol("dns");
    clientIp.removeProtocol("udp/53");
    resolverPort->close();
    delete resolver;
    delete resolverPort;
}

} // namespace
} // namespace vq
