#pragma once
// A byte queue of at most 65535 bytes: data is appended at the back and taken from the front.
// The tcp layer keeps one per operating-system socket for the data waiting to be written; the
// tls layer uses it for its records.
#include <cstdint>
#include <vector>

namespace vq {

class dataBuffer {
public:
    static constexpr uint32_t maxLength = 65535;

    dataBuffer() = default;

    // Refuses (false, nothing copied) when the content would grow past maxLength.
    bool append(const uint8_t* data, uint32_t count);
    // Moves min(length, count) bytes (all of them when count is 0) from the front to the
    // destination and returns how many; a null destination discards them.
    uint32_t pop(uint8_t* destination, uint32_t count);
    void clear();

    uint32_t getLength() const { return uint32_t(bytes.size()); }
    bool empty() const { return bytes.empty(); }
    const uint8_t* getData() const { return bytes.data(); }

private:
    std::vector<uint8_t> bytes;
};

} // namespace vq
