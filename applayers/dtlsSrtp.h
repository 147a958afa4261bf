#pragma once
// DTLS-SRTP (RFC 5764): once a DTLS handshake of a tls layer over UDP completes, the rtp layer
// beside it on the same udp layer (Negotiate_SRTP on) gets the SRTP master keys and salts
// exported from the session, and its negotiated media: the local and remote media lists, the
// local address and port of the layers below, and the remote address and port, which a
// browser's ICE candidate in the local subnet may replace.
//
// The 60 exported bytes ("EXTRACTOR-dtls_srtp", no context) are laid out as RFC 5764 4.2 gives
// them: client key, server key (16 bytes each), client salt, server salt (14 bytes each). They are
// wiped once they have been handed over.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;

namespace vq {

class tls;

constexpr size_t srtpKeyingLength = 60;
constexpr size_t srtpMasterKeyLength = 16;
constexpr size_t srtpMasterSaltLength = 14;

struct srtpKeyingMaterial {
    std::array<uint8_t, srtpMasterKeyLength> clientKey{};
    std::array<uint8_t, srtpMasterKeyLength> serverKey{};
    std::array<uint8_t, srtpMasterSaltLength> clientSalt{};
    std::array<uint8_t, srtpMasterSaltLength> serverSalt{};
    ~srtpKeyingMaterial();
};

// Splits the exported bytes as RFC 5764 4.2 lays them out.
void splitSrtpKeyingMaterial(const uint8_t exported[srtpKeyingLength], srtpKeyingMaterial& out);
// Exports the keying material of the session; false when the export fails.
bool exportSrtpKeyingMaterial(SSL* session, srtpKeyingMaterial& out);

// The ICE candidate that replaces the remote address and port: of the lines in order, the last
// one with seven blank-separated fields whose address (fifth field) lies in the local subnet
// (`parse` turns an address text into a 32-bit value in network order; false when it cannot)
// and whose port (sixth field) is above 1024. False when none qualifies.
bool chooseSrtpCandidate(const std::vector<std::string>& lines, const std::string& localAddress,
                         const std::string& mask, const std::function<bool(const std::string& text, uint32_t& value)>& parse,
                         std::string& address, std::string& port);

// The step the tls layer runs once per DTLS connection right after its handshake completed.
void handOverSrtp(tls& layer, SSL* session);

} // namespace vq
