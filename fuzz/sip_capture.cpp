// Capture files of any content through the traffic analysis: the pcap records, the link and IP
// headers, the SIP messages and their SDP bodies, and the RTP streams; every read stays inside
// the captured bytes and the report is written for whatever was found.
#include "core/util/platform.h"
#include "elements/media/trafficAnalysis.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = vq::privateTempFolder() + "/fuzz-capture-" + std::to_string(getpid()) + ".pcap";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    vq::trafficAnalysis analysis;
    vq::captureStreamMap streams;
    analysis.run(path, streams, [](int percent) {
        if (percent < 0 || percent > 100) __builtin_trap();
    });
    // The message parser and the SDP reader on the bytes themselves.
    const std::string text(reinterpret_cast<const char*>(data), size);
    vq::sipMessageView message;
    if (message.parse(text)) {
        std::string address;
        uint16_t port = 0;
        vq::sdpFirstMedia(message.body, address, port);
    }
    return 0;
}
