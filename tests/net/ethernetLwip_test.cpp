// The ethernet layer as the link of an lwIP interface: interface set-up from the layer's
// range, and the hand-over record that lets lwIP address and emit a frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/ethernet.h"
#include "net/ipHandOverRecord.h"
#include "net/netTestLayers.h"

#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace vq {
namespace {

using test::bytes;
using test::netWire;
using test::tagTaker;

// lwIP's thread is started once per process, by whichever test needs it first.
void startLwipOnce()
{
    if (sys_mutex_valid(&lock_tcpip_core)) return;
    std::promise<void> started;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
    started.get_future().wait();
}

// Returns once lwIP's thread has run everything queued to it before the call.
void drainLwip()
{
    std::promise<void> done;
    ASSERT_EQ(tcpip_callback([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &done), ERR_OK);
    done.get_future().wait();
}

// A carrier of a broadcast IPv4 record for the interface, with the datagram's bytes.
std::unique_ptr<msg> broadcastCarrier(struct netif* interface, const bytes& datagram)
{
    struct pbuf* buffer = pbuf_alloc(PBUF_IP, uint16_t(datagram.size()), PBUF_RAM);
    if (!buffer) return nullptr;
    std::memcpy(buffer->payload, datagram.data(), datagram.size());
    auto record = std::make_shared<ipHandOverRecord>(interface, buffer);
    pbuf_free(buffer);   // the record's reference is the only one left
    IP4_ADDR(&record->nextHop4, 255, 255, 255, 255);
    auto carrier = std::make_unique<msg>();
    carrier->setHandOver(record);
    return carrier;
}

struct lwipLink : ::testing::Test {
    netWire wire;
    ethernet eth{3};
    tagTaker ipLayer{"ip"};
    struct netif first {}, second {};

    void SetUp() override
    {
        startLwipOnce();
        wire.addProtocol("02:00:00:00:00:ff", &eth);
        eth.addProtocol("ip", &ipLayer);
        ip4_addr_t address, mask, gateway;
        IP4_ADDR(&address, 192, 168, 7, 2);
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gateway, 0, 0, 0, 0);
        LOCK_TCPIP_CORE();
        ASSERT_NE(netif_add(&first, &address, &mask, &gateway, &ipLayer, &ethernet::netifInit, tcpip_input), nullptr);
        IP4_ADDR(&address, 192, 168, 7, 3);
        ASSERT_NE(netif_add(&second, &address, &mask, &gateway, &ipLayer, &ethernet::netifInit, tcpip_input), nullptr);
        UNLOCK_TCPIP_CORE();
    }
    void TearDown() override
    {
        LOCK_TCPIP_CORE();
        netif_remove(&first);
        netif_remove(&second);
        UNLOCK_TCPIP_CORE();
    }
};

TEST_F(lwipLink, interfacesTakeSuccessiveMembersOfTheRange)
{
    EXPECT_EQ(bytes(first.hwaddr, first.hwaddr + 6), (bytes{0x02, 0, 0, 0, 0x00, 0xff}));
    EXPECT_EQ(bytes(second.hwaddr, second.hwaddr + 6), (bytes{0x02, 0, 0, 0, 0x01, 0x00}));
    EXPECT_EQ(first.mtu, 1500);
    EXPECT_EQ(first.hwaddr_len, 6);
    EXPECT_EQ(first.name[0], '0');
    EXPECT_EQ(first.linkoutput, &ethernet::linkOutput);
}

TEST_F(lwipLink, handOverRecordIsEmittedByLwipAndReleasesItsReferenceOnce)
{
    const bytes datagram(30, 0x5a);
    struct pbuf* buffer = pbuf_alloc(PBUF_IP, uint16_t(datagram.size()), PBUF_RAM);
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer->payload, datagram.data(), datagram.size());

    auto record = std::make_shared<ipHandOverRecord>(&first, buffer);
    IP4_ADDR(&record->nextHop4, 255, 255, 255, 255);
    EXPECT_EQ(buffer->ref, 2);
    auto carrier = std::make_unique<msg>();
    carrier->setHandOver(record);

    LOCK_TCPIP_CORE();
    int result = eth.down(nullptr, std::move(carrier));
    UNLOCK_TCPIP_CORE();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(record->buffer(), nullptr);
    EXPECT_EQ(buffer->ref, 1);

