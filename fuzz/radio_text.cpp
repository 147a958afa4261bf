// What the RYLR896 module and the SIM7080G modem report, of any content and cut into reads at
// any places, goes through the drivers' report handling (reassembly, data reports with their
// counts, the modem's reactions) without reading past what came. The drivers have no port open,
// so the commands they answer with go nowhere.
// Input: a run of reads, each one length byte and that many bytes; length 0 is a read that
// brought nothing. The first byte chooses the driver: even the module, odd the modem.
#include "link/RYLR896.h"
#include "link/SIM7080g.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

template <class driverT, class feedFn>
void feedReads(const uint8_t* data, size_t size, driverT&, const feedFn& feed) {
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        feed(reinterpret_cast<const char*>(data + at), int(length));
        at += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool modem = data[0] & 1;
    ++data;
    --size;
    size_t delivered = 0;
    auto onData = [&](const uint8_t* bytes, int length) {
        if (length < 0 || (length > 0 && !bytes)) std::abort();
        // Every byte handed over was in the input: touch them all for the sanitizer.
        volatile uint8_t sum = 0;
        for (int i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
        delivered += size_t(length);
    };
    if (modem) {
        vq::SIM7080g driver("/dev/vq-fuzz-no-port", nullptr);
        driver.setLocalPort(5683);
        driver.setStatusCallback([](int status, void*) { if (status != 0 && status != 1) std::abort(); }, nullptr);
        feedReads(data, size, driver, [&](const char* bytes, int count) { driver.takeInput(bytes, count, onData); });
        driver.takeInput(nullptr, 0, onData);
    } else {
        vq::RYLR896 driver("/dev/vq-fuzz-no-port", nullptr);
        feedReads(data, size, driver, [&](const char* bytes, int count) { driver.takeInput(bytes, count, onData); });
        driver.takeInput(nullptr, 0, onData);
    }
    if (delivered > size) std::abort();
    return 0;
}
