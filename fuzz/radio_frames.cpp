// What the IEEE 802.15.4 and BLE dongles report and what their links carry, of any content: the
// CC2531's MT frames with data indications, the CC2540's HCI events, the NRF52840's shell reports,
// the CC2640's HID reports, the 802.15.4 receive filter, the BLE-over-Ethernet link header, and
// the 6LoWPAN and IPv6-over-BLE input that lwIP takes (lwIP runs; each input is processed on its
// thread before the next one comes). The drivers have no device open, so what they answer goes
// nowhere.
// Input: the first byte chooses the path (its value modulo 8), the rest are the bytes; for the
// drivers the rest is a run of reads, each one length byte and that many bytes.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "link/CC2531.h"
#include "link/CC2540.h"
#include "link/CC2640.h"
#include "link/NRF52840.h"
#include "link/ble.h"
#include "link/ieee802154.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/loWPAN.h"

#include "lwip/ip6_frag.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "netif/lowpan6.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const noPort = "/dev/vq-fuzz-no-port";

// Touches every byte handed over, so that a length beyond the data shows.
void touch(const uint8_t* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) std::abort();
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
}

template <class feedFn>
void feedReads(const uint8_t* data, size_t size, const feedFn& feed) {
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        feed(data + at, length);
        at += length;
    }
}

// The bottom of a stack: takes what is sent down and drops it.
class sink : public vq::protocol {
public:
    explicit sink(const std::string& type) : protocol(type) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
    int sendUp(vq::msg&) override { return 1; }
};

// Keeps what climbs to it.
class top : public vq::protocol {
public:
    top() : protocol("top") {}
    int getIndex(std::string&, vq::msg&) override { return 2; }
    int sendUp(vq::msg& packet) override {
        touch(packet.getData(-1), packet.getLength(-1));
        return 2;
    }
};

// phy / 802154 / 6lowpan / ip and phy / ethernet / ble / 6lobtle / ip, with lwIP running.
struct stacks {
    sink radioWire{"phy"};
    vq::ieee802154 radio;
    vq::loWPAN lowpan;
    vq::ip lowpanHost{true};

    sink wire{"phy"};
    vq::ethernet eth;
    vq::ble link;
    vq::loBTLE btle;
    vq::ip bleHost{true};
    top above;

    stacks() {
        radioWire.addProtocol("02:00:00:00:00:01", &radio);
        radio.setRadio(1, 0x0777, 11);
        radio.addProtocol("6lowpan", &lowpan);
        lowpan.addProtocol("fd00::ff:fe00:1", &lowpanHost);
        lowpanHost.setIpv6(true);
        radio.init();
        lowpan.init();
        lowpanHost.init();

        wire.addProtocol("02:00:00:00:00:01", &eth);
        eth.addProtocol("ble", &link);
        link.setOwnAddress("02:00:00:00:00:01");
        link.set("Dest_BD_Address", "02:00:00:00:00:02");
        link.setAccessAddress(0x01020304);
        link.addProtocol("6lobtle", &btle);
        btle.addProtocol("fd00::1", &bleHost);
        bleHost.setIpv6(true);
        eth.init();
        link.init();
        btle.init();
        bleHost.init();
        link.addProtocol("top", &above);
    }
};

// Waits until lwIP's thread has handled everything queued to it, then ages out the IPv6
// datagrams it holds in reassembly. lwIP links the fragments of a datagram through a record it
// writes 4 bytes before each fragment header; behind a 6LoWPAN or 6LoBTLE header that record never
// lies on a word boundary, where the leak checker looks for pointers, so fragments held from one
// input to the next would read as leaked. Reassembly across frames is fuzzed through Ethernet,
// where the frames are aligned for it.
void drainLwip() {
    sys_sem_t done;
    if (sys_sem_new(&done, 0) != ERR_OK) return;
    if (tcpip_callback(
            [](void* arg) {
                for (int tick = 0; tick <= IPV6_REASS_MAXAGE; ++tick) ip6_reass_tmr();
                // The 6LoWPAN fragments it holds too (they age in two ticks).
                for (int tick = 0; tick < 3; ++tick) lowpan6_tmr();
                sys_sem_signal(static_cast<sys_sem_t*>(arg));
            },
            &done) == ERR_OK)
        sys_arch_sem_wait(&done, 0);
    sys_sem_free(&done);
}

std::unique_ptr<vq::msg> packetOf(const uint8_t* data, size_t size, const char* tag) {
    auto packet = std::make_unique<vq::msg>();
    packet->setData(data, int(size));
    packet->setProtocol(tag);
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static stacks* s = new stacks();
    if (size < 1) return 0;
    const int path = data[0] % 8;
    ++data;
    --size;
    switch (path) {
    case 0: {
        vq::CC2531 driver(noPort, nullptr);
        feedReads(data, size, [&](const uint8_t* bytes, size_t count) {
            driver.takeInput(bytes, count, [](const vq::CC2531::addrInfo&, const vq::CC2531::addrInfo&,
                                              const uint8_t* payload, int length) { touch(payload, length); });
        });
        break;
    }
    case 1: {
        vq::CC2540 driver(noPort, nullptr);
        feedReads(data, size, [&](const uint8_t* bytes, size_t count) { driver.takeInput(bytes, count); });
        for (const auto& seen : driver.getScanList())
            if (seen.address.size() != 17) std::abort();
        break;
    }
    case 2: {
        vq::NRF52840 driver(noPort, nullptr);
        feedReads(data, size, [&](const uint8_t* bytes, size_t count) {
            driver.takeInput(reinterpret_cast<const char*>(bytes), int(count), touch);
        });
        driver.takeInput(nullptr, 0, touch);
        break;
    }
    case 3: {
        vq::CC2640 driver(noPort, nullptr);
        feedReads(data, size, [&](const uint8_t* bytes, size_t count) { driver.takeReport(bytes, int(count)); });
        break;
    }
    case 4: {
        auto packet = packetOf(data, size, "");
        std::string key;
        s->radio.getIndex(key, *packet);
        break;
    }
    case 5:
        s->link.sendUp(*packetOf(data, size, "ble"));
        s->eth.in(packetOf(data, size, ""), true);
        drainLwip();
        break;
    case 6:
        s->lowpan.sendUp(*packetOf(data, size, "802154"));
        drainLwip();
        break;
    default:
        s->btle.sendUp(*packetOf(data, size, "ble"));
        drainLwip();
        break;
    }
    return 0;
}
