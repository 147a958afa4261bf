#include "net/dataBuffer.h"

#include <algorithm>
#include <cstring>

namespace vq {

bool dataBuffer::append(const uint8_t* data, uint32_t count)
{
    if (uint64_t(bytes.size()) + count > maxLength) return false;
    if (count) bytes.insert(bytes.end(), data, data + count);
    return true;
}

uint32_t dataBuffer::pop(uint8_t* destination, uint32_t count)
{
    uint32_t taken = count == 0 ? getLength() : std::min(count, getLength());
    if (destination && taken) std::memcpy(destination, bytes.data(), taken);
    bytes.erase(bytes.begin(), bytes.begin() + taken);
    return taken;
}

void dataBuffer::clear()
{
    bytes.clear();
}

} // namespace vq
