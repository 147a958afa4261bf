#pragma once
// The capture file of the NB-IoT and 4G layers: link type 147, each record framed for the LTE MAC
// dissector (radio type FDD, downlink, C-RNTI 2272, UE 1, subframe 2, CRC good), then a MAC
// subheader of logical channel 3 and RLC and PDCP data headers whose sequence byte counts the
// records of the layer, then the packet.
#include "core/msg.h"
#include "link/pcapFile.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class protocol;

class lteCapture {
public:
    static constexpr size_t framingSize = 15;
    static constexpr size_t prefixSize = 5;

    lteCapture() = default;

    pcapFile& file() { return pcap; }
    // The record counter starts again at 0 (the layer's init).
    void resetCounter();
    // One record when a capture runs and the packet is not a local echo; the counter and the
    // record are one step, so concurrent records keep their numbers in file order.
    bool record(msg& packet);
    // "Start_PCAP" and "Stop_PCAP" of the two layers; true with the reply when handled.
    bool query(const std::vector<std::string>& words, std::string& result, protocol& layer);

private:
    pcapFile pcap{pcapFile::linkUser0};
    std::mutex counterMutex;
    uint32_t counter = 0;   // under counterMutex
};

} // namespace vq
