#pragma once
// The rate conversion of one call leg's audio in one direction, kept from block to block so that
// consecutive blocks join without a seam (the system's resampling library, bound at run time).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

class legResampler {
public:
    legResampler() = default;
    legResampler(const legResampler&) = delete;
    legResampler& operator=(const legResampler&) = delete;
    ~legResampler();

    // count samples at rate `from` as samples at rate `to` into out: in all, exactly as many as
    // the input's duration holds at `to` (the first blocks begin with the filter's delay as
    // silence). Other rates than the last call's start a new conversion. Equal rates, a rate of 0
    // or a library that is missing copy the samples unchanged. Answers out's count.
    size_t convert(int32_t from, int32_t to, const int16_t* samples, size_t count, std::vector<int16_t>& out);

private:
    void close();
    void* handle = nullptr;
    int32_t fromRate = 0, toRate = 0;
    // Samples taken in and given out since the conversion started.
    int64_t takenIn = 0, givenOut = 0;
    std::vector<int16_t> made, carry;
};

} // namespace vq
