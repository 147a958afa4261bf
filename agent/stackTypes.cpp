// The argument grammar of the network and media type words.
#include "agent/stackTypes.h"

#include <climits>
#include <utility>

namespace vq {

namespace {

struct codecName {
    const char* name;
    const char* className;
};

// Encoding names and the codec classes made for them, in the order they are tested.
const codecName audioCodecs[] = {
    {"pcmu", "g711u"},   {"pcma", "g711a"},   {"iLBC", "ilbc"},      {"gsm", "gsmfr"},
    {"lpc10", "lpc10"},  {"x-msrta", "rta"},  {"opus", "opus"},      {"silk", "silk"},
    {"gsm-efr", "gsmefr"}, {"lpc", "lpc"},    {"speex", "speex"},    {"g729", "g729"},
    {"telephone-event", "rfc4733"}, {"evrc", "evrc"}, {"mp4v-latm", "aac"}, {"mpa", "mpa"},
    {"g723", "g7231"},   {"isac", "isac"},    {"g7221", "g7221"},    {"g726", "g726"},
    {"g722", "g722"},    {"g728", "g728"},    {"g718", "g718"},      {"evs", "evs"},
    {"amr-wb", "amrwb"}, {"amr", "amr"},
};
const codecName videoCodecs[] = {
    {"h263", "h263"}, {"h264", "h264"}, {"h265", "h265"},   {"h261", "h261"},
    {"vp8", "vp8"},   {"mpv", "mpegVideo"}, {"mp4v-es", "mpeg4Video"}, {"theora", "theora"},
};

template <size_t N>
std::string lookUp(const codecName (&table)[N], const std::string& name) {
    for (const auto& entry : table) {
        std::string wanted = entry.name;
        // "iLBC" is the one name compared without regard to case.
        bool same = wanted == "iLBC" ? foldedLower(name) == "ilbc" : name == wanted;
        if (same) return entry.className;
    }
    return std::string();
}

} // namespace

std::string foldedLower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool isAddressLiteral(const std::string& text, bool& ipv6) {
    size_t colons = 0;
    bool letter = false;
    for (char c : text) {
        if (c == ':') ++colons;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    }
    ipv6 = colons >= 2;
    if (ipv6) {
        uint8_t bytes[16];
        return textToIpv6(text.c_str(), bytes);
    }
    return !letter && !text.empty();
}

std::string codecClassName(const std::string& media, const std::string& name) {
    if (media.find("audio") != std::string::npos) return lookUp(audioCodecs, name);
    if (media.find("video") != std::string::npos) return lookUp(videoCodecs, name);
    return std::string();
}

bool parseIpRange(const std::string& text, ipRangeSpec& out) {
    std::string spec = text;
    size_t hash = spec.find('#');
    if (hash != std::string::npos) {
        std::string values = spec.substr(hash + 1);
        size_t slash = values.find('/');
        out.a = leadingNumber(values.substr(0, slash));
        if (slash != std::string::npos) out.b = leadingNumber(values.substr(slash + 1));
        spec.resize(hash);
    }
    size_t slash = spec.find('/');
    if (slash != std::string::npos) {
        out.count = leadingNumber(spec.substr(slash + 1));
        spec.resize(slash);
    }
    size_t split = spec.rfind('.');
    if (split == std::string::npos) split = spec.rfind(':');
    if (split == std::string::npos) return false;
    std::optional<long> first = decimalNumber(spec.substr(split + 1));
    if (!first || out.count <= 0 || *first > LONG_MAX - out.count) return false;
    out.prefix = spec.substr(0, split + 1);
    out.first = *first;
    return true;
}

bool isPortNumber(const std::string& text) {
    // A key such as "udp/70000" would otherwise serve port 4464 without a word said.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::stol(text) <= 65535;
}

udpPortSpec parseUdpPort(const std::string& text) {
    udpPortSpec out;
    size_t hash = text.find('#');
    out.port = text.substr(0, hash);
    if (hash != std::string::npos) {
        std::string values = text.substr(hash + 1);
        size_t slash = values.find('/');
        out.range = leadingNumber(values.substr(0, slash));
        if (slash != std::string::npos) out.skip = leadingNumber(values.substr(slash + 1));
    }
    return out;
}

} // namespace vq
