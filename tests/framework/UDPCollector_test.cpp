// Sockets opened in advance by the UDP collector and taken by stacks, seen through ss.
#include "transportTestUtil.h"

#include "framework/UDPCollector.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vq {
namespace {

using namespace transport_test;

TEST(UDPCollector, StacksTakeTheCollectorsSocketsInsteadOfOpeningTheirOwn)
{
    networkStartup();
    const uint16_t port = freePorts(2);
    ASSERT_NE(port, 0);
    TransportStack templateStack("template", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
    UDPCollector collector(&templateStack, 0);
    ASSERT_TRUE(collector.Open(port));
    ASSERT_TRUE(collector.Open(port + 1));
    EXPECT_FALSE(collector.Open(port));
    const int collected = collector.GetSocket(port);
    EXPECT_GE(collected, 0);
    EXPECT_EQ(collector.GetSocket(port + 5), -1);

    TransportStack stack("user", port, "127.0.0.1", 9, 0, -1, "127.0.0.1");
    stack.SetCollector(&collector);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetUdpSocket(), collected);
    EXPECT_EQ(collector.GetSocket(port), -1);
    // One socket per port on the host.
    const std::string listing = commandOutput("ss -Huln 'sport = :" + std::to_string(port) + "'");
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;

    // The stack's socket works: a datagram sent to the port arrives at the stack.
    udpPeer peer;
    EXPECT_TRUE(peer.sendTo("via collector", port));
    EXPECT_TRUE(waitUntil([&] { return stack.GetBytesReceived() == 13; }));
    stack.Deactivate();
    EXPECT_TRUE(portFree(SOCK_DGRAM, port));

    EXPECT_TRUE(collector.Close(&stack));
    EXPECT_FALSE(collector.Close(&stack));
    EXPECT_TRUE(collector.CloseAll());
    EXPECT_FALSE(collector.CloseAll());
    EXPECT_TRUE(portFree(SOCK_DGRAM, uint16_t(port + 1)));
}

} // namespace
} // namespace vq
