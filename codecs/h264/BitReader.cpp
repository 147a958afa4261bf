#include "codecs/h264/BitReader.h"

#include <algorithm>
#include <cstring>

namespace vq {

void BitReader::alloc(uint32_t size) {
    words_.assign((size + 7) / 8 * 2, 0);
    capacity_ = size;
    validWords_ = static_cast<uint32_t>(words_.size());
    endOffset_ = size;
    nextOffset_ = 0;
    bitsLeft_ = 0;
    currentWord_ = 0;
    error_ = false;
}

void BitReader::free() {
    words_.clear();
    words_.shrink_to_fit();
    capacity_ = 0;
    validWords_ = 0;
    endOffset_ = 0;
}

void BitReader::reset(uint32_t bits) {
    endOffset_ = bits / 8;
    nextOffset_ = 0;
    bitsLeft_ = 0;
    currentWord_ = 0;
    error_ = false;
}

void BitReader::loadNalPayload(const uint8_t* bytes, uint32_t length) {
    // The kept bytes go in order into the word area, which is then turned into big-endian words.
    // Between zero bytes nothing is removed, so those runs are copied whole.
    const uint32_t room = static_cast<uint32_t>(words_.size());
    const size_t roomBytes = size_t(room) * 4;
    auto* out = reinterpret_cast<uint8_t*>(words_.data());
    size_t kept = 0;
    int zeros = 0;
    for (uint32_t i = 0; i < length;) {
        if (zeros == 0) {
            const void* zero = std::memchr(bytes + i, 0, length - i);
            const uint32_t end = zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - bytes) : length;
            if (kept < roomBytes) std::memcpy(out + kept, bytes + i, std::min<size_t>(end - i, roomBytes - kept));
            kept += end - i;
            i = end;
            if (i == length) break;
        }
        const uint8_t b = bytes[i++];
        if (zeros >= 2 && b == 0x03) { // emulation_prevention_three_byte
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        if (kept < roomBytes) out[kept] = b;
        ++kept;
    }
    // The last word's bytes behind the data, and one more word, read as zero.
    uint32_t wordIndex = static_cast<uint32_t>((kept + 3) / 4);
    for (size_t k = kept; k < size_t(wordIndex) * 4 && k < roomBytes; ++k) out[k] = 0;
    for (uint32_t k = 0; k < wordIndex && k < room; ++k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        words_[k] = __builtin_bswap32(words_[k]);
#endif
    }
    if (wordIndex < room) words_[wordIndex] = 0;
    ++wordIndex;
    validWords_ = wordIndex < room ? wordIndex : room;
    reset(static_cast<uint32_t>(kept) * 8);
}

uint32_t BitReader::readUe() {
    uint32_t window = peekBits(32);
    if (window == 0) {
        // More than 31 leading zero bits: no code the syntax can hold.
        error_ = true;
        readBits(32);
        return 0;
    }
    int zeros = __builtin_clz(window);
    if (zeros > 0) readBits(zeros);
    return readBits(zeros + 1) - 1;
}

int32_t BitReader::readSe() {
    uint32_t k = readUe();
    if (k & 1) return static_cast<int32_t>((static_cast<uint64_t>(k) + 1) / 2);
    return -static_cast<int32_t>(k / 2);
}

int BitReader::skipToByte() {
    int n = bitsLeft_ % 8;
    if (n == 0) return 1;
    return readBits(n) == 0 ? 1 : 0;
}

int64_t BitReader::remainingBits() const {
    return static_cast<int64_t>(bitsLeft_) +
           (static_cast<int64_t>(endOffset_) - static_cast<int64_t>(nextOffset_)) * 8;
}

bool BitReader::moreRbspData() const {
    int64_t r = remainingBits();
    if (r >= 9) return true;
    if (r <= 0) return false;
    // Only the stop bit and its alignment zeros are left exactly when the r bits read 1 0...0.
    return peekBits(static_cast<int>(r)) != (1u << (r - 1));
}

void BitReader::seekToTrailingBits() {
    // Find the last nonzero byte of the data and its lowest 1 bit.
    uint32_t lastBit = 0; // bit index from the start of the data, plus one
    for (uint32_t byte = endOffset_; byte > 0; --byte) {
        uint32_t value = (fetch(byte - 1) >> (8 * (3 - (byte - 1) % 4))) & 0xFF;
        if (value) {
            lastBit = (byte - 1) * 8 + (8 - __builtin_ctz(value));
            break;
        }
    }
    uint32_t target = lastBit ? lastBit - 1 : endOffset_ * 8;
    int64_t consumed = static_cast<int64_t>(nextOffset_) * 8 - bitsLeft_;
    if (target <= consumed) return;
    nextOffset_ = target / 32 * 4;
    bitsLeft_ = 0;
    currentWord_ = 0;
    if (target % 32) readBits(static_cast<int>(target % 32));
}

} // namespace vq
