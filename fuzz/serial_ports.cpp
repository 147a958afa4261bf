// Entries of the tty class folder of any names and kinds: the serial list chooses and orders
// them. Each entry: one byte of flags (device behind it, character device, type "0"), one length
// byte, then that many bytes of name.
#include "core/util/process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<vq::serialClassEntry> entries;
    for (size_t at = 0; at + 2 <= size && entries.size() < 256;) {
        vq::serialClassEntry entry;
        const uint8_t flags = data[at];
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        entry.name.assign(reinterpret_cast<const char*>(data) + at + 2, n);
        entry.hasDevice = flags & 1;
        entry.characterDevice = flags & 2;
        entry.type = (flags & 4) ? "0" : "4";
        entries.push_back(std::move(entry));
        at += n + 2;
    }
    const std::vector<std::string> ports = vq::serialPortsOf(entries, "/dev");
    if (ports.size() > entries.size()) std::abort();
    // The order is a strict weak order over any names, and the list follows it.
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string a = ports[i].substr(5);
        if (vq::serialPortOrder(a, a)) std::abort();
        for (size_t j = i + 1; j < ports.size(); ++j) {
            const std::string b = ports[j].substr(5);
            if (vq::serialPortOrder(b, a)) std::abort();
            if (vq::serialPortOrder(a, b) && vq::serialPortOrder(b, a)) std::abort();
        }
    }
    return 0;
}
