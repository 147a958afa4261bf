#include "framework/util/sha256Digest.h"

#include <openssl/evp.h>

#include <cstdio>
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

bool isSha256Text(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

} // namespace vq
