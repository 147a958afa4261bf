/*
 * Builds an SDP answer to a browser's audio offer, along with the random identifiers and
 * certificate fingerprint that go into it. The offer is parsed into a list of audio formats, which
 * is matched by name against the codecs of the rtp layer; the layer then supplies the address and
 * port. Without a common format no SDP text is written. Nothing is shared between calls except
 * what the layer itself holds.
 */
#include "media/layers/webRtcAnswer.h"

#include "media/codec/baseCodec.h"
#include "media/layers/rtp.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

namespace vq {

std::string randomLetters(size_t count, bool upperOnly)
{
    // Bytes from 208 on are drawn again: 208 is a multiple of 26 and of 52, so no letter is
    // favoured.
    std::string out;
    // Bytes come in batches, and rejected ones simply cost another pass of the outer loop. If
    // getrandom returns -1 the inner loop does not run, so uninitialised bytes are never used.
    unsigned char pool[64];
    while (out.size() < count) {
        const ssize_t n = ::getrandom(pool, sizeof pool, 0);
        for (ssize_t i = 0; i < n && out.size() < count; ++i) {
            if (pool[i] >= 208)
                continue;
            // Byte 79 gives 79 % 52 = 27 and so 'b', or with upperOnly 79 % 26 = 1 and so 'B'.
            const int k = upperOnly ? pool[i] % 26 : pool[i] % 52;
            out += char(k < 26 ? 'A' + k : 'a' + k - 26);
        }
    }
    return out;
}

// Hashes the DER form of the first certificate in the PEM file. Every failure gives an empty
// string, which buildWebRtcAnswer takes as a sign to leave the fingerprint line out.
std::string certificateFingerprint(const std::string& pemFile)
{
    if (pemFile.empty())
        return std::string();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
    if (!file)
        return std::string();
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert)
        return std::string();
    // The pointer must start as null: i2d_X509 then allocates the buffer itself, and the caller
    // has to release it.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0)
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool done = EVP_Digest(der, size_t(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    // Freed before the result is checked, so a failed digest does not leak the buffer.
    OPENSSL_free(der);
    if (!done)
        return std::string();
    std::string text = "sha-256 ";
    // Room for two hex digits and the terminating null.
    char pair[4];
    for (unsigned int i = 0; i < digestLength; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        if (i)
            text += ':';
        text += pair;
    }
    return text;
}

namespace {

struct offeredFormat {
    int payloadType = -1;
    // Stays empty for a payload type with no known mapping, and such a format is never matched.
    std::string name; // encoding name, lower case
    std::string rtpmap; // "name/rate[/channels]" as offered
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The audio formats of the offer's first audio media line.
std::vector<offeredFormat> audioFormats(const std::string& offer)
{
    std::vector<offeredFormat> formats;
    std::istringstream in(offer);
    bool inAudio = false, seen = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            // Any later media line, a second audio one included, turns this off, so its rtpmap
            // lines cannot alter the formats already collected.
            inAudio = !seen && line.rfind("m=audio ", 0) == 0;
            if (!inAudio)
                continue;
            seen = true;
            std::istringstream words(line.substr(2));
            std::string media, port, proto, pt;
            words >> media >> port >> proto;
            while (words >> pt && formats.size() < 128) {
                offeredFormat f;
                f.payloadType = int(codecNumber(pt));
                if (f.payloadType < 0 || f.payloadType > 127)
                    continue;
                // Payload types 0 and 8 are static, so an offer may list them without an rtpmap
                // line. An rtpmap line that does follow replaces these defaults.
                if (f.payloadType == 0)
                    f.name = "pcmu", f.rtpmap = "PCMU/8000";
                else if (f.payloadType == 8)
                    f.name = "pcma", f.rtpmap = "PCMA/8000";
                formats.push_back(f);
            }
        } else if (inAudio && line.rfind("a=rtpmap:", 0) == 0) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos)
                continue;
            // For "a=rtpmap:111 opus/48000/2" the blank is at 12, so the three characters from 9
            // give 111 and the rest becomes the map, with "opus" as the name.
            const int pt = int(codecNumber(line.substr(9, blank - 9)));
            // "name/rate[/channels]" is one token: it ends at the first blank or control
            // character, which never goes into the answer.
            std::string map = line.substr(blank + 1, 64);
            const size_t tokenEnd = std::find_if(map.begin(), map.end(), [](unsigned char c) {
                                        return c <= 0x20 || c == 0x7F;
                                    }) -
                                    map.begin();
            // With no such character found, tokenEnd equals the length and nothing is erased.
            map.erase(tokenEnd);
            for (offeredFormat& f : formats)
                if (f.payloadType == pt) {
                    f.rtpmap = map;
                    f.name = lower(map.substr(0, map.find('/')));
                }
        }
    }
    return formats;
}

} // namespace

