#pragma once
// Creation records shared by the H.264 decoder and encoder: what the caller's processor offers,
// and the thread functions a caller may lend the codec for its worker pipelines.
#include <cstdint>

namespace vq {

struct ProcessorInfo {
    uint8_t stepping = 0;
    uint8_t model = 0;
    uint8_t family = 0;
    uint8_t type = 0;
    uint32_t features = 0;      // 1 = MMX, 2 = integer SSE, 4 = SSE2
    uint8_t processorCount = 1; // above 1, with thread services, the worker pipeline runs
};

// Six caller-supplied functions, in table order. Events are 32-bit handles of the caller.
struct ThreadServices {
    void (*createThread)(void* worker, void (*function)(void* worker));
    void (*destroyThread)(void* worker);
    uint32_t (*createEvent)();
    void (*wait)(uint32_t event);
    void (*signal)(uint32_t event);
    void (*closeEvent)(uint32_t event);
};

} // namespace vq
