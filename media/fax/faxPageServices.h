// What a fax sender needs from the fax page tools that live above the media engine: the header
// band of a sent page and the line fill of MH pages. The tools register themselves at start-up;
// without them pages are sent as they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

struct faxPageServices {
    // Renders the band in the coding (0 MH, 1 MR, 2 MMR) at the width code into out; the band's
    // lines (0 when it cannot be drawn).
    int (*drawPageHeader)(const std::string& text, std::vector<uint8_t>& out, int widthCode, int coding) = nullptr;
    // Pads the MH lines to the standard width and to whole minimum line lengths at the bit rate.
    std::vector<uint8_t> (*padLines)(const uint8_t* source, size_t length, int bitRate, int scanTimeMs,
                                     int width, int linesWithoutMargin, bool blackMargin) = nullptr;
};

void setFaxPageServices(const faxPageServices& services);
faxPageServices getFaxPageServices();

} // namespace vq