    ASSERT_EQ(wire.sent.size(), 1u);
    bytes expected(6, 0xff);
    expected.insert(expected.end(), {0x02, 0, 0, 0, 0x00, 0xff, 0x08, 0x00});
    expected.insert(expected.end(), datagram.begin(), datagram.end());
    EXPECT_EQ(wire.sent[0], expected);
    // The layer booked the frame it emitted.
    std::string count;
    ASSERT_TRUE(eth.getStats(count, "Downstream_Packet_Count"));
    EXPECT_EQ(count, "1");
    EXPECT_EQ(size_t(eth.getLastDownPacket().getLength()), expected.size());
    // The datagram in it was booked once on the interface's owner, which sent it, with its own
    // bytes (the record that carried it down holds none).
    ASSERT_TRUE(ipLayer.getStats(count, "Downstream_Packet_Count"));
    EXPECT_EQ(count, "1");
    EXPECT_EQ(ipLayer.getLastDownPacket().bytes, datagram);
    pbuf_free(buffer);
}

TEST_F(lwipLink, aRecordNobodyReadReleasesItsReferenceWithTheCarrier)
{
    struct pbuf* buffer = pbuf_alloc(PBUF_IP, 20, PBUF_RAM);
    ASSERT_NE(buffer, nullptr);
    {
        auto carrier = std::make_unique<msg>();
        carrier->setHandOver(std::make_shared<ipHandOverRecord>(&first, buffer));
        EXPECT_EQ(buffer->ref, 2);
        msg copy(*carrier);   // copies never carry the record
        EXPECT_EQ(copy.getHandOver(), nullptr);
    }
    EXPECT_EQ(buffer->ref, 1);
    pbuf_free(buffer);
}

// A layer between ip and ethernet (a delay queue) releases records later on a thread of its own,
// which holds no core lock: lwIP's thread emits them, and nothing calls into lwIP's core from
// the releasing thread (the core-lock check would end the process).
TEST_F(lwipLink, aRecordReleasedOnAnotherThreadIsEmittedByLwipsThread)
{
    const bytes datagram(28, 0x3c);
    std::weak_ptr<ipHandOverRecord> watch;
    std::thread releaser([&] {
        auto carrier = broadcastCarrier(&first, datagram);
        ASSERT_NE(carrier, nullptr);
        watch = carrier->getHandOver();
        EXPECT_EQ(eth.down(nullptr, std::move(carrier)), 0);
    });
    releaser.join();
    drainLwip();
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(bytes(wire.sent[0].end() - long(datagram.size()), wire.sent[0].end()), datagram);
    EXPECT_TRUE(watch.expired()) << "the record outlived its emission";
}

// An interface removed while its record waited for lwIP's thread: the record is dropped there,
// its buffer released once, and nothing is sent through the interface's memory.
TEST_F(lwipLink, aRecordWhoseInterfaceWentMeanwhileIsDropped)
{
    struct pbuf* watched = nullptr;
    LOCK_TCPIP_CORE();   // lwIP's thread takes nothing until the interface is gone
    std::thread releaser([&] {
        auto carrier = broadcastCarrier(&first, bytes(28, 0x11));
        ASSERT_NE(carrier, nullptr);
        watched = carrier->getHandOver()->buffer();
        pbuf_ref(watched);
        eth.down(nullptr, std::move(carrier));
    });
    releaser.join();
    netif_remove(&first);
    UNLOCK_TCPIP_CORE();
    drainLwip();
    EXPECT_TRUE(wire.sent.empty());
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->ref, 1);
    pbuf_free(watched);
}

// A chain whose bytes lwIP lets their owner reuse once the output returns (a reference to
// outside memory) is copied into the record, which may outlive the output in a delay queue.
TEST_F(lwipLink, aRecordCopiesBytesItsSenderMayReuse)
{
    uint8_t outside[24];
    std::memset(outside, 0x42, sizeof outside);
    struct pbuf* borrowed = pbuf_alloc(PBUF_IP, sizeof outside, PBUF_REF);
    ASSERT_NE(borrowed, nullptr);
    borrowed->payload = outside;
    {
        ipHandOverRecord record(&first, borrowed);
        EXPECT_EQ(borrowed->ref, 1);
        ASSERT_NE(record.buffer(), nullptr);
        ASSERT_NE(record.buffer(), borrowed);
        std::memset(outside, 0, sizeof outside);   // the sender reuses its memory
        bytes kept(record.buffer()->tot_len);
        pbuf_copy_partial(record.buffer(), kept.data(), record.buffer()->tot_len, 0);
        EXPECT_EQ(kept, bytes(sizeof outside, 0x42));
    }
    pbuf_free(borrowed);
}

} // namespace
} // namespace vq
