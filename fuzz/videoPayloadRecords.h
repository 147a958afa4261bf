#pragma once
// Shared by the video payload targets: a video stack set up as the codec objects use it (engine
// mode, no sockets, packets out to nowhere), and the input read as a run of records: a flag byte,
// a 2-byte big-endian length, then that many bytes of RTP datagram (cut at the input's end).
#include "media/VideoRTPStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vq::fuzzing {

template <class Stack, class... Arguments>
std::unique_ptr<Stack> makeVideoStack(Arguments... arguments)
{
    auto stack = std::make_unique<Stack>("fuzz", 0, "", 0, arguments...);
    stack->SetSharedTimer(true);
    stack->SetNoCommunications(true);
    stack->SetNoPacketThread(true);
    stack->SetDataCallback([](void*, TransportData*) {}, nullptr);
    stack->Activate();
    return stack;
}

inline volatile uint32_t sink;

// Each record's datagram goes to the stack that pick names for its flag byte; the pictures that
// come out are read.
template <class Pick>
void decodeRecords(const uint8_t* data, size_t size, Pick pick)
{
    static std::vector<uint8_t> picture(VIDEO_MAX_PICTURE_BYTES);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t flag = data[at];
        size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        int width = 0, height = 0;
        if (pick(flag).DecodeBuffer(data + at, int(length), picture.data(), &width, &height)) {
            uint32_t sum = 0;
            for (size_t i = 0; i < size_t(width) * size_t(height) * 3; i += 97)
                sum += picture[i];
            sink = sum;
        }
        at += length;
    }
}

} // namespace vq::fuzzing
