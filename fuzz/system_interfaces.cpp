// The kernel's texts behind the interface list, as they could read on any system: the routing
// table of /proc/net/route (first byte 0) or the link type of /sys/class/net/<name>/type.
#include "core/util/systemAdapters.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0) {
        // Every gateway found is an address the adapters' listing can show as it is.
        for (const auto& [name, gateway] : vq::defaultGatewaysOf(text)) {
            in_addr address{};
            if (name.empty() || inet_pton(AF_INET, gateway.c_str(), &address) != 1) std::abort();
        }
    } else {
        vq::linkTypeText(text, -1);
    }
    return 0;
}
