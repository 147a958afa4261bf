// Arbitrary bytes as MH, MR, MMR, BIT and PCX input of the fax coder. The first byte picks the
// input form, the width, the bit order and the output form; the rest is the page.
#include "mediatools/g3Coder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const vq::FaxForm forms[] = {vq::FaxForm::MH, vq::FaxForm::MR, vq::FaxForm::MMR, vq::FaxForm::PCX,
                                        vq::FaxForm::BIT};
    static const int widths[] = {vq::kFaxWidthA4, vq::kFaxWidthB4, vq::kFaxWidthA3, vq::kFaxWidthA4};
    const uint8_t sel = data[0];
    const vq::FaxForm in = forms[sel & 0x80 ? 4 : sel & 3];
    vq::FaxCodingOptions o;
    o.width = in == vq::FaxForm::PCX ? vq::kFaxWidthA4 : widths[(sel >> 2) & 3];
    o.lsbFirst = in != vq::FaxForm::PCX && (sel & 0x10);
    o.fine = sel & 0x20;
    const vq::FaxForm out = sel & 0x40 ? vq::FaxForm::MR : vq::FaxForm::MMR;
    std::vector<uint8_t> coded;
    vq::convertFaxPage(in, data + 1, size - 1, out, coded, o);
    // What was coded decodes again.
    std::vector<uint8_t> bits;
    vq::convertFaxPage(out, coded.data(), coded.size(), vq::FaxForm::BIT, bits, o);
    return 0;
}
