#include "framework/BinaryTree.h"

#include <algorithm>

namespace vq {

BinaryTree* BinaryTree::createNode()
{
    return new BinaryTree();
}

BinaryTree* BinaryTree::insert(uint32_t code, int length)
{
    length = std::clamp(length, 0, 32);
    BinaryTree* node = this;
    for (int bit = length - 1; bit >= 0; --bit) {
        std::unique_ptr<BinaryTree>& branch = ((code >> bit) & 1) ? node->one : node->zero;
        if (!branch)
            branch.reset(createNode());
        node = branch.get();
    }
    node->value = static_cast<int32_t>(counter++);
    return node;
}

BinaryTree* BinaryTree::decode(BasicObject& source)
{
    BinaryTree* node = this;
    while (node->zero || node->one) {
        BinaryTree* branch = source.ReadBits(1) ? node->one.get() : node->zero.get();
        if (!branch)
            return nullptr;
        node = branch;
    }
    return node;
}

} // namespace vq
