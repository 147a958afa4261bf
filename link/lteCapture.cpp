/*
 * Frames the packets of an LTE layer as capture records and answers the two capture commands. A
 * packet given to record gets a fixed 20-byte header in front, and both go to the pcap file as one
 * record. The header says downlink whichever way the packet travels. The counter behind the
 * sequence bytes moves on only after a successful write.
 */
#include "link/lteCapture.h"

#include "core/protocol.h"

#include <span>

namespace vq {

void lteCapture::resetCounter() {
    std::lock_guard g(counterMutex);
    counter = 0;
}

bool lteCapture::record(msg& packet) {
    if (packet.getNoCapture() || !pcap.isOpen()) return false;
    std::lock_guard g(counterMutex);
    // Only the low byte is sent: the record at counter 255 carries 255 and the next one carries 0.
    const uint8_t sequence = uint8_t(counter & 0xff);
    const uint8_t header[framingSize + prefixSize] = {
        1,                  // radio type: FDD
        1,                  // direction: downlink
        3,                  // RNTI type: C-RNTI
        0x02, 0x08, 0xe0,   // RNTI 2272
        0x03, 0x00, 0x01,   // UE id 1
        0x04, 0x00, 0x02,   // frame and subframe 2
        0x07, 0x01,         // CRC status: good
        0x01,               // the MAC PDU follows
        0x03,               // MAC subheader: logical channel 3
        0x80, sequence,     // RLC data header
        0x80, sequence,     // PDCP data header
    };
    int length = packet.getLength(-1);
    const uint8_t* bytes = packet.getData(-1);
    // Without bytes the span stays empty, and the record then holds the 20 header bytes alone.
    std::span<const uint8_t> payload;
    if (length > 0 && bytes) payload = std::span<const uint8_t>(bytes, size_t(length));
    // The capture may have been stopped since the test at the top; write then fails and the number
    // is kept for the next record.
    if (!pcap.write(payload, header)) return false;
    ++counter;
    return true;
}

bool lteCapture::query(const std::vector<std::string>& words, std::string& result, protocol& layer) {
    if (words.size() != 1) return false;
    if (words[0] == "Start_PCAP") {
        // start refuses these two cases as well; testing them here first keeps them out of the
        // log.
        if (pcap.isOpen() || pcap.getFilename().empty()) return false;
        if (!pcap.start()) {
            layer.log(3, "Failed to open file \"%s\" for writing", pcap.getTempFilename().c_str());
            return false;
        }
        result = "started";
        return true;
    }
    if (words[0] == "Stop_PCAP" && pcap.stop()) {
        result = "stopped";
        return true;
    }
    return false;
}

} // namespace vq
