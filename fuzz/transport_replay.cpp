// Replay files of any content: a stack replays the bytes record by record (uint32 LE time,
// uint32 LE length, payload). Every record handed on must be exactly a record of the input, in
// order, never longer than the receive block; records beyond the block are skipped and a record
// cut short by the end of the file ends the replay.
#include "framework/TransportStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct replayingStack : vq::TransportStack {
    using vq::TransportStack::ReplayTick;
    using vq::TransportStack::TransportStack;
};

std::vector<std::string> sent;

void collect(void*, const uint8_t* data, int length, const char*, int)
{
    if (length < 0 || uint32_t(length) > vq::TRANSPORT_RECEIVE_BLOCK)
        std::abort();
    sent.emplace_back(reinterpret_cast<const char*>(data), size_t(length));
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The payloads a replay of the bytes must hand on.
std::vector<std::string> expectedRecords(const uint8_t* data, size_t size)
{
    std::vector<std::string> records;
    size_t at = 0;
    while (size - at >= 8) {
        const uint32_t length = le32(data + at + 4);
        at += 8;
        if (length > vq::TRANSPORT_RECEIVE_BLOCK) {
            if (size - at < length)
                break;
            at += length;
            continue;
        }
        if (size - at < length)
            break;
        records.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("transport-replay", 0);
    static replayingStack* stack = [] {
        auto* s = new replayingStack("replay", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
        s->SetSendCallback(collect, nullptr);
        s->SetClock(0xFFFFFFFFu);
        return s;
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != ssize_t(size)))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    sent.clear();
    if (!stack->Replay(true, path.c_str()))
        std::abort();
    // One record per tick; every tick reads at least a record's header.
    for (size_t ticks = 0; stack->IsReplaying(); ++ticks) {
        if (ticks > size / 8 + 2)
            std::abort();
        stack->ReplayTick();
    }
    if (sent != expectedRecords(data, size))
        std::abort();
    return 0;
}
