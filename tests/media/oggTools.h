#pragma once
// Ogg files for the speech stack tests: packets written as one logical stream (each audio packet
// on a page of its own, its granule position the running sample count) and the packets of the
// first logical stream of a file read back in order.
#include "codecStackTools.h"

#include <ogg/ogg.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vq::test {

// headers: packets that go on pages of their own before the audio; granuleStep: granule units
// per audio packet.
inline void writeOgg(const std::string& path, const std::vector<Bytes>& headers, const std::vector<Bytes>& packets,
                     int64_t granuleStep, int64_t granuleStart = 0)
{
    std::ofstream out(path, std::ios::binary);
    ogg_stream_state os;
    ogg_stream_init(&os, 0x5157);
    auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&os, &page) != 0) {
            out.write(reinterpret_cast<const char*>(page.header), page.header_len);
            out.write(reinterpret_cast<const char*>(page.body), page.body_len);
        }
    };
    int64_t number = 0;
    for (const Bytes& h : headers) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(h.data());
        p.bytes = long(h.size());
        p.b_o_s = number == 0;
        p.packetno = number++;
        ogg_stream_packetin(&os, &p);
        flush();
    }
    int64_t granule = granuleStart;
    for (size_t i = 0; i < packets.size(); ++i) {
        granule += granuleStep;
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(packets[i].data());
        p.bytes = long(packets[i].size());
        p.e_o_s = i + 1 == packets.size();
        p.granulepos = granule;
        p.packetno = number++;
        ogg_stream_packetin(&os, &p);
        flush();
    }
    ogg_stream_clear(&os);
}

inline std::vector<Bytes> readOggPackets(const std::string& path)
{
    const Bytes file = readBytes(path);
    std::vector<Bytes> packets;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char* buffer = ogg_sync_buffer(&oy, long(file.size()));
    std::memcpy(buffer, file.data(), file.size());
    ogg_sync_wrote(&oy, long(file.size()));
    ogg_stream_state os;
    bool started = false;
    ogg_page page;
    while (ogg_sync_pageout(&oy, &page) == 1) {
        if (!started) {
            ogg_stream_init(&os, ogg_page_serialno(&page));
            started = true;
        }
        if (ogg_stream_pagein(&os, &page) != 0)
            continue;
        ogg_packet p;
        while (ogg_stream_packetout(&os, &p) == 1)
            packets.emplace_back(p.packet, p.packet + p.bytes);
    }
    if (started)
        ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return packets;
}

} // namespace vq::test
