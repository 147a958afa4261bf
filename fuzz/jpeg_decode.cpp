// Arbitrary bytes as one Motion-JPEG frame through the baseline decoder; a picture it accepts
// must have the size its getters give.
#include "mediatools/jpegDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vq::jpegDecoder decoder;
    if (decoder.jpegDecode(data, size) == vq::JPEG_DONE) {
        size_t expected = size_t(decoder.jpegGetWidth()) * size_t(decoder.jpegGetHeight()) *
                          (decoder.jpegIsColor() ? 3u : 1u);
        if (decoder.jpegGetImageSize() != expected) std::abort();
        // Touch the last byte of the picture.
        volatile uint8_t last = decoder.jpegGetImage()[expected - 1];
        (void)last;
    }
    return 0;
}
