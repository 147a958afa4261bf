// Line fill of MH page data for transmission, and removal of fill bytes from stored pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// The most a padded page may take.
constexpr size_t kFaxPaddedPageLimit = 5242880;
// A padded line longer than this is sent without fill.
constexpr size_t kFaxPaddedLineLimit = 20479;

// Pads every line of MH page data (each line begins with an EOL) so that each line, EOL included,
// is a whole number of minimum line lengths (bit rate x scan time / 8000 bytes), the EOL's one bit
// last. Lines narrower than a standard width get a margin (white then one black pixel, or all
// black with `blackMargin`) once more EOLs than `linesWithoutMargin` have been seen. Bits after the
// last EOL are not copied. A page that would not fit in kFaxPaddedPageLimit comes back unchanged.
std::vector<uint8_t> padFaxLines(const uint8_t* source, size_t length, int bitRate, int scanTimeMs, int width,
                                 int linesWithoutMargin, bool blackMargin);

// Drops every zero byte met once twenty or more zero bits in a row have been seen.
std::vector<uint8_t> stripFillBytes(const uint8_t* source, size_t length);

}  // namespace vq
