/*
 * Hashes byte streams and files with SHA-256 through OpenSSL and, for uploads, adds up a signed
 * byte sum during the same read. The digest object feeds its blocks into one OpenSSL context;
 * finishing returns the text and restarts that context, so one object can serve several messages
 * in turn. Both file functions read until fread gives nothing, then ask ferror whether that was
 * the end or a failure. They set the digest only after a read without errors, while the size may
 * already hold a partial count.
 */
#include "framework/util/sha256Digest.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdio>
#include <algorithm>
#include <vector>

namespace vq {

struct sha256Digest::state {
    EVP_MD_CTX* context = nullptr;
};

sha256Digest::sha256Digest() : s(std::make_unique<state>()) {
    s->context = EVP_MD_CTX_new();
    if (s->context) EVP_DigestInit_ex(s->context, EVP_sha256(), nullptr);
}

sha256Digest::~sha256Digest() {
    if (s->context) EVP_MD_CTX_free(s->context);
}

void sha256Digest::update(const void* data, size_t count) {
    if (s->context && count > 0) EVP_DigestUpdate(s->context, data, count);
}

std::string sha256Digest::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A missing context or a failed final step leaves length at 0, so the caller gets an empty
    // text instead of 64 digits.
    if (!s->context || EVP_DigestFinal_ex(s->context, digest, &length) != 1) length = 0;
    if (s->context) EVP_DigestInit_ex(s->context, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size_t(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

bool fileSha256(const std::string& path, std::string& digest, uint64_t& size) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    sha256Digest d;
    std::vector<char> buffer(1 << 16);
    size = 0;
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        d.update(buffer.data(), got);
        size += got;
    }
    const bool ok = !ferror(f);
    fclose(f);
    if (!ok) return false;
    digest = d.finish();
    return true;
}

namespace {

// The sum of the bytes read as signed 8-bit values.
uint32_t signedByteSum(const unsigned char* p, size_t n) {
    uint64_t unsignedSum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Each byte with its top bit flipped is its signed value plus 128; psadbw adds them up.
    const __m128i flip = _mm_set1_epi8(char(0x80));
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flip);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    // The two 64-bit halves of acc hold separate sums, joined here. The loop below adds the bytes
    // left over, at most 15, or all of them when SSE2 is not available.
    unsignedSum = uint64_t(_mm_cvtsi128_si64(acc)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
    for (; i < n; ++i) unsignedSum += uint8_t(p[i] ^ 0x80);
    // Removes the 128 that the flip added to each byte. A single 0xFF became 127, and 127 - 128
    // wraps to 0xFFFFFFFF, which is -1 in 32 bits.
    return uint32_t(unsignedSum - 128u * uint64_t(n));
}

constexpr size_t checksumBlock = 32768;   // the block of fileByteChecksum

} // namespace

bool fileUploadDigest(const std::string& path, std::string& digest, uint64_t& size, uint32_t& count,
                      uint32_t& checksum) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    struct stat st{};
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return false;
    }
    const uint64_t announced = uint64_t(st.st_size);
    count = uint32_t(std::min<uint64_t>(announced * 2 / 3, 0xffffffffu));
    // fileByteChecksum sums whole blocks until it has at least `count` bytes (one block at least).
    const uint64_t blocks = count == 0 ? 1 : (uint64_t(count) + checksumBlock - 1) / checksumBlock;
    // For a file of 100000 bytes count is 66666, blocks is 3 and summed is 98304, so the last 1696
    // bytes enter the digest but not the checksum.
    const uint64_t summed = blocks * checksumBlock;
    sha256Digest d;
    std::vector<unsigned char> buffer(1 << 20);
    size = 0;
    checksum = 0;
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        d.update(buffer.data(), got);
        // Here size is still the file offset of this buffer. The test keeps summed - size from
        // wrapping below zero, and the minimum cuts the buffer in which the summed range ends.
        if (size < summed) checksum += signedByteSum(buffer.data(), size_t(std::min<uint64_t>(got, summed - size)));
        size += got;
    }
    const bool ok = !ferror(f);
    fclose(f);
    if (!ok) return false;
    digest = d.finish();
    return true;
}

// Accepts upper-case digits too, although finish() writes lower case, so a plain comparison of two
// accepted texts can differ by case alone.
bool isSha256Text(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

} // namespace vq
