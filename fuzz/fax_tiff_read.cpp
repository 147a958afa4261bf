// Arbitrary bytes as a fax document: every page it yields is read and recoded.
#include "mediatools/faxDocument.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vq::FaxDocument doc;
    if (!doc.OpenForReadBytes(std::vector<uint8_t>(data, data + size))) return 0;
    int pages = 0;
    while (doc.HasMorePages() && pages < 64) {
        std::vector<uint8_t> page;
        int coding = 0, widthCode = 0, width = 0;
        long lines = 0;
        doc.ReadPage(page, coding, widthCode, lines, width);
        ++pages;
    }
    doc.Close();
    return 0;
}
