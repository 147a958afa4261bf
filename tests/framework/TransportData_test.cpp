// Packets of the socket stacks: destination taken from the stack, live count, repeat counting,
// and clones made in the stack's own packet class.
#include "framework/TransportData.h"
#include "framework/TransportStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vq {
namespace {

class tagged : public TransportData {
public:
    using TransportData::TransportData;
};

class taggingStack : public TransportStack {
public:
    using TransportStack::TransportStack;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override
    {
        return new tagged(this, data, length, list);
    }
};

TEST(TransportData, TakesTheStacksDestinationAndCountsItself)
{
    TransportStack stack("s", 5000, "10.0.0.2", 5060, 0, -1, "127.0.0.1");
    ASSERT_EQ(stack.GetDataCount(), 0);
    stack.SetClock(1234);
    auto packet = std::make_unique<TransportData>(&stack, "abc", 3, nullptr);
    EXPECT_EQ(packet->GetAddress(), "10.0.0.2");
    EXPECT_EQ(packet->GetPort(), 5060);
    EXPECT_EQ(packet->GetTransport(), -1);
    EXPECT_EQ(packet->GetRepeatCount(), 1);
    EXPECT_EQ(packet->GetTimeStamp(), 1234u);
    EXPECT_FALSE(packet->WasSent());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->GetDataBytes()), packet->GetDataLength()), "abc");
    EXPECT_EQ(stack.GetDataCount(), 1);
    packet.reset();
    EXPECT_EQ(stack.GetDataCount(), 0);
}

TEST(TransportData, RepeatCountOfThreeEndsOnTheThirdSending)
{
    TransportData packet(nullptr, "x", 1, nullptr);
    packet.SetRepeatCount(3);
    EXPECT_FALSE(packet.MarkSent());
    EXPECT_TRUE(packet.WasSent());
    EXPECT_FALSE(packet.MarkSent());
    EXPECT_TRUE(packet.MarkSent());
}

TEST(TransportData, CloneIsOfTheStacksPacketClassAndStartsFresh)
{
    taggingStack stack("s", 5000, "10.0.0.2", 5060, 0, -1, "127.0.0.1");
    std::unique_ptr<TransportData> original(stack.NewData("payload", 7, nullptr));
    original->SetAddress("10.9.9.9");
    original->SetPort(7000);
    original->SetTransport(TRANSPORT_TCP);
    original->SetTag("dialog");
    original->SetKey(42);
    original->SetSendDelay(40);
    original->SetInterval(100);
    original->SetRepeatCount(3);
    original->MarkSent();
    std::unique_ptr<TransportData> copy(original->Clone());
    EXPECT_NE(dynamic_cast<tagged*>(copy.get()), nullptr);
    EXPECT_EQ(copy->GetAddress(), "10.9.9.9");
    EXPECT_EQ(copy->GetPort(), 7000);
    EXPECT_EQ(copy->GetTransport(), TRANSPORT_TCP);
    EXPECT_EQ(copy->GetTag(), "dialog");
    EXPECT_EQ(copy->GetKey(), 42u);
    EXPECT_EQ(copy->GetSendDelay(), 0);
    EXPECT_EQ(copy->GetInterval(), 0);
    EXPECT_EQ(copy->GetRepeatCount(), 1);
    EXPECT_FALSE(copy->WasSent());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->GetDataBytes()), copy->GetDataLength()), "payload");
    EXPECT_EQ(stack.GetDataCount(), 2);
}

} // namespace
} // namespace vq
