// The agent's settings file as a user (or anyone who could write it) left it: any bytes, lines of
// any length, NUL bytes, keys and values of any kind, read as a private and as a shared file.
#include "agent/agentSettings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    vq::agentSettings settings;
    std::string error;
    const bool ok = settings.read(text, "agent.conf", (data[0] & 1) != 0, error);
    // What was taken is usable: a port offset the agent can add to its base port.
    if (ok && (settings.portOffset < 0 || settings.portOffset > 65535 - 2105)) std::abort();
    if (!ok && error.empty()) std::abort();
    if (settings.serialPorts)
        for (const std::string& path : *settings.serialPorts)
            if (path.empty() || path[0] != '/') std::abort();
    return 0;
}
