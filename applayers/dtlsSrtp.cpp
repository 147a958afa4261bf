#include "applayers/dtlsSrtp.h"

#include "applayers/tls.h"
#include "net/ip.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <cstring>

namespace vq {

namespace {

const char exporterLabel[] = "EXTRACTOR-dtls_srtp";

// Splits at blanks into at most `count` fields, the last taking the rest of the line.
bool splitFields(const std::string& line, size_t count, std::vector<std::string>& fields)
{
    fields.clear();
    size_t at = 0;
    while (fields.size() + 1 < count) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) return false;
        const size_t end = line.find(' ', at);
        if (end == std::string::npos) return false;
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return false;
    fields.push_back(line.substr(at));
    return fields.size() == count;
}

bool isDecimal(const std::string& text)
{
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

srtpKeyingMaterial::~srtpKeyingMaterial()
{
    OPENSSL_cleanse(clientKey.data(), clientKey.size());
    OPENSSL_cleanse(serverKey.data(), serverKey.size());
    OPENSSL_cleanse(clientSalt.data(), clientSalt.size());
    OPENSSL_cleanse(serverSalt.data(), serverSalt.size());
}

void splitSrtpKeyingMaterial(const uint8_t exported[srtpKeyingLength], srtpKeyingMaterial& out)
{
    std::memcpy(out.clientKey.data(), exported, srtpMasterKeyLength);
    std::memcpy(out.serverKey.data(), exported + 16, srtpMasterKeyLength);
    std::memcpy(out.clientSalt.data(), exported + 32, srtpMasterSaltLength);
    std::memcpy(out.serverSalt.data(), exported + 46, srtpMasterSaltLength);
}

bool exportSrtpKeyingMaterial(SSL* session, srtpKeyingMaterial& out)
{
    if (!session) return false;
    uint8_t exported[srtpKeyingLength] = {};
    const bool ok = SSL_export_keying_material(session, exported, sizeof exported, exporterLabel,
                                               sizeof exporterLabel - 1, nullptr, 0, 0) == 1;
    if (ok) splitSrtpKeyingMaterial(exported, out);
    OPENSSL_cleanse(exported, sizeof exported);
    return ok;
}

bool chooseSrtpCandidate(const std::vector<std::string>& lines, const std::string& localAddress,
                         const std::string& mask, const std::function<bool(const std::string& text, uint32_t& value)>& parse,
                         std::string& address, std::string& port)
{
    uint32_t local = 0, netmask = 0;
    if (!parse(localAddress, local) || !parse(mask, netmask)) return false;
    local = ntohl(local);
    netmask = ntohl(netmask);
    bool found = false;
    std::vector<std::string> fields;
    for (const std::string& line : lines) {
        if (!splitFields(line, 7, fields)) continue;
        uint32_t candidate = 0;
        if (!parse(fields[4], candidate)) continue;
        candidate = ntohl(candidate);
        if ((candidate & netmask) != (local & netmask)) continue;
        if (!isDecimal(fields[5]) || std::stol(fields[5]) <= 1024) continue;
        address = fields[4];
        port = fields[5];
        found = true;
    }
    return found;
}

namespace {

ip* ipBelow(tls& layer) { return dynamic_cast<ip*>(layer.findLower("ip")); }

} // namespace

void handOverSrtp(tls& layer, SSL* session)
{
    srtpKeyTaker* rtp = layer.findSrtpRtp();
    if (!rtp) return;
    srtpKeyingMaterial keys;
    if (!exportSrtpKeyingMaterial(session, keys)) return;
    rtp->setSrtpMasterKey(keys.serverKey.data(), keys.serverKey.size());
    rtp->setSrtpMasterSalt(keys.serverSalt.data(), keys.serverSalt.size());

    srtpKeyTaker::mediaList local, remote;
    if (!rtp->getSrtpMedia(local, remote)) return;
    srtpKeyTaker::mediaHandOver h;
    h.local = &local;
    h.remote = &remote;
    h.encodingNames = local.encodingNames;
    h.payloadTypes = local.payloadTypes;
    h.fmtps = local.fmtps;
    h.localAddress = local.address;
    h.localPort = std::to_string(local.port);
    ip* ipLayer = ipBelow(layer);
    if (ipLayer) h.localAddress = ipLayer->getName();
    if (protocol* transport = layer.getLower()) {
        const std::string name = transport->getName();
        const size_t slash = name.find('/');
        if (slash != std::string::npos) h.localPort = name.substr(slash + 1);
    }
    h.remoteAddress = remote.address;
    h.remotePort = std::to_string(remote.port);
    if (ipLayer && !ipLayer->isIPv6()) {
        // Addresses as the ip layer's own parser reads them.
        auto parse = [ipLayer](const std::string& text, uint32_t& value) {
            uint8_t bytes[4] = {};
            if (!ipLayer->stringToAddress(text, std::span<uint8_t>(bytes, 4))) return false;
            std::memcpy(&value, bytes, 4);
            return true;
        };
        std::string address, port;
        if (chooseSrtpCandidate(remote.candidates, h.localAddress, ipLayer->getMask(), parse, address, port)) {
            h.remoteAddress = address;
            h.remotePort = port;
        }
    }
    h.clientKey = keys.clientKey.data();
    h.clientSalt = keys.clientSalt.data();
    rtp->newMedia(h);
}

} // namespace vq
