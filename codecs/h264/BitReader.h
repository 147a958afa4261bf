#pragma once
// The bit reader over one NAL unit's RBSP: the payload is converted once into big-endian 32-bit
// words with the emulation-prevention bytes removed, so every read is a shift and a mask on at
// most two words. Reads past the data deliver zero bits and never leave the buffer.
#include <cstdint>
#include <vector>

namespace vq {

class BitReader {
public:
    // Allocates size bytes of word area; the whole area counts as data until a reset.
    void alloc(uint32_t size);
    void free();
    uint32_t capacity() const { return capacity_; }
    // Starts reading over bits / 8 bytes from the beginning of the word area.
    void reset(uint32_t bits);

    // Converts payload bytes (those after the NAL unit header) into the word area and starts
    // reading them. The caller has made sure that length + 12 bytes fit the capacity.
    void loadNalPayload(const uint8_t* bytes, uint32_t length);

    uint32_t readBits(int n); // 1 <= n <= 32
    uint32_t readBit() { return readBits(1); }
    uint32_t peekBits(int n) const;
    // The next 64 bits, first bit highest (zero bits past the data), and a skip of n of them;
    // a reader of many short codes keeps such a window and skips once per group of codes.
    uint64_t peek64() const;
    void skipBits(uint32_t n);
    uint32_t readUe();
    int32_t readSe();
    // Drops the bits up to the next byte boundary; 1 when they were all zero.
    int skipToByte();
    bool moreRbspData() const;
    bool fewerThan9Bits() const { return remainingBits() < 9; }
    // Positions the reader on the rbsp_stop_one_bit: the last 1 bit of the data.
    void seekToTrailingBits();

    // Unread bits of the data; negative once reads went past it.
    int64_t remainingBits() const;
    // Set by a read that the syntax cannot hold (an Exp-Golomb code over 32 bits).
    bool error() const { return error_; }
    void setError() { error_ = true; }

    uint32_t endOffset() const { return endOffset_; }
    uint32_t nextOffset() const { return nextOffset_; }

private:
    static uint32_t mask(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }
    uint32_t fetch(uint32_t offset) const {
        const uint32_t index = offset / 4;
        return index < validWords_ ? words_[index] : 0;
    }

    std::vector<uint32_t> words_;
    uint32_t capacity_ = 0;
    uint32_t validWords_ = 0; // words written by the last load; those beyond read as zero
    uint32_t endOffset_ = 0;
    uint32_t nextOffset_ = 0;
    int bitsLeft_ = 0;
    uint32_t currentWord_ = 0;
    bool error_ = false;
};

// The reads of every syntax element, inline.
inline uint32_t BitReader::readBits(int n) {
    if (n <= bitsLeft_) {
        bitsLeft_ -= n;
        return n == 32 ? currentWord_ : (currentWord_ >> bitsLeft_) & mask(n);
    }
    uint32_t high = bitsLeft_ ? currentWord_ & mask(bitsLeft_) : 0;
    int need = n - bitsLeft_;
    currentWord_ = fetch(nextOffset_);
    if (nextOffset_ < 0xFFFFFFF0u) nextOffset_ += 4;
    bitsLeft_ = 32 - need;
    uint32_t low = need == 32 ? currentWord_ : currentWord_ >> bitsLeft_;
    return need == 32 ? low : (high << need) | low;
}

inline uint32_t BitReader::peekBits(int n) const {
    if (n <= bitsLeft_) return n == 32 ? currentWord_ : (currentWord_ >> (bitsLeft_ - n)) & mask(n);
    // The unread bits of the current word followed by the next word, from the top.
    const uint64_t window = (uint64_t(currentWord_) << 32 | fetch(nextOffset_)) << (32 - bitsLeft_);
    return uint32_t(window >> (64 - n));
}

inline uint64_t BitReader::peek64() const {
    const uint64_t next = uint64_t(fetch(nextOffset_)) << 32 | fetch(nextOffset_ + 4);
    if (bitsLeft_ == 0) return next;
    // The unread low bits of the current word go to the top; its read bits fall off.
    return uint64_t(currentWord_) << (64 - bitsLeft_) | next >> bitsLeft_;
}

inline void BitReader::skipBits(uint32_t n) {
    for (; n > 32; n -= 32) readBits(32);
    if (n) readBits(int(n));
}

} // namespace vq
