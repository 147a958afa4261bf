#pragma once
// A named block of memory that several processes can map (POSIX shared memory, readable and
// writable by the user only), named after the object.
#include "core/util/process.h"
#include "framework/BasicObject.h"

#include <cstdint>
#include <memory>

namespace vq {

class SharedMemory : public BasicObject {
public:
    explicit SharedMemory(const char* name);
    // Unmaps the view and closes the mapping; the object that created the name removes it, while
    // views that other objects opened stay valid.
    ~SharedMemory() override;

    // Creates the memory of the name (or opens it when it exists) with the size and maps all of
    // it writable; the view, or null.
    void* Create(uint32_t size);
    // Maps size bytes of the existing memory of the name; null when no one created it.
    void* Open(uint32_t size);

private:
    std::shared_ptr<SharedMem> mapping;
};

} // namespace vq
