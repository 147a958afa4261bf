#pragma once
// Classic pcap bytes for the capture tests: a reader that checks every length against the bytes
// present, and a writer of hand-made files for the replay tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vq::test {

struct pcapRecord {
    uint32_t seconds = 0, micros = 0, captured = 0, wire = 0;
    std::vector<uint8_t> bytes;
};

struct pcapContent {
    bool valid = false;          // a whole global header with the little-endian microsecond magic
    uint32_t linkType = 0;
    uint32_t snapshot = 0;
    std::vector<pcapRecord> records;
    size_t leftOver = 0;         // bytes after the last whole record
};

inline uint32_t le32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

inline pcapContent parsePcap(const std::string& b) {
    pcapContent c;
    if (b.size() < 24 || le32(b, 0) != 0xa1b2c3d4u || b[4] != 2 || b[6] != 4) return c;
    c.valid = true;
    c.snapshot = le32(b, 16);
    c.linkType = le32(b, 20);
    size_t at = 24;
    while (b.size() - at >= 16) {
        pcapRecord r{le32(b, at), le32(b, at + 4), le32(b, at + 8), le32(b, at + 12), {}};
        if (r.captured > b.size() - at - 16) break;
        r.bytes.assign(b.begin() + long(at + 16), b.begin() + long(at + 16 + r.captured));
        c.records.push_back(std::move(r));
        at += 16 + r.captured;
    }
    c.leftOver = b.size() - at;
    return c;
}

inline void putLe32(std::string& out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// A file of the given magic (link type 1) with one record per entry.
inline std::string pcapBytes(const std::vector<pcapRecord>& records, uint32_t magic = 0xa1b2c3d4u) {
    std::string out;
    putLe32(out, magic);
    out += std::string("\x02\x00\x04\x00", 4);
    putLe32(out, 0);
    putLe32(out, 0);
    putLe32(out, 65535);
    putLe32(out, 1);
    for (const pcapRecord& r : records) {
        putLe32(out, r.seconds);
        putLe32(out, r.micros);
        putLe32(out, r.captured ? r.captured : uint32_t(r.bytes.size()));
        putLe32(out, r.wire ? r.wire : uint32_t(r.bytes.size()));
        out.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    }
    return out;
}

} // namespace vq::test
