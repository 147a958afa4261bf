#pragma once
// Bit-level helpers of the AMR family's payloads: a most-significant-first bit writer and a
// reader that never reads past the bytes it was given, and the AMR sort tables.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq::amr {

class bitWriter {
public:
    void write(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            put((value >> i) & 1);
    }
    // The first n bits of bytes, most significant first.
    void writeFrom(const uint8_t* bytes, int n)
    {
        int i = 0;
        if ((bits & 7) == 0 && n >= 8) {
            // On an octet boundary whole octets are copied.
            const int whole = n / 8;
            data.insert(data.end(), bytes, bytes + whole);
            bits += size_t(whole) * 8;
            i = whole * 8;
        }
        for (; i < n; ++i)
            put((bytes[i >> 3] >> (7 - (i & 7))) & 1);
    }
    void align()
    {
        while (bits & 7)
            put(0);
    }
    size_t bitCount() const { return bits; }
    size_t byteCount() const { return (bits + 7) / 8; }
    std::vector<uint8_t>& bytes() { return data; }

private:
    void put(uint32_t bit)
    {
        if ((bits & 7) == 0)
            data.push_back(0);
        if (bit)
            data.back() |= uint8_t(0x80 >> (bits & 7));
        ++bits;
    }
    std::vector<uint8_t> data;
    size_t bits = 0;
};

class bitReader {
public:
    bitReader(const uint8_t* bytes, size_t length) : data(bytes), total(length * 8) {}
    bool has(size_t n) const { return pos + n <= total; }
    // n bits (at most 32); bits past the end read as zero and are not counted.
    uint32_t read(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t bit = 0;
            if (pos < total) {
                bit = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
                ++pos;
            }
            v = (v << 1) | bit;
        }
        return v;
    }
    // n bits into the leading bits of out (which must hold them), the rest of the last octet zero.
    void readInto(uint8_t* out, int n)
    {
        for (int i = 0; i < (n + 7) / 8; ++i)
            out[i] = 0;
        int i = 0;
        if ((pos & 7) == 0 && n >= 8) {
            // On an octet boundary the whole octets present are copied.
            const size_t whole = std::min(size_t(n / 8), (total - pos) / 8);
            std::copy(data + pos / 8, data + pos / 8 + whole, out);
            pos += whole * 8;
            i = int(whole * 8);
        }
        for (; i < n; ++i)
            if (read(1))
                out[i >> 3] |= uint8_t(0x80 >> (i & 7));
    }
    void skip(size_t n) { pos = std::min(total, pos + n); }
    void align()
    {
        while ((pos & 7) && pos < total)
            ++pos;
    }
    size_t position() const { return pos; }
    size_t remainingBytes() const { return (total - pos) / 8; }

private:
    const uint8_t* data;
    size_t total;
    size_t pos = 0;
};

// The 3GPP TS 26.101 Annex B order of the narrow-band speech modes 0 to 7: transmitted bit i is
// codec bit table[i]. Null for other types.
const uint8_t* amrSortTable(int mode, int& bits);

// The 3GPP TS 26.201 Annex B order of the wide-band speech modes 0 to 8, in the same sense.
const uint16_t* amrwbSortTable(int mode, int& bits);

// Applies a sort table to the first `bits` bits of frame (forward: out[i] = in[table[i]]).
void applySortTable(uint8_t* frame, const uint8_t* table, int bits, bool forward);
void applySortTable(uint8_t* frame, const uint16_t* table, int bits, bool forward);

} // namespace vq::amr
