#pragma once
// Decoding tree for prefix codes (Huffman codes and the like): codes are inserted as a bit
// pattern with its length, each new code's leaf numbered in turn, and decoding follows the zero
// and one branches bit by bit from a BasicObject's bit cursor until it reaches a leaf.
#include "framework/BasicObject.h"

#include <cstdint>
#include <memory>

namespace vq {

class BinaryTree {
public:
    BinaryTree() = default;
    virtual ~BinaryTree() = default;
    BinaryTree(const BinaryTree&) = delete;
    BinaryTree& operator=(const BinaryTree&) = delete;

    // A new empty node; a derived tree answers with its own node type (insertion asks the root).
    virtual BinaryTree* createNode();

    // Called on the root: the code's bits (the low `length` of code, 1 to 32, most significant
    // first) lead to its leaf, which gets the next number. Inserting a code again renumbers it.
    BinaryTree* insert(uint32_t code, int length);
    // Called on the root: reads one bit at a time until a node without branches; that node, or
    // null when a bit leads to a missing branch. An empty tree answers the root, reading nothing.
    BinaryTree* decode(BasicObject& source);

    int32_t getValue() const { return value; }
    uint32_t getCounter() const { return counter; }

private:
    uint32_t counter = 0;
    int32_t value = 0;
    std::unique_ptr<BinaryTree> zero;
    std::unique_ptr<BinaryTree> one;
};

} // namespace vq
