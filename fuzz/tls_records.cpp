// TCP segments and datagrams of any content fed to a connection state of the tls layer, as the
// layer feeds what arrives from below: a server state, or a client state that has sent its
// ClientHello, over TLS or DTLS. The first byte chooses: bit 0 DTLS, bit 1 client. Then come
// chunks, each a 16-bit big-endian length and that many bytes (fewer at the end); each chunk is
// one segment or datagram. What the state answers goes nowhere.
#include "applayers/tls.h"
#include "applayers/tlsInfo.h"
#include "core/msg.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

const char* const certificate = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIUEHFTxxpQQ9AbNd3Unjaivxx2Oz4wCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHdnEtZnV6ejAgFw0yNjEyMTgwNzA0MDZaGA8yMTI2MTEyNDA3
MDQwNlowEjEQMA4GA1UEAwwHdnEtZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABG3sSRr4yb8UjiYhyG5ItDFjPA7cn/UjJjKXVtqFt8u2jQImgehblibr95a5
pgJQ7a8LskmllSAybbNYN5IhenejUzBRMB0GA1UdDgQWBBSYEWwb1lXzRzRWyFsn
X7oisvPkwTAfBgNVHSMEGDAWgBSYEWwb1lXzRzRWyFsnX7oisvPkwTAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIDUrbrUwokro4DmbSWIfWcfSqsv3
6DroaIWavk3uzpEvAiEA1v5S4FB/W16TaheWQiy50YgrJ/BLeV/AkHpXe2L0Dyo=
-----END CERTIFICATE-----
)";

// A key made for this target only; it protects nothing.
const char* const privateKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzhd5U4nvJEsU9gJT
jC4pG1S+OTAu8FziIGJDOs3Ii82hRANCAARt7Eka+Mm/FI4mIchuSLQxYzwO3J/1
IyYyl1bahbfLto0CJoHoW5Ym6/eWuaYCUO2vC7JJpZUgMm2zWDeSIXp3
-----END PRIVATE KEY-----
)";

struct owners {
    vq::tls stream, datagram;
    owners() {
        for (vq::tls* layer : {&stream, &datagram}) {
            layer->setLogLevel(0);
            layer->set("Content_Certificate", certificate);
            layer->set("Content_Key", privateKey);
        }
        datagram.set("Method", "7");
    }
};

owners& layers() {
    static owners o;
    return o;
}

void dropOutput(vq::tlsInfo& state) {
    bool drainer = false;
    while (state.nextOutput(drainer)) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool datagram = data[0] & 1, client = data[0] & 2;
    vq::tls& owner = datagram ? layers().datagram : layers().stream;
    vq::tlsInfo state(&owner, false, false, "", client ? "" : owner.getCertFile(), client ? "" : owner.getKeyFile(),
                      client, datagram, "192.0.2.10");
    if (client) {
        auto hello = std::make_unique<vq::msg>();
        hello->setData("x", 1);
        state.processDown(std::move(hello));
        dropOutput(state);
    }
    size_t at = 1;
    while (at < size) {
        size_t length = size - at >= 2 ? size_t(data[at]) << 8 | data[at + 1] : 0;
        at += 2;
        if (at > size) break;
        if (length > size - at) length = size - at;
        vq::msg packet;
        packet.setData(data + at, int(length));
        at += length;
        const vq::msg carrier(packet);
        bool plain = state.processUp(packet);
        if (!plain && state.checkNegotiated()) plain = state.takePlaintext(packet);
        state.queueOutput(carrier);
        dropOutput(state);
        if (datagram) state.handleTimeout();
        dropOutput(state);
    }
    return 0;
}
