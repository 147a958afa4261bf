// What an earlier run (or anyone who can write the private temporary folder) left there for the
// next start: a file name, then the report's bytes, whose header is read for its label, signal,
// code and fault address.
#include "agent/crashReport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string name = input.substr(0, cut);
    uint32_t crashTime = 0;
    vq::isCrashReportName(name, crashTime);
    // The next start reads the first 4096 bytes of a report.
    const std::string report = cut == std::string::npos ? std::string() : input.substr(cut + 1, 4096);
    const vq::crashReportHeader read = vq::readCrashReportHeader(report, "Agent");
    // The label goes into a question and a mail subject: short, printable, or the fallback.
    if (read.label != "Agent") {
        if (read.label.empty() || read.label.size() >= 64) std::abort();
        for (unsigned char c : read.label)
            if (c < 0x20 || c > 0x7E) std::abort();
    }
    return 0;
}
