// EVS storage files of any content go through the reader without reading outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "media/EVSRTPStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    std::memcpy(copy.get(), data, size);
    std::vector<vq::evsStoredFrame> frames;
    vq::readEvsStorageFile(copy.get(), size, frames);
    return 0;
}
