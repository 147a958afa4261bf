// The packet-loss engine's drop pattern and the prefix-code tree.
#include "framework/BinaryTree.h"
#include "framework/PacketLossEngine.h"
#include "framework/util/mediaSamples.h"

#include <gtest/gtest.h>

#include <string>

using namespace vq;

namespace {

// "D" for every dropped packet and "." for every passed one.
std::string pattern(PacketLossEngine& engine, int packets)
{
    std::string text;
    for (int i = 0; i < packets; ++i)
        text += engine.ShouldDrop() ? 'D' : '.';
    return text;
}

} // namespace

TEST(PacketLossEngine, dropsRunsBetweenPassedRuns)
{
    PacketLossEngine engine;
    EXPECT_EQ(pattern(engine, 20), std::string(20, '.'));

    engine.Configure(10, 1, 0, 1, 1, 0);
    // Packets 1-2 dropped, 3-13 passed, 14-15 dropped: 2 of every 13.
    EXPECT_EQ(pattern(engine, 28), "DD..........." "DD..........." "DD");

    engine.Configure(0, 1, 0, 1, 1, 0);
    EXPECT_EQ(pattern(engine, 20), std::string(20, '.'));

    engine.SetPassRun(2, 1, 0);
    engine.SetDropRun(0, 1, 0);
    EXPECT_EQ(pattern(engine, 9), "D...D...D");
    engine.Reset();
    EXPECT_EQ(pattern(engine, 5), ".....");
    EXPECT_EQ(distributionSample(3, 17, 5), 17);
}

TEST(BinaryTree, decodesThePrefixCodes)
{
    BinaryTree empty;
    BasicObject bits(nullptr, 0, nullptr, 0, "", true);
    bits.WriteBits(0b11010, 5);
    bits.SetPosition(0, 0);
    EXPECT_EQ(empty.decode(bits), &empty);
    EXPECT_EQ(bits.GetBitPos(), 0);

    BinaryTree tree;
    EXPECT_EQ(tree.insert(0b0, 1)->getValue(), 0);
    EXPECT_EQ(tree.insert(0b10, 2)->getValue(), 1);
    EXPECT_EQ(tree.insert(0b11, 2)->getValue(), 2);
    struct step {
        int value;
        int bitPos;
    } steps[] = {{2, 2}, {0, 3}, {1, 5}};
    for (const step& s : steps) {
        BinaryTree* leaf = tree.decode(bits);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->getValue(), s.value);
        EXPECT_EQ(bits.GetBitPos(), s.bitPos);
    }
    EXPECT_EQ(tree.insert(0b0, 1)->getValue(), 3);   // a code inserted again gets a new number

    BinaryTree zeroOnly;
    zeroOnly.insert(0, 1);
    bits.SetPosition(0, 0);
    EXPECT_EQ(zeroOnly.decode(bits), nullptr);
}