// Callers should judge success by sdp, not by the other fields: when no codec matches, msid and
// icePwd are already filled in.
webRtcAnswer buildWebRtcAnswer(rtp& layer, const std::string& offer, const webRtcAnswerInputs& inputs)
{
    webRtcAnswer answer;
    // The size check comes before any parsing, which bounds the work an offer can cause.
    if (!layer.isNegotiateSrtp() || offer.size() > WEBRTC_OFFER_LIMIT)
        return answer;
    answer.msid = randomLetters(64, false);
    answer.icePwd = randomLetters(24, false);
    const std::string fingerprint = certificateFingerprint(inputs.certFile);

    // The layer's codecs in its order, each at the browser's payload type for it.
    std::string payloadTypes, formatLines;
    const std::vector<offeredFormat> offered = audioFormats(offer);
    // The layer's list has no count here; the first null codec ends it.
    for (size_t i = 0;; ++i) {
        std::shared_ptr<baseCodec> codec = layer.getCodecByIndex(i);
        if (!codec)
            break;
        if (!codec->isEnabled() || codec->getMediaType() != "audio")
            continue;
        for (const offeredFormat& f : offered) {
            if (f.name.empty() || f.name != lower(codec->getName()))
                continue;
            payloadTypes += " " + std::to_string(f.payloadType);
            formatLines += "a=rtpmap:" + std::to_string(f.payloadType) + " " + f.rtpmap + "\n";
            const std::string fmtp = codec->getFmtp(1);
            // Format parameters come from the layer's codec, not from the offer.
            if (!fmtp.empty())
                formatLines += "a=fmtp:" + std::to_string(f.payloadType) + " " + fmtp + "\n";
            // One payload type per codec: the first match in the offer's order wins.
            break;
        }
    }
    if (payloadTypes.empty())
        return answer;

    std::string address, port;
    int addressRange = 0, addressSkip = 0, portRange = 1, portSkip = 1;
    if (!layer.getL3L4Add(address, addressRange, addressSkip, port, portRange, portSkip))
        address.clear(), port = "9";
    answer.iceUfrag = randomLetters(4, true);
    const std::string now = std::to_string(long(std::time(nullptr)));
    std::string& sdp = answer.sdp;
    sdp = "v=0\no=- " + now + " 2 IN IP4 " + inputs.sessionAddress + "\ns=-\nt=0 0\na=group:BUNDLE 0\n"
          "a=extmap-allow-mixed\na=msid-semantic: WMS " + answer.msid + "\n";
    sdp += "m=audio " + std::to_string(codecNumber(port)) + " UDP/TLS/RTP/SAVPF" + payloadTypes + "\n";
    sdp += "c=IN IP4 " + (address.empty() ? std::string("0.0.0.0") : address) + "\n";
    // These attributes describe the payload types of the audio line, so they must come after it.
    sdp += formatLines;
    sdp += "a=ice-ufrag:" + answer.iceUfrag + "\na=ice-pwd:" + answer.icePwd + "\n";
    if (!fingerprint.empty())
        sdp += "a=fingerprint:" + fingerprint + "\n";
    // The mid value has to equal the one in the BUNDLE group above. With "passive" the browser
    // starts the DTLS handshake. One identifier serves as both stream and track id, and matches
    // the WMS line.
    sdp += "a=setup:passive\na=mid:0\na=rtcp-mux\na=msid:" + answer.msid + " " + answer.msid + "\na=sendrecv\n";
    return answer;
}

} // namespace vq
