#pragma once
// QCP files (RFC 3625) of EVRC frames, as ffmpeg's QCP reader takes them: the reference decoding
// of frames that no library of this system encodes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vq::test {

// A QCP file (RFC 3625) of EVRC frames, each its rate octet and its data, as ffmpeg reads it.
inline std::string qcpFile(const std::vector<std::vector<uint8_t>>& frames)
{
    auto u16 = [](std::string& out, unsigned v) { out += char(v & 0xFF); out += char(v >> 8 & 0xFF); };
    auto u32 = [&](std::string& out, unsigned v) { u16(out, v & 0xFFFF); u16(out, v >> 16); };
    std::string format;
    format += char(1);
    format += char(0);
    const uint8_t evrcGuid[16] = {0x8d, 0xd4, 0x89, 0xe6, 0x76, 0x90, 0xb5, 0x46,
                                  0x91, 0xef, 0x73, 0x6a, 0x51, 0x00, 0xce, 0xb4};
    format.append(reinterpret_cast<const char*>(evrcGuid), 16);
    u16(format, 1);
    format += std::string(80, '\0');
    u16(format, 9600);
    u16(format, 0);     // variable packets
    u16(format, 160);
    u16(format, 8000);
    u16(format, 16);
    // The rate map (8 entries of size and rate) holds quarter rate too, which EVRC does not have:
    // its decoder takes such a frame for an erasure and conceals it.
    u32(format, 4);
    for (const auto& [size, rate] : {std::pair{22, 4}, {10, 3}, {5, 2}, {2, 1}}) {
        format += char(size);
        format += char(rate);
    }
    format += std::string(16 - 8 + 20, '\0');
    std::string data;
    for (const auto& f : frames)
        data.append(f.begin(), f.end());
    std::string body = "QLCMfmt ";
    u32(body, unsigned(format.size()));
    body += format;
    body += "vrat";
    u32(body, 8);
    u32(body, 1);
    u32(body, unsigned(frames.size()));
    body += "data";
    u32(body, unsigned(data.size()));
    body += data;
    if (data.size() % 2)
        body += '\0';
    std::string file = "RIFF";
    u32(file, unsigned(body.size()));
    return file + body;
}

} // namespace vq::test
