#include "framework/util/aesBlock.h"

#include <cstring>
#include <openssl/evp.h>

namespace vq {

struct aesKeySchedule::Contexts
{
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    ~Contexts()
    {
        EVP_CIPHER_CTX_free(enc); // also wipes the round keys
        EVP_CIPHER_CTX_free(dec);
    }
};

aesKeySchedule::aesKeySchedule() = default;
aesKeySchedule::~aesKeySchedule() = default;

int aesSetKey(aesKeySchedule& schedule, const uint8_t* key, int bits)
{
    const EVP_CIPHER* cipher = nullptr;
    switch (bits) {
    case 128: cipher = EVP_aes_128_ecb(); break;
    case 192: cipher = EVP_aes_192_ecb(); break;
    case 256: cipher = EVP_aes_256_ecb(); break;
    default: return 1;
    }
    auto ctx = std::make_unique<aesKeySchedule::Contexts>();
    ctx->enc = EVP_CIPHER_CTX_new();
    ctx->dec = EVP_CIPHER_CTX_new();
    if (!ctx->enc || !ctx->dec || EVP_EncryptInit_ex(ctx->enc, cipher, nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx->dec, cipher, nullptr, key, nullptr) != 1) {
        schedule.ctx_.reset();
        schedule.prepared_ = false;
        return 1;
    }
    EVP_CIPHER_CTX_set_padding(ctx->enc, 0);
    EVP_CIPHER_CTX_set_padding(ctx->dec, 0);
    schedule.ctx_ = std::move(ctx);
    schedule.prepared_ = true;
    return 0;
}

void aesEncryptBlock(const aesKeySchedule& schedule, const uint8_t* in, uint8_t* out)
{
    int n = 0;
    if (!schedule.prepared_ || EVP_EncryptUpdate(schedule.ctx_->enc, out, &n, in, 16) != 1 || n != 16)
        std::memset(out, 0, 16);
}

void aesDecryptBlock(const aesKeySchedule& schedule, const uint8_t* in, uint8_t* out)
{
    int n = 0;
    if (!schedule.prepared_ || EVP_DecryptUpdate(schedule.ctx_->dec, out, &n, in, 16) != 1 || n != 16)
        std::memset(out, 0, 16);
}

} // namespace vq
