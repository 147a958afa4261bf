// Arbitrary bytes and parameters through the bit cursor of the older framework's object
// (ReadBits, ReadBytes, MatchCode, SplitAtMarker, ReorderBits, InterleaveData) and through the
// prefix-code tree, without reading or writing outside the object's block.
// The first 8 bytes are parameters, the rest is the data:
//   0 marker byte       1 bit count of the reads (0 to 63)   2 columns / capacity
//   3 flags: bit 0 interleave, bit 1 from start, bit 2 forward, bit 3 data at the block's end
//   4-5 cursor byte (big-endian; with flag 3 counted back from the end)   6 cursor bit
//   7 number of table entries
#include "framework/BasicObject.h"
#include "framework/BinaryTree.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using vq::BASIC_OBJECT_BLOCK;
using vq::BasicObject;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    uint8_t h[8] = {};
    for (size_t i = 0; i < 8 && i < size; ++i)
        h[i] = input[i];
    const uint8_t* data = size > 8 ? input + 8 : nullptr;
    const uint32_t length = size > 8 ? uint32_t(size - 8) : 0;
    const uint8_t marker = h[0];
    const int bits = h[1] % 64;
    const uint32_t columns = h[2];
    const bool interleave = h[3] & 1, fromStart = h[3] & 2, forward = h[3] & 4, atEnd = h[3] & 8;
    uint32_t cursor = uint32_t(h[4]) << 8 | h[5];
    if (atEnd)
        cursor = BASIC_OBJECT_BLOCK - (cursor % 64);
    const int cursorBit = h[6] % 8;
    const int entries = h[7] % 32;

    BasicObject o(data, length, nullptr, 0, "", true);
    if (atEnd && data) {
        o.SetPosition(cursor > length ? cursor - length : 0, 0);
        o.WriteBytes(data, length);
    }
    auto check = [&o] {
        if (o.GetBytePos() > BASIC_OBJECT_BLOCK || o.GetDataLength() > BASIC_OBJECT_BLOCK)
            std::abort();
    };

    o.SetPosition(cursor, cursorBit);
    for (int i = 0; i < 64 && o.GetBytePos() < BASIC_OBJECT_BLOCK; ++i)
        o.ReadBits(bits);
    check();

    // Code tables from the data: pairs (bit count, value) ended by a 0 count.
    std::vector<uint32_t> table;
    for (int i = 0; i < entries && data && uint32_t(2 * i + 1) < length; ++i) {
        table.push_back(data[2 * i] % 40 ? data[2 * i] % 40 : 1);
        table.push_back(data[2 * i + 1]);
    }
    table.push_back(0);
    o.SetPosition(cursor, cursorBit);
    const int matched = o.MatchCode(table.data());
    if (matched < 0 || size_t(matched) > table.size() / 2)
        std::abort();
    check();

    uint8_t bytes[64];
    o.SetPosition(cursor, cursorBit);
    if (o.ReadBytes(bytes, sizeof bytes) > sizeof bytes)
        std::abort();

    std::vector<uint8_t> frame(columns + 1);
    for (int i = 0; i < 4; ++i) {
        const int n = o.SplitAtMarker(marker, frame.data(), int(columns));
        if (n < -2 || n >= int(columns) + 1)
            std::abort();
        check();
        if (n < 0)
            break;
    }

    std::vector<int32_t> order;
    for (int i = 0; i < entries * 16 && data && uint32_t(2 * i + 1) < length; ++i)
        order.push_back(int32_t(int16_t(uint16_t(data[2 * i]) << 8 | data[2 * i + 1])));
    o.SetData(data, length);
    o.SetBitOrder(order.data(), int(order.size()));
    o.ReorderBits(forward);
    o.ReorderBits(!forward);
    o.SetPosition(cursor, cursorBit);
    o.InterleaveData(columns, interleave, fromStart);
    o.InterleaveData(columns, !interleave, fromStart);
    check();

    std::string text;
    o.BitsToText(text, bits);

    // Codes from the data, then decode until a bit leads nowhere or the cursor is at the end.
    vq::BinaryTree tree;
    for (int i = 0; i < entries && data && uint32_t(5 * i + 4) < length; ++i) {
        const uint8_t* c = data + 5 * i;
        tree.insert(uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3], c[4] % 34);
    }
    o.SetPosition(cursor, cursorBit);
    for (int i = 0; i < 256 && o.GetBytePos() < BASIC_OBJECT_BLOCK; ++i)
        if (!tree.decode(o))
            break;
    check();
    return 0;
}
