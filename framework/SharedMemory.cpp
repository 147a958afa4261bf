#include "framework/SharedMemory.h"

namespace vq {

SharedMemory::SharedMemory(const char* name) : BasicObject(nullptr, 0, nullptr, 0, name ? name : "", false) {}

SharedMemory::~SharedMemory() { mapping.reset(); }

void* SharedMemory::Create(uint32_t size)
{
    mapping.reset();
    mapping = openSharedMemory(GetName(), size, true);
    return mapping ? mapping->view : nullptr;
}

void* SharedMemory::Open(uint32_t size)
{
    mapping.reset();
    mapping = openSharedMemory(GetName(), size, false);
    return mapping ? mapping->view : nullptr;
}

} // namespace vq
