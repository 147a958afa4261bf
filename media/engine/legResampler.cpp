#include "media/legResampler.h"

#include "core/util/audioResample.h"
#include "framework/util/libraryLoader.h"

#include <algorithm>

namespace vq {

namespace {

moduleHandle resampleLibrary()
{
    // Loaded once for the process and kept.
    static const moduleHandle kept = loadLibrary(RESAMPLE_LIBRARY, 0, true);
    return kept;
}

} // namespace

legResampler::~legResampler() { close(); }

void legResampler::close()
{
    if (handle)
        dll_audio_resample_close(handle, resampleLibrary());
    handle = nullptr;
    carry.clear();
    takenIn = givenOut = 0;
}

size_t legResampler::convert(int32_t from, int32_t to, const int16_t* samples, size_t count, std::vector<int16_t>& out)
{
    if (from != fromRate || to != toRate) {
        close();
        fromRate = from;
        toRate = to;
        if (from > 0 && to > 0 && from != to)
            handle = dll_audio_resample_init(1, 1, to, from, resampleLibrary());
    }
    if (!handle) {
        out.assign(samples, samples + count);
        return count;
    }
    const int produced = dll_audio_resample_stream(handle, made, samples, int(count), resampleLibrary());
    if (produced > 0)
        carry.insert(carry.end(), made.begin(), made.begin() + produced);
    takenIn += int64_t(count);
    const size_t want = size_t(takenIn * toRate / fromRate - givenOut);
    givenOut += int64_t(want);
    // What the filter still holds back comes out as silence in front; a carry grown past two
    // blocks is the filter's drift, whose oldest samples go.
    if (carry.size() < want)
        carry.insert(carry.begin(), want - carry.size(), int16_t(0));
    out.assign(carry.begin(), carry.begin() + long(want));
    carry.erase(carry.begin(), carry.begin() + long(want));
    if (carry.size() > 2 * want && want > 0)
        carry.erase(carry.begin(), carry.end() - long(2 * want));
    return want;
}

} // namespace vq
